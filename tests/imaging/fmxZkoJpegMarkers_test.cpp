// The JPEG marker walker over real libjpeg images (baseline, restart
// intervals, progressive, grey, an EXIF-like thumbnail) and over those images
// cut and altered at the places where walks go wrong: truncations, bad
// lengths, fill bytes, stuffed bytes, end-like bytes inside segments, two
// images back to back. Every walk gets an exact-size copy, so a read past the
// bytes is caught by the address sanitizer.
#include "imaging/fmxZkoJpegMarkers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "imaging/fmxZkoGraphicFuncs.h"
#include "jpeg_samples.h"

namespace kelvora {
namespace {

using Bytes = std::vector<Byte>;

// Noise at high quality, so the scan holds stuffed bytes (FF 00).
Bytes Encode(int W, int H, int Components, bool Progressive, int RestartRows, const Bytes& App1 = {}) {
  Bytes out;
  jpeg_compress_struct c{};
  jpeg_error_mgr err{};
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  jpegtest::detail::VectorDest dest{};
  dest.Pub.init_destination = jpegtest::detail::InitDest;
  dest.Pub.empty_output_buffer = jpegtest::detail::EmptyDest;
  dest.Pub.term_destination = jpegtest::detail::TermDest;
  dest.Out = &out;
  c.dest = &dest.Pub;
  c.image_width = JDIMENSION(W);
  c.image_height = JDIMENSION(H);
  c.input_components = Components;
  c.in_color_space = Components == 1 ? JCS_GRAYSCALE : JCS_RGB;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, 95, TRUE);
  if (Progressive) jpeg_simple_progression(&c);
  c.restart_in_rows = RestartRows;
  jpeg_start_compress(&c, TRUE);
  if (!App1.empty()) jpeg_write_marker(&c, JPEG_APP0 + 1, App1.data(), unsigned(App1.size()));
  std::vector<Byte> row(size_t(W) * size_t(Components));
  uint32_t seed = 7;
  while (c.next_scanline < c.image_height) {
    for (Byte& b : row) {
      seed = seed * 1664525u + 1013904223u;
      b = Byte(seed >> 24);
    }
    JSAMPROW r = row.data();
    jpeg_write_scanlines(&c, &r, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  return out;
}

const Bytes& Baseline() {
  static const Bytes b = Encode(48, 32, 3, false, 0);
  return b;
}
// Restart markers every MCU row.
const Bytes& Restarts() {
  static const Bytes b = Encode(48, 32, 3, false, 1);
  return b;
}
const Bytes& Progressive() {
  static const Bytes b = Encode(48, 32, 3, true, 0);
  return b;
}
// A small JPEG inside an APP1 segment, as EXIF carries its thumbnail.
const Bytes& WithThumbnail() {
  static const Bytes b = [] {
    Bytes app1{'E', 'x', 'i', 'f', 0, 0};
    const Bytes thumb = Encode(8, 8, 3, false, 0);
    app1.insert(app1.end(), thumb.begin(), thumb.end());
    return Encode(48, 32, 3, false, 0, app1);
  }();
  return b;
}

int64_t N(const Bytes& B) { return int64_t(B.size()); }

// The offset of the first FF Code (ignoring structure), failing when none.
int64_t Find(const Bytes& B, Byte Code, int64_t From = 0) {
  for (int64_t i = From; i + 1 < N(B); ++i)
    if (B[size_t(i)] == 0xFF && B[size_t(i + 1)] == Code) return i;
  ADD_FAILURE() << "no FF " << int(Code);
  return 0;
}

Bytes Insert(Bytes B, int64_t At, std::initializer_list<int> V) {
  Bytes v;
  for (int x : V) v.push_back(Byte(x));
  B.insert(B.begin() + At, v.begin(), v.end());
  return B;
}

Bytes Cut(const Bytes& B, int64_t Size) { return Bytes(B.begin(), B.begin() + Size); }

struct TWalked {
  std::vector<TKoJpegSegment> Segments;
  TKoJpegStep Last = TKoJpegStep::Marker;
  int64_t Pos = 0;
};

// Walks Data from From until the end marker, or until the walk ends; checks
// on the way that every segment lies inside the bytes, starts with its
// marker and moves the walk forward.
TWalked WalkAll(const Bytes& Data, int64_t From = 0) {
  Bytes exact(Data);
  exact.shrink_to_fit();
  TKoJpegMarkerWalker walk(exact.data(), N(exact), From);
  TWalked r;
  int64_t before = From;
  for (;;) {
    TKoJpegSegment seg;
    r.Last = walk.Next(seg);
    r.Pos = walk.Pos();
    EXPECT_GE(r.Pos, before);
    EXPECT_LE(r.Pos, N(exact));
    if (r.Last != TKoJpegStep::Marker) {
      // It stays where it ended.
      TKoJpegSegment again;
      EXPECT_EQ(walk.Next(again), r.Last);
      EXPECT_EQ(walk.Pos(), r.Pos);
      return r;
    }
    EXPECT_GE(seg.Pos, before);
    EXPECT_TRUE(seg.Pos + 2 <= seg.Payload && seg.Payload <= seg.End && seg.End <= N(exact));
    EXPECT_EQ(exact[size_t(seg.Pos)], 0xFF);
    EXPECT_EQ(exact[size_t(seg.Pos + 1)], seg.Marker);
    EXPECT_EQ(walk.Pos(), seg.End);
    r.Segments.push_back(seg);
    before = seg.End;
    if (seg.Marker == kKoJpegEOI) return r;
  }
}

int Count(const TWalked& W, Byte Marker) {
  int n = 0;
  for (const TKoJpegSegment& s : W.Segments) n += s.Marker == Marker;
  return n;
}

bool Integrity(const Bytes& Data, TKoJpegIntegrity Mode, int64_t* Len = nullptr) {
  Bytes exact(Data);
  exact.shrink_to_fit();
  int64_t pos = 0, start = 0, len = 0;
  const bool ok = KoxCheckJpegIntegrity(exact.data(), N(exact), pos, start, len, Mode);
  if (Len) *Len = len;
  return ok;
}

TKoJpegWalk WalkJpeg(const Bytes& Data, int64_t& End) {
  Bytes exact(Data);
  exact.shrink_to_fit();
  return KoxWalkJpeg(exact.data(), N(exact), 0, End);
}

TEST(JpegMarkers, WalksRealImagesSegmentBySegment) {
  struct TCase {
    const char* Name;
    Bytes Data;
    int MinScans;
  };
  const TCase cases[] = {
      {"baseline", Baseline(), 1},       {"restart markers", Restarts(), 1},
      {"progressive", Progressive(), 2}, {"grey", Encode(48, 32, 1, false, 0), 1},
      {"thumbnail", WithThumbnail(), 1},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const TWalked w = WalkAll(c.Data);
    ASSERT_EQ(w.Last, TKoJpegStep::Marker);
    ASSERT_GE(w.Segments.size(), 4u);
    EXPECT_EQ(w.Segments.front().Marker, kKoJpegSOI);
    EXPECT_EQ(w.Segments.back().Marker, kKoJpegEOI);
    EXPECT_EQ(w.Segments.back().End, N(c.Data));
    // One start and one end: the thumbnail's lie inside its segment.
    EXPECT_EQ(Count(w, kKoJpegSOI), 1);
    EXPECT_EQ(Count(w, kKoJpegEOI), 1);
    EXPECT_GE(Count(w, kKoJpegSOS), c.MinScans);
    // Restart markers belong to the scans.
    for (const TKoJpegSegment& s : w.Segments) EXPECT_FALSE(KoxJpegIsRestart(s.Marker));

    int64_t end = -1;
    EXPECT_EQ(WalkJpeg(c.Data, end), TKoJpegWalk::Complete);
    EXPECT_EQ(end, N(c.Data));
    int64_t len = -1;
    EXPECT_TRUE(Integrity(c.Data, kojiFast, &len));
    EXPECT_EQ(len, N(c.Data));
  }
  // The samples hold what the walk must pass over.
  const Bytes& r = Restarts();
  int64_t sos = Find(r, kKoJpegSOS);
  EXPECT_GT(Find(r, 0xD0, sos), sos);
  EXPECT_GT(Find(r, 0x00, sos), sos);
}

// What each walk says of an image altered at one place. Walk and End are
// KoxWalkJpeg's; Fast and Full the integrity check's.
struct TByteCase {
  std::string Name;
  Bytes Data;
  TKoJpegWalk Walk;
  int64_t End;
  bool Fast;
  bool Full;
};

std::vector<TByteCase> ByteCases() {
  const Bytes& j = Restarts();
  const int64_t n = N(j);
  const int64_t app0 = 2;                   // libjpeg writes JFIF first
  const int64_t dqt = Find(j, 0xDB);        // a table after it
  const int64_t sos = Find(j, kKoJpegSOS);  // the scan's header
  const int64_t data = sos + 2 + ((int64_t(j[size_t(sos + 2)]) << 8) | j[size_t(sos + 3)]);
  const int64_t rst = Find(j, 0xD0, data);
  const int64_t eoi = n - 2;
  const auto need = TKoJpegWalk::NeedMore;
  const auto bad = TKoJpegWalk::Malformed;
  const auto done = TKoJpegWalk::Complete;
  std::vector<TByteCase> cases = {
      {"whole", j, done, n, true, true},
      // Truncated, at each kind of place; a cut walk needs more, up to the cut.
      {"start marker only", Cut(j, 2), need, 2, false, false},
      {"marker without its code", Cut(j, 3), need, 3, false, false},
      {"length cut in half", Cut(j, app0 + 3), need, app0 + 3, false, false},
      {"inside a segment", Cut(j, dqt + 10), need, dqt + 10, false, false},
      {"segment without its last byte", Cut(j, sos - 1), need, sos - 1, false, false},
      {"scan header cut", Cut(j, data - 1), need, data - 1, false, false},
      {"scan without data", Cut(j, data), need, data, false, false},
      {"inside the data", Cut(j, data + 7), need, data + 7, false, false},
      {"restart marker without its code", Cut(j, rst + 1), need, rst + 1, false, false},
      {"end marker without its code", Cut(j, eoi + 1), need, eoi + 1, false, false},
      // Bad lengths: below 2 breaks the walk at the length; one past the
      // bytes waits for them.
      {"length 0", Insert(Cut(j, 4), 4, {0x00, 0x00, 0xFF, 0xD9}), bad, 4, false, false},
      {"length 1", Insert(Cut(j, 4), 4, {0x00, 0x01, 0xFF, 0xD9}), bad, 4, false, false},
      {"length past the bytes", Insert(Cut(j, 4), 4, {0xFF, 0xF0, 0xFF, 0xD9}), need, 8, false, false},
      // Fill bytes before markers, between segments and in the data.
      {"fill before a table", Insert(j, dqt, {0xFF, 0xFF, 0xFF}), done, n + 3, true, true},
      {"fill before a restart marker", Insert(j, rst, {0xFF}), done, n + 1, true, true},
      {"fill before the end marker", Insert(j, eoi, {0xFF, 0xFF}), done, n + 2, true, true},
      // Bytes that look like markers where none may be.
      {"end and start inside a comment", Insert(j, app0, {0xFF, 0xFE, 0x00, 0x06, 0xFF, 0xD9, 0xFF, 0xD8}),
       done, n + 8, true, false},
      {"stuffed byte before D9 in the data", Insert(j, data, {0xFF, 0x00, 0xD9, 0xD8}), done, n + 4, true,
       true},
      {"fill then stuffed byte in the data", Insert(j, data, {0xFF, 0xFF, 0x00}), done, n + 3, true, true},
      {"standalone TEM between segments", Insert(j, dqt, {0xFF, 0x01}), done, n + 2, true, true},
      // Broken structure.
      {"stray byte where a marker is due", Insert(j, app0, {0x12}), bad, app0, false, false},
      {"stuffed byte where a marker is due", Insert(j, app0, {0xFF, 0x00}), bad, app0, false, false},
      {"start marker inside the data", Insert(j, data + 3, {0xFF, 0xD8}), bad, data + 3, false, false},
      {"no end marker, then garbage", Insert(Cut(j, eoi), eoi, {0xFF, 0xC4, 0x00}), need, eoi + 3, false,
       false},
  };
  // Two images back to back: the walk ends with the first.
  Bytes two = j;
  two.insert(two.end(), Baseline().begin(), Baseline().end());
  cases.push_back({"two images", two, done, n, true, true});
  return cases;
}

TEST(JpegMarkers, ByteCases) {
  for (const TByteCase& c : ByteCases()) {
    SCOPED_TRACE(c.Name);
    int64_t end = -1;
    EXPECT_EQ(WalkJpeg(c.Data, end), c.Walk);
    EXPECT_EQ(end, c.End);
    if (c.Walk == TKoJpegWalk::NeedMore) {
      EXPECT_EQ(end, N(c.Data));
    }
    EXPECT_EQ(Integrity(c.Data, kojiFast), c.Fast);
    EXPECT_EQ(Integrity(c.Data, kojiFull), c.Full);
    // The step walk reaches the same end marker, or ends as it must.
    const TWalked w = WalkAll(c.Data);
    if (c.Walk == TKoJpegWalk::Complete) {
      ASSERT_EQ(w.Last, TKoJpegStep::Marker);
      EXPECT_EQ(w.Segments.back().End, c.End);
    } else {
      EXPECT_NE(w.Last, TKoJpegStep::Marker);
    }
  }
}

TEST(JpegMarkers, EveryPrefixOfARealImageNeedsMore) {
  for (const Bytes* image : {&Restarts(), &Progressive(), &WithThumbnail()}) {
    // Every cut through each marker segment and the first bytes after it; in
    // the data, where each cut is like its neighbours, every 13th.
    const int64_t n = N(*image);
    std::vector<bool> dense(size_t(n), false);
    for (const TKoJpegSegment& seg : WalkAll(*image).Segments)
      for (int64_t i = seg.Pos; i < std::min(n, seg.End + 16); ++i) dense[size_t(i)] = true;
    for (int64_t cut = 2; cut < n; cut += dense[size_t(cut)] ? 1 : 13) {
      const Bytes part = Cut(*image, cut);
      int64_t end = -1;
      ASSERT_EQ(WalkJpeg(part, end), TKoJpegWalk::NeedMore) << cut;
      ASSERT_EQ(end, cut);
      const TWalked w = WalkAll(part);
      ASSERT_EQ(w.Last, TKoJpegStep::NeedMore) << cut;
      ASSERT_FALSE(Integrity(part, kojiFast)) << cut;
    }
  }
}

TEST(JpegMarkers, SegmentStillArrivingKeepsItsLength) {
  // Encloses-style callers need the declared end of a segment cut short.
  const Bytes& j = WithThumbnail();
  const int64_t app1 = Find(j, 0xE1);
  const Bytes part = Cut(j, app1 + 40);
  TKoJpegMarkerWalker walk(part.data(), N(part), app1);
  TKoJpegSegment seg;
  ASSERT_EQ(walk.Next(seg), TKoJpegStep::NeedMore);
  EXPECT_EQ(seg.Marker, 0xE1);
  EXPECT_EQ(seg.Pos, app1);
  EXPECT_EQ(seg.End, app1 + 2 + ((int64_t(j[size_t(app1 + 2)]) << 8) | j[size_t(app1 + 3)]));
  EXPECT_GT(seg.End, N(part));
  EXPECT_EQ(walk.Pos(), app1);
}

TEST(JpegMarkers, PairSearchMatchesAPlainScan) {
  // Bytes rich in FF, D8 and D9.
  Bytes d(3000);
  uint32_t seed = 11;
  const Byte pick[] = {0xFF, 0xFF, kKoJpegSOI, kKoJpegEOI, 0x00, 0x42};
  for (Byte& b : d) {
    seed = seed * 1664525u + 1013904223u;
    b = pick[(seed >> 16) % 6];
  }
  const int64_t n = N(d);
  auto plainFirst = [&](int64_t From, Byte Code) -> int64_t {
    for (int64_t i = std::max<int64_t>(From, 0); i + 1 < n; ++i)
      if (d[size_t(i)] == 0xFF && d[size_t(i + 1)] == Code) return i;
    return -1;
  };
  auto plainLast = [&](int64_t Lo, int64_t Hi, Byte Code) -> int64_t {
    for (int64_t i = std::min(Hi, n - 1) - 1; i >= std::max<int64_t>(Lo, 0); --i)
      if (d[size_t(i)] == 0xFF && d[size_t(i + 1)] == Code) return i;
    return -1;
  };
  for (Byte code : {kKoJpegSOI, kKoJpegEOI, Byte(0x42)})
    for (int64_t at : {int64_t(-5), int64_t(0), int64_t(1), int64_t(777), n - 2, n - 1, n, n + 9}) {
      EXPECT_EQ(KoxJpegFindPair(d.data(), n, at, code), plainFirst(at, code)) << at;
      EXPECT_EQ(KoxJpegFindLastPair(d.data(), n, 0, at, code), plainLast(0, at, code)) << at;
      EXPECT_EQ(KoxJpegFindLastPair(d.data(), n, at, n + 3, code), plainLast(at, n + 3, code)) << at;
      EXPECT_EQ(KoxJpegPairAt(d.data(), n, at, code), at >= 0 && plainFirst(at, code) == at) << at;
    }
  EXPECT_EQ(KoxJpegFindPair(nullptr, 10, 0, kKoJpegSOI), -1);
  EXPECT_EQ(KoxJpegFindLastPair(nullptr, 10, 0, 10, kKoJpegSOI), -1);
  const Byte one[] = {0xFF};
  EXPECT_EQ(KoxJpegFindPair(one, 1, 0, 0xFF), -1);
  EXPECT_FALSE(KoxJpegPairAt(one, 1, 0, 0xFF));
}

TEST(JpegMarkers, FindNextJpegTakesEachImageOfAStream) {
  // Multipart-like text, an image with a thumbnail, a damaged one, a whole
  // one, and half of another.
  const std::string head = "--b\r\nContent-Type: image/jpeg\r\n\r\n";
  Bytes s(head.begin(), head.end());
  const int64_t a = N(s);
  s.insert(s.end(), WithThumbnail().begin(), WithThumbnail().end());
  const int64_t b = N(s);
  const Bytes broken = Insert(Baseline(), 2, {0x12});
  s.insert(s.end(), broken.begin(), broken.end());
  const int64_t c = N(s);
  s.insert(s.end(), Baseline().begin(), Baseline().end());
  const int64_t d = N(s);
  s.insert(s.end(), Baseline().begin(), Baseline().begin() + 100);
  s.shrink_to_fit();

  const int64_t expected[][2] = {{a, b}, {b, c}, {c, d}};
  int64_t from = 0;
  for (const auto& e : expected) {
    TKoJpegSpan span;
    ASSERT_EQ(KoxFindNextJpeg(s.data(), N(s), from, span), TKoJpegNext::Found);
    EXPECT_EQ(span.Start, e[0]);
    EXPECT_EQ(span.End, e[1]);
    EXPECT_EQ(span.Consumed, e[1]);
    from = span.Consumed;
  }
  TKoJpegSpan span;
  EXPECT_EQ(KoxFindNextJpeg(s.data(), N(s), from, span), TKoJpegNext::NeedMore);
  EXPECT_EQ(KoxFindNextJpeg(s.data(), d, from, span), TKoJpegNext::None);
  EXPECT_EQ(KoxFindNextJpeg(nullptr, 10, 0, span), TKoJpegNext::None);
}

// A start marker, then a chain of Count APP0 segments, each hiding an end
// marker, a start marker and an APP1 segment that jumps to the next one of
// the chain, then a stray byte. The search from each hidden start walks the
// chain again to its broken end: quadratic, unless the walk stops.
Bytes HiddenStartChain(int Count) {
  Bytes b{0xFF, 0xD8};
  for (int i = 0; i < Count; ++i) {
    const Bytes seg{0xFF, 0xE0, 0x00, 0x10, 0xFF, 0xD9, 0xFF, 0xD8, 0xFF, 0xE1, 0x00, 0x08, 0, 0, 0, 0, 0, 0};
    b.insert(b.end(), seg.begin(), seg.end());
  }
  b.push_back(0x12);
  return b;
}

std::vector<std::pair<int64_t, int64_t>> AllSpans(const Bytes& B, TKoJpegNext& Last, int64_t& Steps) {
  std::vector<std::pair<int64_t, int64_t>> found;
  const int64_t before = KoxFindNextJpegSteps();
  int64_t from = 0;
  TKoJpegSpan span;
  while ((Last = KoxFindNextJpeg(B.data(), N(B), from, span)) == TKoJpegNext::Found) {
    found.push_back({span.Start, span.End});
    from = span.Consumed;
  }
  Steps = KoxFindNextJpegSteps() - before;
  return found;
}

TEST(JpegMarkers, FindNextJpegScansCraftedSegmentChainsInLinearSteps) {
  int64_t steps[2] = {};
  const int counts[2] = {1000, 4000};
  for (int k = 0; k < 2; ++k) {
    const Bytes b = HiddenStartChain(counts[k]);
    TKoJpegNext last;
    const auto found = AllSpans(b, last, steps[k]);
    // Each image is damaged: taken to its first end marker, the next one
    // found right after it; the last one never ends.
    ASSERT_EQ(found.size(), size_t(counts[k]));
    EXPECT_EQ(found[0], std::make_pair(int64_t(0), int64_t(8)));
    for (size_t i = 1; i < found.size(); ++i)
      ASSERT_EQ(found[i], std::make_pair(int64_t(8 + 18 * (i - 1)), int64_t(8 + 18 * i))) << i;
    EXPECT_EQ(last, TKoJpegNext::NeedMore);
    EXPECT_LE(steps[k], 2 * N(b));
  }
  // Four times the chain, about four times the steps (a quadratic walk
  // would take sixteen).
  EXPECT_LE(steps[1], 5 * steps[0]);
}

// An image whose first end marker is its thumbnail's and whose APP1 segment
// also hides some start markers after it (as embedded previews bring) is
// still walked whole; past a bound it is taken to that first end marker.
TEST(JpegMarkers, FindNextJpegWalksWholeImagesPastAFewHiddenStartMarkers) {
  const struct {
    int Hidden;
    bool Whole;
  } cases[] = {{0, true}, {1, true}, {16, true}, {17, false}, {400, false}};
  for (const auto& c : cases) {
    Bytes app1{'E', 'x', 'i', 'f', 0, 0};
    const Bytes thumb = Encode(8, 8, 3, false, 0);
    app1.insert(app1.end(), thumb.begin(), thumb.end());
    for (int i = 0; i < c.Hidden; ++i) app1.insert(app1.end(), {0xFF, 0xD8, 0x00});
    const Bytes j = Encode(48, 32, 3, false, 0, app1);
    TKoJpegSpan span;
    ASSERT_EQ(KoxFindNextJpeg(j.data(), N(j), 0, span), TKoJpegNext::Found) << c.Hidden;
    EXPECT_EQ(span.Start, 0);
    EXPECT_EQ(span.End, c.Whole ? N(j) : Find(j, kKoJpegEOI) + 2) << c.Hidden;
    EXPECT_EQ(span.Consumed, span.End);
  }
}

// The stream in blocks of Size bytes (the last one shorter).
std::vector<Bytes> Blocks(const Bytes& B, size_t Size) {
  std::vector<Bytes> out;
  for (size_t at = 0; at < B.size(); at += Size)
    out.emplace_back(B.begin() + long(at), B.begin() + long(std::min(B.size(), at + Size)));
  return out;
}

// The frame watch measures each frame from its start marker through its end
// marker however the stream is cut into blocks, a pair split between two
// blocks included, passes the segments it walks by their lengths, and is
// over once any run, ended or not, passes its limit by a single byte.
TEST(JpegMarkers, TheRunWatchMeasuresEachFrameExactly) {
  const Bytes frame4 = {0xFF, 0xD8, 0xFF, 0xD9};
  const Bytes frame6 = {0xFF, 0xD8, 0xFF, 0x01, 0xFF, 0xD9};
  // An APP1 segment holding a start and an end pair, as a thumbnail's.
  const Bytes inner = {0xFF, 0xD8, 0xFF, 0xE1, 0x00, 0x08, 0xFF, 0xD8, 0xFF, 0xD9, 0, 0, 0xFF, 0xD9};
  // A scan whose data holds a stuffed byte, a restart marker and fill.
  const Bytes scan = {0xFF, 0xD8, 0xFF, 0xDA, 0x00, 0x02, 0x12, 0xFF, 0x00, 0xFF, 0xD0, 0xFF, 0xFF, 0xD9};
  // A segment's length runs onto a byte where no marker stands: the frame
  // ends at the next FF D9 from there, not at the one inside the segment.
  const Bytes broken = {0xFF, 0xD8, 0xFF, 0xE1, 0x00, 0x06, 0xFF, 0xD9, 0xFF, 0xD9, 0x12, 0x34, 0xFF, 0xD9};
  const struct {
    const char* Name;
    std::vector<Bytes> Blocks;
    int64_t Limit, Run;
    bool Ended, Over;
    int64_t Frames;
  } cases[] = {
      {"no end marker", {{0xFF, 0xD8, 0, 0}, {1, 2, 3}}, 100, 7, false, false, 0},
      {"an end in the first block", {{0xFF, 0xD8, 0xFF, 0xD9, 7}, {1, 2}}, 100, 3, true, false, 1},
      {"the last of two ends", {{0xFF, 0xD9, 1, 0xFF, 0xD9, 1, 2}}, 100, 2, true, false, 0},
      {"a pair split between blocks", {{1, 2, 0xFF}, {0xD9, 5, 6}}, 100, 2, true, false, 0},
      {"an end at a block's close", {{1, 0xFF, 0xD9}, {}}, 100, 0, true, false, 0},
      {"FF then a start in the next block", {{1, 0xFF}, {0xD8, 0xFF, 4}}, 100, 4, false, false, 0},
      {"a start split from the marker after it", {{1, 0xFF, 0xD8}, {0xFF, 0xD9, 3}}, 100, 1, true, false, 1},
      {"a start pair without a marker after it starts nothing",
       {{0xFF, 0xD8, 1, 0xFF, 0xD9}},
       100,
       0,
       true,
       false,
       0},
      {"a restart marker is no end", {{0xFF, 0xD0, 0xFF, 0x00}}, 100, 4, false, false, 0},
      {"a frame of exactly the limit", {frame6}, 6, 0, true, false, 1},
      {"a frame one byte over, ending in its block", {frame6}, 5, 0, true, true, 0},
      {"one byte over across blocks", {{0xFF, 0xD8, 0xFF}, {0x01, 0xFF}, {0xD9}}, 5, 0, true, true, 0},
      {"a good frame, then one over", {frame4, {7, 7}, frame6, frame4}, 5, 0, true, true, 1},
      {"part heads are not the frame's", {{9, 9, 9, 9}, frame6, {9, 9, 9, 9}, frame6}, 6, 0, true, false, 2},
      {"bytes between frames past the limit", {frame4, {9, 9, 9, 9, 9, 9, 9}}, 6, 7, true, true, 1},
      {"a start inside a frame starts nothing", {{0xFF, 0xD8, 0xFF, 0xD8, 0xFF, 0xD9}}, 6, 0, true, false, 1},
      {"an end inside a segment ends nothing", {inner}, 14, 0, true, false, 1},
      {"an end inside a segment, one byte over", {inner}, 13, 0, true, true, 0},
      {"an end inside a segment, byte by byte", Blocks(inner, 1), 13, 0, true, true, 0},
      {"a segment's length split from its code",
       {Cut(inner, 5), Bytes(inner.begin() + 5, inner.end())},
       13,
       0,
       true,
       true,
       0},
      {"a segment passed across three blocks", Blocks(inner, 4), 14, 0, true, false, 1},
      {"a scan's data is passed to its end", {scan}, 14, 0, true, false, 1},
      {"a scan's data, byte by byte", Blocks(scan, 1), 13, 0, true, true, 0},
      {"a broken frame ends at the next end after the break", {broken}, 13, 0, true, true, 0},
      {"a broken frame, byte by byte", Blocks(broken, 1), 14, 0, true, false, 1},
  };
  for (const auto& c : cases) {
    TKoJpegRunWatch watch(c.Limit);
    for (const Bytes& b : c.Blocks) watch.Add(b.data(), N(b));
    EXPECT_EQ(watch.Run(), c.Run) << c.Name;
    EXPECT_EQ(watch.Ended(), c.Ended) << c.Name;
    EXPECT_EQ(watch.Over(), c.Over) << c.Name;
    EXPECT_EQ(watch.Frames(), c.Frames) << c.Name;
    watch.Reset();
    EXPECT_EQ(watch.Run(), 0);
    EXPECT_FALSE(watch.Ended() || watch.Over());
    // The limit stays.
    for (const Bytes& b : c.Blocks) watch.Add(b.data(), N(b));
    EXPECT_EQ(watch.Over(), c.Over) << c.Name;
  }
}

// Real images in multipart parts, in blocks of several sizes: each frame
// measures its own size, the thumbnail's end marker and the scans' restart
// and stuffed bytes inside it included, so a bound of its size passes it
// and one byte less does not.
TEST(JpegMarkers, TheRunWatchMeasuresRealFramesWhole) {
  const std::string head = "--b\r\nContent-Type: image/jpeg\r\n\r\n";
  const struct {
    const char* Name;
    const Bytes& Image;
  } images[] = {{"baseline", Baseline()},
                {"restart markers", Restarts()},
                {"progressive", Progressive()},
                {"EXIF thumbnail", WithThumbnail()}};
  for (const auto& image : images) {
    Bytes stream;
    for (int i = 0; i < 3; ++i) {
      stream.insert(stream.end(), head.begin(), head.end());
      stream.insert(stream.end(), image.Image.begin(), image.Image.end());
    }
    const int64_t size = N(image.Image);
    for (size_t block : {size_t(1), size_t(2), size_t(5), size_t(64), size_t(4096), stream.size()})
      for (int64_t over : {0, 1}) {
        TKoJpegRunWatch watch(size - over);
        for (const Bytes& b : Blocks(stream, block)) watch.Add(b.data(), N(b));
        EXPECT_EQ(watch.Over(), over == 1) << image.Name << ", blocks of " << block;
        EXPECT_EQ(watch.Frames(), over == 1 ? 0 : 3) << image.Name << ", blocks of " << block;
        EXPECT_EQ(watch.Run(), 0) << image.Name << ", blocks of " << block;
      }
  }
}

}  // namespace
}  // namespace kelvora
