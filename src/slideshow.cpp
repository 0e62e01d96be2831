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

asio::awaitable<Result<json>> Slideshow::status() { return connector_.send_command("STAT"); }
asio::awaitable<Result<json>> Slideshow::boot() { return connector_.send_command("BOOT"); }
asio::awaitable<Result<json>> Slideshow::start() { return connector_.send_command("START"); }
asio::awaitable<Result<json>> Slideshow::first() { return connector_.send_command("FIRST"); }
asio::awaitable<Result<json>> Slideshow::last() { return connector_.send_command("LAST"); }
asio::awaitable<Result<json>> Slideshow::prev() { return connector_.send_command("PREV"); }
asio::awaitable<Result<json>> Slideshow::next() { return connector_.send_command("NEXT"); }

asio::awaitable<Result<json>> Slideshow::go_to(std::uint32_t slide_number) {
  return connector_.send_command("GOTO " + std::to_string(slide_number));
}

asio::awaitable<Result<json>> Slideshow::run(Command command) {
  switch (command.kind) {
    case CommandKind::Start: return start();
    case CommandKind::First: return first();
    case CommandKind::Last: return last();
    case CommandKind::Goto: return go_to(command.slide_number);
    case CommandKind::Prev: return prev();
    case CommandKind::Next: return next();
    case CommandKind::Boot: return boot();
  }
  std::unreachable();
}

}  // namespace kesta
