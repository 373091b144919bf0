// The camera pipeline end to end: bytes and raw frames in through the
// collecting stage, real libjpeg decoding, frames out to consumer doubles
// registered with a real video source.
#include "display/fmxZkoThreads.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <random>
#include <thread>

#include "display/pipeline_support.h"
#include "support/pump.h"

using namespace kelvora;
using namespace kelvora::pipetest;
using namespace std::chrono_literals;

namespace {

class PipelineThreads : public ::testing::Test {
protected:
  PipelineThreads() : View("view", &Log), Recorder("recorder", &Log) {
    Source.RegisterCamView(&View);
    Source.RegisterCamRecorder(&Recorder);
  }
  ~PipelineThreads() override {
    Source.UnRegisterCamView(&View);
    Source.UnRegisterCamRecorder(&Recorder);
  }
  bool WaitFrames(size_t N, const std::string& Who = "view") {
    return PumpUntil([&] { return Log.Count(Who) >= N; });
  }
  // Gives a running pipeline time to deliver anything it should not.
  void Settle(TPipeline&) {
    PumpUntil([] { return false; }, 150ms);
  }

  TSeenLog Log;
  TTestSource Source;
  TTestView View;
  TTestRecorder Recorder;
};

// Views get views and recorders get recorders (the camera once passed the
// lists the other way round).
TEST_F(PipelineThreads, RegisteredViewAndRecorderEachReceiveFrames) {
  TPipeline p(Source);
  p.Get->Run();
  p.Feed(SolidJpeg(2, 80, 60));
  ASSERT_TRUE(WaitFrames(1, "view"));
  ASSERT_TRUE(WaitFrames(1, "recorder"));
  for (const std::string who : {"view", "recorder"}) {
    const TSeen s = Log.Of(who).front();
    EXPECT_EQ(s.Width, 80);
    EXPECT_EQ(s.Height, 60);
    EXPECT_EQ(s.Colour, 2);
    EXPECT_EQ(s.Sender, static_cast<TObject*>(&Source));
  }
}

// Snapshots see the last decoded frame unturned whether or not it was
// changed on its way out (a quarter turn, an image handler drawing on it).
TEST_F(PipelineThreads, SnapshotsFollowDecodedFrames) {
  TPipeline p(Source);
  p.Get->Run();
  p.Feed(SolidJpeg(1));
  ASSERT_TRUE(WaitFrames(1));
  TKoxBitmap current;
  ASSERT_TRUE(PumpUntil([&] {
    p.Draw()->GetCurrentFrame(&current);
    return current.Width() == 64 && ColourIndex(current.Data[0]) == 1;
  }));
  EXPECT_EQ(p.Draw()->GetFrameIndex(), 1);

  p.Draw()->Rotation.store(kor90);
  p.Draw()->SetOnGetImage([](TObject*, TKoxBitmap* img) { img->FillData(0); });
  p.Feed(SolidJpeg(2));
  ASSERT_TRUE(WaitFrames(2));
  const TSeen turned = Log.Of("view").back();
  EXPECT_EQ(turned.Width, 48);
  EXPECT_EQ(turned.Height, 64);
  EXPECT_EQ(turned.Centre, 0u);  // the handler drew on what consumers get
  p.Draw()->GetCurrentFrame(&current);
  EXPECT_EQ(current.Width(), 48);
  EXPECT_EQ(ColourIndex(current.Data[0]), 2);
  p.Draw()->Rotation.store(korNone);
  p.Draw()->GetCurrentFrame(&current);
  EXPECT_EQ(current.Width(), 64);
  EXPECT_EQ(ColourIndex(current.Data[0]), 2);
  EXPECT_EQ(p.Draw()->GetFrameIndex(), 2);
}

TEST_F(PipelineThreads, ChunksBeforeRunReachTheDecoderAsOnePieceInOrder) {
  TPipeline p(Source);
  const Bytes a = SolidJpeg(4);
  const size_t third = a.size() / 3;
  p.Get->CopyFromBuffer(a.data(), Integer(third));
  p.Get->CopyFromBuffer(a.data() + third, Integer(third));
  p.Get->CopyFromBuffer(a.data() + 2 * third, Integer(a.size() - 2 * third));
  p.Get->CopyFromBuffer(a.data(), 0);  // appends nothing
  p.Get->CopyFromBuffer(a.data(), -5);
  p.Get->Run();
  ASSERT_TRUE(WaitFrames(1));
  Settle(p);
  EXPECT_EQ(Log.Colours("view"), std::vector<int>({4}));
}

// Bytes without a complete image wait whole in the decoding stage: exactly
// what was given (the hand-off buffer's initial capacity counts for nothing),
// also an end marker with no start marker before it.
TEST_F(PipelineThreads, IncompleteBytesWaitWhole) {
  TPipeline p(Source, 8912);
  Bytes head(100, 0x11);
  head[0] = 0xFF;
  head[1] = 0xD8;
  p.Feed(head);
  p.Get->Run();
  ASSERT_TRUE(PumpUntil([&] { return p.Decode()->GetPendingSize() == 100; }));
  p.Get->Clear();
  const Bytes a = SolidJpeg(1);
  const Bytes tail(a.begin() + 2, a.end());
  p.Feed(tail);
  ASSERT_TRUE(PumpUntil([&] { return p.Decode()->GetPendingSize() == int64_t(tail.size()); }));
  Settle(p);
  EXPECT_EQ(Log.Count("view"), 0u);
}

TEST_F(PipelineThreads, LiveModeDecodesOnlyTheNewestCompleteFrame) {
  TPipeline p(Source);
  const Bytes last = SolidJpeg(5);
  p.Feed(Concat({SolidJpeg(1), SolidJpeg(2), SolidJpeg(3), last, Bytes(last.begin(), last.begin() + 40)}));
  p.Get->Run();
  ASSERT_TRUE(WaitFrames(1));
  Settle(p);
  EXPECT_EQ(Log.Colours("view"), std::vector<int>({5}));
  // The partial frame waits for its end.
  EXPECT_EQ(p.Decode()->GetPendingSize(), 40);
  p.Feed(Bytes(last.begin() + 40, last.end()));
  ASSERT_TRUE(WaitFrames(2));
  EXPECT_EQ(Log.Colours("view"), std::vector<int>({5, 5}));
}

// Bytes arriving after a kept partial frame, with a newer frame complete in
// them far enough from their start to be found alone (the multipart text of
// a stream between frames): the kept bytes go without being joined, and the
// outcome is what the search over both gives. Without that distance they
// are joined, and the kept frame's end completes it.
TEST_F(PipelineThreads, LiveModeBytesAfterAKeptPartialFrame) {
  const Bytes b = SolidJpeg(2), c = SolidJpeg(3), d = SolidJpeg(4);
  const Bytes filler(200000, uint8_t('-'));
  TPipeline p(Source);
  p.Feed(Concat({SolidJpeg(1), Bytes(b.begin(), b.begin() + 50)}));
  p.Get->Run();
  ASSERT_TRUE(WaitFrames(1));
  ASSERT_TRUE(PumpUntil([&] { return p.Decode()->GetPendingSize() == 50; }));
  p.Feed(Concat({Bytes(b.begin() + 50, b.end()), filler, c, Bytes(d.begin(), d.begin() + 30)}));
  ASSERT_TRUE(WaitFrames(2));
  ASSERT_TRUE(PumpUntil([&] { return p.Decode()->GetPendingSize() == 30; }));
  // Close to the start: the partial frame is completed and decoded.
  p.Feed(Concat({Bytes(d.begin() + 30, d.end()), Bytes(b.begin(), b.begin() + 10)}));
  ASSERT_TRUE(WaitFrames(3));
  ASSERT_TRUE(PumpUntil([&] { return p.Decode()->GetPendingSize() == 10; }));
  Settle(p);
  EXPECT_EQ(Log.Colours("view"), std::vector<int>({1, 3, 4}));
}

// Chunks split frames (and their markers) anywhere: whatever is delivered is
// a whole frame, in stream order, and the last frame always arrives.
TEST_F(PipelineThreads, LiveModeSurvivesChunksSplittingFramesAnywhere) {
  TPipeline p(Source);
  p.Get->Run();
  Bytes stream;
  for (int k = 0; k < 8; ++k) {
    const Bytes f = k % 3 == 1 ? WithThumbnail(SolidJpeg(k), SolidJpeg((k + 4) % 8, 16, 16)) : SolidJpeg(k);
    stream.insert(stream.end(), f.begin(), f.end());
  }
  std::mt19937 rng(7);
  for (size_t pos = 0; pos < stream.size();) {
    const size_t n = std::min<size_t>(stream.size() - pos, 1 + rng() % 700);
    p.Get->CopyFromBuffer(stream.data() + pos, Integer(n));
    pos += n;
    if (rng() % 4 == 0) std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(PumpUntil([&] {
    const auto c = Log.Colours("view");
    return !c.empty() && c.back() == 7;
  }));
  const auto seen = Log.Of("view");
  int previous = -1;
  for (const TSeen& s : seen) {
    EXPECT_EQ(s.Width, 64);
    EXPECT_EQ(s.Height, 48);
    EXPECT_GT(s.Colour, previous);
    previous = s.Colour;
  }
}

TEST_F(PipelineThreads, FrameWithThumbnailIsDecodedNotItsThumbnail) {
  TPipeline p(Source);
  p.Get->Run();
  p.Feed(WithThumbnail(SolidJpeg(1, 96, 64), SolidJpeg(6, 16, 16)));
  ASSERT_TRUE(WaitFrames(1));
  const TSeen s = Log.Of("view").front();
  EXPECT_EQ(s.Width, 96);
  EXPECT_EQ(s.Height, 64);
  EXPECT_EQ(s.Colour, 1);
}

// File mode decodes every frame in order and ends after the last, also when
// the end is announced while the last bytes still wait in the collecting
// stage (the end once came before them and they were lost). Decodes are
// seen where they happen (OnFPS); the drawing stage may still skip frames a
// slow consumer has not taken.
TEST_F(PipelineThreads, FileModeDecodesEveryFrameThenEnds) {
  for (bool runFirst : {true, false}) {
    SCOPED_TRACE(runFirst ? "running" : "announced before the threads ran");
    TPipeline p(Source);
    std::mutex lock;
    std::vector<int> decoded;  // guarded by lock
    std::atomic<int> ends{0};
    std::atomic<size_t> decodedAtEnd{0};
    std::atomic<TObject*> endSender{nullptr};
    std::vector<int> shownAtEnd;  // guarded by lock
    p.Decode()->SetOnFPS([&](TObject*) {
      // On the decoding thread, right after the decode into its bitmap.
      const TKoxBitmap* b = p.Decode()->img()->GetBitmap();
      std::lock_guard<std::mutex> g(lock);
      decoded.push_back(ColourIndex(b->Data[b->Data.size() / 2]));
    });
    p.Get->SetOnEndFileDecode([&](TObject* Sender) {
      {
        std::lock_guard<std::mutex> g(lock);
        decodedAtEnd.store(decoded.size());
        shownAtEnd = Log.Colours("view");
      }
      endSender.store(Sender);
      ++ends;
    });
    if (runFirst) p.Get->Run();
    p.Get->SetFileMode(true);
    Bytes file;
    for (int k = 0; k < 5; ++k) file = Concat({file, SolidJpeg(k)});
    TMemoryStream whole;
    whole.WriteBuffer(file.data(), int64_t(file.size()));
    for (size_t pos = 0; pos < file.size(); pos += 500) {
      whole.SetPosition(int64_t(pos));
      p.Get->CopyFrom(&whole, Integer(std::min<size_t>(500, file.size() - pos)));
    }
    p.Get->SetFileMode(false);
    if (!runFirst) p.Get->Run();
    ASSERT_TRUE(PumpUntil([&] { return ends.load() == 1; }));
    EXPECT_EQ(decodedAtEnd.load(), 5u);
    EXPECT_EQ(endSender.load(), static_cast<TObject*>(p.Get));
    {
      std::lock_guard<std::mutex> g(lock);
      EXPECT_EQ(decoded, std::vector<int>({0, 1, 2, 3, 4}));
    }
    EXPECT_FALSE(p.Decode()->FileMode());
    {
      // The end came after the last frame had reached the view (with
      // latency 0 the drawing stage may skip older ones).
      std::lock_guard<std::mutex> g(lock);
      ASSERT_FALSE(shownAtEnd.empty());
      EXPECT_EQ(shownAtEnd.back(), 4);
    }
    PumpUntil([] { return false; }, 100ms);
    EXPECT_EQ(ends.load(), 1);
  }
}

TEST_F(PipelineThreads, FileModeEndWithNothingPendingIsAtOnceThenLiveMode) {
  TPipeline p(Source);
  std::atomic<int> ends{0};
  p.Get->SetOnEndFileDecode([&](TObject*) { ++ends; });
  p.Get->Run();
  p.Get->SetFileMode(true);
  p.Get->SetFileMode(false);
  EXPECT_EQ(ends.load(), 1);
  p.Feed(Concat({SolidJpeg(1), SolidJpeg(2)}));
  ASSERT_TRUE(WaitFrames(1));
  Settle(p);
  EXPECT_EQ(Log.Colours("view"), std::vector<int>({2}));
}

TEST(DecodePacing, FrameIntervalFromTheRate) {
  TTestSource source;
  TPipeline p(source);
  struct {
    Double Fps;
    Int64 Ms;
  } const cases[] = {{25, 40}, {30, 33}, {16, 62}, {0.5, 2000}, {0, 0}, {-3, 0}, {std::nan(""), 0}};
  for (const auto& c : cases) {
    p.Decode()->SetFramePerSec(c.Fps);
    EXPECT_EQ(p.Decode()->SleepMSec(), c.Ms) << c.Fps;
  }
}

// Runs P paced at 25 frames a second, recording when each frame is decoded.
void RunPacedAt25(TPipeline& P, std::mutex& Lock,
                  std::vector<std::chrono::steady_clock::time_point>& Decodes) {
  P.Decode()->SetOnFPS([&Lock, &Decodes](TObject*) {
    std::lock_guard<std::mutex> g(Lock);
    Decodes.push_back(std::chrono::steady_clock::now());
  });
  P.Decode()->SetFramePerSec(25);
  P.Get->Run();
}

// Decodes are spaced by the frame interval: 40 ms at 25 frames a second. They
// are timed where they happen (OnFPS): the drawing stage may skip a frame a
// loaded machine did not take in time.
TEST_F(PipelineThreads, FileModeAt25FramesASecondIsPaced) {
  // Declared before the pipeline, which raises the event until it is freed.
  std::mutex lock;
  std::vector<std::chrono::steady_clock::time_point> decodes;  // guarded by lock
  TPipeline p(Source);
  RunPacedAt25(p, lock, decodes);
  p.Get->SetFileMode(true);
  Bytes file;
  for (int k = 0; k < 5; ++k) file = Concat({file, SolidJpeg(k)});
  p.Feed(file);
  p.Get->SetFileMode(false);
  ASSERT_TRUE(PumpUntil([&] {
    const auto c = Log.Colours("view");
    return !c.empty() && c.back() == 4;
  })) << ::testing::PrintToString(Log.Colours("view"));
  std::lock_guard<std::mutex> g(lock);
  ASSERT_EQ(decodes.size(), 5u);
  // Over the span, not gap by gap. Frames are due every 40 ms from the first
  // one's start; a first decode slower than the last (libjpeg's start-up)
  // shortens the span between outputs by up to one interval.
  const auto span = std::chrono::duration_cast<std::chrono::milliseconds>(decodes.back() - decodes.front());
  EXPECT_GE(span.count(), int64_t(decodes.size() - 2) * 40);
  EXPECT_LT(span.count(), int64_t(decodes.size()) * 2000);
}

// A 25 fps camera at FramePerSec 25 delivers 25 frames a second: frames are
// paced by due time, so the decode time is not added to every interval. The
// rate is counted over the span (about three seconds), with a generous bound;
// the exact arithmetic is the pacer's own test, on a simulated clock.
TEST_F(PipelineThreads, LiveSourceAtItsOwnRateKeepsItsRate) {
  // Declared before the pipeline, which raises the event until it is freed.
  std::mutex lock;
  std::vector<std::chrono::steady_clock::time_point> decodes;  // guarded by lock
  TPipeline p(Source);
  RunPacedAt25(p, lock, decodes);
  const Bytes frame = SolidJpeg(2);
  constexpr int kFrames = 76;
  std::atomic<bool> fed{false};
  // The camera: a frame every 40 ms by its own clock.
  std::thread camera([&] {
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kFrames; ++i) {
      std::this_thread::sleep_until(t0 + std::chrono::milliseconds(40 * i));
      p.Feed(frame);
    }
    fed = true;
    KoxWakeWaiters();
  });
  const bool done = PumpUntil([&] { return fed.load(); }, 30s);
  camera.join();
  ASSERT_TRUE(done);
  ASSERT_TRUE(PumpUntil([&] { return Log.Count("view") >= 10; }));
  std::lock_guard<std::mutex> g(lock);
  ASSERT_GE(decodes.size(), 10u);
  const double span = std::chrono::duration<double>(decodes.back() - decodes.front()).count();
  const double fps = double(decodes.size() - 1) / span;
  EXPECT_GT(fps, 25 * 0.9) << decodes.size() << " frames in " << span << " s";
  EXPECT_LT(fps, 25 * 1.1) << decodes.size() << " frames in " << span << " s";
}

// A pause between decodes (here 100 s at 0.01 frames a second) never holds
// up a clear or a stop.
TEST_F(PipelineThreads, ClearAndStopCutThePacingPause) {
  auto* p = new TPipeline(Source);
  p->Decode()->SetFramePerSec(0.01);
  p->Get->Run();
  p->Get->SetFileMode(true);
  p->Feed(Concat({SolidJpeg(1), SolidJpeg(2), SolidJpeg(3)}));
  ASSERT_TRUE(WaitFrames(1));
  const auto start = std::chrono::steady_clock::now();
  p->Get->Clear();
  p->Feed(Concat({SolidJpeg(4), SolidJpeg(5)}));
  delete p;
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  // Nothing paced past the clear was decoded.
  EXPECT_EQ(Log.Colours("view"), std::vector<int>({1}));
}

TEST_F(PipelineThreads, IntegrityCheckDropsADamagedImage) {
  TPipeline p(Source);
  p.Decode()->JpegIntegrity.store(kojiFull);
  p.Get->Run();
  p.Get->SetFileMode(true);
  const Bytes a = SolidJpeg(1);
  p.Feed(Concat({Bytes(a.begin(), a.begin() + 30), {0xFF, 0xD9}, SolidJpeg(2)}));
  p.Get->SetFileMode(false);
  ASSERT_TRUE(WaitFrames(1));
  Settle(p);
  EXPECT_EQ(Log.Colours("view"), std::vector<int>({2}));
}

TEST(DecodeStartThreads, WithoutConsumersTheStartFiresOnceAndNothingIsDecoded) {
  TTestSource source;
  TPipeline p(source);
  p.Decode()->isStartVideo.store(false);
  std::atomic<int> starts{0};
  std::atomic<TObject*> sender{nullptr};
  p.Decode()->SetOnStartVideo([&](TObject* Sender) {
    EXPECT_TRUE(TThread::IsMainThread());
    sender.store(Sender);
    ++starts;
  });
  std::atomic<int> fps{0};
  p.Decode()->SetOnFPS([&](TObject*) { ++fps; });
  p.Get->Run();
  p.Feed(SolidJpeg(1));
  p.Feed(SolidJpeg(2));
  ASSERT_TRUE(PumpUntil([&] { return starts.load() == 1; }));
  PumpUntil([] { return false; }, 150ms);
  EXPECT_EQ(starts.load(), 1);
  EXPECT_EQ(sender.load(), static_cast<TObject*>(&source));
  EXPECT_EQ(fps.load(), 0);
  EXPECT_TRUE(p.Decode()->img()->GetBitmap()->IsEmpty());
}

// 24-bit rows bottom-up, padded to four bytes, as capture devices deliver.
Bytes Dib24(int W, int H, uint32_t Top, uint32_t Bottom) {
  const size_t stride = (size_t(W) * 3 + 3) & ~size_t(3);
  Bytes b(stride * H, 0);
  for (int r = 0; r < H; ++r) {
    const uint32_t c = r < H / 2 ? Bottom : Top;  // first row is the bottom
    for (int x = 0; x < W; ++x) {
      b[r * stride + x * 3 + 0] = uint8_t(c);
      b[r * stride + x * 3 + 1] = uint8_t(c >> 8);
      b[r * stride + x * 3 + 2] = uint8_t(c >> 16);
    }
  }
  return b;
}

TEST_F(PipelineThreads, RawFramesReplaceWhatIsPending) {
  const Bytes raw1 = Dib24(5, 4, FrameColour(1), FrameColour(2));
  const Bytes raw2 = Dib24(7, 6, FrameColour(3), FrameColour(4));
  const Bytes raw3 = Dib24(6, 4, FrameColour(5), FrameColour(6));
  {
    SCOPED_TRACE("a raw frame discards pending bytes; two frames wait, a third drops the older");
    TPipeline p(Source);
    p.Feed(SolidJpeg(5));
    p.Get->CopyFromBitmap(raw1.data(), Integer(raw1.size()), 24, 5, 4);
    p.Get->CopyFromBitmap(raw2.data(), Integer(raw2.size()), 24, 7, 6);
    EXPECT_TRUE(p.Get->HasBacklog());
    p.Get->CopyFromBitmap(raw3.data(), Integer(raw3.size()), 24, 6, 4);
    p.Get->Run();
    ASSERT_TRUE(PumpUntil([&] {
      const auto seen = Log.Of("view");
      return !seen.empty() && seen.back().Width == 6;
    }));
    Settle(p);
    const auto seen = Log.Of("view");
    ASSERT_GE(seen.size(), 1u);
    ASSERT_LE(seen.size(), 2u);
    if (seen.size() == 2) {
      EXPECT_EQ(seen[0].Width, 7);
      EXPECT_EQ(seen[0].Height, 6);
      EXPECT_EQ(seen[0].Colour, 4);  // the centre row lies in the bottom half: rows were turned over
    }
    EXPECT_EQ(seen.back().Height, 4);
    EXPECT_EQ(seen.back().Colour, 6);
    EXPECT_FALSE(p.Get->HasBacklog());
  }
  {
    SCOPED_TRACE("bytes after a pending raw frame discard it");
    TSeenLog log;
    TTestView view("v2", &log);
    Source.RegisterCamView(&view);
    {
      TPipeline p(Source);
      p.Get->CopyFromBitmap(raw1.data(), Integer(raw1.size()), 24, 5, 4);
      p.Feed(SolidJpeg(6));
      p.Get->Run();
      ASSERT_TRUE(PumpUntil([&] { return log.Count("v2") >= 1; }));
      Settle(p);
      EXPECT_EQ(log.Colours("v2"), std::vector<int>({6}));
    }
    Source.UnRegisterCamView(&view);
  }
}

// A DIB's rows come bottom first, GStreamer's top first: the producer says
// which, and both arrive upright.
TEST_F(PipelineThreads, RawFramesComeInEitherRowOrder) {
  // Memory rows 0..2 hold colour 2, rows 3..5 colour 1; the sampled centre
  // row is image row 3.
  const Bytes raw = Dib24(7, 6, FrameColour(1), FrameColour(2));
  const struct {
    const char* What;
    TKoRowOrder Order;
    int Centre;
  } cases[] = {{"bottom-up", koroBottomUp, 2}, {"top-down", koroTopDown, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.What);
    TSeenLog log;
    TTestView view("rows", &log);
    Source.RegisterCamView(&view);
    {
      TPipeline p(Source);
      p.Get->CopyFromBitmap(raw.data(), Integer(raw.size()), 24, 7, 6, c.Order);
      p.Get->Run();
      ASSERT_TRUE(PumpUntil([&] { return log.Count("rows") >= 1; }));
      Settle(p);
      EXPECT_EQ(log.Colours("rows"), std::vector<int>({c.Centre}));
    }
    Source.UnRegisterCamView(&view);
  }
}

// A test card of Bpp bits whose rows are stored in Order: pixel (x, y) of
// the upright picture is Card(x, y); a 32-bit frame's fourth byte is padding.
uint32_t Card(int X, int Y) {
  return 0xFF000000u | uint32_t(X & 0xFF) << 16 | uint32_t(Y & 0xFF) << 8 | uint8_t(X * 5 + Y * 3 + (X >> 8));
}
Bytes RawCard(int Bpp, TKoRowOrder Order, int W, int H) {
  const size_t px = size_t(Bpp / 8), stride = (size_t(W) * px + 3) & ~size_t(3);
  Bytes b(stride * H, 0xEE);  // row padding
  for (int y = 0; y < H; ++y) {
    uint8_t* row = &b[stride * size_t(Order == koroBottomUp ? H - 1 - y : y)];
    for (int x = 0; x < W; ++x) {
      const uint32_t c = Card(x, y);
      uint8_t* p = row + px * size_t(x);
      p[0] = uint8_t(c);
      p[1] = uint8_t(c >> 8);
      p[2] = uint8_t(c >> 16);
      if (px == 4) p[3] = uint8_t(y);  // not alpha
    }
  }
  return b;
}

// Both depths in both row orders (and the default, a DIB's) reach the owner's
// image event upright, pixel for pixel; the width leaves 24-bit rows padded.
TEST_F(PipelineThreads, RawTestCardsArriveUprightPixelForPixel) {
  const int w = 318, h = 240;
  const struct {
    int Bpp;
    TKoRowOrder Order;
    bool DefaultOrder;
  } cases[] = {{32, koroTopDown, false},  {32, koroBottomUp, false}, {24, koroTopDown, false},
               {24, koroBottomUp, false}, {32, koroBottomUp, true},  {24, koroBottomUp, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.Bpp << " bits, "
                                    << (c.Order == koroTopDown ? "top-down" : "bottom-up")
                                    << (c.DefaultOrder ? " by default" : ""));
    const Bytes raw = RawCard(c.Bpp, c.Order, w, h);
    std::mutex lock;
    TKoxBitmap got;
    TPipeline p(Source);
    p.Draw()->SetOnGetImage([&](TObject*, TKoxBitmap* Img) {
      std::lock_guard<std::mutex> g(lock);
      got.AssignKoxBitmap(Img);
    });
    p.Get->Run();
    if (c.DefaultOrder)
      p.Get->CopyFromBitmap(raw.data(), Integer(raw.size()), c.Bpp, w, h);
    else
      p.Get->CopyFromBitmap(raw.data(), Integer(raw.size()), c.Bpp, w, h, c.Order);
    ASSERT_TRUE(PumpUntil([&] {
      std::lock_guard<std::mutex> g(lock);
      return !got.IsEmpty();
    }));
    p.Draw()->SetOnGetImage(nullptr);
    ASSERT_EQ(got.Width(), w);
    ASSERT_EQ(got.Height(), h);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) ASSERT_EQ(got.ScanLine(y)[x], Card(x, y)) << "x " << x << " y " << y;
  }
}

