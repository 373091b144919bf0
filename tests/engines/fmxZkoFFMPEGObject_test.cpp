// The FFmpeg engine playing real files made by the ffmpeg program and the
// RTSP peer (tests/peers/rtsp.sh) on loopback. Pacing runs on a test clock
// whose sleeps advance it at once, so every delay is exact.
#include "engines/fmxZkoFFMPEGObject.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "engines/fmxZkoFFMpeg.h"
#include "ffmpeg_clock.h"
#include "ffmpeg_support.h"
#include "foundation/fmxZkoBitmap.h"
#include "net/fmxZkoInetTypes.h"
#include "net/loopback.h"
#include "net/peers.h"
#include "rtl/Streams.h"
#include "support/pump.h"

namespace kelvora::test {
namespace {

using namespace std::chrono_literals;
using ffm::KoFFmpegNoDataError;

// What the events reported; they may come from the playing thread or the
// queue's.
struct Recorder {
  void Attach(ffm::TKoxFFMPEG& E) {
    E.FOnNewImage = [this](TObject* Sender, TKoxBitmap* Bmp) {
      std::lock_guard<std::mutex> lock(Lock);
      Sizes.emplace_back(Bmp->Width(), Bmp->Height());
      Senders.push_back(Sender);
      ++Frames;
    };
    E.FOnError = [this](TObject*, Integer Code, const std::string& Text) {
      std::lock_guard<std::mutex> lock(Lock);
      Errors.emplace_back(Code, Text);
    };
    E.FOnChangeState = [this](TObject*, TKoFFMState S) {
      std::lock_guard<std::mutex> lock(Lock);
      States.push_back(S);
    };
  }
  void AttachAudio(ffm::TKoxFFMPEG& E) {
    E.FOnGetAudio = [this](TObject*, TMemoryStream* S, Integer& Size, Word, Int64&, Cardinal&, Integer& Rate,
                           TKoBitsPerSample& Bits, Integer& Channels) {
      std::lock_guard<std::mutex> lock(Lock);
      ++AudioChunks;
      AudioBytes += Size;
      AudioRate = Rate;
      AudioBits = Bits;
      AudioChannels = Channels;
      EXPECT_EQ(S->Size(), Size);
    };
  }
  size_t FrameCount() {
    std::lock_guard<std::mutex> lock(Lock);
    return Sizes.size();
  }
  std::mutex Lock;
  std::vector<std::pair<Integer, Integer>> Sizes;
  std::vector<TObject*> Senders;
  std::vector<std::pair<Integer, std::string>> Errors;
  std::vector<TKoFFMState> States;
  std::atomic<int> Frames{0};
  int AudioChunks = 0;
  Int64 AudioBytes = 0;
  Integer AudioRate = 0, AudioChannels = 0;
  TKoBitsPerSample AudioBits = kobps8;
};

// One engine playing on its own clock, its events recorded.
struct Played {
  explicit Played(const std::string& File, bool Sound = false) : Engine(nullptr, false, &Clock) {
    Events.Attach(Engine);
    if (Sound) Events.AttachAudio(Engine);
    Engine.PlayVideo(File);
  }
  FakeClock Clock;
  Recorder Events;
  ffm::TKoxFFMPEG Engine;
};

class FFmpegEngine : public testing::Test {
protected:
  void SetUp() override { ASSERT_TRUE(IsSupportedFFmpegLibs()) << libFFMPEG_dynamic_dll_error; }
  ffm::TKoxFFMPEG* Make(TKoFFmpegClock* C = nullptr) {
    Engine = std::make_unique<ffm::TKoxFFMPEG>(nullptr, false, C ? C : &Clock);
    Events.Attach(*Engine);
    return Engine.get();
  }
  FakeClock Clock;
  Recorder Events;
  std::unique_ptr<ffm::TKoxFFMPEG> Engine;
};

// ---- media ----

std::string Mjpeg25() {
  return MakeMedia("mjpeg25.avi", "-f lavfi -i testsrc=size=160x120:rate=25:duration=1 -c:v mjpeg");
}
std::string H264Aac() {
  return MakeMedia("h264_aac.mp4",
                   "-f lavfi -i testsrc=size=160x120:rate=25:duration=2 -f lavfi -i "
                   "sine=frequency=440:sample_rate=48000:duration=2 -ac 2 -c:v libx264 -pix_fmt yuv420p "
                   "-c:a aac -shortest");
}
std::string H264() {
  // B-frames and look-ahead: the last pictures come out only when drained.
  return MakeMedia("h264.mkv",
                   "-f lavfi -i testsrc=size=160x120:rate=25:duration=2 -c:v libx264 -bf 3 -pix_fmt yuv420p");
}
std::string TimestampJump() {
  return MakeMedia("jump.mkv",
                   "-f lavfi -i testsrc=size=64x48:rate=25:duration=1 -vf "
                   "'setpts=N/25/TB+if(gte(N\\,10)\\,5/TB\\,0)' -fps_mode passthrough -c:v mjpeg");
}
// Raw H.264 carries no time stamps: the clock advances by the frame rate
// (the decoder's own time base is 0/2).
std::string RawH264() {
  return MakeMedia("raw.h264", "-f lavfi -i testsrc=size=64x48:rate=25:duration=1 -c:v libx264 -f h264");
}
std::string Hd() {
  return MakeMedia("hd.avi", "-f lavfi -i testsrc=size=1280x720:rate=25:duration=0.2 -c:v mjpeg");
}
// Four flat quarters, red, green, blue and white, clockwise from the top left.
std::string Quarters(const std::string& Name, const std::string& Codec, int W, int H) {
  const std::string w = std::to_string(W / 2), h = std::to_string(H / 2);
  auto box = [&](const std::string& X, const std::string& Y, const char* Colour) {
    return ",drawbox=x=" + X + ":y=" + Y + ":w=" + w + ":h=" + h + ":c=" + Colour + ":t=fill";
  };
  return MakeMedia(Name, "-f lavfi -i color=c=red:s=" + std::to_string(W) + "x" + std::to_string(H) +
                             ":r=25:d=0.2" + box(w, "0", "lime") + box("0", h, "white") + box(w, h, "blue") +
                             " -c:v " + Codec + " -q:v 2");
}
std::string SixChannels() {
  return MakeMedia(
      "six.mkv",
      "-f lavfi -i testsrc=size=64x48:rate=25:duration=1 -f lavfi -i "
      "sine=frequency=440:sample_rate=44100:duration=1 -c:v mjpeg -ac 6 -c:a pcm_s16le -shortest");
}
std::string NoPackets() {
  return MakeMedia("empty.avi", "-f lavfi -i testsrc=size=64x48:rate=25 -frames:v 0 -c:v mjpeg");
}
// Two MPEG-TS files joined byte by byte: one stream whose pictures change
// size in the middle.
std::string TwoSizes() {
  const std::string path = TestFolder() + "/two_sizes.ts";
  if (std::filesystem::exists(path)) return path;
  const std::string a = MakeMedia("small.ts",
                                  "-f lavfi -i testsrc=size=64x48:rate=25:duration=0.4 -c:v libx264 "
                                  "-pix_fmt yuv420p");
  const std::string b = MakeMedia("large.ts",
                                  "-f lavfi -i testsrc=size=320x240:rate=25:duration=0.4 -c:v libx264 "
                                  "-pix_fmt yuv444p");
  std::ofstream out(path, std::ios::binary);
  out << std::ifstream(a, std::ios::binary).rdbuf() << std::ifstream(b, std::ios::binary).rdbuf();
  return path;
}

int ProbeFrameCount(const std::string& Path) {
  const std::string command =
      "ffprobe -v error -select_streams v:0 -count_frames -show_entries "
      "stream=nb_read_frames -of csv=p=0 '" +
      Path + "'";
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return -1;
  int n = -1;
  if (std::fscanf(p, "%d", &n) != 1) n = -1;
  ::pclose(p);
  return n;
}

// ---- pacing ----

TEST_F(FFmpegEngine, FramesFortyMillisecondsApartSleepFortyEach) {
  for (const std::string& file : {Mjpeg25(), TimestampJump(), RawH264()}) {
    SCOPED_TRACE(file);
    Played p(file);
    EXPECT_EQ(p.Engine.Err.load(), KO_AVERROR_EOF);
    EXPECT_EQ(p.Events.Frames.load(), 25);
    // The first frame is shown at once; a 5 s jump keeps the last delay.
    // A delay is rounded up from x.5 ms by a hair of floating-point noise
    // at times; the due times do not drift, so the span is exact.
    const std::vector<Int64> sleeps = p.Clock.TakeSleeps();
    ASSERT_EQ(sleeps.size(), 24u);
    Int64 span = 0;
    for (Int64 ms : sleeps) {
      EXPECT_NEAR(ms, 40, 1);
      span += ms;
    }
    EXPECT_NEAR(span, 24 * 40, 1);
    EXPECT_EQ(p.Engine.State(), koffmsInit);
  }
}

TEST_F(FFmpegEngine, LateFramesAreDroppedFiveInARow) {
  auto* e = Make();
  const struct {
    bool FrameDrop, First;
    double Delay;
    bool Drop;
    double After;
  } rows[] = {
      {false, false, -0.3, false, 0.01}, {false, true, -0.3, false, -0.3}, {true, false, -0.3, true, -0.3},
      {true, true, -0.3, false, -0.3},   {true, false, 0.01, false, 0.01}, {false, false, 0.005, false, 0.01},
  };
  for (const auto& r : rows) {
    e->FrameDrop = r.FrameDrop;
    double delay = r.Delay;
    EXPECT_EQ(e->ShouldDropFrame(delay, r.First), r.Drop) << r.Delay << " " << r.FrameDrop << r.First;
    EXPECT_DOUBLE_EQ(delay, r.After);
  }
  std::vector<bool> carried;
  for (int i = 0; i < 7; ++i) carried.push_back(e->DoOnDropFrame(true));
  EXPECT_EQ(carried, (std::vector<bool>{true, true, true, true, true, false, true}));
  EXPECT_TRUE(e->DoOnDropFrame(true));
  EXPECT_FALSE(e->DoOnDropFrame(false));  // a kept frame starts the count again
  EXPECT_TRUE(e->DoOnDropFrame(true));
}

TEST_F(FFmpegEngine, AConsumerThatFallsBehindLosesFiveFramesOfSix) {
  auto* e = Make();
  e->FrameDrop = true;
  // The fifth frame's consumer takes 10 s: every later frame is late.
  e->FOnNewImage = [this](TObject*, TKoxBitmap*) {
    if (++Events.Frames == 5) Clock.Us += 10'000'000;
  };
  e->PlayVideo(Mjpeg25());
  // 20 late frames: each sixth is shown (the 6th, 12th and 18th).
  EXPECT_EQ(Events.Frames.load(), 5 + 3);
}

// ---- pictures and sound ----

TEST_F(FFmpegEngine, ScalingKeepsTheAspectRatio) {
  auto* e = Make();
  e->UseVideoScale = true;
  e->VideoWidth = 320;
  e->PlayVideo(Hd());
  ASSERT_GT(Events.Frames.load(), 0);
  EXPECT_EQ(Events.Sizes.front(), std::make_pair(320, 180));
  Integer w, h;
  e->VideoWidth = 0;
  e->VideoHeight = 90;
  e->ComputeOutputSize(1280, 720, w, h);
  EXPECT_EQ(std::make_pair(w, h), std::make_pair(160, 90));
}

TEST_F(FFmpegEngine, ReducedDecodeGoesAsFarAsTheOutputAllows) {
  const struct {
    bool Use;
    Integer W, H, Shift;
  } rows[] = {
      {true, 320, 0, 2},    {true, 0, 180, 2},   {true, 640, 360, 1}, {true, 160, 0, 3},
      {true, 100, 0, 3},    {true, 1280, 0, 0},  {true, 700, 0, 0},   {true, 321, 0, 1},
      {true, 320, 400, 0},  {false, 320, 0, 0},  {true, 0, 0, 0},
  };
  auto* e = Make();
  for (const auto& r : rows) {
    SCOPED_TRACE(testing::Message() << r.Use << " " << r.W << "x" << r.H);
    e->UseVideoScale = r.Use;
    e->VideoWidth = r.W;
    e->VideoHeight = r.H;
    EXPECT_EQ(e->ReducedDecodeShift(1280, 720), r.Shift);
  }
  // An odd side rounds up, as the decoder does: 321 / 4 gives 81.
  e->UseVideoScale = true;
  e->VideoWidth = 81;
  e->VideoHeight = 1;
  EXPECT_EQ(e->ReducedDecodeShift(321, 241), 2);
}

// A small output from a large MJPEG picture is decoded reduced, and every
// quarter of the picture still lands in the right place and colour; a codec
// that cannot decode reduced gives the same picture at full cost.
TEST_F(FFmpegEngine, ScaledOutputIsRightWhetherOrNotDecodedReduced) {
  const struct {
    std::string File;
    Integer Shift;
  } rows[] = {{Quarters("quarters.avi", "mjpeg", 1280, 720), 2},
              {Quarters("quarters.mp4", "libx264 -pix_fmt yuv420p", 1280, 720), 0}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.File);
    auto* e = Make();
    e->UseVideoScale = true;
    e->VideoWidth = 320;
    std::vector<uint32_t> corners;
    Integer w = 0, h = 0;
    e->FOnNewImage = [&](TObject*, TKoxBitmap* Bmp) {
      if (!corners.empty()) return;
      w = Bmp->Width();
      h = Bmp->Height();
      for (auto [x, y] : {std::pair{80, 45}, {240, 45}, {80, 135}, {240, 135}})
        corners.push_back(Bmp->ScanLine(y)[x] & 0xFFFFFF);
    };
    e->PlayVideo(r.File);
    EXPECT_EQ(e->DecodeShift, r.Shift);
    ASSERT_EQ(corners.size(), 4u);
    EXPECT_EQ(std::make_pair(w, h), std::make_pair(320, 180));
    const uint32_t want[] = {0xFF0000, 0x00FF00, 0xFFFFFF, 0x0000FF};
    for (size_t i = 0; i < 4; ++i) {
      SCOPED_TRACE(i);
      for (int c = 0; c < 24; c += 8)
        EXPECT_NEAR(int((corners[i] >> c) & 0xFF), int((want[i] >> c) & 0xFF), 12);
    }
  }
}

TEST_F(FFmpegEngine, SoundIsDeliveredAsInterleavedPcm) {
  const struct {
    std::string File;
    Integer Rate, Channels;
  } rows[] = {{H264Aac(), 48000, 2}, {SixChannels(), 44100, 6}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.File);
    Played p(r.File, true);
    const ffm::TKoxFFMPEG& engine = p.Engine;
    Recorder& events = p.Events;
    EXPECT_EQ(engine.Err.load(), KO_AVERROR_EOF);
    EXPECT_GT(events.AudioChunks, 0);
    EXPECT_EQ(events.AudioRate, r.Rate);
    EXPECT_EQ(events.AudioChannels, r.Channels);
    EXPECT_EQ(events.AudioBits, kobps16);
    // About a second of sound or more, 16-bit.
    EXPECT_GT(events.AudioBytes, Int64(r.Rate) * r.Channels * 2 * 9 / 10);
    // Frames came through the queue, with the engine as sender.
    EXPECT_GT(events.Frames.load(), 0);
    for (TObject* s : events.Senders) EXPECT_EQ(s, &engine);
  }
}

