// The HWL wavelet image format: a 39-byte header, one table of band factors
// per plane and each plane's quantised coefficients as 2-bit symbols plus
// b-bit values. Writer, reader (which faces network data), file forms and a
// file-to-pixels decoder. Stateless; any thread.
#include "imaging/fmxZkoHWLStream.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>

#include "imaging/fmxZkoWaveletTransform.h"
#include "imaging/fmxZko_libJPEG_IO.h"

namespace kelvora {

namespace {

// Symbols of the coefficient code.
constexpr uint8_t kSymZero = 0;
constexpr uint8_t kSymRun = 1;
constexpr uint8_t kSymPositive = 2;
constexpr uint8_t kSymNegative = 3;

enum class TReadStatus { Ok, Short, Refused };

void PutLE(uint8_t* p, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint64_t GetLE(const uint8_t* p, int bytes) {
  uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v |= static_cast<uint64_t>(p[i]) << (8 * i);
  return v;
}

size_t PlaneLength(int32_t Width, int32_t Height) {
  return static_cast<size_t>(Width) * static_cast<size_t>(Height);
}

size_t SymbolBytes(uint64_t Symbols) { return static_cast<size_t>((Symbols + 3) / 4); }
size_t ValueBytes(uint64_t Values, int32_t Bits) {
  return static_cast<size_t>((Values * static_cast<uint64_t>(Bits) + 7) / 8);
}

bool BitsValid(int32_t Bits) { return Bits >= 1 && Bits <= 8; }

// Least-significant-bit-first packing, used for the 2-bit symbols and the
// b-bit values alike.
class TBitPacker {
public:
  explicit TBitPacker(std::vector<uint8_t>& Out) : FOut(Out) {}
  void Put(uint32_t Value, int32_t Bits) {
    FAcc |= static_cast<uint64_t>(Value & ((1u << Bits) - 1)) << FCount;
    FCount += Bits;
    while (FCount >= 8) {
      FOut.push_back(static_cast<uint8_t>(FAcc));
      FAcc >>= 8;
      FCount -= 8;
    }
  }
  // Writes the last partial byte; its unused high bits are 0.
  void Flush() {
    if (FCount > 0) FOut.push_back(static_cast<uint8_t>(FAcc));
    FAcc = 0;
    FCount = 0;
  }

private:
  std::vector<uint8_t>& FOut;
  uint64_t FAcc = 0;
  int32_t FCount = 0;
};

struct TCodedPlane {
  std::vector<uint8_t> Symbols, Values;
  uint32_t SymbolCount = 0, ValueCount = 0;
};

// Codes one plane of N coefficients: 0 for a zero, 2 / 3 with the magnitude
// for a non-zero, or 1 h and a value l for a run of h * 2^b + l + 1 zeros. A
// run never covers the plane's last coefficient, and runs short enough that
// single zeros cost no more are written as single zeros.
void CodePlane(const int32_t* Q, size_t N, int32_t Bits, TCodedPlane& Out) {
  Out.Symbols.reserve(N / 4 + 1);
  Out.Values.reserve(N * static_cast<size_t>(Bits) / 8 + 1);
  TBitPacker symbols(Out.Symbols), values(Out.Values);
  const int64_t maxRun = (int64_t{1} << (Bits + 2)) - 1;
  const int64_t minRun = (Bits + 4) / 2;
  const int64_t lastRunEnd = static_cast<int64_t>(N) - 2;
  for (int64_t p = 0; p < static_cast<int64_t>(N); ++p) {
    const int32_t c = Q[p];
    if (c != 0) {
      // The magnitude's low 8 bits; quantisation keeps it below 2^Bits.
      const uint32_t magnitude = (c > 0 ? static_cast<uint32_t>(c) : 0u - static_cast<uint32_t>(c)) & 0xFF;
      symbols.Put(c > 0 ? kSymPositive : kSymNegative, 2);
      values.Put(magnitude, Bits);
      Out.SymbolCount += 1;
      Out.ValueCount += 1;
      continue;
    }
    const int64_t limit = std::min(maxRun, lastRunEnd - p);
    int64_t z = 0;
    while (z < limit && Q[p + 1 + z] == 0) ++z;
    if (z > minRun) {
      symbols.Put(kSymRun, 2);
      symbols.Put(static_cast<uint32_t>(z >> Bits), 2);
      values.Put(static_cast<uint32_t>(z), Bits);
      Out.SymbolCount += 2;
      Out.ValueCount += 1;
      p += z;
    } else {
      symbols.Put(kSymZero, 2);
      Out.SymbolCount += 1;
    }
  }
  symbols.Flush();
  values.Flush();
}

// Sequential reader of b-bit values packed least significant bit first. The
// caller never asks for more values than the bytes hold.
class TBitUnpacker {
public:
  TBitUnpacker(const uint8_t* Bytes, int32_t Bits) : FBytes(Bytes), FBits(Bits), FMask((1u << Bits) - 1) {}
  uint32_t Get() {
    while (FCount < FBits) {
      FAcc |= static_cast<uint32_t>(*FBytes++) << FCount;
      FCount += 8;
    }
    const uint32_t v = FAcc & FMask;
    FAcc >>= FBits;
    FCount -= FBits;
    return v;
  }

private:
  const uint8_t* FBytes;
  int32_t FBits;
  uint32_t FMask;
  uint32_t FAcc = 0;
  int32_t FCount = 0;
};

// Decodes S packed symbols and N packed values into the N_q coefficients of Q.
// Malformed input ends the plane early: a run symbol in the last slot, a
// symbol whose value is missing, a run reaching the plane's last coefficient.
// Coefficients no symbol reached are 0.
void DecodePlane(const uint8_t* Symbols, uint32_t S, const uint8_t* Values, uint32_t N, int32_t Bits,
                 int32_t* Q, size_t Count) {
  TBitUnpacker values(Values, Bits);
  auto symbol = [Symbols](uint32_t i) { return (Symbols[i >> 2] >> ((i & 3) * 2)) & 3; };
  uint32_t i = 0, j = 0;
  size_t c = 0;
  while (i < S && c < Count) {
    const uint32_t s = symbol(i);
    if (s == kSymZero) {
      Q[c] = 0;
    } else if (s == kSymRun) {
      if (i + 1 >= S || j >= N) break;
      const uint32_t h = symbol(i + 1);
      const uint32_t l = values.Get();
      ++j;
      const size_t last = c + ((static_cast<size_t>(h) << Bits) + l);
      if (last >= Count - 1) break;
      std::fill(Q + c, Q + last + 1, 0);
      c = last;
      ++i;
    } else {
      if (j >= N) break;
      const int32_t v = static_cast<int32_t>(values.Get());
      ++j;
      Q[c] = s == kSymPositive ? v : -v;
    }
    ++i;
    ++c;
  }
  std::fill(Q + c, Q + Count, 0);
}

bool ParamsValid(int32_t Width, int32_t Height, int32_t Bpp, int32_t Depth, int32_t Bits1, int32_t Bits2,
                 int32_t Bits3) {
  if (Width < HWL_MinSize || Height < HWL_MinSize || Width > HWL_MaxSize || Height > HWL_MaxSize)
    return false;
  if (Depth < 0 || Depth > HWL_MaxDepth) return false;
  if (Bpp == 8) return BitsValid(Bits1);
  if (Bpp == 24) return BitsValid(Bits1) && BitsValid(Bits2) && BitsValid(Bits3);
  return false;
}

// Reads exactly Count bytes, or reports a short stream without raising.
bool ReadExact(TStream* Stream, void* Buffer, size_t Count) {
  if (Count == 0) return true;
  if (Stream->Size() - Stream->Position() < static_cast<int64_t>(Count)) return false;
  return Stream->Read(Buffer, static_cast<int64_t>(Count)) == static_cast<int64_t>(Count);
}

TReadStatus ReadImage(TStream* Stream, std::span<int32_t> Plane1, std::span<int32_t> Plane2,
                      std::span<int32_t> Plane3, std::span<double> Table1, std::span<double> Table2,
                      std::span<double> Table3) {
  uint8_t raw[HWL_HeaderSize];
  if (!ReadExact(Stream, raw, sizeof raw)) return TReadStatus::Short;
  const HWL_Header h = HWLHeaderFromBytes(raw);
  if (!HWLHeaderValid(h)) return TReadStatus::Refused;

  const size_t count = PlaneLength(h.width, h.height);
  const size_t tableLength = static_cast<size_t>(h.depth) + 2;
  const int planes = h.bpp == 24 ? 3 : 1;
  std::span<int32_t> outPlanes[3] = {Plane1, Plane2, Plane3};
  std::span<double> outTables[3] = {Table1, Table2, Table3};
  const uint32_t symbolCounts[3] = {h.bitsr, h.bitsg, h.bitsb};
  const uint32_t valueCounts[3] = {h.datar, h.datag, h.datab};
  const int32_t bits[3] = {h.quantbitsy, h.quantbitsu, h.quantbitsv};
  for (int p = 0; p < planes; ++p) {
    if (outPlanes[p].size() < count || outTables[p].size() < tableLength) return TReadStatus::Refused;
  }

  for (int p = 0; p < planes; ++p) {
    uint8_t table[(HWL_MaxDepth + 2) * 8];
    if (!ReadExact(Stream, table, tableLength * 8)) return TReadStatus::Short;
    for (size_t e = 0; e < tableLength; ++e) outTables[p][e] = std::bit_cast<double>(GetLE(&table[e * 8], 8));
  }
  // One buffer for the symbol and value bytes of a plane, grown only once the
  // stream is known to hold them, so a header promising large planes costs
  // nothing when the bytes are not there. The header check bounds the counts.
  std::unique_ptr<uint8_t[]> bytes;
  size_t capacity = 0;
  for (int p = 0; p < planes; ++p) {
    const size_t symbolBytes = SymbolBytes(symbolCounts[p]);
    const size_t valueBytes = ValueBytes(valueCounts[p], bits[p]);
    if (Stream->Size() - Stream->Position() < static_cast<int64_t>(symbolBytes)) return TReadStatus::Short;
    if (symbolBytes + valueBytes > capacity) {
      capacity = symbolBytes + valueBytes;
      bytes = std::make_unique_for_overwrite<uint8_t[]>(capacity);
    }
    if (!ReadExact(Stream, bytes.get(), symbolBytes)) return TReadStatus::Short;
    if (!ReadExact(Stream, bytes.get() + symbolBytes, valueBytes)) return TReadStatus::Short;
    DecodePlane(bytes.get(), symbolCounts[p], bytes.get() + symbolBytes, valueCounts[p], bits[p],
                outPlanes[p].data(), count);
  }
  return TReadStatus::Ok;
}

}  // namespace

void HWLHeaderToBytes(const HWL_Header& Header, uint8_t* Bytes) {
  for (int i = 0; i < 3; ++i) PutLE(Bytes + 2 * i, Header.ID[i], 2);
  PutLE(Bytes + 6, Header.width, 2);
  PutLE(Bytes + 8, Header.height, 2);
  Bytes[10] = Header.bpp;
  Bytes[11] = Header.depth;
  PutLE(Bytes + 12, Header.bitsr, 4);
  PutLE(Bytes + 16, Header.bitsg, 4);
  PutLE(Bytes + 20, Header.bitsb, 4);
  PutLE(Bytes + 24, Header.datar, 4);
  PutLE(Bytes + 28, Header.datag, 4);
  PutLE(Bytes + 32, Header.datab, 4);
  Bytes[36] = Header.quantbitsy;
  Bytes[37] = Header.quantbitsu;
  Bytes[38] = Header.quantbitsv;
}

HWL_Header HWLHeaderFromBytes(const uint8_t* Bytes) {
  HWL_Header h;
  for (int i = 0; i < 3; ++i) h.ID[i] = static_cast<char16_t>(GetLE(Bytes + 2 * i, 2));
  h.width = static_cast<uint16_t>(GetLE(Bytes + 6, 2));
  h.height = static_cast<uint16_t>(GetLE(Bytes + 8, 2));
  h.bpp = Bytes[10];
  h.depth = Bytes[11];
  h.bitsr = static_cast<uint32_t>(GetLE(Bytes + 12, 4));
  h.bitsg = static_cast<uint32_t>(GetLE(Bytes + 16, 4));
  h.bitsb = static_cast<uint32_t>(GetLE(Bytes + 20, 4));
  h.datar = static_cast<uint32_t>(GetLE(Bytes + 24, 4));
  h.datag = static_cast<uint32_t>(GetLE(Bytes + 28, 4));
  h.datab = static_cast<uint32_t>(GetLE(Bytes + 32, 4));
  h.quantbitsy = Bytes[36];
  h.quantbitsu = Bytes[37];
  h.quantbitsv = Bytes[38];
  return h;
}

bool HWLHeaderValid(const HWL_Header& Header) {
  // The ID is not compared: peers may send any three characters there.
  if (!ParamsValid(Header.width, Header.height, Header.bpp, Header.depth, Header.quantbitsy,
                   Header.quantbitsu, Header.quantbitsv)) {
    return false;
  }
  const uint64_t count = PlaneLength(Header.width, Header.height);
  for (uint32_t n : {Header.bitsr, Header.bitsg, Header.bitsb, Header.datar, Header.datag, Header.datab}) {
    if (n > count) return false;
  }
  // The same bound as any decoded picture: today the side limit keeps every
  // image inside it, and it stays true if that limit is ever raised.
  const uint64_t planes = Header.bpp == 24 ? 3 : 1;
  return count * planes <= static_cast<uint64_t>(KoxMaxJpegPixels);
}

int64_t HWLImageSize(const HWL_Header& Header) {
  const uint32_t symbols[3] = {Header.bitsr, Header.bitsg, Header.bitsb};
  const uint32_t values[3] = {Header.datar, Header.datag, Header.datab};
  const int32_t bits[3] = {Header.quantbitsy, Header.quantbitsu, Header.quantbitsv};
  const int planes = Header.bpp == 24 ? 3 : Header.bpp == 8 ? 1 : 0;
  int64_t size = HWL_HeaderSize + int64_t{planes} * (int64_t{Header.depth} + 2) * 8;
  for (int p = 0; p < planes; ++p) {
    size += static_cast<int64_t>(SymbolBytes(symbols[p]) + ValueBytes(values[p], bits[p]));
  }
  return size;
}

bool WriteHWLToStream(TStream* Stream, std::span<const int32_t> Plane1, std::span<const int32_t> Plane2,
                      std::span<const int32_t> Plane3, int32_t Width, int32_t Height, int32_t Bpp,
                      int32_t Depth, std::span<const double> Table1, std::span<const double> Table2,
                      std::span<const double> Table3, int32_t Bits1, int32_t Bits2, int32_t Bits3) {
  if (!ParamsValid(Width, Height, Bpp, Depth, Bits1, Bits2, Bits3)) return false;
  const size_t count = PlaneLength(Width, Height);
  const size_t tableLength = static_cast<size_t>(Depth) + 2;
  const int planes = Bpp == 24 ? 3 : 1;
  const std::span<const int32_t> inPlanes[3] = {Plane1, Plane2, Plane3};
  const std::span<const double> inTables[3] = {Table1, Table2, Table3};
  const int32_t bits[3] = {Bits1, Bits2, Bits3};
  for (int p = 0; p < planes; ++p) {
    if (inPlanes[p].size() < count || inTables[p].size() < tableLength) return false;
  }

  HWL_Header h;
  h.width = static_cast<uint16_t>(Width);
  h.height = static_cast<uint16_t>(Height);
  h.bpp = static_cast<uint8_t>(Bpp);
  h.depth = static_cast<uint8_t>(Depth);
  h.quantbitsy = static_cast<uint8_t>(Bits1);
  h.quantbitsu = static_cast<uint8_t>(Bits2);
  h.quantbitsv = static_cast<uint8_t>(Bits3);
  uint32_t* symbolCounts[3] = {&h.bitsr, &h.bitsg, &h.bitsb};
  uint32_t* valueCounts[3] = {&h.datar, &h.datag, &h.datab};
  uint8_t raw[HWL_HeaderSize];

  // Plane 1 is coded before the header so that a grey image's header is
  // complete at once; a colour image's header is rewritten at the end with
  // the counts of planes 2 and 3. One coding buffer serves every plane.
  const int64_t start = Stream->Position();
  TCodedPlane coded;
  for (int p = 0; p < planes; ++p) {
    coded.Symbols.clear();
    coded.Values.clear();
    coded.SymbolCount = coded.ValueCount = 0;
    CodePlane(inPlanes[p].data(), count, bits[p], coded);
    *symbolCounts[p] = coded.SymbolCount;
    *valueCounts[p] = coded.ValueCount;
    if (p == 0) {
      HWLHeaderToBytes(h, raw);
      Stream->WriteBuffer(raw, HWL_HeaderSize);
      std::vector<uint8_t> tables(planes * tableLength * 8);
      for (int t = 0; t < planes; ++t) {
        for (size_t e = 0; e < tableLength; ++e) {
          PutLE(&tables[(t * tableLength + e) * 8], std::bit_cast<uint64_t>(inTables[t][e]), 8);
        }
      }
      Stream->WriteBuffer(tables.data(), static_cast<int64_t>(tables.size()));
    }
    Stream->WriteBuffer(coded.Symbols.data(), static_cast<int64_t>(coded.Symbols.size()));
    Stream->WriteBuffer(coded.Values.data(), static_cast<int64_t>(coded.Values.size()));
  }
  if (planes > 1) {
    const int64_t end = Stream->Position();
    HWLHeaderToBytes(h, raw);
    Stream->SetPosition(start);
    Stream->WriteBuffer(raw, HWL_HeaderSize);
    Stream->SetPosition(end);
  }
  return true;
}

bool ReadHWLFromStream(TStream* Stream, std::span<int32_t> Plane1, std::span<int32_t> Plane2,
                       std::span<int32_t> Plane3, std::span<double> Table1, std::span<double> Table2,
                       std::span<double> Table3) {
  return ReadImage(Stream, Plane1, Plane2, Plane3, Table1, Table2, Table3) == TReadStatus::Ok;
}

bool WriteHWL(const std::string& FileName, std::span<const int32_t> Plane1, std::span<const int32_t> Plane2,
              std::span<const int32_t> Plane3, int32_t Width, int32_t Height, int32_t Bpp, int32_t Depth,
              std::span<const double> Table1, std::span<const double> Table2, std::span<const double> Table3,
              int32_t Bits1, int32_t Bits2, int32_t Bits3) {
  if (!ParamsValid(Width, Height, Bpp, Depth, Bits1, Bits2, Bits3)) return false;
  TFileStream file(FileName, fmCreate);
  return WriteHWLToStream(&file, Plane1, Plane2, Plane3, Width, Height, Bpp, Depth, Table1, Table2, Table3,
                          Bits1, Bits2, Bits3);
}

bool ReadHWL(const std::string& FileName, std::span<int32_t> Plane1, std::span<int32_t> Plane2,
             std::span<int32_t> Plane3, std::span<double> Table1, std::span<double> Table2,
             std::span<double> Table3) {
  TFileStream file(FileName, fmOpenRead | fmShareDenyWrite);
  switch (ReadImage(&file, Plane1, Plane2, Plane3, Table1, Table2, Table3)) {
    case TReadStatus::Ok:
      return true;
    case TReadStatus::Short:
      throw EReadError("HWL file ends early: " + FileName);
    case TReadStatus::Refused:
      break;
  }
  return false;
}

void ReadHeaderHWL(const std::string& FileName, HWL_Header& Header) {
  TFileStream file(FileName, fmOpenRead | fmShareDenyWrite);
  uint8_t raw[HWL_HeaderSize];
  if (!ReadExact(&file, raw, sizeof raw)) throw EReadError("HWL file ends early: " + FileName);
  Header = HWLHeaderFromBytes(raw);
}

bool HWL2Mem(std::vector<uint8_t>& Buffer, HWL_Header& Header, const std::string& FileName, bool Resize) {
  ReadHeaderHWL(FileName, Header);
  if (!HWLHeaderValid(Header)) return false;
  const int32_t w = Header.width, h = Header.height, d = Header.depth;
  const size_t count = PlaneLength(w, h);
  const bool colour = Header.bpp == 24;
  const size_t needed = colour ? count * 4 : count;
  if (Resize) {
    Buffer.assign(needed, 0);
  } else if (Buffer.size() < needed) {
    return false;
  }

  const int planes = colour ? 3 : 1;
  std::vector<int32_t> quant[3];
  std::vector<double> tables[3];
  for (int p = 0; p < planes; ++p) {
    quant[p].resize(count);
    tables[p].resize(static_cast<size_t>(d) + 2);
  }
  if (!ReadHWL(FileName, quant[0], quant[1], quant[2], tables[0], tables[1], tables[2])) return false;

  std::vector<double> coef[3], samples[3];
  for (int p = 0; p < planes; ++p) {
    coef[p].resize(count);
    samples[p].resize(count);
    DeWaveletQuantGS(quant[p].data(), coef[p].data(), w, h, d, tables[p].data());
  }
  if (!colour) {
    DeWaveletGS(coef[0].data(), samples[0].data(), w, h, w, h, d);
    for (size_t i = 0; i < count; ++i) Buffer[i] = HWLSampleToByte(samples[0][i]);
    return true;
  }
  double* r = samples[0].data();
  double* g = samples[1].data();
  double* b = samples[2].data();
  DeWaveletRGB(coef[0].data(), coef[1].data(), coef[2].data(), r, g, b, w, h, w, h, d);
  for (size_t i = 0; i < count; ++i) {
    // Opaque: a decoded picture is meant to be seen once painted.
    const uint32_t pixel = 0xFF000000u | static_cast<uint32_t>(HWLSampleToByte(r[i])) << 16 |
                           static_cast<uint32_t>(HWLSampleToByte(g[i])) << 8 | HWLSampleToByte(b[i]);
    PutLE(&Buffer[i * 4], pixel, 4);
  }
  return true;
}

}  // namespace kelvora
