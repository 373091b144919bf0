// The receiver pipeline against a receiver double: blocks written as the
// sender writes them (real libjpeg, the wavelet codec, BMP and PNG through
// the framework's codecs) reach view, sender and recorder doubles.
#include "display/fmxZkoMultiThreads.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "display/fmxZkoMultiThreads_support.h"
#include "streaming/fmxZkoCmd.h"
#include "support/pump.h"

namespace kelvora::test::multi {
namespace {

// The timing table's clock, fixed by the tests where time is the subject.
std::atomic<Int64> gNow{1000000};
Int64 FakeNow() { return gNow.load(); }

class ClockGuard {
public:
  ClockGuard() {
    gNow = 1000000;
    KoxSetGUIDInfoClock(&FakeNow);
    ClearAllGUID();
  }
  ~ClockGuard() {
    ClearAllGUID();
    KoxSetGUIDInfoClock(nullptr);
  }
};

// ---- block readers ----

std::vector<TKoFrameBlock> ScanFrames(const std::vector<uint8_t>& b, int64_t* consumed = nullptr) {
  std::vector<TKoFrameBlock> out;
  const int64_t c =
      KoxScanFrameBlocks(b.data(), int64_t(b.size()), "JGB", "JGE", [&](const TKoFrameBlock& f) {
        out.push_back(f);
        return true;
      });
  if (consumed) *consumed = c;
  return out;
}

TEST(KoxScanFrameBlocks, FindsCompleteBlocksNewestFirst) {
  std::vector<uint8_t> b = FrameBlock("JGB", "JGE", {1, 2, 3}, 10, 40);
  Append(b, FrameBlock("JGB", "JGE", {4, 5}, 50, 40));
  int64_t consumed = 0;
  const auto blocks = ScanFrames(b, &consumed);
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[0].StartTime, 50);
  EXPECT_EQ(blocks[0].PayloadSize, 2u);
  EXPECT_EQ(blocks[1].StartTime, 10);
  EXPECT_EQ(blocks[1].PayloadOffset, 23);
  EXPECT_EQ(consumed, int64_t(b.size()));
}

TEST(KoxScanFrameBlocks, SkipsBlockWhoseTrailingSizeDiffers) {
  std::vector<uint8_t> good = FrameBlock("JGB", "JGE", {9, 9}, 5, 0);
  std::vector<uint8_t> bad = FrameBlock("JGB", "JGE", {1, 2, 3}, 7, 0);
  bad[bad.size() - 7] = 4;  // the trailing size
  std::vector<uint8_t> b = good;
  Append(b, bad);
  Append(b, good);
  int64_t consumed = 0;
  const auto blocks = ScanFrames(b, &consumed);
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[0].StartTime, 5);
  EXPECT_EQ(consumed, int64_t(b.size()));
}

// An end tag inside the picture of a block still arriving must not make the
// scan consume the head of that block.
TEST(KoxScanFrameBlocks, KeepsBlockStillArrivingWhoseBytesHoldAnEndTag) {
  const std::vector<uint8_t> first = FrameBlock("JGB", "JGE", {1}, 1, 0);
  std::vector<uint8_t> next = FrameBlock("JGB", "JGE", {'x', 'J', 'G', 'E', 'y', 'z', 'w', 'v'}, 2, 0);
  std::vector<uint8_t> b = first;
  Append(b, std::vector<uint8_t>(next.begin(), next.begin() + 28));  // cut inside the picture
  int64_t consumed = 0;
  const auto blocks = ScanFrames(b, &consumed);
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(consumed, int64_t(first.size()));
}

TEST(KoxScanFrameBlocks, StaysInsideTinyAndHostileBuffers) {
  const std::vector<std::vector<uint8_t>> cases = {
      {},
      {'J', 'G', 'E'},
      {'J', 'G', 'B', 0xFF, 0xFF, 0xFF, 0xFF, 'J', 'G', 'E'},
      // An end tag whose size claims more than the buffer holds.
      [] {
        std::vector<uint8_t> v(40, 0);
        v[33] = 0xFF, v[34] = 0xFF, v[35] = 0xFF, v[36] = 0x7F;
        v[37] = 'J', v[38] = 'G', v[39] = 'E';
        return v;
      }(),
  };
  for (const auto& c : cases) EXPECT_TRUE(ScanFrames(c).empty());
}

TEST(KoxScanAudioBlocks, PlaysCompleteBlocksInOrderAndSkipsBadOnes) {
  std::vector<uint8_t> b = AudioBlock({1, 2, 3, 4}, 100, 10);
  std::vector<uint8_t> mismatched = AudioBlock({7, 7}, 150, 10);
  mismatched[mismatched.size() - 7] = 3;
  Append(b, mismatched);
  Append(b, AudioBlock({}, 170, 0));  // size 0
  Append(b, AudioBlock({5, 6}, 200, 10));
  const std::vector<uint8_t> cut = AudioBlock({8, 8, 8}, 300, 10);
  Append(b, std::vector<uint8_t>(cut.begin(), cut.end() - 1));
  std::vector<TKoAudioBlock> seen;
  const int64_t used = KoxScanAudioBlocks(b.data(), int64_t(b.size()), [&](const TKoAudioBlock& a) {
    seen.push_back(a);
    return true;
  });
  // The cut block may still be arriving: it is not consumed.
  EXPECT_EQ(used, int64_t(b.size() - (cut.size() - 1)));
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].StartTime, 100);
  EXPECT_EQ(seen[0].Size, 4u);
  EXPECT_EQ(seen[1].StartTime, 200);
  EXPECT_EQ(b[size_t(seen[1].SamplesOffset)], 5);
}

// Bytes in which no audio block ever completes, of the shapes a hostile or
// broken peer sends: plain noise, false starts whose end never matches,
// starts announcing large blocks, a start waiting from the first byte.
std::vector<uint8_t> Noise(size_t N, uint32_t Seed) {
  std::vector<uint8_t> b(N);
  for (auto& c : b) {
    Seed = Seed * 1103515245u + 12345u;
    c = uint8_t(Seed >> 16);
  }
  return b;
}

std::vector<uint8_t> FalseStarts(size_t N, uint32_t L) {
  std::vector<uint8_t> b;
  while (b.size() < N) {
    PutTag(b, "AUB");
    PutU32(b, L);
  }
  b.resize(N);
  return b;
}

struct TGarbage {
  const char* Name;
  std::vector<uint8_t> Bytes;
  size_t MostKept;  // beyond the last piece: where a block may still start
};

std::vector<TGarbage> GarbageKinds(size_t N) {
  std::vector<uint8_t> waiting;
  PutTag(waiting, "AUB");
  PutU32(waiting, 8u << 20);
  Append(waiting, Noise(N - waiting.size(), 7));
  std::vector<uint8_t> tags;
  while (tags.size() < N) PutTag(tags, "AUBAUE");
  tags.resize(N);
  return {
      {"noise", Noise(N, 1), 7},
      {"false starts of 1000 bytes", FalseStarts(N, 1000), 1026},
      // More waiting starts than the scanner keeps: the oldest are given up.
      {"false starts of 1 MiB", FalseStarts(N, 1u << 20), 7 * kKoMaxPendingAudioStarts + 7},
      {"a start of 8 MiB, then noise", waiting, N},
      {"tags without sizes", tags, 7},
  };
}

// Fed in small pieces as hand-ins bring them, bytes that never complete a
// block cost a bounded number of looks per byte, whatever their shape.
TEST(TKoAudioBlockScanner, BytesWithoutABlockAreExaminedALinearNumberOfTimes) {
  const size_t n = 100000;
  for (const auto& g : GarbageKinds(n)) {
    for (const size_t piece : {size_t(1), size_t(7), size_t(1000)}) {
      SCOPED_TRACE(std::string(g.Name) + ", pieces of " + std::to_string(piece));
      TKoAudioBlockScanner scanner;
      std::vector<uint8_t> buf;
      int blocks = 0;
      size_t most = 0;
      for (size_t at = 0; at < n; at += piece) {
        buf.insert(buf.end(), g.Bytes.begin() + long(at), g.Bytes.begin() + long(std::min(n, at + piece)));
        const int64_t dead = scanner.Scan(buf.data(), int64_t(buf.size()), [&](const TKoAudioBlock&) {
          ++blocks;
          return true;
        });
        ASSERT_GE(dead, 0);
        ASSERT_LE(dead, int64_t(buf.size()));
        most = std::max(most, buf.size() - size_t(dead));
        // Dropped as the pipeline does: once at least as much goes as stays.
        if (2 * dead >= int64_t(buf.size())) {
          buf.erase(buf.begin(), buf.begin() + dead);
          scanner.Drop(dead);
        }
      }
      EXPECT_EQ(blocks, 0);
      // Each byte once, each place a block may start at most twice more.
      EXPECT_LE(scanner.Examined(), 2 * n);
      EXPECT_GE(scanner.Examined(), n - 2);
      // What is kept begins where a block may still start.
      EXPECT_LE(most, g.MostKept + piece);
    }
  }
}

