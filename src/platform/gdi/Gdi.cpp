#include "gdi/Gdi.h"

#include <netdb.h>
#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <xcb/randr.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "rtl/Mutex.h"

namespace kelvora {

namespace {

std::atomic<bool> GShmDisabled{false};

// ---- whether a display answers ----

using TKoxDeadline = std::chrono::steady_clock::time_point;

// Waits for Events on Fd until Deadline; a signal does not end the wait.
bool PollUntil(int Fd, short Events, TKoxDeadline Deadline) {
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(Deadline - std::chrono::steady_clock::now());
    pollfd p{Fd, Events, 0};
    const int r = poll(&p, 1, int(std::clamp<long long>(left.count(), 0, INT_MAX)));
    if (r >= 0 || errno != EINTR) return r == 1;
  }
}

// A stream socket connected to Addr by Deadline, or -1.
int ConnectBy(int Family, const sockaddr* Addr, socklen_t Length, TKoxDeadline Deadline) {
  const int fd = socket(Family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (connect(fd, Addr, Length) == 0) return fd;
  int error = errno;
  socklen_t size = sizeof error;
  if (error == EINPROGRESS && PollUntil(fd, POLLOUT, Deadline) &&
      getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0)
    return fd;
  close(fd);
  return -1;
}

// Where this machine's X servers keep their socket files.
TKoxMutex GSocketFolderLock;
std::string GSocketFolder KOX_GUARDED_BY(GSocketFolderLock) = "/tmp/.X11-unix";

std::string SocketFolder() {
  TKoxMutexLock lock(GSocketFolderLock);
  return GSocketFolder;
}

// This machine's server of display Number: its abstract socket, then its
// socket file, in the order libxcb tries them. Abstract names belong to a
// network namespace: a container with its own namespace reaches a server of
// the host through the socket file alone.
int ConnectLocal(int Number, TKoxDeadline Deadline) {
  const std::string path = SocketFolder() + "/X" + std::to_string(Number);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  if (path.size() + 1 >= sizeof a.sun_path) return -1;
  std::memcpy(a.sun_path + 1, path.data(), path.size());  // sun_path[0] 0: the abstract name
  const int fd = ConnectBy(AF_UNIX, reinterpret_cast<const sockaddr*>(&a),
                           socklen_t(offsetof(sockaddr_un, sun_path) + 1 + path.size()), Deadline);
  if (fd >= 0) return fd;
  // The file's name, ended: the abstract one above left its last character
  // one place further on.
  std::memset(a.sun_path, 0, sizeof a.sun_path);
  std::memcpy(a.sun_path, path.data(), path.size());
  return ConnectBy(AF_UNIX, reinterpret_cast<const sockaddr*>(&a),
                   socklen_t(offsetof(sockaddr_un, sun_path) + path.size() + 1), Deadline);
}

// ---- name look-up within the deadline ----

std::atomic<TGdiLookup> GLookup{nullptr};  // nil: getaddrinfo

// Places for look-ups still running, those whose askers gave up on them
// included: a resolver that never answers holds at most kMaxLookups threads.
// A check that finds them all held waits for one within its own bound.
constexpr int kMaxLookups = 4;
struct TKoxLookupPlaces {
  TKoxMutex Lock;
  TKoxCondition Freed;
  int Held KOX_GUARDED_BY(Lock) = 0;
};
// Never freed: a look-up thread left behind may end while the process exits.
TKoxLookupPlaces& LookupPlaces() {
  static TKoxLookupPlaces* places = new TKoxLookupPlaces;
  return *places;
}

bool TakeLookupPlace(TKoxDeadline Deadline) {
  TKoxLookupPlaces& p = LookupPlaces();
  TKoxUniqueLock lock(p.Lock);
  while (p.Held >= kMaxLookups)
    if (p.Freed.wait_until(lock, Deadline) == std::cv_status::timeout && p.Held >= kMaxLookups) return false;
  ++p.Held;
  return true;
}

void GiveLookupPlace() {
  TKoxLookupPlaces& p = LookupPlaces();
  {
    TKoxMutexLock lock(p.Lock);
    --p.Held;
  }
  p.Freed.notify_all();
}

// One look-up, shared by its worker and its asker: whichever lets go last
// frees it, so an asker that gives up leaves nothing behind.
struct TKoxLookup {
  TKoxMutex Lock;
  TKoxCondition Done;
  bool Finished KOX_GUARDED_BY(Lock) = false;
  addrinfo* List KOX_GUARDED_BY(Lock) = nullptr;
  ~TKoxLookup() {
    TKoxMutexLock lock(Lock);
    if (List) freeaddrinfo(List);
  }
};

struct TKoxAddrInfoFree {
  void operator()(addrinfo* A) const { freeaddrinfo(A); }
};
using TKoxAddrInfo = std::unique_ptr<addrinfo, TKoxAddrInfoFree>;

// Host's stream addresses for Service, looked up on a thread of its own:
// getaddrinfo takes no time limit, and a resolver may take many seconds or
// never answer. Nil when the look-up failed or did not end by Deadline.
TKoxAddrInfo LookupBy(const std::string& Host, const std::string& Service, TKoxDeadline Deadline) {
  if (!TakeLookupPlace(Deadline)) return nullptr;
  auto lookup = std::make_shared<TKoxLookup>();
  try {
    std::thread([lookup, Host, Service] {
      addrinfo hints{};
      hints.ai_socktype = SOCK_STREAM;
      hints.ai_flags = AI_NUMERICSERV;
      addrinfo* list = nullptr;
      const TGdiLookup hook = GLookup.load();
      const int r = hook ? hook(Host.c_str(), Service.c_str(), &hints, &list)
                         : getaddrinfo(Host.c_str(), Service.c_str(), &hints, &list);
      {
        TKoxMutexLock lock(lookup->Lock);
        lookup->Finished = true;
        lookup->List = r == 0 ? list : nullptr;
        lookup->Done.notify_all();
      }
      GiveLookupPlace();
    }).detach();
  } catch (const std::system_error&) {
    GiveLookupPlace();
    return nullptr;
  }
  TKoxUniqueLock lock(lookup->Lock);
  while (!lookup->Finished)
    if (lookup->Done.wait_until(lock, Deadline) == std::cv_status::timeout) break;
  if (!lookup->Finished) return nullptr;
  return TKoxAddrInfo(std::exchange(lookup->List, nullptr));
}

// Host as a numeric address (IPv4 or IPv6), which needs no look-up: nil
// for a name.
TKoxAddrInfo NumericAddress(const std::string& Host, const std::string& Service) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* list = nullptr;
  return TKoxAddrInfo(getaddrinfo(Host.c_str(), Service.c_str(), &hints, &list) == 0 ? list : nullptr);
}

// Display Number of Host over TCP, on port 6000 + Number.
int ConnectTcp(const std::string& Host, int Number, TKoxDeadline Deadline) {
  if (Number < 0 || Number > 65535 - 6000) return -1;
  const std::string host = Host.empty() ? "localhost" : Host;
  const std::string service = std::to_string(6000 + Number);
  TKoxAddrInfo list = NumericAddress(host, service);
  if (!list) list = LookupBy(host, service, Deadline);
  int fd = -1;
  for (const addrinfo* a = list.get(); a && fd < 0; a = a->ai_next)
    fd = ConnectBy(a->ai_family, a->ai_addr, a->ai_addrlen, Deadline);
  return fd;
}

struct TKoxXcbConnection {
  xcb_connection_t* C;  // nil when the display did not answer
  int Screen = 0;
  TKoxXcbConnection() : C(Connect(Screen)) {}
  // A connect cut short (a signal in the middle of the handshake) is tried
  // again; a display that is not there fails every time.
  static xcb_connection_t* Connect(int& Screen) {
    const char* name = std::getenv("DISPLAY");
    if (name && *name && !GdiDisplayAvailable(name)) return nullptr;
    xcb_connection_t* c = xcb_connect(nullptr, &Screen);
    for (int i = 0; i < 2 && xcb_connection_has_error(c) == XCB_CONN_ERROR && std::getenv("DISPLAY"); ++i) {
      xcb_disconnect(c);
      c = xcb_connect(nullptr, &Screen);
    }
    return c;
  }
  ~TKoxXcbConnection() {
    if (C) xcb_disconnect(C);
  }
  TKoxXcbConnection(const TKoxXcbConnection&) = delete;
  TKoxXcbConnection& operator=(const TKoxXcbConnection&) = delete;
  bool Ok() const { return C && xcb_connection_has_error(C) == 0; }
  xcb_screen_t* RootScreen() const {
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(C));
    for (int i = 0; it.rem && i < Screen; ++i) xcb_screen_next(&it);
    return it.rem ? it.data : nullptr;
  }
};

