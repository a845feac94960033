// The thread of a change listener: it waits on the listener's socket and hands each wake-up to the
// listener, until its owner stops it or the socket is gone.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <thread>

#include "windows/runner/platform/core/unique_handle.h"

namespace kivovpn::platform {

class ListenerThread {
 public:
  // Runs `receive` on a thread of its own each time `socket` is readable or has an error to read;
  // the socket must outlive the thread. Null with `error` set when no thread could start.
  static std::unique_ptr<ListenerThread> Start(int socket, std::function<void()> receive,
                                               uint32_t& error);
  // Wakes the thread and waits for its end.
  ~ListenerThread();
  ListenerThread(const ListenerThread&) = delete;
  ListenerThread& operator=(const ListenerThread&) = delete;

 private:
  ListenerThread() = default;
  void Run();

  int socket_ = -1;
  std::function<void()> receive_;
  UniqueHandle stop_;
  std::thread thread_;
};

}  // namespace kivovpn::platform