// A raw-frame producer faster than the decoding stage, held back with
// IsCheckData as a live source is: every frame is decoded, in order, and
// nothing piles up meanwhile.
TEST_F(PipelineThreads, RawFramesFromAFastProducerAreAllDecodedInOrder) {
  const int n = 30;
  std::vector<int> decoded;  // decoding thread, read after the wait
  std::atomic<int> count{0};
  TPipeline p(Source);
  p.Decode()->SetOnFPS([&](TObject*) {
    const TKoxBitmap* f = p.Decode()->img()->GetBitmap();
    decoded.push_back(ColourIndex(f->Data[0]));
    // A consumer slower than the producer.
    std::this_thread::sleep_for(2ms);
    count.fetch_add(1);
  });
  p.Get->Run();
  int64_t mostWaiting = 0;
  std::thread producer([&] {
    for (int k = 0; k < n; ++k) {
      const Bytes raw = Dib24(160, 120, FrameColour(k % 8), FrameColour(k % 8));
      (void)p.Get->IsCheckData();
      p.Get->CopyFromBitmap(raw.data(), Integer(raw.size()), 24, 160, 120, koroTopDown);
      mostWaiting = std::max({mostWaiting, p.Get->GetWaitingSize(), p.Decode()->GetWaitingSize()});
    }
  });
  producer.join();
  ASSERT_TRUE(PumpUntil([&] { return count.load() >= n; }));
  Settle(p);
  p.Decode()->SetOnFPS(nullptr);
  EXPECT_EQ(count.load(), n);
  ASSERT_EQ(decoded.size(), size_t(n));
  for (int k = 0; k < n; ++k) EXPECT_EQ(decoded[k], k % 8) << k;
  EXPECT_EQ(mostWaiting, 0);  // frames change hands whole, never as bytes
}