template <class T>
using TKoxXcbReply = std::unique_ptr<T, decltype(&std::free)>;

// Takes a reply and drops its error: each caller turns a missing reply into
// its own False result.
template <class T>
TKoxXcbReply<T> Reply(T* R, xcb_generic_error_t* Error) {
  std::free(Error);
  return TKoxXcbReply<T>(R, &std::free);
}
// One request and its reply: KOX_XCB(c, xcb_get_geometry, window).
#define KOX_XCB(conn, name, ...)                                                  \
  [&] {                                                                           \
    xcb_generic_error_t* e_ = nullptr;                                            \
    auto* r_ = name##_reply((conn), name((conn)__VA_OPT__(, ) __VA_ARGS__), &e_); \
    return Reply(r_, e_);                                                         \
  }()

// Pixmap layout of a depth: bits per pixel and scan-line padding in bits.
bool PixmapFormat(const xcb_setup_t* Setup, uint8_t Depth, int& Bpp, int& Pad) {
  xcb_format_iterator_t it = xcb_setup_pixmap_formats_iterator(Setup);
  for (; it.rem; xcb_format_next(&it))
    if (it.data->depth == Depth) {
      Bpp = it.data->bits_per_pixel;
      Pad = it.data->scanline_pad;
      return Bpp > 0 && Pad > 0 && Pad % 8 == 0;
    }
  return false;
}

