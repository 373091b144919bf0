// The X11 capture layer against the test command's Xvfb: pixels drawn on the
// root and in test windows are read back; monitors and modes are set up
// through RandR by the test. Skipped without a display.
#include "gdi/Gdi.h"

#include <gtest/gtest.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/loopback.h"
#include "support/temp_dir.h"
#include "support/x11_draw.h"

namespace kelvora {
namespace {

using xtest::Pattern;
using xtest::TXDraw;

constexpr uint32_t kOpaque = 0xFF000000u;

class GdiCapture : public ::testing::Test {
protected:
  void SetUp() override {
    if (!X.Ok()) GTEST_SKIP() << X.Why();
  }
  void TearDown() override { GdiSetShmDisabledForTests(false); }
  TXDraw X;
};

// This suite draws in the band y < 300 of the root; the camera suite below it.
TEST_F(GdiCapture, PatternReadsBackExactlyThroughShmAndGetImage) {
  X.Put(40, 40, 301, 203, Pattern);
  for (const bool noShm : {false, true}) {
    SCOPED_TRACE(noShm ? "GetImage" : "MIT-SHM");
    GdiSetShmDisabledForTests(noShm);
    TKoxScreenCapture cap;
    ASSERT_TRUE(cap.Connected()) << cap.LastError();
    EXPECT_EQ(cap.UsesShm(), !noShm);
    // Odd sizes and a destination wider than the capture.
    const int w = 301, h = 203, stride = 310;
    std::vector<uint32_t> px(size_t(stride) * h, 0x5A5A5A5Au);
    ASSERT_TRUE(cap.Capture(40, 40, w, h, px.data(), stride)) << cap.LastError();
    int wrong = 0;
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) wrong += px[size_t(y) * stride + x] != (Pattern(40 + x, 40 + y) | kOpaque);
      for (int x = w; x < stride; ++x) wrong += px[size_t(y) * stride + x] != 0x5A5A5A5Au;
    }
    EXPECT_EQ(wrong, 0);
  }
}

TEST_F(GdiCapture, AreasOutsideTheRootAreOpaqueBlack) {
  X.Put(0, 100, 60, 60, Pattern);
  X.Put(1880, 200, 40, 40, Pattern);
  struct Case {
    int X, Y, W, H;
  };
  // Half off the left edge, off the top-left corner, off the right edge,
  // wholly outside.
  for (const Case c :
       {Case{-30, 100, 60, 60}, Case{-5, -7, 20, 20}, Case{1890, 200, 50, 40}, Case{3000, 5000, 8, 8}}) {
    SCOPED_TRACE(std::to_string(c.X) + "," + std::to_string(c.Y));
    TKoxScreenCapture cap;
    const TKoxScreenRect root = cap.RootRect();
    std::vector<uint32_t> px(size_t(c.W) * c.H);
    ASSERT_TRUE(cap.Capture(c.X, c.Y, c.W, c.H, px.data(), c.W)) << cap.LastError();
    int wrong = 0;
    for (int y = 0; y < c.H; ++y)
      for (int x = 0; x < c.W; ++x) {
        const int sx = c.X + x, sy = c.Y + y;
        const bool inside = sx >= 0 && sy >= 0 && sx < root.Right && sy < root.Bottom;
        if (inside && sy < 100) continue;  // not drawn by this test
        wrong += px[size_t(y) * c.W + x] != (inside ? Pattern(sx, sy) | kOpaque : kOpaque);
      }
    EXPECT_EQ(wrong, 0);
  }
}

