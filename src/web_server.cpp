#include "web_server.hpp"

#include <csignal>
#include <map>
#include <variant>

#include "connector_thread.hpp"
#include "decimal.hpp"
#include "diagnostics.hpp"
#include "http_server.hpp"
#include "platform/host_name.hpp"
#include "request_origin.hpp"
#include "utf8.hpp"

namespace kesta {
namespace {

struct Route {
  std::string_view path;
  CommandKind command;
};

constexpr Route kFixedRoutes[] = {
    {"/next", CommandKind::Next},
    {"/previous", CommandKind::Prev},
    {"/first", CommandKind::First},
    {"/last", CommandKind::Last},
    {"/boot", CommandKind::Boot},
};
constexpr std::string_view kSlidePrefix = "/slide/";

struct NotFound {};
struct UnparsableSlide {
  std::string segment;
};
using Match = std::variant<NotFound, UnparsableSlide, Command>;

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// %XX becomes its byte; a '%' not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view text) {
  std::string decoded;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      decoded.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      decoded.push_back(text[i]);
    }
  }
  return decoded;
}

// The segment as a quoted string: quotes, backslashes and control
// characters escaped by a backslash, and so is each byte that is not part of
// well-formed UTF-8 (as \xNN), so the text is UTF-8 whatever the path held.
std::string quote_segment(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    auto byte = static_cast<unsigned char>(c);
    if (std::size_t length = utf8_sequence_length(text.substr(i)); length > 1) {
      out += text.substr(i, length);
      i += length - 1;
      continue;
    } else if (length == 0) {
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (byte < 0x20 || byte == 0x7F) {
          out += "\\u{";
          if (byte >= 0x10) out += kHex[byte >> 4];
          out += kHex[byte & 0xF];
          out += "}";
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

Match match_route(http::verb method, std::string_view target) {
  if (method != http::verb::get) return NotFound{};
  std::string_view path = target.substr(0, target.find('?'));
  for (const Route& route : kFixedRoutes) {
    if (path == route.path) return Command{route.command};
  }
  if (path.starts_with(kSlidePrefix)) {
    std::string_view segment = path.substr(kSlidePrefix.size());
    if (segment.empty() || segment.find('/') != std::string_view::npos) return NotFound{};
    std::string decoded = percent_decode(segment);
    if (std::optional<std::uint32_t> slide = parse_decimal<std::uint32_t>(decoded)) return Command{CommandKind::Goto, *slide};
    return UnparsableSlide{std::move(decoded)};
  }
  return NotFound{};
}

// No answer may be stored: a browser that showed a stored one, from its
// back/forward cache or a reload, would show a command as done that never ran.
HttpResponse response(http::status status, std::string body = {}) {
  HttpResponse answer{status, 11};
  answer.set(http::field::cache_control, "no-store");
  answer.body() = std::move(body);
  return answer;
}

// A request sent ahead of the user gets 503, which browsers take as "not
// now": they drop the preload and ask again when the user goes there. The
// others are refused for good.
HttpResponse refused(Refusal refusal) {
  http::status status = refusal == Refusal::Speculative ? http::status::service_unavailable : http::status::forbidden;
  HttpResponse answer = response(status, std::string(refusal_text(refusal)));
  answer.set(http::field::content_type, "text/plain; charset=utf-8");
  return answer;
}

asio::awaitable<HttpResponse> run_route(std::shared_ptr<SharedSlideApp> shared, Command command,
                                        ClientGone client_gone) {
  // One remote command at a time, in arrival order: the slideshow's owner
  // keeps the line (slideshow_owner.hpp). One whose client gave up meanwhile
  // runs nothing: a remote that retries must not move the show twice.
  CommandOutcome outcome = co_await run_command_in_turn(*shared, command, std::move(client_gone));
  if (!outcome) co_return response(http::status::service_unavailable);
  if (*outcome) co_return response(http::status::ok);
  co_return response(http::status::internal_server_error, outcome->error().text);
}

HttpHandler remote_control(std::shared_ptr<SharedSlideApp> shared) {
  // Asked once per server, not on every request.
  return [shared, own_names = platform::own_host_names()](
             const HttpRequest& request, ClientGone client_gone) -> asio::awaitable<HttpResponse> {
    auto target = request.target();
    Match match = match_route(request.method(), std::string_view(target.data(), target.size()));
    if (auto* command = std::get_if<Command>(&match)) {
      // Before anything is locked or run; what matches no route stays a 404.
      if (std::optional<Refusal> refusal = refusal_of(request, own_names)) {
        co_return refused(*refusal);
      }
      co_return co_await run_route(shared, *command, std::move(client_gone));
    }
    if (auto* slide = std::get_if<UnparsableSlide>(&match)) {
      HttpResponse answer = response(http::status::not_found, "can not parse " + quote_segment(slide->segment) + " to a u32");
      answer.set(http::field::content_type, "text/plain; charset=utf-8");
      co_return answer;
    }
    co_return response(http::status::not_found);
  };
}

// What woke the server loop. Everything here runs on the loop's strand.
struct LoopEvents {
  enum class Event { PortSignalled, ServerEnded, Interrupted, ChannelClosed, TimedOut };

  LoopEvents(asio::strand<asio::any_io_executor> strand, PortReceiver port_receiver)
      : receiver(std::move(port_receiver)), wake(strand), interrupts(strand, SIGINT) {}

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

asio::awaitable<Result<void>> serve_loop(std::shared_ptr<SharedSlideApp> shared, PortReceiver receiver,
                                         asio::strand<asio::any_io_executor> control,
                                         std::chrono::milliseconds rebind_patience, ListeningReport listening) {
  // The first worker is the connectors' thread: a command from one of its
  // connections is answered, and its response written, by the thread that
  // reads the connector's answer, with no hop from thread to thread. A lone
  // remote's connection goes there, to the worker with the fewest.
  Result<HttpWorkers::Executor> connectors = connector_thread();
  HttpWorkers workers(connectors ? std::optional(*connectors) : std::nullopt);
  auto events = std::make_shared<LoopEvents>(control, std::move(receiver));
  asio::co_spawn(control, watch_port(events), asio::detached);
  asio::co_spawn(control, watch_interrupts(events), asio::detached);
  auto make_application = [shared] { return remote_control(shared); };
  std::uint16_t port = events->receiver.value();
  RecentPorts recent(rebind_patience);
  bool retrying = false;
  std::chrono::milliseconds pause = kFirstRebindPause;

  while (true) {
    auto bound = HttpServer::bind(workers, control, port, make_application);
    if (!bound) {
      if (std::optional<RecentPorts::Clock::time_point> until = recent.retry_until(port, bound.error())) {
        if (!retrying) {
          std::string text = "Port " + std::to_string(port) + " is still held by earlier connections; retrying";
          print_line(text);
          shared->app.error_message->pin(text);
          retrying = true;
        }
        Event event = co_await events->next(true, std::min(*until, RecentPorts::Clock::now() + pause));
        if (event == Event::ChannelClosed) break;
        pause = std::min(pause * 2, kLastRebindPause);
        if (event == Event::PortSignalled) {
          port = take_latest_port(port, *events);
          retrying = false;
          pause = kFirstRebindPause;
        }
        continue;
      }
      // Keep waiting for a port the window can give, rather than leaving the
      // program without a remote control until it restarts.
      std::string text = "Failed to start server on port " + std::to_string(port);
      if (retrying) text += " after retrying for " + seconds_text(recent.patience()) + " seconds";
      text += ": " + bound.error().message();
      print_error_line(text);
      shared->app.error_message->pin(text);
      retrying = false;
      pause = kFirstRebindPause;
      if (co_await events->next(true) == Event::ChannelClosed) break;
      port = take_latest_port(port, *events);
      continue;
    }

    std::shared_ptr<HttpServer> server = *bound;
    shared->app.error_message->unpin();
    retrying = false;
    pause = kFirstRebindPause;
    server->start([events] { events->raise(events->server_ended); });
    if (listening) listening(server->port());
    Event event = co_await events->next();
    if (event == Event::ServerEnded) {
      print_line("Server on port " + std::to_string(port) + " has stopped");
      // Its connections go on until they finish; let them finish gracefully
      // while the next server binds.
      asio::co_spawn(control, [server]() -> asio::awaitable<void> { co_await server->stop(); }, asio::detached);
      recent.let_go(port);
      continue;
    }
    std::uint16_t old_port = port;
    if (event == Event::PortSignalled) port = take_latest_port(port, *events);
    co_await server->stop();
    recent.let_go(old_port);
    if (event == Event::ChannelClosed) break;
    if (event == Event::Interrupted) print_line("Server on port " + std::to_string(port) + " has stopped");
    if (port != old_port) print_line("Server stopped, restarting on new port");
  }
  boost::system::error_code ignored;
  events->interrupts.cancel(ignored);
  co_return fail("the port channel is closed");
}

}  // namespace

asio::awaitable<Result<void>> run_server(std::shared_ptr<SharedSlideApp> shared, PortReceiver receiver,
                                         std::chrono::milliseconds rebind_patience, ListeningReport listening) {
  auto control = asio::make_strand(co_await asio::this_coro::executor);
  co_return co_await asio::co_spawn(
      control, serve_loop(std::move(shared), std::move(receiver), control, rebind_patience, std::move(listening)),
      asio::use_awaitable);
}

}  // namespace kesta