// ---- ends and faults ----

TEST_F(FFmpegEngine, EveryFrameIsDeliveredTheLastOnesDrained) {
  for (const std::string& file : {H264(), Mjpeg25()}) {
    SCOPED_TRACE(file);
    Played p(file);
    EXPECT_EQ(p.Engine.Err.load(), KO_AVERROR_EOF);
    EXPECT_EQ(p.Events.Frames.load(), ProbeFrameCount(file));
  }
}

// With sound, frames wait in the queue for their time while the decoder
// reads on; at the end of the file every one of them is still shown, before
// the play ends, however long the handler takes.
TEST_F(FFmpegEngine, AtTheEndOfAFileWithSoundEveryQueuedFrameIsShown) {
  const std::string file = H264Aac();
  const int expected = ProbeFrameCount(file);
  ASSERT_EQ(expected, 50);
  for (const auto handler : {0ms, 2ms, 15ms}) {
    SCOPED_TRACE(handler.count());
    FakeClock clock;
    ffm::TKoxFFMPEG engine(nullptr, false, &clock);
    std::atomic<int> frames{0}, framesAtStop{-1};
    engine.FOnNewImage = [&](TObject*, TKoxBitmap*) {
      std::this_thread::sleep_for(handler);
      ++frames;
    };
    engine.FOnGetAudio = [](TObject*, TMemoryStream*, Integer&, Word, Int64&, Cardinal&, Integer&,
                            TKoBitsPerSample&, Integer&) {};
    engine.FOnStopped = [&](TObject*) { framesAtStop = frames.load(); };
    engine.PlayVideo(file);
    EXPECT_TRUE(engine.DecVideoWithAudio());
    EXPECT_EQ(engine.Err.load(), KO_AVERROR_EOF);
    EXPECT_EQ(framesAtStop.load(), expected) << "frames shown before the end";
    EXPECT_EQ(frames.load(), expected);
    EXPECT_EQ(engine.QueuedFramesDelivered(), expected);
  }
}

