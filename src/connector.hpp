#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "asio.hpp"
#include "io_thread.hpp"
#include "error.hpp"
#include "platform/process.hpp"

namespace kesta {

// One connector process and the line protocol spoken with it: each request is
// the line {"command":"<text>"} on the connector's standard input, each answer
// one JSON line on its standard output.
//
// Releasing a Connector closes both pipes; the process sees the end of its
// input and ends by itself. It is never killed and never waited for.
class Connector {
 public:
  // Chooses the stored connector for `application` on this platform, extracts
  // it, starts it and sends it STAT as a self-test. A failed self-test still
  // gives a working connector. The pipes are served by the I/O thread `io`
  // (io_thread.hpp).
  static asio::awaitable<Result<Connector>> create(std::string application, IoExecutor io);

  // Starts `executable` as a connector and runs the self-test.
  static asio::awaitable<Result<Connector>> launch(std::filesystem::path executable, IoExecutor io);

  Connector(Connector&& other) noexcept;
  Connector& operator=(Connector&& other) noexcept;
  ~Connector();

  // One exchange: writes the request, reads one answer line, and gives the
  // answer's "response" member, or the failure text. The request goes out as
  // soon as the task starts, as far as the pipe takes it without waiting, so
  // the connector starts on it at once. Needs the connector to itself, and
  // in place, until the task ends. Suspends the awaiting coroutine while the
  // connector works; blocks no thread. The answer is read on the I/O
  // thread, so an awaiting coroutine of that thread goes on where the answer
  // arrives. An answer line over 16 MiB fails the exchange and is read to
  // its end and dropped. Once the connector's script host has refused to run
  // it (is_script_host_refusal), this and every later exchange fail with
  // kScriptHostDisabled at once, writing nothing: the host ran nothing and
  // has ended.
  asio::awaitable<Result<nlohmann::json>> send_command(std::string command_text);

 private:
  Connector(platform::ChildProcess child, const asio::any_io_executor& executor);
  asio::awaitable<Result<nlohmann::json>> read_answer();
  void release();

  platform::PipeStream input_;
  platform::PipeStream output_;
  // Where answers are read into; one exchange at a time uses it.
  std::vector<char> read_buffer_;
  std::optional<platform::ProcessHandle> process_;
  bool host_refused_ = false;
};

// The longest answer line read, without its terminator: keeps a runaway
// connector from taking the program's memory with it.
inline constexpr std::size_t kMaxAnswerLine = 16 * 1024 * 1024;

// An answer line as the reads of the connector's output bring it in: kept up
// to its line feed, or dropped once over `limit` while the rest of it is
// read, so that the next exchange starts on the next line. Whatever the
// connector sent beyond the line feed is dropped with the read that held it.
class AnswerLine {
 public:
  explicit AnswerLine(std::size_t limit = kMaxAnswerLine) : limit_(limit) {}

  // Takes in what one read gave (`chunk`, or `error`): the exchange's result
  // once the line is complete (read_answer_line of it), cut short by the end
  // of the stream (the same, of what came), too long, or the read failed;
  // none while more is to be read.
  std::optional<Result<nlohmann::json>> after_read(const boost::system::error_code& error, std::string_view chunk);

 private:
  bool take(std::string_view chunk);
  Result<nlohmann::json> answer() const;

  std::size_t limit_;
  std::string line_;
  bool too_long_ = false;
};

// What every command answers when the Windows Script Host, which runs the
// PowerPoint connector, is disabled on this computer.
inline constexpr std::string_view kScriptHostDisabled =
    "Windows Script Host is disabled on this computer, so PowerPoint cannot be controlled. Ask your administrator "
    "to enable it.";

// Whether `trimmed_line`, read in place of an answer, is the Windows Script
// Host's refusal to run any script, which it gives when an administrator has
// disabled it (Settings\Enabled = 0). On Windows a connector's standard
// error shares the pipe of its output (platform/process.hpp), so the refusal
// is read here whichever stream the host writes it on, and whatever its exit
// status.
bool is_script_host_refusal(std::string_view trimmed_line);

// How a trimmed answer line becomes the result of an exchange: one JSON value
// nested at most 128 deep, then the envelope rules ("error" wins over
// "response"; anything else is an invalid structure).
Result<nlohmann::json> parse_answer(std::string_view trimmed_answer);

// One whole answer line as the connector sent it, its line feed included or
// not: bytes that are not UTF-8 fail with "stream did not contain valid
// UTF-8", the script host's refusal with kScriptHostDisabled; otherwise the
// line without its surrounding white space is read by parse_answer.
Result<nlohmann::json> read_answer_line(std::string_view line);

}  // namespace kesta
