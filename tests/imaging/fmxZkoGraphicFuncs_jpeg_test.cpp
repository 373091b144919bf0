// The JPEG byte-stream checks: the integrity walk over marker segments and
// entropy-coded data, and the image counter of the MJPEG stream threads.
#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <vector>

#include "imaging/fmxZkoGraphicFuncs.h"

namespace kelvora {
namespace {

using Bytes = std::vector<Byte>;

void Append(Bytes& b, std::initializer_list<int> v) {
  for (int x : v) b.push_back(static_cast<Byte>(x));
}
void Append(Bytes& b, const Bytes& v) { b.insert(b.end(), v.begin(), v.end()); }

// A marker segment whose big-endian length counts itself.
Bytes Segment(Byte Marker, const Bytes& Payload) {
  Bytes s{0xFF, Marker};
  const size_t len = Payload.size() + 2;
  s.push_back(static_cast<Byte>(len >> 8));
  s.push_back(static_cast<Byte>(len & 0xFF));
  Append(s, Payload);
  return s;
}

Bytes Filled(size_t n, Byte first) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<Byte>(first + i);
  return b;
}

// A baseline JPEG's structure: tables, a restart interval, a scan whose data
// holds stuffed bytes and restart markers, and the end marker. DqtLast is the
// last byte of the quantisation table (a 255 entry is legal there).
Bytes SampleJpeg(Byte DqtLast = 0x40, Byte ScanFill = 0x11) {
  Bytes j{0xFF, 0xD8};
  Append(j, Segment(0xE0, {'J', 'F', 'I', 'F', 0, 1, 1, 0, 0, 1, 0, 1, 0, 0}));
  Bytes dqt = Filled(65, 1);
  dqt[0] = 0;  // table 0, 8-bit
  dqt.back() = DqtLast;
  Append(j, Segment(0xDB, dqt));
  Append(j, Segment(0xC0, {8, 0, 16, 0, 16, 3, 1, 0x22, 0, 2, 0x11, 1, 3, 0x11, 1}));
  Append(j, Segment(0xC4, Filled(29, 0)));
  Append(j, {0xFF, 0xDD, 0x00, 0x04, 0x00, 0x02});                              // DRI
  Append(j, {0xFF, 0xDA, 0x00, 0x0C, 3, 1, 0x00, 2, 0x11, 3, 0x11, 0, 63, 0});  // SOS header
  for (int rst = 0; rst < 8; ++rst) {
    Append(j, {ScanFill, 0x8A, 0xFF, 0x00, 0x3C, 0xFF, 0x00, 0xFF, 0x00, 0x77, ScanFill});
    Append(j, {0xFF, 0xD0 + rst});
  }
  Append(j, {0x5A, 0xFF, 0x00, 0x01});
  Append(j, {0xFF, 0xD9});
  return j;
}

struct TWalkResult {
  bool Complete;
  int64_t Start;
  int64_t Len;
  int64_t Pos;
};

// Walks exactly Data (no slack after it, so an over-read is caught by the
// address sanitizer) from From.
TWalkResult Walk(const Bytes& Data, TKoJpegIntegrity Mode, int64_t From = 0) {
  Bytes exact(Data);
  exact.shrink_to_fit();
  TWalkResult r{false, -7, -7, From};
  r.Complete =
      KoxCheckJpegIntegrity(exact.data(), static_cast<int64_t>(exact.size()), r.Pos, r.Start, r.Len, Mode);
  return r;
}

TEST(CheckJpegIntegrity, CompleteImageInBothModes) {
  const Bytes jpeg = SampleJpeg();
  for (TKoJpegIntegrity mode : {kojiFast, kojiFull}) {
    const TWalkResult r = Walk(jpeg, mode);
    EXPECT_TRUE(r.Complete) << int(mode);
    EXPECT_EQ(r.Start, 0);
    EXPECT_EQ(r.Len, static_cast<int64_t>(jpeg.size()));
    EXPECT_EQ(r.Pos, static_cast<int64_t>(jpeg.size()));
  }
}

TEST(CheckJpegIntegrity, NoneChecksNothingAndTouchesNothing) {
  TMemoryStream s;
  const Bytes jpeg = SampleJpeg();
  s.WriteBuffer(jpeg.data(), static_cast<int64_t>(jpeg.size()));
  s.SetPosition(3);
  int64_t start = -5, len = -6;
  EXPECT_FALSE(CheckJpegIntegrity(&s, start, len, kojiNone));
  EXPECT_EQ(start, -5);
  EXPECT_EQ(len, -6);
  EXPECT_EQ(s.Position(), 3);
}

TEST(CheckJpegIntegrity, StreamFormStartsAtThePositionAndLeavesItWhereTheWalkStopped) {
  // Two images back to back, after four bytes of something else.
  const Bytes first = SampleJpeg(), second = SampleJpeg(0x40, 0x22);
  Bytes all{0x00, 0x01, 0x02, 0x03};
  Append(all, first);
  Append(all, second);
  TMemoryStream s;
  s.WriteBuffer(all.data(), static_cast<int64_t>(all.size()));
  s.SetPosition(0);
  int64_t start = 0, len = 0;
  for (TKoJpegIntegrity mode : {kojiFast, kojiFull}) {
    s.SetPosition(0);
    ASSERT_TRUE(CheckJpegIntegrity(&s, start, len, mode));
    EXPECT_EQ(start, 4);
    EXPECT_EQ(len, static_cast<int64_t>(first.size()));
    EXPECT_EQ(s.Position(), 4 + static_cast<int64_t>(first.size()));
    ASSERT_TRUE(CheckJpegIntegrity(&s, start, len, mode));
    EXPECT_EQ(start, 4 + static_cast<int64_t>(first.size()));
    EXPECT_EQ(len, static_cast<int64_t>(second.size()));
    EXPECT_EQ(s.Position(), s.Size());
  }
}

TEST(CheckJpegIntegrity, EveryTruncationIsIncompleteAndStaysInsideTheData) {
  const Bytes jpeg = SampleJpeg();
  const size_t scanStart = jpeg.size() - (8 * 13 + 4 + 2);
  for (TKoJpegIntegrity mode : {kojiFast, kojiFull})
    for (size_t cut = 0; cut < jpeg.size(); ++cut) {
      SCOPED_TRACE(testing::Message() << "mode " << int(mode) << " cut " << cut);
      const Bytes part(jpeg.begin(), jpeg.begin() + static_cast<ptrdiff_t>(cut));
      const TWalkResult r = Walk(part, mode);
      EXPECT_FALSE(r.Complete);
      EXPECT_EQ(r.Start, 0);
      EXPECT_LE(r.Len, static_cast<int64_t>(cut));
      EXPECT_EQ(r.Pos, r.Len);
      // Cut inside the scan: every byte before the cut was walked, except an
      // FF whose code has not arrived.
      if (cut > scanStart) {
        EXPECT_EQ(r.Len, static_cast<int64_t>(cut) - (part.back() == 0xFF ? 1 : 0));
      }
    }
}

TEST(CheckJpegIntegrity, SegmentReachingTheEndStopsAfterItsLength) {
  struct TCase {
    const char* Name;
    Bytes Data;
    int64_t Len;
  };
  const TCase cases[] = {
      // The length says 16, six bytes follow it.
      {"longer than the data", {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 0x01, 0x02}, 6},
      {"ending with the data", {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x04, 0x01, 0x02}, 6},
      {"after a whole segment", {0xFF, 0xD8, 0xFF, 0xE1, 0x00, 0x03, 0x07, 0xFF, 0xDB, 0x00, 0x43, 0x00}, 11},
      // The restart interval's length is not read.
      {"restart interval", {0xFF, 0xD8, 0xFF, 0xDD, 0x00, 0x04, 0x00}, 4},
  };
  for (const TCase& c : cases)
    for (TKoJpegIntegrity mode : {kojiFast, kojiFull}) {
      SCOPED_TRACE(testing::Message() << c.Name << ", mode " << int(mode));
      const TWalkResult r = Walk(c.Data, mode);
      EXPECT_FALSE(r.Complete);
      EXPECT_EQ(r.Start, 0);
      EXPECT_EQ(r.Len, c.Len);
      EXPECT_EQ(r.Pos, c.Len);
      TMemoryStream s;
      s.WriteBuffer(c.Data.data(), static_cast<int64_t>(c.Data.size()));
      s.SetPosition(0);
      int64_t start = -1, len = -1;
      EXPECT_FALSE(CheckJpegIntegrity(&s, start, len, mode));
      EXPECT_EQ(start, 0);
      EXPECT_EQ(len, c.Len);
      EXPECT_EQ(s.Position(), c.Len);
    }
}

TEST(CheckJpegIntegrity, SecondFrameMarkerEndsTheWalk) {
  // A progressive image whose second scan is preceded by another C2 frame,
  // once right after the scan's data and once after a table segment.
  Bytes afterData{0xFF, 0xD8};
  Append(afterData, Segment(0xC2, Filled(15, 1)));
  Append(afterData, {0xFF, 0xDA, 0x00, 0x08, 1, 1, 0x00, 0, 63, 0, 0x12, 0x34});
  const size_t cut = afterData.size();
  Append(afterData, Segment(0xC2, Filled(15, 1)));
  Append(afterData, {0xFF, 0xDA, 0x00, 0x08, 1, 1, 0x00, 0, 63, 0, 0x56, 0xFF, 0xD9});
  Bytes afterTable(afterData.begin(), afterData.begin() + static_cast<ptrdiff_t>(cut));
  Append(afterTable, Segment(0xC4, Filled(20, 0)));
  Append(afterTable, Segment(0xC2, Filled(15, 1)));
  Append(afterTable, {0xFF, 0xDA, 0x00, 0x08, 1, 1, 0x00, 0, 63, 0, 0x56, 0xFF, 0xD9});
  for (const Bytes& jpeg : {afterData, afterTable})
    for (TKoJpegIntegrity mode : {kojiFast, kojiFull}) {
      const TWalkResult r = Walk(jpeg, mode);
      EXPECT_FALSE(r.Complete);
      EXPECT_LT(r.Len, static_cast<int64_t>(jpeg.size()));
    }
  // Without a scan before it, a frame marker is an ordinary segment.
  Bytes single{0xFF, 0xD8};
  Append(single, Segment(0xC2, Filled(15, 1)));
  Append(single, {0xFF, 0xD9});
  EXPECT_TRUE(Walk(single, kojiFast).Complete);
}

TEST(CheckJpegIntegrity, FullModeInspectsPayloads) {
  // FF 01 inside a table: a marker where none may be.
  Bytes jpeg = SampleJpeg();
  const Bytes bad = Segment(0xC4, {0x00, 0x10, 0xFF, 0x01, 0x20});
  jpeg.insert(jpeg.begin() + 2, bad.begin(), bad.end());
  EXPECT_TRUE(Walk(jpeg, kojiFast).Complete);
  EXPECT_FALSE(Walk(jpeg, kojiFull).Complete);

  // FF 00 in a payload is allowed.
  Bytes stuffed = SampleJpeg();
  const Bytes ok = Segment(0xE1, {0x00, 0xFF, 0x00, 0x20});
  stuffed.insert(stuffed.begin() + 2, ok.begin(), ok.end());
  EXPECT_TRUE(Walk(stuffed, kojiFull).Complete);

  // A frame code byte inside a payload after a scan was seen ends the walk.
  Bytes late = SampleJpeg();
  late.pop_back();
  late.pop_back();
  Append(late, Segment(0xFE, {'a', 0xC1, 'b'}));
  Append(late, {0xFF, 0xD9});
  EXPECT_TRUE(Walk(late, kojiFast).Complete);
  EXPECT_FALSE(Walk(late, kojiFull).Complete);
}

TEST(CheckJpegIntegrity, TableEndingInFFIsReadOnlyUpToItsEnd) {
  // A quantisation table whose last entry is 255: the FF is the payload's
  // last byte, and the next marker's FF lies outside the payload.
  const Bytes jpeg = SampleJpeg(0xFF);
  const TWalkResult r = Walk(jpeg, kojiFull);
  EXPECT_TRUE(r.Complete);
  EXPECT_EQ(r.Len, static_cast<int64_t>(jpeg.size()));
}

TEST(CheckJpegIntegrity, MalformedInputEndsTheWalk) {
  struct TCase {
    const char* Name;
    Bytes Data;
  };
  const TCase cases[] = {
      {"empty", {}},
      {"no start marker", {0x00, 0x11, 0x22, 0x33, 0x44}},
      {"start marker at an odd offset", {0x00, 0xFF, 0xD8, 0xFF, 0xD9}},
      {"lone FF after start", {0xFF, 0xD8, 0xFF}},
      {"length cut in half", {0xFF, 0xD8, 0xFF, 0xE0, 0x00}},
      {"length 0 wraps past the end", {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x00, 1, 2, 3, 0xFF, 0xD9}},
      {"length 1 wraps past the end", {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x01, 1, 2, 3, 0xFF, 0xD9}},
      {"segment running to the end", {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x05, 1, 2, 3}},
      {"garbage between segments", {0xFF, 0xD8, 0x12, 0xFF, 0xD9}},
      {"restart interval cut short", {0xFF, 0xD8, 0xFF, 0xDD, 0x00, 0x04}},
      {"scan without end", {0xFF, 0xD8, 0xFF, 0xDA, 0x00, 0x08, 0xFF, 0x00, 0x12}},
  };
  for (const TCase& c : cases)
    for (TKoJpegIntegrity mode : {kojiFast, kojiFull}) {
      const TWalkResult r = Walk(c.Data, mode);
      EXPECT_FALSE(r.Complete) << c.Name;
      EXPECT_GE(r.Len, 0) << c.Name;
      EXPECT_LE(r.Start + r.Len, static_cast<int64_t>(c.Data.size())) << c.Name;
    }
  // Bytes before the end marker that the walk passes without looking.
  EXPECT_TRUE(Walk({0xFF, 0xD8, 0xFF, 0xD0, 0xFF, 0xD8, 0xFF, 0xD9}, kojiFull).Complete);
}

// ---- CheckJPEG ----

struct TCounter {
  Byte Last = 0;
  bool InImage = false;
  bool WaitStart = true;
  Integer Feed(const Bytes& b) { return CheckJPEG(b.data(), b.size(), Last, InImage, WaitStart); }
};

TEST(CheckJPEG, EndMarkerSplitBetweenBuffersCountsInTheSecond) {
  TCounter c;
  EXPECT_EQ(c.Feed({0xFF, 0xD8, 0x01, 0x02, 0xFF}), 0);
  EXPECT_TRUE(c.InImage);
  EXPECT_EQ(c.Feed({0xD9, 0x00}), 1);
  EXPECT_FALSE(c.InImage);
  EXPECT_TRUE(c.WaitStart);
  // A start marker split the same way.
  EXPECT_EQ(c.Feed({0x00, 0xFF}), 0);
  EXPECT_EQ(c.Feed({0xD8, 0xFF, 0xD9}), 1);
}

TEST(CheckJPEG, EmptyBufferChangesNothing) {
  TCounter c;
  c.Feed({0xFF, 0xD8, 0xFF});
  EXPECT_EQ(c.Feed({}), 0);
  EXPECT_EQ(c.Last, 0xFF);
  EXPECT_TRUE(c.InImage);
  EXPECT_EQ(c.Feed({0xD9}), 1);
}

TEST(CheckJPEG, EndWithoutStartIsNotCounted) {
  TCounter c;
  EXPECT_EQ(c.Feed({0xFF, 0xD9, 0xFF, 0xD9, 0xFF, 0xD8, 0xFF, 0xD8, 0xFF, 0xD9, 0xFF, 0xD9}), 1);
}

TEST(CheckJPEG, EverySplitOfAStreamCountsEachImageOnce) {
  Bytes stream;
  for (int i = 0; i < 3; ++i) {
    Append(stream, SampleJpeg(0x40, static_cast<Byte>(0x10 + i)));
    Append(stream, {'\r', '\n'});
  }
  for (size_t cut = 0; cut <= stream.size(); ++cut) {
    TCounter c;
    const Integer a = c.Feed(Bytes(stream.begin(), stream.begin() + static_cast<ptrdiff_t>(cut)));
    const Integer b = c.Feed(Bytes(stream.begin() + static_cast<ptrdiff_t>(cut), stream.end()));
    ASSERT_EQ(a + b, 3) << cut;
  }
  // One byte at a time.
  TCounter c;
  Integer total = 0;
  for (Byte b : stream) total += c.Feed({b});
  EXPECT_EQ(total, 3);
}

}  // namespace
}  // namespace kelvora