TEST_F(FFmpegEngine, AStreamThatChangesSizeIsScaledAtEachSize) {
  auto* e = Make();
  e->PlayVideo(TwoSizes());
  std::lock_guard<std::mutex> lock(Events.Lock);
  ASSERT_FALSE(Events.Sizes.empty());
  EXPECT_EQ(Events.Sizes.front(), std::make_pair(64, 48));
  EXPECT_EQ(Events.Sizes.back(), std::make_pair(320, 240));
}

TEST_F(FFmpegEngine, ACorruptedPacketDoesNotEndPlaying) {
  // MPEG-TS: the damage stays inside one packet's payload (the demuxer
  // finds the next packet by its sync byte).
  const std::string clean = MakeMedia(
      "h264.ts", "-f lavfi -i testsrc=size=160x120:rate=25:duration=2 -c:v libx264 -bf 3 -pix_fmt yuv420p");
  const std::string path = TestFolder() + "/corrupt.ts";
  std::filesystem::copy_file(clean, path, std::filesystem::copy_options::overwrite_existing);
  {
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    const auto size = std::filesystem::file_size(path);
    f.seekp(static_cast<std::streamoff>(size / 2 / 188 * 188 + 8));
    for (int i = 0; i < 180; ++i) f.put(static_cast<char>(i * 37 + 11));
  }
  auto* e = Make();
  e->PlayVideo(path);
  EXPECT_EQ(e->Err.load(), KO_AVERROR_EOF);
  EXPECT_GT(Events.Frames.load(), ProbeFrameCount(clean) / 2);
  std::lock_guard<std::mutex> lock(Events.Lock);
  EXPECT_TRUE(Events.Errors.empty());
}

