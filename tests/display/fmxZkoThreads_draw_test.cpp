// The drawing and fan-out stage on its own: latency windows and pacing under
// an injected clock, rotation, consumer order and copies, MJPEG recording,
// motion detection and the display lock.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "display/pipeline_support.h"
#include "fmx/Graphics.h"
#include "imaging/fmxZkoImg.h"
#include "support/app.h"
#include "support/pump.h"

using namespace kelvora;
using namespace kelvora::pipetest;
using namespace std::chrono_literals;

namespace {

std::atomic<Int64> gNow{100000};
Int64 FakeNow() { return gNow.load(); }

void Fill(TKoxBitmap& B, int K, int W = 64, int H = 48) {
  B.SetSize(W, H);
  std::fill(B.Data.begin(), B.Data.end(), FrameColour(K));
}

class DrawThreads : public ::testing::Test {
protected:
  DrawThreads()
      : View("view", &Log), Sender1("sender1", &Log), Sender2("sender2", &Log), Recorder("recorder", &Log) {
    Source.RegisterCamView(&View);
    Source.RegisterCamRecorder(&Recorder);
  }
  ~DrawThreads() override {
    KoxFreeThread(Stage);
    KoxSetGUIDInfoClock(nullptr);
    Source.UnRegisterCamView(&View);
    Source.UnRegisterCamRecorder(&Recorder);
  }
  // Made after a test has chosen its clock: the stage reads it when created.
  TKoDrawImage* Make() {
    Stage =
        new TKoDrawImage(&Source, &Source.CamViews(), &Source.CamSenders(), &Source.CamRecorders(), TGUID{});
    return Stage;
  }
  void UseFakeClock() { KoxSetGUIDInfoClock(FakeNow); }
  // Queues ten frames StepMs apart on the fake clock, the first after a gap.
  void QueueTen(TKoDrawImage* D, Int64 StepMs) {
    gNow += 5000;
    for (int k = 0; k < 10; ++k) {
      if (k > 0) gNow += StepMs;
      TKoxBitmap f;
      Fill(f, k % 8);
      D->AddToBuffer(&f);
    }
  }
  void Settle() {
    PumpUntil([] { return false; }, 150ms);
  }