// An MJPEG file fed faster than the paced decoder: the producer is held at
// the threshold (what waits in either stage stays bounded), and file mode
// still decodes every image.
TEST_F(PipelineThreads, FileBytesFromAFastProducerStayBoundedAndAllDecode) {
  const int n = 16;
  std::mt19937 rng(7);
  std::vector<uint32_t> noise(size_t(320) * 240);
  Bytes file;
  for (int k = 0; k < n; ++k) {
    for (auto& v : noise) v = rng();
    const Bytes f = EncodeJpeg(noise, 320, 240);
    file.insert(file.end(), f.begin(), f.end());
  }
  ASSERT_GT(file.size(), size_t(2 * kKoCheckDataSize));
  std::atomic<int> count{0};
  TPipeline p(Source);
  p.Decode()->SetFramePerSec(200);
  p.Decode()->SetOnFPS([&](TObject*) { count.fetch_add(1); });
  p.Get->SetFileMode(true);
  p.Get->Run();
  const size_t chunk = 16384;
  int64_t mostWaiting = 0;
  for (size_t at = 0; at < file.size(); at += chunk) {
    (void)p.Get->IsCheckData();
    p.Get->CopyFromBuffer(file.data() + at, Integer(std::min(chunk, file.size() - at)));
    mostWaiting = std::max({mostWaiting, p.Get->GetWaitingSize(), p.Decode()->GetWaitingSize()});
  }
  p.Get->SetFileMode(false);
  ASSERT_TRUE(PumpUntil([&] { return count.load() >= n; }, 20s));
  p.Decode()->SetOnFPS(nullptr);
  EXPECT_EQ(count.load(), n);
  EXPECT_LE(mostWaiting, 2 * (kKoCheckDataSize + int64_t(chunk)));
  EXPECT_GT(mostWaiting, 0);
}

