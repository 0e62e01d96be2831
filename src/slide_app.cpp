#include "slide_app.hpp"

#include "diagnostics.hpp"
#include "local_address.hpp"
#include "platform/build_platform.hpp"
#include "start_up.hpp"

namespace kesta {
namespace {

asio::awaitable<void> switch_task(std::string application, std::shared_ptr<SlideshowOwner> owner) {
  Result<Slideshow> created = co_await Slideshow::create(std::move(application));
  if (!created) co_return;
  if (!co_await created->status()) co_return;
  owner->install(std::move(*created));
}

}  // namespace

std::string default_application() {
  return build_platform() == Platform::Linux ? "impress" : "powerpoint";
}

SlideHandles SlideHandles::make(std::shared_ptr<Runtime> runtime, std::optional<Slideshow> first, std::uint16_t port,
                                AnswerDeadlines deadlines) {
  auto error_message = std::make_shared<MessageSlot>();
  auto owner = SlideshowOwner::create(*runtime, std::move(first), error_message);
  return SlideHandles{
      .slideshow = std::move(owner),
      .error_message = std::move(error_message),
      .runtime = std::move(runtime),
      .port_sender = PortSender(port),
      .deadlines = deadlines,
  };
}

SlideApp SlideApp::create(std::shared_ptr<Runtime> runtime, AnswerDeadlines deadlines) {
  std::string application = default_application();
  print_line("Initializing SlideApp with application: " + application);

  SlideHandles handles = SlideHandles::make(runtime, std::nullopt, kDefaultPort, deadlines);
  start_first_slideshow(*runtime, application, handles.slideshow, handles.error_message, deadlines.command);
  return SlideApp{std::move(handles), std::move(application), probe_local_ip(), std::to_string(kDefaultPort), ""};
}

asio::awaitable<Result<void>> run_command(const SlideHandles& app, Command command) {
  CommandOutcome outcome =
      co_await app.slideshow->run(command, app.deadlines.of(command.kind), std::nullopt, asio::use_awaitable);
  co_return std::move(*outcome);  // a window command always runs or fails
}

asio::awaitable<CommandOutcome> run_command_in_turn(const SharedSlideApp& shared, Command command,
                                                    std::function<bool()> client_gone) {
  co_return co_await shared.app.slideshow->run(command, shared.app.deadlines.of(command.kind),
                                               Turn{std::move(client_gone)}, asio::use_awaitable);
}

void switch_application(const SlideApp& app) {
  asio::co_spawn(*app.runtime, switch_task(app.application, app.slideshow), asio::detached);
}

}  // namespace kesta
