#include "diagnostics.hpp"

#include <cstdio>
#include <mutex>
#include <string>

namespace kesta {
namespace {

std::mutex output_mutex;

void write_line(std::FILE* stream, std::string_view line) {
  std::string whole;
  whole.reserve(line.size() + 1);
  whole.append(line).push_back('\n');
  std::lock_guard lock(output_mutex);
  // Unbuffered write of the whole line, then flush: nothing lingers in a buffer.
  std::fwrite(whole.data(), 1, whole.size(), stream);
  std::fflush(stream);
  std::clearerr(stream);
}

}  // namespace

void print_line(std::string_view line) { write_line(stdout, line); }

void print_error_line(std::string_view line) { write_line(stderr, line); }

}  // namespace kesta
