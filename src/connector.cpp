#include "connector.hpp"

#include <algorithm>
#include <vector>

#include "diagnostics.hpp"
#include "embedded_files.hpp"
#include "platform/filesystem.hpp"
#include "utf8.hpp"

namespace kesta {
namespace {

// The length of an answer line read so far, without its terminator: the line
// feed, and the carriage return before it that Windows programs write.
std::size_t length_without_terminator(std::string_view line) {
  if (line.ends_with('\n')) line.remove_suffix(1);
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line.size();
}

using nlohmann::json;

constexpr std::size_t kReadBufferSize = 8192;
constexpr std::size_t kMaxNesting = 128;
// Keeps a runaway connector from taking the program's memory with it.
constexpr std::size_t kMaxAnswerLine = 16 * 1024 * 1024;

std::string_view trim_white_space(std::string_view text) {
  constexpr std::string_view kWhiteSpace = " \t\n\r\f\v";
  std::size_t first = text.find_first_not_of(kWhiteSpace);
  if (first == std::string_view::npos) return {};
  std::size_t last = text.find_last_not_of(kWhiteSpace);
  return text.substr(first, last - first + 1);
}

std::string reader_error(std::string_view problem, std::size_t column) {
  return std::string(problem) + " at line 1 column " + std::to_string(column);
}

// Builds the value like nlohmann's own DOM parser, but refuses to nest deeper
// than kMaxNesting, so a hostile answer cannot exhaust memory or the stack.
class BoundedDomParser {
 public:
  explicit BoundedDomParser(json& result) : dom_(result, false) {}

  bool null() { return dom_.null(); }
  bool boolean(bool value) { return dom_.boolean(value); }
  bool number_integer(json::number_integer_t value) { return dom_.number_integer(value); }
  bool number_unsigned(json::number_unsigned_t value) { return dom_.number_unsigned(value); }
  bool number_float(json::number_float_t value, const json::string_t& text) { return dom_.number_float(value, text); }
  bool string(json::string_t& value) { return dom_.string(value); }
  bool binary(json::binary_t& value) { return dom_.binary(value); }
  bool key(json::string_t& value) { return dom_.key(value); }
  bool start_object(std::size_t size) { return enter() && dom_.start_object(size); }
  bool end_object() {
    --depth_;
    return dom_.end_object();
  }
  bool start_array(std::size_t size) { return enter() && dom_.start_array(size); }
  bool end_array() {
    --depth_;
    return dom_.end_array();
  }
  bool parse_error(std::size_t position, const std::string& /*last_token*/, const nlohmann::detail::exception& error) {
    std::string_view what = error.what();
    if (what.find("unexpected end of input") != std::string_view::npos) {
      error_ = reader_error("EOF while parsing a value", position > 0 ? position - 1 : 0);
    } else if (what.find("expected end of input") != std::string_view::npos) {
      error_ = reader_error("trailing characters", position);
    } else {
      // nlohmann says "...column N: <problem>"; keep the problem.
      std::size_t colon = what.find(": ");
      error_ = reader_error(colon == std::string_view::npos ? what : what.substr(colon + 2), position);
    }
    return false;
  }

  const std::optional<std::string>& error() const { return error_; }

 private:
  bool enter() {
    if (++depth_ > kMaxNesting) {
      error_ = "recursion limit exceeded";
      return false;
    }
    return true;
  }

