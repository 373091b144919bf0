// A frame that outgrows the camera's MaxFrameSize, on every road that plays
// MJPEG over HTTP (the FFmpeg engine, the GStreamer engine, the camera's own
// reader), against a server of the test's own on 127.0.0.1:
// - a peer that sends the multipart head, one part's head and a JPEG start,
//   then bytes without end, no end marker and no further boundary: the
//   stream ends with status 1 and the reason, holding no more than the
//   limit on the way;
// - one frame too large between good ones: the good frames after it still
//   show, and the stream goes on, its LastError saying why it connected
//   again;
// - frames over the bound by any amount, from the start or after good
//   frames: each road spends the same tries and ends with status 1 and the
//   same reason; frames of exactly the bound play. A frame whose EXIF
//   thumbnail (an image of its own, end marker included, inside its APP1
//   segment) comes early is measured whole all the same.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "camera/fmxZkoCamEngines.h"
#include "camera/fmxZkoCamera.h"
#include "camera_roads.h"
#include "display/pipeline_support.h"
#include "foundation/fmxZkoBitmap.h"
#include "net/loopback.h"
#include "support/pump.h"

namespace kelvora::test {
namespace {

using namespace std::chrono_literals;

// The two colours the good frames have: before the frame too large, and
// after it (and on every later connection).
constexpr int kBefore = 0, kAfter = 1;

// A multipart MJPEG server, one thread per connection, each request
// answered by Serve. Part heads name the boundary "frame". What a reply
// sends follows the test's Release, not the order of connections: a client
// may open spare connections beside the one it asks on (the camera's reader
// does), and asks again on another after a reply fell silent for its read
// time-out, which a loaded machine can make.
class PartServer {
public:
  // Until Release, every reply sends good frames. Then OneTooLarge: the
  // reply the client reads (the latest request) sends one frame of
  // LargeSize without an end, and every reply good frames of the other
  // colour; OverAfter: every reply sends frames of LargeSize (valid JPEGs,
  // each ended; with Thumbnail, an EXIF thumbnail first).
  enum class TMode { Endless, OneTooLarge, OverAfter };

