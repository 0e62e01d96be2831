#include "platform/process.hpp"

namespace kesta::platform {

std::filesystem::path::string_type batch_command_line(const std::filesystem::path& batch_file) {
  using std::filesystem::path;
  // cmd.exe strips the outer pair of quotes after /c and keeps the quoted
  // path, so blanks in the path survive.
  return path("cmd.exe /e:ON /v:OFF /d /c \"\"").native() + batch_file.native() + path("\"\"").native();
}

std::size_t write_without_waiting(PipeStream& pipe, asio::const_buffer data, boost::system::error_code& error) {
  error.clear();
#ifdef _WIN32
  (void)pipe;
  (void)data;
  return 0;
#else
  if (!pipe.non_blocking()) pipe.non_blocking(true, error);
  if (error) return 0;
  std::size_t written = pipe.write_some(data, error);
  if (error == asio::error::would_block) error.clear();
  return written;
#endif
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
