// The HWL wavelet image format: a 39-byte header, one table of band factors
// per plane and each plane's quantised coefficients as 2-bit symbols plus
// b-bit values. Writer, reader (which faces network data), a reader of rows
// for the depth-0 decode, file forms and a file-to-pixels decoder. Stateless
// routines, any thread; a row reader object serves one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "imaging/fmxZkoWaveletTransform.h"
#include "rtl/Classes.h"

namespace kelvora {

// Little-endian and packed on the wire: ID (3 UTF-16 characters "HWL"),
// width, height, bpp, depth, symbol counts and value counts of planes 1-3,
// bits per value of planes 1-3. Plane 1 is Y (or grey), 2 is U, 3 is V.
struct HWL_Header {
  char16_t ID[3] = {u'H', u'W', u'L'};
  uint16_t width = 0;
  uint16_t height = 0;
  uint8_t bpp = 0;
  uint8_t depth = 0;
  uint32_t bitsr = 0, bitsg = 0, bitsb = 0;
  uint32_t datar = 0, datag = 0, datab = 0;
  uint8_t quantbitsy = 0, quantbitsu = 0, quantbitsv = 0;
};

constexpr int32_t HWL_HeaderSize = 39;
// Sizes and depth a stream may carry: the codec's tables hold 18 factors.
constexpr int32_t HWL_MinSize = 2;
constexpr int32_t HWL_MaxSize = 3000;
constexpr int32_t HWL_MaxDepth = 16;

// Serialises the header into its 39 wire bytes, and back.
void HWLHeaderToBytes(const HWL_Header& Header, uint8_t* Bytes);
HWL_Header HWLHeaderFromBytes(const uint8_t* Bytes);

// True when a reader accepts the header: sizes 2..3000, depth <= 16, bpp 8 or
// 24, bits 1..8 for every plane it carries, counts within width x height, and
// all planes together within the image limit of the JPEG readers.
bool HWLHeaderValid(const HWL_Header& Header);

// The bytes a whole image with this (valid) header takes, header included:
// what a reader of a stream of known size checks is there before it
// allocates anything for the image.
int64_t HWLImageSize(const HWL_Header& Header);

// Writes one HWL image at the stream's position and leaves the position after
// it. For Bpp 8 only plane 1, table 1 and bits 1 are used (the header still
// records bits 2 and 3). Planes hold Width x Height values within
// -(2^bits - 1)..2^bits - 1; tables Depth + 2 factors. Returns False and writes
// nothing when the parameters describe an image no reader accepts. Stream
// errors raise. ZeroMasks, when given, holds for each plane the bit mask of
// its zero values (WaveletEncodePixels makes them), so the coder need not
// find them again.
[[nodiscard]] bool WriteHWLToStream(TStream* Stream, std::span<const int32_t> Plane1,
                                    std::span<const int32_t> Plane2, std::span<const int32_t> Plane3,
                                    int32_t Width, int32_t Height, int32_t Bpp, int32_t Depth,
                                    std::span<const double> Table1, std::span<const double> Table2,
                                    std::span<const double> Table3, int32_t Bits1, int32_t Bits2,
                                    int32_t Bits3, const uint64_t* const* ZeroMasks = nullptr);

// One plane's part of a stream as the writer codes it (Bits 1..8; nothing
// otherwise): symbol bytes, value bytes and their counts. Plain keeps to the
// portable form of the coder where a faster one would run (the tests
// compare the two).
struct THWLCodedPlane {
  std::vector<uint8_t> Symbols, Values;
  uint32_t SymbolCount = 0, ValueCount = 0;
};
THWLCodedPlane HWLCodePlane(std::span<const int32_t> Plane, int32_t Bits, bool Plain = false);

// Reads one HWL image from the stream's position into the planes and tables.
// False when the stream is short (what was decoded so far stays in the
// planes), when the header is refused (HWLHeaderValid), or when a plane or
// table is too small for it; the stream is then left after the last byte read.
// Never raises for bad data.
[[nodiscard]] bool ReadHWLFromStream(TStream* Stream, std::span<int32_t> Plane1, std::span<int32_t> Plane2,
                                     std::span<int32_t> Plane3, std::span<double> Table1,
                                     std::span<double> Table2, std::span<double> Table3);

// One whole HWL image held in memory and decoded a row at a time as a
// depth-0 decode asks for the rows (see TWaveletRowSource), without making
// its quantised planes. A row is decoded when first asked for; the rows of
// a plane's first half are decoded together when the first row of either
// half is asked for, since the second half's symbols follow them. Any row may
// be asked for in any order, with the same values ReadHWLFromStream gives.
// The image stays for DecodePlanes until the next Read. One thread at a time.
class THWLRowDecoder final : public TWaveletRowSource {
public:
  THWLRowDecoder();
  ~THWLRowDecoder();
  // Reads the image at the stream's position into memory and starts its
  // decode. False when fewer than 39 bytes remain, when the header is
  // refused, or when the stream holds less than the whole image; nothing is
  // allocated for a header whose image is not all there. The stream is left
  // after the image (after the header when it is refused or short).
  [[nodiscard]] bool Read(TStream* Stream);
  // Read, except that a memory stream's bytes are decoded where they lie,
  // without a copy: they must stay as they are until Detach or the next
  // Read, whichever comes first. Nothing is read past the stream's end.
  [[nodiscard]] bool ReadInPlace(TStream* Stream);
  // Ends the use of a memory stream's bytes (a no-op for an image read
  // otherwise): what the rows and DecodePlanes still need (the values, the
  // symbols after the first halves) becomes the decoder's own. Should the
  // memory for that run out, the image is dropped (no rows, no planes).
  void Detach() noexcept;
  // The last image read (valid only after a successful Read).
  const HWL_Header& Header() const { return FHeader; }
  // Plane 0..2's table: depth + 2 factors.
  std::span<const double> Table(int Plane) const;
  // Row Y (0..height - 1) of Plane (0..planes - 1): width values. The row
  // stays until a row kRowsKept (or a multiple of it) away is asked for, or
  // the next Read.
  const int16_t* Row(int32_t Plane, int32_t Y) override;
  // The first half of a plane is kept whole, the second half's last
  // kRowsKept rows.
  static constexpr int32_t kRowsKept = 8;
  int32_t RowsKept() const override { return kRowsKept; }
  // The whole planes of the image, as ReadHWLFromStream gives them; each span
  // holds width x height values (only the image's planes are written).
  void DecodePlanes(std::span<int32_t> Plane1, std::span<int32_t> Plane2, std::span<int32_t> Plane3);

private:
  struct TState;
  std::unique_ptr<TState> F;
  HWL_Header FHeader;
  bool ReadImageBytes(TStream* Stream, bool InPlace);
};

// File forms. The writer creates or empties the file. A missing file raises
// EFOpenError, a file that ends early EReadError; a refused image gives False.
[[nodiscard]] bool WriteHWL(const std::string& FileName, std::span<const int32_t> Plane1,
                            std::span<const int32_t> Plane2, std::span<const int32_t> Plane3, int32_t Width,
                            int32_t Height, int32_t Bpp, int32_t Depth, std::span<const double> Table1,
                            std::span<const double> Table2, std::span<const double> Table3, int32_t Bits1,
                            int32_t Bits2, int32_t Bits3);
[[nodiscard]] bool ReadHWL(const std::string& FileName, std::span<int32_t> Plane1, std::span<int32_t> Plane2,
                           std::span<int32_t> Plane3, std::span<double> Table1, std::span<double> Table2,
                           std::span<double> Table3);
void ReadHeaderHWL(const std::string& FileName, HWL_Header& Header);

// Decodes an HWL file into pixels: one byte per pixel (bpp 8) or one
// 0xFFRRGGBB value per pixel, 4 bytes in memory order (bpp 24). With Resize
// the buffer is sized to fit; otherwise an image that does not fit the
// buffer is refused. False for a refused or malformed image.
[[nodiscard]] bool HWL2Mem(std::vector<uint8_t>& Buffer, HWL_Header& Header, const std::string& FileName,
                           bool Resize);

// A decoded sample as a byte: <= 0 (and NaN) gives 0, >= 255 gives 255,
// otherwise rounded half to even.
inline uint8_t HWLSampleToByte(double Value) {
  if (!(Value > 0.0)) return 0;
  if (Value >= 255.0) return 255;
  return static_cast<uint8_t>(WaveletRound(Value));
}

}  // namespace kelvora