// A decoded raw frame is no backlog: a producer that waits with
// IsCheckData goes on once the frame has been taken.
TEST_F(PipelineThreads, ALargeRawFrameLeavesNoBacklogOnceDecoded) {
  const Bytes raw = Dib24(640, 480, FrameColour(1), FrameColour(2));
  ASSERT_GT(raw.size(), size_t(kKoCheckDataSize));
  TPipeline p(Source);
  p.Get->Run();
  p.Get->CopyFromBitmap(raw.data(), Integer(raw.size()), 24, 640, 480);
  ASSERT_TRUE(WaitFrames(1));
  EXPECT_TRUE(PumpUntil([&] { return !p.Get->HasBacklog(); }));
  p.Get->IsCheckData();  // returns at once
  p.Get->CopyFromBitmap(raw.data(), Integer(raw.size()), 24, 640, 480);
  EXPECT_TRUE(WaitFrames(2));
}

// A raw frame shorter than its geometry is refused, not read past its end.
TEST_F(PipelineThreads, ShortRawFrameIsRefused) {
  TPipeline p(Source);
  p.Get->Run();
  const Bytes raw = Dib24(8, 8, FrameColour(1), FrameColour(1));
  p.Get->CopyFromBitmap(raw.data(), Integer(raw.size() - 1), 24, 8, 8);
  p.Get->CopyFromBitmap(raw.data(), Integer(raw.size()), 24, 8, 9);
  p.Get->CopyFromBitmap(raw.data(), Integer(raw.size()), 12, 8, 8);
  p.Get->CopyFromBitmap(raw.data(), Integer(raw.size()), 24, -8, 8);
  Settle(p);
  EXPECT_EQ(Log.Count("view"), 0u);
  p.Get->CopyFromBitmap(raw.data(), Integer(raw.size()), 24, 8, 8);
  ASSERT_TRUE(WaitFrames(1));
  EXPECT_EQ(Log.Of("view").front().Colour, 1);
}

