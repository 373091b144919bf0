// The video view under Qt's offscreen platform, with pixels read back: frame
// intake on a worker thread with one frame in flight, the rectangles of the
// view modes, the no-video background, captions, the search panel, the wait
// animation, moves sent to a camera double (no camera component exists in
// this layer), the abort button and the full-screen window.
#include "display/fmxZkoCamView.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <cctype>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "camera/fmxZkoWaitAnimation.h"
#include "fmx/Forms.h"
#include "rtl/Thread.h"
#include "support/app.h"
#include "support/pixels.h"

namespace kelvora {
namespace {

using test::PixelAt;

// Matches Text against Pattern, where "{D}" stands for a date (digits and
// '/', '.', '-') and "{T}" for a time (digits and ':', maybe " AM"/" PM");
// everything else is literal.
bool Matches(const std::string& Text, const std::string& Pattern) {
  auto run = [](const std::string& t, size_t i, const char* chars) {
    size_t j = i;
    while (j < t.size() && (std::isdigit(static_cast<unsigned char>(t[j])) || std::strchr(chars, t[j]))) ++j;
    return j;
  };
  size_t i = 0, p = 0;
  while (p < Pattern.size()) {
    if (Pattern.compare(p, 3, "{D}") == 0 || Pattern.compare(p, 3, "{T}") == 0) {
      const bool date = Pattern[p + 1] == 'D';
      const size_t j = run(Text, i, date ? "/.-" : ":");
      if (j == i) return false;
      i = j;
      if (!date && (Text.compare(i, 3, " AM") == 0 || Text.compare(i, 3, " PM") == 0)) i += 3;
      p += 3;
    } else {
      if (i >= Text.size() || Text[i] != Pattern[p]) return false;
      ++i;
      ++p;
    }
  }
  return i == Text.size();
}

// Handles window events and queued main-thread calls until Cond holds or
// Bound passes.
bool Pump(const std::function<bool()>& Cond, std::chrono::milliseconds Bound = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + Bound;
  while (!Cond()) {
    if (std::chrono::steady_clock::now() >= deadline) return Cond();
    Application->ProcessMessages();
    CheckSynchronize(5);
  }
  return true;
}

// Runs the window and queued calls for a short while (to let anything that
// would wrongly happen, happen).
void Settle() {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(150);
  while (std::chrono::steady_clock::now() < end) {
    Application->ProcessMessages();
    CheckSynchronize(5);
  }
}

// A plain video source, as a receiver or player would be, with the fan-out
// a drawing stage does: every registered view not in full screen gets the
// frame, on this thread, under the registration lock.
class TSourceDouble : public TKoVideoSource {
public:
  using TKoVideoSource::TKoVideoSource;
  std::atomic<int> Aborts{0};
  void Abort() override {
    ++Aborts;
    FAbort = true;
  }
  void SetAbort(bool V) { FAbort = V; }
  void FanOut(TKoxBitmap* Frame, const TGUID& G = TGUID{}, Word Index = 0, bool IsCamera = false) {
    RegistrationLock().Acquire();
    for (int i = 0; i < CamViews().Count(); ++i)
      if (!CamViews()[i]->IsFullScreen()) CamViews()[i]->ViewerGetImageBMP(this, Frame, G, Index, IsCamera);
    RegistrationLock().Release();
  }
};

// The camera double: records the commands the view sends.
class TCameraDouble : public TSourceDouble, public IKoCamViewCamera {
public:
  using TSourceDouble::TSourceDouble;
  TKoDeviceType Type = kodtIPCamera;
  bool Playing = true, PlayingFile = false, Searching = false;
  std::string Host, Url, File, Source, AliasText;
  Integer PortNo = 0;
  TKoCamMethods Methods{kocm_Move};
  TKoVideoResolution Resolution = koDefault;
  std::vector<std::string> Commands;
  TKoCustomCameraAnimationCounter* Counters[2] = {nullptr, nullptr};

  TKoDeviceType DeviceType() override { return Type; }
  bool IsVideoPlaying() override { return Playing; }
  bool IsPlayingFile() override { return PlayingFile; }
  bool IsSearching() override { return Searching; }
  std::string HostName() override { return Host; }
  Integer Port() override { return PortNo; }
  std::string URL() override { return Url; }
  std::string FileName() override { return File; }
  std::string SourceFile() override { return Source; }
  std::string Alias() override { return AliasText; }
  TKoCustomCameraAnimationCounter* SearchCounter(bool ANewStyle) override {
    return Counters[ANewStyle ? 1 : 0];
  }
  TKoCamMethods GetAccessibleCamMethods() override { return Methods; }
  TKoVideoResolution VideoResolution() override { return Resolution; }
  void SetVideoResolution(TKoVideoResolution Value) override {
    Resolution = Value;
    Commands.push_back("SetVideoResolution");
  }
  void MoveLeft() override { Commands.push_back("MoveLeft"); }
  void MoveRight() override { Commands.push_back("MoveRight"); }
  void MoveUp() override { Commands.push_back("MoveUp"); }
  void MoveDown() override { Commands.push_back("MoveDown"); }
  void MoveLeftUp() override { Commands.push_back("MoveLeftUp"); }
  void MoveLeftDown() override { Commands.push_back("MoveLeftDown"); }
  void MoveRightUp() override { Commands.push_back("MoveRightUp"); }
  void MoveRightDown() override { Commands.push_back("MoveRightDown"); }
  void MoveCenter() override { Commands.push_back("MoveCenter"); }
  bool MoveLeftStop() override { return Stop("MoveLeftStop"); }
  bool MoveRightStop() override { return Stop("MoveRightStop"); }
  bool MoveUpStop() override { return Stop("MoveUpStop"); }
  bool MoveDownStop() override { return Stop("MoveDownStop"); }

private:
  bool Stop(const char* Name) {
    Commands.push_back(Name);
    return true;
  }
};

std::unique_ptr<TKoxBitmap> Frame(int W, int H, TAlphaColor C) {
  auto f = std::make_unique<TKoxBitmap>(W, H);
  f->FillRect(TRectF(0, 0, Single(W), Single(H)), C);
  return f;
}

using Commands = std::vector<std::string>;

class CamView : public testing::Test {
protected:
  void SetUp() override {
    test::EnsureApplication();
    Application->Initialize();
    Form = new TForm(nullptr);
    Form->SetClientWidth(480);
    Form->SetClientHeight(400);
    View = new TKoCamView(Form);
    View->SetParent(Form);
    View->SetBounds(0, 0, 320, 340);
    Form->Show();
    ASSERT_TRUE(Pump([&] { return View->ViewerHandleAllocated(); }));
    Source = new TSourceDouble(nullptr);
    Camera = new TCameraDouble(nullptr);
  }
  void TearDown() override {
    Form->Free();
    Source->Free();
    Camera->Free();
    Settle();
  }

