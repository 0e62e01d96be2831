#pragma once

#include "asio.hpp"

namespace kesta::platform {

// The system's own socket handle (a descriptor, or a Winsock SOCKET), to which
// every Asio socket's native handle converts, whatever its protocol.
using NativeSocket = asio::detail::socket_type;

// Lets the program hold as many descriptors as the system allows it: raises
// the soft limit on open descriptors to the hard limit. Does nothing where
// there is no such limit or the system refuses.
void raise_descriptor_limit();

// Keeps `socket` out of every child process the program starts, so that a
// connector never holds a listening socket or a client's connection.
void keep_from_children(NativeSocket socket);

}  // namespace kesta::platform
