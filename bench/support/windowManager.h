#pragma once
// What a window manager does to a program's window, for the benchmarks that run the program
// itself on a plain X server (which has none).

#include <xcb/xcb.h>

#include <QtGlobal>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace WindowManager {

namespace Detail {

template <typename T>
using Reply = std::unique_ptr<T, decltype(&std::free)>;

inline xcb_atom_t atom(xcb_connection_t* connection, const char* name) {
  const Reply<xcb_intern_atom_reply_t> reply(
      xcb_intern_atom_reply(
          connection, xcb_intern_atom(connection, 0, uint16_t(std::strlen(name)), name), nullptr),
      &std::free);
  return reply ? reply->atom : XCB_ATOM_NONE;
}

// The mapped top-level window whose _NET_WM_PID is `pid`; XCB_WINDOW_NONE when there is none.
inline xcb_window_t mappedWindowOf(xcb_connection_t* connection, qint64 pid) {
  const xcb_atom_t pidAtom = atom(connection, "_NET_WM_PID");
  const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
  const Reply<xcb_query_tree_reply_t> tree(
      xcb_query_tree_reply(connection, xcb_query_tree(connection, screen->root), nullptr),
      &std::free);
  if (!tree) return XCB_WINDOW_NONE;
  const xcb_window_t* children = xcb_query_tree_children(tree.get());
  for (int i = 0; i < xcb_query_tree_children_length(tree.get()); ++i) {
    const Reply<xcb_get_window_attributes_reply_t> attributes(
        xcb_get_window_attributes_reply(
            connection, xcb_get_window_attributes(connection, children[i]), nullptr),
        &std::free);
    if (!attributes || attributes->map_state != XCB_MAP_STATE_VIEWABLE) continue;
    const Reply<xcb_get_property_reply_t> owner(
        xcb_get_property_reply(
            connection,
            xcb_get_property(connection, 0, children[i], pidAtom, XCB_ATOM_CARDINAL, 0, 1),
            nullptr),
        &std::free);
    if (owner && owner->format == 32 && xcb_get_property_value_length(owner.get()) == 4 &&
        *static_cast<const uint32_t*>(xcb_get_property_value(owner.get())) == uint32_t(pid))
      return children[i];
  }
  return XCB_WINDOW_NONE;
}

}  // namespace Detail

// Minimises the window of process `pid` as a window manager does (ICCCM): its WM_STATE becomes
// iconic and it is unmapped; the program then takes itself for minimised and hidden. False when
// the process has no mapped window.
inline bool iconifyWindowOf(qint64 pid) {
  xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
  const std::unique_ptr<xcb_connection_t, decltype(&xcb_disconnect)> closer(connection,
                                                                            &xcb_disconnect);
  if (xcb_connection_has_error(connection)) return false;
  const xcb_window_t window = Detail::mappedWindowOf(connection, pid);
  if (window == XCB_WINDOW_NONE) return false;
  const xcb_atom_t wmState = Detail::atom(connection, "WM_STATE");
  const uint32_t iconic[2] = {3, XCB_WINDOW_NONE};  // IconicState, no icon window
  xcb_change_property(connection, XCB_PROP_MODE_REPLACE, window, wmState, wmState, 32, 2, iconic);
  xcb_unmap_window(connection, window);
  // A round trip: the requests are carried out before the connection closes.
  const Detail::Reply<xcb_get_input_focus_reply_t> synced(
      xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr), &std::free);
  return synced != nullptr;
}

}  // namespace WindowManager