  nlohmann::detail::json_sax_dom_parser<json> dom_;
  std::size_t depth_ = 0;
  std::optional<std::string> error_;
};

Result<json> parse_json(std::string_view text) {
  if (text.empty()) return fail(reader_error("EOF while parsing a value", 0));
  json value;
  BoundedDomParser parser(value);
  std::size_t consumed = 0;
  bool parsed = json::sax_parse(text.begin(), text.end(), &parser, json::input_format_t::json, true);
  if (parsed) return value;
  if (parser.error() == "recursion limit exceeded") {
    // Nesting is only ever entered at an opening bracket: count them to find
    // where the limit was crossed.
    for (std::size_t depth = 0; consumed < text.size() && depth <= kMaxNesting; ++consumed) {
      if (text[consumed] == '[' || text[consumed] == '{') ++depth;
    }
    return fail(reader_error("recursion limit exceeded", consumed));
  }
  return fail(parser.error().value_or(reader_error("invalid JSON", 0)));
}

}  // namespace

Result<json> parse_answer(std::string_view trimmed_answer) {
  Result<json> value = parse_json(trimmed_answer);
  if (!value) return value;
  if (value->is_object()) {
    if (auto error = value->find("error"); error != value->end()) return fail("Connector error: " + error->dump());
    if (auto response = value->find("response"); response != value->end()) return *response;
  }
  return fail("Invalid response structure from connector");
}

Connector::Connector(platform::ChildProcess child, const asio::any_io_executor& executor)
    : input_(executor, child.input), output_(executor, child.output), process_(child.process) {}

Connector::Connector(Connector&& other) noexcept
    : input_(std::move(other.input_)),
      output_(std::move(other.output_)),
      process_(std::exchange(other.process_, std::nullopt)) {}

Connector& Connector::operator=(Connector&& other) noexcept {
  if (this != &other) {
    release();
    input_ = std::move(other.input_);
    output_ = std::move(other.output_);
    process_ = std::exchange(other.process_, std::nullopt);
  }
  return *this;
}

Connector::~Connector() { release(); }

void Connector::release() {
  boost::system::error_code ignored;
  input_.close(ignored);
  output_.close(ignored);
  if (process_) platform::release_process(*std::exchange(process_, std::nullopt));
}

asio::awaitable<Result<Connector>> Connector::create(std::string application) {
  print_line("Creating new connector for application: " + application);
  Result<std::string> file = select_connector_file(application);
  if (!file) co_return std::unexpected(file.error());
  Result<std::filesystem::path> path = extract_file(*file);
  if (!path) co_return std::unexpected(path.error());
  print_line("Extracted connector to: " + platform::path_text(*path));
  std::vector<std::string_view> names = list_files();
  print_line("Available embedded connector files: " + quoted_names(names));
  print_line("Using connector at path: " + platform::path_text(*path));
  co_return co_await launch(*path);
}

asio::awaitable<Result<Connector>> Connector::launch(std::filesystem::path executable) {
  print_line("Spawning connector process...");
  Result<platform::ChildProcess> child = platform::start_process(executable);
  if (!child) co_return std::unexpected(child.error());
  print_line("Connector process spawned successfully");
  Connector connector(*child, co_await asio::this_coro::executor);

  print_line("Testing connector communication with STAT command...");
  Result<json> answer = co_await connector.send_command("STAT");
  if (answer) {
    print_line("Connector test successful: " + answer->dump());
  } else {
    print_line("Warning: Connector test produced error: " + answer.error().text +
               ". This might be normal if no presentation is open.");
  }
  co_return connector;
}

asio::awaitable<Result<json>> Connector::send_command(std::string command_text) {
  std::string request = R"({"command":")" + command_text + R"("})" + "\n";
  // A request line fits an empty pipe, so this is normally all of it. The
  // diagnostic line follows, while the connector is already at work.
  boost::system::error_code error;
  std::size_t written = platform::write_without_waiting(input_, asio::buffer(request), error);
  print_line(std::string("Sending request: ").append(request, 0, request.size() - 1));
  return finish_exchange(std::move(request), written, error);
}

asio::awaitable<Result<json>> Connector::finish_exchange(std::string request, std::size_t written,
                                                         boost::system::error_code error) {
  if (!error && written < request.size()) {
    co_await asio::async_write(input_, asio::buffer(request) + written,
                               asio::redirect_error(asio::use_awaitable, error));
  }
  if (error) co_return fail(error.message());

  // A buffer made for this exchange: whatever the connector sent beyond the
  // answer's line feed is dropped with it. A line over the limit is read to
  // its end and dropped, so that the next exchange starts on the next line.
  std::vector<char> buffer(kReadBufferSize);
  std::string line;
  bool too_long = false;
  while (true) {
    std::size_t count =
        co_await output_.async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, error));
    if (platform::is_end_of_stream(error)) break;
    if (error) co_return fail(error.message());
    auto end = buffer.begin() + static_cast<std::ptrdiff_t>(count);
    auto line_feed = std::find(buffer.begin(), end, '\n');
    bool complete = line_feed != end;
    if (!too_long) {
      line.append(buffer.begin(), complete ? line_feed + 1 : end);
      too_long = length_without_terminator(line) > kMaxAnswerLine;
      if (too_long) std::string().swap(line);
    }
    if (complete) break;
  }
  if (too_long) co_return fail("The connector's answer line is longer than the limit of 16 MiB");

  if (!is_valid_utf8(line)) co_return fail("stream did not contain valid UTF-8");
  std::string_view answer = trim_white_space(line);
  print_line("Received response: " + std::string(answer));
  co_return parse_answer(answer);
}

}  // namespace kesta
