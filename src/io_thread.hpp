#pragma once

#include "asio.hpp"
#include "error.hpp"

namespace kesta {

// The executor of the program's one I/O thread: an io_context that this
// thread alone runs. It owns every socket, pipe and timer, the slideshow's
// owner and the server loop, so nothing it owns is shared and none of it is
// locked. Other threads reach it only by dispatch or post. Start-up fetches
// it once and hands it to whoever needs it.
using IoExecutor = asio::io_context::executor_type;

// Starts the thread, named "kesta-io", on first use; it runs until the
// process ends. Fails with the system's text when it cannot be started (it
// is tried again on the next use).
Result<IoExecutor> io_thread();

}  // namespace kesta
