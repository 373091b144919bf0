// The HWL stream readers, which face network data: ReadHWLFromStream of the
// stream module, and THWLRowDecoder, whose rows (asked for in the order of a
// depth-0 decode, and once more backwards) and whole planes must be what
// ReadHWLFromStream gives. Planes are sized from the header as a caller
// would, up to a bound that keeps one run short; larger images get planes
// that are too small, which the reader must refuse. The row decoder also
// reads the input where it lies (ReadInPlace over a memory stream of exactly
// its bytes), gives it up after some of the rows (Detach) and must then give
// the same rows and planes with those bytes gone.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "imaging/fmxZkoHWLStream.h"
#include "support/fuzz_input.h"

using namespace kelvora;

namespace {
constexpr size_t kMaxFuzzPlane = size_t(512) * 512;

// A memory stream over a block of exactly the input's bytes.
class TExactView : public TCustomMemoryStream {
public:
  TExactView(const uint8_t* Data, size_t Size) : FBlock(new uint8_t[std::max<size_t>(Size, 1)]) {
    if (Size > 0) std::memcpy(FBlock.get(), Data, Size);
    SetPointer(FBlock.get(), int64_t(Size));
  }
  int64_t Write(const void*, int64_t) override { return -1; }

private:
  std::unique_ptr<uint8_t[]> FBlock;
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  size_t plane = 16;
  if (Size >= size_t(HWL_HeaderSize)) {
    const HWL_Header header = HWLHeaderFromBytes(Data);
    const size_t pixels = size_t(header.width) * header.height;
    if (pixels <= kMaxFuzzPlane) plane = pixels;
  }
  std::vector<int32_t> p1(plane), p2(plane), p3(plane);
  std::vector<double> t1(HWL_MaxDepth + 2), t2(HWL_MaxDepth + 2), t3(HWL_MaxDepth + 2);
  TBytesStream stream(fuzz::BytesOf(Data, Size));
  const bool read = ReadHWLFromStream(&stream, p1, p2, p3, t1, t2, t3);

  TBytesStream again(fuzz::BytesOf(Data, Size));
  THWLRowDecoder rows;
  const bool whole = rows.Read(&again);
  if (!whole) return 0;
  // The whole image is there, so the plane reader read it too (when its
  // planes were large enough).
  const HWL_Header& h = rows.Header();
  const int32_t w = h.width, height = h.height, nh = height / 2;
  const size_t pixels = size_t(w) * size_t(height);
  if (pixels > kMaxFuzzPlane) return 0;
  if (!read) std::abort();
  const int planes = h.bpp == 24 ? 3 : 1;
  const std::vector<int32_t>* want[3] = {&p1, &p2, &p3};
  auto check = [&](int p, int32_t y) {
    const int16_t* row = rows.Row(p, y);
    if (!row) std::abort();
    for (int32_t x = 0; x < w; ++x)
      if (row[x] != (*want[p])[size_t(y) * size_t(w) + size_t(x)]) std::abort();
  };
  for (int32_t j = 0; j < nh; ++j)
    for (int p = 0; p < planes; ++p) {
      check(p, j);
      check(p, nh + j);
    }
  for (int32_t y = height - 1; y >= 0; --y) check(planes - 1, y);
  std::vector<int32_t> q[3];
  for (auto& plane : q) plane.assign(pixels, 0x5A5A);
  rows.DecodePlanes(q[0], q[1], q[2]);
  for (int p = 0; p < planes; ++p)
    if (q[p] != *want[p]) std::abort();

  // In place: the rows of a part of the image, chosen by its last byte,
  // before the bytes are given up and freed.
  THWLRowDecoder inPlace;
  auto view = std::make_unique<TExactView>(Data, Size);
  if (!inPlace.ReadInPlace(view.get())) std::abort();
  const int32_t before = Data[Size - 1] % (height + 1);
  auto checkIn = [&](int p, int32_t y) {
    const int16_t* row = inPlace.Row(p, y);
    if (!row) std::abort();
    for (int32_t x = 0; x < w; ++x)
      if (row[x] != (*want[p])[size_t(y) * size_t(w) + size_t(x)]) std::abort();
  };
  for (int32_t j = 0; j < std::min(before, nh); ++j)
    for (int p = 0; p < planes; ++p) checkIn(p, j);
  inPlace.Detach();
  view.reset();
  for (int32_t y = height - 1; y >= 0; --y)
    for (int p = 0; p < planes; ++p) checkIn(p, y);
  for (auto& plane : q) plane.assign(pixels, 0x5A5A);
  inPlace.DecodePlanes(q[0], q[1], q[2]);
  for (int p = 0; p < planes; ++p)
    if (q[p] != *want[p]) std::abort();
  return 0;
}
