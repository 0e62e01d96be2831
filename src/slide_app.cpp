/*
 * Builds the shared handles around one slideshow owner and replaces its slideshow on request. A
 * switch runs as a detached coroutine that hands over its result only through the owner's install.
 */
#include "slide_app.hpp"

#include "platform/build_platform.hpp"

namespace kesta {
namespace {

// Takes its arguments by value because it outlives the call that spawned it. On either early
// return the new slideshow is dropped and the current one is left alone.
asio::awaitable<void> switch_task(std::string application, IoExecutor io, std::shared_ptr<SlideshowOwner> owner) {
  Result<Slideshow> created = co_await Slideshow::create(std::move(application), io);
  if (!created) co_return;
  if (!co_await created->status()) co_return;
  owner->install(std::move(*created), SlideshowSource::Switch);
}

}  // namespace

std::string default_application() {
  return build_platform() == Platform::Linux ? "impress" : "powerpoint";
}

SharedSlideApp SharedSlideApp::make(std::shared_ptr<Runtime> runtime, IoExecutor io, std::optional<Slideshow> first,
                                    std::uint16_t port, AnswerDeadlines deadlines) {
  auto error_message = std::make_shared<MessageSlot>();
  // The owner reports into the same message slot that the returned handles expose.
  auto owner = std::make_shared<SlideshowOwner>(io, std::move(first), error_message, deadlines);
  return SharedSlideApp{
      .owner = std::move(owner),
      .error_message = std::move(error_message),
      .runtime = std::move(runtime),
      .io = io,
      .port_sender = PortSender(port),
  };
}

void switch_application(const SlideApp& app) {
  asio::co_spawn(app.io, switch_task(app.application, app.io, app.owner), asio::detached);
}

}  // namespace kesta
