// Test helper: draws known content on the test's X display (Xvfb) through
// its own XCB connection: pixels on the root, test windows, RandR monitors
// and modes. Monitors set here last while the helper's connection stays open.
#pragma once

#include <sys/uio.h>
#include <xcb/randr.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace kelvora::xtest {

// A test pattern in the server's 24-bit pixel (0x00RRGGBB).
inline uint32_t Pattern(int X, int Y) {
  return uint32_t((X * 7 + Y * 3) & 0xFF) | uint32_t((X ^ Y) & 0xFF) << 8 |
         uint32_t((X + 2 * Y) & 0xFF) << 16;
}

class TXDraw {
public:
  TXDraw() {
    if (!std::getenv("DISPLAY")) return;
    int screen = 0;
    C = xcb_connect(nullptr, &screen);
    // A handshake cut short by a signal is tried again.
    for (int i = 0; i < 2 && xcb_connection_has_error(C); ++i) {
      xcb_disconnect(C);
      C = xcb_connect(nullptr, &screen);
    }
    if (xcb_connection_has_error(C)) return;
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(C));
    for (int i = 0; it.rem && i < screen; ++i) xcb_screen_next(&it);
    S = it.rem ? it.data : nullptr;
    if (!S) return;
    // RandR answers monitor requests only to clients that announced 1.5.
    std::free(xcb_randr_query_version_reply(C, xcb_randr_query_version(C, 1, 6), nullptr));
    Gc = xcb_generate_id(C);
    xcb_create_gc(C, Gc, S->root, 0, nullptr);
  }
  ~TXDraw() {
    if (C) xcb_disconnect(C);
  }
  TXDraw(const TXDraw&) = delete;
  TXDraw& operator=(const TXDraw&) = delete;

  bool Ok() const { return C && !xcb_connection_has_error(C) && S && S->root_depth == 24; }
  // Why Ok is false, for a skip message.
  std::string Why() const {
    if (!C) return "DISPLAY is not set";
    if (xcb_connection_has_error(C))
      return "X connection error " + std::to_string(xcb_connection_has_error(C));
    return S ? "root depth " + std::to_string(S->root_depth) + ", not 24" : "no screen";
  }
  xcb_window_t Root() const { return S->root; }

  // Waits until the server has handled everything sent so far.
  void Sync() { std::free(xcb_get_input_focus_reply(C, xcb_get_input_focus(C), nullptr)); }

  // Draws F(x, y) (absolute root coordinates) into the rectangle of D whose
  // corner is (X, Y) in D's coordinates; OX, OY: D's origin on the root.
  void Put(int X, int Y, int W, int H, const std::function<uint32_t(int, int)>& F, xcb_drawable_t D = 0,
           int OX = 0, int OY = 0) {
    if (!D) D = S->root;
    const int rows = std::max(1, 60000 / W);
    std::vector<uint32_t> buf;
    for (int y0 = 0; y0 < H; y0 += rows) {
      const int h = std::min(rows, H - y0);
      buf.resize(size_t(W) * h);
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < W; ++x) buf[size_t(y) * W + x] = F(OX + X + x, OY + Y + y0 + y);
      xcb_put_image(C, XCB_IMAGE_FORMAT_Z_PIXMAP, D, Gc, uint16_t(W), uint16_t(h), int16_t(X),
                    int16_t(Y + y0), 0, 24, uint32_t(buf.size() * 4),
                    reinterpret_cast<const uint8_t*>(buf.data()));
    }
    Sync();
  }
  void Fill(int X, int Y, int W, int H, uint32_t Pixel) {
    Put(X, Y, W, H, [Pixel](int, int) { return Pixel; });
  }

  // A mapped, unmanaged window filled with Pixel.
  xcb_window_t CreateWindow(int X, int Y, int W, int H, uint32_t Pixel) {
    const xcb_window_t w = xcb_generate_id(C);
    const uint32_t values[] = {Pixel, 1};
    xcb_create_window(C, XCB_COPY_FROM_PARENT, w, S->root, int16_t(X), int16_t(Y), uint16_t(W), uint16_t(H),
                      0, XCB_WINDOW_CLASS_INPUT_OUTPUT, S->root_visual,
                      XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
    xcb_map_window(C, w);
    Sync();
    return w;
  }
  void DestroyWindow(xcb_window_t W) {
    xcb_destroy_window(C, W);
    Sync();
  }

  xcb_atom_t Atom(const std::string& Name) {
    auto* r = xcb_intern_atom_reply(C, xcb_intern_atom(C, 0, uint16_t(Name.size()), Name.c_str()), nullptr);
    const xcb_atom_t a = r ? r->atom : 0;
    std::free(r);
    return a;
  }

  // The first output of the screen (Xvfb's "screen").
  xcb_randr_output_t FirstOutput() {
    auto* res = xcb_randr_get_screen_resources_current_reply(
        C, xcb_randr_get_screen_resources_current(C, S->root), nullptr);
    if (!res) return 0;
    const xcb_randr_output_t out = xcb_randr_get_screen_resources_current_outputs_length(res) > 0
                                       ? xcb_randr_get_screen_resources_current_outputs(res)[0]
                                       : 0;
    std::free(res);
    return out;
  }

  // Sets a monitor; Output 0 gives one without outputs.
  bool SetMonitor(const std::string& Name, int X, int Y, int W, int H, xcb_randr_output_t Output) {
    std::vector<uint8_t> buf(sizeof(xcb_randr_monitor_info_t) + 4);
    auto* m = reinterpret_cast<xcb_randr_monitor_info_t*>(buf.data());
    m->name = Atom(Name);
    m->primary = 0;
    m->automatic = 0;
    m->nOutput = Output ? 1 : 0;
    m->x = int16_t(X);
    m->y = int16_t(Y);
    m->width = uint16_t(W);
    m->height = uint16_t(H);
    m->width_in_millimeters = uint32_t(W / 4);
    m->height_in_millimeters = uint32_t(H / 4);
    std::memcpy(buf.data() + sizeof(xcb_randr_monitor_info_t), &Output, 4);
    buf.resize(sizeof(xcb_randr_monitor_info_t) + 4 * m->nOutput);
    // Sent by hand: libxcb 1.15's xcb_randr_set_monitor sizes this request
    // wrongly and breaks the connection.
    struct {
      uint8_t Major, Minor;
      uint16_t Length;
      xcb_window_t Window;
    } req{0, XCB_RANDR_SET_MONITOR, 0, S->root};
    xcb_protocol_request_t proto{2, &xcb_randr_id, XCB_RANDR_SET_MONITOR, 1};
    struct iovec parts[4];
    parts[2].iov_base = &req;
    parts[2].iov_len = sizeof(req);
    parts[3].iov_base = buf.data();
    parts[3].iov_len = buf.size();
    xcb_void_cookie_t cookie{xcb_send_request(C, XCB_REQUEST_CHECKED, parts + 2, &proto)};
    xcb_generic_error_t* e = xcb_request_check(C, cookie);
    std::free(e);
    return e == nullptr && !xcb_connection_has_error(C);
  }
  void DeleteMonitor(const std::string& Name) {
    std::free(xcb_request_check(C, xcb_randr_delete_monitor_checked(C, S->root, Atom(Name))));
  }

  // A new mode of W x H added to Output; 0 when refused.
  xcb_randr_mode_t AddMode(xcb_randr_output_t Output, int W, int H, const std::string& Name) {
    xcb_randr_mode_info_t info{};
    info.width = uint16_t(W);
    info.height = uint16_t(H);
    info.dot_clock = 74250000;
    info.hsync_start = uint16_t(W + 110);
    info.hsync_end = uint16_t(W + 150);
    info.htotal = uint16_t(W + 370);
    info.vsync_start = uint16_t(H + 5);
    info.vsync_end = uint16_t(H + 10);
    info.vtotal = uint16_t(H + 30);
    info.name_len = uint16_t(Name.size());
    auto* r = xcb_randr_create_mode_reply(
        C, xcb_randr_create_mode(C, S->root, info, uint32_t(Name.size()), Name.c_str()), nullptr);
    if (!r) return 0;
    const xcb_randr_mode_t mode = r->mode;
    std::free(r);
    std::free(xcb_request_check(C, xcb_randr_add_output_mode_checked(C, Output, mode)));
    return mode;
  }
  void RemoveMode(xcb_randr_output_t Output, xcb_randr_mode_t Mode) {
    std::free(xcb_request_check(C, xcb_randr_delete_output_mode_checked(C, Output, Mode)));
    std::free(xcb_request_check(C, xcb_randr_destroy_mode_checked(C, Mode)));
  }
  // The mode the output's CRTC shows now; 0 when none.
  xcb_randr_mode_t CurrentMode(xcb_randr_output_t Output) {
    auto* o =
        xcb_randr_get_output_info_reply(C, xcb_randr_get_output_info(C, Output, XCB_CURRENT_TIME), nullptr);
    if (!o) return 0;
    const xcb_randr_crtc_t crtc = o->crtc;
    std::free(o);
    auto* ci = xcb_randr_get_crtc_info_reply(C, xcb_randr_get_crtc_info(C, crtc, XCB_CURRENT_TIME), nullptr);
    if (!ci) return 0;
    const xcb_randr_mode_t m = ci->mode;
    std::free(ci);
    return m;
  }

  xcb_connection_t* C = nullptr;
  xcb_screen_t* S = nullptr;
  xcb_gcontext_t Gc = 0;
};

}  // namespace kelvora::xtest
