/*
 * Measures when a program first shows pixels on an X screen, by watching from a connection of its
 * own. Connect subscribes to windows being mapped under the root and to damage of the root's
 * pixels. WaitForFirstFrame then remembers the areas of windows that belong to the given process
 * and returns the time of the first damage that touches one. Connect has to come before the
 * program maps its window, since earlier mappings send no event.
 */
#include "windows/runner/client/host/bench/first_frame_watch.h"

#include <xcb/damage.h>
#include <xcb/xcb.h>

#include <QEventLoop>
#include <QSocketNotifier>
#include <QTimer>
#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace kivovpn::client::bench {
namespace {

// XCB allocates replies with malloc, so they must be released with free and not with delete.
template <typename T>
using Reply = std::unique_ptr<T, decltype(&std::free)>;

// A null reply, which XCB gives on failure, may be wrapped too: unique_ptr does not call the
// deleter for null.
template <typename T>
Reply<T> Own(T* reply) {
  return Reply<T>(reply, &std::free);
}

// The comparisons are strict, so rectangles that merely share an edge do not overlap: one covering
// 0 to 10 and one starting at 10 fail on 10 < 10.
bool Overlaps(int ax, int ay, int aw, int ah, int bx, int by, int bw, int bh) {
  return ax < bx + bw && bx < ax + aw && ay < by + bh && by < ay + ah;
}

}  // namespace

// On failure it returns null and puts the reason in error; owned closes the connection on each
// early return.
std::unique_ptr<FirstFrameWatch> FirstFrameWatch::Connect(std::string& error) {
  int screen_number = 0;
  Connection owned(xcb_connect(nullptr, &screen_number), &xcb_disconnect);
  xcb_connection_t* connection = owned.get();
  // xcb_connect returns an object even when it fails, so the error has to be asked for, and a null
  // check would miss it.
  if (xcb_connection_has_error(connection)) {
    error = "no X server on $DISPLAY";
    return nullptr;
  }
  xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(connection));
  for (int i = 0; i < screen_number && screens.rem > 0; ++i) xcb_screen_next(&screens);
  const uint32_t root = screens.data->root;

  // This data belongs to the connection and must not be freed, so it is not wrapped in Own like
  // the replies.
  const xcb_query_extension_reply_t* damage = xcb_get_extension_data(connection, &xcb_damage_id);
  auto version = Own(xcb_damage_query_version_reply(
      connection, xcb_damage_query_version(connection, 1, 1), nullptr));
  if (damage == nullptr || !damage->present || !version) {
    error = "the X server has no DAMAGE extension";
    return nullptr;
  }
  constexpr char kPidAtom[] = "_NET_WM_PID";
  // The 0 asks the server to create the atom if it does not exist yet, so this works before any
  // program has set the property.
  auto atom = Own(xcb_intern_atom_reply(
      connection, xcb_intern_atom(connection, 0, std::strlen(kPidAtom), kPidAtom), nullptr));
  if (!atom) {
    error = "the X server did not name _NET_WM_PID";
    return nullptr;
  }

  // Windows mapped on the screen, and every change of the screen's pixels: drawing into a window
  // damages the root window that shows it.
  const uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
  xcb_change_window_attributes(connection, root, XCB_CW_EVENT_MASK, &mask);
  // Raw rectangles report each damage as it happens. The other levels hold back reports until the
  // damage is subtracted, which this code does not do.
  xcb_damage_create(connection, xcb_generate_id(connection), root,
                    XCB_DAMAGE_REPORT_LEVEL_RAW_RECTANGLES);
  // Requests wait in a buffer; without the flush the server might start watching too late.
  xcb_flush(connection);
  // The server assigns the extension's first event number, so the event type has to be computed at
  // run time.
  const auto damage_event = static_cast<uint8_t>(damage->first_event + XCB_DAMAGE_NOTIFY);
  return std::unique_ptr<FirstFrameWatch>(
      new FirstFrameWatch(std::move(owned), root, atom->atom, damage_event));
}

std::optional<int64_t> FirstFrameWatch::WindowPid(uint32_t window) const {
  auto reply = Own(xcb_get_property_reply(
      connection_, xcb_get_property(connection_, 0, window, pid_atom_, XCB_ATOM_CARDINAL, 0, 1),
      nullptr));
  // A missing property, a window already gone or a value other than one 32-bit number gives no
  // pid.
  if (!reply || reply->format != 32 || xcb_get_property_value_length(reply.get()) != 4) {
    return std::nullopt;
  }
  return *static_cast<const uint32_t*>(xcb_get_property_value(reply.get()));
}

std::optional<FirstFrameWatch::Area> FirstFrameWatch::WindowArea(uint32_t window) const {
  auto geometry =
      Own(xcb_get_geometry_reply(connection_, xcb_get_geometry(connection_, window), nullptr));
  // The geometry's own position is relative to the parent window, so the window's corner is
  // translated to root coordinates, the ones damage is reported in.
  auto origin = Own(xcb_translate_coordinates_reply(
      connection_, xcb_translate_coordinates(connection_, window, root_, 0, 0), nullptr));
  if (!geometry || !origin) return std::nullopt;
  return Area{origin->dst_x, origin->dst_y, geometry->width, geometry->height};
}

// Returns nothing on a timeout, when ended says so, or when the connection breaks.
std::optional<std::chrono::steady_clock::time_point> FirstFrameWatch::WaitForFirstFrame(
    int64_t pid, std::chrono::milliseconds timeout, const std::function<bool()>& ended) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  QSocketNotifier readable(xcb_get_file_descriptor(connection_), QSocketNotifier::Read);
  std::vector<Area> windows;
  while (true) {
    // The queue must be emptied before sleeping. Waiting for a reply in WindowPid or WindowArea
    // may already have read later events into it, and the socket would not signal those again.
    while (xcb_generic_event_t* raw = xcb_poll_for_event(connection_)) {
      // Taken before any round trip to the server, so those waits do not add to the measured time.
      const auto seen = std::chrono::steady_clock::now();
      auto event = Own(raw);
      // The top bit marks events sent by another client and is masked off to leave the type.
      const uint8_t type = event->response_type & 0x7f;
      if (type == XCB_MAP_NOTIFY) {
        const uint32_t window = reinterpret_cast<xcb_map_notify_event_t*>(raw)->window;
        // A window without a pid compares unequal to any pid and is skipped as well.
        if (WindowPid(window) != pid) continue;
        if (const std::optional<Area> area = WindowArea(window)) windows.push_back(*area);
      } else if (type == damage_event_) {
        const xcb_rectangle_t& damaged = reinterpret_cast<xcb_damage_notify_event_t*>(raw)->area;
        for (const Area& window : windows) {
          if (Overlaps(damaged.x, damaged.y, damaged.width, damaged.height, window.x, window.y,
                       window.width, window.height)) {
            return seen;
          }
        }
      }
    }
    // Polling returns null both for an empty queue and for a broken connection, so the two are
    // told apart here.
    if (xcb_connection_has_error(connection_)) return std::nullopt;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // The deadline is checked after the queue is emptied, so a frame that has already arrived is
    // still reported.
    if (left.count() <= 0 || ended()) return std::nullopt;
    QEventLoop loop;
    // The loop ends on new data or on the timer below, whichever comes first, and the queue is
    // then polled again.
    QObject::connect(&readable, &QSocketNotifier::activated, &loop, &QEventLoop::quit);
    // Wakes now and then to see whether the program ended.
    QTimer::singleShot(std::min(left, std::chrono::milliseconds(100)), &loop, &QEventLoop::quit);
    loop.exec();
  }
}

}  // namespace kivovpn::client::bench
