// The camera's timed producers: pacing and play/pause without a display, the
// user producer painting frames, a form painted offscreen, and desktop
// capture against the test command's Xvfb (skipped without one). This suite
// draws in the band y >= 300 of the root.
#include "camera/fmxZkoDesktop.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include <cmath>
#include <limits>
#include <mutex>
#include <thread>

#include "camera/camera_support.h"
#include "camera/fmxZkoUserVideoPlayer.h"
#include "fmx/Forms.h"
#include "support/pump.h"
#include "support/x11_draw.h"

namespace kelvora {
namespace {

using camtest::TCameraRig;
using camtest::TCamViewDouble;
using xtest::Pattern;
using xtest::TXDraw;

TEST(KoxFrameInterval, RateToIntervalAndIgnoredRates) {
  const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
  struct Case {
    double Rate;
    Integer Expected;
  };
  for (const Case c :
       {Case{25, 40}, Case{30, 33}, Case{1000, 1}, Case{5000, 1}, Case{400, 2}, Case{1.0 / 3, 3000},
        Case{0, 77}, Case{-1, 77}, Case{nan, 77}, Case{inf, 77}, Case{1e-300, INT32_MAX}}) {
    SCOPED_TRACE(c.Rate);
    EXPECT_EQ(KoxFrameInterval(c.Rate, 77), c.Expected);
  }
}

TEST(KoxFrameInterval, ProductionTimeIsTakenOffTheNextWait) {
  EXPECT_EQ(KoxNextFrameWait(40, 0), 40);
  EXPECT_EQ(KoxNextFrameWait(40, 30), 10);
  EXPECT_EQ(KoxNextFrameWait(40, 39), 1);
  EXPECT_EQ(KoxNextFrameWait(40, 500), 1);
  EXPECT_EQ(KoxNextFrameWait(int64_t(1) << 40, 1), (int64_t(1) << 40) - 1);
}

TEST(KoxAreaAverage, HalvingAveragesEachBlockAndThirdsWeighCoverage) {
  // 4 x 2 to 2 x 1: each output the mean of a 2 x 2 block, rounded.
  const uint32_t src[8] = {0xFF000000, 0xFF000003, 0xFF0000FF, 0xFF0000FF,
                           0xFF000001, 0xFF000002, 0xFF000001, 0xFF000000};
  uint32_t dst[2] = {};
  KoxAreaAverage(src, 4, 2, 4, dst, 2, 1);
  EXPECT_EQ(dst[0], 0xFF000002u);  // (0 + 3 + 1 + 2) / 4 = 1.5, rounded up
  EXPECT_EQ(dst[1], 0xFF000080u);  // (255 + 255 + 1 + 0) / 4 = 127.75
  // 3 to 2: the middle pixel counts half for each output.
  const uint32_t row[3] = {0xFF000000, 0xFF000090, 0xFF0000F0};
  KoxAreaAverage(row, 3, 1, 3, dst, 2, 1);
  EXPECT_EQ(dst[0], 0xFF000030u);  // (0 + 0.5 * 144) / 1.5 = 48
  EXPECT_EQ(dst[1], 0xFF0000D0u);  // (0.5 * 144 + 240) / 1.5 = 208
}

// ---- the user producer (no display needed) ----

class UserProducer : public ::testing::Test {
protected:
  void SetUp() override {
    Rig.Camera->SetFramePerSec(100);
    Rig.Add(&View);
    Rig.Camera->OnVideoStart = [this](TObject*) { ++Begins; };
    Rig.Camera->SetOnStartVideoStream([this](TObject*) { ++Starts; });
  }
  void TearDown() override {
    Rig.Camera->OnNewImage = nullptr;
    Rig.Camera->SetOnStartVideoStream(nullptr);
  }
  TKoUserVideoPlayer* Producer() { return Rig.Camera->UserProducer(); }
  // Before the rig: its camera's threads write them until it is freed.
  std::atomic<int> Painted{0}, PaintW{-1}, PaintH{-1};
  std::atomic<bool> OffMain{false};
  int Begins = 0, Starts = 0;  // main thread
  TCamViewDouble View;
  TCameraRig Rig;
};

TEST_F(UserProducer, FramesAreThePaintedSizeAndPaintedOnTheProducerThread) {
  struct Case {
    TKoVideoResolution Res;
    int W, H;
  };
  for (const Case c : {Case{ko320_240, 320, 240}, Case{koDefault, 0, 0}}) {
    SCOPED_TRACE(c.W);
    Rig.Camera->InitDevice(kodtUserData, kovfMJPEG);
    ASSERT_NE(Producer(), nullptr);
    // The user producer takes the resolution; the camera's own stays.
    Rig.Camera->SetVideoResolution(c.Res);
    Painted = 0;
    Rig.Camera->OnNewImage = [this](TObject*, TKoxBitmap* Bmp) {
      OffMain = !TThread::IsMainThread();
      PaintW = Bmp->Width();
      PaintH = Bmp->Height();
      Bmp->FillData(0x40);
      ++Painted;
    };
    Rig.Camera->PlayVideoStream();
    EXPECT_TRUE(Rig.Camera->IsVideoPlaying());
    ASSERT_TRUE(PumpUntil([&] { return Painted >= 3; }));
    EXPECT_TRUE(OffMain);
    EXPECT_EQ(PaintW, c.W);
    EXPECT_EQ(PaintH, c.H);
    if (c.W) {
      ASSERT_TRUE(PumpUntil([&] { return View.Frames >= 2; }));
      EXPECT_EQ(View.Width, c.W);
      EXPECT_EQ(View.Height, c.H);
    }
    Rig.Camera->Abort();
    Rig.Camera->WaitForVideo();  // returns once the producer stopped
    EXPECT_FALSE(Rig.Camera->IsVideoPlaying());
    Rig.Camera->ResetAbort();
  }
}

// The picture table's producer column: brightness, contrast and flip go to
// the producer and are read back from it; saturation and hue read 0.
TEST_F(UserProducer, PictureSettingsGoToTheProducerAndReadBackFromIt) {
  Rig.Camera->InitDevice(kodtUserData, kovfMJPEG);
  ASSERT_NE(Producer(), nullptr);
  Rig.Camera->SetBrightness(30);
  Rig.Camera->SetContrast(-20);
  EXPECT_EQ(Producer()->Brightness(), 30);
  EXPECT_EQ(Producer()->Contrast(), -20);
  EXPECT_EQ(Rig.Camera->GetBrightness(), 30);
  EXPECT_EQ(Rig.Camera->GetContrast(), -20);
  EXPECT_EQ(Rig.Camera->GetSaturation(), 0);
  EXPECT_EQ(Rig.Camera->GetHue(), 0);
  EXPECT_TRUE(Rig.Camera->SetFlipHorizontallyFlipVertically(true, false));
  EXPECT_TRUE(Producer()->GetFlipHorizontally());
  EXPECT_FALSE(Producer()->GetFlipVertically());
  EXPECT_TRUE(Rig.Camera->GetFlipHorizontally());
  EXPECT_FALSE(Rig.Camera->GetFlipVertically());
}

TEST_F(UserProducer, StopPausesAndPlayResumesOnTheSameThreadWithBothStartEvents) {
  Rig.Camera->InitDevice(kodtUserData, kovfMJPEG);
  Rig.Camera->OnNewImage = [this](TObject*, TKoxBitmap*) { ++Painted; };
  TKoUserVideoPlayer* p = Producer();
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    const int before = Painted;
    Rig.Camera->PlayVideoStream();
    EXPECT_EQ(Begins, round);
    EXPECT_EQ(Starts, round);
    EXPECT_TRUE(p->IsVideoPlaying());
    ASSERT_TRUE(PumpUntil([&] { return Painted >= before + 2; }));
    Rig.Camera->Abort();
    EXPECT_FALSE(p->IsVideoPlaying());
    EXPECT_EQ(Rig.StreamEnds, std::vector<Integer>(size_t(round), 0));
    Rig.Camera->ResetAbort();
  }
  EXPECT_EQ(Producer(), p);
  EXPECT_FALSE(p->IsFinished());
}

TEST_F(UserProducer, AFrameDueWhileStopRunsIsSkippedAndTheProducerResumes) {
  Rig.Camera->InitDevice(kodtUserData, kovfMJPEG);
  Rig.Camera->OnNewImage = [this](TObject*, TKoxBitmap*) { ++Painted; };
  TKoUserVideoPlayer* p = Producer();
  Rig.Camera->PlayVideoStream();
  ASSERT_TRUE(PumpUntil([&] { return Painted >= 1; }));
  // Inside Stop (Aborting set) a frame is made due and taken by the loop.
  p->OnEndVideoStream = [p](TObject*, Integer) {
    p->RunVideo();
    SpinUntil([p] { return !p->Event->IsSet(); });
  };
  Rig.Camera->Abort();
  p->OnEndVideoStream = nullptr;
  Rig.Camera->ResetAbort();
  EXPECT_FALSE(p->IsFinished());
  const int before = Painted;
  Rig.Camera->PlayVideoStream();
  ASSERT_TRUE(PumpUntil([&] { return Painted >= before + 2; }));
}

TEST_F(UserProducer, RatesSetTheIntervalAndBadRatesAreIgnored) {
  Rig.Camera->InitDevice(kodtUserData, kovfMJPEG);
  TKoUserVideoPlayer* p = Producer();
  p->SetFramePerSec(25);
  EXPECT_EQ(p->Interval(), 40);
  for (const double bad : {0.0, -1.0, std::numeric_limits<double>::quiet_NaN()}) {
    p->SetFramePerSec(bad);
    EXPECT_EQ(p->Interval(), 40);
  }
  Rig.Camera->SetFramePerSec(30);
  EXPECT_EQ(p->Interval(), 33);
}

TEST_F(UserProducer, FramesComeAtTheRateOverASpan) {
  Rig.Camera->SetFramePerSec(50);  // 20 ms
  Rig.Camera->InitDevice(kodtUserData, kovfMJPEG);
  std::atomic<Int64> first{0}, last{0};
  Rig.Camera->OnNewImage = [&](TObject*, TKoxBitmap*) {
    const Int64 now = KoxGetTickCount();
    if (Painted++ == 0) first = now;
    last = now;
  };
  Rig.Camera->PlayVideoStream();
  ASSERT_TRUE(PumpUntil([&] { return Painted >= 26; }));
  Rig.Camera->Abort();
  // 25 intervals: never shorter than paced, and not stalled.
  const Int64 span = last - first;
  EXPECT_GE(span, 25 * 20 - 25);
  EXPECT_LT(span, 25 * 20 * 8);
}

// A form painted offscreen reaches the frame; it paints on the main thread.
class TPaintedForm : public TForm {
public:
  using TForm::TForm;
  std::atomic<int> Paints{0};
  std::atomic<bool> OffMain{false};

protected:
  void Paint() override {
    if (!TThread::IsMainThread()) OffMain = true;
    ++Paints;
    TForm::Paint();
  }
};

TEST(DesktopForm, AFormIsRenderedOnTheMainThreadIntoTheFrame) {
  TCamViewDouble view;
  TCameraRig rig;
  rig.Add(&view);
  auto* form = new TPaintedForm(nullptr);
  form->SetClientWidth(200);
  form->SetClientHeight(100);
  form->Fill()->SetColor(0xFF2080C0);
  rig.Camera->SetFramePerSec(50);
  rig.Camera->SetDesktopForm(form);
  rig.Camera->SetDesktopMode(kodmWindow);
  rig.Camera->SetDesktopZoomPercent(50);
  rig.Camera->InitDevice(kodtDesktop, kovfMJPEG);
  std::mutex lock;
  uint32_t centre = 0;
  rig.Camera->SetOnGetImage([&](TObject*, TKoxBitmap* Bmp) {
    std::lock_guard<std::mutex> l(lock);
    if (!Bmp->IsEmpty()) centre = Bmp->ScanLine(Bmp->Height() / 2)[Bmp->Width() / 2];
  });
  rig.Camera->PlayVideoStream();
  ASSERT_TRUE(PumpUntil([&] { return view.Frames >= 2; }));
  EXPECT_EQ(view.Width, 100);
  EXPECT_EQ(view.Height, 50);
  {
    std::lock_guard<std::mutex> l(lock);
    EXPECT_EQ(centre, 0xFF2080C0u);
  }
  EXPECT_FALSE(form->OffMain);
  // The form goes: the camera forgets it and the producer makes no more
  // form frames, without a crash.
  form->Free();
  EXPECT_EQ(rig.Camera->GetDesktopForm(), nullptr);
  rig.Camera->Abort();
  rig.Camera->SetOnGetImage(nullptr);
}

TEST(DesktopGeometry, WithoutProducerTheDocumentedValues) {
  TCameraRig rig;
  EXPECT_EQ(rig.Camera->GetDesktopWindowHandle(), 4294967295u);
  const TRectF r = rig.Camera->GetDesktopRect();
  EXPECT_EQ(r.Left, 0);
  EXPECT_EQ(r.Top, 0);
  EXPECT_EQ(r.Right, 0);
  EXPECT_EQ(r.Bottom, 0);
  EXPECT_EQ(rig.Camera->GetDesktopVideoModeCount(), 0);
  EXPECT_EQ(rig.Camera->GetDesktopVideoModeIndex(), -1);
  rig.Camera->SetDesktopZoomPercent(0);
  rig.Camera->SetDesktopZoomPercent(10001);
  EXPECT_EQ(rig.Camera->DesktopZoomPercent(), 100);
}

// Without an X display the start fails at once with its reason, instead of
// a stream that never shows a frame.
TEST(DesktopNoDisplay, AStartWithoutADisplayFailsWithItsReason) {
  const char* saved = std::getenv("DISPLAY");
  const std::string display = saved ? saved : "";
  ::unsetenv("DISPLAY");
  {
    TCamViewDouble view;  // outlives the rig, which unregisters it
    TCameraRig rig;
    rig.Add(&view);
    rig.Camera->InitDevice(kodtDesktop, kovfMJPEG);
    rig.Camera->PlayVideoStream();
    EXPECT_EQ(rig.StreamEnds, std::vector<Integer>{1});
    EXPECT_NE(rig.Camera->LastError().find("the desktop cannot be captured"), std::string::npos)
        << rig.Camera->LastError();
    EXPECT_NE(rig.Camera->LastError().find("DISPLAY is not set"), std::string::npos) << rig.Camera->LastError();
    EXPECT_FALSE(rig.Camera->IsVideoPlaying());
    EXPECT_EQ(view.Notices.Count("done:1"), 1);
  }
  if (saved) ::setenv("DISPLAY", display.c_str(), 1);
}

// ---- desktop capture on Xvfb ----

class DesktopCapture : public ::testing::Test {
protected:
  void SetUp() override {
    if (!X.Ok()) GTEST_SKIP() << X.Why();
    Rig.Camera->SetFramePerSec(50);
    Rig.Add(&View);
    Rig.Camera->SetOnGetImage([this](TObject*, TKoxBitmap* Bmp) {
      std::lock_guard<std::mutex> l(Lock);
      Last.assign(Bmp->Data.begin(), Bmp->Data.end());
      LastW = Bmp->Width();
      LastH = Bmp->Height();
      ++Got;
    });
  }
  void TearDown() override {
    Rig.Camera->Abort();
    Rig.Camera->SetOnGetImage(nullptr);
    Rig.Camera->SetDebugDataRead(nullptr);
  }
  TKoDesktop* Desktop() { return Rig.Camera->DesktopProducer(); }
  // Waits for a frame of W x H made after now.
  bool FrameOf(int W, int H) {
    const int from = Got;
    return PumpUntil([&] {
      std::lock_guard<std::mutex> l(Lock);
      return Got > from + 1 && LastW == W && LastH == H;
    });
  }
  TXDraw X;
  // Before the rig: its camera's threads write them until it is freed.
  std::mutex Lock;
  std::vector<uint32_t> Last;  // guarded by Lock
  int LastW = 0, LastH = 0;    // guarded by Lock
  std::atomic<int> Got{0};
  TCamViewDouble View;
  TCameraRig Rig;
};

TEST_F(DesktopCapture, ARectangleIsExactAtFullSizeAndAreaAveragedAtHalf) {
  X.Put(100, 400, 320, 240, Pattern);
  Rig.Camera->SetDesktopMode(kodmRect);
  Rig.Camera->InitDevice(kodtDesktop, kovfMJPEG);
  Rig.Camera->SetDesktopRect(TRectF(100, 400, 420, 640));
  Rig.Camera->PlayVideoStream();
  ASSERT_TRUE(FrameOf(320, 240));
  {
    std::lock_guard<std::mutex> l(Lock);
    int wrong = 0;
    for (int y = 0; y < 240; ++y)
      for (int x = 0; x < 320; ++x)
        wrong += Last[size_t(y) * 320 + x] != (Pattern(100 + x, 400 + y) | 0xFF000000u);
    EXPECT_EQ(wrong, 0);
  }
  Rig.Camera->SetDesktopZoomPercent(50);
  ASSERT_TRUE(FrameOf(160, 120));
  std::lock_guard<std::mutex> l(Lock);
  int wrong = 0;
  for (int y = 0; y < 120; ++y)
    for (int x = 0; x < 160; ++x) {
      uint32_t expected = 0xFF000000u;
      for (int shift = 0; shift < 24; shift += 8) {
        unsigned sum = 0;
        for (int k = 0; k < 4; ++k) sum += Pattern(100 + 2 * x + k % 2, 400 + 2 * y + k / 2) >> shift & 0xFF;
        expected |= ((sum + 2) / 4) << shift;
      }
      wrong += Last[size_t(y) * 160 + x] != expected;
    }
  EXPECT_EQ(wrong, 0);
}

TEST_F(DesktopCapture, TheWholeDesktopAtHalfSizeAndARectangleHalfOffTheRoot) {
  Rig.Camera->SetDesktopZoomPercent(50);
  Rig.Camera->InitDevice(kodtDesktop, kovfMJPEG);
  Rig.Camera->PlayVideoStream();
  ASSERT_TRUE(FrameOf(X.S->width_in_pixels / 2, X.S->height_in_pixels / 2));
  X.Fill(0, 700, 40, 40, 0x00FF00);
  Rig.Camera->SetDesktopZoomPercent(100);
  Rig.Camera->SetDesktopRect(TRectF(-40, 700, 40, 740));
  Rig.Camera->SetDesktopMode(kodmRect);
  // Only the half on the screen is copied.
  ASSERT_TRUE(FrameOf(40, 40));
  std::lock_guard<std::mutex> l(Lock);
  EXPECT_EQ(std::count(Last.begin(), Last.end(), 0xFF00FF00u), ptrdiff_t(Last.size()));
}

TEST_F(DesktopCapture, ARectangleIsClippedToTheScreen) {
  if (X.S->width_in_pixels != 1920 || X.S->height_in_pixels != 1080)
    GTEST_SKIP() << "needs the 1920 x 1080 screen of scripts/xvfb.sh";
  X.Fill(1800, 1000, 120, 80, 0x3060A0);
  Rig.Camera->SetDesktopMode(kodmRect);
  Rig.Camera->InitDevice(kodtDesktop, kovfMJPEG);
  Rig.Camera->SetDesktopRect(TRectF(1800, 1000, 2000, 1100));
  const TRectF r = Rig.Camera->GetDesktopVideoRect();
  EXPECT_EQ(std::vector<Single>({r.Left, r.Top, r.Right, r.Bottom}),
            std::vector<Single>({1800, 1000, 1920, 1080}));
  // The rectangle asked for is kept: it is clipped again when the mode returns.
  const TRectF asked = Desktop()->SourceRect();
  EXPECT_EQ(asked.Right, 2000);
  EXPECT_EQ(asked.Bottom, 1100);
  Rig.Camera->PlayVideoStream();
  ASSERT_TRUE(FrameOf(120, 80));
  std::lock_guard<std::mutex> l(Lock);
  EXPECT_EQ(std::count(Last.begin(), Last.end(), 0xFF3060A0u), ptrdiff_t(Last.size()));
}

TEST_F(DesktopCapture, AWindowIsCapturedAndOnceDestroyedTheDesktopIs) {
  const xcb_window_t w = X.CreateWindow(700, 500, 90, 70, 0xC01020);
  Rig.Camera->SetDesktopMode(kodmWindow);
  Rig.Camera->InitDevice(kodtDesktop, kovfMJPEG);
  Rig.Camera->SetDesktopWindowHandle(Cardinal(w));
  EXPECT_EQ(Rig.Camera->GetDesktopWindowHandle(), Cardinal(w));
  Rig.Camera->PlayVideoStream();
  ASSERT_TRUE(FrameOf(90, 70));
  {
    std::lock_guard<std::mutex> l(Lock);
    EXPECT_EQ(std::count(Last.begin(), Last.end(), 0xFFC01020u), ptrdiff_t(Last.size()));
  }
  const TRectF r = Rig.Camera->GetDesktopVideoRect();
  EXPECT_EQ(r.Left, 700);
  EXPECT_EQ(r.Bottom, 570);
  X.DestroyWindow(w);
  ASSERT_TRUE(FrameOf(X.S->width_in_pixels, X.S->height_in_pixels));
}

TEST_F(DesktopCapture, AFollowedWindowKeepsComingWhenMovedAndResized) {
  const xcb_window_t w = X.CreateWindow(1200, 320, 80, 60, 0x2040C0);
  Rig.Camera->SetDesktopMode(kodmWindow);
  Rig.Camera->InitDevice(kodtDesktop, kovfMJPEG);
  Rig.Camera->SetDesktopWindowHandle(Cardinal(w));
  Rig.Camera->PlayVideoStream();
  ASSERT_TRUE(FrameOf(80, 60));
  struct Step {
    int X, Y, W, H;
  };
  for (const Step s : {Step{1300, 400, 80, 60}, Step{1250, 350, 120, 90}, Step{1400, 500, 40, 30}}) {
    SCOPED_TRACE(s.X);
    const uint32_t geometry[] = {uint32_t(s.X), uint32_t(s.Y), uint32_t(s.W), uint32_t(s.H)};
    xcb_configure_window(
        X.C, w,
        XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y | XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT,
        geometry);
    X.Sync();
    ASSERT_TRUE(PumpUntil([&] {
      const TRectF r = Rig.Camera->GetDesktopVideoRect();
      return r.Left == s.X && r.Top == s.Y && r.Right == s.X + s.W;
    }));
    ASSERT_TRUE(FrameOf(s.W, s.H));
    std::lock_guard<std::mutex> l(Lock);
    EXPECT_EQ(std::count(Last.begin(), Last.end(), 0xFF2040C0u), ptrdiff_t(Last.size()));
  }
  X.DestroyWindow(w);
}

// The desktop's frames reach the camera's frame event and views; OnNewImage
// is the user producer's paint event, which the desktop does not raise.
TEST_F(DesktopCapture, FramesFlowWhileVideoPlaysUntilStoppedAndOnNewImageStaysQuiet) {
  X.Fill(300, 300, 64, 48, 0x00A0B0);
  std::atomic<int> painted{0};
  Rig.Camera->OnNewImage = [&](TObject*, TKoxBitmap*) { ++painted; };
  Rig.Camera->SetDesktopMode(kodmRect);
  Rig.Camera->InitDevice(kodtDesktop, kovfMJPEG);
  Rig.Camera->SetDesktopRect(TRectF(300, 300, 364, 348));
  EXPECT_FALSE(Rig.Camera->IsVideoPlaying());
  Rig.Camera->PlayVideoStream();
  ASSERT_TRUE(FrameOf(64, 48));
  ASSERT_TRUE(PumpUntil([&] { return View.Frames >= 2; }));
  EXPECT_TRUE(Rig.Camera->IsVideoPlaying());
  {
    std::lock_guard<std::mutex> l(Lock);
    EXPECT_EQ(std::count(Last.begin(), Last.end(), 0xFF00A0B0u), ptrdiff_t(Last.size()));
  }
  Rig.Camera->Abort();
  Rig.Camera->WaitForVideo();
  EXPECT_FALSE(Rig.Camera->IsVideoPlaying());
  EXPECT_EQ(painted, 0);
  Rig.Camera->OnNewImage = nullptr;
  Rig.Camera->ResetAbort();
}

TEST_F(DesktopCapture, TwoMonitorsGiveThreeDevicesAndAMonitorIsCaptured) {
  const xcb_randr_output_t out = X.FirstOutput();
  ASSERT_NE(out, 0u);
  ASSERT_TRUE(X.SetMonitor("KO-CAM-A", 0, 0, 960, 1080, out));
  ASSERT_TRUE(X.SetMonitor("KO-CAM-B", 960, 0, 960, 1080, 0));
  Rig.Camera->InitDevice(kodtDesktop, kovfMJPEG);
  EXPECT_EQ(Rig.Camera->GetVideoDeviceCount(), 3);
  EXPECT_EQ(Rig.Camera->GetVideoDeviceList(0), "Desktop 1920x1080");
  EXPECT_EQ(Rig.Camera->GetVideoDeviceList(1), "Monitor 0 960x1080");
  EXPECT_EQ(Rig.Camera->GetVideoDeviceList(2), "Monitor 1 960x1080");
  EXPECT_EQ(Rig.Camera->GetVideoDeviceList(3), "");
  Rig.Camera->SetVideoDeviceIndex(2);
  EXPECT_EQ(Rig.Camera->GetVideoDeviceIndex(), 2);
  Rig.Camera->SetVideoDeviceIndex(7);  // out of range: ignored by the producer
  EXPECT_EQ(Rig.Camera->GetVideoDeviceIndex(), 2);
  const TRectF r = Rig.Camera->GetDesktopVideoRect();
  EXPECT_EQ(r.Left, 960);
  EXPECT_EQ(r.Right, 1920);
  X.DeleteMonitor("KO-CAM-A");
  X.DeleteMonitor("KO-CAM-B");
}

TEST_F(DesktopCapture, ModesAreThoseOfThePrimaryOutput) {
  Rig.Camera->InitDevice(kodtDesktop, kovfMJPEG);
  ASSERT_GE(Rig.Camera->GetDesktopVideoModeCount(), 1);
  TKoDesktopVideoMode m;
  EXPECT_FALSE(Rig.Camera->GetDesktopVideoMode(Rig.Camera->GetDesktopVideoModeCount(), m));
  ASSERT_TRUE(Rig.Camera->GetDesktopCurrentVideoMode(m));
  EXPECT_EQ(m.ColorDepth, 32);
  EXPECT_GT(m.Width, 0);
  EXPECT_FALSE(Rig.Camera->SetDesktopVideoMode(-1));
}

TEST_F(DesktopCapture, AHugeZoomSkipsFramesWithOneDebugNotice) {
  std::vector<std::string> notices;  // main thread
  Rig.Camera->SetDebugDataRead([&](TObject*, Int64, const std::string& Text) { notices.push_back(Text); });
  Rig.Camera->SetDesktopZoomPercent(10000);
  Rig.Camera->InitDevice(kodtDesktop, kovfMJPEG);
  Rig.Camera->PlayVideoStream();
  ASSERT_TRUE(PumpUntil([&] { return !notices.empty(); }));
  EXPECT_NE(notices[0].find("skipped"), std::string::npos) << notices[0];
  // Several more frames fall due meanwhile; none is made and none is noticed.
  EXPECT_FALSE(PumpUntil([&] { return notices.size() > 1; }, std::chrono::milliseconds(300)));
  EXPECT_EQ(View.Frames, 0);
  EXPECT_TRUE(Rig.Camera->IsVideoPlaying());
}

TEST(DesktopThreads, SettingsChangeWhileFramesAreCaptured) {
  TXDraw x;
  if (!x.Ok()) GTEST_SKIP() << x.Why();
  TCamViewDouble view;
  TCameraRig rig;
  rig.Add(&view);
  rig.Camera->SetFramePerSec(200);
  rig.Camera->SetDesktopMode(kodmRect);
  rig.Camera->InitDevice(kodtDesktop, kovfMJPEG);
  rig.Camera->PlayVideoStream();
  for (int i = 0; i < 60; ++i) {
    rig.Camera->SetDesktopZoomPercent(20 + i % 5 * 20);
    rig.Camera->SetDesktopRect(TRectF(Single(i), 300, Single(200 + i), Single(420 + i)));
    rig.Camera->SetFramePerSec(100 + i);
    rig.Camera->SetBrightness(100 + i);
    CheckSynchronize(2);
  }
  ASSERT_TRUE(PumpUntil([&] { return view.Frames >= 5; }));
  rig.Camera->Abort();
}

}  // namespace
}  // namespace kelvora