// RandR 1.5 or newer, which has monitors.
bool HasMonitors(xcb_connection_t* C) {
  const xcb_query_extension_reply_t* ext = xcb_get_extension_data(C, &xcb_randr_id);
  if (!ext || !ext->present) return false;
  auto v = KOX_XCB(C, xcb_randr_query_version, 1, 6);
  return v && (v->major_version > 1 || v->minor_version >= 5);
}

std::string AtomName(xcb_connection_t* C, xcb_atom_t Atom) {
  if (Atom == XCB_ATOM_NONE) return {};
  auto r = KOX_XCB(C, xcb_get_atom_name, Atom);
  if (!r) return {};
  return std::string(xcb_get_atom_name_name(r.get()), size_t(xcb_get_atom_name_name_length(r.get())));
}

// The output driving the primary monitor (monitor 0 when none is primary);
// else the first output with a CRTC. 0 when there is none.
xcb_randr_output_t ModeOutput(xcb_connection_t* C, xcb_window_t Root,
                              const xcb_randr_get_screen_resources_current_reply_t* Res) {
  if (HasMonitors(C))
    if (auto mons = KOX_XCB(C, xcb_randr_get_monitors, Root, 0)) {
      xcb_randr_output_t first = 0, primary = 0;
      xcb_randr_monitor_info_iterator_t it = xcb_randr_get_monitors_monitors_iterator(mons.get());
      for (bool isFirst = true; it.rem; xcb_randr_monitor_info_next(&it), isFirst = false) {
        const int n = xcb_randr_monitor_info_outputs_length(it.data);
        const xcb_randr_output_t out = n > 0 ? xcb_randr_monitor_info_outputs(it.data)[0] : 0;
        if (isFirst) first = out;
        if (it.data->primary && !primary) primary = out;
      }
      if (primary) return primary;
      if (first) return first;
    }
  const xcb_randr_output_t* outs = xcb_randr_get_screen_resources_current_outputs(Res);
  const int n = xcb_randr_get_screen_resources_current_outputs_length(Res);
  for (int i = 0; i < n; ++i)
    if (auto info = KOX_XCB(C, xcb_randr_get_output_info, outs[i], Res->config_timestamp))
      if (info->crtc) return outs[i];
  return 0;
}

