#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "asio.hpp"
#include "error.hpp"
#include "port_channel.hpp"
#include "slide_app.hpp"

namespace kesta {

// How long a restart keeps trying to bind a port that its previous server
// let go: longer than a closed connection's TIME_WAIT on Windows (120 s by
// default), during which an exclusive bind is refused.
inline constexpr std::chrono::milliseconds kRebindPatience{std::chrono::seconds(150)};
// The pauses between those tries grow from the first to the last.
inline constexpr std::chrono::milliseconds kFirstRebindPause{50};
inline constexpr std::chrono::milliseconds kLastRebindPause{1000};

// What run_server's `listening`, when given, is told: the port of each
// server that starts, the system's choice for port 0.
using ListeningReport = std::function<void(std::uint16_t port)>;

// Keeps the remote control (remote_control.hpp) listening on the port the
// window chose, on every IPv4 interface.
//
// A new port from the channel (or the same one again) stops the server
// gracefully and starts it anew; a server that ends by itself is started
// again on the same port. A port that cannot be bound is reported on
// standard error and pinned in the window's message until a server listens
// again, and the loop waits for the next port. A port that this loop's own
// server let go less than `rebind_patience` ago is the exception: its old
// connections may still hold it, so a bind refused as in use or denied is
// retried (the window says so) until that time is up.
//
// Runs on the I/O thread, `shared->io`, where its servers and connections
// run too. Returns only if the port channel closes.
asio::awaitable<Result<void>> run_server(std::shared_ptr<SharedSlideApp> shared, PortReceiver receiver,
                                         std::chrono::milliseconds rebind_patience = kRebindPatience,
                                         ListeningReport listening = {});

}  // namespace kesta
