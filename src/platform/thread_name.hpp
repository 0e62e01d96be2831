#pragma once

#include <string_view>

namespace kesta::platform {

// Names the calling thread, so that a debugger, `top -H` and a crash report
// show which of the program's threads is which. Linux keeps 15 bytes of the
// name. A system that cannot name threads leaves it unnamed: nothing
// depends on the name.
void name_this_thread(std::string_view name);

}  // namespace kesta::platform