TEST_F(FFmpegEngine, OutcomesOfInputsThatDoNotPlay) {
  auto* e = Make();
  e->PlayVideo(NoPackets());
  EXPECT_EQ(e->Err.load(), KoFFmpegNoDataError);
  EXPECT_EQ(e->State(), koffmsInit);

  e->PlayVideo(TestFolder() + "/missing file.mp4");
  EXPECT_EQ(e->Err.load(), 1);
  EXPECT_EQ(e->State(), koffmsInit);
  std::lock_guard<std::mutex> lock(Events.Lock);
  ASSERT_FALSE(Events.Errors.empty());
  EXPECT_EQ(Events.Errors.back(), std::make_pair(1, std::string("ffmpeg: Unable to open input file")));
  EXPECT_EQ(Events.States.back(), koffmsInit);
  EXPECT_NE(std::find(Events.States.begin(), Events.States.end(), koffmsError), Events.States.end());
}

// ---- URLs ----

TEST_F(FFmpegEngine, UrlsAreCompletedWithPortAndEncodedCredentials) {
  auto* e = Make();
  const struct {
    std::string In, User, Password;
    Word Rtsp;
    std::string Out;
  } rows[] = {
      {"rtsp://cam/live", "admin", "secret", 554, "rtsp://admin:secret@cam:554/live"},
      {"rtsp://cam:8554/live", "admin", "secret", 554, "rtsp://admin:secret@cam:8554/live"},
      {"rtsp://u:p@cam/live", "admin", "secret", 0, "rtsp://u:p@cam/live"},
      {"rtsp://cam/live", "a b", "p@s:/w", 0, "rtsp://a%20b:p%40s%3A%2Fw@cam/live"},
      {"/tmp/local file.mp4", "admin", "x", 554, "/tmp/local file.mp4"},
  };
  for (const auto& r : rows) {
    e->UserName = r.User;
    e->UserPassword = r.Password;
    e->RTSPPort = r.Rtsp;
    EXPECT_EQ(e->MakeURL(r.In), r.Out) << r.In;
  }
  e->HTTPPort = 8080;
  e->RTSPPort = 0;
  EXPECT_EQ(e->GetPort("HTTP://x"), ":8080");
  EXPECT_EQ(e->GetPort("rtsp://x"), "");
}