bool HasRandR13(xcb_connection_t* C) {
  const xcb_query_extension_reply_t* ext = xcb_get_extension_data(C, &xcb_randr_id);
  if (!ext || !ext->present) return false;
  auto v = KOX_XCB(C, xcb_randr_query_version, 1, 6);
  return v && (v->major_version > 1 || v->minor_version >= 3);
}

void SetError(std::string* Error, const char* Text) {
  if (Error) *Error = Text;
}

}  // namespace

void GdiSetShmDisabledForTests(bool Disabled) { GShmDisabled = Disabled; }

void GdiSetSocketFolderForTests(const std::string& Folder) {
  TKoxMutexLock lock(GSocketFolderLock);
  GSocketFolder = Folder.empty() ? "/tmp/.X11-unix" : Folder;
}

void GdiSetLookupForTests(TGdiLookup Lookup) { GLookup = Lookup; }

namespace {

// What a display did when asked.
enum class TKoxDisplayAnswer { Answered, Absent, Silent };

// Names whose answer (or silence) is kept: see GdiDisplayAvailable.
TKoxMutex GKnownLock;
std::vector<std::pair<std::string, bool>> GKnown KOX_GUARDED_BY(GKnownLock);

TKoxDisplayAnswer AskDisplay(const char* Name, uint32_t WaitMs) {
  const TKoxDeadline deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(WaitMs);
  char* hostName = nullptr;
  int number = 0;
  if (!Name || !*Name || !xcb_parse_display(Name, &hostName, &number, nullptr))
    return TKoxDisplayAnswer::Absent;
  const std::string host = hostName;
  std::free(hostName);
  int fd = -1;
  if (host.empty() || host == "unix") fd = ConnectLocal(number, deadline);
  // As libxcb does, a display of this machine without its socket is tried
  // over TCP too.
  if (fd < 0 && host != "unix") fd = ConnectTcp(host, number, deadline);
  if (fd < 0)
    return std::chrono::steady_clock::now() < deadline ? TKoxDisplayAnswer::Absent
                                                       : TKoxDisplayAnswer::Silent;
  // The client's opening: little-endian, protocol 11.0, no authorisation.
  // The reply's first byte is 0 (refused), 1 (accepted) or 2 (authenticate).
  static constexpr uint8_t kOpening[12] = {'l', 0, 11, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  TKoxDisplayAnswer answer = TKoxDisplayAnswer::Absent;
  if (send(fd, kOpening, sizeof kOpening, MSG_NOSIGNAL) == ssize_t(sizeof kOpening)) {
    uint8_t first = 0xFF;
    if (!PollUntil(fd, POLLIN, deadline))
      answer = TKoxDisplayAnswer::Silent;
    else if (recv(fd, &first, 1, 0) == 1 && first <= 2)
      answer = TKoxDisplayAnswer::Answered;
  }
  close(fd);
  return answer;
}

}  // namespace

bool GdiDisplayAnswers(const char* Name, uint32_t WaitMs) {
  return AskDisplay(Name, WaitMs) == TKoxDisplayAnswer::Answered;
}

bool GdiDisplayAvailable(const char* Name) {
  if (!Name || !*Name) return false;
  {
    TKoxMutexLock lock(GKnownLock);
    for (const auto& [name, answered] : GKnown)
      if (name == Name) return answered;
  }
  // Asked outside the lock: another thread may ask the same at once, and
  // both keep the same kind of outcome.
  const TKoxDisplayAnswer answer = AskDisplay(Name, kGdiDisplayAnswerMs);
  if (answer == TKoxDisplayAnswer::Absent) return false;
  TKoxMutexLock lock(GKnownLock);
  if (std::none_of(GKnown.begin(), GKnown.end(), [&](const auto& k) { return k.first == Name; }))
    GKnown.emplace_back(Name, answer == TKoxDisplayAnswer::Answered);
  return answer == TKoxDisplayAnswer::Answered;
}

namespace {

// The window's outer rectangle in root coordinates, over connection C.
bool WindowRectOn(xcb_connection_t* C, HWND Window, TKoxScreenRect& R) {
  if (Window == 0 || Window > UINT32_MAX) return false;
  const auto window = static_cast<xcb_window_t>(Window);
  auto geometry = KOX_XCB(C, xcb_get_geometry, window);
  if (!geometry) return false;
  auto origin = KOX_XCB(C, xcb_translate_coordinates, window, geometry->root, 0, 0);
  if (!origin) return false;
  const int32_t border = geometry->border_width;
  R.Left = origin->dst_x - border;
  R.Top = origin->dst_y - border;
  R.Right = origin->dst_x + geometry->width + border;
  R.Bottom = origin->dst_y + geometry->height + border;
  return true;
}

}  // namespace

bool GdiGetWindowRect(HWND Window, TKoxScreenRect& R) {
  if (Window == 0 || Window > UINT32_MAX) return false;
  TKoxXcbConnection conn;
  return conn.Ok() && WindowRectOn(conn.C, Window, R);
}

bool GdiGetDesktopRect(TKoxScreenRect& R) {
  TKoxXcbConnection conn;
  if (!conn.Ok()) return false;
  const xcb_screen_t* s = conn.RootScreen();
  if (!s) return false;
  // The setup's size is the one at connection time; ask for the current one.
  auto g = KOX_XCB(conn.C, xcb_get_geometry, s->root);
  R = TKoxScreenRect{0, 0, g ? g->width : s->width_in_pixels, g ? g->height : s->height_in_pixels};
  return true;
}

std::vector<TKoxMonitor> GdiGetMonitors() {
  std::vector<TKoxMonitor> result;
  TKoxXcbConnection conn;
  if (!conn.Ok()) return result;
  const xcb_screen_t* s = conn.RootScreen();
  if (!s) return result;
  if (HasMonitors(conn.C))
    if (auto mons = KOX_XCB(conn.C, xcb_randr_get_monitors, s->root, 0)) {
      xcb_randr_monitor_info_iterator_t it = xcb_randr_get_monitors_monitors_iterator(mons.get());
      for (; it.rem; xcb_randr_monitor_info_next(&it)) {
        const xcb_randr_monitor_info_t& m = *it.data;
        result.push_back(TKoxMonitor{AtomName(conn.C, m.name), m.primary != 0,
                                     TKoxScreenRect{m.x, m.y, m.x + m.width, m.y + m.height}});
      }
    }
  if (result.empty()) {
    TKoxScreenRect root;
    if (GdiGetDesktopRect(root)) result.push_back(TKoxMonitor{"screen", false, root});
  }
  return result;
}

int GdiRootBitsPerPixel() {
  TKoxXcbConnection conn;
  if (!conn.Ok()) return 0;
  const xcb_screen_t* s = conn.RootScreen();
  int bpp = 0, pad = 0;
  return s && PixmapFormat(xcb_get_setup(conn.C), s->root_depth, bpp, pad) ? bpp : 0;
}

std::vector<TKoxDisplayMode> GdiGetDisplayModes() {
  std::vector<TKoxDisplayMode> result;
  TKoxXcbConnection conn;
  if (!conn.Ok() || !HasRandR13(conn.C)) return result;
  const xcb_screen_t* s = conn.RootScreen();
  int bpp = 0, pad = 0;
  if (!s || !PixmapFormat(xcb_get_setup(conn.C), s->root_depth, bpp, pad)) return result;
  auto res = KOX_XCB(conn.C, xcb_randr_get_screen_resources_current, s->root);
  if (!res) return result;
  const xcb_randr_output_t output = ModeOutput(conn.C, s->root, res.get());
  if (!output) return result;
  auto info = KOX_XCB(conn.C, xcb_randr_get_output_info, output, res->config_timestamp);
  if (!info) return result;
  const xcb_randr_mode_info_t* infos = xcb_randr_get_screen_resources_current_modes(res.get());
  const int infoCount = xcb_randr_get_screen_resources_current_modes_length(res.get());
  const xcb_randr_mode_t* modes = xcb_randr_get_output_info_modes(info.get());
  const int modeCount = xcb_randr_get_output_info_modes_length(info.get());
  for (int i = 0; i < modeCount; ++i)
    for (int j = 0; j < infoCount; ++j)
      if (infos[j].id == modes[i]) {
        result.push_back(TKoxDisplayMode{infos[j].width, infos[j].height, uint8_t(bpp), infos[j].id});
        break;
      }
  return result;
}

bool GdiSetDisplayMode(const TKoxDisplayMode& Mode, std::string* Error) {
  TKoxXcbConnection conn;
  if (!conn.Ok()) return SetError(Error, "no display"), false;
  if (!HasRandR13(conn.C)) return SetError(Error, "the display has no RandR 1.3"), false;
  const xcb_screen_t* s = conn.RootScreen();
  if (!s) return SetError(Error, "no screen"), false;
  auto res = KOX_XCB(conn.C, xcb_randr_get_screen_resources_current, s->root);
  if (!res) return SetError(Error, "screen resources refused"), false;
  const xcb_randr_output_t output = ModeOutput(conn.C, s->root, res.get());
  auto info = output ? KOX_XCB(conn.C, xcb_randr_get_output_info, output, res->config_timestamp)
                     : TKoxXcbReply<xcb_randr_get_output_info_reply_t>(nullptr, &std::free);
  if (!info || !info->crtc) return SetError(Error, "no output drives the primary monitor"), false;
  const xcb_randr_mode_t* modes = xcb_randr_get_output_info_modes(info.get());
  const int modeCount = xcb_randr_get_output_info_modes_length(info.get());
  if (std::find(modes, modes + modeCount, Mode.Id) == modes + modeCount)
    return SetError(Error, "the output has no such mode"), false;
  auto crtc = KOX_XCB(conn.C, xcb_randr_get_crtc_info, info->crtc, res->config_timestamp);
  if (!crtc) return SetError(Error, "CRTC information refused"), false;
  auto set =
      KOX_XCB(conn.C, xcb_randr_set_crtc_config, info->crtc, XCB_CURRENT_TIME, res->config_timestamp, crtc->x,
              crtc->y, Mode.Id, crtc->rotation, uint32_t(xcb_randr_get_crtc_info_outputs_length(crtc.get())),
              xcb_randr_get_crtc_info_outputs(crtc.get()));
  if (!set || set->status != XCB_RANDR_SET_CONFIG_SUCCESS)
    return SetError(Error, "the server refused the mode"), false;
  return true;
}

// ---- capture ----

struct TKoxScreenCapture::TImpl {
  TKoxXcbConnection Conn;
  xcb_window_t Root = 0;
  uint8_t Depth = 0;
  int Bpp = 0;
  int Pad = 0;
  bool SwapBytes = false;  // the server's byte order differs from ours
  // MIT-SHM segment; SegSize 0: none attached.
  bool UseShm = false;
  xcb_shm_seg_t Seg = 0;
  void* SegAddr = nullptr;
  size_t SegSize = 0;