// A stream that never sends an end marker cannot grow the decoder's buffer
// without bound; the newest start marker's bytes are kept.
TEST_F(PipelineThreads, BytesWithoutAnEndMarkerAreBounded) {
  TPipeline p(Source);
  Bytes junk(size_t(kKoMaxDecodeDataSize) + 4 * 1024 * 1024, 0);
  junk[0] = 0xFF;
  junk[1] = 0xD8;
  const size_t tailStart = junk.size() - 1000;
  junk[tailStart] = 0xFF;
  junk[tailStart + 1] = 0xD8;
  p.Feed(junk);
  p.Get->Run();
  ASSERT_TRUE(PumpUntil([&] { return p.Decode()->GetPendingSize() == 1000; }));
  // The stream goes on normally.
  p.Feed(SolidJpeg(3));
  ASSERT_TRUE(WaitFrames(1));
  EXPECT_EQ(Log.Colours("view"), std::vector<int>({3}));
}

TEST_F(PipelineThreads, ClearLeavesBlackAndEmptyStages) {
  TPipeline p(Source);
  p.Get->Run();
  p.Feed(SolidJpeg(3));
  ASSERT_TRUE(WaitFrames(1));
  const Bytes next = SolidJpeg(4);
  p.Feed(Bytes(next.begin(), next.begin() + next.size() / 2));
  ASSERT_TRUE(PumpUntil([&] { return p.Decode()->GetPendingSize() > 0; }));
  p.Get->Clear();
  EXPECT_EQ(p.Decode()->GetPendingSize(), 0);
  const TKoxBitmap* bmp = p.Decode()->img()->GetBitmap();
  ASSERT_FALSE(bmp->IsEmpty());
  EXPECT_TRUE(std::all_of(bmp->Data.begin(), bmp->Data.end(), [](uint32_t c) { return c == 0xFF000000u; }));
  // The rest of the cleared frame has no start marker: nothing comes of it.
  p.Feed(Bytes(next.begin() + next.size() / 2, next.end()));
  Settle(p);
  EXPECT_EQ(Log.Count("view"), 1u);
  p.Feed(SolidJpeg(5));
  ASSERT_TRUE(WaitFrames(2));
  EXPECT_EQ(Log.Colours("view"), std::vector<int>({3, 5}));
}

