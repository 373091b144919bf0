// Image functions. The JPEG walk treats its input as untrusted (collected
// camera bytes): every read is bounded by the data, and inside a marker
// segment by the segment itself.
#include "imaging/fmxZkoGraphicFuncs.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <numbers>
#include <string>
#include <vector>

#include "fmx/Graphics.h"
#include "foundation/fmxZkoBitmap.h"
#include "imaging/fmxZkoImg.h"
#include "imaging/fmxZkoJpegMarkers.h"

namespace kelvora {

namespace {

constexpr Byte kMarker = 0xFF;
constexpr Byte kDRI = 0xDD;

// Start-of-frame markers that begin a second frame once a scan was seen.
inline bool IsFrameMarker(Byte M) { return M == kKoJpegSOF0 || M == kKoJpegSOF1 || M == kKoJpegSOF2; }

// Inspects a segment's payload [Pos, End): a marker inside it (FF and a
// non-zero byte, both within the payload) or, once a scan was seen, a frame
// marker code stops the walk. False then, with Pos just past what stopped it.
bool PayloadIsClean(const Byte* D, int64_t End, int64_t& Pos, bool ScanSeen) {
  while (Pos < End) {
    const Byte b = D[Pos++];
    if (b == kMarker && Pos < End) {
      if (D[Pos++] != 0x00) return false;
      continue;
    }
    if (ScanSeen && IsFrameMarker(b)) return false;
  }
  return true;
}

}  // namespace

bool KoxCheckJpegIntegrity(const Byte* D, int64_t Size, int64_t& Pos, int64_t& Start, int64_t& Len,
                           TKoJpegIntegrity Mode) {
  if (Mode == kojiNone) return false;
  if (D == nullptr || Size < 0) Size = 0;
  if (Pos < 0) Pos = 0;

  // The start marker is searched two bytes at a time: collected buffers
  // always begin with it.
  while (Pos + 1 < Size && !KoxJpegPairAt(D, Size, Pos, kKoJpegSOI)) Pos += 2;
  Start = Pos;

  // Fill bytes, restart and TEM markers between segments, and a start marker
  // again (a camera's doubled one) are passed; the walk ends where the bytes
  // or the structure end.
  TKoJpegMarkerWalker walk(D, Size, Pos);
  bool complete = false;
  bool scanSeen = false;
  for (;;) {
    TKoJpegSegment seg;
    const TKoJpegStep step = walk.Next(seg);
    // A segment that reaches the end of the bytes: the walk stops right after
    // the length it read (DRI's length is not read, and a scan's header is
    // walked as its data).
    if (step != TKoJpegStep::Malformed && seg.Marker != 0 && !KoxJpegIsStandalone(seg.Marker) &&
        seg.Marker != kKoJpegSOS && seg.End >= Size) {
      Pos = seg.Marker == kDRI ? seg.Pos + 2 : seg.Payload;
      break;
    }
    if (step != TKoJpegStep::Marker) {
      Pos = walk.Pos();
      break;
    }
    Pos = seg.End;
    const Byte m = seg.Marker;
    if (IsFrameMarker(m) && scanSeen) {  // a second frame
      Pos = seg.Pos + 2;
      break;
    }
    if (m == kKoJpegEOI) {
      complete = true;
      break;
    }
    if (Mode == kojiFull) {
      Pos = seg.Payload;
      if (!PayloadIsClean(D, seg.End, Pos, scanSeen)) break;
    }
    if (m == kKoJpegSOS) scanSeen = true;
  }
  Len = Pos - Start;
  return complete;
}

bool CheckJpegIntegrity(TMemoryStream* Stream, int64_t& Start, int64_t& Len, TKoJpegIntegrity Mode) {
  if (Mode == kojiNone || Stream == nullptr) return false;
  int64_t pos = Stream->Position();
  const bool complete = KoxCheckJpegIntegrity(static_cast<const Byte*>(Stream->Memory()), Stream->Size(), pos,
                                              Start, Len, Mode);
  Stream->SetPosition(pos);
  return complete;
}

Integer CheckJPEG(const void* Buffer, size_t Length, Byte& LastByte, bool& InImage, bool& WaitStart) {
  if (Buffer == nullptr || Length == 0) return 0;
  const Byte* b = static_cast<const Byte*>(Buffer);
  Integer count = 0;
  auto pair = [&](Byte First, Byte Second) {
    if (First != kMarker) return;
    if (WaitStart && Second == kKoJpegSOI) {
      InImage = true;
      WaitStart = false;
    } else if (InImage && Second == kKoJpegEOI) {
      InImage = false;
      WaitStart = true;
      ++count;
    }
  };
  pair(LastByte, b[0]);
  // Only pairs that begin with FF can change the state.
  const Byte* p = b;
  const Byte* lastFirst = b + Length - 1;  // the last byte starts no pair in this buffer
  while (p < lastFirst) {
    p = static_cast<const Byte*>(std::memchr(p, kMarker, static_cast<size_t>(lastFirst - p)));
    if (p == nullptr) break;
    pair(p[0], p[1]);
    ++p;
  }
  LastByte = b[Length - 1];
  return count;
}

bool SaveToStreamMJPEG_(TStream* Stream, const TKoxCustomBitmap* Bitmap) {
  if (Stream == nullptr || Bitmap == nullptr) return false;
  TMemoryStream jpeg;
  {
    TKoImageWrapper wrapper;
    wrapper.GetBitmap()->AssignKoxBitmap(Bitmap);
    // A part with a failed or empty image would corrupt the file for every
    // reader, so nothing is written then.
    if (!wrapper.SaveToStream(&jpeg, nullptr, 95) || jpeg.Size() <= 0) return false;
  }
  const std::string header = "--myboundary\r\nContent-length: " + std::to_string(jpeg.Size()) +
                             "\r\nContent-type: image/jpeg\r\n\r\n";
  Stream->WriteBuffer(header.data(), static_cast<int64_t>(header.size()));
  Stream->WriteBuffer(jpeg.Memory(), jpeg.Size());
  return true;
}

// ---- frames ----

namespace {

constexpr uint32_t kAlpha = 0xFF000000u;
constexpr uint32_t kColour = 0x00FFFFFFu;

// The copy a quarter turn reads from. Drawing stages turn every frame, so the
// buffer is kept per thread instead of allocating (and faulting in) a frame's
// worth of memory each time.
std::vector<uint32_t>& TurnScratch() {
  thread_local std::vector<uint32_t> scratch;
  return scratch;
}

// Square tiles keep both the rows read and the rows written in cache.
constexpr ptrdiff_t kTile = 64;

// A quarter turn of the W x H image Src into the H x W buffer Dst: the new
// pixel (x, y) takes the old pixel at Source(x, y).
template <class SourceIndex>
void QuarterTurn(const uint32_t* Src, uint32_t* Dst, ptrdiff_t W, ptrdiff_t H, SourceIndex Source) {
  const ptrdiff_t newW = H, newH = W;
  for (ptrdiff_t ty = 0; ty < newH; ty += kTile) {
    const ptrdiff_t yEnd = std::min(ty + kTile, newH);
    for (ptrdiff_t tx = 0; tx < newW; tx += kTile) {
      const ptrdiff_t xEnd = std::min(tx + kTile, newW);
      for (ptrdiff_t y = ty; y < yEnd; ++y) {
        uint32_t* row = Dst + y * newW;
        for (ptrdiff_t x = tx; x < xEnd; ++x) row[x] = (row[x] & kAlpha) | (Src[Source(x, y)] & kColour);
      }
    }
  }
}

void Turn(TKoxCustomBitmap* Bitmap, bool Clockwise) {
  if (Bitmap == nullptr || Bitmap->IsEmpty()) return;
  const ptrdiff_t w = Bitmap->Width(), h = Bitmap->Height();
  std::vector<uint32_t>& src = TurnScratch();
  src.assign(Bitmap->Data.begin(), Bitmap->Data.end());
  // Same pixel count: the buffer keeps its values, so each destination keeps
  // the alpha byte already at its index.
  Bitmap->SetSize(static_cast<Integer>(h), static_cast<Integer>(w));
  uint32_t* dst = Bitmap->Data.data();
  if (Clockwise) {
    QuarterTurn(src.data(), dst, w, h, [w, h](ptrdiff_t x, ptrdiff_t y) { return (h - 1 - x) * w + y; });
  } else {
    QuarterTurn(src.data(), dst, w, h, [w](ptrdiff_t x, ptrdiff_t y) { return x * w + (w - 1 - y); });
  }
  Bitmap->ModifiedData = true;
}

inline uint8_t ClampByte(int64_t v) { return static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v)); }

