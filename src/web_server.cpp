#include "web_server.hpp"

#include <csignal>
#include <map>

#include "diagnostics.hpp"
#include "http_server.hpp"
#include "remote_control.hpp"

namespace kesta {
namespace {

// What woke the server loop. Everything here runs on the I/O thread.
struct LoopEvents {
  enum class Event { PortSignalled, ServerEnded, Interrupted, ChannelClosed, TimedOut };

  LoopEvents(IoExecutor io, PortReceiver port_receiver)
      : receiver(std::move(port_receiver)), wake(io), interrupts(io, SIGINT) {}

  void raise(bool& flag) {
    flag = true;
    wake.cancel();
  }

  // The next event; `ports_only` drops everything but port signals. Past
  // `until`, TimedOut.
  asio::awaitable<Event> next(bool ports_only = false,
                              asio::steady_timer::time_point until = asio::steady_timer::time_point::max()) {
    while (true) {
      if (channel_closed) co_return Event::ChannelClosed;
      if (std::exchange(port_signalled, false)) co_return Event::PortSignalled;
      if (ports_only) {
        server_ended = interrupted = false;
      } else {
        if (std::exchange(interrupted, false)) co_return Event::Interrupted;
        if (std::exchange(server_ended, false)) co_return Event::ServerEnded;
      }
      if (asio::steady_timer::clock_type::now() >= until) co_return Event::TimedOut;
      wake.expires_at(until);
      boost::system::error_code ignored;
      co_await wake.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
  }

  PortReceiver receiver;
  asio::steady_timer wake;
  asio::signal_set interrupts;
  bool port_signalled = false;
  bool server_ended = false;
  bool interrupted = false;
  bool channel_closed = false;
};

asio::awaitable<void> watch_port(std::shared_ptr<LoopEvents> events) {
  // Values sent while the loop is busy collapse into one signal.
  while (true) {
    Result<void> changed = co_await events->receiver.changed();
    if (!changed) break;
    events->raise(events->port_signalled);
  }
  events->raise(events->channel_closed);
}

asio::awaitable<void> watch_interrupts(std::shared_ptr<LoopEvents> events) {
  while (true) {
    boost::system::error_code error;
    co_await events->interrupts.async_wait(asio::redirect_error(asio::use_awaitable, error));
    if (error) break;
    events->raise(events->interrupted);
  }
}

using Event = LoopEvents::Event;

// The newest port from the channel, announced when it differs from `port`.
std::uint16_t take_latest_port(std::uint16_t port, const LoopEvents& events) {
  std::uint16_t latest = events.receiver.value();
  if (latest != port) print_line("Port changed from " + std::to_string(port) + " to " + std::to_string(latest));
  return latest;
}

// The ports that servers of this loop listened on, and when each let go. A
// port let go moments ago may still be held by that server's connections
// (Windows refuses an exclusive bind while they last), so binding it again
// is retried for a while; any other port that cannot be bound fails at once.
class RecentPorts {
 public:
  using Clock = asio::steady_timer::clock_type;

  explicit RecentPorts(std::chrono::milliseconds patience) : patience_(patience) {}

  void let_go(std::uint16_t port) { released_[port] = Clock::now(); }

  // Until when a refused bind of `port` is tried again, if at all.
  std::optional<Clock::time_point> retry_until(std::uint16_t port, const boost::system::error_code& error) const {
    if (error != asio::error::address_in_use && error != asio::error::access_denied) return std::nullopt;
    auto released = released_.find(port);
    if (released == released_.end() || Clock::now() >= released->second + patience_) return std::nullopt;
    return released->second + patience_;
  }

  std::chrono::milliseconds patience() const { return patience_; }

 private:
  std::chrono::milliseconds patience_;
  std::map<std::uint16_t, Clock::time_point> released_;
};

std::string seconds_text(std::chrono::milliseconds duration) {
  return std::to_string(std::chrono::ceil<std::chrono::seconds>(duration).count());
}

// How a refused bind of a port let go moments ago is being retried.
struct Retrying {
  bool announced = false;
  std::chrono::milliseconds pause = kFirstRebindPause;
};

}  // namespace

asio::awaitable<Result<void>> run_server(std::shared_ptr<SharedSlideApp> shared, PortReceiver receiver,
                                         std::chrono::milliseconds rebind_patience, ListeningReport listening) {
  IoExecutor io = shared->io;
  auto events = std::make_shared<LoopEvents>(io, std::move(receiver));
  asio::co_spawn(io, watch_port(events), asio::detached);
  asio::co_spawn(io, watch_interrupts(events), asio::detached);
  HttpHandler handler = remote_control(shared->owner);
  std::uint16_t port = events->receiver.value();
  RecentPorts recent(rebind_patience);
  Retrying retrying;

  while (true) {
    auto bound = HttpServer::bind(io, port, handler);
    Event event;
    if (bound) {
      std::shared_ptr<HttpServer> server = *bound;
      shared->error_message->unpin();
      retrying = {};
      server->start([events] { events->raise(events->server_ended); });
      if (listening) listening(server->port());
      event = co_await events->next();
      std::uint16_t old_port = port;
      if (event == Event::PortSignalled) port = take_latest_port(port, *events);
      if (event == Event::ServerEnded) {
        print_line("Server on port " + std::to_string(port) + " has stopped");
        // Its connections go on until they finish; let them finish
        // gracefully while the next server binds.
        asio::co_spawn(io, [server]() -> asio::awaitable<void> { co_await server->stop(); }, asio::detached);
      } else {
        co_await server->stop();
      }
      recent.let_go(old_port);
      if (event == Event::Interrupted) print_line("Server on port " + std::to_string(port) + " has stopped");
      if (port != old_port) print_line("Server stopped, restarting on new port");
    } else if (std::optional<RecentPorts::Clock::time_point> until = recent.retry_until(port, bound.error())) {
      if (!std::exchange(retrying.announced, true)) {
        std::string text = "Port " + std::to_string(port) + " is still held by earlier connections; retrying";
        print_line(text);
        shared->error_message->pin(text);
      }
      event = co_await events->next(true, std::min(*until, RecentPorts::Clock::now() + retrying.pause));
      retrying.pause = std::min(retrying.pause * 2, kLastRebindPause);
    } else {
      // Keep waiting for a port the window can give, rather than leaving the
      // program without a remote control until it restarts.
      std::string text = "Failed to start server on port " + std::to_string(port);
      if (retrying.announced) text += " after retrying for " + seconds_text(recent.patience()) + " seconds";
      text += ": " + bound.error().message();
      print_error_line(text);
      shared->error_message->pin(text);
      retrying = {};
      event = co_await events->next(true);
    }
    if (event == Event::ChannelClosed) break;
    if (event == Event::PortSignalled && !bound) {
      port = take_latest_port(port, *events);
      retrying = {};
    }
  }
  boost::system::error_code ignored;
  events->interrupts.cancel(ignored);
  co_return fail("the port channel is closed");
}

}  // namespace kesta
