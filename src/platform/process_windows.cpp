#ifdef _WIN32

#include <atomic>
#include <string>

#include "platform/process.hpp"

namespace kesta::platform {
namespace {

std::string os_error_text(DWORD error) { return std::system_category().message(static_cast<int>(error)); }

std::wstring widen(const std::string& text) {
  int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), size);
  return wide;
}

struct Handle {
  HANDLE value = INVALID_HANDLE_VALUE;
  ~Handle() {
    if (value != INVALID_HANDLE_VALUE && value != nullptr) CloseHandle(value);
  }
  HANDLE release() { return std::exchange(value, INVALID_HANDLE_VALUE); }
};

// Anonymous pipes cannot do overlapped I/O, so the program's end is a named
// pipe opened for overlapped use; the child's end is an ordinary inheritable
// handle.
DWORD open_pipe(Handle& program_end, Handle& child_end, bool program_reads) {
  static std::atomic<unsigned> counter{0};
  std::wstring name = L"\\\\.\\pipe\\kesta-connector-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                      std::to_wstring(counter++);
  DWORD program_access = program_reads ? PIPE_ACCESS_INBOUND : PIPE_ACCESS_OUTBOUND;
  program_end.value = CreateNamedPipeW(name.c_str(), program_access | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                       PIPE_TYPE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 8192, 8192, 0, nullptr);
  if (program_end.value == INVALID_HANDLE_VALUE) return GetLastError();
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  DWORD child_access = program_reads ? GENERIC_WRITE : GENERIC_READ;
  child_end.value = CreateFileW(name.c_str(), child_access, 0, &inheritable, OPEN_EXISTING, 0, nullptr);
  if (child_end.value == INVALID_HANDLE_VALUE) return GetLastError();
  return ERROR_SUCCESS;
}

std::wstring system_cmd_path() {
  wchar_t directory[MAX_PATH];
  UINT length = GetSystemDirectoryW(directory, MAX_PATH);
  return std::wstring(directory, length) + L"\\cmd.exe";
}

}  // namespace

Result<ChildProcess> start_process(const std::filesystem::path& entry_file) {
  Handle input_program, input_child, output_program, output_child;
  if (DWORD error = open_pipe(input_program, input_child, false)) return fail(os_error_text(error));
  if (DWORD error = open_pipe(output_program, output_child, true)) return fail(os_error_text(error));

  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = input_child.value;
  startup.hStdOutput = output_child.value;
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);

  bool batch = entry_file.extension() == ".bat";
  std::wstring application = batch ? system_cmd_path() : entry_file.wstring();
  std::wstring command_line = batch ? widen(batch_command_line(entry_file)) : L"\"" + entry_file.wstring() + L"\"";

  PROCESS_INFORMATION process{};
  if (!CreateProcessW(application.c_str(), command_line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr,
                      nullptr, &startup, &process)) {
    return fail(os_error_text(GetLastError()));
  }
  CloseHandle(process.hThread);
  return ChildProcess{input_program.release(), output_program.release(), process.hProcess};
}

void release_process(ProcessHandle process) { CloseHandle(process); }

}  // namespace kesta::platform

#endif
