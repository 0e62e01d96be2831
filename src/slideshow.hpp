#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "asio.hpp"
#include "connector.hpp"
#include "io_thread.hpp"
#include "error.hpp"

namespace kesta {

// The slideshow commands that the window and the remote control run.
enum class CommandKind { Start, First, Last, Goto, Prev, Next, Boot };

struct Command {
  CommandKind kind;
  std::uint32_t slide_number = 0;  // GOTO only

  friend bool operator==(const Command&, const Command&) = default;
};

// One presentation application under control, through its one connector.
// Every operation sends one fixed command text and gives back the
// connector's answer or failure unchanged; the program keeps no slide state
// of its own. Operations need the Slideshow to themselves until they finish.
class Slideshow {
 public:
  // Starts a connector for `application`, its pipes served by the I/O
  // thread `io`.
  // Completes after the connector's self-test; fails with "Failed to create
  // connector for application: {}", the connector's own failure kept as the
  // cause.
  static asio::awaitable<Result<Slideshow>> create(std::string application, IoExecutor io);

  explicit Slideshow(Connector connector) : connector_(std::move(connector)) {}

  // Asks the connector whether a presentation and its show are running.
  asio::awaitable<Result<nlohmann::json>> status();

  // Sends the command text that `command` names.
  asio::awaitable<Result<nlohmann::json>> send(Command command);

 private:
  Connector connector_;
};

}  // namespace kesta