  size_t BytesPerLine(int32_t Width) const { return (size_t(Width) * Bpp + Pad - 1) / Pad * (Pad / 8); }

  void DetachShm() {
    if (!SegSize) return;
    xcb_shm_detach(Conn.C, Seg);
    shmdt(SegAddr);
    SegAddr = nullptr;
    SegSize = 0;
  }

  bool AttachShm(size_t Size) {
    DetachShm();
    const int id = shmget(IPC_PRIVATE, Size, IPC_CREAT | 0600);
    if (id < 0) return false;
    void* addr = shmat(id, nullptr, 0);
    if (addr == reinterpret_cast<void*>(-1)) {
      shmctl(id, IPC_RMID, nullptr);
      return false;
    }
    Seg = xcb_generate_id(Conn.C);
    xcb_generic_error_t* e = xcb_request_check(Conn.C, xcb_shm_attach_checked(Conn.C, Seg, uint32_t(id), 0));
    // Marked for removal at once: the segment goes when both sides detach,
    // also should this process die.
    shmctl(id, IPC_RMID, nullptr);
    if (e) {
      std::free(e);
      shmdt(addr);
      return false;
    }
    SegAddr = addr;
    SegSize = Size;
    return true;
  }
};

TKoxScreenCapture::TKoxScreenCapture() : F(std::make_unique<TImpl>()) {
  if (!F->Conn.Ok()) {
    FError = "the X display cannot be opened";
    return;
  }
  const xcb_setup_t* setup = xcb_get_setup(F->Conn.C);
  const xcb_screen_t* s = F->Conn.RootScreen();
  if (!s || !PixmapFormat(setup, s->root_depth, F->Bpp, F->Pad)) {
    FError = "the root window's pixel format is unknown";
    return;
  }
  F->Root = s->root;
  F->Depth = s->root_depth;
  const uint16_t probe = 1;
  const bool littleEndian = *reinterpret_cast<const uint8_t*>(&probe) == 1;
  F->SwapBytes = (setup->image_byte_order == XCB_IMAGE_ORDER_LSB_FIRST) != littleEndian;
  if (!GShmDisabled.load()) {
    const xcb_query_extension_reply_t* ext = xcb_get_extension_data(F->Conn.C, &xcb_shm_id);
    if (ext && ext->present) F->UseShm = static_cast<bool>(KOX_XCB(F->Conn.C, xcb_shm_query_version));
  }
}

TKoxScreenCapture::~TKoxScreenCapture() {
  if (F->Conn.Ok()) F->DetachShm();
}

bool TKoxScreenCapture::Connected() const { return F->Conn.Ok() && F->Root != 0; }
bool TKoxScreenCapture::UsesShm() const { return F->UseShm; }

TKoxScreenRect TKoxScreenCapture::RootRect() {
  if (!Connected()) return {};
  auto g = KOX_XCB(F->Conn.C, xcb_get_geometry, F->Root);
  return g ? TKoxScreenRect{0, 0, g->width, g->height} : TKoxScreenRect{};
}

bool TKoxScreenCapture::WindowRect(HWND Window, TKoxScreenRect& R) {
  return Connected() && WindowRectOn(F->Conn.C, Window, R);
}

namespace {

// One row of server pixels into opaque 32-bit pixels.
void ConvertRow(const uint8_t* Src, uint32_t* Dst, int32_t Count, int Bpp, bool Swap) {
  switch (Bpp) {
    case 32:
      if (!Swap) {
        // The hot path: one pass that sets alpha.
        const auto* s = reinterpret_cast<const uint32_t*>(Src);
        for (int32_t i = 0; i < Count; ++i) Dst[i] = s[i] | 0xFF000000u;
      } else {
        for (int32_t i = 0; i < Count; ++i, Src += 4)
          Dst[i] = 0xFF000000u | uint32_t(Src[1]) << 16 | uint32_t(Src[2]) << 8 | Src[3];
      }
      break;
    case 24:
      for (int32_t i = 0; i < Count; ++i, Src += 3)
        Dst[i] = Swap ? 0xFF000000u | uint32_t(Src[0]) << 16 | uint32_t(Src[1]) << 8 | Src[2]
                      : 0xFF000000u | uint32_t(Src[2]) << 16 | uint32_t(Src[1]) << 8 | Src[0];
      break;
    case 16:
      for (int32_t i = 0; i < Count; ++i, Src += 2) {
        const uint32_t v = Swap ? uint32_t(Src[0]) << 8 | Src[1] : uint32_t(Src[1]) << 8 | Src[0];
        const uint32_t r = (v >> 11) & 31, g = (v >> 5) & 63, b = v & 31;
        Dst[i] = 0xFF000000u | (r << 3 | r >> 2) << 16 | (g << 2 | g >> 4) << 8 | (b << 3 | b >> 2);
      }
      break;
  }
}

void FillBlack(uint32_t* Dst, int32_t Count) { std::fill(Dst, Dst + std::max(Count, 0), 0xFF000000u); }

}  // namespace

bool TKoxScreenCapture::Capture(int32_t X, int32_t Y, int32_t Width, int32_t Height, uint32_t* Dest,
                                int32_t DestStride) {
  if (!Connected()) {
    if (FError.empty()) FError = "no X display";
    return false;
  }
  if (Width <= 0 || Height <= 0) return true;
  if (DestStride < Width) {
    FError = "destination rows are shorter than the capture";
    return false;
  }
  if (F->Bpp != 32 && F->Bpp != 24 && F->Bpp != 16) {
    FError = "the root window's " + std::to_string(F->Bpp) + "-bit pixels are not supported";
    return false;
  }
  const TKoxScreenRect root = RootRect();
  // Clipped to the root in 64 bits: the request's own corners may overflow.
  const int64_t x0 = std::max<int64_t>(X, 0), y0 = std::max<int64_t>(Y, 0);
  const int64_t x1 = std::min<int64_t>(int64_t(X) + Width, root.Right);
  const int64_t y1 = std::min<int64_t>(int64_t(Y) + Height, root.Bottom);
  if (x1 <= x0 || y1 <= y0) {
    for (int32_t row = 0; row < Height; ++row) FillBlack(Dest + ptrdiff_t(row) * DestStride, Width);
    return true;
  }
  const auto w = int32_t(x1 - x0), h = int32_t(y1 - y0);
  const size_t bpl = F->BytesPerLine(w);
  const size_t need = bpl * size_t(h);

  const uint8_t* pixels = nullptr;
  TKoxXcbReply<xcb_get_image_reply_t> plain(nullptr, &std::free);
  if (F->UseShm && (F->SegSize >= need ||
                    F->AttachShm(std::max(need, F->BytesPerLine(root.Right) * size_t(root.Bottom))))) {
    auto r = KOX_XCB(F->Conn.C, xcb_shm_get_image, F->Root, int16_t(x0), int16_t(y0), uint16_t(w),
                     uint16_t(h), ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, F->Seg, 0);
    if (r && r->depth == F->Depth && r->size >= need) pixels = static_cast<const uint8_t*>(F->SegAddr);
  }
  if (!pixels) {
    if (F->UseShm) {
      // The segment would not attach or the server refused it: GetImage from now on.
      F->DetachShm();
      F->UseShm = false;
    }
    plain = KOX_XCB(F->Conn.C, xcb_get_image, XCB_IMAGE_FORMAT_Z_PIXMAP, F->Root, int16_t(x0), int16_t(y0),
                    uint16_t(w), uint16_t(h), ~0u);
    if (!plain) {
      FError = "the server refused to read the screen";
      return false;
    }
    const int len = xcb_get_image_data_length(plain.get());
    if (plain->depth != F->Depth || len < 0 || size_t(len) < need) {
      FError = "the server sent a screen image of an unexpected size or depth";
      return false;
    }
    pixels = xcb_get_image_data(plain.get());
  }

  const auto left = int32_t(x0 - X), right = int32_t(int64_t(X) + Width - x1);
  for (int32_t row = 0; row < Height; ++row) {
    uint32_t* dst = Dest + ptrdiff_t(row) * DestStride;
    const int64_t sy = int64_t(Y) + row;
    if (sy < y0 || sy >= y1) {
      FillBlack(dst, Width);
      continue;
    }
    FillBlack(dst, left);
    ConvertRow(pixels + size_t(sy - y0) * bpl, dst + left, w, F->Bpp, F->SwapBytes);
    FillBlack(dst + left + w, right);
  }
  return true;
}

}  // namespace kelvora