TEST_F(GdiCapture, WindowRectangleIsCapturedAndAGoneWindowIsAFailure) {
  const xcb_window_t w = X.CreateWindow(500, 60, 121, 81, 0x123456);
  TKoxScreenRect r;
  ASSERT_TRUE(GdiGetWindowRect(w, r));
  EXPECT_EQ(r.Left, 500);
  EXPECT_EQ(r.Top, 60);
  EXPECT_EQ(r.Width(), 121);
  EXPECT_EQ(r.Height(), 81);
  TKoxScreenCapture cap;
  std::vector<uint32_t> px(size_t(r.Width()) * r.Height());
  ASSERT_TRUE(cap.Capture(r.Left, r.Top, r.Width(), r.Height(), px.data(), r.Width()));
  EXPECT_EQ(std::count(px.begin(), px.end(), 0xFF123456u), ptrdiff_t(px.size()));
  X.DestroyWindow(w);
  EXPECT_FALSE(GdiGetWindowRect(w, r));
  EXPECT_FALSE(GdiGetWindowRect(0, r));
}

TEST_F(GdiCapture, DesktopIsTheRootAtThirtyTwoBitsPerPixel) {
  TKoxScreenRect r;
  ASSERT_TRUE(GdiGetDesktopRect(r));
  EXPECT_EQ(r.Width(), X.S->width_in_pixels);
  EXPECT_EQ(r.Height(), X.S->height_in_pixels);
  EXPECT_EQ(GdiRootBitsPerPixel(), 32);
}

TEST_F(GdiCapture, MonitorsSetThroughRandRAreListed) {
  const xcb_randr_output_t out = X.FirstOutput();
  ASSERT_NE(out, 0u);
  // One naming the output replaces the server's own monitor.
  ASSERT_TRUE(X.SetMonitor("KO-LEFT", 0, 0, 960, 1080, out));
  ASSERT_TRUE(X.SetMonitor("KO-RIGHT", 960, 0, 960, 1080, 0));
  const std::vector<TKoxMonitor> mons = GdiGetMonitors();
  X.DeleteMonitor("KO-LEFT");
  X.DeleteMonitor("KO-RIGHT");
  ASSERT_EQ(mons.size(), 2u);
  EXPECT_EQ(mons[0].Name, "KO-LEFT");
  EXPECT_EQ(mons[0].Bounds.Width(), 960);
  EXPECT_EQ(mons[1].Bounds.Left, 960);
  EXPECT_EQ(mons[1].Bounds.Height(), 1080);
}

TEST_F(GdiCapture, ATestModeIsListedAndSwitchedTo) {
  const xcb_randr_output_t out = X.FirstOutput();
  ASSERT_NE(out, 0u);
  const xcb_randr_mode_t before = X.CurrentMode(out);
  const xcb_randr_mode_t mode = X.AddMode(out, 1280, 720, "ko-test-1280x720");
  ASSERT_NE(mode, 0u);
  const std::vector<TKoxDisplayMode> modes = GdiGetDisplayModes();
  const auto it =
      std::find_if(modes.begin(), modes.end(), [&](const TKoxDisplayMode& m) { return m.Id == mode; });
  ASSERT_NE(it, modes.end());
  EXPECT_EQ(it->Width, 1280);
  EXPECT_EQ(it->Height, 720);
  EXPECT_EQ(it->BitsPerPixel, 32);
  std::string error;
  EXPECT_TRUE(GdiSetDisplayMode(*it, &error)) << error;
  EXPECT_EQ(X.CurrentMode(out), mode);
  // Back to where it was; a mode the output lacks is refused.
  const auto old =
      std::find_if(modes.begin(), modes.end(), [&](const TKoxDisplayMode& m) { return m.Id == before; });
  ASSERT_NE(old, modes.end());
  EXPECT_TRUE(GdiSetDisplayMode(*old, &error)) << error;
  EXPECT_EQ(X.CurrentMode(out), before);
  X.RemoveMode(out, mode);
  EXPECT_FALSE(GdiSetDisplayMode(*it, &error));
  EXPECT_FALSE(error.empty());
}

// ---- whether a display answers, against servers on loopback ----

// Display N over TCP is port 6000 + N: a loopback port as a display name.
std::string DisplayOnPort(uint16_t Port) { return "127.0.0.1:" + std::to_string(int(Port) - 6000); }