// Clear while a producer keeps appending: no stage deadlocks or keeps what
// was cleared, and appends afterwards are processed normally.
TEST_F(PipelineThreads, ClearWhileAProducerAppends) {
  TPipeline p(Source);
  p.Get->Run();
  const Bytes frame = SolidJpeg(2);
  std::atomic<bool> stop{false};
  std::thread producer([&] {
    for (size_t pos = 0; !stop.load(); pos = (pos + 97) % frame.size()) {
      const size_t n = std::min<size_t>(97, frame.size() - pos);
      p.Get->CopyFromBuffer(frame.data() + pos, Integer(n));
      (void)p.Get->IsCheckData();
    }
  });
  for (int i = 0; i < 20; ++i) {
    p.Get->Clear();
    PumpUntil([] { return false; }, 5ms);
  }
  stop.store(true);
  producer.join();
  p.Get->Clear();
  EXPECT_EQ(p.Decode()->GetPendingSize(), 0);
  const size_t before = Log.Count("view");
  p.Feed(SolidJpeg(6));
  ASSERT_TRUE(PumpUntil([&] {
    const auto c = Log.Colours("view");
    return c.size() > before && c.back() == 6;
  }));
}

// A clear under way when the stage threads first run (a camera that starts
// and is cleared at once) only pauses them: frames fed after it are shown.
TEST_F(PipelineThreads, ClearAsTheThreadsStartOnlyPausesThem) {
  TPipeline p(Source);
  // The clear waits for the drawing stage's image lock, with the two byte
  // stages marked as being cleared meanwhile.
  p.Draw()->LockImage();
  std::thread clearing([&] { p.Get->Clear(); });
  p.Get->Run();
  const auto running = [](const TKoBaseThread* T) { return T->IsState.load() != kotsNotInit; };
  EXPECT_TRUE(PumpUntil([&] { return running(p.Get) && running(p.Decode()); }));
  PumpUntil([] { return false; }, 100ms);  // time enough to end, were they to
  p.Draw()->UnlockImage();
  clearing.join();
  EXPECT_FALSE(p.Get->IsFinished());
  EXPECT_FALSE(p.Decode()->IsFinished());
  p.Feed(SolidJpeg(5));
  ASSERT_TRUE(WaitFrames(1));
  EXPECT_EQ(Log.Colours("view"), std::vector<int>({5}));
}

