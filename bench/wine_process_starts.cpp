// Starts a copy of itself again and again, one at a time, as the program
// starts its connectors, and counts the starts that fail: under Wine a start
// can fail before the new process runs a line of its own
// (bench/run_wine_process_starts.sh runs it).
//   wine_process_starts.exe STARTS   prints each failed start, then a summary
//   wine_process_starts.exe --exit   the started copy: ends at once
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <system_error>

namespace {

std::wstring own_path() {
  std::wstring path(MAX_PATH, L'\0');
  path.resize(GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size())));
  return path;
}

// Empty when the copy started and ended with status 0; else what went wrong.
std::string start_once(const std::wstring& program) {
  std::wstring command_line = L"\"" + program + L"\" --exit";
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                      &process)) {
    DWORD error = GetLastError();
    return "CreateProcess failed with " + std::to_string(error) + ": " +
           std::system_category().message(static_cast<int>(error));
  }
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD status = 0;
  GetExitCodeProcess(process.hProcess, &status);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return status == 0 ? std::string() : "the copy ended with status " + std::to_string(status);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]) == "--exit") return 0;
  if (argc != 2) {
    std::fprintf(stderr, "usage: wine_process_starts.exe STARTS\n");
    return 2;
  }
  const int starts = std::atoi(argv[1]);
  const std::wstring program = own_path();
  int failed = 0;
  for (int start = 1; start <= starts; ++start) {
    std::string failure = start_once(program);
    if (failure.empty()) continue;
    ++failed;
    std::printf("start %d: %s\n", start, failure.c_str());
    std::fflush(stdout);
  }
  std::printf("starts %d failed %d\n", starts, failed);
  return 0;
}