  // Feeds a frame from a worker thread and waits until it is painted.
  void FeedAndPaint(TSourceDouble* S, TKoxBitmap* F) {
    std::thread t([&] { S->FanOut(F); });
    t.join();
    ASSERT_TRUE(Pump([&] {
      bool has;
      Integer n, inFlight, w, h;
      View->GetLastImageInfo(has, n, inFlight, w, h);
      return has && inFlight == 0;
    }));
  }

  std::unique_ptr<TBitmap> Shot() { return View->MakeScreenshot(); }

  TForm* Form = nullptr;
  TKoCamView* View = nullptr;
  TSourceDouble* Source = nullptr;
  TCameraDouble* Camera = nullptr;
};

// The cases where frames come from a worker thread (run by the thread
// sanitizer build too).
using CamViewThreads = CamView;

// ---- properties and rectangles ----

TEST_F(CamView, DefaultsAreThoseOfThePublishedTable) {
  TKoCamView v(nullptr);
  EXPECT_TRUE(v.AllowEmptyGUID());
  EXPECT_FALSE(v.AutoSize());
  EXPECT_EQ(v.Color(), 0xFF9FBEE7u);
  EXPECT_EQ(v.CaptionColor(), 0xFF4F7EA7u);
  EXPECT_EQ(v.SearchPanelColor(), 0u);
  EXPECT_EQ(v.SearchPanelTextColor(), 0u);
  EXPECT_EQ(v.FocusLineColor(), 0xFFFF0000u);
  EXPECT_EQ(v.HoverLineColor(), 0xFF5F8EB7u);
  EXPECT_EQ(v.VideoSource(), nullptr);
  EXPECT_FALSE(v.UseOptimalVideoResolution());
  EXPECT_EQ(v.CamMoveMode(), vcmmDrag);
  EXPECT_EQ(v.ViewMode(), vvmAspect);
  EXPECT_TRUE(v.RememberLastFrame());
  EXPECT_EQ(v.GUIDFrom(), "");
  EXPECT_EQ(v.IndexFrom(), 0);
  EXPECT_EQ(v.CaptionParts(), (TKoCameraCaptionParts{koccpAddress, koccpAlias}));
  EXPECT_TRUE(v.ShowCaption());
  EXPECT_EQ(v.CaptionHeight(), 20);
  EXPECT_TRUE(v.ShowCameraSearch());
  EXPECT_TRUE(v.ShowFrameRect());
  EXPECT_EQ(v.Language(), komlEnglish);
  EXPECT_EQ(v.IconStyle(), koisClassic);
  EXPECT_EQ(v.WaitAnimationDelay(), 3000);
  EXPECT_FALSE(v.IsInFocus());
  EXPECT_FALSE(v.AllowFullScreen());
  EXPECT_TRUE(v.TabStop());
  EXPECT_EQ(v.CaptionFont()->Family(), "Tahoma");
  EXPECT_EQ(v.Receiver(), nullptr);
}

TEST_F(CamView, VideoRectanglesOfTheFiveModes) {
  const TRectF area(0, 20, 320, 340);
  struct Case {
    TKoCamViewMode Mode;
    TRectF Want;
  } cases[] = {
      {vvmAspect, TRectF(0, 60, 320, 300)},     {vvmCut, TRectF(-54, 20, 373, 340)},
      {vvmCenter, TRectF(-160, -60, 480, 420)}, {vvmNormal, TRectF(0, 20, 640, 500)},
      {vvmStretch, TRectF(0, 20, 320, 340)},
  };
  for (const Case& c : cases) {
    View->SetViewMode(c.Mode);
    EXPECT_EQ(View->GetVideoRect(area, 640, 480), c.Want) << int(c.Mode);
    // No frame size or no area: the whole area.
    EXPECT_EQ(View->GetVideoRect(area, 0, 480), area) << int(c.Mode);
    EXPECT_EQ(View->GetVideoRect(TRectF(0, 20, 0, 340), 640, 480), TRectF(0, 20, 0, 340)) << int(c.Mode);
  }
  // Equal ratios take the second formula: aspect fits the height.
  View->SetViewMode(vvmAspect);
  EXPECT_EQ(View->GetVideoRect(TRectF(0, 0, 320, 240), 640, 480), TRectF(0, 0, 320, 240));
  // A tall frame in cut mode fills the width.
  View->SetViewMode(vvmCut);
  EXPECT_EQ(View->GetVideoRect(TRectF(0, 0, 320, 240), 100, 400), TRectF(0, -520, 320, 760));
}

TEST_F(CamView, ClientAreaLeavesTheCaptionStripOnlyForAnOpaqueCaption) {
  EXPECT_EQ(View->GetClientArea(), TRectF(0, 20, 320, 340));
  EXPECT_EQ(View->ClientAreaWidth(), 320);
  EXPECT_EQ(View->ClientAreaHeight(), 320);
  View->SetCaptionColor(0x804F7EA7);
  EXPECT_EQ(View->GetClientArea(), TRectF(0, 0, 320, 340));
  EXPECT_TRUE(View->CanVideoCoverCaption());
  View->SetCaptionColor(0xFF4F7EA7);
  EXPECT_FALSE(View->CanVideoCoverCaption());
  View->SetCaptionHeight(4);
  EXPECT_EQ(View->GetCaptionRect(), TRectF(0, 0, 320, 10));
  EXPECT_EQ(View->GetClientArea(), TRectF(0, 10, 320, 340));
  View->SetShowCaption(false);
  EXPECT_EQ(View->GetClientArea(), TRectF(0, 0, 320, 340));
}

TEST_F(CamView, BindingACameraTakesItsSearchStateAndAsksForTheResolutionThatFits) {
  Camera->Searching = true;
  Camera->Host = "10.0.0.5";
  View->SetVideoSource(Camera);
  EXPECT_TRUE(View->CameraSearchPanelVisible());
  View->SetShowCameraSearch(false);
  EXPECT_FALSE(View->CameraSearchPanelVisible());
  Camera->Searching = false;

  // 320 x 320 client area: the largest resolution strictly below it.
  View->SetUseOptimalVideoResolution(true);
  EXPECT_EQ(Camera->Resolution, ko320_240);
  EXPECT_EQ(Camera->Commands, (Commands{"SetVideoResolution"}));
  View->SetUseOptimalVideoResolution(true);  // already right: nothing sent
  EXPECT_EQ(Camera->Commands.size(), 1u);
  Camera->PlayingFile = true;  // a file keeps its own size
  View->SetBounds(0, 0, 800, 620);
  View->SetUseOptimalVideoResolution(true);
  EXPECT_EQ(Camera->Resolution, ko320_240);
  View->SetVideoSource(nullptr);
  EXPECT_EQ(Camera->CamViews().Count(), 0);
}

// ---- painting ----

TEST_F(CamView, NoVideoTextOnTheBackgroundWhenNoFrameCame) {
  View->SetShowFrameRect(false);
  View->SetCaptionColor(0xFF000080);
  auto shot = Shot();
  ASSERT_EQ(shot->Width(), 320);
  EXPECT_EQ(PixelAt(*shot, 5, 30), 0xFF9FBEE7u);  // background
  EXPECT_EQ(PixelAt(*shot, 315, 335), 0xFF9FBEE7u);
  EXPECT_EQ(PixelAt(*shot, 5, 5), 0xFF000080u);  // caption strip
  // The text: dark pixels around the centre of the client area only.
  int dark = 0, darkOutside = 0;
  for (int y = 20; y < 340; ++y)
    for (int x = 0; x < 320; ++x) {
      const TAlphaColor p = PixelAt(*shot, x, y);
      if (RedOf(p) < 0x60) (std::abs(x - 160) < 60 && std::abs(y - 180) < 20 ? dark : darkOutside)++;
    }
  EXPECT_GT(dark, 20);
  EXPECT_EQ(darkOutside, 0);
}

TEST_F(CamViewThreads, FrameFromAWorkerIsPaintedFittedWithMargins) {
  View->SetShowFrameRect(false);
  View->SetVideoSource(Source);
  auto red = Frame(64, 48, 0xFFFF0000);
  FeedAndPaint(Source, red.get());
  EXPECT_EQ(View->GetFrameRect(), TRectF(0, 60, 320, 300));
  auto shot = Shot();
  EXPECT_EQ(PixelAt(*shot, 160, 180), 0xFFFF0000u);
  EXPECT_EQ(PixelAt(*shot, 2, 62), 0xFFFF0000u);
  EXPECT_EQ(PixelAt(*shot, 160, 40), 0xFF9FBEE7u);   // margin above
  EXPECT_EQ(PixelAt(*shot, 160, 320), 0xFF9FBEE7u);  // margin below
}

// A frame is drawn as opaque only when every pixel is: transparent pixels
// far into a large frame (past the first blocks the view reads) still let
// what lies beneath through, and the next, opaque frame covers it again.
TEST_F(CamViewThreads, TransparentPixelsAnywhereInTheFrameShowTheBackground) {
  View->SetShowFrameRect(false);
  View->SetVideoSource(Source);
  auto frame = Frame(320, 240, 0xFF00FF00);
  frame->FillRect(TRectF(0, 120, 320, 240), 0x80FF0000);
  FeedAndPaint(Source, frame.get());
  auto shot = Shot();
  EXPECT_EQ(PixelAt(*shot, 160, 100), 0xFF00FF00u);
  // Half red over what lies beneath, whose green shows through; drawn as
  // opaque the pixel would have none.
  EXPECT_GT(GreenOf(PixelAt(*shot, 160, 260)), 0x40);
  auto opaque = Frame(320, 240, 0xFF0000FF);
  FeedAndPaint(Source, opaque.get());
  shot = Shot();
  EXPECT_EQ(PixelAt(*shot, 160, 260), 0xFF0000FFu);
}

TEST_F(CamViewThreads, OneFrameInFlight) {
  View->SetVideoSource(Source);
  auto red = Frame(32, 32, 0xFFFF0000), blue = Frame(32, 32, 0xFF0000FF);
  // Two frames before the main thread paints: the second is not taken.
  std::thread t([&] {
    Source->FanOut(red.get());
    Source->FanOut(blue.get());
  });
  t.join();
  bool has;
  Integer n, inFlight, w, h;
  View->GetLastImageInfo(has, n, inFlight, w, h);
  EXPECT_TRUE(has);
  EXPECT_EQ(n, 1);
  EXPECT_EQ(inFlight, 1);
  EXPECT_EQ(View->GetLastFrame()->ScanLine(0)[0], 0xFFFF0000u);
  // Once painted, the next frame is taken.
  ASSERT_TRUE(Pump([&] {
    View->GetLastImageInfo(has, n, inFlight, w, h);
    return inFlight == 0;
  }));
  // The painted-frame counter saw one frame, not two.
  EXPECT_EQ(View->FPSCounter().nCount, 1);
  std::thread t2([&] { Source->FanOut(blue.get()); });
  t2.join();
  View->GetLastImageInfo(has, n, inFlight, w, h);
  EXPECT_EQ(n, 2);
  EXPECT_EQ(View->GetLastFrame()->ScanLine(0)[0], 0xFF0000FFu);
}

TEST_F(CamView, FramesAreRefusedWhereTheViewCannotTakeThem) {
  auto f = Frame(16, 16, 0xFF00FF00);
  auto taken = [&] {
    bool has;
    Integer n, inFlight, w, h;
    View->GetLastImageInfo(has, n, inFlight, w, h);
    return n;
  };
  // No source.
  View->ViewerGetImageBMP(Source, f.get(), TGUID{}, 0, false);
  EXPECT_EQ(taken(), 0);
  // The source aborts.
  View->SetVideoSource(Source);
  Source->SetAbort(true);
  Source->FanOut(f.get());
  EXPECT_EQ(taken(), 0);
  Source->SetAbort(false);
  // Not placed in a form.
  TKoCamView loose(nullptr);
  loose.SetVideoSource(Source);
  Source->FanOut(f.get());
  bool has;
  Integer n, inFlight, w, h;
  loose.GetLastImageInfo(has, n, inFlight, w, h);
  EXPECT_EQ(n, 0);
  loose.SetVideoSource(nullptr);
  EXPECT_EQ(taken(), 1);  // the placed view took it
}

TEST_F(CamView, GuidFilterServesMultiSourceProducersButNotCameras) {
  TGUID mine{}, other{};
  mine.D1 = 0x11111111;
  other.D1 = 0x22222222;
  View->SetVideoSource(Source);
  View->SetAllowEmptyGUID(false);
  View->SetGUIDFrom(GUIDToString(mine));
  View->SetIndexFrom(0);
  auto f = Frame(8, 8, 0xFF00FF00);
  auto count = [&] {
    bool has;
    Integer n, inFlight, w, h;
    View->GetLastImageInfo(has, n, inFlight, w, h);
    return n;
  };
  Source->FanOut(f.get(), other, 0, false);
  Source->FanOut(f.get(), mine, 1, false);
  EXPECT_EQ(count(), 0);
  Source->FanOut(f.get(), other, 1, true);  // a camera's frame
  EXPECT_EQ(count(), 1);
  ASSERT_TRUE(Pump([&] {
    bool has;
    Integer n, inFlight, w, h;
    View->GetLastImageInfo(has, n, inFlight, w, h);
    return inFlight == 0;
  }));
  Source->FanOut(f.get(), mine, 0, false);
  EXPECT_EQ(count(), 2);
}

TEST_F(CamViewThreads, IntakeLeavesBoundsToTheMainThread) {
  View->SetAutoSize(true);
  View->SetVideoSource(Source);
  auto f = Frame(200, 100, 0xFF00FF00);
  std::thread t([&] { Source->FanOut(f.get()); });
  t.join();
  // The worker returned without resizing the control itself.
  EXPECT_EQ(View->Width(), 320);
  ASSERT_TRUE(Pump([&] { return View->Width() == 200 && View->Height() == 100; }));
}

TEST_F(CamViewThreads, NewVideoFrameHookReplacesTheRepaintMessage) {
  std::atomic<int> calls{0};
  std::thread::id on;
  View->SetOnNewVideoFrame([&](TObject*) {
    on = std::this_thread::get_id();
    ++calls;
  });
  View->SetVideoSource(Source);
  auto f = Frame(8, 8, 0xFF00FF00);
  std::thread t([&] { Source->FanOut(f.get()); });
  const auto worker = t.get_id();
  t.join();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(on, worker);
  View->SetOnNewVideoFrame(nullptr);
}

TEST_F(CamView, UpdateLockHoldsRepaintsUntilTheLastUnlock) {
  int draws = 0;
  bool lastFull = false;
  View->SetIsMultiView(true);
  View->OnOwnerDraw = [&](TObject*, bool Full) {
    ++draws;
    lastFull = Full;
  };
  View->SetVideoSource(Source);
  draws = 0;
  View->LockUpdates();
  View->LockUpdates();
  auto f = Frame(8, 8, 0xFF00FF00);
  Source->FanOut(f.get());
  Settle();
  EXPECT_EQ(draws, 0);
  View->UnlockUpdates(true);
  EXPECT_EQ(draws, 0);
  View->UnlockUpdates(true);
  EXPECT_EQ(draws, 1);
  EXPECT_TRUE(lastFull);
  EXPECT_FALSE(View->IsUpdateLocked());
}

TEST_F(CamViewThreads, ForgottenFrameReturnsToTheNoVideoBackground) {
  // Not remembering the last frame: a whole watchdog period (5 s) without
  // frames clears it.
  View->SetRememberLastFrame(false);
  View->SetShowFrameRect(false);
  View->SetVideoSource(Source);
  int cleared = 0;
  View->OnClearLastFrame = [&](TObject*) { ++cleared; };
  auto f = Frame(64, 48, 0xFFFF0000);
  FeedAndPaint(Source, f.get());
  EXPECT_EQ(PixelAt(*Shot(), 160, 180), 0xFFFF0000u);
  ASSERT_TRUE(Pump([&] { return cleared > 0; }, std::chrono::seconds(20)));
  EXPECT_FALSE(View->IsVideoPresent());
  EXPECT_EQ(PixelAt(*Shot(), 5, 62), 0xFF9FBEE7u);
}

TEST_F(CamView, EndOfTheStreamShowsTheBackgroundButKeepsTheFrame) {
  View->SetShowFrameRect(false);
  View->SetVideoSource(Source);
  auto f = Frame(64, 48, 0xFFFF0000);
  FeedAndPaint(Source, f.get());
  View->ViewerDoneVideoStream(Source, 0);
  EXPECT_EQ(PixelAt(*Shot(), 5, 62), 0xFF9FBEE7u);
  EXPECT_EQ(View->GetLastFrame()->Width(), 64);
}

// ---- captions ----

TEST_F(CamView, CaptionTextsPerDeviceType) {
  const std::string time = "{T}";
  const std::string date = "{D}";
  struct Case {
    TKoDeviceType Type;
    std::string Host, Url, File, Source, Alias;
    Integer Port;
    bool PlayingFile;
    TKoCameraCaptionParts Parts;
    std::string Want;  // see Matches
  } cases[] = {
      {kodtIPCamera,
       "10.0.0.5",
       "",
       "",
       "",
       "",
       0,
       false,
       {koccpAddress, koccpTime},
       "Door [10.0.0.5] - " + time},
      {kodtIPCamera, "10.0.0.5", "", "", "", "", 8080, false, {koccpAddress}, "Door [10.0.0.5:8080]"},
      {kodtIPCamera,
       "10.0.0.5",
       "http://cam/video",
       "",
       "",
       "",
       0,
       false,
       {koccpAddress},
       "Door [http://cam/video]"},
      {kodtIPCamera,
       "10.0.0.5",
       "http://cam/video",
       "/tmp/a.mjpg",
       "",
       "",
       0,
       true,
       {koccpAddress},
       "Door [/tmp/a.mjpg]"},
      {kodtIPCamera, "", "", "", "", "", 0, false, {koccpAddress}, "Door"},
      {kodtWebCamera, "", "", "", "", "", 0, false, {koccpAddress}, "Door [Web Camera]"},
      {kodtDesktop, "", "", "", "", "", 0, false, {koccpAddress}, "Door [Desktop]"},
      {kodtFile, "", "", "", "/media/clips/yard.mjpg", "", 0, false, {koccpAddress}, "Door [yard.mjpg]"},
      {kodtRTSP, "", "rtsp://h/s", "", "", "", 0, false, {koccpAddress}, "Door [rtsp://h/s]"},
      {kodtUserData, "", "", "", "", "", 0, false, {koccpAddress, koccpDate}, "Door - " + date},
      {kodtIPCamera,
       "10.0.0.5",
       "",
       "",
       "",
       "Gate",
       0,
       false,
       {koccpAddress, koccpAlias},
       "Door [10.0.0.5] <Gate>"},
      {kodtIPCamera,
       "",
       "",
       "",
       "",
       "Gate",
       0,
       false,
       {koccpAlias, koccpDate, koccpTime},
       "Door <Gate> - " + date + " " + time},
      // No alias: the title runs straight into the date.
      {kodtIPCamera, "", "", "", "", "", 0, false, {koccpAlias, koccpDate}, "Door" + date},
      {kodtIPCamera, "", "", "", "", "Gate", 0, true, {koccpAlias}, "Door"},
  };
  View->SetVideoSource(Camera);
  View->SetTitle("Door");
  for (const Case& c : cases) {
    Camera->Type = c.Type;
    Camera->Host = c.Host;
    Camera->Url = c.Url;
    Camera->File = c.File;
    Camera->Source = c.Source;
    Camera->AliasText = c.Alias;
    Camera->PortNo = c.Port;
    Camera->PlayingFile = c.PlayingFile;
    View->SetCaptionParts(c.Parts);
    const std::string got = View->GetCaptionText();
    EXPECT_TRUE(Matches(got, c.Want)) << got << " !~ " << c.Want;
  }
}

TEST_F(CamView, CaptionOfOtherSources) {
  View->SetVideoSource(Source);
  View->SetCaptionParts({koccpDate});
  View->SetTitle("");
  EXPECT_TRUE(Matches(View->GetCaptionText(), "{D}")) << View->GetCaptionText();
  View->SetTitle("Lobby");
  View->SetCaptionParts({koccpTime});
  EXPECT_TRUE(Matches(View->GetCaptionText(), "Lobby - {T}")) << View->GetCaptionText();
  View->SetCaptionParts({koccpAddress, koccpAlias});
  EXPECT_EQ(View->GetCaptionText(), "Lobby");
}

TEST_F(CamView, CaptionStripAndFrameColours) {
  View->SetCaptionColor(0);
  View->SetShowFrameRect(true);
  View->SetFocusLineColor(0);
  View->SetHoverLineColor(0);
  // No caption colour: no strip fill and no frame.
  EXPECT_EQ(View->GetFrameColor(), 0u);
  auto shot = Shot();
  EXPECT_EQ(PixelAt(*shot, 0, 100), 0xFF9FBEE7u);
  View->SetCaptionColor(0xFF204060);
  View->SetFocusLineColor(0xFFFF0000);
  View->SetIsInFocus(true);
  EXPECT_EQ(View->GetFrameColor(), 0xFFFF0000u);
  View->LockFocus();
  EXPECT_EQ(View->GetFrameColor(), 0xFF204060u);
  View->UnlockFocus();
  shot = Shot();
  EXPECT_EQ(PixelAt(*shot, 0, 100), 0xFFFF0000u);    // frame rectangle, left edge
  EXPECT_EQ(PixelAt(*shot, 319, 100), 0xFFFF0000u);  // right edge
  EXPECT_EQ(PixelAt(*shot, 160, 20), 0xFFFF0000u);   // top edge of the client area
  EXPECT_EQ(PixelAt(*shot, 2, 2), 0xFF204060u);      // caption strip
}

// ---- search panel and wait animation ----

TEST_F(CamView, SearchTextNamesTheCameraAddress) {
  View->SetVideoSource(Camera);
  Camera->Host = "10.0.0.5";
  Camera->PortNo = 8080;
  View->ViewerSearchCamera(Camera);
  EXPECT_TRUE(View->CameraSearchPanelVisible());
  EXPECT_EQ(View->CameraSearchText(), "Accessing camera at 10.0.0.5:8080...");
  auto layout = View->GetSearchPanelRect();
  EXPECT_TRUE(layout.ShowText);
  Camera->PortNo = 0;
  View->ViewerSearchCamera(Camera);
  EXPECT_EQ(View->CameraSearchText(), "Accessing camera at 10.0.0.5...");
  // The text follows the view's language.
  View->SetLanguage(komlGerman);
  View->ViewerSearchCamera(Camera);
  EXPECT_EQ(View->CameraSearchText(), "Verbindung zur Kamera wird hergestellt (10.0.0.5)...");
  View->SetLanguage(komlEnglish);
  // Frames are refused while the panel shows.
  auto f = Frame(8, 8, 0xFF00FF00);
  Camera->FanOut(f.get(), TGUID{}, 0, true);
  EXPECT_FALSE(View->IsVideoPresent());
  View->ViewerDoneSearchCamera(Camera, 0);
  EXPECT_FALSE(View->CameraSearchPanelVisible());
  Camera->FanOut(f.get(), TGUID{}, 0, true);
  EXPECT_TRUE(View->IsVideoPresent());
  // Without a host name the panel does not show.
  Camera->Host = "";
  View->ViewerSearchCamera(Camera);
  EXPECT_FALSE(View->CameraSearchPanelVisible());
}

// The text widths the layout works with, measured as the view does.
struct Measures {
  Single tw, th, bw, bh;
};
Measures Measure(TKoCamView* V, const std::string& Text) {
  TBitmap b(1, 1);
  TCanvas* c = b.Canvas();
  c->Font()->Assign(V->Font());
  const std::string abort = "Abort";
  return {Single(std::nearbyint(c->TextWidth(Text))), Single(std::nearbyint(c->TextHeight(Text))),
          Single(std::nearbyint(c->TextWidth(abort) + 20)),
          Single(std::nearbyint(c->TextHeight(abort) + 20))};
}

TEST_F(CamView, SearchPanelLayoutNumbers) {
  View->SetShowCaption(false);
  View->SetBounds(0, 0, 400, 300);
  View->SetVideoSource(Camera);
  Camera->Host = "10.0.0.5";
  View->ViewerSearchCamera(Camera);
  const std::string text = "Accessing camera at 10.0.0.5...";
  const Measures m = Measure(View, text);
  auto L = View->GetSearchPanelRect();
  // Button, 5, classic icon 52 x 32, 5, text; 5 inside on the left and the
  // panel grown by 10; centred.
  const Single pw = m.bw + 5 + 52 + 5 + m.tw + 10;
  const Single ph = std::max(m.bh, Single(32)) + 10;
  const Single pl = Single(int(std::nearbyint(400 - pw)) / 2), pt = Single(int(std::nearbyint(300 - ph)) / 2);
  EXPECT_TRUE(L.ShowText && L.ShowIcon && L.ShowButtonText);
  EXPECT_EQ(L.Panel, TRectF(pl, pt, pl + pw, pt + ph));
  EXPECT_EQ(L.Button.Left, pl + 5);
  EXPECT_EQ(L.Button.Width(), m.bw);
  EXPECT_EQ(L.Icon.Left, L.Button.Right + 5);
  EXPECT_EQ(L.Icon.Width(), 52);
  EXPECT_EQ(L.Icon.Height(), 32);
  EXPECT_EQ(L.Text.Left, L.Icon.Right + 5);
  EXPECT_EQ(L.Button.Top, Single(int(std::nearbyint(pt + pt + ph - m.bh)) / 2));
  EXPECT_EQ(View->AbortButtonRect(), L.Button);

  // The modern icon is 48 x 48.
  View->SetIconStyle(koisModern);
  L = View->GetSearchPanelRect();
  EXPECT_EQ(L.Icon.Width(), 48);
  EXPECT_EQ(L.Icon.Height(), 48);
  View->SetIconStyle(koisClassic);

  // Narrower than bw + 16: a 20-wide button without its caption.
  View->SetBounds(0, 0, m.bw + 10, 300);
  L = View->GetSearchPanelRect();
  EXPECT_FALSE(L.ShowButtonText);
  EXPECT_EQ(L.Button.Width(), 20);
  // Narrower than 36: no panel at all.
  View->SetBounds(0, 0, 30, 300);
  L = View->GetSearchPanelRect();
  EXPECT_TRUE(L.Panel.IsEmpty());

  // While the source aborts: text 3 centred, no button.
  View->SetBounds(0, 0, 400, 300);
  Camera->SetAbort(true);
  const Measures a = Measure(View, "Aborting...");
  L = View->GetSearchPanelRect();
  EXPECT_TRUE(L.Button.IsEmpty());
  EXPECT_TRUE(L.ShowText);
  EXPECT_FALSE(L.ShowIcon);
  EXPECT_EQ(L.Panel.Width(), std::min(Single(400), 2 * a.tw));
  EXPECT_EQ(L.Panel.Height(), m.bh + 10);
  Camera->SetAbort(false);
}

TEST_F(CamView, SearchPanelIsDrawnWithTheCamerasAnimation) {
  View->SetShowCaption(false);
  View->SetBounds(0, 0, 400, 300);
  View->SetVideoSource(Camera);
  std::unique_ptr<TKoCustomCameraAnimationCounter> counter(KoCameraSearchAnimation->CreateCounter(false));
  counter->Counter = 8;
  Camera->Counters[0] = counter.get();
  Camera->Host = "10.0.0.5";
  View->ViewerSearchCamera(Camera);
  auto L = View->GetSearchPanelRect();
  auto shot = Shot();
  EXPECT_EQ(PixelAt(*shot, int(L.Panel.Left) + 2, int(L.Panel.Top) + 2), 0xFFFFFFE0u);
  EXPECT_EQ(PixelAt(*shot, int(L.Button.Left) + 3, int(L.Button.Top) + 3), 0xFFD3D3D3u);
  // The icon cell holds the animation's image 7, pixel for pixel where opaque.
  TBitmap* img = KoCameraSearchAnimation->Pick(false)->Image(7);
  int same = 0, opaque = 0;
  for (int y = 0; y < img->Height(); ++y)
    for (int x = 0; x < img->Width(); ++x)
      if ((PixelAt(*img, x, y) >> 24) == 0xFF) {
        ++opaque;
        same += PixelAt(*shot, int(L.Icon.Left) + x, int(L.Icon.Top) + y) == PixelAt(*img, x, y);
      }
  EXPECT_GT(opaque, 50);
  EXPECT_EQ(same, opaque);
  Camera->Counters[0] = nullptr;
}

TEST_F(CamViewThreads, WaitAnimationRunsAfterTheDelayAndStopsAtAFrame) {
  View->SetShowFrameRect(false);
  View->SetWaitAnimationDelay(50);
  View->SetVideoSource(Source);
  View->ViewerBeginVideoStream(Source);
  ASSERT_TRUE(Pump([&] { return View->IsWaitAnimationPlaying(); }));
  const TRectF r = View->GetWaitAnimationRect();
  EXPECT_EQ(r, TRectF(112, 168, 208, 192));  // 96 x 24 centred in (0, 20, 320, 340)
  // The dots are drawn and "No Video" is not.
  auto shot = Shot();
  int dots = 0, textElsewhere = 0;
  for (int y = 20; y < 340; ++y)
    for (int x = 0; x < 320; ++x) {
      const TAlphaColor p = PixelAt(*shot, x, y);
      if (p != 0xFF9FBEE7u) (r.Contains(PointF(Single(x), Single(y))) ? dots : textElsewhere)++;
    }
  EXPECT_GT(dots, 0);
  EXPECT_EQ(textElsewhere, 0);
  auto f = Frame(32, 32, 0xFFFF0000);
  std::thread t([&] { Source->FanOut(f.get()); });
  t.join();
  EXPECT_FALSE(View->IsWaitAnimationPlaying());
  View->ViewerDoneVideoStream(Source, 0);
}

TEST_F(CamView, OverlaysStayInsideACellDrawnAtAnOffset) {
  View->SetBounds(0, 0, 200, 150);
  View->SetVideoSource(Camera);
  Camera->Host = "10.0.0.5";
  View->ViewerSearchCamera(Camera);
  TBitmap b(400, 300);
  b.Clear(0);
  TCanvas* c = b.Canvas();
  ASSERT_TRUE(c->BeginScene());
  View->DrawBGToSoftware(c, 200, 150);
  View->DrawSoftwareOtherParts(c, 200, 150, true);
  c->EndScene();
  int outside = 0, inside = 0;
  for (int y = 0; y < 300; ++y)
    for (int x = 0; x < 400; ++x)
      ((PixelAt(b, x, y) >> 24) ? (x >= 200 && y >= 150 ? inside : outside) : inside) += 1;
  EXPECT_EQ(outside, 0);
  EXPECT_EQ(PixelAt(b, 202, 152), 0xFF4F7EA7u);  // the caption at the cell's corner
}

TEST_F(CamViewThreads, MultiViewCellIsDrawnByItsOwnerAtAnOffset) {
  // The multi-view's way: the owner-draw hook replaces the view's painting
  // and the owner paints the cell on its own canvas.
  View->SetIsMultiView(true);
  View->SetBounds(0, 0, 200, 150);
  View->SetShowFrameRect(false);
  std::vector<bool> draws;
  View->OnOwnerDraw = [&](TObject*, bool Full) { draws.push_back(Full); };
  View->SetVideoSource(Source);
  Settle();  // the repaints of the resize and the binding
  draws.clear();
  auto red = Frame(40, 30, 0xFFFF0000);
  std::thread t([&] { Source->FanOut(red.get()); });
  t.join();
  // Message 1025 reaches the hook as a client-area repaint, which frees the
  // intake for the next frame.
  ASSERT_TRUE(Pump([&] { return !draws.empty(); }));
  EXPECT_FALSE(draws[0]);
  bool has;
  Integer n, inFlight, w, h;
  View->GetLastImageInfo(has, n, inFlight, w, h);
  EXPECT_EQ(inFlight, 0);

  TBitmap cell(400, 300);
  cell.Clear(0);
  TCanvas* c = cell.Canvas();
  ASSERT_TRUE(c->BeginScene());
  bool canDraw = true;
  View->DrawInit(c, 200, 150, canDraw);
  View->DrawSoftwareClientArea(c, 200, 150, canDraw);
  View->DrawSoftwareOtherParts(c, 200, 150, true);
  c->EndScene();
  // Client area (0, 20, 200, 150) at the offset; the 4:3 frame fits its
  // height: (213, 170, 387, 300).
  EXPECT_EQ(PixelAt(cell, 300, 235), 0xFFFF0000u);
  EXPECT_EQ(PixelAt(cell, 205, 235), 0xFF9FBEE7u);  // left margin
  EXPECT_EQ(PixelAt(cell, 300, 155), 0xFF4F7EA7u);  // caption
  EXPECT_EQ(PixelAt(cell, 100, 100), 0u);           // outside the cell: untouched
  EXPECT_EQ(PixelAt(cell, 300, 120), 0u);
}

// ---- moves ----

TEST_F(CamView, DirectionRule) {
  struct Case {
    Single X, Y;
    TKoViewDirections Want;
  } cases[] = {
      {100, 150, {.Left = true}},
      {100, 50, {.Left = true, .Up = true}},
      {200, 160, {.Center = true}},
      {300, 150, {.Right = true}},
      {200, 40, {.Up = true}},
      {200, 260, {.Down = true}},
      {300, 250, {.Right = true, .Down = true}},
      {100, 180, {.Left = true}},                // 17° below the axis: left only
      {100, 220, {.Left = true, .Down = true}},  // 35°: inside the band both sectors share
  };
  for (const Case& c : cases)
    EXPECT_EQ(KoxViewDirections(c.X, c.Y, 200, 150, 400, true), c.Want) << c.X << "," << c.Y;
  // Without the centre (drag mode) a point near the reference still has a direction.
  EXPECT_EQ(KoxViewDirections(210, 150, 200, 150, 400, false), (TKoViewDirections{.Right = true}));
  EXPECT_FALSE(KoxViewDirections(200, 150, 200, 150, 400, false).Any());
}

class CamViewMoves : public CamView {
protected:
  void SetUp() override {
    CamView::SetUp();
    View->SetShowCaption(false);
    View->SetBounds(0, 0, 400, 300);
    View->SetVideoSource(Camera);
    View->OnBeginMove = [this](TObject* Sender) { BeginMoves.push_back(Sender); };
    View->SetFocus();
    Pump([&] { return View->IsFocused(); }, std::chrono::seconds(2));
    Settle();
    Camera->Commands.clear();
    BeginMoves.clear();
  }
  void Press(Single X, Single Y) { View->KoxMouseDown(mbLeft, {ssLeft}, X, Y, false); }
  void Drag(Single X, Single Y) { View->KoxMouseMove({ssLeft}, X, Y); }
  void Release(Single X, Single Y) { View->KoxMouseUp(mbLeft, {}, X, Y); }
  std::vector<TObject*> BeginMoves;
};

TEST_F(CamViewMoves, ToCursorPressMovesAndReleaseStops) {
  View->SetCamMoveMode(vcmmToCursor);
  Press(100, 50);
  Release(100, 50);
  Press(200, 160);
  Release(200, 160);
  Press(100, 150);
  Release(100, 150);
  EXPECT_EQ(Camera->Commands,
            (Commands{"MoveLeftUp", "MoveLeftStop", "MoveUpStop", "MoveCenter", "MoveLeft", "MoveLeftStop"}));
  // A stop was sent after the diagonal and after the left move.
  EXPECT_EQ(BeginMoves, (std::vector<TObject*>{Camera, Camera}));
}

TEST_F(CamViewMoves, DragAcrossASectorBoundaryStopsThenMovesOn) {
  Press(200, 150);
  Drag(250, 150);
  Drag(300, 60);
  Release(300, 60);
  EXPECT_EQ(Camera->Commands,
            (Commands{"MoveRight", "MoveRightStop", "MoveRightUp", "MoveRightStop", "MoveUpStop"}));
}

TEST_F(CamViewMoves, KeysReplaceTheHeldDirectionAndStopTheOldOne) {
  Word key = vkUp;
  char16_t ch = 0;
  View->KoxKeyDown(vkUp, 0, {});
  View->KoxKeyDown(vkLeft, 0, {});
  EXPECT_EQ(View->HeldDirections(), (TKoViewDirections{.Left = true}));
  View->KoxKeyUp(vkLeft, 0, {});
  View->KoxKeyDown(vkSpace, 0, {});
  View->KoxKeyDown(vkA, 0, {});
  (void)key;
  (void)ch;
  EXPECT_EQ(Camera->Commands, (Commands{"MoveUp", "MoveUpStop", "MoveLeft", "MoveLeftStop", "MoveCenter"}));
  EXPECT_FALSE(View->HeldDirections().Any());
}

TEST_F(CamViewMoves, NoCommandsWithoutAMovingCamera) {
  View->SetCamMoveMode(vcmmToCursor);
  Camera->Methods = {};
  Press(100, 150);
  EXPECT_TRUE(View->HeldDirections().Left);  // still tracked
  Release(100, 150);
  EXPECT_FALSE(View->HeldDirections().Any());
  Camera->Methods = {kocm_Move};
  Camera->Playing = false;
  Press(100, 150);
  EXPECT_EQ(Camera->Commands, (Commands{"MoveLeftStop"}));  // stops are still sent
  Release(100, 150);
  Camera->Commands.clear();
  // A plain source: nothing sent, nothing raised.
  View->SetVideoSource(Source);
  BeginMoves.clear();
  Press(100, 150);
  Release(100, 150);
  EXPECT_TRUE(BeginMoves.empty());
  EXPECT_TRUE(Camera->Commands.empty());
}

TEST_F(CamViewMoves, EndOfACommandReissuesTheHeldMove) {
  View->SetCamMoveMode(vcmmToCursor);
  std::vector<Integer> ends;
  View->OnEndMove = [&](TObject*, Integer Status) { ends.push_back(Status); };
  Press(300, 150);
  View->ViewerDoneControl(Camera, 0);
  Release(300, 150);
  View->ViewerDoneControl(Camera, 1);
  EXPECT_EQ(Camera->Commands, (Commands{"MoveRight", "MoveRight", "MoveRightStop"}));
  EXPECT_EQ(ends, (std::vector<Integer>{0, 1}));
}

TEST_F(CamViewMoves, AbortButtonActsOnlyForAPressThatBeganOnIt) {
  int clicks = 0;
  View->OnButtonAbortClick = [&](TObject*) { ++clicks; };
  Camera->Host = "10.0.0.5";
  View->ViewerSearchCamera(Camera);
  const TRectF b = View->GetSearchPanelRect().Button;
  ASSERT_FALSE(b.IsEmpty());
  const TPointF on = b.CenterPoint();
  // Pressed elsewhere, released on the button: no abort.
  Press(5, 5);
  Release(on.X, on.Y);
  EXPECT_EQ(Camera->Aborts, 0);
  EXPECT_EQ(clicks, 0);
  Press(on.X, on.Y);
  Release(on.X, on.Y);
  EXPECT_EQ(Camera->Aborts, 1);
  EXPECT_EQ(clicks, 1);
}

// ---- full screen ----

TEST_F(CamViewThreads, FullScreenOpensAndHandsTheLastFrameBack) {
  std::vector<bool> shows;
  View->OnFullScreen = [&](TObject*, bool Show) { shows.push_back(Show); };
  View->SetTitle("Yard");
  View->SetVideoSource(Source);
  auto red = Frame(64, 48, 0xFFFF0000);
  FeedAndPaint(Source, red.get());
  View->SetFullScreen(true);
  ASSERT_TRUE(View->FullScreen());
  TKoCamView* fs = View->FullScreenView();
  ASSERT_NE(fs, nullptr);
  ASSERT_NE(View->FormSingleView(), nullptr);
  EXPECT_TRUE(View->IsFullScreenViewer());
  EXPECT_TRUE(fs->IsFullScreenViewer());
  EXPECT_EQ(View->FormSingleView()->BorderStyle(), TFormBorderStyle::None);
  EXPECT_EQ(fs->Title(), "Yard");
  EXPECT_EQ(fs->VideoSource(), Source);
  EXPECT_EQ(fs->GetLastFrame()->ScanLine(0)[0], 0xFFFF0000u);
  ASSERT_TRUE(Pump([&] { return fs->ViewerHandleAllocated(); }));

  // The source now feeds the full-screen view only.
  auto blue = Frame(64, 48, 0xFF0000FF);
  std::thread t([&] { Source->FanOut(blue.get()); });
  t.join();
  EXPECT_EQ(fs->GetLastFrame()->ScanLine(0)[0], 0xFF0000FFu);
  EXPECT_EQ(View->GetLastFrame()->ScanLine(0)[0], 0xFFFF0000u);

  // Escape in the window closes it; the opening view shows its last frame.
  fs->KoxKeyDown(vkEscape, 0x1b, {});
  EXPECT_FALSE(View->FullScreen());
  EXPECT_EQ(View->FullScreenView(), nullptr);
  EXPECT_EQ(View->GetLastFrame()->ScanLine(0)[0], 0xFF0000FFu);
  EXPECT_EQ(shows, (std::vector<bool>{true, false}));
  Settle();
  bool has;
  Integer n, inFlight, w, h;
  View->GetLastImageInfo(has, n, inFlight, w, h);
  ASSERT_TRUE(Pump([&] {
    View->GetLastImageInfo(has, n, inFlight, w, h);
    return inFlight == 0;
  }));
  EXPECT_EQ(PixelAt(*Shot(), 160, 180), 0xFF0000FFu);
  // Still registered once: frames reach the view again.
  auto green = Frame(64, 48, 0xFF00FF00);
  Source->FanOut(green.get());
  EXPECT_EQ(View->GetLastFrame()->ScanLine(0)[0], 0xFF00FF00u);
}

TEST_F(CamView, FullScreenButtonShowsOnMoveAndIsDrawnInTheCorner) {
  View->SetAllowFullScreen(true);
  const auto moved = std::chrono::steady_clock::now();
  View->KoxMouseMove({}, 100, 100);
  EXPECT_TRUE(View->IsFullScreenButtonVisible());
  EXPECT_EQ(View->GetFullScreenButtonRect(), TRectF(280, 30, 310, 60));
  auto shot = Shot();
  // A corner mark at the button's top-left.
  EXPECT_NE(PixelAt(*shot, 281, 31), 0xFF9FBEE7u);
  EXPECT_EQ(PixelAt(*shot, 295, 45), 0xFF9FBEE7u);  // the middle stays clear
  ASSERT_TRUE(Pump([&] { return !View->IsFullScreenButtonVisible(); }, std::chrono::seconds(15)));
  // Hidden by the first timer tick that finds 3000 ms without moves.
  EXPECT_GE(std::chrono::steady_clock::now() - moved, std::chrono::milliseconds(3000));
}

TEST_F(CamView, HoverAndFocusColourTheFrame) {
  EXPECT_EQ(View->GetFrameColor(), 0xFF4F7EA7u);  // the caption colour
  View->KoxMouseEnter();
  EXPECT_EQ(View->GetFrameColor(), 0xFF5F8EB7u);
  int changes = 0;
  View->OnChangeFocus = [&](TObject*) { ++changes; };
  View->SetIsInFocus(true);
  View->SetIsInFocus(true);
  EXPECT_EQ(changes, 1);
  EXPECT_EQ(View->GetFrameColor(), 0xFFFF0000u);
  View->KoxMouseLeave();
  View->SetIsInFocus(false);
  EXPECT_EQ(View->GetFrameColor(), 0xFF4F7EA7u);
}

TEST_F(CamView, FreeingTheSourceUnbindsTheView) {
  auto* s = new TSourceDouble(nullptr);
  View->SetVideoSource(s);
  s->Free();
  EXPECT_EQ(View->VideoSource(), nullptr);
}

}  // namespace
}  // namespace kelvora