// Views come and go on the main thread (under the display lock, as the
// camera registers them) while frames flow out on the drawing thread.
TEST_F(PipelineThreads, ViewsRegisterWhileFramesFlow) {
  TPipeline p(Source);
  p.Get->Run();
  std::atomic<bool> stop{false};
  std::thread producer([&] {
    for (int k = 0; !stop.load(); ++k) {
      const Bytes f = SolidJpeg(k % 8, 32, 24);
      p.Get->CopyFromBuffer(f.data(), Integer(f.size()));
      std::this_thread::sleep_for(2ms);
    }
  });
  TSeenLog log;
  TTestView extra("extra", &log);
  for (int i = 0; i < 30; ++i) {
    p.Draw()->LockDisplay();
    Source.RegisterCamView(&extra);
    p.Draw()->UnlockDisplay();
    PumpUntil([] { return false; }, 3ms);
    p.Draw()->LockDisplay();
    Source.UnRegisterCamView(&extra);
    p.Draw()->UnlockDisplay();
  }
  const size_t seen = log.Count("extra");
  stop.store(true);
  producer.join();
  PumpUntil([] { return false; }, 50ms);
  EXPECT_EQ(log.Count("extra"), seen);  // nothing after it left
  EXPECT_GT(Log.Count("view"), 0u);
}

