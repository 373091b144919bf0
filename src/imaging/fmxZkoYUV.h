// YUV to RGB conversion: turns one capture frame in a common YUV layout into
// the 32-bit pixels of a TKoxBitmap (0xFF000000 | R << 16 | G << 8 | B).
// Stateless; called on capture threads for every frame, from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "rtl/System.h"

namespace kelvora {

// The source layouts the routines below read. Planar and semi-planar layouts
// share one U and V between two horizontal neighbours (and, in 4:2:0, between
// two rows); packed layouts hold two pixels in four bytes.
enum class TKoYUVLayout {
  koyuvI420,  // planar 4:2:0: Y plane, U plane, V plane
  koyuvYV12,  // planar 4:2:0: Y plane, V plane, U plane
  koyuvYV16,  // planar 4:2:2: Y plane, U plane, V plane
  koyuvNV12,  // Y plane, then interleaved U V (4:2:0)
  koyuvNV21,  // Y plane, then interleaved V U (4:2:0)
  koyuvNV16,  // Y plane, then interleaved U V (4:2:2)
  koyuvNV61,  // Y plane, then interleaved V U (4:2:2)
  koyuvYUY2,  // packed Y0 U Y1 V
  koyuvUYVY,  // packed U Y0 V Y1
  koyuvYVYU,  // packed Y0 V Y1 U
  koyuvVYUY,  // packed V Y0 U Y1
};
using enum TKoYUVLayout;

// The number of source bytes a conversion of Width x Height in this layout
// reads (one past the highest byte index it touches); 0 when either size is
// not positive. Width and Height are normally even; odd sizes are handled
// without reading or writing outside these bounds.
int64_t KoxYUVSourceSize(TKoYUVLayout Layout, Integer Width, Integer Height);

// One pixel of the colour formula, exposed for tests and for callers that
// convert single samples: R = Y + 1.4075 (V - 128),
// G = Y - 0.3455 (U - 128) - 0.7169 (V - 128), B = Y + 1.779 (U - 128), each
// rounded to nearest with ties to even and clamped to 0..255.
Cardinal KoxYUVToPixel(Byte Y, Byte U, Byte V);

// Converts Width x Height pixels from Source into Pixels (row-major, index
// y * Width + x). The caller guarantees that Source holds
// KoxYUVSourceSize(layout, Width, Height) bytes and Pixels Width * Height
// values. With an odd width, packed layouts leave each row's last pixel as it
// is (it has no complete four-byte group).
void KoxYUVToRGB(TKoYUVLayout Layout, const Byte* Source, Cardinal* Pixels, Integer Width, Integer Height);

// The checked form: converts nothing and returns false when a size is not
// positive or SourceSize is below what the layout needs. Capture devices
// hand over buffers of their own size, so callers that get a byte count
// should use this form.
[[nodiscard]] bool KoxYUVToRGB(TKoYUVLayout Layout, const Byte* Source, int64_t SourceSize, Cardinal* Pixels,
                               Integer Width, Integer Height);

// One 4:2:0 frame as planes, each row at a stride of its own (capture
// layouts pad rows, GStreamer's to a multiple of 4 bytes). Planar (I420,
// YV12): U and V are the two chroma planes, CStep 1. Semi-planar (NV12,
// NV21): U and V point at the first U and the first V byte of the
// interleaved plane, CStep 2. Chroma row r serves pixel rows 2r and 2r + 1,
// and pixel x takes chroma sample x / 2, so a chroma row holds
// (Width + 1) / 2 samples and an odd height's last row has a chroma row of
// its own.
struct TKoYUV420Planes {
  const Byte* Y = nullptr;
  ptrdiff_t YStride = 0;
  const Byte* U = nullptr;
  const Byte* V = nullptr;
  ptrdiff_t CStride = 0;  // of the chroma rows
  int CStep = 1;          // 1 planar, 2 interleaved
};
// Converts Width x Height pixels of Planes into Pixels (row-major, index
// y * Width + x), with the same formula as the routines above. The caller
// guarantees that every row the planes name lies inside its buffer.
void KoxYUV420ToRGB(const TKoYUV420Planes& Planes, Cardinal* Pixels, Integer Width, Integer Height);

// One routine per layout, in the two forms above.
void I420ToRGB(const Byte* Source, Cardinal* Pixels, Integer Width, Integer Height);
void YV12ToRGB(const Byte* Source, Cardinal* Pixels, Integer Width, Integer Height);
void YV16ToRGB(const Byte* Source, Cardinal* Pixels, Integer Width, Integer Height);
void NV12ToRGB(const Byte* Source, Cardinal* Pixels, Integer Width, Integer Height);
void NV21ToRGB(const Byte* Source, Cardinal* Pixels, Integer Width, Integer Height);
void NV16ToRGB(const Byte* Source, Cardinal* Pixels, Integer Width, Integer Height);
void NV61ToRGB(const Byte* Source, Cardinal* Pixels, Integer Width, Integer Height);
void YUY2ToRGB(const Byte* Source, Cardinal* Pixels, Integer Width, Integer Height);
void UYVYToRGB(const Byte* Source, Cardinal* Pixels, Integer Width, Integer Height);
void YVYUToRGB(const Byte* Source, Cardinal* Pixels, Integer Width, Integer Height);
void VYUYToRGB(const Byte* Source, Cardinal* Pixels, Integer Width, Integer Height);

[[nodiscard]] bool I420ToRGB(const Byte* Source, int64_t SourceSize, Cardinal* Pixels, Integer Width,
                             Integer Height);
[[nodiscard]] bool YV12ToRGB(const Byte* Source, int64_t SourceSize, Cardinal* Pixels, Integer Width,
                             Integer Height);
[[nodiscard]] bool YV16ToRGB(const Byte* Source, int64_t SourceSize, Cardinal* Pixels, Integer Width,
                             Integer Height);
[[nodiscard]] bool NV12ToRGB(const Byte* Source, int64_t SourceSize, Cardinal* Pixels, Integer Width,
                             Integer Height);
[[nodiscard]] bool NV21ToRGB(const Byte* Source, int64_t SourceSize, Cardinal* Pixels, Integer Width,
                             Integer Height);
[[nodiscard]] bool NV16ToRGB(const Byte* Source, int64_t SourceSize, Cardinal* Pixels, Integer Width,
                             Integer Height);
[[nodiscard]] bool NV61ToRGB(const Byte* Source, int64_t SourceSize, Cardinal* Pixels, Integer Width,
                             Integer Height);
[[nodiscard]] bool YUY2ToRGB(const Byte* Source, int64_t SourceSize, Cardinal* Pixels, Integer Width,
                             Integer Height);
[[nodiscard]] bool UYVYToRGB(const Byte* Source, int64_t SourceSize, Cardinal* Pixels, Integer Width,
                             Integer Height);
[[nodiscard]] bool YVYUToRGB(const Byte* Source, int64_t SourceSize, Cardinal* Pixels, Integer Width,
                             Integer Height);
[[nodiscard]] bool VYUYToRGB(const Byte* Source, int64_t SourceSize, Cardinal* Pixels, Integer Width,
                             Integer Height);

}  // namespace kelvora
