/*
 * Launches a connector as a child process and returns the program's ends of two pipes together
 * with the process handle. start_process makes one pipe for the child's input and one for its
 * output and errors, limits inheritance to the child's two ends, then builds the command line and
 * launches. Owning wrappers hold the pipe ends along the way, so an early return closes what was
 * opened; on success the caller takes over.
 */
#include <atomic>
#include <string>
#include <vector>

#include "platform/process.hpp"

namespace kesta::platform {
namespace {

std::string os_error_text(DWORD error) { return std::system_category().message(static_cast<int>(error)); }

struct Handle {
  // INVALID_HANDLE_VALUE and null both count as empty, since Windows calls differ in which of them
  // reports failure.
  HANDLE value = INVALID_HANDLE_VALUE;
  Handle() = default;
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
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
  // The process id and the counter keep names apart between processes and between concurrent
  // calls: process 4242 makes kesta-connector-4242-0, then kesta-connector-4242-1.
  std::wstring name = L"\\\\.\\pipe\\kesta-connector-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                      std::to_wstring(counter++);
  DWORD program_access = program_reads ? PIPE_ACCESS_INBOUND : PIPE_ACCESS_OUTBOUND;
  // Creation fails if the name is already taken, and one instance is the limit. This end must
  // exist before CreateFileW can open the other.
  program_end.value = CreateNamedPipeW(name.c_str(), program_access | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                       PIPE_TYPE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 8192, 8192, 0, nullptr);
  if (program_end.value == INVALID_HANDLE_VALUE) return GetLastError();
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  DWORD child_access = program_reads ? GENERIC_WRITE : GENERIC_READ;
  child_end.value = CreateFileW(name.c_str(), child_access, 0, &inheritable, OPEN_EXISTING, 0, nullptr);
  if (child_end.value == INVALID_HANDLE_VALUE) return GetLastError();
  return ERROR_SUCCESS;
}

// Creation attributes that limit what the child inherits to `handles`, so a
// connector never holds another connector's pipe ends or a socket.
class InheritedHandles {
 public:
  explicit InheritedHandles(std::vector<HANDLE> handles) : handles_(std::move(handles)) {}
  InheritedHandles(const InheritedHandles&) = delete;
  InheritedHandles& operator=(const InheritedHandles&) = delete;
  ~InheritedHandles() {
    if (list_ != nullptr) DeleteProcThreadAttributeList(list_);
  }

  DWORD prepare() {
    SIZE_T size = 0;
    // This first call is expected to fail; it reports how many bytes the list needs.
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    storage_.resize(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
    if (!InitializeProcThreadAttributeList(list, 1, 0, &size)) return GetLastError();
    list_ = list;
    // The list keeps a pointer to the handle array, not a copy, so handles_ must stay unchanged
    // until the list is deleted.
    if (!UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                   handles_.size() * sizeof(HANDLE), nullptr, nullptr)) {
      return GetLastError();
    }
    return ERROR_SUCCESS;
  }

  LPPROC_THREAD_ATTRIBUTE_LIST list() const { return list_; }

 private:
  std::vector<HANDLE> handles_;
  std::vector<char> storage_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

std::string pipe_error_text(std::string_view stream, DWORD error) {
  return "Could not make the pipe of the connector's standard " + std::string(stream) + ": " + os_error_text(error);
}

std::wstring system_cmd_path() {
  wchar_t directory[MAX_PATH];
  UINT length = GetSystemDirectoryW(directory, MAX_PATH);
  return std::wstring(directory, length) + L"\\cmd.exe";
}

}  // namespace

Result<ChildProcess> start_process(const std::filesystem::path& entry_file) {
  Handle input_program, input_child, output_program, output_child;
  if (DWORD error = open_pipe(input_program, input_child, false)) return fail(pipe_error_text("input", error));
  if (DWORD error = open_pipe(output_program, output_child, true)) return fail(pipe_error_text("output", error));

  InheritedHandles attributes({input_child.value, output_child.value});
  if (DWORD error = attributes.prepare()) return fail(os_error_text(error));

  STARTUPINFOEXW startup{};
  // Windows reads lpAttributeList only with the extended structure's size here and
  // EXTENDED_STARTUPINFO_PRESENT in the creation flags.
  startup.StartupInfo.cb = sizeof(startup);
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = input_child.value;
  startup.StartupInfo.hStdOutput = output_child.value;
  startup.StartupInfo.hStdError = output_child.value;
  startup.lpAttributeList = attributes.list();

  bool batch = entry_file.extension() == L".bat";
  std::wstring application = batch ? system_cmd_path() : entry_file.native();
  std::wstring command_line = batch ? batch_command_line(entry_file) : L"\"" + entry_file.native() + L"\"";

  PROCESS_INFORMATION process{};
  // Inheritance has to be on for the handle list to work. The command line goes in as a mutable
  // buffer because CreateProcessW may write to it.
  if (!CreateProcessW(application.c_str(), command_line.data(), nullptr, nullptr, TRUE,
                      CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr, &startup.StartupInfo,
                      &process)) {
    return fail(os_error_text(GetLastError()));
  }
  CloseHandle(process.hThread);
  // The child's ends stay in their wrappers and close on return. With output_child still open
  // here, reads would not see the output end when the child exits.
  return ChildProcess{input_program.release(), output_program.release(), process.hProcess};
}

// Windows raises no signal for a write to a broken pipe; the write itself fails, so there is
// nothing to switch off.
void ignore_broken_pipes() {}

// Closes the handle only; a process that is still running goes on.
void release_process(ProcessHandle process) { CloseHandle(process); }

}  // namespace kesta::platform