TEST_F(PipelineThreads, ProducerCallsAfterAbortStoreNothing) {
  TPipeline p(Source);
  p.Get->Abort();
  p.Feed(SolidJpeg(1));
  p.Get->CopyFromBitmap(Dib24(4, 4, 0, 0).data(), 48, 24, 4, 4);
  // A stopped pipeline never holds a producer back.
  EXPECT_FALSE(p.Get->IsCheckData());
  p.Get->Run();
  Settle(p);
  EXPECT_EQ(Log.Count("view"), 0u);
  EXPECT_EQ(p.Decode()->GetPendingSize(), 0);
}

// The HTTP reader's test: more than 512 KiB waiting in the first two
// stages, until they take the bytes in.
TEST_F(PipelineThreads, BacklogIsWhatWaitsBeyondTheThreshold) {
  TPipeline p(Source);
  p.Feed(Bytes(size_t(kKoCheckDataSize), 0));
  EXPECT_FALSE(p.Get->HasBacklog());
  p.Feed({0});
  EXPECT_TRUE(p.Get->HasBacklog());
  p.Get->Run();
  EXPECT_TRUE(PumpUntil([&] { return !p.Get->HasBacklog(); }));
}

TEST_F(PipelineThreads, BackPressureDoesNotWaitBelowTheThreshold) {
  TPipeline p(Source);
  p.Get->Run();
  const Bytes big(size_t(kKoCheckDataSize), 0);
  p.Feed(big);
  EXPECT_FALSE(p.Get->IsCheckData());
}

}  // namespace
