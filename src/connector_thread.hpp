#pragma once

#include "asio.hpp"
#include "error.hpp"

namespace kesta {

// The executor of the one thread that serves every connector's pipes and
// owns the slideshow (slideshow_owner.hpp): an io_context that this thread
// alone runs. A connector's answer then wakes exactly that thread, which
// reads it and can finish the command on the spot; a pool such as the
// runtime wakes a second thread on each event, to take over its reactor from
// the one that handles it. Start-up fetches it once and hands it to whoever
// needs it.
using ConnectorsExecutor = asio::io_context::executor_type;

// Starts the thread on first use; it runs until the process ends. Fails with
// the system's text when it cannot be started (it is tried again on the next
// use).
Result<ConnectorsExecutor> connector_thread();

}  // namespace kesta
