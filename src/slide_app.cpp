#include "slide_app.hpp"

#include "diagnostics.hpp"
#include "embedded_files.hpp"

namespace kesta {
namespace {

// Connecting a UDP socket to this address sends nothing; it only makes the
// system choose the local address of the route to the internet.
constexpr std::string_view kRouteProbeAddress = "8.8.8.8";
constexpr unsigned short kRouteProbePort = 80;

constexpr std::string_view kNoSlideshow = "No slideshow available";

asio::awaitable<Result<void>> command_task(std::shared_ptr<SlideshowSlot> slot, std::shared_ptr<MessageSlot> message,
                                           Command command) {
  std::optional<Slideshow> slideshow = slot->take();
  if (!slideshow) {
    message->store(std::string(kNoSlideshow));
    co_return fail(std::string(kNoSlideshow));
  }
  Result<nlohmann::json> answer = co_await slideshow->run(command);
  slot->put(std::move(*slideshow));
  if (answer) {
    message->clear();
    co_return Result<void>{};
  }
  std::string text = "Error: " + answer.error().text;
  message->store(text);
  co_return fail(std::move(text));
}

asio::awaitable<void> switch_task(std::string application, std::shared_ptr<SlideshowSlot> slot) {
  Result<Slideshow> created = co_await Slideshow::create(std::move(application));
  if (!created) co_return;
  if (!co_await created->status()) co_return;
  slot->put(std::move(*created));
}

}  // namespace

std::string default_application() {
  return build_platform() == Platform::Linux ? "impress" : "powerpoint";
}

std::optional<Slideshow> SlideshowSlot::take() {
  std::lock_guard lock(mutex_);
  return std::exchange(slideshow_, std::nullopt);
}

void SlideshowSlot::put(Slideshow slideshow) {
  std::optional<Slideshow> replaced;
  {
    std::lock_guard lock(mutex_);
    replaced = std::exchange(slideshow_, std::move(slideshow));
  }
  // `replaced` is released here, outside the lock.
}

void MessageSlot::store(std::string text) {
  std::lock_guard lock(mutex_);
  text_ = std::move(text);
}

void MessageSlot::clear() {
  std::lock_guard lock(mutex_);
  text_.reset();
}

std::optional<std::string> MessageSlot::read() {
  std::lock_guard lock(mutex_);
  return text_;
}

SlideApp SlideApp::create(std::shared_ptr<Runtime> runtime) {
  std::string application = default_application();
  print_line("Initializing SlideApp with application: " + application);

  std::optional<Slideshow> slideshow;
  Result<Slideshow> created = block_on(*runtime, Slideshow::create(application));
  if (created) {
    print_line("Successfully created slideshow for " + application);
    slideshow.emplace(std::move(*created));
  } else {
    print_error_line("Failed to create slideshow: " + created.error().text);
  }

  std::string local_ip = probe_local_ip();
  PortSender port_sender(kDefaultPort);
  auto error_message = std::make_shared<MessageSlot>();

  if (slideshow) {
    Result<nlohmann::json> started = block_on(*runtime, slideshow->start());
    if (!started) {
      std::string text = "Failed to start presentation: " + started.error().text;
      print_line(text);
      error_message->store(text);
    }
  }

  return SlideApp{
      .application = std::move(application),
      .local_ip = std::move(local_ip),
      .port_input = std::to_string(kDefaultPort),
      .slide_input = "",
      .slideshow = std::make_shared<SlideshowSlot>(std::move(slideshow)),
      .error_message = std::move(error_message),
      .runtime = std::move(runtime),
      .port_sender = std::move(port_sender),
  };
}

asio::awaitable<Result<void>> run_command(SlideApp& app, Command command) {
  co_return co_await asio::co_spawn(*app.runtime, command_task(app.slideshow, app.error_message, command),
                                    asio::use_awaitable);
}

void switch_application(const SlideApp& app) {
  asio::co_spawn(*app.runtime, switch_task(app.application, app.slideshow), asio::detached);
}

std::string probe_local_ip() {
  asio::io_context context;
  asio::ip::udp::socket socket(context);
  boost::system::error_code error;
  socket.open(asio::ip::udp::v4(), error);
  if (!error) socket.bind({asio::ip::udp::v4(), 0}, error);
  if (!error) {
    asio::ip::address_v4 probe = asio::ip::make_address_v4(std::string(kRouteProbeAddress), error);
    if (!error) socket.connect({probe, kRouteProbePort}, error);
  }
  asio::ip::udp::endpoint local;
  if (!error) local = socket.local_endpoint(error);
  boost::system::error_code ignored;
  socket.close(ignored);
  if (error) return "Unable to determine IP";
  return local.address().to_string();
}

}  // namespace kesta
