// The image wrapper: the one place where the suite turns JPEG bytes into a
// frame and a frame into JPEG bytes, through libjpeg, the IJL library or the
// framework's codecs, chosen once when the wrapper is made. A wrapper is used
// by one thread at a time (its owner's decoding or sending thread).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "rtl/System.h"

namespace kelvora {

class TBitmap;
class TKoxBitmap;
class TStream;

enum TKoCoderType : uint8_t { koctAuto, koctStandart, koctLibJpeg, koctIntelJpeg, koctImgDecmp };

class TKoImageWrapper : public TObject {
public:
  // Empty bitmap; coder by availability: libjpeg, then IJL, then the framework's.
  TKoImageWrapper();
  ~TKoImageWrapper() override;

  // Owned by the wrapper: loads fill it and saves read it when no other
  // bitmap is given.
  TKoxBitmap* GetBitmap() { return FBitmap.get(); }

  TKoCoderType CoderType() const { return FCoderType; }
  // Chooses the coders for Value among those available (an unavailable one
  // falls back to the framework's codecs).
  void SetCoderType(TKoCoderType Value);

  static bool IsLibJpegAvailable();
  static bool IsIntelJpegAvailable();
  static bool IsImgDecmpAvailable() { return false; }

  // Decodes the image at the stream's position into ABitmap (nil: the own
  // bitmap). Size below 1 means the rest of the stream. Where the stream is
  // left: libjpeg, where its 4096-byte reads stopped; IJL, at the position +
  // Size; the framework's codecs, after the bytes they took.
  [[nodiscard]] bool LoadFromStream(TStream* Stream, Integer Size, TKoxBitmap* ABitmap = nullptr);
  // Encodes Bmp (nil: the own bitmap) as JPEG at the stream's position.
  // Under IJL a failure raises EWriteError instead of returning False.
  [[nodiscard]] bool SaveToStream(TStream* Stream, TBitmap* Bmp, Integer Quality);
  [[nodiscard]] bool LoadFromFile(const std::string& SrcFile, TKoxBitmap* ABitmap = nullptr);
  [[nodiscard]] bool SaveToFile(const std::string& DstFile, TBitmap* Bmp, Integer Quality);

  // The coders in use for loading and saving (koctStandart, koctLibJpeg or
  // koctIntelJpeg; always the same one).
  TKoCoderType CurCoderTypeL = koctStandart;
  TKoCoderType CurCoderTypeS = koctStandart;
  // Latched when a load failed, or when libjpeg completed a damaged image
  // (a cut or corrupt frame: the load still succeeds); the owner clears it.
  bool IsImgError = false;

private:
  bool LoadWithIJL(TStream* Stream, int64_t Size, TKoxBitmap* Target);
  bool SaveOwnBitmapWithLibJpeg(TStream* Stream, Integer Quality);

  std::unique_ptr<TKoxBitmap> FBitmap;
  TKoCoderType FCoderType = koctAuto;
};

// Decodes any image the framework's codecs read (JPEG, PNG, BMP ...) into
// Bitmap. At position 0 the whole stream is decoded; elsewhere Size bytes
// from the position (Size 0: the rest), which raises EReadError when the
// stream is shorter. An undecodable image leaves Bitmap empty.
bool FMLoadImgFromStream(TStream* Stream, Integer Size, TKoxBitmap* Bitmap);

}  // namespace kelvora