  TSeenLog Log;
  TTestSource Source;
  TTestView View;
  TTestSender Sender1, Sender2;
  TTestRecorder Recorder;
  TKoDrawImage* Stage = nullptr;
};

TEST_F(DrawThreads, LatencyZeroOutputsOnlyTheNewestQueuedFrame) {
  TKoDrawImage* d = Make();
  for (int k = 1; k <= 3; ++k) {
    TKoxBitmap f;
    Fill(f, k);
    d->AddToBuffer(&f);
  }
  d->Run();
  ASSERT_TRUE(PumpUntil([&] { return Log.Count("view") >= 1; }));
  Settle();
  EXPECT_EQ(Log.Colours("view"), std::vector<int>({3}));
}

TEST_F(DrawThreads, LatencyWindowTakesTheNewestFramesThatFitIt) {
  UseFakeClock();
  TKoDrawImage* d = Make();
  d->Latency.store(100);
  QueueTen(d, 40);
  d->Run();
  ASSERT_TRUE(PumpUntil([&] { return Log.Count("view") >= 3; }));
  Settle();
  // The sum passes 100 ms at the third frame from the end, which is included.
  EXPECT_EQ(Log.Colours("view"), std::vector<int>({7, 0, 1}));
}

// A call waiting for the queued frames runs at once when none are queued,
// after the last of them reached the consumers when some are, and also when
// a clear dropped them.
TEST_F(DrawThreads, CallWhenDeliveredFollowsTheQueuedFrames) {
  bool atOnce = false;
  Make()->CallWhenDelivered([&] { atOnce = true; });
  EXPECT_TRUE(atOnce);

  for (bool clear : {false, true}) {
    SCOPED_TRACE(clear ? "cleared" : "delivered");
    // A stage not yet running, so that the frames wait for the call.
    KoxFreeThread(Stage);
    TKoDrawImage* d = Make();
    for (int k = 1; k <= 3; ++k) {
      TKoxBitmap f;
      Fill(f, k);
      d->AddToBuffer(&f);
    }
    std::atomic<int> called{0};
    std::atomic<size_t> seenAtCall{0};
    d->CallWhenDelivered([&] {
      seenAtCall = Log.Count("view");
      ++called;
    });
    EXPECT_EQ(called.load(), 0);
    if (clear) d->Clear();
    const size_t before = Log.Count("view");
    d->Run();
    ASSERT_TRUE(PumpUntil([&] { return called.load() == 1; }));
    if (!clear) {
      EXPECT_EQ(seenAtCall.load(), before + 1);  // latency 0: the newest of the three
    }
    Settle();
    EXPECT_EQ(called.load(), 1);
  }
}

TEST_F(DrawThreads, LongLatencyOutputsAllFramesSpacedByHalfTheirInterval) {
  UseFakeClock();
  TKoDrawImage* d = Make();
  d->Latency.store(1000);
  QueueTen(d, 40);
  d->Run();
  ASSERT_TRUE(PumpUntil([&] { return Log.Count("view") >= 10; }));
  const auto seen = Log.Of("view");
  std::vector<int> colours;
  for (const TSeen& s : seen) colours.push_back(s.Colour);
  EXPECT_EQ(colours, std::vector<int>({0, 1, 2, 3, 4, 5, 6, 7, 0, 1}));
  // Over the span, not gap by gap (a late frame is followed by a short gap).
  const auto span = std::chrono::duration_cast<std::chrono::milliseconds>(seen.back().At - seen.front().At);
  EXPECT_GE(span.count(), int64_t(seen.size() - 1) * 20 * 9 / 10);
  EXPECT_LT(span.count(), int64_t(seen.size()) * 1000);
}

TEST_F(DrawThreads, FrameAfterAGapStartsTheWindow) {
  UseFakeClock();
  TKoDrawImage* d = Make();
  d->Latency.store(1000);
  gNow += 5000;
  for (int k = 0; k < 6; ++k) {
    gNow += k == 3 ? 1500 : 40;  // the fourth frame comes after a gap
    TKoxBitmap f;
    Fill(f, k);
    d->AddToBuffer(&f);
  }
  d->Run();
  ASSERT_TRUE(PumpUntil([&] { return Log.Count("view") >= 3; }));
  Settle();
  EXPECT_EQ(Log.Colours("view"), std::vector<int>({3, 4, 5}));
}

TEST_F(DrawThreads, QuarterTurnReachesConsumersAndTheProducerKeepsItsSize) {
  TKoDrawImage* d = Make();
  d->Rotation.store(kor90);
  TKoxBitmap f(640, 480);
  std::fill(f.Data.begin(), f.Data.end(), FrameColour(1));
  f.Data[0] = FrameColour(2);  // top left goes to the top right
  d->OutputImageProtected(&f);
  ASSERT_EQ(Log.Count("view"), 1u);
  const TSeen s = Log.Of("view").front();
  EXPECT_EQ(s.Width, 480);
  EXPECT_EQ(s.Height, 640);
  EXPECT_EQ(f.Width(), 640);
  EXPECT_EQ(f.Height(), 480);

  TKoxBitmap a, b;
  d->GetCurrentFrame(&a);
  d->GetCurrentFrame(&b);
  EXPECT_EQ(a.Width(), 480);
  EXPECT_EQ(a.Height(), 640);
  EXPECT_EQ(a.Data, b.Data);
  EXPECT_TRUE(Near(a.Data[479], FrameColour(2)));
  // The kept frame itself is unturned.
  d->Rotation.store(korNone);
  d->GetCurrentFrame(&a);
  EXPECT_EQ(a.Width(), 640);
  EXPECT_TRUE(Near(a.Data[0], FrameColour(2)));

  test::EnsureApplication();
  d->Rotation.store(kor90);
  std::unique_ptr<TBitmap> current(d->GetCurrentImage());
  ASSERT_TRUE(current);
  EXPECT_EQ(current->Width(), 480);
  EXPECT_EQ(current->Height(), 640);
  std::unique_ptr<TKoImageWrapper> snap(d->GetSnapShot());
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->GetBitmap()->Width(), 480);
}

