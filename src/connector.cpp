#include "connector.hpp"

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

// "16 MiB", or "300 bytes" for a limit that is no whole number of MiB.
std::string size_text(std::size_t bytes) {
  constexpr std::size_t kMiB = 1024 * 1024;
  return bytes % kMiB == 0 ? std::to_string(bytes / kMiB) + " MiB" : std::to_string(bytes) + " bytes";
}

constexpr std::size_t kReadBufferSize = 8192;
constexpr std::size_t kMaxNesting = 128;
// The Windows Script Host's refusal, as an English Windows writes it.
constexpr std::string_view kScriptHostRefusal =
    "Windows Script Host access is disabled on this machine. Contact your administrator for details.";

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

// Whether `read`, what the reader took in before it met the end of the
// input, ends between two tokens rather than inside a string, number or
// literal: then the input ended where the value needed more.
bool ends_between_tokens(std::string_view read) {
  if (read.starts_with("\xEF\xBB\xBF")) read.remove_prefix(3);  // a byte order mark, skipped by the reader
  bool in_string = false;
  for (std::size_t i = 0; i < read.size(); ++i) {
    if (in_string && read[i] == '\\') {
      ++i;
    } else if (read[i] == '"') {
      in_string = !in_string;
    }
  }
  if (in_string) return false;
  // A number or literal runs up to white space, punctuation or a string.
  std::string_view last_run = read.substr(read.find_last_of(" \t\n\r{}[]:,\"") + 1);
  return last_run.empty() || json::accept(last_run);
}

// Why the reader refused an answer.
enum class ReadFailure {
  TooDeep,             // nested deeper than kMaxNesting
  CutShort,            // the input ended where the value needed more
  TrailingCharacters,  // more follows a whole value
  Syntax,              // anything else, in nlohmann's words
};

// Builds the value from nlohmann's reader as its own DOM parser does, but
// refuses to nest deeper than kMaxNesting, so a hostile answer cannot exhaust
// memory or the stack.
class BoundedDomBuilder {
 public:
  explicit BoundedDomBuilder(std::string_view text) : text_(text) {}

  bool null() { return add(nullptr); }
  bool boolean(bool value) { return add(value); }
  bool number_integer(json::number_integer_t value) { return add(value); }
  bool number_unsigned(json::number_unsigned_t value) { return add(value); }
  bool number_float(json::number_float_t value, const json::string_t& /*text*/) { return add(value); }
  bool string(json::string_t& value) { return add(std::move(value)); }
  bool binary(json::binary_t& value) { return add(std::move(value)); }
  bool key(json::string_t& value) {
    key_ = std::move(value);
    return true;
  }
  bool start_object(std::size_t /*size*/) { return enter(json::object()); }
  bool end_object() { return leave(); }
  bool start_array(std::size_t /*size*/) { return enter(json::array()); }
  bool end_array() { return leave(); }

  bool parse_error(std::size_t position, const std::string& /*last_token*/, const json::exception& error) {
    position_ = position;
    if (has_value_ && open_.empty()) {
      failure_ = ReadFailure::TrailingCharacters;
    } else if (met_end_of_input(position) && ends_between_tokens(text_.substr(0, position - 1))) {
      failure_ = ReadFailure::CutShort;
    } else {
      failure_ = ReadFailure::Syntax;
      // nlohmann says "...column N: <problem>"; keep the problem. It quotes
      // what it last read, which may end inside a character.
      std::string_view what = error.what();
      std::size_t colon = what.find(": ");
      problem_ = whole_characters(colon == std::string_view::npos ? what : what.substr(colon + 2));
    }
    return false;
  }

  json& value() { return root_; }

  // Why the read failed, as the reader's message tells it.
  std::string error() const {
    switch (failure_) {
      case ReadFailure::TooDeep: {
        // Nesting is only ever entered at an opening bracket: count them to
        // find where the limit was crossed.
        std::size_t consumed = 0;
        for (std::size_t depth = 0; consumed < text_.size() && depth <= kMaxNesting; ++consumed) {
          if (text_[consumed] == '[' || text_[consumed] == '{') ++depth;
        }
        return reader_error("recursion limit exceeded", consumed);
      }
      case ReadFailure::CutShort:
        return reader_error("EOF while parsing a value", position_ - 1);
      case ReadFailure::TrailingCharacters:
        return reader_error("trailing characters", position_);
      case ReadFailure::Syntax:
        break;
    }
    return reader_error(problem_, position_);
  }

 private:
  // Whether the reader stopped at the end of the input: the real end, or a
  // NUL byte, which it takes for one. `position` counts the characters it
  // read, the end included.
  bool met_end_of_input(std::size_t position) const {
    return position > text_.size() || (position > 0 && text_[position - 1] == '\0');
  }

  // Puts `value` where the reader stands: the whole value, an array's next
  // element or the member of the last key. Returns where it went.
  json* place(json value) {
    if (open_.empty()) {
      root_ = std::move(value);
      has_value_ = true;
      return &root_;
    }
    json& container = *open_.back();
    if (container.is_array()) {
      container.push_back(std::move(value));
      return &container.back();
    }
    json& member = container[key_];
    member = std::move(value);
    return &member;
  }

  bool add(json value) {
    place(std::move(value));
    return true;
  }

  bool enter(json container) {
    if (open_.size() == kMaxNesting) {
      failure_ = ReadFailure::TooDeep;
      return false;
    }
    open_.push_back(place(std::move(container)));
    return true;
  }

