// TWavelet, the codec object of the HWL format: encodes a framework bitmap at a
// quality into an HWL stream and decodes streams into a display bitmap. One
// object is used by one thread at a time (a sender's or a decoder's thread).
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "fmx/Graphics.h"
#include "foundation/fmxZkoBitmap.h"
#include "rtl/Classes.h"

namespace kelvora {

struct HWL_Header;
class THWLRowDecoder;
struct TWaveletExtremes;

class TWavelet : public TObject {
public:
  TWavelet();
  ~TWavelet() override;

  // Copies Image into the source bitmap, enlarged by one column and one row
  // (copies of the image's last column and row); the enlarged size is what
  // gets coded. nil counts as an empty image; an image too large to code is
  // not copied.
  void SetSourceImage(TBitmap* Image);
  // Deepest transform the size allows, threshold 25, bits 6 / 8 / 8.
  void SetDefault();
  // Depth 0, threshold 0, 8 bits everywhere.
  void SetBest();
  // Maps 0..100 onto threshold, depth and bits; reads back as 100 - threshold.
  void SetCompressionQuality(Integer Value);
  Integer GetCompressionQuality() const;
  Integer CompressionQuality() const { return GetCompressionQuality(); }

  // Encodes the source bitmap as one HWL image at the stream's position.
  // False, with nothing written, when the source is narrower or lower than 2
  // or wider or higher than 3000, or the parameters are not set.
  [[nodiscard]] bool WriteHWLToStream(TStream* Stream);
  // Decodes one HWL image from the stream's position into BitmapHWL. False
  // when fewer than 39 bytes remain (nothing changes), or when the header is
  // refused or the stream holds less than the whole image it announces (the
  // stream is left after the header, nothing else changes, nothing is
  // allocated).
  [[nodiscard]] bool ReadHWLFromStream(TStream* Stream);

  // The last coded or decoded image. Owned by the codec.
  TBitmap* BitmapHWL() const { return FBitmapHWL.get(); }
  // The same as a frame, made on first use and refreshed by every decode.
  // Owned by the codec.
  TKoxBitmap* GetBitmapHWL();

  // Loads a picture file as the source (only once per codec object); raises
  // the framework's loading error.
  void LoadFileBMP(const std::string& Filename);
  // Opens an HWL file as the source and decodes it into BitmapHWL. A missing
  // or short file raises; a refused image gives False.
  [[nodiscard]] bool OpenHWL(const std::string& Filename);
  // Saves the current quantised planes; False when they describe no valid
  // image. Raises when the file cannot be created.
  [[nodiscard]] bool SaveHWL(const std::string& Filename);

  // Steps of the operations above.
  void ReLoad();
  void ReLoadHWL();
  void ReCalcHWL();
  void copyBitmap();

private:
  void getMaxSubdivisionDepth();
  // Takes size, depth and quantisation of a checked header and sizes the
  // result bitmap for it.
  void ApplyHeader(const HWL_Header& Header);
  void GrowGS();
  void GrowRGB();
  // GrowRGB for planes of N values.
  void GrowRGBTo(size_t N);
  size_t PlaneLength() const { return static_cast<size_t>(pic_width) * static_cast<size_t>(pic_height); }
  // Source bitmap pixels into the source planes (grey: byte 0 only).
  void ReadSourcePixels();
  // The two halves of ReCalcHWL: source planes to quantised planes, and
  // quantised planes back to result planes. Encoding runs only the first and
  // leaves the second to the first copyBitmap that needs it.
  void Analyse();
  void Synthesise();
  // Reads quantised planes and band factors from a stream or a file.
  using TPlaneReader = std::function<bool(std::span<int32_t>, std::span<int32_t>, std::span<int32_t>,
                                          std::span<Double>, std::span<Double>, std::span<Double>)>;
  // Grows the planes for the applied header, fills them through Read, then
  // dequantises and synthesises them into the source planes. False when Read
  // fails.
  bool DecodePlanes(const TPlaneReader& Read);
  // Depth-0 colour fast paths: source bitmap to quantised planes (Analyse
  // from the bitmap), and a whole decode (DecodePlanes, SetBest, ReCalcHWL,
  // copyBitmap), each with the results of those steps.
  void AnalysePixelsDepth0();
  void QuantiseDepth0(const TWaveletExtremes& Extremes);
  bool DecodeDepth0(TStream* Stream);
  // The kept stream planes decoded and analysed again at depth 0 into the
  // coefficient planes; the band extremes of that analysis.
  TWaveletExtremes RecodeStreamPlanes(Integer Width, Integer Height, double Eps);

