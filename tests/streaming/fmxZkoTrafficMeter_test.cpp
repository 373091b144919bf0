// The traffic meter, painted off screen: layout, counting by periods, text,
// and notices raised on worker threads.
#include "streaming/fmxZkoTrafficMeter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "fmx/Forms.h"
#include "support/app.h"
#include "support/pixels.h"
#include "support/pump.h"

namespace kelvora {
namespace {

using test::PixelAt;

// A source that raises its notices the way the sender, receiver and camera
// will: a guarded event, from any thread.
class TFakeSource : public TComponent, public ITrafficSource {
public:
  // Has no owner, so whoever creates one must free it; the fixture does that in TearDown.
  TFakeSource() : TComponent(nullptr) {}
  // Replaces whatever handler was there; an empty notice unbinds.
  void SetTrafficNotice(TKoTrafficNotice N) override { Notice = std::move(N); }
  TComponent* TrafficComponent() override { return this; }
  // Runs on the caller's thread, and may be called while nothing is bound, as the workers of the
  // last test do between two bindings.
  void Raise(Int64 Bytes) { Notice.Raise(static_cast<TObject*>(this), Bytes, std::string("x")); }
  TKoxGuardedEvent<TKoTrafficNotice> Notice;
};

// A meter of 200 by 300 on a shown form, three unbound sources and a clock moved by hand. Periods
// end only when a test advances Now, so the expected rates do not depend on how fast the machine
// runs.
class TrafficMeterThreads : public testing::Test {
protected:
  void SetUp() override {
    test::EnsureApplication();
    Application->Initialize();
    Form = new TForm(nullptr);
    Form->SetClientWidth(300);
    Form->SetClientHeight(320);
    Meter = new TKoTrafficMeter(Form);
    Meter->SetParent(Form);
    Meter->SetBounds(0, 0, 200, 300);
    // Must be set before a test counts anything, or the first period would begin on another clock
    // than Now.
    Meter->SetTickSource([this] { return Now.load(); });
    Form->Show();
    Snd = new TFakeSource();
    Rcv = new TFakeSource();
    Cam = new TFakeSource();
  }
  void TearDown() override {
    // The form owns the meter and frees it while the sources are still alive. A test that frees a
    // source itself sets its pointer to null, so that it is not freed twice here.
    Form->Free();
    for (TFakeSource* s : {Snd, Rcv, Cam})
      if (s) s->Free();
  }
  // Raises a notice on a worker thread and waits until the meter counted it.
  void Notice(TFakeSource* S, TKoTrafficMeter::TKind K, Int64 Bytes) {
    // Read before the thread starts, as the wait below is for exactly this total plus Bytes.
    // Joining ends the raise, but counting may still need the main thread, hence the pumping. A
    // failed ASSERT leaves only this helper, not the test.
    const Int64 before = Meter->Info(K).TotalSize;
    std::thread t([S, Bytes] { S->Raise(Bytes); });
    t.join();
    ASSERT_TRUE(PumpUntil([&] { return Meter->Info(K).TotalSize == before + Bytes; }));
  }