// A listening unix stream socket at Path: a file, or with Abstract the
// abstract name Path (a leading 0 byte), which only its network namespace
// reaches. -1 when it cannot be made.
int ListenUnix(const std::string& Path, bool Abstract, bool Listen = true) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  if (Path.size() + 1 >= sizeof a.sun_path) return -1;
  std::memcpy(a.sun_path + (Abstract ? 1 : 0), Path.data(), Path.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const socklen_t length = socklen_t(offsetof(sockaddr_un, sun_path) + (Abstract ? 1 : 0) + Path.size());
  if (fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr*>(&a), length) == 0 &&
      (!Listen || ::listen(fd, 8) == 0))
    return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

// Takes one client on a loopback port, or on a listening socket it is
// given, reads its 12-byte opening and sends Reply (nothing when empty),
// then holds the connection until the client closes it.
class TFakeXServer {
public:
  explicit TFakeXServer(std::string Reply, int ListeningFd = -1)
      : FFd(ListeningFd >= 0 ? ListeningFd : FListener.fd), FThread([this, Reply] { Serve(Reply); }) {}
  ~TFakeXServer() {
    Join();
    if (FFd != FListener.fd) ::close(FFd);
  }
  void Join() {
    if (FThread.joinable()) FThread.join();
  }
  std::string Name() const { return DisplayOnPort(FListener.port); }
  const std::string& Opening() const { return FOpening; }  // after Join

private:
  static bool Readable(int Fd) {
    pollfd p{Fd, POLLIN, 0};
    return ::poll(&p, 1, 30000) == 1;
  }
  void Serve(const std::string& Reply) {
    if (!Readable(FFd)) return;
    const int fd = ::accept4(FFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    char opening[12];
    size_t got = 0;
    while (got < sizeof opening && Readable(fd)) {
      const ssize_t n = ::recv(fd, opening + got, sizeof opening - got, 0);
      if (n <= 0) break;
      got += size_t(n);
    }
    FOpening.assign(opening, got);
    if (!Reply.empty()) (void)::send(fd, Reply.data(), Reply.size(), MSG_NOSIGNAL);
    (void)Readable(fd);
    ::close(fd);
  }
  test::Listener FListener;
  const int FFd;
  std::string FOpening;  // written by the thread, read after Join
  std::thread FThread;
};

// The first byte of an X server's reply, whatever it says, is an answer;
// other words, or none within the wait, are not. The servers are asked at
// 127.0.0.1.
void ExpectTheServersRepliesAreAnswers() {
  struct Case {
    const char* What;
    std::string Reply;
    bool Answers;
  };
  const Case cases[] = {
      {"accepted", std::string(1, '\1'), true},
      {"refused", std::string(1, '\0'), true},
      {"authenticate", std::string(1, '\2'), true},
      {"not X", "HTTP/1.0 400 Bad Request\r\n\r\n", false},
      {"silent", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    TFakeXServer server(c.Reply);
    // Only the silent one waits the whole bound.
    EXPECT_EQ(GdiDisplayAnswers(server.Name().c_str(), c.Reply.empty() ? 300 : 30000), c.Answers);
    server.Join();
    // Little-endian, protocol 11.0, no authorisation.
    EXPECT_EQ(server.Opening(), std::string("l\0\x0b\0\0\0\0\0\0\0\0\0", 12));
  }
}

TEST(GdiDisplay, AnswersAreTheServersRepliesToTheOpening) { ExpectTheServersRepliesAreAnswers(); }

TEST(GdiDisplay, NoNameOrNoServerDoesNotAnswer) {
  test::ClosedPort closed;
  for (const std::string& name : {std::string(), std::string("no-display-number"),
                                  DisplayOnPort(closed.Port()), std::string("unix:59999")}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(GdiDisplayAnswers(name.c_str(), 30000));
    EXPECT_FALSE(GdiDisplayAvailable(name.c_str()));
  }
  EXPECT_FALSE(GdiDisplayAvailable(nullptr));
}

// Xlib would wait for ever on it; the bound is waited once per process.
TEST(GdiDisplay, ASilentDisplayIsWaitedForOnce) {
  TFakeXServer server("");
  const std::string name = server.Name();
  EXPECT_FALSE(GdiDisplayAvailable(name.c_str()));
  server.Join();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(GdiDisplayAvailable(name.c_str()));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(kGdiDisplayAnswerMs / 2));
}

// A display of this machine answers on its abstract socket or on its socket
// file, whichever takes the connection: a container with a network namespace
// of its own reaches the host's server through the file alone. The display
// numbers are past TCP's, so no answer comes over TCP.
TEST(GdiDisplay, ALocalDisplayAnswersOnWhicheverSocketTakesTheConnection) {
  const std::string folder = test::ProcessTempDir("kelvora-x11");
  ASSERT_FALSE(folder.empty());
  struct TRestore {
    ~TRestore() { GdiSetSocketFolderForTests(""); }
  } restore;
  GdiSetSocketFolderForTests(folder);
  enum TSocket { kFile, kAbstract, kStaleFile, kNone };
  struct Case {
    const char* What;
    TSocket Socket;
    std::string Reply;
    const char* Name;  // "%d": the display's number
    bool Answers;
  };
  const Case cases[] = {
      {"the socket file alone", kFile, std::string(1, '\1'), ":%d", true},
      {"the socket file alone, with a screen", kFile, std::string(1, '\0'), "unix:%d.0", true},
      {"the abstract socket alone", kAbstract, std::string(1, '\1'), ":%d", true},
      {"a silent socket file", kFile, "", ":%d", false},
      {"a socket file nobody listens on", kStaleFile, "", ":%d", false},
      {"no socket", kNone, "", "unix:%d", false},
  };
  int number = 62000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    ++number;
    const std::string path = folder + "/X" + std::to_string(number);
    int fd = -1;
    if (c.Socket != kNone) {
      fd = ListenUnix(path, c.Socket == kAbstract, c.Socket != kStaleFile);
      ASSERT_GE(fd, 0) << path;
    }
    char name[32];
    std::snprintf(name, sizeof name, c.Name, number);
    if (c.Socket == kFile || c.Socket == kAbstract) {
      TFakeXServer server(c.Reply, fd);
      EXPECT_EQ(GdiDisplayAnswers(name, c.Reply.empty() ? 300 : 30000), c.Answers);
      server.Join();
      EXPECT_EQ(server.Opening(), std::string("l\0\x0b\0\0\0\0\0\0\0\0\0", 12));
    } else {
      EXPECT_EQ(GdiDisplayAnswers(name, 30000), c.Answers);
      if (fd >= 0) ::close(fd);
    }
  }
}

