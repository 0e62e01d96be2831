/*
 * Chooses the wait for each command kind and words the report of one that ran out; the environment
 * can change every wait but BOOT's.
 */
#include "command_deadline.hpp"

#include <cstdlib>

#include "decimal.hpp"

namespace kesta {

std::chrono::seconds AnswerDeadlines::of(CommandKind kind) const { return kind == CommandKind::Boot ? boot : command; }

AnswerDeadlines answer_deadlines_from_environment() {
  AnswerDeadlines deadlines;
  const char* text = std::getenv("KESTA_ANSWER_DEADLINE_SECONDS");
  std::optional<std::uint32_t> seconds = text ? parse_decimal<std::uint32_t>(text) : std::nullopt;
  // Unset, unparsable or 0 keeps the default 15 seconds; "3" gives 3, while boot stays 60.
  if (seconds && *seconds > 0) deadlines.command = std::chrono::seconds(*seconds);
  return deadlines;
}

std::string late_answer_text(std::chrono::seconds deadline) {
  return "The presentation application did not answer in time (waited " + std::to_string(deadline.count()) +
         " seconds)";
}

}  // namespace kesta