// A scan in pieces finds what one scan of all the bytes finds, in order:
// blocks between false starts, a false start whose size reaches past the
// next block, a block with wrong trailing size, a block cut by the end.
TEST(TKoAudioBlockScanner, InPiecesFindsWhatOneScanFinds) {
  std::vector<uint8_t> b = Noise(50, 3);
  Append(b, AudioBlock({1, 2, 3, 4}, 100, 10));
  std::vector<uint8_t> reach;
  PutTag(reach, "AUB");
  PutU32(reach, 500);  // reaches past the next block, which comes whole first
  Append(b, reach);
  Append(b, AudioBlock(std::vector<uint8_t>(300, 0x41), 200, 10));
  std::vector<uint8_t> mismatched = AudioBlock({7, 7}, 250, 10);
  mismatched[mismatched.size() - 7] = 3;
  Append(b, mismatched);
  Append(b, FalseStarts(70, 20));
  Append(b, AudioBlock({'A', 'U', 'B', 9, 0, 0, 0}, 300, 10));  // samples holding a tag
  Append(b, AudioBlock({5}, 400, 10));
  const std::vector<uint8_t> cut = AudioBlock({8, 8, 8}, 500, 10);
  Append(b, std::vector<uint8_t>(cut.begin(), cut.end() - 1));

  std::vector<std::pair<int64_t, Int64>> whole;
  (void)KoxScanAudioBlocks(b.data(), int64_t(b.size()), [&](const TKoAudioBlock& a) {
    whole.emplace_back(a.Offset, a.StartTime);
    return true;
  });
  ASSERT_EQ(whole.size(), 4u);
  for (const size_t piece : {size_t(1), size_t(2), size_t(5), size_t(33), size_t(400)}) {
    SCOPED_TRACE(piece);
    TKoAudioBlockScanner scanner;
    std::vector<uint8_t> buf;
    int64_t base = 0;
    std::vector<std::pair<int64_t, Int64>> seen;
    for (size_t at = 0; at < b.size(); at += piece) {
      buf.insert(buf.end(), b.begin() + long(at), b.begin() + long(std::min(b.size(), at + piece)));
      const int64_t dead = scanner.Scan(buf.data(), int64_t(buf.size()), [&](const TKoAudioBlock& a) {
        seen.emplace_back(base + a.Offset, a.StartTime);
        EXPECT_EQ(buf[size_t(a.SamplesOffset) - 19], 'A');
        return true;
      });
      buf.erase(buf.begin(), buf.begin() + dead);
      scanner.Drop(dead);
      base += dead;
    }
    EXPECT_EQ(seen, whole);
  }
}

// A stop asked for in the middle of a scan: the next scan goes on after the
// last block passed and passes nothing twice.
TEST(TKoAudioBlockScanner, StoppedScanGoesOnWhereItStopped) {
  std::vector<uint8_t> b = AudioBlock({1}, 1, 1);
  Append(b, AudioBlock({2}, 2, 1));
  Append(b, AudioBlock({3}, 3, 1));
  TKoAudioBlockScanner scanner;
  std::vector<Int64> seen;
  auto scan = [&](bool Stop) {
    return scanner.Scan(b.data(), int64_t(b.size()), [&](const TKoAudioBlock& a) {
      seen.push_back(a.StartTime);
      return !Stop;
    });
  };
  EXPECT_EQ(scan(true), int64_t(AudioBlock({1}, 1, 1).size()));
  EXPECT_EQ(scan(false), int64_t(b.size()));
  EXPECT_EQ(seen, (std::vector<Int64>{1, 2, 3}));
  // A smaller buffer was replaced: read afresh.
  EXPECT_EQ(scan(false), int64_t(b.size()));
  EXPECT_EQ(seen.size(), 3u);
  scanner.Drop(int64_t(b.size()));
  const auto one = AudioBlock({4}, 4, 1);
  (void)scanner.Scan(one.data(), int64_t(one.size()), [&](const TKoAudioBlock& a) {
    seen.push_back(a.StartTime);
    return true;
  });
  EXPECT_EQ(seen, (std::vector<Int64>{1, 2, 3, 4}));
}

TEST(KoxAudioLevel, PeakOfEightAndSixteenBitSamples) {
  const std::vector<uint8_t> eight = {128, 100, 200, 130};
  EXPECT_EQ(KoxAudioLevel(eight.data(), 4, kobps8), 72);
  const std::vector<uint8_t> sixteen = {0x00, 0x80, 0x00, 0x10};  // -32768, 4096
  EXPECT_EQ(KoxAudioLevel(sixteen.data(), 4, kobps16), 128);
  EXPECT_EQ(KoxAudioLevel(sixteen.data(), 3, kobps16), 128);  // a lone last byte is no sample
}

// ---- residual merge ----

TEST(MergeDiffArea, AppliesResidualsWithClampAndOpaqueAlpha) {
  struct Case {
    uint8_t ref, residual, expected;
  };
  for (const Case c : {Case{100, 140, 125}, Case{200, 255, 255}, Case{0, 0, 0}, Case{10, 127, 9}}) {
    const TAlphaColor refColor = 0x10000000u | c.ref << 16 | c.ref << 8 | c.ref;
    auto canvas = SolidBitmap(4, 4, refColor);
    auto residual = SolidBitmap(2, 2, 0x00000000u | c.residual << 16 | c.residual << 8 | c.residual);
    MergeDiffArea(1, 1, 2, 2, canvas.get(), residual.get(), canvas.get());
    const TAlphaColor want = 0xFF000000u | c.expected << 16 | c.expected << 8 | c.expected;
    EXPECT_EQ(canvas->ScanLine(1)[1], want) << int(c.ref) << " + " << int(c.residual);
    EXPECT_EQ(canvas->ScanLine(2)[2], want);
    EXPECT_EQ(canvas->ScanLine(0)[0], refColor);  // outside the area
  }
}

TEST(MergeDiffArea, AreaReachingBeyondTheCanvasIsNotMerged) {
  auto canvas = SolidBitmap(4, 4, 0xFF646464u);
  auto residual = SolidBitmap(2, 2, 0xFF8C8C8Cu);
  MergeDiffArea(3, 0, 2, 2, canvas.get(), residual.get(), canvas.get());
  MergeDiffArea(0, 0, 3, 3, canvas.get(), residual.get(), canvas.get());  // residual too small
  for (TAlphaColor px : canvas->Data) EXPECT_EQ(px, 0xFF646464u);
}

// ---- decoding stage ----

class MultiDecodeTest : public ::testing::Test {
protected:
  void SetUp() override {
    Host.Views.Add(&View);
    Decode = new TKoMultiDecode(&Host);
  }
  void TearDown() override { KoxFreeThread(Decode); }

  // Hands bytes of one source to the stage and runs one pass, then lets the
  // drawing stage output every queued frame at once.
  void Feed(const std::vector<uint8_t>& b, TKoEncodingType Encoding, uint8_t Source = 1, bool Draw = true) {
    TKoDataItem item(KO_KEY_VIDEO | (5 << 8), HeaderFrom(Source));
    TKoInfo info;
    info.VideoInfo.Encoding = Encoding;
    auto s = StreamOf(b);
    TKoBaseDataItem* sub = item.AddDataStream(s.get(), 0, info);
    Decode->Decode(item.Key, item.HeaderPack, sub);
    Decode->DoPass();
    if (Draw) Decode->paint()->DoRepeat();
  }

  ClockGuard Clock;
  THostDouble Host;
  TViewDouble View;
  TKoMultiDecode* Decode = nullptr;
};

