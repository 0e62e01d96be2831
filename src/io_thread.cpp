#include "io_thread.hpp"

#include <mutex>
#include <system_error>
#include <thread>

#include "platform/thread_name.hpp"

namespace kesta {

Result<IoExecutor> io_thread() {
  static std::mutex mutex;
  // Never destroyed: its thread runs it until the process ends, and must not
  // meet its destructor on the way out.
  static asio::io_context* context = nullptr;
  std::lock_guard lock(mutex);
  if (context == nullptr) {
    auto* made = new asio::io_context(1);
    try {
      std::thread([made] {
        platform::name_this_thread("kesta-io");
        auto busy = asio::make_work_guard(*made);
        made->run();
      }).detach();
    } catch (const std::system_error& error) {
      delete made;
      return fail(std::string("Failed to start the I/O thread: ") + error.what());
    }
    context = made;
  }
  return context->get_executor();
}

}  // namespace kesta
