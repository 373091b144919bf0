// The JPEG marker walker: where the marker segments of an image lie, and
// where one image ends, in bytes from a camera, a file or a peer. Every read
// is checked against the size given and nothing allocates, so the camera
// paths run it on every frame. No state beyond a walker's own fields: any
// thread may walk bytes it owns (stream, decoding and file threads do).
#pragma once

#include <cstdint>

#include "rtl/System.h"

namespace kelvora {

// Marker codes: the byte after an FF.
inline constexpr Byte kKoJpegTEM = 0x01;
inline constexpr Byte kKoJpegSOF0 = 0xC0;
inline constexpr Byte kKoJpegSOF1 = 0xC1;
inline constexpr Byte kKoJpegSOF2 = 0xC2;
inline constexpr Byte kKoJpegSOI = 0xD8;
inline constexpr Byte kKoJpegEOI = 0xD9;
inline constexpr Byte kKoJpegSOS = 0xDA;

constexpr bool KoxJpegIsRestart(Byte M) { return M >= 0xD0 && M <= 0xD7; }
// Markers that carry no length: SOI, EOI, the restart markers and TEM.
constexpr bool KoxJpegIsStandalone(Byte M) {
  return M == kKoJpegSOI || M == kKoJpegEOI || KoxJpegIsRestart(M) || M == kKoJpegTEM;
}

// Whether D[Pos] and D[Pos + 1] are FF Code (false when they lie outside D).
inline bool KoxJpegPairAt(const Byte* D, int64_t Size, int64_t Pos, Byte Code) {
  return D != nullptr && Pos >= 0 && Pos + 1 < Size && D[Pos] == 0xFF && D[Pos + 1] == Code;
}
// The smallest i >= From with FF Code at D[i] (-1 when none). The bytes are
// not walked: a pair inside a segment or in entropy-coded data counts.
int64_t KoxJpegFindPair(const Byte* D, int64_t Size, int64_t From, Byte Code);
// The largest i in [Lo, Hi) with FF Code at D[i] (-1 when none).
int64_t KoxJpegFindLastPair(const Byte* D, int64_t Size, int64_t Lo, int64_t Hi, Byte Code);

// ---- the walker ----

enum class TKoJpegStep : uint8_t {
  Marker,     // the segment holds the next marker
  NeedMore,   // the bytes end inside the next marker, its segment or the scan before it
  Malformed,  // no marker stands where one must, or its length is below 2
};

// One marker and its segment: [Pos, End), the payload [Payload, End). A
// marker without a length (KoxJpegIsStandalone) has Payload = End = Pos + 2.
struct TKoJpegSegment {
  Byte Marker = 0;  // 0: no marker read
  int64_t Pos = 0;  // the FF right before the code (after any fill bytes)
  int64_t Payload = 0;
  int64_t End = 0;
};

// Walks an image's markers one at a time, from an offset where a marker must
// stand (the start marker, to have it reported, or just after it). Fill bytes
// (FF) before a marker are passed over. The entropy-coded data after a start
// of scan is passed over before the next marker is read: stuffed bytes
// (FF 00), restart markers and fill bytes belong to it, any other marker ends
// it. The walk never reads outside [0, Size) and always moves forward.
// InScan resumes a walk whose bytes came in pieces: Pos lies in a scan's
// entropy-coded data.
class TKoJpegMarkerWalker {
public:
  TKoJpegMarkerWalker(const Byte* D, int64_t Size, int64_t Pos, bool InScan = false)
      : FData(D), FSize(D != nullptr && Size > 0 ? Size : 0), FPos(Pos > 0 ? Pos : 0), FInScan(InScan) {}

  // Marker: Seg holds it and Pos() is its End. NeedMore: Pos() is where the
  // unfinished part begins (the FF of a marker whose segment runs past the
  // bytes, or of one whose code has not arrived; the end of the bytes in
  // entropy-coded data); when the marker and its length were read, Seg
  // holds them and Seg.End lies past the bytes. Malformed: Pos() is where the
  // structure broke (the byte that is no FF, the FF of a code 00, or the
  // length below 2). After NeedMore or Malformed every call says the same.
  TKoJpegStep Next(TKoJpegSegment& Seg);

  int64_t Pos() const { return FPos; }
  // Whether the last marker read started a scan whose data comes next.
  bool InScan() const { return FInScan; }

private:
  // Passes the entropy-coded data at FPos; false when the bytes end in it.
  bool SkipScan();

