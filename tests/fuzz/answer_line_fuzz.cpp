// One line from a connector through the answer reader (connector.hpp), and
// a failure's text into the window's message (message_slot.hpp). A UTF-8
// line holding the protocol's JSON object with a "response" and no "error"
// succeeds, with exactly that response, and nothing else does; the Windows
// Script Host's refusal, and only it, fails as the script host disabled; a
// failure's text, as the window shows it, is UTF-8 and within the window's
// limit.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "connector.hpp"
#include "fuzz_check.hpp"
#include "message_slot.hpp"

namespace {

using nlohmann::json;
using kesta::fuzz::require;

// The line as one JSON value, read by nlohmann's own parser once the white
// space that the reader drops around a line is gone (JSON's own, with \f
// and \v).
std::string_view trimmed(std::string_view line) {
  constexpr std::string_view kWhiteSpace = " \t\n\r\f\v";
  std::size_t first = line.find_first_not_of(kWhiteSpace);
  if (first == std::string_view::npos) return {};
  return line.substr(first, line.find_last_not_of(kWhiteSpace) - first + 1);
}

std::optional<json> value_of_line(std::string_view line) {
  if (trimmed(line).empty()) return std::nullopt;
  json value = json::parse(trimmed(line), nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

// What the Windows Script Host writes, in English, when an administrator has
// disabled it.
constexpr std::string_view kHostRefusal =
    "Windows Script Host access is disabled on this machine. Contact your administrator for details.";

// Too few brackets to nest deeper than the reader's limit of 128.
bool shallow(std::string_view line) {
  return std::count_if(line.begin(), line.end(), [](char c) { return c == '[' || c == '{'; }) <= 128;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view line = kesta::fuzz::as_text(data, size);
  kesta::Result<json> answer = kesta::read_answer_line(line);
  const bool utf8 = kesta::fuzz::well_formed_utf8(line);
  const std::optional<json> value = utf8 ? value_of_line(line) : std::nullopt;
  const bool protocol_answer =
      value && value->is_object() && !value->contains("error") && value->contains("response");

  if (answer) {
    require(utf8, "only a UTF-8 line succeeds");
    require(protocol_answer, "only a JSON object with a response and no error succeeds");
    require((*value)["response"] == *answer, "success gives exactly the answer's response");
    return 0;
  }
  require(!(protocol_answer && shallow(line)), "a JSON object with a response and no error succeeds");

  const std::string& text = answer.error().text;
  require((text == kesta::kScriptHostDisabled) == (utf8 && trimmed(line) == kHostRefusal),
          "the script host's refusal, and only it, fails as the host disabled");
  require(!text.empty() && kesta::fuzz::well_formed_utf8(text), "a failure's text is UTF-8");
  kesta::MessageSlot message;
  message.store(text);
  std::optional<std::string> shown = message.read();
  require(shown && kesta::fuzz::well_formed_utf8(*shown), "the window's message is UTF-8");
  require(shown->size() <= kesta::kMessageLimit, "the window's message is within its limit");
  require(shown->size() == text.size() ? *shown == text : text.starts_with(shown->substr(0, shown->size() - 3)),
          "the window's message is the failure's text or its beginning");
  return 0;
}
