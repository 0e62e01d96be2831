/*
 * Hands the name to the system's own call for naming the current thread and ignores the result, so
 * a failure merely leaves the name as it was.
 */
#include "platform/thread_name.hpp"

#include <string>

#ifdef _WIN32
#include <windows.h>
#else
#include <pthread.h>
#endif

namespace kesta::platform {

void name_this_thread(std::string_view name) {
#ifdef _WIN32
  // Windows 10 1607 and later; looked up so that older systems still start.
  using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
  auto set_description =
      kernel ? reinterpret_cast<SetDescription>(reinterpret_cast<void*>(GetProcAddress(kernel, "SetThreadDescription")))
             : nullptr;
  if (set_description) set_description(GetCurrentThread(), std::wstring(name.begin(), name.end()).c_str());
#elif defined(__APPLE__)
  pthread_setname_np(std::string(name).c_str());
#else
  // The call refuses a longer name whole instead of cutting it.
  pthread_setname_np(pthread_self(), std::string(name.substr(0, 15)).c_str());
#endif
}

}  // namespace kesta::platform
