#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "asio.hpp"
#include "error.hpp"
#include "platform/process.hpp"

namespace kesta {

// Where an exchange that is not awaited hands its result.
using AnswerHandler = std::function<void(Result<nlohmann::json>)>;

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
  // gives a working connector. The pipes are served by the connectors'
  // thread (connector_thread.hpp).
  static asio::awaitable<Result<Connector>> create(std::string application);

  // Starts `executable` as a connector and runs the self-test.
  static asio::awaitable<Result<Connector>> launch(std::filesystem::path executable);

  Connector(Connector&& other) noexcept;
  Connector& operator=(Connector&& other) noexcept;
  ~Connector();

  // One exchange: writes the request, reads one answer line, and gives the
  // answer's "response" member, or the failure text. The request is written
  // by the call itself, on the calling thread, as far as the pipe takes it
  // without waiting, so the connector starts on it at once; the returned
  // task writes any rest and reads the answer, and must be awaited. Needs the
  // connector to itself, and in place, until that task ends. Suspends the
  // awaiting coroutine while the connector works; blocks no thread. An
  // answer line over 16 MiB fails the exchange and is read to its end and
  // dropped.
  asio::awaitable<Result<nlohmann::json>> send_command(std::string command_text);

  // The same exchange, its result handed to `done` on the connectors' thread
  // rather than awaited. The read of the answer begins on the calling
  // thread too, so that thread wakes only once the connector has answered
  // (on Windows, whose pipes are written asynchronously, from the start).
  void send_command_then(std::string command_text, AnswerHandler done);

 private:
  Connector(platform::ChildProcess child, const asio::any_io_executor& executor);
  // The rest of an exchange whose request was written up to `written`.
  asio::awaitable<Result<nlohmann::json>> finish_exchange(std::string request, std::size_t written,
                                                          boost::system::error_code error);
  // Writes the request line for `command_text` as far as the pipe takes it
  // at once; returns the line and how much of it went.
  std::pair<std::string, std::size_t> write_request(std::string_view command_text, boost::system::error_code& error);
  class AnswerLine;
  // Reads the rest of an answer line that `line` holds the start of.
  asio::awaitable<Result<nlohmann::json>> read_answer(AnswerLine line);
  void release();

  platform::PipeStream input_;
  platform::PipeStream output_;
  std::optional<platform::ProcessHandle> process_;
};

// How a trimmed answer line becomes the result of an exchange: one JSON value
// nested at most 128 deep, then the envelope rules ("error" wins over
// "response"; anything else is an invalid structure).
Result<nlohmann::json> parse_answer(std::string_view trimmed_answer);

}  // namespace kesta