// A position on the source grid, when it is a finite value inside [0, Limit).
inline bool RoundInside(double v, ptrdiff_t Limit, ptrdiff_t& Out) {
  const double r = std::nearbyint(v);
  if (!(r >= 0 && r < static_cast<double>(Limit))) return false;  // also NaN and infinities
  Out = static_cast<ptrdiff_t>(r);
  return true;
}

}  // namespace

void Rotate90A(TKoxCustomBitmap* Bitmap) { Turn(Bitmap, true); }

void Rotate270A(TKoxCustomBitmap* Bitmap) { Turn(Bitmap, false); }

void Rotate180A(TKoxCustomBitmap* Bitmap) {
  if (Bitmap == nullptr || Bitmap->IsEmpty()) return;
  // New pixel i takes old pixel N - 1 - i: pairs are exchanged in place.
  uint32_t* d = Bitmap->Data.data();
  const ptrdiff_t n = static_cast<ptrdiff_t>(Bitmap->Data.size());
  for (ptrdiff_t i = 0, j = n - 1; i < j; ++i, --j) {
    const uint32_t a = d[i], b = d[j];
    d[i] = (a & kAlpha) | (b & kColour);
    d[j] = (b & kAlpha) | (a & kColour);
  }
  Bitmap->ModifiedData = true;
}

