#include "slideshow.hpp"

#include "diagnostics.hpp"

namespace kesta {

using nlohmann::json;

asio::awaitable<Result<Slideshow>> Slideshow::create(std::string application) {
  print_line("Creating new Slideshow for application: " + application);
  Result<Connector> connector = co_await Connector::create(application);
  if (!connector) co_return fail("Failed to create connector for application: " + application, connector.error());
  print_line("Connector created successfully");
  co_return Slideshow(std::move(*connector));
}

namespace {

// What the connector is sent for `command`.
std::string command_text(Command command) {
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
asio::awaitable<Result<json>> Slideshow::boot() { return run({CommandKind::Boot}); }
asio::awaitable<Result<json>> Slideshow::start() { return run({CommandKind::Start}); }
asio::awaitable<Result<json>> Slideshow::first() { return run({CommandKind::First}); }
asio::awaitable<Result<json>> Slideshow::last() { return run({CommandKind::Last}); }
asio::awaitable<Result<json>> Slideshow::prev() { return run({CommandKind::Prev}); }
asio::awaitable<Result<json>> Slideshow::next() { return run({CommandKind::Next}); }

asio::awaitable<Result<json>> Slideshow::go_to(std::uint32_t slide_number) {
  return run({CommandKind::Goto, slide_number});
}

asio::awaitable<Result<json>> Slideshow::run(Command command) { return connector_.send_command(command_text(command)); }

}  // namespace kesta