TEST_F(MultiDecodeTest, FullFramesOfEveryFormatReachTheView) {
  Decode->paint()->VideoLatency = 0;
  int fps = 0;
  Decode->SetOnFPS([&](TObject* Sender) {
    EXPECT_EQ(Sender, Decode);
    ++fps;
  });
  std::vector<Integer> clients;
  Decode->paint()->SetOnGetImage(
      [&](TObject* Sender, TKoxBitmap*, Integer hClient, const TGUID& From, const TGUID&, Word) {
        EXPECT_EQ(Sender, &Host.Owner);
        EXPECT_EQ(From, GuidOf(1));
        clients.push_back(hClient);
      });
  struct Case {
    int format;
    TKoEncodingType encoding;
    const char *begin, *end;
  };
  const TAlphaColor color = 0xFF2080C0u;
  auto picture = SolidBitmap(16, 8, color);
  for (const Case c : {Case{1, koetJPEG, "JGB", "JGE"}, Case{2, koetHWL, "HWB", "HWE"},
                       Case{3, koetBMP, "BMB", "BME"}, Case{4, koetPNG, "PNB", "PNE"}}) {
    View.Frames.clear();
    Feed(FrameBlock(c.begin, c.end, EncodePicture(c.format, picture.get()), 40, 40), c.encoding);
    ASSERT_EQ(View.Frames.size(), 1u) << "format " << c.format;
    const TSeenFrame& f = View.Frames[0];
    EXPECT_EQ(f.width, 16) << "format " << c.format;
    EXPECT_EQ(f.height, 8) << "format " << c.format;
    EXPECT_EQ(f.guid, GuidOf(1));
    for (int k = 0; k < 3; ++k)
      EXPECT_NEAR(int((f.pixel >> (8 * k)) & 0xFF), int((color >> (8 * k)) & 0xFF), 8)
          << "format " << c.format;
  }
  EXPECT_EQ(fps, 4);
  EXPECT_EQ(clients, (std::vector<Integer>{5, 5, 5, 5}));  // the socket of the key
}

TEST_F(MultiDecodeTest, LatencyWindowChoosesHowManyFramesAreQueued) {
  gNow = 5000000;  // frames are never due in this test
  Decode->paint()->VideoLatency = 60;
  auto picture = SolidBitmap(8, 8, 0xFF102030u);
  const auto jpeg = EncodePicture(1, picture.get());
  std::vector<uint8_t> b = FrameBlock("JGB", "JGE", jpeg, 100000000, 40);
  Append(b, FrameBlock("JGB", "JGE", jpeg, 100000040, 40));
  Append(b, FrameBlock("JGB", "JGE", jpeg, 100000080, 40));
  Feed(b, koetJPEG);
  // 40 does not exceed 60 after the newest, 80 does after the next, which is
  // still included; the oldest is dropped.
  EXPECT_EQ(Decode->paint()->PendingCount(), 2);
  EXPECT_TRUE(View.Frames.empty());
  const TKoSkippedFrames skipped = Decode->SkippedFrames();
  EXPECT_EQ(skipped.Window, 1);
  EXPECT_EQ(skipped.Replaced, 0);
  EXPECT_EQ(skipped.Late, 0);
}

TEST_F(MultiDecodeTest, PartialBlockWaitsForTheNextPass) {
  Decode->paint()->VideoLatency = 0;
  auto picture = SolidBitmap(8, 8, 0xFF102030u);
  const auto second = FrameBlock("JGB", "JGE", EncodePicture(1, picture.get()), 80, 40);
  std::vector<uint8_t> b = FrameBlock("JGB", "JGE", EncodePicture(1, picture.get()), 40, 40);
  Append(b, std::vector<uint8_t>(second.begin(), second.begin() + 40));
  Feed(b, koetJPEG);
  EXPECT_EQ(View.Count(), 1u);
  Feed(std::vector<uint8_t>(second.begin() + 40, second.end()), koetJPEG);
  EXPECT_EQ(View.Count(), 2u);
}

TEST_F(MultiDecodeTest, UndecodablePictureIsLostAloneWithoutStoppingTheScan) {
  Decode->paint()->VideoLatency = 0;
  auto picture = SolidBitmap(8, 8, 0xFF102030u);
  std::vector<uint8_t> b = FrameBlock("JGB", "JGE", EncodePicture(1, picture.get()), 40, 40);
  Append(b, FrameBlock("JGB", "JGE", {0xFF, 0xD8, 0x00, 0x01}, 80, 40));
  Feed(b, koetJPEG);
  EXPECT_EQ(View.Count(), 1u);
}

// Difference frames: a full picture, then residuals in and out of sequence.
class MultiDiffTest : public MultiDecodeTest {
protected:
  std::vector<uint8_t> Png(int W, int H, TAlphaColor C) {
    auto b = SolidBitmap(W, H, C);
    return EncodePicture(4, b.get());
  }
};

TEST_F(MultiDiffTest, FullPictureThenResidualsMergeIntoTheCanvas) {
  Decode->paint()->VideoLatency = 0;
  const auto full = DiffBlock(4, 4, 0, 0, 1, {{0, 0, 4, 4, 4, 0, Png(4, 4, 0xFF646464u)}});
  const auto residual = DiffBlock(4, 4, 40, 40, 1, {{0, 0, 2, 2, 4, 1, Png(2, 2, 0xFF8C8C8Cu)}});
  std::vector<uint8_t> b = full;
  Append(b, residual);
  Feed(b, koetPNGChange);
  ASSERT_EQ(View.Frames.size(), 1u);             // both frames drawn with latency 0: the newest remains
  EXPECT_EQ(View.Frames[0].pixel, 0xFF7D7D7Du);  // 100 + 2 * 140 - 255 = 125
  // Counter 1 again, then 2: in sequence.
  Feed(DiffBlock(4, 4, 80, 40, 1, {{0, 0, 2, 2, 4, 2, Png(2, 2, 0xFF8C8C8Cu)}}), koetPNGChange);
  EXPECT_EQ(View.Frames.back().pixel, 0xFF969696u);  // 125 + 25
  // Counter 4 after 2: out of sequence, the frame is not drawn ...
  const size_t seen = View.Frames.size();
  Feed(DiffBlock(4, 4, 120, 40, 1, {{0, 0, 2, 2, 4, 4, Png(2, 2, 0xFFFFFFFFu)}}), koetPNGChange);
  EXPECT_EQ(View.Frames.size(), seen);
  // ... and later residuals are drawn without being applied until a full picture.
  Feed(DiffBlock(4, 4, 160, 40, 1, {{0, 0, 2, 2, 4, 5, Png(2, 2, 0xFFFFFFFFu)}}), koetPNGChange);
  ASSERT_EQ(View.Frames.size(), seen + 1);
  EXPECT_EQ(View.Frames.back().pixel, 0xFF969696u);
  Feed(DiffBlock(4, 4, 200, 40, 2, {{0, 0, 4, 4, 4, 0, Png(4, 4, 0xFF0A0A0Au)}}), koetPNGChange);
  EXPECT_EQ(View.Frames.back().pixel, 0xFF0A0A0Au);
}

// Two wavelet difference frames that arrive in one pass are both applied
// (the decoder may lag behind the network); HWL areas cover their own
// rectangle only.
TEST_F(MultiDiffTest, WaveletFramesArrivingTogetherAreAllApplied) {
  Decode->paint()->VideoLatency = 0;
  auto full = SolidBitmap(8, 8, 0xFF646464u);
  auto residual = SolidBitmap(4, 4, 0xFF8C8C8Cu);
  std::vector<uint8_t> b = DiffBlock(8, 8, 0, 0, 1, {{0, 0, 8, 8, 2, 0, EncodePicture(2, full.get())}});
  Append(b, DiffBlock(8, 8, 40, 40, 1, {{0, 0, 4, 4, 2, 1, EncodePicture(2, residual.get())}}));
  Feed(b, koetHWLChange);
  ASSERT_EQ(View.Frames.size(), 1u);
  const TSeenFrame& f = View.Frames[0];
  EXPECT_EQ(f.width, 8);
  for (int k = 0; k < 3; ++k) EXPECT_NEAR(int((f.pixel >> (8 * k)) & 0xFF), 125, 3);
}

