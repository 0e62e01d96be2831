#include "platform/process.hpp"

namespace kesta::platform {

std::string batch_command_line(const std::filesystem::path& batch_file) {
  // cmd.exe strips the outer pair of quotes after /c and keeps the quoted
  // path, so blanks in the path survive.
  return "cmd.exe /e:ON /v:OFF /d /c \"\"" + batch_file.string() + "\"\"";
}

}  // namespace kesta::platform
