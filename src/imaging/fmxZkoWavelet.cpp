// TWavelet, the codec object of the HWL format: encodes a framework bitmap at a
// quality into an HWL stream and decodes streams into a display bitmap. One
// object is used by one thread at a time (a sender's or a decoder's thread).
//
// The source is enlarged by one column and one row before coding. The added
// column and row repeat the image's last ones: when the enlarged side is odd
// they fall away in the transform anyway, and when it is even they pair with
// the last real samples without adding edge detail that would steal
// precision from the rest of the band.
#include "imaging/fmxZkoWavelet.h"

#include <algorithm>

#include "imaging/fmxZkoHWLStream.h"
#include "imaging/fmxZkoWaveletEncode.h"
#include "imaging/fmxZkoWaveletTransform.h"

namespace kelvora {

namespace {

// Depth 16 plus the low band's factor, and one spare.
constexpr size_t kTableLength = HWL_MaxDepth + 2;

template <class T>
void Grow(std::vector<T>& Plane, size_t Length) {
  if (Plane.size() < Length) Plane.resize(Length);
}

inline uint32_t OpaquePixel(uint8_t R, uint8_t G, uint8_t B) {
  return 0xFF000000u | static_cast<uint32_t>(R) << 16 | static_cast<uint32_t>(G) << 8 | B;
}

}  // namespace

TWavelet::TWavelet()
    : pic_quantfactor(kTableLength),
      pic_quantfactorr(kTableLength),
      pic_quantfactorg(kTableLength),
      pic_quantfactorb(kTableLength),
      pic_bitmap(std::make_unique<TBitmap>(1, 1)),
      FBitmapHWL(std::make_unique<TBitmap>(1, 1)) {}

TWavelet::~TWavelet() = default;

void TWavelet::SetSourceImage(TBitmap* Image) {
  const Integer w = Image ? Image->Width() : 0;
  const Integer h = Image ? Image->Height() : 0;
  if (w >= HWL_MaxSize || h >= HWL_MaxSize) {
    // Too large to code once enlarged: keep a size the writer refuses rather
    // than copy (or fail to allocate) a picture that is never sent.
    KeepCodedPixels();
    pic_bitmap->SetSize(std::min(w + 1, HWL_MaxSize + 1), std::min(h + 1, HWL_MaxSize + 1));
    return;
  }
  // Every pixel is written below, so the pixels last coded (if still the
  // source bitmap's) move to the spare bitmap as they are, and the spare
  // (whatever it holds) becomes the source bitmap.
  if (FSourceFrom == TSourceFrom::Pixels && FCodedInSource) {
    if (!FCodedBitmap) FCodedBitmap = std::make_unique<TBitmap>(1, 1);
    std::swap(pic_bitmap, FCodedBitmap);
    FCodedInSource = false;
  }
  pic_bitmap->SetSize(w + 1, h + 1);
  TBitmapData dst;
  if (!pic_bitmap->Map(TMapAccess::Write, dst)) return;
  TBitmapData src;
  if (w > 0 && h > 0 && Image->Map(TMapAccess::Read, src)) {
    for (Integer y = 0; y < h; ++y) {
      const auto* in = static_cast<const uint32_t*>(src.GetScanline(y));
      auto* out = static_cast<uint32_t*>(dst.GetScanline(y));
      std::copy(in, in + w, out);
      out[w] = in[w - 1];
    }
    Image->Unmap(src);
    const auto* last = static_cast<const uint32_t*>(dst.GetScanline(h - 1));
    std::copy(last, last + w + 1, static_cast<uint32_t*>(dst.GetScanline(h)));
  } else {
    for (Integer y = 0; y <= h; ++y) {
      auto* out = static_cast<uint32_t*>(dst.GetScanline(y));
      std::fill(out, out + w + 1, 0u);
    }
  }
  pic_bitmap->Unmap(dst);
}

void TWavelet::SetDefault() {
  pic_subdivisiondepth = MaxSubdivisionSpin;
  pic_eps = 25;
  pic_quantbitsy = 6;
  pic_quantbitsu = 8;
  pic_quantbitsv = 8;
}

void TWavelet::SetBest() {
  pic_subdivisiondepth = 0;
  pic_eps = 0;
  pic_quantbitsy = 8;
  pic_quantbitsu = 8;
  pic_quantbitsv = 8;
}

void TWavelet::SetCompressionQuality(Integer Value) {
  const Integer q = std::clamp(Value, 0, 100);
  const Integer b = 100 - q;
  pic_eps = b / 5;
  pic_subdivisiondepth = b / 14 > 6 ? 7 : b / 14;
  const Integer a = q / 14;
  pic_quantbitsy = a < 3 ? 3 : a + 1;
  pic_quantbitsu = a < 7 ? a + 1 : 8;
  pic_quantbitsv = pic_quantbitsu;
}

Integer TWavelet::GetCompressionQuality() const { return 100 - static_cast<Integer>(pic_eps); }

void TWavelet::getMaxSubdivisionDepth() {
  // Count the halvings that keep both sides whole; the two smallest levels
  // are kept out of the transform.
  Integer n = 0;
  for (Integer w = pic_width, h = pic_height; w > 0 && h > 0; w /= 2, h /= 2) {
    ++n;
    if ((w & 1) || (h & 1)) break;
  }
  MaxSubdivisionSpin = n < 3 ? 0 : n - 2;
  if (pic_subdivisiondepth > MaxSubdivisionSpin) pic_subdivisiondepth = MaxSubdivisionSpin;
}

void TWavelet::GrowGS() {
  const size_t n = PlaneLength();
  if (n <= BufSizeGS) return;
  for (auto* p : {&pic_oBMP, &pic_BMP, &pic_oHWL, &pic_HWL}) Grow(*p, n);
  Grow(pic_qHWL, n);
  BufSizeGS = n;
}

void TWavelet::GrowRGB() { GrowRGBTo(PlaneLength()); }

void TWavelet::GrowRGBTo(size_t n) {
  if (n <= BufSizeRGB) return;
  for (auto* p : {&pic_oBMPr, &pic_BMPr, &pic_oBMPg, &pic_BMPg, &pic_oBMPb, &pic_BMPb, &pic_oHWLr, &pic_HWLr,
                  &pic_oHWLg, &pic_HWLg, &pic_oHWLb, &pic_HWLb}) {
    Grow(*p, n);
  }
  for (auto* p : {&pic_qHWLr, &pic_qHWLg, &pic_qHWLb}) Grow(*p, n);
  BufSizeRGB = n;
}

void TWavelet::ReadSourcePixels() {
  FSourceFrom = TSourceFrom::Planes;
  TBitmapData data;
  if (!pic_bitmap->Map(TMapAccess::Read, data)) return;
  const Integer w = std::min(pic_width, data.Width), h = std::min(pic_height, data.Height);
  for (Integer y = 0; y < h; ++y) {
    const auto* row = static_cast<const uint32_t*>(data.GetScanline(y));
    const size_t base = static_cast<size_t>(y) * static_cast<size_t>(pic_width);
    if (pic_bpp == 24) {
      for (Integer x = 0; x < w; ++x) {
        const uint32_t p = row[x];
        pic_oBMPr[base + x] = (p >> 16) & 0xFF;
        pic_oBMPg[base + x] = (p >> 8) & 0xFF;
        pic_oBMPb[base + x] = p & 0xFF;
      }
    } else {
      for (Integer x = 0; x < w; ++x) pic_oBMP[base + x] = row[x] & 0xFF;
    }
  }
  pic_bitmap->Unmap(data);
}

bool TWavelet::WriteHWLToStream(TStream* Stream) {
  const Integer w = pic_bitmap->Width(), h = pic_bitmap->Height();
  if (w < HWL_MinSize || h < HWL_MinSize || w > HWL_MaxSize || h > HWL_MaxSize) return false;
  pic_width = w;
  pic_height = h;
  getMaxSubdivisionDepth();
  if (pic_bpp == 24) {
    GrowRGB();
  } else {
    GrowGS();
  }
  FZeroMasksValid = false;
  if (pic_bpp == 24 && pic_subdivisiondepth == 0) {
    AnalysePixelsDepth0();
  } else {
    ReadSourcePixels();
    Analyse();
  }
  const size_t n = PlaneLength();
  if (pic_bpp == 24) {
    const uint64_t* const masks[3] = {FZeroMasks[0].data(), FZeroMasks[1].data(), FZeroMasks[2].data()};
    return kelvora::WriteHWLToStream(Stream, {pic_qHWLr.data(), n}, {pic_qHWLg.data(), n},
                                     {pic_qHWLb.data(), n}, w, h, pic_bpp, pic_subdivisiondepth,
                                     pic_quantfactorr, pic_quantfactorg, pic_quantfactorb, pic_quantbitsy,
                                     pic_quantbitsu, pic_quantbitsv, FZeroMasksValid ? masks : nullptr);
  }
  return kelvora::WriteHWLToStream(Stream, {pic_qHWL.data(), n}, {}, {}, w, h, pic_bpp, pic_subdivisiondepth,
                                   pic_quantfactor, {}, {}, pic_quantbitsy, pic_quantbitsu, pic_quantbitsv);
}

void TWavelet::ApplyHeader(const HWL_Header& Header) {
  pic_width = Header.width;
  pic_height = Header.height;
  pic_bpp = Header.bpp;
  pic_subdivisiondepth = Header.depth;
  pic_quantbitsy = Header.quantbitsy;
  pic_quantbitsu = Header.quantbitsu;
  pic_quantbitsv = Header.quantbitsv;
  pic_eps = 0;
  KeepCodedPixels();
  pic_bitmap->SetSize(pic_width, pic_height);
}

bool TWavelet::DecodePlanes(const TPlaneReader& Read) {
  const Integer w = pic_width, h = pic_height, d = pic_subdivisiondepth;
  const size_t n = PlaneLength();
  if (pic_bpp == 24) {
    GrowRGB();
    if (!Read({pic_qHWLr.data(), n}, {pic_qHWLg.data(), n}, {pic_qHWLb.data(), n}, pic_quantfactorr,
              pic_quantfactorg, pic_quantfactorb)) {
      return false;
    }
    DeWaveletQuantRGB(pic_qHWLr.data(), pic_qHWLg.data(), pic_qHWLb.data(), pic_HWLr.data(), pic_HWLg.data(),
                      pic_HWLb.data(), w, h, d, pic_quantfactorr.data(), pic_quantfactorg.data(),
                      pic_quantfactorb.data());
    FSourceFrom = TSourceFrom::Planes;
    DeWaveletRGB(pic_HWLr.data(), pic_HWLg.data(), pic_HWLb.data(), pic_oBMPr.data(), pic_oBMPg.data(),
                 pic_oBMPb.data(), w, h, w, h, d, pic_oHWLr.data());
  } else {
    GrowGS();
    if (!Read({pic_qHWL.data(), n}, {}, {}, pic_quantfactor, {}, {})) return false;
    DeWaveletQuantGS(pic_qHWL.data(), pic_HWL.data(), w, h, d, pic_quantfactor.data());
    FSourceFrom = TSourceFrom::Planes;
    DeWaveletGS(pic_HWL.data(), pic_oBMP.data(), w, h, w, h, d, pic_oHWL.data());
  }
  return true;
}

bool TWavelet::ReadHWLFromStream(TStream* Stream) {
  const int64_t start = Stream->Position();
  uint8_t raw[HWL_HeaderSize];
  if (Stream->Size() - start < HWL_HeaderSize) return false;
  if (Stream->Read(raw, HWL_HeaderSize) != HWL_HeaderSize) return false;
  const HWL_Header header = HWLHeaderFromBytes(raw);
  if (!HWLHeaderValid(header)) return false;
  // A header alone may promise planes of up to 3000 x 3000: nothing is sized
  // for them unless the stream holds the whole image.
  if (Stream->Size() - start < HWLImageSize(header)) return false;

  ApplyHeader(header);
  FBitmapHWL->SetSize(pic_width, pic_height);
  Stream->SetPosition(start);
  if (pic_bpp == 24 && pic_subdivisiondepth == 0) {
    // The whole image is there (checked above), so this decode replaces
    // everything an earlier one left.
    FPending = {};
    return DecodeDepth0(Stream);
  }
  auto read = [Stream](auto... Planes) { return kelvora::ReadHWLFromStream(Stream, Planes...); };
  // The planes are about to be overwritten; finish what an earlier encode left.
  Synthesise();

  if (!DecodePlanes(read)) return false;
  // The picture shown is the decoded one passed once more through the codec
  // at its finest setting.
  SetBest();
  ReCalcHWL();
  copyBitmap();
  return true;
}

void TWavelet::AnalysePixelsDepth0() {
  const Integer w = pic_width, h = pic_height;
  TBitmapData data;
  if (!pic_bitmap->Map(TMapAccess::Read, data)) {
    ReadSourcePixels();
    Analyse();
    return;
  }
  if (data.Width != w || data.Height != h) {
    pic_bitmap->Unmap(data);
    ReadSourcePixels();
    Analyse();
    return;
  }
  // Straight to the quantised planes: the coefficient planes are scratch
  // that nothing reads after an encode.
  const int32_t bits[3] = {pic_quantbitsy, pic_quantbitsu, pic_quantbitsv};
  // The zeros of each plane, for the coder that follows.
  uint64_t* zeroMasks[3];
  for (int p = 0; p < 3; ++p) {
    FZeroMasks[p].resize(WaveletZeroMaskWords(PlaneLength()));
    zeroMasks[p] = FZeroMasks[p].data();
  }
  FZeroMasksValid = true;
  WaveletEncodePixels(static_cast<const uint8_t*>(data.Data), data.Pitch, pic_qHWLr.data(), pic_qHWLg.data(),
                      pic_qHWLb.data(), w, h, pic_eps, bits, pic_quantfactorr.data(), pic_quantfactorg.data(),
                      pic_quantfactorb.data(), zeroMasks);
  // The pixels stand in for the source planes until something reads those;
  // they stay in the source bitmap until something changes it.
  pic_bitmap->Unmap(data);
  FSourceFrom = TSourceFrom::Pixels;
  FCodedInSource = true;
  FSourceWidth = w;
  FSourceHeight = h;
  FPending = {true, w, h, 0, 24};
}

void TWavelet::QuantiseDepth0(const TWaveletExtremes& Extremes) {
  const Integer w = pic_width, h = pic_height;
  WaveletQuantKnownGS(pic_oHWLr.data(), pic_qHWLr.data(), w, h, pic_quantbitsy, Extremes.Min[0],
                      Extremes.Max[0], pic_quantfactorr.data());
  WaveletQuantKnownGS(pic_oHWLg.data(), pic_qHWLg.data(), w, h, pic_quantbitsu, Extremes.Min[1],
                      Extremes.Max[1], pic_quantfactorg.data());
  WaveletQuantKnownGS(pic_oHWLb.data(), pic_qHWLb.data(), w, h, pic_quantbitsv, Extremes.Min[2],
                      Extremes.Max[2], pic_quantfactorb.data());
  FPending = {true, w, h, 0, 24};
}

void TWavelet::KeepCodedPixels() {
  if (FSourceFrom != TSourceFrom::Pixels || !FCodedInSource) return;
  FCodedInSource = false;
  if (!FCodedBitmap) FCodedBitmap = std::make_unique<TBitmap>(1, 1);
  FCodedBitmap->SetSize(FSourceWidth, FSourceHeight);
  TBitmapData src, dst;
  if (!pic_bitmap->Map(TMapAccess::Read, src)) return;
  if (FCodedBitmap->Map(TMapAccess::Write, dst)) {
    for (Integer y = 0; y < FSourceHeight; ++y) {
      std::copy_n(static_cast<const uint32_t*>(src.GetScanline(y)), FSourceWidth,
                  static_cast<uint32_t*>(dst.GetScanline(y)));
    }
    FCodedBitmap->Unmap(dst);
  }
  pic_bitmap->Unmap(src);
}

void TWavelet::EnsureSourcePlanes() {
  const TSourceFrom from = FSourceFrom;
  FSourceFrom = TSourceFrom::Planes;
  const Integer w = FSourceWidth, h = FSourceHeight;
  const size_t n = static_cast<size_t>(w) * static_cast<size_t>(h);
  if (from == TSourceFrom::Planes) return;
  // A depth-0 decode leaves the planes unsized until something reads them.
  if (from == TSourceFrom::Stream) GrowRGBTo(n);
  if (BufSizeRGB < n) return;
  if (from == TSourceFrom::Pixels) {
    TBitmap* pixels = FCodedInSource ? pic_bitmap.get() : FCodedBitmap.get();
    TBitmapData data;
    if (!pixels || !pixels->Map(TMapAccess::Read, data)) return;
    for (Integer y = 0; y < h; ++y) {
      const auto* row = static_cast<const uint32_t*>(data.GetScanline(y));
      const size_t base = static_cast<size_t>(y) * static_cast<size_t>(w);
      for (Integer x = 0; x < w; ++x) {
        const uint32_t p = row[x];
        pic_oBMPr[base + x] = (p >> 16) & 0xFF;
        pic_oBMPg[base + x] = (p >> 8) & 0xFF;
        pic_oBMPb[base + x] = p & 0xFF;
      }
    }
    pixels->Unmap(data);
  } else {
    EnsureStreamPlanes();
    WaveletSynthesiseRGB(FStreamQ[0].data(), FStreamQ[1].data(), FStreamQ[2].data(), FStreamTables[0].data(),
                         FStreamTables[1].data(), FStreamTables[2].data(), pic_oBMPr.data(), pic_oBMPg.data(),
                         pic_oBMPb.data(), w, h);
  }
}

bool TWavelet::DecodeDepth0(TStream* Stream) {
  const Integer w = pic_width, h = pic_height;
  // The planes of the other paths (about 15 of the frame's size) are sized
  // only when something reads them (EnsureQuantPlanes, EnsureSourcePlanes):
  // a receiver never does, and sizing them zero-fills hundreds of megabytes.
  // The stream's image is kept apart: it stands in for the decoded source
  // planes until something reads those.
  if (!FStreamImage) FStreamImage = std::make_unique<THWLRowDecoder>();
  FStreamQMade = false;
  // A memory stream's bytes are decoded where they lie, for this call only:
  // the image is kept for the planes made later, so what of it is still
  // needed becomes the decoder's own before returning.
  struct TDetach {
    THWLRowDecoder& Image;
    ~TDetach() { Image.Detach(); }
  } detach{*FStreamImage};
  if (!FStreamImage->ReadInPlace(Stream)) {
    // Not reached: the caller checked the whole image is there.
    if (FSourceFrom == TSourceFrom::Stream) FSourceFrom = TSourceFrom::Planes;
    return false;
  }
  for (int p = 0; p < 3; ++p) {
    FStreamTables[p].resize(kTableLength);
    const std::span<const double> table = FStreamImage->Table(p);
    std::copy(table.begin(), table.end(), FStreamTables[p].begin());
  }
  std::copy(FStreamTables[0].begin(), FStreamTables[0].end(), pic_quantfactorr.begin());
  std::copy(FStreamTables[1].begin(), FStreamTables[1].end(), pic_quantfactorg.begin());
  std::copy(FStreamTables[2].begin(), FStreamTables[2].end(), pic_quantfactorb.begin());
  FSourceFrom = TSourceFrom::Stream;
  FSourceWidth = w;
  FSourceHeight = h;
  // Decoded and coded again at the finest setting, as ReCalcHWL does.
  SetBest();
  const int32_t bits[3] = {pic_quantbitsy, pic_quantbitsu, pic_quantbitsv};
  TBitmapData data;
  const bool mapped = FBitmapHWL->Map(TMapAccess::Write, data);
  if (mapped && data.Width == w && data.Height == h) {
    // Shown straight from the stream's rows; the coefficient planes serve
    // as the decode's scratch, and the quantised and result planes are made
    // only if something reads them.
    const size_t scratch = WaveletRecodeScratchLength(w, h);
    for (auto* p : {&pic_oHWLr, &pic_oHWLg, &pic_oHWLb}) Grow(*p, scratch);
    TWaveletExtremes extremes;
    WaveletRecodePixels(*FStreamImage, FStreamTables[0].data(), FStreamTables[1].data(),
                        FStreamTables[2].data(), pic_oHWLr.data(), pic_oHWLg.data(), pic_oHWLb.data(), w, h,
                        bits, extremes, pic_quantfactorr.data(), pic_quantfactorg.data(),
                        pic_quantfactorb.data(), static_cast<uint8_t*>(data.Data), data.Pitch);
    std::copy_n(bits, 3, FStreamBits);
    FPending = {true, w, h, 0, 24, true};
    FBitmapHWL->Unmap(data);
    if (FBitmapHWLKox) FBitmapHWLKox->AssignBitmap(FBitmapHWL.get());
    return true;
  }
  if (mapped) FBitmapHWL->Unmap(data);
  GrowRGB();
  QuantiseDepth0(RecodeStreamPlanes(w, h, pic_eps));
  if (mapped) copyBitmap();
  return true;
}

void TWavelet::EnsureStreamPlanes() {
  if (FStreamQMade || !FStreamImage) return;
  FStreamQMade = true;
  const HWL_Header& header = FStreamImage->Header();
  const size_t n = static_cast<size_t>(header.width) * header.height;
  for (auto& plane : FStreamQ) Grow(plane, n);
  FStreamImage->DecodePlanes({FStreamQ[0].data(), n}, {FStreamQ[1].data(), n}, {FStreamQ[2].data(), n});
}

TWaveletExtremes TWavelet::RecodeStreamPlanes(Integer Width, Integer Height, double Eps) {
  EnsureStreamPlanes();
  TWaveletExtremes extremes;
  WaveletRecodeRGB(FStreamQ[0].data(), FStreamQ[1].data(), FStreamQ[2].data(), FStreamTables[0].data(),
                   FStreamTables[1].data(), FStreamTables[2].data(), nullptr, nullptr, nullptr,
                   pic_oHWLr.data(), pic_oHWLg.data(), pic_oHWLb.data(), Width, Height, Eps, extremes);
  return extremes;
}

void TWavelet::EnsureQuantPlanes() {
  if (!FPending.QuantFromStream) return;
  FPending.QuantFromStream = false;
  const Integer w = FPending.Width, h = FPending.Height;
  GrowRGBTo(static_cast<size_t>(w) * static_cast<size_t>(h));
  const TWaveletExtremes extremes = RecodeStreamPlanes(w, h, 0.0);
  double* const tables[3] = {pic_quantfactorr.data(), pic_quantfactorg.data(), pic_quantfactorb.data()};
  int32_t* const planes[3] = {pic_qHWLr.data(), pic_qHWLg.data(), pic_qHWLb.data()};
  const double* const coef[3] = {pic_oHWLr.data(), pic_oHWLg.data(), pic_oHWLb.data()};
  for (int p = 0; p < 3; ++p) {
    WaveletQuantKnownGS(coef[p], planes[p], w, h, FStreamBits[p], extremes.Min[p], extremes.Max[p],
                        tables[p]);
  }
}

TKoxBitmap* TWavelet::GetBitmapHWL() {
  if (!FBitmapHWLKox) FBitmapHWLKox = std::make_unique<TKoxBitmap>(FBitmapHWL.get());
  return FBitmapHWLKox.get();
}

void TWavelet::ReCalcHWL() {
  Analyse();
  Synthesise();
}

void TWavelet::Analyse() {
  EnsureSourcePlanes();
  const Integer w = pic_width, h = pic_height, d = pic_subdivisiondepth;
  if (pic_bpp == 24) {
    GrowRGB();
    WaveletRGB(pic_oBMPr.data(), pic_oBMPg.data(), pic_oBMPb.data(), pic_oHWLr.data(), pic_oHWLg.data(),
               pic_oHWLb.data(), w, h, w, h, d, pic_HWLr.data());
    WaveletZeroOutGS(pic_oHWLr.data(), pic_eps, 0, w, h, d);
    WaveletZeroOutGS(pic_oHWLg.data(), pic_eps, 1, w, h, d);
    WaveletZeroOutGS(pic_oHWLb.data(), pic_eps, 2, w, h, d);
    WaveletQuantRGB(pic_oHWLr.data(), pic_oHWLg.data(), pic_oHWLb.data(), pic_qHWLr.data(), pic_qHWLg.data(),
                    pic_qHWLb.data(), w, h, d, pic_quantfactorr.data(), pic_quantfactorg.data(),
                    pic_quantfactorb.data(), pic_quantbitsy, pic_quantbitsu, pic_quantbitsv);
  } else {
    GrowGS();
    WaveletGS(pic_oBMP.data(), pic_oHWL.data(), w, h, w, h, d, pic_HWL.data());
    WaveletZeroOutGS(pic_oHWL.data(), pic_eps, 0, w, h, d);
    WaveletQuantGS(pic_oHWL.data(), pic_qHWL.data(), w, h, d, pic_quantbitsy, pic_quantfactor.data());
  }
  FPending = {true, w, h, d, pic_bpp};
}

void TWavelet::Synthesise() {
  EnsureQuantPlanes();
  if (!FPending.Active) return;
  FPending.Active = false;
  const Integer w = FPending.Width, h = FPending.Height, d = FPending.Depth;
  if (FPending.Bpp == 24) {
    DeWaveletQuantRGB(pic_qHWLr.data(), pic_qHWLg.data(), pic_qHWLb.data(), pic_HWLr.data(), pic_HWLg.data(),
                      pic_HWLb.data(), w, h, d, pic_quantfactorr.data(), pic_quantfactorg.data(),
                      pic_quantfactorb.data());
    DeWaveletRGB(pic_HWLr.data(), pic_HWLg.data(), pic_HWLb.data(), pic_BMPr.data(), pic_BMPg.data(),
                 pic_BMPb.data(), w, h, w, h, d, pic_oHWLr.data());
  } else {
    DeWaveletQuantGS(pic_qHWL.data(), pic_HWL.data(), w, h, d, pic_quantfactor.data());
    DeWaveletGS(pic_HWL.data(), pic_BMP.data(), w, h, w, h, d, pic_oHWL.data());
  }
}

void TWavelet::copyBitmap() {
  Synthesise();
  ReLoadHWL();
  TBitmapData data;
  if (!FBitmapHWL->Map(TMapAccess::Write, data)) return;
  const bool colour = pic_bpp == 24;
  if (colour) {
    GrowRGB();
  } else {
    GrowGS();
  }
  for (Integer y = 0; y < pic_height; ++y) {
    auto* row = static_cast<uint32_t*>(data.GetScanline(y));
    const size_t base = static_cast<size_t>(y) * static_cast<size_t>(pic_width);
    for (Integer x = 0; x < pic_width; ++x) {
      // Opaque: with alpha 0 the picture would vanish once painted.
      if (colour) {
        row[x] = OpaquePixel(HWLSampleToByte(pic_BMPr[base + x]), HWLSampleToByte(pic_BMPg[base + x]),
                             HWLSampleToByte(pic_BMPb[base + x]));
      } else {
        const uint8_t v = HWLSampleToByte(pic_BMP[base + x]);
        row[x] = OpaquePixel(v, v, v);
      }
    }
  }
  FBitmapHWL->Unmap(data);
  if (FBitmapHWLKox) FBitmapHWLKox->AssignBitmap(FBitmapHWL.get());
}

void TWavelet::ReLoadHWL() {
  if (FBitmapHWL->Width() != pic_width || FBitmapHWL->Height() != pic_height) {
    FBitmapHWL->SetSize(pic_width, pic_height);
  }
}

void TWavelet::ReLoad() {
  pic_width = pic_bitmap->Width();
  pic_height = pic_bitmap->Height();
  bool grey = true;
  TBitmapData data;
  if (pic_bitmap->Map(TMapAccess::Read, data)) {
    for (Integer y = 0; y < data.Height && grey; ++y) {
      const auto* row = static_cast<const uint32_t*>(data.GetScanline(y));
      for (Integer x = 0; x < data.Width; ++x) {
        const uint32_t p = row[x];
        if ((p & 0xFF) != ((p >> 8) & 0xFF) || (p & 0xFF) != ((p >> 16) & 0xFF)) {
          grey = false;
          break;
        }
      }
    }
    pic_bitmap->Unmap(data);
  }
  pic_bpp = grey ? 8 : 24;
  getMaxSubdivisionDepth();
  if (grey) {
    GrowGS();
  } else {
    GrowRGB();
  }
  ReadSourcePixels();
  ReLoadHWL();
  pic_subdivisiondepth = MaxSubdivisionSpin;
  pic_eps = 25;
  pic_quantbitsy = 6;
  pic_quantbitsu = 8;
  pic_quantbitsv = 8;
}

void TWavelet::LoadFileBMP(const std::string& Filename) {
  if (!init_dirty_flag) return;
  pic_eps = 25;
  pic_quantbitsy = 6;
  pic_quantbitsu = 8;
  pic_quantbitsv = 8;
  KeepCodedPixels();
  pic_bitmap->LoadFromFile(Filename);
  ReLoad();
  pic_subdivisiondepth = 3;
  ReLoadHWL();
  init_dirty_flag = false;
}

bool TWavelet::OpenHWL(const std::string& Filename) {
  HWL_Header header;
  ReadHeaderHWL(Filename, header);
  if (!HWLHeaderValid(header)) return false;
  // A short file raises as the plane reader would, but before anything is
  // sized for the planes its header promises.
  if (TFileStream(Filename, fmOpenRead | fmShareDenyWrite).Size() < HWLImageSize(header))
    throw EReadError("HWL file ends early: " + Filename);
  ApplyHeader(header);
  Synthesise();

  if (!DecodePlanes([&Filename](auto... Planes) { return ReadHWL(Filename, Planes...); })) return false;
  getMaxSubdivisionDepth();
  ReLoadHWL();
  ReCalcHWL();
  copyBitmap();
  return true;
}

bool TWavelet::SaveHWL(const std::string& Filename) {
  EnsureQuantPlanes();
  const size_t n = PlaneLength();
  if (pic_bpp == 24) {
    if (BufSizeRGB < n) return false;
    return WriteHWL(Filename, {pic_qHWLr.data(), n}, {pic_qHWLg.data(), n}, {pic_qHWLb.data(), n}, pic_width,
                    pic_height, pic_bpp, pic_subdivisiondepth, pic_quantfactorr, pic_quantfactorg,
                    pic_quantfactorb, pic_quantbitsy, pic_quantbitsu, pic_quantbitsv);
  }
  if (BufSizeGS < n) return false;
  return WriteHWL(Filename, {pic_qHWL.data(), n}, {}, {}, pic_width, pic_height, pic_bpp,
                  pic_subdivisiondepth, pic_quantfactor, {}, {}, pic_quantbitsy, pic_quantbitsu,
                  pic_quantbitsv);
}

}  // namespace kelvora