TEST_F(MultiDiffTest, ResidualsBeforeTheFirstFullPictureLeaveTheCanvasAsItIs) {
  Decode->paint()->VideoLatency = 0;
  Decode->Color = 0xFF000080u;
  Feed(DiffBlock(4, 4, 0, 0, 1, {{0, 0, 2, 2, 4, 1, Png(2, 2, 0xFFFFFFFFu)}}), koetPNGChange);
  ASSERT_EQ(View.Frames.size(), 1u);
  EXPECT_EQ(View.Frames[0].pixel, 0xFF000080u);
  EXPECT_EQ(View.Frames[0].width, 4);
}

TEST_F(MultiDiffTest, HostileBlocksAreRefusedAndTheScanGoesOn) {
  Decode->paint()->VideoLatency = 0;
  const auto good = DiffBlock(4, 4, 0, 0, 1, {{0, 0, 4, 4, 4, 0, Png(4, 4, 0xFF646464u)}});
  std::vector<uint8_t> shortBlock = {'D', 'M', 'I', 'B', 0, 0, 0, 0, 12, 0, 0, 0, 'D', 'M', 'I', 'E'};
  std::vector<uint8_t> huge = DiffBlock(60000, 60000, 0, 0, 1, {});  // canvas beyond the cap
  std::vector<uint8_t> badArea = DiffBlock(4, 4, 0, 0, 1, {{0, 0, 4, 4, 4, 0, {1, 2, 3}}});
  std::vector<uint8_t> b = shortBlock;
  Append(b, huge);
  Append(b, good);
  Feed(b, koetPNGChange);
  ASSERT_EQ(View.Frames.size(), 1u);
  EXPECT_EQ(View.Frames[0].width, 4);
  EXPECT_EQ(View.Frames[0].pixel, 0xFF646464u);
  // An area whose picture does not decode changes nothing; its frame is shown.
  Feed(badArea, koetPNGChange);
  EXPECT_EQ(View.Frames.back().pixel, 0xFF646464u);
}

// A length below the 37 bytes of an empty block, with an end tag where that
// length puts it: its header would be read from the bytes after it. The
// block is passed over and a block still arriving behind it is kept.
TEST_F(MultiDiffTest, BlockShorterThanItsMinimumIsPassedOver) {
  Decode->paint()->VideoLatency = 0;
  const auto good = DiffBlock(4, 4, 0, 0, 1, {{0, 0, 4, 4, 4, 0, Png(4, 4, 0xFF646464u)}});
  std::vector<uint8_t> b = {'D', 'M', 'I', 'B', 0, 0, 0, 0, 16, 0, 0, 0, 'D', 'M', 'I', 'E'};
  Append(b, std::vector<uint8_t>(good.begin(), good.begin() + 40));
  Feed(b, koetPNGChange);
  EXPECT_TRUE(View.Frames.empty());
  Feed(std::vector<uint8_t>(good.begin() + 40, good.end()), koetPNGChange);
  ASSERT_EQ(View.Frames.size(), 1u);
  EXPECT_EQ(View.Frames[0].width, 4);
}

TEST_F(MultiDecodeTest, FrameRateOfZeroIsTakenWithoutDividing) {
  Decode->SetFramePerSec(0);
  EXPECT_EQ(Decode->SleepMSec.load(), 0);
  Decode->SetFramePerSec(20);
  EXPECT_EQ(Decode->SleepMSec.load(), 50);
}

TEST_F(MultiDiffTest, IncompleteBlockAnnouncingNineMebibytesIsGivenUp) {
  Decode->paint()->VideoLatency = 0;
  std::vector<uint8_t> b = {'D', 'M', 'I', 'B', 0, 0, 0, 0};
  PutU32(b, 9u << 20);
  b.resize(64, 0);
  Append(b, DiffBlock(4, 4, 0, 0, 1, {{0, 0, 4, 4, 4, 0, Png(4, 4, 0xFF646464u)}}));
  Feed(b, koetPNGChange);
  EXPECT_EQ(View.Count(), 1u);
}

// ---- drawing stage ----

class MultiDrawTest : public ::testing::Test {
protected:
  void SetUp() override {
    Host.Views.Add(&View);
    Paint = new TKoMultiDrawImage(&Host, 1);
  }
  void TearDown() override { KoxFreeThread(Paint); }
  void Queue(uint8_t Source, int64_t Start, TAlphaColor C) {
    auto b = SolidBitmap(2, 2, C);
    Paint->Draw(HeaderFrom(Source), b.get(), 0, Start, 40, 0);
  }
  TKoSkippedFrames Skipped() const {
    TKoSkippedFrames s;
    Paint->AddSkipped(s);
    return s;
  }
  ClockGuard Clock;
  THostDouble Host;
  TViewDouble View;
  TKoMultiDrawImage* Paint = nullptr;
};

TEST_F(MultiDrawTest, OnlyTheNewestDueFrameOfASourceIsShown) {
  Paint->VideoLatency = 1000;
  Queue(1, 0, 0xFF000001u);
  Queue(1, 40, 0xFF000002u);
  Queue(1, 80, 0xFF000003u);
  Paint->DoRepeat();
  EXPECT_TRUE(View.Frames.empty());  // not yet due
  gNow += 1080;
  Paint->DoRepeat();
  ASSERT_EQ(View.Frames.size(), 1u);
  EXPECT_EQ(View.Frames[0].pixel, 0xFF000003u);
  EXPECT_EQ(Paint->PendingCount(), 0);
  EXPECT_EQ(Skipped().Late, 2);
  EXPECT_EQ(Skipped().Replaced, 0);
}

// Frames handed in faster than the stage passes: at latency 0 the newest of
// a source replaces the one waiting, otherwise the oldest goes beyond 51
// waiting. Each replaced frame is counted; another source's are not touched.
TEST_F(MultiDrawTest, AWaitingFrameGivesWayToANewerOneOfItsSourceAndIsCounted) {
  struct Case {
    Cardinal latency;
    int frames;
    int replaced;
  };
  for (const Case c : {Case{0, 3, 2}, Case{0, 1, 0}, Case{1000, 53, 2}, Case{1000, 51, 0}}) {
    SCOPED_TRACE("latency " + std::to_string(c.latency) + ", " + std::to_string(c.frames) + " frames");
    Paint->VideoLatency = c.latency;
    const TKoSkippedFrames before = Skipped();
    View.Frames.clear();
    for (int i = 0; i < c.frames; ++i) Queue(1, 40 * i, 0xFF000000u | uint32_t(i + 1));
    Queue(2, 0, 0xFF0000BBu);
    Paint->DoRepeat();
    gNow += 40 * c.frames + c.latency + 1;  // everything waiting is due
    Paint->DoRepeat();
    EXPECT_EQ(Skipped().Replaced - before.Replaced, c.replaced);
    // Shown, replaced, or passed over by the late pass: never lost unseen.
    const int64_t late = Skipped().Late - before.Late;
    EXPECT_EQ(int64_t(View.Frames.size()) + c.replaced + late, c.frames + 1);
    ASSERT_FALSE(View.Frames.empty());
    EXPECT_EQ(Paint->PendingCount(), 0);
  }
}

TEST_F(MultiDrawTest, SourceNotYetDueDoesNotHoldBackAnother) {
  Paint->VideoLatency = 1000;
  Queue(1, 0, 0xFF0000AAu);
  gNow += 500;
  Queue(2, 0, 0xFF0000BBu);
  gNow += 600;  // A is due (1100 > 1000), B is not (600)
  Paint->DoRepeat();
  ASSERT_EQ(View.Frames.size(), 1u);
  EXPECT_EQ(View.Frames[0].guid, GuidOf(1));
  EXPECT_EQ(Paint->PendingCount(), 1);
}

TEST_F(MultiDrawTest, ConsumerThatThrowsLosesOnlyItsFrame) {
  Paint->VideoLatency = 0;
  TViewDouble failing;
  failing.Throw = true;
  Host.Views.Insert(0, &failing);
  Queue(1, 0, 0xFF000001u);
  Queue(2, 0, 0xFF000002u);
  Paint->DoRepeat();
  EXPECT_EQ(Paint->PendingCount(), 0);
  // The failing view comes first, so no frame reaches the second view; the
  // frames are gone rather than retried for ever.
  Host.Views.Delete(0);
  Queue(3, 0, 0xFF000003u);
  Paint->DoRepeat();
  ASSERT_EQ(View.Frames.size(), 1u);
  EXPECT_EQ(View.Frames[0].guid, GuidOf(3));
}