TEST_F(DrawThreads, ConsumersInOrderAndEachSenderGetsItsOwnCopy) {
  Source.RegisterCamSender(&Sender1);
  Source.RegisterCamSender(&Sender2);
  Sender1.Scribble = true;
  TKoDrawImage* d = Make();
  d->SetOnGetImage([&](TObject* Sender, TKoxBitmap* img) { Log.Add("event", Sender, img, TGUID{}, 0); });
  TKoxBitmap f;
  Fill(f, 5);
  d->OutputImageProtected(&f);
  d->OutputImageProtected(&f);
  const auto all = Log.Of("");
  std::vector<std::string> order;
  for (const TSeen& s : all) order.push_back(s.Who);
  EXPECT_EQ(order, std::vector<std::string>({"event", "view", "sender1", "sender2", "recorder", "event",
                                             "view", "sender1", "sender2", "recorder"}));
  for (const TSeen& s : all) {
    EXPECT_EQ(s.Colour, 5) << s.Who;  // the first sender's scribble reached nobody else
    EXPECT_EQ(s.Sender, static_cast<TObject*>(&Source));
    if (s.Who.rfind("sender", 0) == 0)
      EXPECT_NE(s.Frame, static_cast<const void*>(&f));
    else
      EXPECT_EQ(s.Frame, static_cast<const void*>(&f));
  }
  Source.UnRegisterCamSender(&Sender1);
  Source.UnRegisterCamSender(&Sender2);
}

// With smoothing on every consumer works on the smoothed copy, senders
// included, and the producer's frame stays as it was.
TEST_F(DrawThreads, SmoothingHandsEveryoneTheSmoothedCopy) {
  Source.RegisterCamSender(&Sender1);
  TKoDrawImage* d = Make();
  d->SmoothImage.store(true);
  for (int k : {1, 1}) {
    TKoxBitmap f;
    Fill(f, k);
    d->OutputImageProtected(&f);
    EXPECT_EQ(ColourIndex(f.Data[0]), k);
  }
  const auto all = Log.Of("");
  ASSERT_EQ(all.size(), 6u);
  for (const TSeen& s : all) {
    EXPECT_EQ(s.Frame, all[0].Frame) << s.Who;
    EXPECT_EQ(s.Colour, 1) << s.Who;
  }
  Source.UnRegisterCamSender(&Sender1);
}

TEST_F(DrawThreads, FullScreenViewReceivesNothing) {
  TTestView full("full", &Log);
  full.FullScreen.store(true);
  Source.RegisterCamView(&full);
  TKoDrawImage* d = Make();
  TKoxBitmap f;
  Fill(f, 1);
  d->OutputImageProtected(&f);
  EXPECT_EQ(Log.Count("full"), 0u);
  EXPECT_EQ(Log.Count("view"), 1u);
  full.FullScreen.store(false);
  d->OutputImageProtected(&f);
  EXPECT_EQ(Log.Count("full"), 1u);
  Source.UnRegisterCamView(&full);
}

TEST_F(DrawThreads, RecordingWritesOneMjpegPartPerFrame) {
  char path[] = "/tmp/kelvora_mjpeg_XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  TKoDrawImage* d = Make();
  d->SetFileInfo(path, true);
  for (int k = 0; k < 10; ++k) {
    TKoxBitmap f;
    Fill(f, k % 8);
    d->OutputImageProtected(&f);
  }
  d->SetFileInfo(path, false);
  TMemoryStream file;
  file.LoadFromFile(path);
  std::remove(path);
  const std::string all(static_cast<const char*>(file.Memory()), size_t(file.Size()));
  size_t pos = 0;
  int parts = 0;
  while (pos < all.size()) {
    const std::string head = "--myboundary\r\nContent-length: ";
    ASSERT_EQ(all.compare(pos, head.size(), head), 0) << "part " << parts;
    pos += head.size();
    const size_t eol = all.find("\r\n", pos);
    ASSERT_NE(eol, std::string::npos);
    const size_t len = std::stoul(all.substr(pos, eol - pos));
    const std::string type = "\r\nContent-type: image/jpeg\r\n\r\n";
    ASSERT_EQ(all.compare(eol, type.size(), type), 0);
    pos = eol + type.size();
    ASSERT_LE(pos + len, all.size());
    TMemoryStream jpeg;
    jpeg.WriteBuffer(all.data() + pos, int64_t(len));
    jpeg.SetPosition(0);
    TKoImageWrapper w;
    ASSERT_TRUE(w.LoadFromStream(&jpeg, Integer(len)));
    EXPECT_EQ(ColourIndex(w.GetBitmap()->Data[100]), parts % 8);
    pos += len;
    ++parts;
  }
  EXPECT_EQ(parts, 10);
}

class TTestMotionOwner : public IGlobalMotionDetectorProperties {
public:
  TKoGlobalMotionDetectorProperties* GetMotionDetectorProperties() override { return &Props; }
  TKoGlobalMotionDetectorProperties Props{nullptr};
};