// A name look-up that never answers: released by the test, at most 60 s on.
std::mutex GLookupLock;
std::condition_variable GLookupChanged;
bool GLookupReleased = false;  // guarded by GLookupLock
int GLookupsWaiting = 0;       // guarded by GLookupLock
int GLookupsEnded = 0;         // guarded by GLookupLock

int NeverAnsweringLookup(const char*, const char* Service, const addrinfo* Hints, addrinfo** Result) {
  std::unique_lock<std::mutex> lock(GLookupLock);
  ++GLookupsWaiting;
  GLookupChanged.notify_all();
  GLookupChanged.wait_for(lock, std::chrono::seconds(60), [] { return GLookupReleased; });
  // An answer after all, which nobody takes any more: it must be freed.
  const int r = ::getaddrinfo("127.0.0.1", Service, Hints, Result);
  --GLookupsWaiting;
  ++GLookupsEnded;
  GLookupChanged.notify_all();
  return r;
}

int LoopbackLookup(const char*, const char* Service, const addrinfo* Hints, addrinfo** Result) {
  return ::getaddrinfo("127.0.0.1", Service, Hints, Result);
}

// The host's look-up counts within the wait: one that never answers ends
// the check at its bound, and the look-ups left running stay few.
TEST(GdiDisplay, ANameLookUpIsWaitedForWithinTheBound) {
  struct TRestore {
    ~TRestore() { GdiSetLookupForTests(nullptr); }
  } restore;
  {
    // A look-up that answers: the display behind it is asked.
    GdiSetLookupForTests(&LoopbackLookup);
    TFakeXServer server(std::string(1, '\1'));
    const std::string name = "camera-display.invalid" + server.Name().substr(server.Name().find(':'));
    EXPECT_TRUE(GdiDisplayAnswers(name.c_str(), 30000));
  }
  GdiSetLookupForTests(&NeverAnsweringLookup);
  {
    std::lock_guard<std::mutex> lock(GLookupLock);
    GLookupReleased = false;
    GLookupsWaiting = GLookupsEnded = 0;
  }
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 10; ++i) {
    const std::string name = "silent-resolver-" + std::to_string(i) + ".invalid:0";
    EXPECT_FALSE(GdiDisplayAnswers(name.c_str(), 200)) << name;
  }
  // Ten checks of 200 ms each; a look-up waited for would hold the first
  // for a minute.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  std::unique_lock<std::mutex> lock(GLookupLock);
  EXPECT_TRUE(GLookupChanged.wait_for(lock, std::chrono::seconds(60), [] { return GLookupsWaiting >= 1; }));
  EXPECT_LE(GLookupsWaiting, 4);
  GLookupReleased = true;
  GLookupChanged.notify_all();
  // The abandoned ones end and free their answers.
  EXPECT_TRUE(GLookupChanged.wait_for(lock, std::chrono::seconds(60), [] { return GLookupsWaiting == 0; }));
}