// ---- network ----

class FFmpegEngineThreads : public FFmpegEngine {
protected:
  void StartRtsp(const char* Args = "none") { KELVORA_START_PEER(Rtsp, "rtsp.sh", Args); }
  std::string Url(const char* Path) { return "rtsp://127.0.0.1:" + std::to_string(Rtsp.Port()) + Path; }
  // Plays on a thread of its own until Done or the bound; aborts, joins.
  void PlayFor(ffm::TKoxFFMPEG* E, const std::string& U, const std::function<bool()>& Done) {
    std::thread player([&] { E->PlayVideo(U); });
    EXPECT_TRUE(PumpUntil(Done, 30s));
    E->Abort();
    player.join();
  }
  test::PeerProcess Rtsp;
};

TEST_F(FFmpegEngineThreads, RtspStreamsPlayAtTheServedSize) {
  StartRtsp();
  for (const char* path : {"/mjpeg", "/h264", "/av"}) {
    SCOPED_TRACE(path);
    Recorder events;
    ffm::TKoxFFMPEG engine(nullptr, false);  // the system clock
    events.Attach(engine);
    const bool sound = std::string(path) == "/av";
    if (sound) events.AttachAudio(engine);
    PlayFor(&engine, Url(path), [&] {
      std::lock_guard<std::mutex> lock(events.Lock);
      return events.Sizes.size() >= 5 && (!sound || events.AudioChunks >= 5);
    });
    std::lock_guard<std::mutex> lock(events.Lock);
    ASSERT_GE(events.Sizes.size(), 5u);
    EXPECT_EQ(events.Sizes.back(), std::make_pair(160, 120));
    if (sound) {
      EXPECT_EQ(events.AudioRate, 8000);
      EXPECT_EQ(events.AudioChannels, 1);
    }
    EXPECT_EQ(engine.State(), koffmsInit);
    EXPECT_TRUE(events.Errors.empty());
  }
}

