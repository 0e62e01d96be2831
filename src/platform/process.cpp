#include "platform/process.hpp"

namespace kesta::platform {

std::filesystem::path::string_type batch_command_line(const std::filesystem::path& batch_file) {
  using std::filesystem::path;
  // cmd.exe strips the outer pair of quotes after /c and keeps the quoted
  // path, so blanks in the path survive.
  return path("cmd.exe /e:ON /v:OFF /d /c \"\"").native() + batch_file.native() + path("\"\"").native();
}

bool is_end_of_stream(const boost::system::error_code& error) {
  if (error == asio::error::eof) return true;
#ifdef _WIN32
  return error == boost::system::error_code(ERROR_BROKEN_PIPE, asio::error::get_system_category());
#else
  return false;
#endif
}

}  // namespace kesta::platform
