#include "gdi/Gdi.h"

#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>

namespace kelvora {

namespace {

// XCB reports a bad window as an error reply rather than through a
// process-wide error handler, so a vanished window is only a False result.
struct TKoxXcbConnection {
  xcb_connection_t* C;
  explicit TKoxXcbConnection(xcb_connection_t* c) : C(c) {}
  ~TKoxXcbConnection() { xcb_disconnect(C); }
};

template <class T>
using TKoxXcbReply = std::unique_ptr<T, decltype(&std::free)>;

}  // namespace

bool GdiGetWindowRect(HWND Window, TKoxScreenRect& R) {
  if (Window == 0 || Window > UINT32_MAX) return false;
  TKoxXcbConnection conn(xcb_connect(nullptr, nullptr));
  if (xcb_connection_has_error(conn.C)) return false;
  const auto window = static_cast<xcb_window_t>(Window);

  xcb_generic_error_t* error = nullptr;
  TKoxXcbReply<xcb_get_geometry_reply_t> geometry(
      xcb_get_geometry_reply(conn.C, xcb_get_geometry(conn.C, window), &error), &std::free);
  std::free(error);
  if (!geometry) return false;

  error = nullptr;
  TKoxXcbReply<xcb_translate_coordinates_reply_t> origin(
      xcb_translate_coordinates_reply(conn.C, xcb_translate_coordinates(conn.C, window, geometry->root, 0, 0),
                                      &error),
      &std::free);
  std::free(error);
  if (!origin) return false;

  const int32_t border = geometry->border_width;
  R.Left = origin->dst_x - border;
  R.Top = origin->dst_y - border;
  R.Right = origin->dst_x + geometry->width + border;
  R.Bottom = origin->dst_y + geometry->height + border;
  return true;
}

}  // namespace kelvora
