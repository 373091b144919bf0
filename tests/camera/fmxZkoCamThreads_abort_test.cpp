// Abort cuts short every wait of a stream thread: a connect that never
// completes, a reply or a body that never comes, the pause before asking an
// empty server again and the RTSP handshake's pause after a failed exchange.
// Each wait is made long (the largest time-out profile, a tiny frame rate),
// so a thread that is not cut would outlast the bound by far.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "camera/camera_support.h"
#include "camera/fake_ip_camera.h"
#include "camera/fmxZkoCamThreads.h"
#include "net/fmxZkoInet.h"

namespace kelvora {
namespace {

using namespace camtest;
using test::FakeIpCamera;

// Far shorter than any of the waits cut here would last uncut.
constexpr std::chrono::seconds kAbortBound{15};

// Sockets of this process in SYN_SENT towards 127.0.0.1:Port.
int ConnectsPendingTo(uint16_t Port) {
  std::ifstream f("/proc/net/tcp");
  std::string line;
  std::getline(f, line);
  char want[16];
  std::snprintf(want, sizeof(want), "0100007F:%04X", Port);
  int n = 0;
  while (std::getline(f, line)) {
    std::istringstream in(line);
    std::string slot, local, remote, state;
    in >> slot >> local >> remote >> state;
    n += remote == want && state == "02";
  }
  return n;
}

// A listener on 127.0.0.1 whose accept queue is full and never drained: the
// kernel drops further connection requests, so a connect to it stays pending.
class TFullListener {
public:
  TFullListener() {
    FListen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = test::LoopbackAddr(0);
    ::bind(FListen, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    ::listen(FListen, 0);
    socklen_t len = sizeof(a);
    ::getsockname(FListen, reinterpret_cast<sockaddr*>(&a), &len);
    FPort = ntohs(a.sin_port);
    for (int i = 0; i < 16 && !FFull; ++i) {
      const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      (void)::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof(a));
      pollfd p{c, POLLOUT, 0};
      if (::poll(&p, 1, 500) == 0) {
        // This one waits: the queue is full. It goes, the queue stays full.
        ::close(c);
        FFull = true;
      } else {
        FQueued.push_back(c);
      }
    }
  }
  ~TFullListener() {
    for (int c : FQueued) ::close(c);
    ::close(FListen);
  }
  bool Full() const { return FFull; }
  uint16_t Port() const { return FPort; }

private:
  int FListen = -1;
  uint16_t FPort = 0;
  bool FFull = false;
  std::vector<int> FQueued;
};

// A peer that accepts and reads one request, then either stays silent or
// closes the connection.
class TMutePeer {
public:
  explicit TMutePeer(bool CloseAfterRequest) : FClose(CloseAfterRequest) {
    FThread = std::thread([this] { Serve(); });
  }
  ~TMutePeer() {
    FStop = true;
    ::shutdown(FListener.fd, SHUT_RDWR);
    FThread.join();
    for (int fd : FOpen) ::close(fd);
  }
  uint16_t Port() const { return FListener.port; }
  int Requests() const { return FRequests.load(); }

private:
  void Serve() {
    while (!FStop.load()) {
      const int fd = FListener.Accept();
      if (fd < 0) return;
      std::string head;
      char buf[1024];
      while (head.find("\r\n\r\n") == std::string::npos) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) {
          if (FStop.load()) break;
          continue;
        }
        const ssize_t r = ::recv(fd, buf, sizeof(buf), 0);
        if (r <= 0) break;
        head.append(buf, size_t(r));
      }
      if (head.find("\r\n\r\n") != std::string::npos) ++FRequests;
      if (FClose)
        ::close(fd);
      else
        FOpen.push_back(fd);  // this thread only, closed after the join
    }
  }

  test::Listener FListener;
  const bool FClose;
  std::atomic<bool> FStop{false};
  std::atomic<int> FRequests{0};
  std::vector<int> FOpen;
  std::thread FThread;
};

class CameraAbortThreads : public ::testing::Test {
protected:
  void SetUp() override {
    KoInetResetForTests();
    rig.Add(&view);
    rig.Camera->SetMJPEGTimeOut(kotHuge);
    rig.Camera->SetSearchRTSPTimeOut(kotHuge);
  }
  void TearDown() override {
    rig.Camera->Abort();
    rig.Camera->WaitForVideo();
    KoInetResetForTests();
  }

