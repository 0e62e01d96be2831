#pragma once

#include <string>
#include <vector>

namespace kesta::platform {

// This machine's own names as the system gives them, in UTF-8: the host name
// and, where the system keeps one, the name with its DNS domain. Empty when
// the system gives none. Asks no name server.
std::vector<std::string> own_host_names();

}  // namespace kesta::platform