// A numeric address needs no look-up: with every look-up's place held by
// one that never answers, the servers at 127.0.0.1 are asked as ever. A
// name waits for a place within its own bound, and takes one that comes
// free within it.
TEST(GdiDisplay, ANumericDisplayIsAskedBesideHungLookUps) {
  struct TRestore {
    ~TRestore() { GdiSetLookupForTests(nullptr); }
  } restore;
  GdiSetLookupForTests(&NeverAnsweringLookup);
  {
    std::lock_guard<std::mutex> lock(GLookupLock);
    GLookupReleased = false;
    GLookupsWaiting = GLookupsEnded = 0;
  }
  // Checks of names until four look-ups hang (a place an earlier test's
  // look-up still held is waited for, or asked for again).
  const auto waiting = [] {
    std::lock_guard<std::mutex> lock(GLookupLock);
    return GLookupsWaiting;
  };
  for (int i = 0; i < 600 && waiting() < 4; ++i) {
    const std::string name = "silent-resolver-" + std::to_string(i) + ".invalid:0";
    EXPECT_FALSE(GdiDisplayAnswers(name.c_str(), 100)) << name;
  }
  {
    std::unique_lock<std::mutex> lock(GLookupLock);
    ASSERT_TRUE(GLookupChanged.wait_for(lock, std::chrono::seconds(60), [] { return GLookupsWaiting == 4; }));
  }
  // A name asked now, whose place comes free only when the hung look-ups
  // are let go (they then answer 127.0.0.1).
  TFakeXServer named(std::string(1, '\1'));
  const std::string name = "camera-display.invalid" + named.Name().substr(named.Name().find(':'));
  bool namedAnswered = false;
  std::thread asking([&] { namedAnswered = GdiDisplayAnswers(name.c_str(), 60000); });

  ExpectTheServersRepliesAreAnswers();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(GdiDisplayAnswers("one-more.invalid:0", 300));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300))
      << "a check that found no place gave up before its bound";

  {
    std::lock_guard<std::mutex> lock(GLookupLock);
    GLookupReleased = true;
  }
  GLookupChanged.notify_all();
  asking.join();
  EXPECT_TRUE(namedAnswered);
  std::unique_lock<std::mutex> lock(GLookupLock);
  EXPECT_TRUE(GLookupChanged.wait_for(lock, std::chrono::seconds(60), [] { return GLookupsWaiting == 0; }));
}

TEST(GdiDisplay, TheTestDisplayAnswers) {
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) GTEST_SKIP() << "no X display";
  EXPECT_TRUE(GdiDisplayAnswers(display, 30000));
  EXPECT_TRUE(GdiDisplayAvailable(display));
}

}  // namespace
}  // namespace kelvora