  PartServer(TMode Mode, size_t LargeSize, bool Thumbnail = false)
      : FMode(Mode), FLargeSize(LargeSize), FThumbnail(Thumbnail) {
    FFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    ::setsockopt(FFd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a = LoopbackAddr(0);
    socklen_t len = sizeof a;
    FOk = ::bind(FFd, reinterpret_cast<sockaddr*>(&a), len) == 0 && ::listen(FFd, 16) == 0 &&
          ::getsockname(FFd, reinterpret_cast<sockaddr*>(&a), &len) == 0 &&
          ::fcntl(FFd, F_SETFL, O_NONBLOCK) == 0;
    FPort = ntohs(a.sin_port);
    for (int k : {kBefore, kAfter}) {
      const auto jpeg = pipetest::SolidJpeg(k, 64, 48);
      FFrames.emplace_back(jpeg.begin(), jpeg.end());
    }
    // Made before any client comes: a reply whose body waits while megabytes
    // are put together on a loaded machine would end the reader's wait for
    // its first bytes, which is not what is tested.
    if (FMode == TMode::OverAfter) FLargePart = Part(Padded(FFrames[kAfter], FLargeSize, FThumbnail));
    if (FMode == TMode::OneTooLarge) {
      std::string large = JpegStart();
      large.resize(std::max(FLargeSize, large.size()), '\x5A');
      FLargePart = Part(large);
    }
    if (FOk) FAccept = std::thread([this] { AcceptLoop(); });
  }
  ~PartServer() {
    FStop = true;
    if (FAccept.joinable()) FAccept.join();
    for (auto& t : FServing) t.join();
    ::close(FFd);
  }
  PartServer(const PartServer&) = delete;
  PartServer& operator=(const PartServer&) = delete;

  bool Ok() const { return FOk; }
  uint16_t Port() const { return FPort; }
  // From now on the replies send what follows the good frames (see TMode).
  void Release() { FRelease = true; }
  int Connections() const { return FAccepted.load(); }
  // Connections that asked for the stream.
  int Requests() const { return FRequests.load(); }

private:
  // False once the peer is gone or the server stops: a reader that stopped
  // reading never holds the server.
  bool SendAll(int Fd, const std::string& Data) {
    for (size_t sent = 0; sent < Data.size();) {
      pollfd p{Fd, POLLOUT, 0};
      if (FStop) return false;
      if (::poll(&p, 1, 50) <= 0) continue;
      const ssize_t n = ::send(Fd, Data.data() + sent, Data.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
      if (n <= 0) return false;
      sent += size_t(n);
    }
    return true;
  }
  static std::string Part(const std::string& Jpeg) {
    return "--frame\r\nContent-Type: image/jpeg\r\nContent-Length: " + std::to_string(Jpeg.size()) +
           "\r\n\r\n" + Jpeg + "\r\n";
  }
  // A JPEG start, then filler that holds neither an end marker nor a
  // boundary.
  static std::string JpegStart() { return std::string("\xFF\xD8\xFF\xE0\x00\x10JFIF\x00\x01\x01\x00", 14); }
  // An APP1 segment as a camera's EXIF block: a TIFF head with an empty
  // directory, 8000 + Extra bytes of data, then a small JPEG as its
  // thumbnail, whose end marker lies about 8.6 KB into the frame.
  static std::string ExifSegment(size_t Extra) {
    const auto thumb = pipetest::SolidJpeg(kAfter, 8, 8);
    std::string body("Exif\0\0II*\0\x08\0\0\0\0\0\0\0\0\0", 20);
    body.append(8000 + Extra, '\x5A');
    body.append(thumb.begin(), thumb.end());
    const size_t length = body.size() + 2;
    return std::string("\xFF\xE1", 2) + char(length >> 8) + char(length & 0xFF) + body;
  }
  // Jpeg made exactly Size bytes long by comment segments after its start
  // marker (with Thumbnail, after an EXIF segment there first): still an
  // image every decoder reads. No comment's length holds FF.
  static std::string Padded(const std::string& Jpeg, size_t Size, bool Thumbnail) {
    size_t need = Size > Jpeg.size() ? Size - Jpeg.size() : 0;
    std::string pad;
    if (Thumbnail) {
      pad = ExifSegment(0);
      // What is left must be none, or a whole comment segment.
      if (need > pad.size() && need - pad.size() < 4) pad = ExifSegment(need - pad.size());
      need -= std::min(need, pad.size());
    }
    while (need >= 4) {
      size_t seg = std::min<size_t>(need, 60000);
      if (need - seg > 0 && need - seg < 4) seg = need - 4;
      const size_t length = seg - 2;
      pad += "\xFF\xFE";
      pad += char(length >> 8);
      pad += char(length & 0xFF);
      pad.append(seg - 4, '\x5A');
      need -= seg;
    }
    return Jpeg.substr(0, 2) + pad + Jpeg.substr(2);
  }

  void AcceptLoop() {
    while (!FStop) {
      pollfd p{FFd, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int c = ::accept4(FFd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      ++FAccepted;
      FServing.emplace_back([this, c] {
        Serve(c);
        ::close(c);
      });
    }
  }
  void Serve(int Fd) {
    std::string got;
    while (!FStop && got.find("\r\n\r\n") == std::string::npos) {
      pollfd p{Fd, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::recv(Fd, buf, sizeof buf, 0);
      if (n <= 0) return;
      got.append(buf, size_t(n));
    }
    if (FStop) return;
    const int request = ++FRequests;
    if (!SendAll(Fd, "HTTP/1.0 200 OK\r\nContent-Type: multipart/x-mixed-replace;boundary=frame\r\n\r\n"))
      return;
    const std::string filler(64 * 1024, '\x5A');
    if (FMode == TMode::Endless) {
      if (!SendAll(Fd, "--frame\r\nContent-Type: image/jpeg\r\n\r\n" + JpegStart())) return;
      while (!FStop && SendAll(Fd, filler)) {
      }
      return;
    }
    while (!FStop && !FRelease) {
      if (!SendAll(Fd, Part(FFrames[kBefore]))) return;
      std::this_thread::sleep_for(40ms);  // the camera's frame rate, not a wait for the test
    }
    if (FMode == TMode::OverAfter) {
      while (!FStop && SendAll(Fd, FLargePart)) std::this_thread::sleep_for(40ms);
      return;
    }
    // The client reads one reply at a time: the latest.
    if (request == FRequests.load() && !FLargeSent.exchange(true) && !SendAll(Fd, FLargePart)) return;
    while (!FStop && SendAll(Fd, Part(FFrames[kAfter]))) std::this_thread::sleep_for(40ms);
  }

  const TMode FMode;
  const size_t FLargeSize;
  const bool FThumbnail;
  int FFd = -1;
  bool FOk = false;
  uint16_t FPort = 0;
  std::vector<std::string> FFrames;
  std::string FLargePart;  // the part of LargeSize: read by the serving threads only
  std::atomic<bool> FStop{false}, FRelease{false};
  std::atomic<bool> FLargeSent{false};  // OneTooLarge's frame went
  std::atomic<int> FAccepted{0}, FRequests{0};
  std::thread FAccept;
  std::vector<std::thread> FServing;  // the accept thread's, joined after it
};

std::string URLOf(const PartServer& Server) {
  return "http://127.0.0.1:" + std::to_string(Server.Port()) + "/video.mjpg";
}

// Counts the frames shown, and of them those of the colour after the frame
// too large.
class ColourCounter : public IKoCamViewer {
public:
  void ViewerGetImageBMP(TObject*, TKoxBitmap* Bmp, const TGUID&, Word, bool) override {
    ++Frames;
    if (Bmp->Width() > 0 && Bmp->Height() > 0 &&
        pipetest::ColourIndex(Bmp->ScanLine(Bmp->Height() / 2)[Bmp->Width() / 2]) == kAfter)
      ++After;
  }
  bool IsFullScreen() const override { return false; }
  std::atomic<int> Frames{0}, After{0};
};

class CameraFrameSize : public CameraRoadThreads<ColourCounter> {};

TEST(CameraFrameSizeSetting, HasADefaultAndStaysWithinItsRange) {
  std::unique_ptr<TKoCamera, TCameraFree> camera(new TKoCamera(nullptr));
  EXPECT_EQ(camera->MaxFrameSize(), kKoDefaultMaxFrameSize);
  const struct {
    Int64 Set, Got;
  } rows[] = {{0, kKoMinMaxFrameSize},
              {-5, kKoMinMaxFrameSize},
              {1000000, 1000000},
              {Int64(1) << 40, kKoMaxMaxFrameSize}};
  for (const auto& r : rows) {
    camera->SetMaxFrameSize(r.Set);
    EXPECT_EQ(camera->MaxFrameSize(), r.Got) << r.Set;
  }
}

// The peer of the issue: a part that never ends. Every road ends the stream
// with the reason; none waits for more of it.
TEST_P(CameraFrameSize, AFrameWithoutEndEndsTheStreamWithTheReason) {
  PartServer server(PartServer::TMode::Endless, 0);
  ASSERT_TRUE(server.Ok());
  Play(URLOf(server));
  ASSERT_TRUE(Ended()) << "still playing: " << Told();
  Camera->WaitForVideo();
  CheckSynchronize(0);
  ASSERT_EQ(Ends.size(), 1u) << Told();
  EXPECT_EQ(Ends[0], 1) << Told();
  EXPECT_EQ(Reasons[0],
            KoxFrameTooLargeText("127.0.0.1:" + std::to_string(server.Port()), kKoDefaultMaxFrameSize));
  EXPECT_EQ(View.Frames.load(), 0);
}

// One frame too large between good ones: it is dropped, and the good frames
// after it show (a road that lost the connection's place connects again),
// while LastError says why it connected again.
TEST_P(CameraFrameSize, TheGoodFramesAfterAFrameTooLargeStillShow) {
  constexpr Int64 kLimit = 1024 * 1024;
  PartServer server(PartServer::TMode::OneTooLarge, 4 * kLimit);
  ASSERT_TRUE(server.Ok());
  Camera->SetMaxFrameSize(kLimit);
  Play(URLOf(server));
  ASSERT_TRUE(Frames()) << Told();
  EXPECT_EQ(Camera->LastError(), "");
  server.Release();
  EXPECT_TRUE(PumpUntil([&] { return View.After.load() >= 5 || !Ends.empty(); }, 60s))
      << View.After.load() << " frames after it; " << Told();
  EXPECT_TRUE(Ends.empty()) << Told();
  EXPECT_GE(View.After.load(), 5);
  EXPECT_EQ(Camera->LastError(), KoxFrameTooLargeText("127.0.0.1:" + std::to_string(server.Port()), kLimit));
}

// Frames over the bound by any amount, from the first frame or after good
// ones: each road connects again until it has spent kKoStreamTries
// connections, saying why each time, then ends with status 1 and the same
// reason, whatever it showed before. A frame of exactly the bound plays.
TEST_P(CameraFrameSize, EveryFrameOverTheBoundIsCaughtByAnyAmount) {
  constexpr Int64 k64K = 64 * 1024;
  const struct {
    const char* Name;
    Int64 Limit;
    size_t Size;
    bool GoodFirst;
    bool Thumbnail = false;
  } rows[] = {
      {"4 KiB over a 64 KiB bound, from the start", k64K, k64K + 4096, false},
      {"4 KiB over a 64 KiB bound, after good frames", k64K, k64K + 4096, true},
      {"one byte over a 1 MiB bound, after good frames", 1024 * 1024, 1024 * 1024 + 1, true},
      {"4 KiB over the default bound", kKoDefaultMaxFrameSize, size_t(kKoDefaultMaxFrameSize) + 4096, false},
      {"exactly the bound", k64K, k64K, true},
      {"one byte over a 64 KiB bound, with a thumbnail, after good frames", k64K, k64K + 1, true, true},
      {"4,000 bytes over a 64 KiB bound, with a thumbnail, from the start", k64K, k64K + 4000, false, true},
      {"exactly the bound, with a thumbnail", k64K, k64K, true, true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.Name);
    NewCamera();
    View.After = 0;
    PartServer server(PartServer::TMode::OverAfter, r.Size, r.Thumbnail);
    ASSERT_TRUE(server.Ok());
    if (!r.GoodFirst) server.Release();
    Camera->SetMaxFrameSize(r.Limit);
    Play(URLOf(server));
    if (r.GoodFirst) {
      ASSERT_TRUE(Frames()) << Told();
      server.Release();
    }
    const std::string why = KoxFrameTooLargeText("127.0.0.1:" + std::to_string(server.Port()), r.Limit);
    if (Int64(r.Size) <= r.Limit) {
      EXPECT_TRUE(PumpUntil([&] { return View.After.load() >= 3 || !Ends.empty(); }, 60s)) << Told();
      EXPECT_TRUE(Ends.empty()) << Told();
      EXPECT_EQ(Camera->LastError(), "");
      continue;
    }
    ASSERT_TRUE(Ended()) << "still playing after " << server.Connections() << " connections: " << Told();
    Camera->WaitForVideo();
    CheckSynchronize(0);
    ASSERT_EQ(Ends.size(), 1u) << Told();
    EXPECT_EQ(Ends[0], 1) << Told();
    EXPECT_EQ(Reasons[0], why);
    EXPECT_EQ(View.After.load(), 0) << "no frame over the bound shows";
    EXPECT_EQ(server.Requests(), kKoStreamTries) << Told();
    // Each try said why, in the debug notices as in LastError. Notices
    // travel in posting order: once one posted now has come, all have.
    KoPostMessageDebug(Camera.get(), 0, "kelvora-test: all told");
    ASSERT_TRUE(
        PumpUntil([&] { return !Notices.empty() && Notices.back() == "kelvora-test: all told"; }, 60s));
    int told = 0;
    for (const std::string& n : Notices) told += n.find(why) != std::string::npos;
    EXPECT_EQ(told, kKoStreamTries) << Told();
  }
}

INSTANTIATE_TEST_SUITE_P(Roads, CameraFrameSize,
                         ::testing::Values(TRoad::FFmpeg, TRoad::GStreamer, TRoad::OwnReader), RoadParamName);

}  // namespace
}  // namespace kelvora::test