  bool leave() {
    open_.pop_back();
    return true;
  }

  std::string_view text_;
  json root_;
  bool has_value_ = false;
  // The arrays and objects entered and not yet left, outermost first.
  std::vector<json*> open_;
  json::string_t key_;
  ReadFailure failure_ = ReadFailure::Syntax;
  std::size_t position_ = 0;
  std::string problem_ = "invalid JSON";
};

Result<json> parse_json(std::string_view text) {
  if (text.empty()) return fail(reader_error("EOF while parsing a value", 0));
  BoundedDomBuilder builder(text);
  if (json::sax_parse(text.begin(), text.end(), &builder, json::input_format_t::json, true)) {
    return std::move(builder.value());
  }
  return fail(builder.error());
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

bool is_script_host_refusal(std::string_view trimmed_line) { return trimmed_line == kScriptHostRefusal; }

Result<json> read_answer_line(std::string_view line) {
  if (!is_valid_utf8(line)) return fail("stream did not contain valid UTF-8");
  std::string_view trimmed = trim_white_space(line);
  if (is_script_host_refusal(trimmed)) return fail(std::string(kScriptHostDisabled));
  return parse_answer(trimmed);
}

Connector::Connector(platform::ChildProcess child, const asio::any_io_executor& executor)
    : input_(executor, child.input),
      output_(executor, child.output),
      read_buffer_(kReadBufferSize),
      process_(child.process) {}

Connector::Connector(Connector&& other) noexcept
    : input_(std::move(other.input_)),
      output_(std::move(other.output_)),
      read_buffer_(std::move(other.read_buffer_)),
      process_(std::exchange(other.process_, std::nullopt)),
      host_refused_(other.host_refused_) {}

Connector& Connector::operator=(Connector&& other) noexcept {
  if (this != &other) {
    release();
    input_ = std::move(other.input_);
    output_ = std::move(other.output_);
    read_buffer_ = std::move(other.read_buffer_);
    process_ = std::exchange(other.process_, std::nullopt);
    host_refused_ = other.host_refused_;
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

asio::awaitable<Result<Connector>> Connector::create(std::string application, IoExecutor io) {
  print_line("Creating new connector for application: " + application);
  Result<std::string> file = select_connector_file(application);
  if (!file) co_return std::unexpected(file.error());
  Result<std::filesystem::path> path = extract_file(*file);
  if (!path) co_return std::unexpected(path.error());
  print_line("Extracted connector to: " + platform::path_text(*path));
  std::vector<std::string_view> names = list_files();
  print_line("Available embedded connector files: " + quoted_names(names));
  print_line("Using connector at path: " + platform::path_text(*path));
  co_return co_await launch(*path, io);
}

asio::awaitable<Result<Connector>> Connector::launch(std::filesystem::path executable, IoExecutor io) {
  print_line("Spawning connector process...");
  Result<platform::ChildProcess> child = platform::start_process(executable);
  if (!child) co_return std::unexpected(child.error());
  print_line("Connector process spawned successfully");
  Connector connector(*child, io);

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

std::optional<Result<json>> AnswerLine::after_read(const boost::system::error_code& error, std::string_view chunk) {
  if (platform::is_end_of_stream(error)) return answer();
  if (error) return fail(error.message());
  return take(chunk) ? std::optional(answer()) : std::nullopt;
}

// True once the line is complete.
bool AnswerLine::take(std::string_view chunk) {
  std::size_t line_feed = chunk.find('\n');
  bool complete = line_feed != std::string_view::npos;
  if (!too_long_) {
    line_.append(chunk.substr(0, complete ? line_feed + 1 : chunk.size()));
    too_long_ = length_without_terminator(line_) > limit_;
    if (too_long_) std::string().swap(line_);
  }
  return complete;
}

Result<json> AnswerLine::answer() const {
  if (too_long_) return fail("The connector's answer line is longer than the limit of " + size_text(limit_));
  if (is_valid_utf8(line_)) print_line("Received response: " + std::string(trim_white_space(line_)));
  return read_answer_line(line_);
}

asio::awaitable<Result<json>> Connector::send_command(std::string command_text) {
  if (host_refused_) co_return fail(std::string(kScriptHostDisabled));
  std::string request = R"({"command":")" + command_text + R"("})" + "\n";
  // A request line fits an empty pipe, so this is normally all of it. The
  // diagnostic line follows, while the connector is already at work.
  boost::system::error_code error;
  std::size_t written = platform::write_without_waiting(input_, asio::buffer(request), error);
  print_line(std::string("Sending request: ").append(request, 0, request.size() - 1));
  if (!error && written < request.size()) {
    co_await asio::async_write(input_, asio::buffer(request) + written,
                               asio::redirect_error(asio::use_awaitable, error));
  }
  if (error) co_return fail(error.message());
  co_return co_await read_answer();
}

asio::awaitable<Result<json>> Connector::read_answer() {
  AnswerLine line;
  while (true) {
    boost::system::error_code error;
    std::size_t count = co_await output_.async_read_some(asio::buffer(read_buffer_),
                                                         asio::redirect_error(asio::use_awaitable, error));
    if (std::optional<Result<json>> result = line.after_read(error, {read_buffer_.data(), count})) {
      host_refused_ = !*result && result->error().text == kScriptHostDisabled;
      co_return std::move(*result);
    }
  }
}

}  // namespace kesta