// The reference starts as the first frame (it stayed empty, so nothing was
// ever found in original-size mode); then the changed rectangle is found.
TEST_F(DrawThreads, MotionReferenceIsSeededWithTheFirstFrame) {
  TTestMotionOwner owner;
  owner.Props.SetChangedAreaProcessingMode(kocapmOriginalSize);
  TKoDrawImage* d = Make();
  d->FMDP.store(&owner);
  std::atomic<int> calls{0}, found{0};
  d->SetOnGetRegions([&](TObject* Sender, TKoxBitmap*, TKoMotionDetector* det) {
    EXPECT_EQ(Sender, static_cast<TObject*>(&Source));
    ++calls;
    for (Integer i = 0; i < 32; ++i)
      if (det->IsRectValid(i)) ++found;
  });
  TKoxBitmap first;
  Fill(first, 1);
  d->OutputImageProtected(&first);
  TKoxBitmap* reference = owner.Props.GetMotionDetector()->oImg();
  EXPECT_EQ(reference->Data, first.Data);
  EXPECT_EQ(found.load(), 0);
  TKoxBitmap second;
  Fill(second, 1);
  for (int y = 10; y < 30; ++y)
    for (int x = 20; x < 40; ++x) second.Data[size_t(y) * 64 + x] = FrameColour(3);
  d->OutputImageProtected(&second);
  EXPECT_EQ(calls.load(), 2);
  EXPECT_GT(found.load(), 0);
  // The reference followed the scene where it changed.
  EXPECT_EQ(reference->Data[size_t(20) * 64 + 30], FrameColour(3));
}

TEST_F(DrawThreads, MotionTestModeTakesTheWholeFrameAsReference) {
  TTestMotionOwner owner;
  owner.Props.SetTestMode(kostmRectangles);
  TKoDrawImage* d = Make();
  d->FMDP.store(&owner);
  d->SetOnGetRegions([](TObject*, TKoxBitmap*, TKoMotionDetector*) {});
  for (int k : {1, 4, 6}) {
    TKoxBitmap f;
    Fill(f, k);
    d->OutputImageProtected(&f);
    EXPECT_EQ(owner.Props.GetMotionDetector()->oImg()->Data, f.Data) << k;
  }
}

// A handler on the drawing thread that waits for the main thread must not
// deadlock the main thread taking the display lock.
TEST_F(DrawThreads, DisplayLockOnTheMainThreadServesSynchronisedCalls) {
  TKoDrawImage* d = Make();
  std::atomic<bool> inside{false}, synchronised{false};
  d->SetOnGetImage([&](TObject*, TKoxBitmap*) {
    inside.store(true);
    TThread::Synchronize(nullptr, [&] { synchronised.store(true); });
  });
  d->Run();
  TKoxBitmap f;
  Fill(f, 1);
  d->AddToBuffer(&f);
  while (!inside.load()) std::this_thread::sleep_for(1ms);
  d->LockDisplay();
  EXPECT_TRUE(synchronised.load());
  d->UnlockDisplay();
  ASSERT_TRUE(PumpUntil([&] { return Log.Count("view") == 1; }));
}

TEST_F(DrawThreads, ClearDropsQueuedFrames) {
  TKoDrawImage* d = Make();
  d->Latency.store(500);
  for (int k = 0; k < 3; ++k) {
    TKoxBitmap f;
    Fill(f, k);
    d->AddToBuffer(&f);
  }
  TKoxBitmap empty;
  d->AddToBuffer(&empty);  // empty frames are not queued
  d->Clear();
  d->Run();
  Settle();
  EXPECT_EQ(Log.Count("view"), 0u);
  // The last frame taken in is still there for snapshots.
  TKoxBitmap current;
  d->GetCurrentFrame(&current);
  EXPECT_EQ(ColourIndex(current.Data[0]), 2);
}

// The decoder's hand-off moves the pixels: the frame comes out whole, the
// snapshot sees it, and the decoder gets a buffer back to decode into.
TEST_F(DrawThreads, TakenFramesAreCountedAndSeenBySnapshots) {
  TKoDrawImage* d = Make();
  EXPECT_EQ(d->GetFrameIndex(), 0);
  TKoxBitmap decoded;
  Fill(decoded, 6, 32, 24);
  d->AddToBufferTake(&decoded);
  TKoxBitmap current;
  d->GetCurrentFrame(&current);
  EXPECT_EQ(current.Width(), 32);
  EXPECT_EQ(ColourIndex(current.Data[0]), 6);
  EXPECT_EQ(d->GetFrameIndex(), 1);
  d->Run();
  ASSERT_TRUE(PumpUntil([&] { return Log.Count("view") == 1; }));
  EXPECT_EQ(Log.Of("view").front().Colour, 6);
  EXPECT_EQ(Log.Of("view").front().Width, 32);
  TKoxBitmap again;
  Fill(again, 7, 32, 24);
  d->AddToBufferTake(&again);
  ASSERT_TRUE(PumpUntil([&] { return Log.Count("view") == 2; }));
  EXPECT_EQ(Log.Of("view").back().Colour, 7);
  EXPECT_EQ(d->GetFrameIndex(), 2);
}

