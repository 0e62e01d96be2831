// Starts the stored PowerPoint connector as the program starts it: the
// wrapper and engine extracted from the program's own store, the wrapper run
// by the program's own process layer (cmd.exe /e:ON /v:OFF /d /c ""path"", no
// console window, standard input and output piped, standard error into the
// pipe of standard output). Then relays raw bytes: its own standard input to the
// connector's, the connector's standard output to its own. It ends when the
// connector's output ends, with the connector's exit status, so that a test
// under Wine can speak to the stored connector line by line, request lines
// the program would never write included. The program's own diagnostic
// lines go to standard error, so that standard output carries only the
// connector's.
//
//   connector_relay.exe

#include <io.h>

#include <cstdio>
#include <thread>

#include "asio.hpp"
#include "embedded_files.hpp"
#include "platform/process.hpp"

namespace {

// The process's standard output for the relay alone; the C library's
// standard output, which the diagnostic lines use, becomes standard error.
HANDLE take_standard_output() {
  int own = _dup(1);
  _dup2(2, 1);
  return reinterpret_cast<HANDLE>(_get_osfhandle(own));
}

void write_all(HANDLE handle, const char* bytes, DWORD size) {
  while (size > 0) {
    DWORD written = 0;
    if (!WriteFile(handle, bytes, size, &written, nullptr) || written == 0) return;
    bytes += written;
    size -= written;
  }
}

}  // namespace

int main() {
  namespace platform = kesta::platform;
  HANDLE output = take_standard_output();
  kesta::Result<std::filesystem::path> entry = kesta::extract_file("connector-win-ppt2010.bat");
  if (!entry) {
    std::fprintf(stderr, "connector_relay: %s\n", entry.error().text.c_str());
    return 120;
  }
  kesta::Result<platform::ChildProcess> child = platform::start_process(*entry);
  if (!child) {
    std::fprintf(stderr, "connector_relay: %s\n", child.error().text.c_str());
    return 121;
  }
  kesta::asio::io_context io;
  platform::PipeStream to_connector(io, child->input);
  platform::PipeStream from_connector(io, child->output);

  // Standard input ends: the connector's input ends with it.
  std::thread feeder([&to_connector] {
    char buffer[8192];
    DWORD got = 0;
    boost::system::error_code error;
    while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), buffer, sizeof buffer, &got, nullptr) && got > 0) {
      kesta::asio::write(to_connector, kesta::asio::buffer(buffer, got), error);
      if (error) break;
    }
    to_connector.close(error);
  });
  feeder.detach();

  char buffer[8192];
  boost::system::error_code error;
  for (;;) {
    std::size_t got = from_connector.read_some(kesta::asio::buffer(buffer), error);
    if (error) break;
    write_all(output, buffer, DWORD(got));
  }
  WaitForSingleObject(child->process, INFINITE);
  DWORD status = 0;
  GetExitCodeProcess(child->process, &status);
  // The feeder may still wait for input that will never be needed.
  ExitProcess(status);
}