  // Size, depth and bpp of quantised planes whose result planes are still to
  // be made. QuantFromStream: a depth-0 decode showed its picture without
  // making the quantised planes; they are made from the stream's planes when
  // first read (every other writer of the planes resets the flag).
  struct TPendingSynthesis {
    bool Active = false;
    Integer Width = 0, Height = 0, Depth = 0, Bpp = 0;
    bool QuantFromStream = false;
  };
  TPendingSynthesis FPending;
  void EnsureQuantPlanes();

  // Where the source planes (pic_oBMP...) come from when next read. The fast
  // paths do not fill them (nothing reads them in a frame); ReCalcHWL makes
  // them from the pixels last coded or from the quantised planes of the
  // stream last decoded.
  enum class TSourceFrom { Planes, Pixels, Stream };
  TSourceFrom FSourceFrom = TSourceFrom::Planes;
  Integer FSourceWidth = 0, FSourceHeight = 0;
  // The pixels last coded: in the source bitmap until it changes
  // (FCodedInSource), then in FCodedBitmap. SetSourceImage swaps the two
  // bitmaps rather than copy a frame.
  bool FCodedInSource = false;
  std::unique_ptr<TBitmap> FCodedBitmap;
  // Copies the pixels last coded out of the source bitmap, if they are there,
  // before something changes it in place.
  void KeepCodedPixels();
  // Zero masks of the quantised planes, made by the depth-0 encode for the
  // coder; valid only between that encode and its write.
  std::vector<uint64_t> FZeroMasks[3];
  bool FZeroMasksValid = false;
  // The image of the last depth-0 decode, decoded a row at a time as the
  // decode needs its rows; its quantised planes (FStreamQ) are made from it
  // only when something reads them (EnsureStreamPlanes).
  std::unique_ptr<THWLRowDecoder> FStreamImage;
  bool FStreamQMade = false;
  void EnsureStreamPlanes();
  std::vector<int32_t> FStreamQ[3];
  std::vector<Double> FStreamTables[3];
  int32_t FStreamBits[3] = {8, 8, 8};  // bits of the quantised planes a decode left to make
  void EnsureSourcePlanes();

  bool init_dirty_flag = true;
  Integer MaxSubdivisionSpin = 0;
  size_t BufSizeGS = 0;
  size_t BufSizeRGB = 0;
  Integer pic_height = 1;
  Integer pic_width = 1;
  Integer pic_bpp = 24;
  Integer pic_subdivisiondepth = 0;
  Double pic_eps = 0;
  Integer pic_quantbitsy = 0;
  Integer pic_quantbitsu = 0;
  Integer pic_quantbitsv = 0;
  // Band factors: depth + 2 entries, so room for depth 16.
  std::vector<Double> pic_quantfactor, pic_quantfactorr, pic_quantfactorg, pic_quantfactorb;
  // Double planes: o = source, plain = result (grey; R, G, B).
  std::vector<Double> pic_oBMP, pic_BMP;
  std::vector<Double> pic_oBMPr, pic_BMPr, pic_oBMPg, pic_BMPg, pic_oBMPb, pic_BMPb;
  // Coefficients (o) and dequantised coefficients: grey; Y (r), U (g), V (b).
  // Whichever set is idle serves the transforms as scratch.
  std::vector<Double> pic_oHWL, pic_HWL;
  std::vector<Double> pic_oHWLr, pic_HWLr, pic_oHWLg, pic_HWLg, pic_oHWLb, pic_HWLb;
  // Quantised planes: grey; Y, U, V.
  std::vector<int32_t> pic_qHWL, pic_qHWLr, pic_qHWLg, pic_qHWLb;
  std::unique_ptr<TBitmap> pic_bitmap;
  std::unique_ptr<TKoxBitmap> FBitmapHWLKox;
  std::unique_ptr<TBitmap> FBitmapHWL;
};

}  // namespace kelvora
