#pragma once

#include <chrono>
#include <string>

#include "slideshow.hpp"

namespace kesta {

// How long a caller waits for a command's answer before it gives up waiting;
// the command itself goes on. BOOT may have to start the application.
struct AnswerDeadlines {
  std::chrono::seconds command{15};
  std::chrono::seconds boot{60};

  std::chrono::seconds of(CommandKind kind) const;
};

// The defaults, with the command deadline from the environment variable
// KESTA_ANSWER_DEADLINE_SECONDS when it holds a whole number of seconds from
// 1 up: the end-to-end tests shorten the waits they must outlast. Nothing
// else sets it.
AnswerDeadlines answer_deadlines_from_environment();

// What a caller reports when `deadline` passed without an answer.
std::string late_answer_text(std::chrono::seconds deadline);

}  // namespace kesta
