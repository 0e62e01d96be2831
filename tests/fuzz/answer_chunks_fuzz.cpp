// A connector's output, cut into reads where the fuzzer chooses, through the
// assembly of an answer line (AnswerLine, connector.hpp), with a limit small
// enough to reach. The input's first byte says how many of the next bytes
// are read sizes (taken in turn, 1 to 256 each, at most 16 of them); the
// limit is the byte after them, from 1 to 256; the rest is what the
// connector wrote, after which its stream ends. Properties:
// - a result comes with the read that holds the first line feed, or with
//   the end of the stream, and not before;
// - it is the line read whole (read_answer_line of what came up to and
//   including the first line feed, or of everything when none came), or the
//   limit's error when that line, without its terminator, is longer than the
//   limit: chunks join as if read at once, and nothing after the line feed
//   reaches the answer.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "connector.hpp"
#include "fuzz_check.hpp"

namespace {

using kesta::fuzz::require;
using nlohmann::json;

// The length of a line without its line feed and the carriage return before it.
std::size_t without_terminator(std::string_view line) {
  if (line.ends_with('\n')) line.remove_suffix(1);
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line.size();
}

bool same(const kesta::Result<json>& a, const kesta::Result<json>& b) {
  if (a.has_value() != b.has_value()) return false;
  return a ? *a == *b : a.error().text == b.error().text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input = kesta::fuzz::as_text(data, size);
  if (input.empty()) return 0;
  const std::size_t cut_count = std::min<std::size_t>(static_cast<unsigned char>(input[0]) % 17, input.size() - 1);
  std::vector<std::size_t> cuts;
  for (std::size_t i = 1; i <= cut_count; ++i) cuts.push_back(1 + static_cast<unsigned char>(input[i]));
  input.remove_prefix(1 + cut_count);
  if (input.empty()) return 0;
  const std::size_t limit = 1 + static_cast<unsigned char>(input[0]);
  input.remove_prefix(1);
  if (cuts.empty()) cuts.push_back(input.size() + 1);

  const std::size_t line_feed = input.find('\n');
  const std::string_view first_line = input.substr(0, line_feed == std::string_view::npos ? input.size() : line_feed + 1);
  const kesta::Result<json> want = without_terminator(first_line) > limit
                                       ? kesta::fail("The connector's answer line is longer than the limit of " +
                                                     std::to_string(limit) + " bytes")
                                       : kesta::read_answer_line(first_line);

  kesta::AnswerLine line(limit);
  std::size_t offset = 0;
  for (std::size_t read = 0; offset < input.size(); ++read) {
    const std::string_view chunk = input.substr(offset, cuts[read % cuts.size()]);
    std::optional<kesta::Result<json>> result = line.after_read({}, chunk);
    offset += chunk.size();
    const bool holds_line_feed = line_feed != std::string_view::npos && line_feed < offset;
    require(result.has_value() == holds_line_feed, "a result comes with the read that holds the line feed");
    if (result) {
      require(same(*result, want), "the answer is the first line read whole, or the limit's error");
      return 0;
    }
  }
  std::optional<kesta::Result<json>> result = line.after_read(kesta::asio::error::eof, {});
  require(result.has_value(), "the end of the stream ends the exchange");
  require(same(*result, want), "at the end of the stream, the answer is what came, read whole");
  return 0;
}
