#pragma once

#include <functional>

namespace kesta {

// Asks whether the client that sent a remote command has gone, looking at
// its connection's socket at the moment of the call. Called on the I/O
// thread (io_thread.hpp), which owns the socket, when the answer matters:
// when the command's turn comes. HttpServer makes one per request, and
// defines what counts as gone.
using ClientGone = std::function<bool()>;

}  // namespace kesta
