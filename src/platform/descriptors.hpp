#pragma once

namespace kesta::platform {

// Lets the program hold as many descriptors as the system allows it: raises
// the soft limit on open descriptors to the hard limit. Does nothing where
// there is no such limit or the system refuses.
void raise_descriptor_limit();

}  // namespace kesta::platform
