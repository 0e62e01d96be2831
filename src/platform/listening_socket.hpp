#pragma once

#include "asio.hpp"

namespace kesta::platform {

// The socket option that makes a listening port the program's own. On POSIX
// SO_REUSEADDR lets a restarted server bind again while old connections
// linger, yet a port another program listens on still fails to bind. On
// Windows SO_REUSEADDR would let a second program share a taken port
// silently, so SO_EXCLUSIVEADDRUSE takes its place there.
inline auto listening_port_option() {
#ifdef _WIN32
  return asio::detail::socket_option::boolean<SOL_SOCKET, SO_EXCLUSIVEADDRUSE>(true);
#else
  return asio::socket_base::reuse_address(true);
#endif
}

}  // namespace kesta::platform
