// A connector that tests can script. It speaks the program's line protocol on
// standard input and output.
//
// Request words it understands (the request text may carry anything but a
// line feed, since the program copies it in unescaped):
//   SAY <text>      answers <text> and a line feed, byte for byte
//   WARN <text>     writes <text> and a line feed to standard error instead
//   SLEEP <ms>      waits, then answers OK
//   EXIT            ends without answering
//   CUT <text>      writes <text> without a line feed, then ends
//   HUGE <n>        answers a "response" string of n letters
//   NEST <n>        answers n opening brackets (no closing ones)
//   BADUTF8         answers a line that is not UTF-8
//   PID             answers its process id
//   FDS             answers the array of its open descriptors, from /proc
// Any other request is logged and answered like a presentation would: STAT
// with a status object, everything else with "OK". The environment adjusts
// that default (read once at start):
//   KESTA_FAKE_LOG       file that receives each request line as read
//   KESTA_FAKE_DELAY_MS  delay before answering a logged request other than STAT
//   KESTA_FAKE_ERROR     answer every logged request other than STAT with this error
//   KESTA_FAKE_STAT_ERROR  answer STAT with this error
//   KESTA_FAKE_HOLD      file whose appearance it awaits (60 s at most) before
//                        answering a logged request other than STAT
//   KESTA_FAKE_ENDED     file that it creates once its input has ended, that is,
//                        once the program has released its connector

#ifndef _WIN32
#include <dirent.h>
#endif
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>

namespace {

std::string environment(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

void answer(const std::string& line) {
  std::cout << line << '\n' << std::flush;
}

void sleep_ms(long milliseconds) { std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds)); }

// Windows has no descriptor table to list; there the process tests check the
// handles a connector inherits.
#ifdef _WIN32
std::string open_descriptors() { return "null"; }
#else
std::string open_descriptors() {
  std::string list;
  DIR* directory = ::opendir("/proc/self/fd");
  if (directory == nullptr) return "null";
  while (dirent* entry = ::readdir(directory)) {
    std::string name = entry->d_name;
    if (name == "." || name == ".." || std::stoi(name) == ::dirfd(directory)) continue;
    list += (list.empty() ? "" : ",") + name;
  }
  ::closedir(directory);
  return "[" + list + "]";
}
#endif

std::string unwrap(const std::string& line) {
  const std::string prefix = R"({"command":")";
  const std::string suffix = R"("})";
  if (line.size() >= prefix.size() + suffix.size() && line.starts_with(prefix) && line.ends_with(suffix)) {
    return line.substr(prefix.size(), line.size() - prefix.size() - suffix.size());
  }
  return line;
}

}  // namespace

int main() {
  // Buffered streams: a request is read in one go, an answer written in one.
  std::ios::sync_with_stdio(false);
  const std::string log_path = environment("KESTA_FAKE_LOG");
  const std::string delay = environment("KESTA_FAKE_DELAY_MS");
  const std::string error = environment("KESTA_FAKE_ERROR");
  const std::string stat_error = environment("KESTA_FAKE_STAT_ERROR");
  const std::string hold_path = environment("KESTA_FAKE_HOLD");
  const std::string ended_path = environment("KESTA_FAKE_ENDED");

  std::string line;
  while (std::getline(std::cin, line)) {
    std::string text = unwrap(line);
    std::string word = text.substr(0, text.find(' '));
    std::string argument = text.size() > word.size() ? text.substr(word.size() + 1) : std::string();

    if (word == "SAY") {
      answer(argument);
    } else if (word == "WARN") {
      std::cerr << argument << '\n' << std::flush;
    } else if (word == "SLEEP") {
      sleep_ms(std::stol(argument));
      answer(R"({"response":"OK"})");
    } else if (word == "EXIT") {
      return 0;
    } else if (word == "CUT") {
      std::cout << argument << std::flush;
      return 0;
    } else if (word == "HUGE") {
      answer(R"({"response":")" + std::string(std::stoul(argument), 'x') + R"("})");
    } else if (word == "NEST") {
      answer(std::string(std::stoul(argument), '['));
    } else if (word == "BADUTF8") {
      answer("{\"response\":\"\xC3\x28\"}");
    } else if (word == "FDS") {
      answer(R"({"response":)" + open_descriptors() + "}");
    } else if (word == "PID") {
      answer(R"({"response":)" + std::to_string(::getpid()) + "}");
    } else {
      if (!log_path.empty()) {
        if (std::FILE* log = std::fopen(log_path.c_str(), "ab")) {
          std::fprintf(log, "%s\n", line.c_str());
          std::fclose(log);
        }
      }
      if (word == "STAT") {
        if (!stat_error.empty()) {
          answer(R"({ "error": ")" + stat_error + R"(" })");
        } else {
          answer(R"({ "response": { "state": "viewing", "position": 1, "slides": 5 } })");
        }
        continue;
      }
      if (!delay.empty()) sleep_ms(std::stol(delay));
      for (int wait = 0; !hold_path.empty() && wait < 1200 && !std::filesystem::exists(hold_path); ++wait) {
        sleep_ms(50);
      }
      if (!error.empty()) {
        answer(R"({ "error": ")" + error + R"(" })");
      } else {
        answer(R"({ "response": "OK" })");
      }
    }
  }
  if (!ended_path.empty()) {
    if (std::FILE* mark = std::fopen(ended_path.c_str(), "wb")) std::fclose(mark);
  }
  return 0;
}