  const Byte* FData;
  int64_t FSize;
  int64_t FPos;
  bool FInScan;
};

// ---- whole images in a byte stream ----

enum class TKoJpegWalk : uint8_t { Complete, NeedMore, Malformed };

// Walks the image whose start marker is at Start to its end marker. Complete:
// End is just past it. NeedMore: the bytes end inside the image (End = Size).
// Malformed: End is where the structure broke; a start marker inside the
// image breaks it too (a frame cut short and the next one after it).
TKoJpegWalk KoxWalkJpeg(const Byte* D, int64_t Size, int64_t Start, int64_t& End);

// One image in a byte stream: [Start, End) from its start marker through its
// end marker; Consumed is where the bytes that stay begin once it is taken.
struct TKoJpegSpan {
  int64_t Start = 0;
  int64_t End = 0;
  int64_t Consumed = 0;
};

enum class TKoJpegNext : uint8_t { Found, NeedMore, None };

// The first image whose start marker is at or after From. Found: Span holds
// it (Consumed = End); a damaged image is taken as the stream marks it, to the
// first end marker after its start (the decoder copes). NeedMore: it is not
// complete yet. None: no start marker follows. The work is linear in the
// bytes searched, also over a scan of many calls: an image whose walk passes
// more than a few start markers hidden in its segments after its first end
// marker is taken to that end marker, as a damaged one is.
TKoJpegNext KoxFindNextJpeg(const Byte* D, int64_t Size, int64_t From, TKoJpegSpan& Span);
// The marker steps KoxFindNextJpeg has taken on the calling thread so far (a
// measure of its work, for tests).
int64_t KoxFindNextJpegSteps();

// ---- the size of the frame arriving ----

// Follows an MJPEG byte stream (images back to back, or in the parts of a
// multipart body) block by block, and measures each frame exactly, however
// the stream is cut into blocks: a frame runs from the first start marker
// FF D8 after an end, with a marker right after it as in every JPEG, through
// its end marker, found by the marker walk above (the payloads of segments
// are passed by their lengths, so an end marker inside one, such as an EXIF
// thumbnail's, ends nothing). A frame whose structure breaks (a byte where a
// marker must stand, a start marker inside it) is taken as the stream marks
// it from there: to the next pair FF D9. The bytes between frames (part
// heads) are a run of their own, up to the next start; a pair FF D9 among
// them ends one too. Once a run grows past the limit, ended or not, the
// watch is over: a frame larger than the limit by a single byte is caught as
// surely as one without end, which is how a peer would make a reader hold
// without bound. One reader at a time.
class TKoJpegRunWatch {
public:
  explicit TKoJpegRunWatch(int64_t Limit = INT64_MAX) : FLimit(Limit) {}
  // Takes the next block of the stream.
  void Add(const Byte* D, int64_t Size);
  // Bytes of the run still open: since the start of the frame arriving, or
  // since the last end while none has started (since the start of the
  // stream when nothing came).
  int64_t Run() const { return FRun; }
  // A frame, or a run between frames, has ended.
  bool Ended() const { return FEnded; }
  // A run grew past the limit (from then on, the watch counts no frames).
  bool Over() const { return FOver; }
  // The frames that ended within the limit before the watch was over.
  int64_t Frames() const { return FFrames; }
  // Back to the start of a stream; the limit stays.
  void Reset() { *this = TKoJpegRunWatch(FLimit); }

private:
  enum class TMode : uint8_t {
    Between,  // looking for a frame's start
    Walk,     // walking a frame's markers
    Pairs,    // in a frame whose structure broke, looking for FF D9
  };
  // A run of Length bytes ended (Frame: a frame's), or came so far.
  void Measure(int64_t Length, bool Frame);
  // Each reads the block from At in its mode and returns where the next
  // mode takes over (Size: the block is used up).
  int64_t SeekFrame(const Byte* D, int64_t Size, int64_t At);
  int64_t WalkFrame(const Byte* D, int64_t Size, int64_t At);
  int64_t SeekEnd(const Byte* D, int64_t Size, int64_t At);
  // Ends the frame at End (from the block's first byte).
  int64_t FrameEnd(int64_t End);

  int64_t FLimit;
  int64_t FRun = 0;
  int64_t FFrames = 0;
  bool FEnded = false;
  bool FOver = false;
  TMode FMode = TMode::Between;
  // Where the open run began, from the first byte of the block being added
  // (below 0: in an earlier block).
  int64_t FStart = 0;
  // Between: the last block ended with a start pair whose next byte decides.
  bool FStartPending = false;
  bool FPrevFF = false;  // the last block ended with FF
  // Walk: bytes of the segment being passed, still to come; whether the
  // walk is in a scan's entropy-coded data; the start of a marker whose
  // code or length is still to come (its FF and at most two more bytes).
  int64_t FSkip = 0;
  bool FInScan = false;
  Byte FHead[4] = {};
  int64_t FHeadLen = 0;
};

}  // namespace kelvora