  void Play(const std::string& Url, Double Rate = 25) {
    rig.Camera->SetURL(Url);
    rig.Camera->SetFramePerSec(Rate);
    rig.Camera->PlayVideoStream();
    ASSERT_TRUE(rig.Camera->IsStreamPlaying());
  }

  // Abort ends the thread well within the bound, reported as a success.
  void ExpectAbortEndsWithZero() {
    rig.Camera->Abort();
    ASSERT_TRUE(PumpUntil([&] { return !rig.Camera->IsStreamPlaying(); }, kAbortBound));
    EXPECT_EQ(rig.StreamEnds, std::vector<Integer>{0});
    EXPECT_EQ(view.Notices.Count("done:0"), 1);
  }

  TCamViewDouble view;
  TCameraRig rig;
};

TEST_F(CameraAbortThreads, AbortCutsAConnectThatNeverCompletes) {
  for (const char* scheme : {"http", "rtsp"}) {
    SCOPED_TRACE(scheme);
    TFullListener full;
    ASSERT_TRUE(full.Full());
    ASSERT_EQ(ConnectsPendingTo(full.Port()), 0);
    rig.StreamEnds.clear();
    view.Notices.Clear();
    Play(std::string(scheme) + "://127.0.0.1:" + std::to_string(full.Port()) + "/live");
    // The thread's connects are on their way and get no answer.
    ASSERT_TRUE(PumpUntil([&] { return ConnectsPendingTo(full.Port()) >= 1; }));
    ExpectAbortEndsWithZero();
  }
}

TEST_F(CameraAbortThreads, AbortCutsTheWaitForAReply) {
  for (const char* scheme : {"http", "rtsp"}) {
    SCOPED_TRACE(scheme);
    TMutePeer peer(false);
    rig.StreamEnds.clear();
    view.Notices.Clear();
    Play(std::string(scheme) + "://127.0.0.1:" + std::to_string(peer.Port()) + "/live");
    ASSERT_TRUE(PumpUntil([&] { return peer.Requests() == 1; }));
    ExpectAbortEndsWithZero();
  }
}

TEST_F(CameraAbortThreads, AbortCutsABodyThatStopsComing) {
  FakeIpCamera cam;
  FakeIpCamera::Route silent;
  silent.Stream = true;  // the head, then nothing until pushed
  cam.SetRoute("/video.mjpg", silent);
  Play(cam.Url("/video.mjpg"), 1000);
  // Frames pushed before the stream's head went out are not sent on it.
  for (int k = 0; view.Frames == 0 && k < 200; ++k) {
    cam.PushFrame(JpegText(k));
    PumpUntil([&] { return view.Frames >= 1; }, std::chrono::milliseconds(50));
  }
  ASSERT_GE(view.Frames.load(), 1);
  ExpectAbortEndsWithZero();
}

TEST_F(CameraAbortThreads, AbortCutsThePauseBeforeAskingAnEmptyServerAgain) {
  FakeIpCamera cam;
  FakeIpCamera::Route empty;
  cam.SetRoute("/empty", empty);
  // At 0.001 frames a second the pause is a thousand seconds.
  Play(cam.Url("/empty"), 0.001);
  ASSERT_TRUE(cam.WaitRequests(1));
  // The reader has given its connection back to the pool: it pauses before
  // the next request.
  ASSERT_TRUE(PumpUntil([&] {
    return KoPoolCount("127.0.0.1", cam.Port(), true) == 0 &&
           KoPoolCount("127.0.0.1", cam.Port(), false) >= 1;
  }));
  ExpectAbortEndsWithZero();
  EXPECT_EQ(cam.RequestCount(), 1u);
}

TEST_F(CameraAbortThreads, AbortCutsTheRtspPauseAfterAFailedExchange) {
  TMutePeer peer(true);  // takes OPTIONS and hangs up
  Play("rtsp://127.0.0.1:" + std::to_string(peer.Port()) + "/live", 0.001);
  ASSERT_TRUE(PumpUntil([&] { return peer.Requests() >= 1; }));
  ExpectAbortEndsWithZero();
}

}  // namespace
}  // namespace kelvora