// Whichever way frames come in, a snapshot is the last frame taken in, pixel
// for pixel, with its index and time; a decoder's hand-offs cycle two buffers
// once no snapshot needs a copy (the old current image's buffer goes back to
// the decoder) yet never change it.
enum class TIntake { Take, Queue, Protected };

TEST_F(DrawThreads, SnapshotIsTheLastFrameAfterManyFrames) {
  for (const TIntake intake : {TIntake::Take, TIntake::Queue, TIntake::Protected}) {
    SCOPED_TRACE(int(intake));
    KoxFreeThread(Stage);
    TKoDrawImage* d = Make();
    d->Run();
    constexpr int kFrames = 6;
    auto fill = [](TKoxBitmap& B, int K) {
      B.SetSize(32, 24);
      for (size_t i = 0; i < B.Data.size(); ++i) B.Data[i] = 0xFF000000u | uint32_t(K << 16) | uint32_t(i);
    };
    TKoxBitmap producer, expected;
    std::vector<const void*> buffers;
    for (int k = 1; k <= kFrames; ++k) {
      fill(producer, k);
      expected.AssignKoxBitmap(&producer);
      if (intake == TIntake::Take)
        d->AddToBufferTake(&producer);
      else if (intake == TIntake::Queue)
        d->AddToBuffer(&producer);
      else
        d->OutputImageProtected(&producer);
      // The producer writes its next frame at once into what it holds.
      if (intake == TIntake::Take) buffers.push_back(producer.Data.data());
      fill(producer, 100 + k);
      if (k <= 2) {
        // A snapshot while the frame waits copies it (into a spare later).
        TKoxBitmap current;
        d->GetCurrentFrame(&current);
        EXPECT_EQ(current.Data, expected.Data) << "frame " << k << " before its pass";
      }
      std::atomic<bool> delivered{false};
      d->CallWhenDelivered([&] { delivered = true; });
      ASSERT_TRUE(PumpUntil([&] { return delivered.load(); }));
    }
    TKoxBitmap current;
    d->GetCurrentFrame(&current);
    EXPECT_EQ(current.Width(), 32);
    EXPECT_EQ(current.Data, expected.Data);
    EXPECT_EQ(current.UpdateIndex, kFrames);
    EXPECT_EQ(d->GetFrameIndex(), kFrames);
    EXPECT_EQ(current.LastUpdateTickCount, d->GetLastFrameTickCount());
    if (intake == TIntake::Take) {
      std::sort(buffers.begin() + 2, buffers.end());
      EXPECT_EQ(std::unique(buffers.begin() + 2, buffers.end()) - (buffers.begin() + 2), 2);
    }
  }
}

// ---- frames a producer converts straight into the current image ----

TEST_F(DrawThreads, ConvertedFrameGoesOutAndBecomesTheSnapshot) {
  TKoDrawImage* d = Make();
  for (int k = 1; k <= 2; ++k) {
    int calls = 0;
    ASSERT_TRUE(d->OutputConverted(64, 48, [&](TKoxBitmap* Frame) {
      ++calls;
      ASSERT_EQ(Frame->Width(), 64);
      ASSERT_EQ(Frame->Height(), 48);
      std::fill(Frame->Data.begin(), Frame->Data.end(), FrameColour(k));
    }));
    EXPECT_EQ(calls, 1);
    const Integer index = d->GetFrameIndex();
    TKoxBitmap current;
    d->GetCurrentFrame(&current);
    ASSERT_EQ(current.Width(), 64);
    EXPECT_TRUE(Near(current.Data[100], FrameColour(k)));
    EXPECT_EQ(d->GetFrameIndex(), index);
  }
  EXPECT_EQ(Log.Colours("view"), std::vector<int>({1, 2}));
  EXPECT_EQ(Log.Colours("recorder"), std::vector<int>({1, 2}));
  // A frame of another size, then one queued the usual way, take its place.
  ASSERT_TRUE(d->OutputConverted(
      32, 16, [](TKoxBitmap* Frame) { std::fill(Frame->Data.begin(), Frame->Data.end(), FrameColour(3)); }));
  TKoxBitmap f;
  Fill(f, 4);
  d->OutputImageProtected(&f);
  TKoxBitmap current;
  d->GetCurrentFrame(&current);
  EXPECT_EQ(current.Width(), 64);
  EXPECT_TRUE(Near(current.Data[0], FrameColour(4)));
  EXPECT_EQ(Log.Colours("view"), std::vector<int>({1, 2, 3, 4}));
  EXPECT_EQ(Log.Of("view")[2].Width, 32);
}