void RotateImg(TKoxCustomBitmap* Bitmap, TKoRotation Rotation) {
  switch (Rotation) {
    case korNone:
      break;
    case kor90:
      Rotate90A(Bitmap);
      break;
    case kor180:
      Rotate180A(Bitmap);
      break;
    case kor270:
      Rotate270A(Bitmap);
      break;
  }
}

void TransformBitmap(TKoxCustomBitmap* Bitmap, const XFORM& Transform) {
  if (Bitmap == nullptr || Bitmap->IsEmpty()) return;
  const ptrdiff_t w = Bitmap->Width(), h = Bitmap->Height();
  TKoxPixels out(Bitmap->Data.size(), 0);
  const double m11 = Transform.eM11, m12 = Transform.eM12, m21 = Transform.eM21, m22 = Transform.eM22;
  const double dx = Transform.eDx, dy = Transform.eDy;
  const uint32_t* src = Bitmap->Data.data();
  for (ptrdiff_t y = 0; y < h; ++y)
    for (ptrdiff_t x = 0; x < w; ++x) {
      ptrdiff_t tx, ty;
      if (!RoundInside(m11 * double(x) + m21 * double(y) + dx, w, tx)) continue;
      if (!RoundInside(m12 * double(x) + m22 * double(y) + dy, h, ty)) continue;
      out[ty * w + tx] = src[y * w + x];
    }
  Bitmap->Data.swap(out);
  Bitmap->ModifiedData = true;
}

void CorrectDistortion(TKoxCustomBitmap* Bitmap, Double A, Double B, Double C, Double D) {
  if (Bitmap == nullptr || Bitmap->IsEmpty()) return;
  const ptrdiff_t w = Bitmap->Width(), h = Bitmap->Height();
  const double k = D - (A - B - C);
  const double cx = double(w - 1) / 2, cy = double(h - 1) / 2;
  const double s = double(std::min(w, h)) / 2;
  const TKoxPixels src(Bitmap->Data);
  uint32_t* dst = Bitmap->Data.data();
  for (ptrdiff_t y = 0; y < h; ++y)
    for (ptrdiff_t x = 0; x < w; ++x) {
      const double u = (double(x) - cx) / s, v = (double(y) - cy) / s;
      const double r = std::sqrt(u * u + v * v);
      if (r == 0) continue;
      const double poly = A * r * r * r + B * r * r + C * r + k;
      // A zero of the polynomial has no source: the pixel stays as it is.
      if (poly == 0) continue;
      const double f = std::fabs(1 / poly);
      ptrdiff_t sx, sy;
      if (!RoundInside(u * f * s + cx, w, sx) || !RoundInside(v * f * s + cy, h, sy)) continue;
      dst[y * w + x] = src[sy * w + sx];
    }
  Bitmap->ModifiedData = true;
}

void BrightnessContrast(TKoxCustomBitmap* Bitmap, Integer Brightness, Integer Contrast) {
  if (Bitmap == nullptr || Bitmap->IsEmpty()) return;
  // 64-bit so that any Integer setting computes without overflow.
  const int64_t db = int64_t(Brightness) - 128, dc = int64_t(Contrast) - 128;
  const int64_t offset = db * 255 / 128;
  std::array<uint8_t, 256> table;
  bool identity = true;
  for (int64_t i = 0; i < 256; ++i) {
    int64_t v;
    if (dc >= 128) {
      v = i < 128 ? 0 : 255;
    } else if (dc > 0) {
      v = (i - 128) * 128 / (128 - dc) + 128;
    } else {
      v = (i - 128) * int64_t(Contrast) / 128 + 128;
    }
    table[i] = ClampByte(int64_t(ClampByte(v)) + offset);
    identity = identity && table[i] == i;
  }
  if (identity) return;
  for (uint32_t& p : Bitmap->Data) {
    p = (p & kAlpha) | uint32_t(table[(p >> 16) & 0xFF]) << 16 | uint32_t(table[(p >> 8) & 0xFF]) << 8 |
        table[p & 0xFF];
  }
  Bitmap->ModifiedData = true;
}

