/*
 * Turns commands into the connector's text protocol and passes its answers back. A Slideshow
 * exists only once its connector has been created.
 */
#include "slideshow.hpp"

#include "diagnostics.hpp"

namespace kesta {

using nlohmann::json;

asio::awaitable<Result<Slideshow>> Slideshow::create(std::string application, IoExecutor io) {
  print_line("Creating new Slideshow for application: " + application);
  // `application` is copied, not moved, since the failure text below still needs it.
  Result<Connector> connector = co_await Connector::create(application, io);
  if (!connector) co_return fail("Failed to create connector for application: " + application, connector.error());
  print_line("Connector created successfully");
  co_return Slideshow(std::move(*connector));
}

namespace {

// What the connector is sent for `command`.
std::string command_text(Command command) {
  // Only Goto uses the slide number: 7 gives "GOTO 7". There is no default, so a new kind needs
  // its own case, or it would reach std::unreachable, which is undefined behaviour.
  switch (command.kind) {
    case CommandKind::Start: return "START";
    case CommandKind::First: return "FIRST";
    case CommandKind::Last: return "LAST";
    case CommandKind::Goto: return "GOTO " + std::to_string(command.slide_number);
    case CommandKind::Prev: return "PREV";
    case CommandKind::Next: return "NEXT";
    case CommandKind::Boot: return "BOOT";
  }
  std::unreachable();
}

}  // namespace

asio::awaitable<Result<json>> Slideshow::status() { return connector_.send_command("STAT"); }
asio::awaitable<Result<json>> Slideshow::send(Command command) { return connector_.send_command(command_text(command)); }

}  // namespace kesta