TEST_F(MultiDrawTest, FullScreenViewIsSkippedAndEmptyFramesRefused) {
  Paint->VideoLatency = 0;
  TViewDouble fullScreen;
  fullScreen.FullScreen = true;
  Host.Views.Add(&fullScreen);
  TKoxBitmap empty;
  Paint->Draw(HeaderFrom(1), &empty, 0, 0, 0, 0);
  Queue(1, 0, 0xFF000001u);
  Paint->DoRepeat();
  EXPECT_EQ(View.Frames.size(), 1u);
  EXPECT_TRUE(fullScreen.Frames.empty());
}

TEST_F(MultiDrawTest, RotatedFrameReachesViewsSendersAndRecorders) {
  Paint->VideoLatency = 0;
  Paint->Rotation = kor90;
  TSenderDouble sender;
  TRecorderDouble recorder;
  Host.Senders.Add(&sender);
  Host.Recorders.Add(&recorder);
  auto b = SolidBitmap(4, 2, 0xFF112233u);
  Paint->Draw(HeaderFrom(1), b.get(), 0, 0, 0, 0);
  Paint->DoRepeat();
  ASSERT_EQ(View.Frames.size(), 1u);
  EXPECT_EQ(View.Frames[0].width, 2);
  EXPECT_EQ(View.Frames[0].height, 4);
  EXPECT_EQ(sender.Images, 1);
  EXPECT_EQ(recorder.Images, 1);
}

// With smoothing each source gets its own running average, and senders get
// that average rather than a copy of the frame.
TEST_F(MultiDrawTest, SmoothingAveragesFramesPerSource) {
  Paint->VideoLatency = 0;
  Paint->SmoothImage = true;
  TSenderDouble sender;
  Host.Senders.Add(&sender);
  Queue(1, 0, 0xFF646464u);
  Queue(2, 0, 0xFF000000u);
  Paint->DoRepeat();
  Queue(1, 40, 0xFF6E6E6Eu);
  Paint->DoRepeat();
  ASSERT_EQ(View.Frames.size(), 3u);
  EXPECT_EQ(View.Frames[0].pixel, 0xFF646464u);
  const int second = int(View.Frames[2].pixel & 0xFF);
  EXPECT_GT(second, 0x64);
  EXPECT_LT(second, 0x6E);
  EXPECT_EQ(sender.Images, 3);
}

TEST_F(MultiDrawTest, MotionDetectionRunsWithThePropertiesFlagsForASourceWithoutItem) {
  Paint->VideoLatency = 0;
  TKoMultiMotionDetectorProperties props(nullptr);
  props.SetUseGlobalParams(false);
  props.SetSearchRegion(true);
  Host.Motion = &props;
  Queue(1, 0, 0xFF000000u);
  Paint->DoRepeat();
  Queue(1, 40, 0xFFFFFFFFu);
  Paint->DoRepeat();
  ASSERT_EQ(Host.Detectors.size(), 2u);
  ASSERT_NE(Host.Detectors[0], nullptr);
  EXPECT_EQ(Host.Detectors[0], Host.Detectors[1]);   // one detector per source
  EXPECT_EQ(Host.Detectors[1]->oImg()->Width(), 2);  // the reference took the frame's size
  EXPECT_EQ(View.Frames.size(), 2u);
}

// ---- first stage ----

class MultiGetDataTest : public ::testing::Test {
protected:
  void SetUp() override {
    Host.Senders.Add(&Sender);
    Host.Recorders.Add(&Recorder);
    Pipe = new TKoMultiGetData(&Host);
  }
  void TearDown() override { KoxFreeThread(Pipe); }
  void HandIn(Integer Key, uint8_t Source, const std::vector<uint8_t>& b, Word Index = 0) {
    TKoInfo info;
    info.MediaIndex = Index;
    info.AudioInfo.SamplesPerSec = 8000;
    info.AudioInfo.Channels = 1;
    auto s = StreamOf(b);
    Pipe->CopyFrom(Key, HeaderFrom(Source), s.get(), 0, info);
  }
  THostDouble Host;
  TSenderDouble Sender;
  TRecorderDouble Recorder;
  TKoMultiGetData* Pipe = nullptr;
};

TEST_F(MultiGetDataTest, TwoAudioBlocksPlayInOrderWithExactlyTheirSamples) {
  std::vector<uint8_t> b = AudioBlock(std::vector<uint8_t>(4096, 130), 10, 512);
  Append(b, AudioBlock(std::vector<uint8_t>(1024, 140), 522, 128));
  const auto cut = AudioBlock({1, 2, 3}, 700, 1);
  Append(b, std::vector<uint8_t>(cut.begin(), cut.end() - 2));
  HandIn(KO_KEY_AUDIO, 1, b);
  Pipe->DoPass();
  ASSERT_EQ(Host.Play.Played.size(), 2u);
  EXPECT_EQ(Host.Play.Played[0].start, 10);
  EXPECT_EQ(Host.Play.Played[1].start, 522);
  EXPECT_EQ(Host.Play.Played[1].dataSize, 1024);
  ASSERT_EQ(Sender.Audio.size(), 2u);
  // The stream holds the block's samples and nothing of the longer block before it.
  EXPECT_EQ(Sender.Audio[1].streamSize, 1024);
  EXPECT_EQ(Sender.Audio[1].bytes, std::vector<uint8_t>(1024, 140));
  EXPECT_EQ(Recorder.Audio.size(), 2u);
}

// A block larger than a datagram is handed in piece by piece, a pass between
// the pieces: it plays once, whole, and the bytes before it are not kept.
TEST_F(MultiGetDataTest, AudioBlockHandedInPiecesPlaysOnceWhole) {
  std::vector<uint8_t> samples(3000);
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = uint8_t(i * 7);
  std::vector<uint8_t> b = AudioBlock({9, 9}, 5, 1);
  Append(b, AudioBlock(samples, 40, 300));
  const size_t cuts[] = {0, 30, 1200, b.size() - 6, b.size() - 1, b.size()};
  for (size_t k = 0; k + 1 < std::size(cuts); ++k) {
    HandIn(KO_KEY_AUDIO, 1, std::vector<uint8_t>(b.begin() + long(cuts[k]), b.begin() + long(cuts[k + 1])));
    Pipe->DoPass();
  }
  ASSERT_EQ(Sender.Audio.size(), 2u);
  EXPECT_EQ(Host.Play.Played[1].start, 40);
  EXPECT_EQ(Sender.Audio[1].bytes, samples);
  // Nothing is left to play a second time.
  HandIn(KO_KEY_AUDIO, 1, {1});
  Pipe->DoPass();
  EXPECT_EQ(Sender.Audio.size(), 2u);
}

// A peer pushing bytes that never complete a block, hand-in after hand-in:
// each pass reads on from where the last stopped, so the work stays in
// proportion to the bytes received, and a source's good stream beside it
// still plays.
TEST_F(MultiGetDataTest, AudioWithoutBlocksCostsWorkInProportionToItsBytes) {
  const size_t n = 60000;
  size_t fed = 0, good = 0;
  for (const auto& g : GarbageKinds(n)) {
    SCOPED_TRACE(g.Name);
    for (size_t at = 0, k = 0; at < n; ++k) {
      const size_t piece = 1 + (k * 37) % 61;
      HandIn(
          KO_KEY_AUDIO, 1,
          std::vector<uint8_t>(g.Bytes.begin() + long(at), g.Bytes.begin() + long(std::min(n, at + piece))));
      if (k % 8 == 0) {
        const auto block = AudioBlock({1, 2, 3}, Int64(k), 1);
        HandIn(KO_KEY_AUDIO, 2, block);
        fed += block.size();
        ++good;
      }
      Pipe->DoPass();
      at += piece;
    }
    fed += n;
    ASSERT_EQ(Sender.Audio.size(), good);
    EXPECT_EQ(Sender.Audio.back().bytes, std::vector<uint8_t>({1, 2, 3}));
  }
  EXPECT_LE(Pipe->AudioExamined(), 2 * fed);
  std::lock_guard lock(Host.Play.Lock);
  for (const auto& g : Host.Play.Items) EXPECT_EQ(g, GuidOf(2));
}

