// The decoding stage's byte scanner on frames made by the real libjpeg:
// where the newest (live) or next (file) complete image lies in collected
// bytes, including frames that carry an EXIF thumbnail.
#include <gtest/gtest.h>

#include <random>

#include "display/pipeline_support.h"

using namespace kelvora;
using namespace kelvora::pipetest;

namespace {

const Byte* P(const Bytes& B) { return B.data(); }
int64_t N(const Bytes& B) { return int64_t(B.size()); }

TEST(KoxWalkJpeg, CompleteFrameEndsAfterItsEndMarker) {
  const Bytes a = SolidJpeg(0);
  int64_t end = 0;
  EXPECT_EQ(KoxWalkJpeg(P(a), N(a), 0, end), TKoJpegWalk::Complete);
  EXPECT_EQ(end, N(a));
  // Any cut inside the image needs more bytes.
  for (int64_t cut : {int64_t(3), int64_t(20), N(a) / 2, N(a) - 1}) {
    EXPECT_EQ(KoxWalkJpeg(P(a), cut, 0, end), TKoJpegWalk::NeedMore) << cut;
    EXPECT_LE(end, cut);
  }
}

TEST(KoxWalkJpeg, ThumbnailIsSkippedWithItsSegment) {
  const Bytes f = WithThumbnail(SolidJpeg(1, 64, 48), SolidJpeg(2, 16, 16));
  int64_t end = 0;
  EXPECT_EQ(KoxWalkJpeg(P(f), N(f), 0, end), TKoJpegWalk::Complete);
  EXPECT_EQ(end, N(f));
}

TEST(KoxFindNewestJpeg, TwoCompleteAndHalfOfAThirdTakesTheSecond) {
  const Bytes a = SolidJpeg(0), b = SolidJpeg(1), c = SolidJpeg(2);
  const Bytes half(c.begin(), c.begin() + c.size() / 2);
  const Bytes d = Concat({a, b, half});
  TKoJpegSpan span;
  ASSERT_TRUE(KoxFindNewestJpeg(P(d), N(d), span));
  EXPECT_EQ(span.Start, N(a));
  EXPECT_EQ(span.End, N(a) + N(b));
  EXPECT_EQ(span.Consumed, N(a) + N(b));
}

TEST(KoxFindNewestJpeg, DoubledEndMarkerIsConsumed) {
  const Bytes a = SolidJpeg(0);
  const Bytes d = Concat({a, {0xFF, 0xD9}, {0xFF, 0xD8}});
  TKoJpegSpan span;
  ASSERT_TRUE(KoxFindNewestJpeg(P(d), N(d), span));
  EXPECT_EQ(span.Start, 0);
  EXPECT_EQ(span.End, N(a));
  EXPECT_EQ(span.Consumed, N(a) + 2);
}

TEST(KoxFindNewestJpeg, NothingWithoutBothMarkers) {
  const Bytes a = SolidJpeg(0);
  const Bytes tail(a.begin() + 10, a.end());  // end marker, no start marker
  const Bytes head(a.begin(), a.end() - 2);   // start marker, no end marker
  TKoJpegSpan span;
  EXPECT_FALSE(KoxFindNewestJpeg(P(tail), N(tail), span));
  EXPECT_FALSE(KoxFindNewestJpeg(P(head), N(head), span));
  EXPECT_FALSE(KoxFindNewestJpeg(nullptr, 0, span));
}

// The fault: the nearest start marker before the newest end marker is the
// thumbnail's, so the thumbnail (or garbage) was decoded instead of the frame.
TEST(KoxFindNewestJpeg, FrameWithThumbnailIsTakenWhole) {
  const Bytes prev = SolidJpeg(3);
  const Bytes f = WithThumbnail(SolidJpeg(1, 64, 48), SolidJpeg(2, 16, 16));
  for (const Bytes& d : {f, Concat({prev, f})}) {
    TKoJpegSpan span;
    ASSERT_TRUE(KoxFindNewestJpeg(P(d), N(d), span));
    EXPECT_EQ(span.Start, N(d) - N(f));
    EXPECT_EQ(span.End, N(d));
  }
}

// A frame still arriving whose thumbnail is already complete: the thumbnail's
// end marker is the newest, but the newest complete frame is the one before.
TEST(KoxFindNewestJpeg, ThumbnailOfAFrameStillArrivingIsNotTaken) {
  const Bytes prev = SolidJpeg(3);
  const Bytes f = WithThumbnail(SolidJpeg(1, 64, 48), SolidJpeg(2, 16, 16));
  const Bytes partial(f.begin(), f.end() - N(f) / 4);
  const Bytes d = Concat({prev, partial});
  TKoJpegSpan span;
  ASSERT_TRUE(KoxFindNewestJpeg(P(d), N(d), span));
  EXPECT_EQ(span.Start, 0);
  EXPECT_EQ(span.End, N(prev));
  EXPECT_EQ(span.Consumed, N(prev));
  // Alone, it gives nothing yet.
  EXPECT_FALSE(KoxFindNewestJpeg(P(partial), N(partial), span));
}

// Bytes that follow kept ones: the image found in the new bytes alone is
// taken only when it is exactly what the search over both finds. Frames
// with thumbnails, multipart-like filler of up to 200000 bytes between
// frames, split at every byte around each frame's head and elsewhere at
// random.
TEST(KoxFindNewestJpegAlone, AgreesWithTheSearchOverTheKeptBytesToo) {
  std::mt19937 rng(11);
  Bytes d;
  std::vector<size_t> heads;
  for (int k = 0; k < 6; ++k) {
    d.insert(d.end(), size_t(rng() % 200000), uint8_t('-'));
    heads.push_back(d.size());
    const Bytes f = k % 2 ? WithThumbnail(SolidJpeg(k, 160, 120), SolidJpeg(k + 1, 32, 24)) : SolidJpeg(k);
    d.insert(d.end(), f.begin(), f.end());
  }
  // Half of a seventh frame still arriving.
  const Bytes g = WithThumbnail(SolidJpeg(7, 160, 120), SolidJpeg(6, 32, 24));
  d.insert(d.end(), g.begin(), g.begin() + int64_t(g.size()) / 2);
  std::vector<size_t> splits;
  for (size_t h : heads)
    for (size_t s = h; s < h + 400 && s < d.size(); ++s) splits.push_back(s);
  for (int i = 0; i < 3000; ++i) splits.push_back(rng() % d.size());
  int taken = 0;
  for (size_t s : splits) {
    TKoJpegSpan whole, alone;
    if (!KoxFindNewestJpegAlone(P(d) + s, N(d) - int64_t(s), alone)) continue;
    ++taken;
    ASSERT_TRUE(KoxFindNewestJpeg(P(d), N(d), whole)) << s;
    EXPECT_EQ(whole.Start, int64_t(s) + alone.Start) << s;
    EXPECT_EQ(whole.End, int64_t(s) + alone.End) << s;
    EXPECT_EQ(whole.Consumed, int64_t(s) + alone.Consumed) << s;
  }
  EXPECT_GT(taken, 100);
}

// The newest frame's thumbnail is complete in the new bytes but the frame
// began in the kept ones: alone, the thumbnail would be taken, so nothing is.
TEST(KoxFindNewestJpegAlone, FrameBegunInTheKeptBytesIsNotMistakenForItsThumbnail) {
  const Bytes filler(300000, uint8_t('-'));
  const Bytes f = WithThumbnail(SolidJpeg(1, 160, 120), SolidJpeg(2, 32, 24));
  const Bytes d = Concat({filler, f});
  const int64_t split = N(filler) + 8;  // inside the frame's EXIF segment
  TKoJpegSpan span;
  EXPECT_FALSE(KoxFindNewestJpegAlone(P(d) + split, N(d) - split, span));
  ASSERT_TRUE(KoxFindNewestJpeg(P(d), N(d), span));
  EXPECT_EQ(span.Start, N(filler));
  EXPECT_EQ(span.End, N(d));
  // Split before the frame, with filler enough before it, it is found alone.
  const int64_t early = 1000;
  ASSERT_TRUE(KoxFindNewestJpegAlone(P(d) + early, N(d) - early, span));
  EXPECT_EQ(span.Start, N(filler) - early);
}

TEST(KoxFindNextJpeg, WalksEveryImageInOrder) {
  const Bytes a = SolidJpeg(0), b = WithThumbnail(SolidJpeg(1), SolidJpeg(2, 16, 16)), c = SolidJpeg(3);
  const Bytes d = Concat({{0x00, 0x11}, a, b, c, Bytes(c.begin(), c.begin() + 30)});
  std::vector<std::pair<int64_t, int64_t>> found;
  int64_t from = 0;
  TKoJpegSpan span;
  TKoJpegNext r;
  while ((r = KoxFindNextJpeg(P(d), N(d), from, span)) == TKoJpegNext::Found) {
    found.push_back({span.Start, span.End});
    from = span.Consumed;
  }
  EXPECT_EQ(r, TKoJpegNext::NeedMore);
  const int64_t s = 2;
  const std::vector<std::pair<int64_t, int64_t>> expected = {
      {s, s + N(a)}, {s + N(a), s + N(a) + N(b)}, {s + N(a) + N(b), s + N(a) + N(b) + N(c)}};
  EXPECT_EQ(found, expected);
  EXPECT_EQ(KoxFindNextJpeg(P(a), N(a), N(a), span), TKoJpegNext::None);
}

// A segment cut short: the image as the stream marks it (to its first end
// marker), and the walk goes on with the next one.
TEST(KoxFindNextJpeg, DamagedImageEndsAtItsFirstEndMarker) {
  const Bytes a = SolidJpeg(0), b = SolidJpeg(1);
  const Bytes damaged = Concat({Bytes(a.begin(), a.begin() + 30), {0xFF, 0xD9}});
  const Bytes d = Concat({damaged, b});
  TKoJpegSpan span;
  ASSERT_EQ(KoxFindNextJpeg(P(d), N(d), 0, span), TKoJpegNext::Found);
  EXPECT_EQ(span.End, N(damaged));
  ASSERT_EQ(KoxFindNextJpeg(P(d), N(d), span.Consumed, span), TKoJpegNext::Found);
  EXPECT_EQ(span.Start, N(damaged));
  EXPECT_EQ(span.End, N(d));
}

}  // namespace
