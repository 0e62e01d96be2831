#pragma once

#include <cstddef>

#include "asio.hpp"

namespace kesta::platform {

#ifdef _WIN32
// SO_EXCLUSIVEADDRUSE switched on, as an option Asio can set: Asio has no
// class of its own for it.
class ExclusiveAddressUse {
 public:
  template <class Protocol>
  int level(const Protocol&) const {
    return SOL_SOCKET;
  }
  template <class Protocol>
  int name(const Protocol&) const {
    return SO_EXCLUSIVEADDRUSE;
  }
  template <class Protocol>
  const void* data(const Protocol&) const {
    return &value_;
  }
  template <class Protocol>
  std::size_t size(const Protocol&) const {
    return sizeof(value_);
  }

 private:
  int value_ = 1;
};
#endif

// The socket option that makes a listening port the program's own. On POSIX
// SO_REUSEADDR lets a restarted server bind again while old connections
// linger, yet a port another program listens on still fails to bind. On
// Windows SO_REUSEADDR would let a second program share a taken port
// silently, so SO_EXCLUSIVEADDRUSE takes its place there.
inline auto listening_port_option() {
#ifdef _WIN32
  return ExclusiveAddressUse();
#else
  return asio::socket_base::reuse_address(true);
#endif
}

}  // namespace kesta::platform
