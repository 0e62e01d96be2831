#pragma once

#include <atomic>
#include <memory>

namespace kesta {

// Whether the client that sent a request has closed or reset its connection
// since. The connection learns it itself: while the request's handler runs,
// the connection's own worker watches its socket and marks this (see
// HttpServer), so nothing else ever touches the socket. Reading it is one
// atomic load, from any thread; copies share one answer.
class ClientGone {
 public:
  bool operator()() const { return gone_->load(std::memory_order_acquire); }
  void mark() { gone_->store(true, std::memory_order_release); }

 private:
  std::shared_ptr<std::atomic<bool>> gone_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace kesta