TEST_F(FFmpegEngineThreads, LoginAttemptsAndTheMaskedUrlOfAFailure) {
  for (const char* kind : {"basic", "digest"}) {
    SCOPED_TRACE(kind);
    Rtsp.Stop();
    StartRtsp(kind);
    const Integer saved = glLoginAttemptCount.load();
    for (Integer attempts : {3, 1}) {
      glLoginAttemptCount = attempts;
      Recorder events;
      ffm::TKoxFFMPEG engine(nullptr, false);
      events.Attach(engine);
      int prompts = 0;
      std::vector<std::string> failed;
      engine.UserName = "camuser";
      engine.UserPassword = "wrong";
      engine.FOnLogin = [&](TObject*, const std::string& Realm, std::string&, std::string& Pw,
                            bool& Proceed) {
        ++prompts;
        EXPECT_EQ(Realm.find("wrong"), std::string::npos);
        Pw = "still-wrong";
        Proceed = true;
      };
      engine.FOnLoginFailed = [&](TObject*, const std::string& U) { failed.push_back(U); };
      engine.PlayVideo(Url("/mjpeg"));
      EXPECT_EQ(engine.Err.load(), 1);
      EXPECT_EQ(prompts, attempts - 1);
      ASSERT_EQ(failed.size(), 1u);
      EXPECT_EQ(failed[0], Url("/mjpeg"));  // no credentials in it
    }
    glLoginAttemptCount = saved;
    // The right password after a prompt plays.
    Recorder events;
    ffm::TKoxFFMPEG engine(nullptr, false);
    events.Attach(engine);
    engine.FOnLogin = [&](TObject*, const std::string&, std::string& User, std::string& Pw, bool& Proceed) {
      User = "camuser";
      Pw = "campass";
      Proceed = true;
    };
    PlayFor(&engine, Url("/mjpeg"), [&] { return events.Frames.load() >= 2; });
    EXPECT_GE(events.Frames.load(), 2);
  }
}