// A frame that would change on its way out stays the producer's: nothing is
// converted or delivered, and the caller takes the usual way.
TEST_F(DrawThreads, ConvertedFrameIsRefusedWhenTheWayOutChangesIt) {
  struct TCase {
    const char* Name;
    std::function<void(TKoDrawImage*)> Set;
  };
  const TCase cases[] = {
      {"rotation", [](TKoDrawImage* D) { D->Rotation.store(kor90); }},
      {"smoothing", [](TKoDrawImage* D) { D->SmoothImage.store(true); }},
      {"image event", [](TKoDrawImage* D) { D->SetOnGetImage([](TObject*, TKoxBitmap*) {}); }},
  };
  for (const TCase& c : cases) {
    KoxFreeThread(Stage);
    Stage = nullptr;
    TKoDrawImage* d = Make();
    c.Set(d);
    bool converted = false;
    EXPECT_FALSE(d->OutputConverted(64, 48, [&](TKoxBitmap*) { converted = true; })) << c.Name;
    EXPECT_FALSE(converted) << c.Name;
    EXPECT_EQ(d->GetFrameIndex(), 0) << c.Name;
  }
  EXPECT_EQ(Log.Count("view"), 0u);
}

// A recorder that runs a test's code for each frame it is given.
class TCallRecorder : public IKoCamRecorder {
public:
  std::function<void(TKoxBitmap*)> OnFrame;
  void RecorderGetImage(TObject*, TKoxBitmap* img, const TGUID&, Word) override {
    if (OnFrame) OnFrame(img);
  }
  void RecorderGetAudio(TObject*, TMemoryStream*, Integer, const TGUID&, Word, Int64, Cardinal, Integer,
                        TKoBitsPerSample, Integer) override {}
};

using DrawConvertThreads = DrawThreads;

// While a converted frame goes out, another producer's frame neither
// overwrites it nor is converted over it; the newer frame is the snapshot
// afterwards.
TEST_F(DrawConvertThreads, FrameGoingOutIsNeverWrittenOver) {
  TKoDrawImage* d = Make();
  TCallRecorder recorder;
  bool whole = false, secondConverted = true;
  recorder.OnFrame = [&](TKoxBitmap* Img) {
    if (!Near(Img->Data[0], FrameColour(1))) return;
    std::thread other([&] {
      secondConverted = d->OutputConverted(64, 48, [](TKoxBitmap*) {});
      TKoxBitmap f;
      Fill(f, 6);
      d->AddToBuffer(&f);
    });
    other.join();
    whole = std::all_of(Img->Data.begin(), Img->Data.end(), [](uint32_t V) { return V == FrameColour(1); });
  };
  Source.RegisterCamRecorder(&recorder);
  ASSERT_TRUE(d->OutputConverted(
      64, 48, [](TKoxBitmap* Frame) { std::fill(Frame->Data.begin(), Frame->Data.end(), FrameColour(1)); }));
  Source.UnRegisterCamRecorder(&recorder);
  EXPECT_TRUE(whole);
  EXPECT_FALSE(secondConverted);
  TKoxBitmap current;
  d->GetCurrentFrame(&current);
  ASSERT_FALSE(current.IsEmpty());
  EXPECT_TRUE(Near(current.Data[0], FrameColour(6)));
  // The next converted frame goes out as usual.
  EXPECT_TRUE(d->OutputConverted(
      64, 48, [](TKoxBitmap* Frame) { std::fill(Frame->Data.begin(), Frame->Data.end(), FrameColour(2)); }));
  d->GetCurrentFrame(&current);
  EXPECT_TRUE(Near(current.Data[0], FrameColour(2)));
}

}  // namespace
