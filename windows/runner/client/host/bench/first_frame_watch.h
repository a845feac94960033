// A program's first drawn frame seen from outside it, on the X server: the first damage to the
// screen inside a top-level window that the program mapped (known by its _NET_WM_PID). Needs
// nothing of the program; for the start-up benchmark.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

struct xcb_connection_t;

namespace kivovpn::client::bench {

class FirstFrameWatch {
 public:
  // Connects to $DISPLAY and watches the whole screen from here on; null and `error` when there
  // is no server or it lacks the DAMAGE extension.
  static std::unique_ptr<FirstFrameWatch> Connect(std::string& error);
  ~FirstFrameWatch() = default;
  FirstFrameWatch(const FirstFrameWatch&) = delete;
  FirstFrameWatch& operator=(const FirstFrameWatch&) = delete;

  // The moment (steady clock) the first pixels drawn into a window of process `pid` reached the
  // screen; nothing when `timeout` passed or `ended` held first. Windows and drawing of earlier
  // calls are passed over. Turns the Qt event loop while it waits.
  std::optional<std::chrono::steady_clock::time_point> WaitForFirstFrame(
      int64_t pid, std::chrono::milliseconds timeout, const std::function<bool()>& ended);

 private:
  struct Area {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
  };

  using Connection = std::unique_ptr<xcb_connection_t, void (*)(xcb_connection_t*)>;

  FirstFrameWatch(Connection connection, uint32_t root, uint32_t pid_atom, uint8_t damage_event)
      : owned_connection_(std::move(connection)),
        connection_(owned_connection_.get()),
        root_(root),
        pid_atom_(pid_atom),
        damage_event_(damage_event) {}
  std::optional<int64_t> WindowPid(uint32_t window) const;
  std::optional<Area> WindowArea(uint32_t window) const;

  Connection owned_connection_;
  xcb_connection_t* connection_;
  uint32_t root_;
  uint32_t pid_atom_;
  uint8_t damage_event_;  // the DAMAGE extension's notify event code
};

}  // namespace kivovpn::client::bench
