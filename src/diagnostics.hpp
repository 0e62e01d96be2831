#pragma once

#include <string_view>

namespace kesta {

// Diagnostic lines. Each call writes `line` and a newline to the stream as one
// piece and flushes it, so lines from different threads never interleave and a
// redirected log is complete at every moment. Never fails its caller: when the
// stream leads nowhere the line is dropped.
void print_line(std::string_view line);        // standard output
void print_error_line(std::string_view line);  // standard error

}  // namespace kesta
