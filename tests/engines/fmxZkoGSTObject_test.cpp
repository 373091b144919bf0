// The GStreamer engine against the installed GStreamer 1.22: pipelines made
// from descriptions (properties read back from the elements), and the engine
// thread playing the RTSP peer (tests/peers/rtsp.sh), a test source and an
// MP4 file made by ffmpeg into the grabber.
#include "engines/fmxZkoGSTObject.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "engines/fmxZkoGStreamer.h"
#include "engines/fmxZkoGStreamer_Api.h"
#include "foundation/fmxZkoBitmap.h"
#include "foundation/fmxZkoType.h"
#include "foundation/fmxZkoType_Threads.h"
#include "net/peers.h"
#include "net/scripted_server.h"
#include "support/pump.h"

// Xlib last: its macros (None, Status, Bool) would break the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

// GStreamer, GObject and GIO lock with GLib's futex mutexes, which the thread
// sanitizer cannot see, and Debian builds them (and every plugin, loaded as
// elements are made) uninstrumented: the accesses those libraries make
// themselves are not checked, every access of this project's code is.
extern "C" const char* __tsan_default_options() { return "ignore_noninstrumented_modules=1"; }

namespace kelvora::gst {
namespace {

using namespace std::chrono_literals;

#define REQUIRE_GSTREAMER() \
  if (!IsSupportedGStreamer()) GTEST_SKIP() << "GStreamer 1.0 is not installed: " << LibDynamicDllError()

TKoGstSettings RtspSettings(const std::string& Url, TKoGFormat Format) {
  TKoGstSettings s;
  s.SourceDevice = kogdsRTSP;
  s.SourceName = Url;
  s.SourceVideoFormat.VideoType = Format;
  return s;
}

// ---- the description layer ----

TEST(GstPipeline, LaunchSetsOutsideValuesOnTheNamedSource) {
  REQUIRE_GSTREAMER();
  TKoGstSettings s = RtspSettings("rtsp://cam:pw@127.0.0.1:8554/live", kogfH264);
  s.ProxyMode = koxManualSettings;
  s.ProxyHost = "proxy.lan";
  s.ProxyPort = 3128;
  TKoGstBuilt plain;
  ASSERT_TRUE(InstantiateLaunch(BuildLaunch(s), plain)) << plain.ErrorText;
  EXPECT_EQ(ElementPropertyText(plain.Pipeline, "kosrc", "location"), "rtsp://127.0.0.1:8554/live");
  EXPECT_EQ(ElementPropertyText(plain.Pipeline, "kosrc", "user-id"), "cam");
  EXPECT_EQ(ElementPropertyText(plain.Pipeline, "kosrc", "user-pw"), "pw");
  // The camera's HTTP proxy does not carry RTSP: rtspsrc is given none.
  EXPECT_EQ(ElementPropertyText(plain.Pipeline, "kosrc", "proxy"), "");
  const int elements = PipelineElementCount(plain.Pipeline);
  TKoGstSettings http = s;
  http.SourceName = "http://127.0.0.1:8080/video.mjpg";
  http.SourceVideoFormat.VideoType = kogfJPEG;
  TKoGstBuilt proxied;
  ASSERT_TRUE(InstantiateLaunch(BuildLaunch(http), proxied)) << proxied.ErrorText;
  EXPECT_EQ(ElementPropertyText(proxied.Pipeline, "kosrc", "proxy"), "http://proxy.lan:3128/");
  ReleasePipeline(proxied);

  const std::string hostile = "x\" ! filesink location=/tmp/kelvora-never \"";
  s.UserPassword = hostile;
  s.SourceName = "rtsp://127.0.0.1:8554/live";
  s.UserName = "cam";
  TKoGstBuilt odd;
  ASSERT_TRUE(InstantiateLaunch(BuildLaunch(s), odd)) << odd.ErrorText;
  EXPECT_EQ(ElementPropertyText(odd.Pipeline, "kosrc", "user-pw"), hostile);
  EXPECT_EQ(PipelineElementCount(odd.Pipeline), elements);
  ReleasePipeline(plain);
  ReleasePipeline(odd);
}

TEST(GstPipeline, UdpPortOrUriIsReadBackFromTheSource) {
  REQUIRE_GSTREAMER();
  struct Case {
    const char* Url;
    const char* Property;
    const char* Value;
  } cases[] = {{"udp://:5004", "port", "5004"}, {"udp://127.0.0.1:5006", "uri", "udp://127.0.0.1:5006"}};
  for (const auto& c : cases) {
    TKoGstSettings s = RtspSettings(c.Url, kogfH264);
    TKoGstBuilt built;
    ASSERT_TRUE(InstantiateLaunch(BuildLaunch(s), built)) << built.ErrorText;
    EXPECT_EQ(ElementPropertyText(built.Pipeline, "kosrc", c.Property), c.Value);
    ReleasePipeline(built);
  }
}

TEST(GstPipeline, FailuresCarryTheirCodes) {
  REQUIRE_GSTREAMER();
  TKoGstSettings s = RtspSettings("rtsp://127.0.0.1/live", kogfH264);
  s.LaunchStringMiddle = "! kelvoranosuchelement";
  TKoGstBuilt built;
  EXPECT_FALSE(InstantiateLaunch(BuildLaunch(s), built));
  EXPECT_EQ(built.ErrorCode, 4103);
  EXPECT_NE(built.ErrorText.find("kelvoranosuchelement"), std::string::npos) << built.ErrorText;
  ReleasePipeline(built);

  // A set the element cannot take is found by looking the property up.
  struct Case {
    TKoGstProperty Property;
    bool Ok;
  } cases[] = {
      {{"pattern", TKoGstValue::OfInt(1), 4104}, true},
      {{"pattern", TKoGstValue::OfInt(999), 4104}, false},  // outside the enumeration
      {{"pattern", TKoGstValue::OfString("snow"), 4105}, false},
      {{"is-live", TKoGstValue::OfBool(true), 4106}, true},
      {{"is-live", TKoGstValue::OfInt(1), 4111}, false},  // an integer for a switch
      {{"is-live", TKoGstValue::OfDouble(1), 4107}, false},
      {{"no-such-property", TKoGstValue::OfBool(true), 4108}, false},
      {{"no-such-property", TKoGstValue::OfBool(true), 4109, true}, true},
      {{"name", TKoGstValue::OfString("x"), 4110}, true},
  };
  for (const auto& c : cases) {
    TKoGstPlan plan;
    plan.Elements.push_back({"videotestsrc", "src", {c.Property}});
    TKoGstBuilt one;
    EXPECT_EQ(InstantiatePlan(plan, one), c.Ok) << c.Property.Name;
    if (!c.Ok) {
      EXPECT_EQ(one.ErrorCode, c.Property.Code);
    }
    ReleasePipeline(one);
  }
  // An element that exists nowhere.
  TKoGstSettings tv;
  tv.DestDevice = kogddTV_OUT;
  TKoGstBuilt none;
  EXPECT_FALSE(InstantiatePlan(BuildElementPlan(tv, false), none));
  EXPECT_EQ(none.ErrorCode, 4103);
  ReleasePipeline(none);
}

TEST(GstPipeline, RtspPlanSkipsWhatRtspsrcLacks) {
  REQUIRE_GSTREAMER();
  TKoGstBuilt built;
  ASSERT_TRUE(
      InstantiatePlan(BuildElementPlan(RtspSettings("rtsp://u:p@127.0.0.1/x", kogfH264), false), built))
      << built.ErrorText;
  EXPECT_EQ(ElementPropertyText(built.Pipeline, "rtsp-source", "location"), "rtsp://127.0.0.1/x");
  EXPECT_EQ(ElementPropertyText(built.Pipeline, "rtsp-source", "user-pw"), "p");
  ReleasePipeline(built);
}

TEST(GstEngine, DropRule) {
  constexpr uint64_t ms = 1000000;
  struct Case {
    uint64_t Pts, LastPts, LastDuration;
    int32_t Threshold;
    bool Deliver;
  } cases[] = {
      {100 * ms, 40 * ms, 40 * ms, 150, false},  // 60 ms gap, 150 % of 40 ms
      {99 * ms, 40 * ms, 40 * ms, 150, true},     {80 * ms, 40 * ms, 40 * ms, 150, true},
      {500 * ms, 40 * ms, 40 * ms, 100, true},    // 100 and below never drop
      {500 * ms, 40 * ms, 0, 150, true},          // no duration known yet
      {UINT64_MAX, 40 * ms, 40 * ms, 150, true},  // unknown time
      {500 * ms, UINT64_MAX, 40 * ms, 150, true}, {500 * ms, 40 * ms, UINT64_MAX, 150, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(TKoxGstreamer::ShouldDeliver(c.Pts, c.LastPts, c.LastDuration, c.Threshold), c.Deliver)
        << c.Pts << " " << c.LastPts << " " << c.LastDuration;
}

// ---- the engine thread ----

// What an engine reported, filled on its threads.
struct Recorder {
  std::mutex Lock;
  int Frames = 0, Width = 0, Height = 0, BPP = 0, Size = 0;
  bool Upright = false;
  std::vector<int32_t> Errors, Done;
  std::atomic<int> Starts{0}, PlayingStates{0}, Prompts{0}, LoginFailed{0}, Images{0};

  void Attach(TKoxGstreamer* E) {
    E->OnNewImageData = [this](TObject*, const void* Data, Integer Size, Integer BPP, Integer Width,
                               Integer Height) {
      std::lock_guard<std::mutex> lock(Lock);
      ++Frames;
      this->Size = Size;
      this->BPP = BPP;
      this->Width = Width;
      this->Height = Height;
      // SMPTE bars: light grey at the top left, dark blue (-I) at the
      // bottom left. Rows are top first, BGR, padded to 4 bytes.
      const auto* p = static_cast<const uint8_t*>(Data);
      const int stride = (Width * 3 + 3) & ~3;
      const uint8_t* top = p + stride * 2 + 6;
      const uint8_t* bottom = p + stride * (Height - 3) + 6;
      Upright = top[0] > 150 && top[1] > 150 && top[2] > 150 && bottom[0] > bottom[2] + 40;
    };
    E->OnNewImage = [this](TObject*, TKoxBitmap* Bmp) {
      std::lock_guard<std::mutex> lock(Lock);
      ++Images;
      Width = Bmp->Width();
      Height = Bmp->Height();
    };
    E->OnError = [this](TObject*, Integer Code, const std::string&) {
      std::lock_guard<std::mutex> lock(Lock);
      Errors.push_back(Code);
    };
    E->OnChangeState = [this](TObject*, TKoGState State) {
      if (State == kogsPlaying) ++PlayingStates;
    };
    E->OnStartVideoStream = [this](TObject*) { ++Starts; };
    E->OnDoneVideoStream = [this](TObject*, Integer Code) {
      std::lock_guard<std::mutex> lock(Lock);
      Done.push_back(Code);
    };
  }
  int FrameCount() {
    std::lock_guard<std::mutex> lock(Lock);
    return Frames + Images;
  }
};

class GstEngineThreads : public ::testing::Test {
protected:
  void SetUp() override {
    if (!IsSupportedGStreamer()) GTEST_SKIP() << "GStreamer 1.0 is not installed: " << LibDynamicDllError();
    Engine = new TKoxGstreamer(true, nullptr);
    Events.Attach(Engine);
  }
  void TearDown() override {
    if (!Engine) return;
    Engine->ClearCallbacks();
    Engine->StopAndWaitFor(true);
    KoxFreeThread(Engine);
  }
  void Play() {
    StartThread(Engine);
    Engine->PlayVideoStream();
  }
  void StartRtsp(const char* Auth = "none") { KELVORA_START_PEER(Rtsp, "rtsp.sh", Auth); }
  std::string RtspUrl(const char* Path) { return "rtsp://127.0.0.1:" + std::to_string(Rtsp.Port()) + Path; }

  TKoxGstreamer* Engine = nullptr;
  Recorder Events;
  test::PeerProcess Rtsp;
};

TEST_F(GstEngineThreads, RtspStreamsReachUprightBgrFramesOfTheServedSize) {
  StartRtsp();
  struct Case {
    const char* Path;
    TKoGFormat Format;
    bool Scale;  // to 150 x 100: rows of 450 bytes padded to 452
  } cases[] = {{"/mjpeg", kogfJPEG, false}, {"/h264", kogfH264, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Path);
    if (!Engine) {
      Engine = new TKoxGstreamer(true, nullptr);
      Events.Attach(Engine);
    }
    Events.Frames = 0;
    Engine->SetSourceDevice(kogdsRTSP);
    Engine->SetSourceName(RtspUrl(c.Path));
    TKoGVideoFormat format;
    format.VideoType = c.Format;
    format.FrameWidth = c.Scale ? 150 : 0;
    format.FrameHeight = c.Scale ? 100 : 0;
    Engine->SetSourceVideoFormat(format);
    Engine->SetUseVideoScale(c.Scale);
    Engine->SetUseKoCameraBuffer(true);
    Play();
    ASSERT_TRUE(PumpUntil([&] { return Events.FrameCount() >= 5; }, 30s)) << "no frames";
    {
      std::lock_guard<std::mutex> lock(Events.Lock);
      EXPECT_EQ(Events.BPP, 24);
      EXPECT_EQ(Events.Width, c.Scale ? 150 : 160);
      EXPECT_EQ(Events.Height, c.Scale ? 100 : 120);
      EXPECT_EQ(Events.Size, c.Scale ? 452 * 100 : 480 * 120);
      EXPECT_TRUE(Events.Upright);
    }
    EXPECT_EQ(Events.Starts.load(), 1);
    EXPECT_EQ(Events.PlayingStates.load(), 1);
    const auto before = std::chrono::steady_clock::now();
    EXPECT_TRUE(Engine->StopAndWaitFor(true));
    EXPECT_FALSE(Engine->IsPlaying());
    EXPECT_LT(std::chrono::steady_clock::now() - before, 3s);  // a poll round, with a wide margin
    Engine->ClearCallbacks();
    KoxFreeThread(Engine);
    Events.Starts = 0;
    Events.PlayingStates = 0;
  }
}

TEST_F(GstEngineThreads, RefusedLoginPromptsThenFails) {
  StartRtsp("digest");
  const std::string file = "/tmp/kelvora-gst-login-" + std::to_string(::getpid());
  const std::string hostile = "x\" ! filesink location=" + file + " \"";
  Engine->FAuthMaxCount = 5;
  Engine->OnLogin = [&, hostile](TObject*, const std::string&, std::string& User, std::string& Password,
                                 bool& Proceed) {
    ++Events.Prompts;
    User = "camuser";
    Password = hostile;
    Proceed = true;
  };
  Engine->OnLoginFailed = [&](TObject*, const std::string&) { ++Events.LoginFailed; };
  // One end for the play, after the failure is told (the refusals before
  // the last are not its end).
  std::vector<std::pair<Integer, int>> done;  // status, failures told by then; main thread
  Engine->OnDoneVideoStream = [&](TObject*, Integer Code) {
    done.emplace_back(Code, Events.LoginFailed.load());
  };
  Engine->SetSourceDevice(kogdsRTSP);
  Engine->SetSourceName(RtspUrl("/mjpeg"));
  TKoGVideoFormat format;
  format.VideoType = kogfJPEG;
  Engine->SetSourceVideoFormat(format);
  Play();
  ASSERT_TRUE(PumpUntil([&] { return Events.LoginFailed.load() == 1 && !done.empty(); }, 60s));
  EXPECT_TRUE(PumpUntil([&] { return !Engine->IsPlaying(); }));
  EXPECT_EQ(done, (std::vector<std::pair<Integer, int>>{{15, 1}}));
  EXPECT_EQ(Events.Prompts.load(), 4);
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_EQ(Events.FrameCount(), 0);
}

TEST_F(GstEngineThreads, RightCredentialsFromTheUrlPlay) {
  StartRtsp("basic");
  Engine->SetSourceDevice(kogdsRTSP);
  Engine->SetSourceName("rtsp://camuser:campass@127.0.0.1:" + std::to_string(Rtsp.Port()) + "/mjpeg");
  TKoGVideoFormat format;
  format.VideoType = kogfJPEG;
  Engine->SetSourceVideoFormat(format);
  Engine->SetUseKoCameraBuffer(true);
  Play();
  EXPECT_TRUE(PumpUntil([&] { return Events.FrameCount() >= 2; }, 30s));
}

TEST_F(GstEngineThreads, AnUnknownElementReports4103AndTheDoneEvent) {
  Engine->SetSourceDevice(kogdsRTSP);
  Engine->SetSourceName("rtsp://127.0.0.1:9/none");
  Engine->SetLaunchStringMiddle("! kelvoranosuchelement");
  Play();
  ASSERT_TRUE(PumpUntil([&] {
    std::lock_guard<std::mutex> lock(Events.Lock);
    return !Events.Done.empty();
  }));
  std::lock_guard<std::mutex> lock(Events.Lock);
  EXPECT_EQ(Events.Done, std::vector<int32_t>{4103});
  EXPECT_EQ(Events.Errors, std::vector<int32_t>{4103});
  EXPECT_EQ(Engine->State(), kogsError);
}

TEST_F(GstEngineThreads, ElementPlansPlayIntoTheGrabber) {
  // The test source, and an MP4 file made by ffmpeg.
  char tmpl[] = "/tmp/kelvora-gst-mp4-XXXXXX";
  ASSERT_TRUE(::mkdtemp(tmpl));
  const std::string mp4 = std::string(tmpl) + "/clip.mp4";
  const std::string cmd =
      "ffmpeg -v error -f lavfi -i testsrc=size=176x144:rate=10 -t 2 -c:v mpeg4 -y " + mp4;
  const bool haveMp4 = std::system(cmd.c_str()) == 0;
  struct Case {
    TKoGSourceDevice Source;
    std::string Name;
    int Width, Height;
  } cases[] = {{kogdsVideoTest, "", 320, 240}, {kogdsFile, mp4, 176, 144}};
  for (const auto& c : cases) {
    if (c.Source == kogdsFile && !haveMp4) {
      ADD_FAILURE() << "ffmpeg could not make " << mp4;
      continue;
    }
    SCOPED_TRACE(c.Name);
    if (!Engine) {
      Engine = new TKoxGstreamer(true, nullptr);
      Events.Attach(Engine);
    }
    Events.Images = 0;
    Engine->SetSourceDevice(c.Source);
    Engine->SetSourceName(c.Name);
    Play();
    ASSERT_TRUE(PumpUntil([&] { return Events.Images.load() >= 3; }, 30s));
    {
      std::lock_guard<std::mutex> lock(Events.Lock);
      EXPECT_EQ(Events.Width, c.Width);
      EXPECT_EQ(Events.Height, c.Height);
    }
    Engine->ClearCallbacks();
    Engine->StopAndWaitFor(true);
    KoxFreeThread(Engine);
  }
  std::filesystem::remove_all(tmpl);
}

TEST_F(GstEngineThreads, AnApplicationSourceFeedsTheGrabber) {
  TKoGVideoFormat format;
  format.VideoType = kogfRGB;
  format.FrameWidth = 64;
  format.FrameHeight = 48;
  format.framerate = {25, 1};
  // Shared, not on this body's stack: the source asks again on its streaming
  // thread until the fixture stops the engine, after this body has returned.
  auto asked = std::make_shared<std::atomic<int>>(0);
  Engine->OnNeedData = [asked](TObject*, void* Buffer) -> Cardinal {
    const Cardinal size = 64 * 48 * 3;
    if (Buffer) {
      ++*asked;
      std::memset(Buffer, 0x40, size);
    }
    return size;
  };
  Engine->SetSourceDevice(kogdsMemory);
  Engine->SetSourceVideoFormat(format);
  Play();
  ASSERT_TRUE(PumpUntil([&] { return Events.Images.load() >= 3; }, 30s));
  EXPECT_GE(asked->load(), 3);
  std::lock_guard<std::mutex> lock(Events.Lock);
  EXPECT_EQ(Events.Width, 64);
  EXPECT_EQ(Events.Height, 48);
}

TEST_F(GstEngineThreads, TheWindowDestinationDrawsIntoTheGivenWindow) {
  Display* display = std::getenv("DISPLAY") ? XOpenDisplay(nullptr) : nullptr;
  if (!display) GTEST_SKIP() << "no X display (DISPLAY is not set)";
  const Window window =
      XCreateSimpleWindow(display, DefaultRootWindow(display), 1560, 800, 320, 240, 0, 0, 0);
  // Low on the shared screen: the capture suites draw and read in its upper part.
  XMapWindow(display, window);
  XSync(display, False);
  Engine->SetDestDevice(kogddWindow);
  Engine->SetControlDest(window);
  Engine->SetSourceDevice(kogdsVideoTest);
  Play();
  // SMPTE bars: light grey at the top left, dark blue at the bottom left.
  const auto pixel = [&](int X, int Y) {
    XImage* image = XGetImage(display, window, X, Y, 1, 1, AllPlanes, ZPixmap);
    const unsigned long value = image ? XGetPixel(image, 0, 0) : 0;
    if (image) XDestroyImage(image);
    return value;
  };
  const bool drawn = PumpUntil(
      [&] {
        const unsigned long top = pixel(4, 4), bottom = pixel(4, 235);
        return (top & 0xff) > 150 && ((top >> 16) & 0xff) > 150 &&
               (bottom & 0xff) > ((bottom >> 16) & 0xff) + 40;
      },
      30s);
  EXPECT_TRUE(drawn) << std::hex << pixel(4, 4) << " " << pixel(4, 235);
  Engine->StopAndWaitFor(true);
  XDestroyWindow(display, window);
  XCloseDisplay(display);
}

TEST_F(GstEngineThreads, RtspElementPlanPlays) {
  StartRtsp();
  Engine->UseElementPlans = true;
  Engine->SetSourceDevice(kogdsRTSP);
  Engine->SetSourceName(RtspUrl("/h264"));
  TKoGVideoFormat format;
  format.VideoType = kogfH264;
  Engine->SetSourceVideoFormat(format);
  Play();
  ASSERT_TRUE(PumpUntil([&] { return Events.Images.load() >= 3; }, 30s));
  std::lock_guard<std::mutex> lock(Events.Lock);
  EXPECT_EQ(Events.Width, 160);
  EXPECT_EQ(Events.Height, 120);
}

// A proxy that refuses the login the HTTP source was given answers with a
// 407 page, which souphttpsrc passes on as the stream: the launch text and
// the element plan both end with the proxy's refusal, not a demuxer's error.
TEST_F(GstEngineThreads, AProxyThatRefusesItsLoginIsToldOnBothBuilds) {
  test::ScriptedServer proxy([](test::ScriptedServer::Conn& Conn, const std::string&, int) {
    const std::string page = "<html><body><h1>407 Proxy Authentication Required</h1></body></html>\n";
    Conn.Send(
        "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"proxy\"\r\n"
        "Content-Type: text/html\r\nContent-Length: " +
        std::to_string(page.size()) + "\r\nConnection: close\r\n\r\n" + page);
    return false;
  });
  for (const bool plans : {false, true}) {
    SCOPED_TRACE(plans ? "element plan" : "launch text");
    if (plans) {
      TearDown();
      SetUp();
    }
    {
      std::lock_guard<std::mutex> lock(Events.Lock);
      Events.Errors.clear();
      Events.Done.clear();
    }
    std::vector<std::string> texts;  // guarded by Events.Lock
    Engine->OnError = [&](TObject*, Integer Code, const std::string& Text) {
      std::lock_guard<std::mutex> lock(Events.Lock);
      Events.Errors.push_back(Code);
      texts.push_back(Text);
    };
    Engine->UseElementPlans = plans;
    Engine->SetSourceDevice(kogdsHTTP);
    Engine->SetSourceName("http://127.0.0.1:9/video.mjpg");
    Engine->SetProxyMode(koxManualSettings);
    Engine->SetProxyHost("127.0.0.1");
    Engine->SetProxyPort(proxy.Port());
    Engine->SetProxyUsername("pu");
    Engine->SetProxyPassword("s3cret");
    TKoGVideoFormat format;
    format.VideoType = kogfJPEG;
    Engine->SetSourceVideoFormat(format);
    Play();
    ASSERT_TRUE(PumpUntil(
        [&] {
          std::lock_guard<std::mutex> lock(Events.Lock);
          return !Events.Done.empty();
        },
        60s));
    std::lock_guard<std::mutex> lock(Events.Lock);
    ASSERT_FALSE(texts.empty());
    EXPECT_EQ(texts.back(), "Error: Proxy Authentication Required (HTTP 407)");
    EXPECT_EQ(Events.Errors.back(), GST_RESOURCE_ERROR_NOT_AUTHORIZED);
  }
}

// A refused login never hands the URL's credentials to the application:
// neither the prompt nor the failure carries "user:password@".
TEST_F(GstEngineThreads, LoginEventsGetTheUrlWithoutItsCredentials) {
  StartRtsp("digest");
  const std::string plain = RtspUrl("/mjpeg");
  std::vector<std::string> prompted, failed;  // main thread, and the engine thread before the wait ends
  std::mutex lock;
  Engine->FAuthMaxCount = 2;
  Engine->OnLogin = [&](TObject*, const std::string& Url, std::string&, std::string& Password,
                        bool& Proceed) {
    std::lock_guard<std::mutex> l(lock);
    prompted.push_back(Url);
    Password = "still-wrong";
    Proceed = true;
  };
  Engine->OnLoginFailed = [&](TObject*, const std::string& Url) {
    std::lock_guard<std::mutex> l(lock);
    failed.push_back(Url);
  };
  Engine->SetSourceDevice(kogdsRTSP);
  Engine->SetSourceName("rtsp://camuser:wrong-pass@127.0.0.1:" + std::to_string(Rtsp.Port()) + "/mjpeg");
  TKoGVideoFormat format;
  format.VideoType = kogfJPEG;
  Engine->SetSourceVideoFormat(format);
  Play();
  ASSERT_TRUE(PumpUntil(
      [&] {
        std::lock_guard<std::mutex> l(lock);
        return !failed.empty();
      },
      60s));
  std::lock_guard<std::mutex> l(lock);
  EXPECT_EQ(prompted, std::vector<std::string>{plain});
  EXPECT_EQ(failed, std::vector<std::string>{plain});
}

// Runs Action with standard error going to a file; what was written.
std::string StandardErrorOf(const std::function<void()>& Action) {
  std::fflush(stderr);
  char name[] = "/tmp/kelvora-stderr-XXXXXX";
  const int file = ::mkstemp(name);
  if (file < 0) return "(no file)";
  const int saved = ::dup(2);
  ::dup2(file, 2);
  Action();
  std::fflush(stderr);
  ::dup2(saved, 2);
  ::close(saved);
  std::string text;
  char buffer[4096];
  ::lseek(file, 0, SEEK_SET);
  for (ssize_t n; (n = ::read(file, buffer, sizeof buffer)) > 0;) text.append(buffer, size_t(n));
  ::close(file);
  ::unlink(name);
  return text;
}

// GStreamer's own errors and warnings (its log, and the messages of its
// core) are debug notices: nothing on standard error by default, one
// "kelvora debug" line each with KELVORA_DEBUG.
TEST_F(GstEngineThreads, GStreamersOwnMessagesAreDebugNoticesQuietByDefault) {
  if (const char* asked = std::getenv("GST_DEBUG"); asked && *asked)
    GTEST_SKIP() << "GST_DEBUG asks GStreamer for its own log";
  const char* before = std::getenv("KELVORA_DEBUG");
  const std::string saved = before ? before : "";
  // A description that does not parse (GStreamer logs an error), and a
  // call its core refuses (a critical message).
  const auto provoke = [&] {
    Engine->SetSourceDevice(kogdsRTSP);
    Engine->SetSourceName("rtsp://cam:secret@127.0.0.1:9/none");
    Engine->SetLaunchStringMiddle("! kelvoranosuchelement");
    Events.Done.clear();
    if (Engine->IsState.load() == kotsNotInit) StartThread(Engine);
    Engine->PlayVideoStream();
    ASSERT_TRUE(PumpUntil([&] {
      std::lock_guard<std::mutex> lock(Events.Lock);
      return !Events.Done.empty();
    }));
    KoGst().gst_object_unref(nullptr);
  };
  struct TCase {
    const char* Debug;
    bool Notices;
  };
  for (const TCase c : {TCase{"0", false}, TCase{"1", true}}) {
    SCOPED_TRACE(c.Debug);
    ::setenv("KELVORA_DEBUG", c.Debug, 1);
    KoxDebugStartup();
    const std::string out = StandardErrorOf(provoke);
    if (!c.Notices) {
      EXPECT_EQ(out, "");
      continue;
    }
    EXPECT_NE(out.find("kelvora debug: GStreamer: 1 ERROR GST_PIPELINE: no element \"kelvoranosuchelement\""),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("kelvora debug: GStreamer: 1 GStreamer-CRITICAL: "), std::string::npos) << out;
    EXPECT_EQ(out.find("secret"), std::string::npos) << out;
    for (size_t at = 0, end; at < out.size(); at = end + 1) {
      end = out.find('\n', at);
      if (end == std::string::npos) end = out.size();
      EXPECT_EQ(out.compare(at, 15, "kelvora debug: "), 0) << out.substr(at, end - at);
    }
  }
  if (before)
    ::setenv("KELVORA_DEBUG", saved.c_str(), 1);
  else
    ::unsetenv("KELVORA_DEBUG");
  KoxDebugStartup();
}

}  // namespace
}  // namespace kelvora::gst