// A good block after garbage, cut in two at every byte: it plays exactly
// once, whole, when its second part arrives.
TEST_F(MultiGetDataTest, GoodBlockAfterGarbageCutAnywherePlaysOnce) {
  std::vector<uint8_t> samples(40);
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = uint8_t(0x30 + i);
  const auto good = AudioBlock(samples, 77, 5);
  std::vector<uint8_t> bad = AudioBlock({9, 9, 9}, 1, 1);
  bad[bad.size() - 7] = 2;
  std::vector<uint8_t> reach;  // a start whose size reaches past the good block
  PutTag(reach, "AUB");
  PutU32(reach, 200);
  std::vector<uint8_t> tagOnly;
  PutTag(tagOnly, "AU");
  const std::vector<std::pair<const char*, std::vector<uint8_t>>> garbage = {
      {"none", {}},
      {"noise", Noise(57, 11)},
      {"a block with a wrong trailing size", bad},
      {"a start reaching past it", reach},
      {"false starts", FalseStarts(35, 12)},
      {"half a tag", tagOnly},
  };
  Word index = 0;
  for (const auto& [name, g] : garbage) {
    std::vector<uint8_t> b = g;
    Append(b, good);
    for (size_t cut = 0; cut <= b.size(); ++cut) {
      SCOPED_TRACE(std::string(name) + ", cut at " + std::to_string(cut));
      ++index;  // a media index of its own for each cut
      Sender.Audio.clear();
      HandIn(KO_KEY_AUDIO, 10, std::vector<uint8_t>(b.begin(), b.begin() + long(cut)), index);
      Pipe->DoPass();
      HandIn(KO_KEY_AUDIO, 10, std::vector<uint8_t>(b.begin() + long(cut), b.end()), index);
      Pipe->DoPass();
      HandIn(KO_KEY_AUDIO, 10, {'A'}, index);
      Pipe->DoPass();
      ASSERT_EQ(Sender.Audio.size(), 1u);
      EXPECT_EQ(Sender.Audio[0].bytes, samples);
    }
  }
}

TEST_F(MultiGetDataTest, DecodeAudioHandlerCanSuppressPlaybackOnly) {
  Host.SuppressPlayback = true;
  TAudioViewerDouble viewer;
  viewer.Guid = GuidOf(1);
  Host.AudioViewerList.Add(&viewer);
  HandIn(KO_KEY_AUDIO, 1, AudioBlock({128, 160, 128, 96}, 0, 1));
  Pipe->DoPass();
  EXPECT_TRUE(Host.Play.Played.empty());
  EXPECT_EQ(Sender.Audio.size(), 1u);
  EXPECT_EQ(Recorder.Audio.size(), 1u);
  ASSERT_EQ(viewer.Levels.size(), 1u);
  // 128 + peak: the level scale's silence is 128.
  EXPECT_EQ(viewer.Levels[0], 128 + 32);
  HandIn(KO_KEY_AUDIO, 1, AudioBlock({128, 128, 128, 128}, 0, 1));
  Pipe->DoPass();
  ASSERT_EQ(viewer.Levels.size(), 2u);
  EXPECT_EQ(viewer.Levels[1], 128);
}

TEST_F(MultiGetDataTest, PendingQueriesAndIgnoredKeys) {
  TKoInfo info;
  EXPECT_FALSE(Pipe->IsFileBufferTooLarge(KO_KEY_FILEDATA, HeaderFrom(1), info));
  EXPECT_TRUE(Pipe->IsEmpty(KO_KEY_FILEDATA, HeaderFrom(1), info));
  HandIn(0, 1, {1, 2, 3});  // no media type: ignored
  EXPECT_TRUE(Pipe->IsEmpty(0, HeaderFrom(1), info));
  HandIn(KO_KEY_FILEDATA, 1, std::vector<uint8_t>(1000, 1));
  EXPECT_FALSE(Pipe->IsEmpty(KO_KEY_FILEDATA, HeaderFrom(1), info));
  EXPECT_FALSE(Pipe->IsFileBufferTooLarge(KO_KEY_FILEDATA, HeaderFrom(1), info));
  HandIn(KO_KEY_FILEDATA, 1, std::vector<uint8_t>(size_t(kKoMaxPendingFileData), 1));
  EXPECT_TRUE(Pipe->IsFileBufferTooLarge(KO_KEY_FILEDATA, HeaderFrom(1), info));
  // Once passed on, the decoding stage's pending bytes answer.
  Pipe->DoPass();
  EXPECT_TRUE(Pipe->IsFileBufferTooLarge(KO_KEY_FILEDATA, HeaderFrom(1), info));
  EXPECT_FALSE(Pipe->IsEmpty(KO_KEY_FILEDATA, HeaderFrom(1), info));
  Pipe->Decode()->DoPass();
  EXPECT_FALSE(Pipe->IsFileBufferTooLarge(KO_KEY_FILEDATA, HeaderFrom(1), info));
  EXPECT_TRUE(Pipe->IsEmpty(KO_KEY_FILEDATA, HeaderFrom(1), info));
}

// Stopping removes the audio sources from playback before their items are
// freed, so a stopped receiver leaves no play items behind.
TEST_F(MultiGetDataTest, StopRemovesAudioSourcesFromPlayback) {
  HandIn(KO_KEY_AUDIO, 3, AudioBlock({1, 2}, 0, 1));
  Pipe->DoPass();
  Pipe->StopThread();
  std::lock_guard lock(Host.Play.Lock);
  ASSERT_EQ(Host.Play.Deleted.size(), 1u);
  EXPECT_EQ(Host.Play.Deleted[0], GuidOf(3));
}

TEST_F(MultiGetDataTest, UserDataReachesTheReceiverDirectlyOrAsMessage1035) {
  Host.UserData = true;
  HandIn(KO_KEY_USERDATA | (9 << 8), 1, {1, 2, 3});
  Pipe->DoPass();
  Pipe->Decode()->DoPass();
  ASSERT_EQ(Host.UserBlocks.size(), 1u);
  EXPECT_EQ(Host.UserBlocks[0], (std::vector<uint8_t>{1, 2, 3}));

  Host.SyncUserData = true;
  HandIn(KO_KEY_USERDATA | (9 << 8), 1, {4, 5});
  Pipe->DoPass();
  Pipe->Decode()->DoPass();
  std::lock_guard lock(Host.Lock);
  ASSERT_EQ(Host.Posted.size(), 1u);
  EXPECT_EQ(Host.Posted[0].msg, KO_MSG_RECEIVE_USERDATA);
  const auto* record = reinterpret_cast<TKoUserRecord*>(Host.Posted[0].wparam);
  EXPECT_EQ(record->ASocket, 9);
  EXPECT_EQ(record->SessionKey, 77u);
  EXPECT_EQ(Bytes(*record->Data), (std::vector<uint8_t>{4, 5}));
  // The host double frees what was posted through the deleter.
}

TEST_F(MultiGetDataTest, FileInThreeChunksRaisesBeginOnceDataThriceAndDoneOnce) {
  Host.FileData = true;
  Host.FileEvents = true;
  TKoFileInfo file;
  file.FileName = "clip.bin";
  file.FileGUID = GuidOf(0x42);
  file.TotalFileSize = 9;
  std::vector<uint8_t> all;
  for (int k = 0; k < 3; ++k) {
    file.FileOffs = 3 * k;
    auto chunk = StreamOf({uint8_t(k), uint8_t(k), uint8_t(k)});
    ASSERT_TRUE(WriteFileHeader(chunk.get(), file));
    Append(all, Bytes(*chunk));
  }
  // A fourth header announcing more bytes than follow is not read.
  auto bad = StreamOf({1});
  ASSERT_TRUE(WriteFileHeader(bad.get(), file));
  std::vector<uint8_t> badBytes = Bytes(*bad);
  badBytes[badBytes.size() - 2] = 0x7F;  // inside the chunk length
  Append(all, badBytes);
  HandIn(KO_KEY_FILEDATA | (4 << 8), 1, all);
  Pipe->DoPass();
  Pipe->Decode()->DoPass();
  ASSERT_EQ(Host.FileChunks.size(), 3u);
  for (int k = 0; k < 3; ++k) {
    EXPECT_EQ(Host.FileChunks[size_t(k)].name, "clip.bin");
    EXPECT_EQ(Host.FileChunks[size_t(k)].offs, 3 * k);
    EXPECT_EQ(Host.FileChunks[size_t(k)].bytes, std::vector<uint8_t>(3, uint8_t(k)));
  }
  std::lock_guard lock(Host.Lock);
  ASSERT_EQ(Host.Posted.size(), 2u);
  EXPECT_EQ(Host.Posted[0].msg, KO_MSG_RECEIVE_FILE);
  EXPECT_EQ(Host.Posted[0].lparam, 0);
  EXPECT_EQ(Host.Posted[1].lparam, 1);
  const auto* done = reinterpret_cast<TKoFileRecord*>(Host.Posted[1].wparam);
  EXPECT_EQ(done->FileName, "clip.bin");
  EXPECT_EQ(done->TotalFileSize, 9);
  EXPECT_EQ(done->ASocket, 4);
}

