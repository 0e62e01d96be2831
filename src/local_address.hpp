#pragma once

#include <string>

namespace kesta {

// The local address this machine would use to reach the internet, or
// "Unable to determine IP". Nothing is sent.
std::string probe_local_ip();

}  // namespace kesta
