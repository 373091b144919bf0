// The image wrapper; see the header. On the libjpeg road frames are decoded
// straight into the frame's buffer and encoded straight from it: the
// framework bitmap bound to the frame is refreshed only when someone asks for
// it (the buffer is marked as the newer side), so a decode costs no copy.
#include "imaging/fmxZkoImg.h"

#include <algorithm>
#include <cstring>

#include "fmx/Graphics.h"
#include "foundation/fmxZkoBitmap.h"
#include "imaging/fmxZko_IJL.h"
#include "imaging/fmxZko_libJPEG_IO.h"
#include "rtl/Classes.h"

namespace kelvora {

namespace {

// The libjpeg reader's target: the frame's own buffer, sized to the image.
uint8_t* PrepareFrame(void* Context, int32_t Width, int32_t Height, ptrdiff_t* Stride) {
  auto* frame = static_cast<TKoxBitmap*>(Context);
  try {
    frame->SetSize(Width, Height);
  } catch (...) {
    return nullptr;
  }
  if (frame->Data.empty()) return nullptr;
  frame->ModifiedData = true;
  *Stride = frame->BytesPerLine();
  return reinterpret_cast<uint8_t*>(frame->Data.data());
}

bool ReadFrame(TStream* Stream, TKoxBitmap* Target) {
  return ReadJpegStreamToPixels(Stream, {Target, PrepareFrame}, false);
}

// A frame whose framework bitmap was drawn on since the two were in step
// takes those pixels first, so a save encodes what its framework bitmap shows.
void TakeFrameworkChanges(TKoxBitmap* Frame) {
  if (Frame->Modified && !Frame->ModifiedData) Frame->UpdateData();
}

// The frame's pixels as a surface for the framework's codecs.
void FrameToSurface(TKoxBitmap* Frame, TBitmapSurface& Surface) {
  TakeFrameworkChanges(Frame);
  Surface.SetSize(Frame->Width(), Frame->Height(), TPixelFormat::BGRA);
  const size_t rowBytes = size_t(Frame->BytesPerLine());
  for (Integer y = 0; y < Frame->Height(); ++y)
    std::memcpy(Surface.Scanline(y), Frame->ScanLine(y), rowBytes);
}

// Bmp when given, else the wrapper's own frame, as a surface for the codecs.
void ToSurface(TBitmap* Bmp, TKoxBitmap* Frame, TBitmapSurface& Surface) {
  if (Bmp)
    Surface.Assign(Bmp);
  else
    FrameToSurface(Frame, Surface);
}

}  // namespace

TKoImageWrapper::TKoImageWrapper() : FBitmap(std::make_unique<TKoxBitmap>()) { SetCoderType(koctAuto); }

TKoImageWrapper::~TKoImageWrapper() = default;

void TKoImageWrapper::SetCoderType(TKoCoderType Value) {
  FCoderType = Value;
  CurCoderTypeL = CurCoderTypeS = koctStandart;
  if ((Value == koctAuto || Value == koctLibJpeg) && IsLibJpegAvailable()) {
    CurCoderTypeL = CurCoderTypeS = koctLibJpeg;
  } else if ((Value == koctAuto || Value == koctIntelJpeg) && IsIntelJpegAvailable()) {
    CurCoderTypeL = CurCoderTypeS = koctIntelJpeg;
  }
}

bool TKoImageWrapper::IsLibJpegAvailable() { return libJPEG_InitDone(); }

bool TKoImageWrapper::IsIntelJpegAvailable() { return IsIJL(); }

bool TKoImageWrapper::LoadFromStream(TStream* Stream, Integer Size, TKoxBitmap* ABitmap) {
  TKoxBitmap* target = ABitmap ? ABitmap : FBitmap.get();
  if (Stream == nullptr) return false;
  // Every failed load latches IsImgError, and so does a damaged image that
  // libjpeg completed with made-up rows (it still counts as loaded): the
  // camera reconnects after a run of them.
  if (CurCoderTypeL == koctLibJpeg) {
    const bool ok = ReadFrame(Stream, target);
    if (!ok || libJPEG_LastDataDamaged()) IsImgError = true;
    return ok;
  }
  if (CurCoderTypeL == koctIntelJpeg) {
    try {
      const int64_t size = Size < 1 ? Stream->Size() - Stream->Position() : Size;
      return LoadWithIJL(Stream, size, target);
    } catch (...) {
      IsImgError = true;
      return false;
    }
  }
  try {
    const int64_t size = Size < 1 ? Stream->Size() - Stream->Position() : Size;
    (void)FMLoadImgFromStream(Stream, static_cast<Integer>(std::clamp<int64_t>(size, 0, INT32_MAX)), target);
    target->UpdateBitmap();
    const bool ok = target->Width() != 0;
    if (!ok) IsImgError = true;
    return ok;
  } catch (...) {
    IsImgError = true;
    return false;
  }
}

bool TKoImageWrapper::LoadWithIJL(TStream* Stream, int64_t Size, TKoxBitmap* Target) {
  const int64_t p = Stream->Position();
  const int64_t available = std::max<int64_t>(0, Stream->Size() - p);
  // Size comes from the caller's framing; never read past the stream's end.
  const int64_t count = std::clamp<int64_t>(Size, 0, available);
  bool ok = false;
  if (auto* memory = dynamic_cast<TCustomMemoryStream*>(Stream)) {
    ok = LoadBmpFromJpegInMemory(Target, static_cast<const uint8_t*>(memory->Memory()) + p, count, true,
                                 ijlFullSize);
  } else {
    TMemoryStream temp;
    if (count > 0) temp.CopyFrom(Stream, count);
    ok = LoadBmpFromJpegInMemory(Target, temp.Memory(), temp.Size(), true, ijlFullSize);
  }
  IsImgError = IsImgError || !ok;
  Stream->SetPosition(p + Size);
  return ok;
}

bool TKoImageWrapper::SaveOwnBitmapWithLibJpeg(TStream* Stream, Integer Quality) {
  TKoxBitmap* frame = FBitmap.get();
  TakeFrameworkChanges(frame);
  return WriteJpegStreamFromPixels(reinterpret_cast<const uint8_t*>(frame->Data.data()), frame->Width(),
                                   frame->Height(), frame->BytesPerLine(), Stream, Quality, "");
}

bool TKoImageWrapper::SaveToStream(TStream* Stream, TBitmap* Bmp, Integer Quality) {
  if (Stream == nullptr) return false;
  if (CurCoderTypeS == koctLibJpeg)
    return Bmp ? WriteJpegStream(Bmp, Stream, Quality, "") : SaveOwnBitmapWithLibJpeg(Stream, Quality);
  if (CurCoderTypeS == koctIntelJpeg) {
    if (Bmp == nullptr) return SaveBmpToJpegStream(FBitmap.get(), Stream, Quality);
    TKoxBitmap temp(Bmp);
    return SaveBmpToJpegStream(&temp, Stream, Quality);
  }
  try {
    TBitmapSurface surface;
    ToSurface(Bmp, FBitmap.get(), surface);
    Stream->SetSize(Stream->Position());
    TBitmapCodecSaveParams params;
    params.Quality = Quality;
    return TBitmapCodecManager::SaveToStream(Stream, &surface, ".jpg", &params);
  } catch (...) {
    return false;
  }
}

bool TKoImageWrapper::LoadFromFile(const std::string& SrcFile, TKoxBitmap* ABitmap) {
  TKoxBitmap* target = ABitmap ? ABitmap : FBitmap.get();
  if (CurCoderTypeL == koctLibJpeg) {
    if (!IsLibJpegAvailable()) return false;
    try {
      TFileStream file(SrcFile, fmOpenRead | fmShareDenyWrite);
      return ReadFrame(&file, target);
    } catch (...) {
      return false;
    }
  }
  if (CurCoderTypeL == koctIntelJpeg)
    return LoadBmpFromJpegFile(target, SrcFile, true, ijlFullSize, false, nullptr);
  try {
    TBitmapSurface surface;
    if (!TBitmapCodecManager::LoadFromFile(SrcFile, &surface)) return false;
    target->AssignSurf(&surface);
    return true;
  } catch (...) {
    return false;
  }
}

bool TKoImageWrapper::SaveToFile(const std::string& DstFile, TBitmap* Bmp, Integer Quality) {
  if (CurCoderTypeS == koctLibJpeg) {
    if (Bmp) return WriteJpeg(Bmp, DstFile, Quality, "");
    if (!IsLibJpegAvailable()) return false;
    try {
      TFileStream file(DstFile, fmCreate);
      return SaveOwnBitmapWithLibJpeg(&file, Quality);
    } catch (...) {
      return false;
    }
  }
  if (CurCoderTypeS == koctIntelJpeg) {
    if (Bmp == nullptr) return SaveBmpToJpegFile(FBitmap.get(), DstFile, Quality);
    TKoxBitmap temp(Bmp);
    return SaveBmpToJpegFile(&temp, DstFile, Quality);
  }
  try {
    TBitmapSurface surface;
    ToSurface(Bmp, FBitmap.get(), surface);
    TBitmapCodecSaveParams params;
    params.Quality = Quality;
    return TBitmapCodecManager::SaveToFile(DstFile, &surface, &params);
  } catch (...) {
    return false;
  }
}

bool FMLoadImgFromStream(TStream* Stream, Integer Size, TKoxBitmap* Bitmap) {
  TBitmapSurface surface;
  bool ok = false;
  const int64_t position = Stream->Position();
  if (position > 0) {
    TMemoryStream copy;
    const int64_t count = Size == 0 ? Stream->Size() - position : Size;
    // CopyFrom reads the whole source for a count of 0; an empty rest is simply nothing.
    if (count > 0) copy.CopyFrom(Stream, count);
    copy.SetPosition(0);
    ok = TBitmapCodecManager::LoadFromStream(&copy, &surface);
  } else {
    ok = TBitmapCodecManager::LoadFromStream(Stream, &surface);
  }
  Bitmap->AssignSurf(&surface);
  return ok;
}

}  // namespace kelvora