  TForm* Form = nullptr;
  TKoTrafficMeter* Meter = nullptr;
  TFakeSource *Snd = nullptr, *Rcv = nullptr, *Cam = nullptr;
  std::atomic<Int64> Now{100000};
};

TEST_F(TrafficMeterThreads, OneChartFillsTheHeightTwoSplitIt) {
  Meter->SetSender(Snd);
  const auto& s = Meter->Info(TKoTrafficMeter::kSender);
  EXPECT_TRUE(s.Visible);
  EXPECT_FALSE(Meter->Info(TKoTrafficMeter::kReceiver).Visible);
  EXPECT_FLOAT_EQ(s.ChartRect.Bottom, 300);
  EXPECT_FLOAT_EQ(s.ChartRect.Top, s.LabelRect.Bottom + 3);
  EXPECT_FLOAT_EQ(s.ChartRect.Width(), 200);
  // Kept as a value: s refers to the meter's live data, and its rectangle shrinks once the
  // receiver is bound.
  const Single one = s.ChartRect.Height();
  Meter->SetReceiver(Rcv);
  const auto& r = Meter->Info(TKoTrafficMeter::kReceiver);
  EXPECT_TRUE(r.Visible);
  EXPECT_FLOAT_EQ(r.ChartRect.Bottom, 300);
  EXPECT_FLOAT_EQ(s.ChartRect.Bottom, r.ChartRect.Top);
  EXPECT_NEAR(s.ChartRect.Height(), r.ChartRect.Height(), 1.0);
  EXPECT_LT(s.ChartRect.Height() + r.ChartRect.Height(), one + 0.5f);

  auto shot = Meter->MakeScreenshot();
  ASSERT_TRUE(shot);
  // Nothing has been counted yet, so a point 10 pixels inside each chart shows the plain black
  // background.
  EXPECT_EQ(PixelAt(*shot, 100, static_cast<int>(s.ChartRect.Top) + 10), 0xFF000000u);
  EXPECT_EQ(PixelAt(*shot, 100, static_cast<int>(r.ChartRect.Top) + 10), 0xFF000000u);
}

TEST_F(TrafficMeterThreads, ThousandBytesEveryHundredMsIsNineKbPerSecond) {
  Meter->SetSender(Snd);
  for (int i = 0; i < 20; ++i) {
    Notice(Snd, TKoTrafficMeter::kSender, 1000);
    Now.fetch_add(100);
  }
  // The first 20 notices fall at 0 to 1900 ms, this one at 2000. The finished period holds 20000
  // bytes in 2 s: 10000 / 1024 gives 9 Kb/sec, cut down. The total includes this notice: 21000 /
  // 1024 gives 20 Kb.
  Notice(Snd, TKoTrafficMeter::kSender, 1000);  // begins the second period
  EXPECT_EQ(Meter->GetBPSSend(), 9);
  EXPECT_EQ(Meter->Info(TKoTrafficMeter::kSender).ChartSize, 2);
  EXPECT_EQ(Meter->Info(TKoTrafficMeter::kSender).Line, "Sender sent: 9 Kb/sec, total: 20 Kb");
}

TEST_F(TrafficMeterThreads, TotalSwitchesFromKbToMbPastOneMegabyte) {
  Meter->SetReceiver(Rcv);
  // Exactly 1024 * 1024 bytes still reads as Kb; one byte more switches to Mb. The clock stands
  // still, so no period has ended and the rate stays 0.
  Notice(Rcv, TKoTrafficMeter::kReceiver, 1048576);
  EXPECT_EQ(Meter->Info(TKoTrafficMeter::kReceiver).Line, "Receiver received: 0 Kb/sec, total: 1024 Kb");
  Notice(Rcv, TKoTrafficMeter::kReceiver, 1);
  EXPECT_EQ(Meter->Info(TKoTrafficMeter::kReceiver).Line, "Receiver received: 0 Kb/sec, total: 1 Mb");
  EXPECT_EQ(Meter->GetTotalSizeRecv(), 1048577);
}

TEST_F(TrafficMeterThreads, SilentPeriodsAreEmptyColumnsAndTheRateFalls) {
  Meter->SetSender(Snd);
  Notice(Snd, TKoTrafficMeter::kSender, 50000);
  Now.fetch_add(2000);
  Notice(Snd, TKoTrafficMeter::kSender, 50000);
  // 50000 bytes over 2 s are 25000 a second, and 25000 / 1024 gives 24.
  EXPECT_EQ(Meter->GetBPSSend(), 24);
  // Two silent periods pass; the timer's round ends them.
  Now.fetch_add(2000 * 3);
  // At 8000 ms the second period, with its 50000 bytes, and two silent ones are over and a fifth
  // has begun. That makes five columns, the newest three empty, and the rate is that of the last
  // finished period: 0.
  Meter->UpdatePeriods();
  const auto& s = Meter->Info(TKoTrafficMeter::kSender);
  EXPECT_EQ(Meter->GetBPSSend(), 0);
  EXPECT_EQ(s.ChartSize, 5);
  EXPECT_EQ(s.DataSize[static_cast<size_t>(s.ChartIndex)], 0);
  EXPECT_EQ(s.DataSize[static_cast<size_t>(s.ChartIndex - 1)], 0);
  EXPECT_EQ(s.DataSize[static_cast<size_t>(s.ChartIndex - 2)], 0);
  EXPECT_EQ(s.DataSize[static_cast<size_t>(s.ChartIndex - 3)], 50000);
  auto shot = Meter->MakeScreenshot();
  ASSERT_TRUE(shot);
  const int y = static_cast<int>(s.ChartRect.Bottom) - 8;
  // The newest period is drawn at the right edge, one pixel column for each period, so the bar of
  // ChartIndex - 3 stands at right - 3.
  const int right = static_cast<int>(s.ChartRect.Right) - 1;
  EXPECT_EQ(PixelAt(*shot, right, y), 0xFF000000u);      // the newest, silent
  EXPECT_EQ(PixelAt(*shot, right - 2, y), 0xFF000000u);  // silent
  const TAlphaColor bar = PixelAt(*shot, right - 3, y);  // 50000 bytes
  // Near the foot of the chart a bar is mostly red, with little green or blue.
  EXPECT_GT((bar >> 16) & 0xFF, 0x80u);
  EXPECT_LT(bar & 0xFFFF, 0x4040u);
}

TEST_F(TrafficMeterThreads, HugePeriodsChartWithoutOverflow) {
  Meter->SetCamera(Cam);
  // One notice alone exceeds a signed 32-bit integer, and the sum of three exceeds an unsigned
  // one. The rate is 9000000000 / 2 / 1024 = 4394531, cut down.
  for (int i = 0; i < 3; ++i) Notice(Cam, TKoTrafficMeter::kCamera, 3000000000LL);
  Now.fetch_add(2000);
  Meter->UpdatePeriods();
  EXPECT_EQ(Meter->GetTotalSizeCamera(), 9000000000LL);
  EXPECT_EQ(Meter->GetBPSCamera(), 4394531);
  const auto& c = Meter->Info(TKoTrafficMeter::kCamera);
  auto shot = Meter->MakeScreenshot();
  ASSERT_TRUE(shot);
  // The full period reaches the top of the chart: the bar stands at the top.
  const TAlphaColor top =
      PixelAt(*shot, static_cast<int>(c.ChartRect.Right) - 2, static_cast<int>(c.ChartRect.Top) + 4);
  // The new, empty period took the last pixel column, so the full one is at Right - 2. Bars are
  // blue at the top, unlike the red at their foot.
  EXPECT_GT(top & 0xFF, 0x80u);  // blue
}

TEST_F(TrafficMeterThreads, RingWrapsAfterAThousandPeriods) {
  Meter->SetSender(Snd);
  Notice(Snd, TKoTrafficMeter::kSender, 10);
  // 1005 periods pass at once, more than the 1000 the ring holds, so the 10 bytes are overwritten
  // by empty periods and ChartSize stays at 1000.
  Now.fetch_add(2000 * 1005);
  Meter->UpdatePeriods();
  const auto& s = Meter->Info(TKoTrafficMeter::kSender);
  EXPECT_EQ(s.ChartSize, 1000);
  for (Int64 v : s.DataSize) EXPECT_EQ(v, 0);
  Notice(Snd, TKoTrafficMeter::kSender, 7);
  EXPECT_EQ(s.DataSize[static_cast<size_t>(s.ChartIndex)], 7);
}

TEST_F(TrafficMeterThreads, UnbindingAndRemovalClearTheHandler) {
  // A handler set beforehand is replaced by binding, and unbinding leaves the notice empty.
  Snd->Notice = [](TObject*, Int64, const std::string&) {};
  Meter->SetSender(Snd);
  Meter->SetSender(nullptr);
  EXPECT_FALSE(static_cast<bool>(Snd->Notice));  // not restored
  EXPECT_FALSE(Meter->Info(TKoTrafficMeter::kSender).Visible);
  Meter->SetCamera(Cam);
  EXPECT_TRUE(Meter->Info(TKoTrafficMeter::kCamera).Visible);
  Cam->Free();
  // Already freed; null keeps TearDown from freeing it again.
  Cam = nullptr;
  EXPECT_EQ(Meter->Camera(), nullptr);
  EXPECT_FALSE(Meter->Info(TKoTrafficMeter::kCamera).Visible);
}

TEST_F(TrafficMeterThreads, LanguageChangesTheWords) {
  Meter->SetSender(Snd);
  Meter->SetLanguage(komlGerman);
  Notice(Snd, TKoTrafficMeter::kSender, 2048);
  const std::string line = Meter->Info(TKoTrafficMeter::kSender).Line;
  // rfind from position 0 matches only at the start of the line, so this checks its first words.
  // 2048 bytes give the 2 Kb below.
  EXPECT_EQ(line.rfind(KoxGetMessage(komlGerman, kommSenderSent) + " ", 0), 0u);
  EXPECT_NE(line.find(KoxGetMessage(komlGerman, kommTotal) + ": 2 Kb"), std::string::npos);
}

// Notices raised on several threads while the main thread binds, unbinds and
// frees the meter: nothing is lost while bound, nothing reaches a freed meter.
TEST_F(TrafficMeterThreads, NoticesFromWorkersWhileBindingChanges) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> workers;
  for (int i = 0; i < 3; ++i)
    workers.emplace_back([&] {
      while (!stop.load()) {
        Snd->Raise(1);
        std::this_thread::sleep_for(std::chrono::microseconds(50));
      }
    });
  for (int round = 0; round < 20; ++round) {
    Meter->SetSender(Snd);
    // Runs what the workers queued while the meter is bound; notices still queued at the unbinding
    // run in a later round.
    CheckSynchronize(2);
    Meter->SetSender(nullptr);
  }
  Meter->SetSender(Snd);
  // Freed while bound and with the workers still raising, so it has to detach itself from Snd. The
  // CheckSynchronize below then runs what was still queued, which must not touch the freed meter.
  Meter->Free();
  Meter = nullptr;
  CheckSynchronize(20);
  stop.store(true);
  // The workers use Snd, so they must end before TearDown frees it.
  for (auto& t : workers) t.join();
  EXPECT_FALSE(static_cast<bool>(Snd->Notice));
}

}  // namespace
}  // namespace kelvora