TEST_F(FFmpegEngineThreads, APasswordWithUrlCharactersLogsIn) {
  StartRtsp("basic p@s:s/w");
  Recorder events;
  ffm::TKoxFFMPEG engine(nullptr, false);
  events.Attach(engine);
  engine.UserName = "camuser";
  engine.UserPassword = "p@s:s/w";
  PlayFor(&engine, Url("/mjpeg"), [&] { return events.Frames.load() >= 2; });
  EXPECT_GE(events.Frames.load(), 2);
}

TEST_F(FFmpegEngineThreads, AbortCutsAnOpenThatIsNeverAnswered) {
  Listener silent;  // accepts connections (the backlog) and never answers
  ffm::TKoxFFMPEG engine(nullptr, false);
  std::atomic<bool> returned{false};
  std::thread player([&] {
    engine.PlayVideo("rtsp://127.0.0.1:" + std::to_string(silent.port) + "/x");
    returned = true;
  });
  ASSERT_TRUE(PumpUntil([&] { return engine.State() == koffmsStarting; }, 10s));
  const auto before = std::chrono::steady_clock::now();
  engine.Abort();
  EXPECT_TRUE(PumpUntil([&] { return returned.load(); }, 10s));
  player.join();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
  EXPECT_EQ(engine.Err.load(), 1);
  // An aborted engine does not play again.
  engine.PlayVideo(Mjpeg25());
  EXPECT_EQ(engine.Err.load(), 1);
}

// The cut-off reads the engine's own clock: with a test clock that leaps
// past 20 s, an open nobody answers ends without Abort.
TEST_F(FFmpegEngineThreads, ABlockingCallWithoutProgressIsCutOffAfterTwentySeconds) {
  Listener silent;
  FakeClock clock;
  ffm::TKoxFFMPEG engine(nullptr, false, &clock);
  std::atomic<bool> returned{false};
  std::thread player([&] {
    engine.PlayVideo("rtsp://127.0.0.1:" + std::to_string(silent.port) + "/x");
    returned = true;
  });
  ASSERT_TRUE(PumpUntil([&] { return engine.State() == koffmsStarting; }, 10s));
  // Each leap is past the limit from any activity stamped before it.
  EXPECT_TRUE(PumpUntil(
      [&] {
        clock.Us += (KoFFmpegInterruptTimeoutMs + 1000) * 1000;
        return returned.load();
      },
      10s));
  player.join();
  EXPECT_FALSE(engine.Terminated());
  EXPECT_NE(engine.Err.load(), 0);
}

TEST_F(FFmpegEngineThreads, TheEngineIsFreedWhileItsQueueDelivers) {
  for (int round = 0; round < 3; ++round) {
    auto engine = std::make_unique<ffm::TKoxFFMPEG>(nullptr, false);  // the system clock
    std::atomic<int> frames{0};
    engine->FOnNewImage = [&](TObject*, TKoxBitmap*) { ++frames; };
    engine->FOnGetAudio = [](TObject*, TMemoryStream*, Integer&, Word, Int64&, Cardinal&, Integer&,
                             TKoBitsPerSample&, Integer&) {};
    std::thread player([&] { engine->PlayVideo(H264Aac()); });
    EXPECT_TRUE(PumpUntil([&] { return frames.load() >= 1 + round; }, 30s));
    engine->Abort();
    player.join();
    engine.reset();
  }
}

}  // namespace
}  // namespace kelvora::test
