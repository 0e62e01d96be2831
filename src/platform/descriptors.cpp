#include "platform/descriptors.hpp"

#ifndef _WIN32
#include <sys/resource.h>
#endif

#ifdef __APPLE__
#include <sys/syslimits.h>
#endif

namespace kesta::platform {

void raise_descriptor_limit() {
#ifndef _WIN32
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  rlim_t wanted = limit.rlim_max;
#ifdef __APPLE__
  // macOS refuses a soft limit above OPEN_MAX even when the hard one is
  // unlimited.
  if (wanted > OPEN_MAX) wanted = OPEN_MAX;
#endif
  if (limit.rlim_cur >= wanted) return;
  limit.rlim_cur = wanted;
  ::setrlimit(RLIMIT_NOFILE, &limit);
#endif
}

}  // namespace kesta::platform
