// One line from a connector through the answer reader (connector.hpp), and
// a failure's text into the window's message (message_slot.hpp). Only a
// UTF-8 line holding the protocol's JSON object with a "response" and no
// "error" may succeed, with exactly that response; a failure's text, as the
// window shows it, is UTF-8 and within the window's limit.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "connector.hpp"
#include "fuzz_check.hpp"
#include "message_slot.hpp"
#include "utf8.hpp"

namespace {

using nlohmann::json;
using kesta::fuzz::require;

// The line as one JSON value, read by nlohmann's own parser; white space
// around it is JSON's own (the reader also takes \f and \v there, which JSON
// does not; a line with those is not read here).
std::optional<json> whole_line_value(std::string_view line) {
  json value = json::parse(line, nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view line = kesta::fuzz::as_text(data, size);
  kesta::Result<json> answer = kesta::read_answer_line(line);

  if (answer) {
    require(kesta::is_valid_utf8(line), "only a UTF-8 line succeeds");
    if (line.find_first_of("\f\v") == std::string_view::npos) {
      std::optional<json> value = whole_line_value(line);
      require(value && value->is_object(), "only a JSON object succeeds");
      require(!value->contains("error"), "an answer with an error never succeeds");
      require(value->contains("response") && (*value)["response"] == *answer,
              "success gives exactly the answer's response");
    }
    return 0;
  }

  const std::string& text = answer.error().text;
  require(!text.empty() && kesta::is_valid_utf8(text), "a failure's text is UTF-8");
  kesta::MessageSlot message;
  message.store(text);
  std::optional<std::string> shown = message.read();
  require(shown && kesta::is_valid_utf8(*shown), "the window's message is UTF-8");
  require(shown->size() <= kesta::kMessageLimit, "the window's message is within its limit");
  require(shown->size() == text.size() ? *shown == text : text.starts_with(shown->substr(0, shown->size() - 3)),
          "the window's message is the failure's text or its beginning");
  return 0;
}
