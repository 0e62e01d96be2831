/*
 * Sets up the controller state and gives the window its two actions on the slideshow. The shared
 * handles are made first, with no slideshow, and start-up then fills the owner through them. After
 * that, commands and switches both go through that owner, which keeps them in order on the
 * connectors' thread.
 */
#include "slide_app.hpp"

#include "diagnostics.hpp"
#include "local_address.hpp"
#include "platform/build_platform.hpp"
#include "start_up.hpp"

namespace kesta {
namespace {

// Takes its arguments by value because it is spawned detached and may outlive the window state
// they came from.
asio::awaitable<void> switch_task(std::string application, ConnectorsExecutor connectors,
                                  std::shared_ptr<SlideshowOwner> owner) {
  Result<Slideshow> created = co_await Slideshow::create(std::move(application), connectors);
  if (!created) co_return;
  if (!co_await created->status()) co_return;
  owner->install(std::move(*created));
}

}  // namespace

std::string default_application() {
  return build_platform() == Platform::Linux ? "impress" : "powerpoint";
}

SharedSlideApp SharedSlideApp::make(std::shared_ptr<Runtime> runtime, ConnectorsExecutor connectors,
                                    std::optional<Slideshow> first, std::uint16_t port, AnswerDeadlines deadlines) {
  // The owner and the returned handles get the same slot, so what the owner reports shows wherever
  // the handles are read.
  auto error_message = std::make_shared<MessageSlot>();
  auto owner = std::make_shared<SlideshowOwner>(connectors, std::move(first), error_message);
  return SharedSlideApp{
      .slideshow = std::move(owner),
      .error_message = std::move(error_message),
      .runtime = std::move(runtime),
      .connectors = connectors,
      .port_sender = PortSender(port),
      .deadlines = deadlines,
  };
}

SlideApp SlideApp::create(std::shared_ptr<Runtime> runtime, ConnectorsExecutor connectors, AnswerDeadlines deadlines) {
  std::string application = default_application();
  print_line("Initializing SlideApp with application: " + application);

  SharedSlideApp shared = SharedSlideApp::make(std::move(runtime), connectors, std::nullopt, kDefaultPort, deadlines);
  // Blocks until start-up ends or gives up, and must come before `shared` and `application` are
  // moved from below.
  start_first_slideshow(shared, application);
  return SlideApp{std::move(shared), std::move(application), probe_local_ip(), std::to_string(kDefaultPort), ""};
}

asio::awaitable<Result<void>> run_command(const SharedSlideApp& app, Command command) {
  // Without a ClientGone the command never waits in line, so the outcome always holds a value.
  CommandOutcome outcome =
      co_await app.slideshow->run(command, app.deadlines.of(command.kind), std::nullopt, asio::use_awaitable);
  co_return std::move(*outcome);  // a window command always runs or fails
}

void switch_application(const SlideApp& app) {
  asio::co_spawn(*app.runtime, switch_task(app.application, app.connectors, app.slideshow), asio::detached);
}

}  // namespace kesta