std::vector<uint8_t> CommandBlock(const std::vector<std::string>& Names, int Count) {
  TMemoryStream s;
  const uint8_t n = uint8_t(Count);
  s.WriteBuffer(&n, 1);
  for (const std::string& name : Names) {
    TKoCmd cmd;
    cmd.SetCmd(name);
    cmd.Params()->Add()->SetName("p");
    EXPECT_TRUE(cmd.SaveToStream(&s));
  }
  return Bytes(s);
}

TEST_F(MultiGetDataTest, CommandsArePostedAsMessage1031EachWithItsOwnObjects) {
  struct Case {
    std::vector<std::string> names;
    int count;
    size_t posted;
  };
  for (const Case& c : {Case{{}, 0, 0}, Case{{"join", "leave"}, 2, 2}, Case{{"one"}, 255, 1}}) {
    HandIn(KO_KEY_CMDDATA | (6 << 8), 2, CommandBlock(c.names, c.count), 3);
    std::lock_guard lock(Host.Lock);
    ASSERT_EQ(Host.Posted.size(), c.posted) << "count " << c.count;
    for (size_t k = 0; k < c.posted; ++k) {
      const TPosted& p = Host.Posted[k];
      EXPECT_EQ(p.msg, KO_MSG_RECEIVE_CMD);
      const auto* cmd = reinterpret_cast<TKoCmd*>(p.wparam);
      const auto* record = reinterpret_cast<TKoCMDRecord*>(p.lparam);
      EXPECT_EQ(cmd->Cmd(), c.names[k]);
      EXPECT_EQ(cmd->SessionKey(), 77u);
      EXPECT_EQ(cmd->GetParamCount(), 1);
      EXPECT_EQ(record->ASocket, 6);
      EXPECT_EQ(record->MediaIndex, 3);
      EXPECT_EQ(record->HeaderPack.GUIDFrom, GuidOf(2));
      if (k > 0) {
        EXPECT_NE(p.wparam, Host.Posted[k - 1].wparam);
      }
    }
    for (const TPosted& p : Host.Posted) p.deleter(p.wparam, p.lparam);
    Host.Posted.clear();
  }
}

TEST_F(MultiGetDataTest, TruncatedCommandIsPostedEmptyAndEndsTheBlock) {
  std::vector<uint8_t> b = CommandBlock({"first", "second"}, 2);
  b.erase(b.end() - 2, b.end());
  HandIn(KO_KEY_CMDDATA, 1, b);
  std::lock_guard lock(Host.Lock);
  ASSERT_EQ(Host.Posted.size(), 2u);
  EXPECT_EQ(reinterpret_cast<TKoCmd*>(Host.Posted[0].wparam)->Cmd(), "first");
  EXPECT_EQ(reinterpret_cast<TKoCmd*>(Host.Posted[1].wparam)->Cmd(), "");
}

// The receiver's side of the messages: posted through the messaging system
// and handled on the main thread, where the handler frees the payload.
class TMessagingHost : public THostDouble {
public:
  TMessagingHost() {
    for (uint32_t msg : {KO_MSG_RECEIVE_CMD, KO_MSG_RECEIVE_USERDATA, KO_MSG_RECEIVE_FILE})
      KoMessages->RegisterMessageHandler2(&Owner, int(msg), [this](TMessage& m) {
        Handled.push_back(m.Msg);
        if (m.Msg == KO_MSG_RECEIVE_CMD) KoxDeleteCmdMessage(m.WParam, m.LParam);
        if (m.Msg == KO_MSG_RECEIVE_USERDATA) KoxDeleteUserRecord(m.WParam, m.LParam);
        if (m.Msg == KO_MSG_RECEIVE_FILE) KoxDeleteFileRecord(m.WParam, m.LParam);
      });
  }
  ~TMessagingHost() { KoMessages->UnRegister2(&Owner); }
  void DoPostMessage(uint32_t uMsg, intptr_t WParam, intptr_t LParam, TKoPayloadDeleter Deleter) override {
    if (!KoMessages->PostMessage2(&Owner, int(uMsg), WParam, LParam, Deleter) && Deleter)
      Deleter(WParam, LParam);
  }
  std::vector<uint32_t> Handled;  // main thread
};

TEST(MultiPipelineMessagesThreads, PayloadsOf1031And1035And1036ReachTheHandlerThatFreesThem) {
  TMessagingHost host;
  host.UserData = host.SyncUserData = true;
  host.FileEvents = true;
  auto* pipe = new TKoMultiGetData(&host);
  pipe->Run();
  TKoInfo info;
  auto cmd = StreamOf(CommandBlock({"ping"}, 1));
  pipe->CopyFrom(KO_KEY_CMDDATA, HeaderFrom(1), cmd.get(), 0, info);
  auto user = StreamOf({1, 2, 3});
  pipe->CopyFrom(KO_KEY_USERDATA, HeaderFrom(1), user.get(), 0, info);
  TKoFileInfo file;
  file.FileName = "f";
  file.FileGUID = GuidOf(5);
  file.TotalFileSize = 2;
  auto chunk = StreamOf({9, 9});
  ASSERT_TRUE(WriteFileHeader(chunk.get(), file));
  pipe->CopyFrom(KO_KEY_FILEDATA, HeaderFrom(1), chunk.get(), 0, info);
  EXPECT_TRUE(PumpUntil([&] { return host.Handled.size() >= 4; }));
  KoxFreeThread(pipe);
  std::sort(host.Handled.begin(), host.Handled.end());
  EXPECT_EQ(host.Handled, (std::vector<uint32_t>{KO_MSG_RECEIVE_CMD, KO_MSG_RECEIVE_USERDATA,
                                                 KO_MSG_RECEIVE_FILE, KO_MSG_RECEIVE_FILE}));
}

TEST(MultiPipelineThreads, JpegBlocksFlowThroughAllThreeStagesToAView) {
  THostDouble host;
  TViewDouble view;
  host.Views.Add(&view);
  auto* pipe = new TKoMultiGetData(&host);
  pipe->Decode()->paint()->VideoLatency = 0;
  pipe->Run();
  auto picture = SolidBitmap(8, 8, 0xFF204060u);
  const auto jpeg = EncodePicture(1, picture.get());
  TKoInfo info;
  info.VideoInfo.Encoding = koetJPEG;
  for (int k = 0; k < 3; ++k) {
    auto s = StreamOf(FrameBlock("JGB", "JGE", jpeg, 40 * k, 40));
    pipe->CopyFrom(KO_KEY_VIDEO, HeaderFrom(1), s.get(), 0, info);
    ASSERT_TRUE(PumpUntil([&] { return view.Count() >= size_t(k + 1); })) << "frame " << k;
  }
  KoxFreeThread(pipe);
  EXPECT_EQ(view.Count(), 3u);
}