void RotateBitmap(TBitmap* Bitmap, Double Angle, Cardinal /*Color*/) {
  if (Bitmap == nullptr || Bitmap->IsEmpty() || Angle == 0 || !std::isfinite(Angle)) return;
  const ptrdiff_t w = Bitmap->Width(), h = Bitmap->Height();
  std::vector<uint32_t> src(static_cast<size_t>(w * h));
  TBitmapData data;
  if (!Bitmap->Map(TMapAccess::Read, data)) return;
  for (ptrdiff_t y = 0; y < h; ++y)
    std::memcpy(src.data() + y * w, data.GetScanline(static_cast<Integer>(y)), static_cast<size_t>(w) * 4);
  Bitmap->Unmap(data);

  const double rad = Angle * std::numbers::pi / 180;
  const double c = std::cos(rad), s = std::sin(rad);
  // The turned image's bounding box; a hair of slack keeps exact quarter
  // turns from losing a row to rounding of the sine and cosine.
  const ptrdiff_t newW =
      static_cast<ptrdiff_t>(std::trunc(double(w) * std::fabs(c) + double(h) * std::fabs(s) + 1e-6));
  const ptrdiff_t newH =
      static_cast<ptrdiff_t>(std::trunc(double(w) * std::fabs(s) + double(h) * std::fabs(c) + 1e-6));
  Bitmap->SetSize(static_cast<Integer>(newW), static_cast<Integer>(newH));
  if (Bitmap->IsEmpty() || !Bitmap->Map(TMapAccess::Write, data)) return;

  // Each destination pixel centre is turned back onto the source (x' = c x - s y,
  // y' = s x + c y about the centres) and sampled bilinearly with
  // premultiplied alpha, so that the transparent outside does not darken the
  // image's edges.
  auto texel = [&](ptrdiff_t x, ptrdiff_t y) -> uint32_t {
    return (x < 0 || y < 0 || x >= w || y >= h) ? 0 : src[static_cast<size_t>(y * w + x)];
  };
  const double scx = double(w) / 2, scy = double(h) / 2, dcx = double(newW) / 2, dcy = double(newH) / 2;
  for (ptrdiff_t y = 0; y < newH; ++y) {
    uint32_t* row = static_cast<uint32_t*>(data.GetScanline(static_cast<Integer>(y)));
    for (ptrdiff_t x = 0; x < newW; ++x) {
      const double px = double(x) + 0.5 - dcx, py = double(y) + 0.5 - dcy;
      const double sx = c * px + s * py + scx - 0.5, sy = -s * px + c * py + scy - 0.5;
      const double fx = std::floor(sx), fy = std::floor(sy);
      const ptrdiff_t x0 = static_cast<ptrdiff_t>(fx), y0 = static_cast<ptrdiff_t>(fy);
      const double ax = sx - fx, ay = sy - fy;
      const uint32_t t[4] = {texel(x0, y0), texel(x0 + 1, y0), texel(x0, y0 + 1), texel(x0 + 1, y0 + 1)};
      const double wt[4] = {(1 - ax) * (1 - ay), ax * (1 - ay), (1 - ax) * ay, ax * ay};
      double a = 0, r = 0, g = 0, b = 0;
      for (int i = 0; i < 4; ++i) {
        const double ta = double(t[i] >> 24) * wt[i];
        a += ta;
        r += double((t[i] >> 16) & 0xFF) * ta;
        g += double((t[i] >> 8) & 0xFF) * ta;
        b += double(t[i] & 0xFF) * ta;
      }
      if (a <= 0) {
        row[x] = 0;
        continue;
      }
      row[x] = uint32_t(ClampByte(std::lround(a))) << 24 | uint32_t(ClampByte(std::lround(r / a))) << 16 |
               uint32_t(ClampByte(std::lround(g / a))) << 8 | ClampByte(std::lround(b / a));
    }
  }
  Bitmap->Unmap(data);
}

void ConvertBitmapTo24Bit(TBitmap* /*Bitmap*/) {}

void ConvertBitmapTo32Bit(TBitmap* /*Bitmap*/) {}

}  // namespace kelvora