// Socket threads hand blocks in while the stages run and the main thread
// clears the pipeline and then stops it.
TEST(MultiPipelineThreads, HandInsFromSeveralThreadsWhileClearingAndStopping) {
  THostDouble host;
  TViewDouble view;
  host.Views.Add(&view);
  auto* pipe = new TKoMultiGetData(&host);
  pipe->Decode()->paint()->VideoLatency = 0;
  pipe->Run();
  auto picture = SolidBitmap(8, 8, 0xFF204060u);
  const auto video = FrameBlock("JGB", "JGE", EncodePicture(1, picture.get()), 0, 40);
  const auto audio = AudioBlock(std::vector<uint8_t>(256, 0x80), 0, 16);
  std::atomic<bool> stop{false};
  std::atomic<int> handIns{0};
  auto producer = [&](uint8_t source) {
    TKoInfo info;
    info.AudioInfo.SamplesPerSec = 8000;
    info.AudioInfo.Channels = 1;
    while (!stop.load()) {
      auto v = StreamOf(video);
      pipe->CopyFrom(KO_KEY_VIDEO, HeaderFrom(source), v.get(), 0, info);
      auto a = StreamOf(audio);
      pipe->CopyFrom(KO_KEY_AUDIO, HeaderFrom(source), a.get(), 0, info);
      (void)pipe->IsEmpty(KO_KEY_VIDEO, HeaderFrom(source), info);
      ++handIns;
      std::this_thread::yield();
    }
  };
  std::thread a(producer, 1), b(producer, 2);
  EXPECT_TRUE(PumpUntil([&] { return view.Count() >= 4 && handIns.load() >= 20; }));
  pipe->Clear();
  EXPECT_TRUE(PumpUntil([&] { return handIns.load() >= 40; }));
  stop = true;
  a.join();
  b.join();
  KoxFreeThread(pipe);
  std::lock_guard lock(host.Play.Lock);
  EXPECT_FALSE(host.Play.Played.empty());
}

}  // namespace
}  // namespace kelvora::test::multi

namespace kelvora::test::multi {
namespace {

// Writes the seed inputs of the pipeline's fuzz targets with the writers
// above; runs only when KELVORA_FUZZ_SEED_DIR names the fuzz/corpus folder.
TEST(MultiPipelineFuzzSeeds, Write) {
  const char* dir = std::getenv("KELVORA_FUZZ_SEED_DIR");
  if (!dir) GTEST_SKIP() << "KELVORA_FUZZ_SEED_DIR not set";
  auto save = [&](const std::string& name, const std::vector<uint8_t>& b) {
    const std::string folder = std::string(dir) + "/" + name;
    std::filesystem::create_directories(folder);
    std::ofstream(folder + "/seed1", std::ios::binary)
        .write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
  };
  auto picture = SolidBitmap(6, 4, 0xFF336699u);
  const char* tags[4][2] = {{"JGB", "JGE"}, {"HWB", "HWE"}, {"BMB", "BME"}, {"PNB", "PNE"}};
  const char* names[4] = {"receiver_jgb", "receiver_hwb", "receiver_bmb", "receiver_pnb"};
  for (int f = 1; f <= 4; ++f) {
    std::vector<uint8_t> b =
        FrameBlock(tags[f - 1][0], tags[f - 1][1], EncodePicture(f, picture.get()), 0, 40);
    Append(b, FrameBlock(tags[f - 1][0], tags[f - 1][1], EncodePicture(f, picture.get()), 40, 40));
    save(names[f - 1], b);
  }
  auto small = SolidBitmap(2, 2, 0xFF808080u);
  std::vector<uint8_t> diff = DiffBlock(6, 4, 0, 0, 1, {{0, 0, 6, 4, 1, 0, EncodePicture(1, picture.get())}});
  Append(diff, DiffBlock(6, 4, 40, 40, 1,
                         {{1, 1, 2, 2, 4, 1, EncodePicture(4, small.get())},
                          {3, 1, 2, 2, 3, 1, EncodePicture(3, small.get())}}));
  save("receiver_dmib", diff);
  std::vector<uint8_t> audio = AudioBlock(std::vector<uint8_t>(64, 0x40), 0, 4);
  Append(audio, AudioBlock(std::vector<uint8_t>(32, 0x90), 4, 2));
  save("receiver_aub", audio);
  std::vector<uint8_t> demux;
  auto handIn = [&](uint8_t type, uint8_t encoding, const std::vector<uint8_t>& b) {
    demux.insert(demux.end(), {type, 1, 0, encoding});
    PutU16(demux, uint16_t(b.size()));
    Append(demux, b);
  };
  handIn(KO_KEY_VIDEO, koetPNG, FrameBlock("PNB", "PNE", EncodePicture(4, small.get()), 0, 40));
  handIn(KO_KEY_AUDIO, 1, audio);
  handIn(KO_KEY_USERDATA, 0, {1, 2, 3});
  TKoFileInfo file;
  file.FileName = "a";
  file.TotalFileSize = 2;
  auto chunk = StreamOf({7, 7});
  ASSERT_TRUE(WriteFileHeader(chunk.get(), file));
  handIn(KO_KEY_FILEDATA, 0, Bytes(*chunk));
  handIn(KO_KEY_VIDEO, koetPNGChange,
         DiffBlock(2, 2, 0, 0, 1, {{0, 0, 2, 2, 4, 0, EncodePicture(4, small.get())}}));
  handIn(KO_KEY_CMDDATA, 0, CommandBlock({"cmd"}, 1));
  save("receiver_demux", demux);
}

// ---- bounds on what is held per source ----

// A peer makes up sources (a GUID and a media index each) that start a large
// frame and send its first part only: the pipeline holds no more of them
// than its bounds, drops their bytes once they are stale and forgets them
// once idle, so its counters come back to zero.
TEST_F(MultiGetDataTest, ManySourcesStayWithinTheBoundsAndGoWhenStale) {
  ClockGuard clock;
  TKoPendingLimits limits;
  limits.MaxSources = 40;
  limits.MaxBytes = 100000;
  limits.StaleMs = 5000;
  limits.IdleMs = 10000;
  Pipe->SetPendingLimits(limits);
  std::vector<uint8_t> head = FrameBlock("JGB", "JGE", std::vector<uint8_t>(1000000, 7), 0, 40);
  head.resize(3000);
  for (int i = 0; i < 3000; ++i) {
    HandIn(KO_KEY_VIDEO | (5 << 8), uint8_t(i % 250), head, Word(i));
    gNow += 1;
    if (i % 50 != 49) continue;
    Pipe->DoPass();
    Pipe->Decode()->DoPass();
    // Four lists (two per stage) each hold at most the bound; between
    // passes only the decoding stage keeps bytes.
    ASSERT_LE(Pipe->SourceCount(), 4 * limits.MaxSources) << i;
    ASSERT_LE(Pipe->PendingSourceCount(), limits.MaxSources) << i;
    ASSERT_LE(Pipe->PendingBytes(), limits.MaxBytes) << i;
  }
  EXPECT_GT(Pipe->PendingSourceCount(), 0);
  gNow += limits.StaleMs + 1;
  Pipe->DoPass();
  Pipe->Decode()->DoPass();
  EXPECT_EQ(Pipe->PendingSourceCount(), 0);
  EXPECT_EQ(Pipe->PendingBytes(), 0);
  gNow += limits.IdleMs;
  Pipe->DoPass();
  Pipe->Decode()->DoPass();
  EXPECT_EQ(Pipe->SourceCount(), 0);
}

// An unfinished frame is dropped as soon as the next one of its source
// starts; the next one is drawn once its rest arrives.
TEST_F(MultiDecodeTest, UnfinishedFrameDroppedWhenANewerOneStarts) {
  Decode->paint()->VideoLatency = 0;
  auto picture = SolidBitmap(8, 8, 0xFF102030u);
  const auto stale = FrameBlock("JGB", "JGE", EncodePicture(1, picture.get()), 40, 40);
  const auto newer = FrameBlock("JGB", "JGE", EncodePicture(1, picture.get()), 80, 40);
  Feed(std::vector<uint8_t>(stale.begin(), stale.begin() + 60), koetJPEG);
  EXPECT_EQ(Decode->PendingBytes(), 60);
  Feed(std::vector<uint8_t>(newer.begin(), newer.begin() + 50), koetJPEG);
  EXPECT_EQ(Decode->PendingBytes(), 50);
  EXPECT_EQ(View.Count(), 0u);
  Feed(std::vector<uint8_t>(newer.begin() + 50, newer.end()), koetJPEG);
  EXPECT_EQ(View.Count(), 1u);
  EXPECT_EQ(Decode->PendingBytes(), 0);
}

}  // namespace
}  // namespace kelvora::test::multi
