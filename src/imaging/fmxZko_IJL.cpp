// IJL binding and its frame routines; see the header. Each routine runs one
// library record from ijlInit to ijlFree (TIjlRecord), also when a frame
// operation raises on the way.
#include "imaging/fmxZko_IJL.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <new>
#include <shared_mutex>

#include "fmx/Types.h"
#include "foundation/fmxZkoBitmap.h"
#include "foundation/fmxZkoType.h"
#include "imaging/fmxZko_libJPEG_IO.h"
#include "rtl/Classes.h"

namespace kelvora {

void* ijlDLL = nullptr;
TijlInit ijlInit = nullptr;
TijlFree ijlFree = nullptr;
TijlRead ijlRead = nullptr;
TijlWrite ijlWrite = nullptr;
TijlErrorStr ijlErrorStr = nullptr;
TijlGetLibVersion ijlGetLibVersion = nullptr;

namespace {

// ijlLoadDll and shut-down hold it exclusively, TKoxIjlUse shared: the
// handle and the entry points are guarded by it.
std::shared_mutex gLoadLock;
thread_local int tUseDepth = 0;  // this thread's nested TKoxIjlUse

void UnbindLocked() {
  ijlInit = nullptr;
  ijlFree = nullptr;
  ijlRead = nullptr;
  ijlWrite = nullptr;
  ijlErrorStr = nullptr;
  ijlGetLibVersion = nullptr;
  if (ijlDLL != nullptr) KoxFreeLibrary(ijlDLL);
  ijlDLL = nullptr;
}

// One zeroed library record, initialised for the life of this object.
class TIjlRecord {
public:
  TIjlRecord() { FReady = ijlInit(&P) == IJL_OK; }
  ~TIjlRecord() {
    if (FReady) ijlFree(&P);
  }
  TIjlRecord(const TIjlRecord&) = delete;
  TIjlRecord& operator=(const TIjlRecord&) = delete;
  bool Ready() const { return FReady; }

  TJPEG_CORE_PROPERTIES P{};

private:
  bool FReady = false;
};

struct TFreeDeleter {
  void operator()(void* p) const { std::free(p); }
};

constexpr int kBuffReads[] = {IJL_JBUFF_READWHOLEIMAGE, IJL_JBUFF_READONEHALF, IJL_JBUFF_READONEQUARTER,
                              IJL_JBUFF_READONEEIGHTH};
constexpr int kFileReads[] = {IJL_JFILE_READWHOLEIMAGE, IJL_JFILE_READONEHALF, IJL_JFILE_READONEQUARTER,
                              IJL_JFILE_READONEEIGHTH};

// A one-channel DIB of Count grey bytes at the front of Buffer becomes Count
// B, G, R triples, in place (back to front, so no value is overwritten unread).
void ExpandGrey(uint8_t* Buffer, int64_t Count) {
  for (int64_t i = Count - 1; i >= 0; --i) {
    const uint8_t g = Buffer[i];
    Buffer[3 * i] = g;
    Buffer[3 * i + 1] = g;
    Buffer[3 * i + 2] = g;
  }
}

// The whole read once the parameters are in Rec: W x H is the region to read
// at full size. DIBColor is the colour given for the DIB.
bool ReadWholeImage(TKoxBitmap* Bmp, TIjlRecord& Rec, int64_t W, int64_t H, bool OwnChannels, TIJLScale Scale,
                    int IoType, int32_t DIBColor3, int32_t DIBColor1) {
  // Sizes come from the file or the peer: bound them before allocating.
  if (W <= 0 || H <= 0 || W > KoxMaxJpegSide || H > KoxMaxJpegSide || W * H > KoxMaxJpegPixels) return false;
  const int64_t n = int64_t(1) << Scale;
  W = (W + n - 1) / n;
  H = (H + n - 1) / n;
  const int32_t channels = Rec.P.JPGChannels;
  if (channels != 1 && channels != 3) return false;
  const int32_t dibChannels = OwnChannels ? channels : 3;

  Bmp->SetSize(static_cast<Integer>(W), static_cast<Integer>(H));
  std::unique_ptr<uint8_t[]> dib(new (std::nothrow) uint8_t[size_t(W * H * 3)]);
  if (!dib) return false;
  Rec.P.DIBWidth = static_cast<int32_t>(W);
  Rec.P.DIBHeight = -static_cast<int32_t>(H);
  Rec.P.DIBChannels = dibChannels;
  Rec.P.DIBColor = dibChannels == 3 ? DIBColor3 : DIBColor1;
  Rec.P.DIBPadBytes = 0;
  Rec.P.DIBBytes = dib.get();
  if (ijlRead(&Rec.P, IoType) < 0) return false;
  if (dibChannels == 1) ExpandGrey(dib.get(), W * H);
  Bmp->SetDIB24(dib.get());
  Bmp->ModifiedData = true;
  return true;
}

// Fills the record's DIB and JPEG fields for encoding Bmp from Dib.
void PrepareWrite(TIjlRecord& Rec, TKoxBitmap* Bmp, uint8_t* Dib, int32_t Quality) {
  Rec.P.DIBWidth = Bmp->Width();
  Rec.P.DIBHeight = -Bmp->Height();
  Rec.P.DIBChannels = 3;
  Rec.P.DIBColor = IJL_BGR;
  Rec.P.DIBPadBytes = 0;
  Rec.P.DIBBytes = Dib;
  Rec.P.JPGWidth = Bmp->Width();
  Rec.P.JPGHeight = Bmp->Height();
  Rec.P.JPGChannels = 3;
  Rec.P.JPGColor = IJL_YCBCR;
  Rec.P.jquality = Quality;
}

// The most bytes a baseline JPEG of W x H can take, which is the room the
// library must be given (it writes into fixed room and fails when it runs
// out): every 8 x 8 block of each of the three components at most 27 bits of
// DC and 63 x 26 bits of AC codes (1,665 bits), doubled for the zero byte
// stuffed after each 0xFF, over the picture padded to whole 16 x 16 blocks of
// any sampling; plus the markers and tables. The room is only reserved: what
// the encoder does not write is never touched.
int64_t JpegWorstCaseBytes(int64_t W, int64_t H) {
  const int64_t blocks = ((W + 15) / 16 * 2) * ((H + 15) / 16 * 2);
  constexpr int64_t kBlockBytes = 2 * ((27 + 63 * 26 + 7) / 8);
  constexpr int64_t kHeaderBytes = 4096;
  return blocks * 3 * kBlockBytes + kHeaderBytes;
}

// Encodes into Out from its position P: the stream is cut to P and the JPEG
// written there (nothing is written on failure). The library writes into
// room of the worst-case size, which is tens of megabytes at 1080p: that room
// is a fresh block never cleared, so only the pages the JPEG fills are ever
// touched; clearing it (as growing the stream would) cost more than the
// encode.
bool EncodeIntoMemory(TKoxBitmap* Bmp, TMemoryStream* Out, int32_t Quality) {
  TIjlRecord rec;
  if (!rec.Ready()) return false;
  std::unique_ptr<void, TFreeDeleter> dib(Bmp->GetDIB24());
  PrepareWrite(rec, Bmp, static_cast<uint8_t*>(dib.get()), Quality);
  const int64_t p = Out->Position();
  const int64_t room = JpegWorstCaseBytes(std::abs(int64_t(Bmp->Width())), std::abs(int64_t(Bmp->Height())));
  bool ok = false;
  try {
    auto jpeg = std::make_unique_for_overwrite<uint8_t[]>(static_cast<size_t>(room));
    rec.P.JPGFile = nullptr;
    rec.P.JPGBytes = jpeg.get();
    rec.P.JPGSizeBytes = static_cast<size_t>(room);
    ok = ijlWrite(&rec.P, IJL_JBUFF_WRITEWHOLEIMAGE) == IJL_OK;
    Out->SetSize(p);
    if (ok) Out->WriteBuffer(jpeg.get(), static_cast<int64_t>(rec.P.JPGSizeBytes));
  } catch (...) {
    ok = false;
    Out->SetSize(p);
  }
  Out->SetPosition(Out->Size());
  return ok;
}

// The library ships with the package in a private folder, "kelvora/" under
// the package's own folder (lib/kelvora/ of an install, where nothing else
// looks for it, since its name carries no version). A bare name is looked
// for there first, then beside the package (as Windows looks in the
// program's folder), then on the system's search path.
HMODULE LoadFromPackage(const std::string& FileName) {
  if (FileName.find('/') == std::string::npos) {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&ijlLoadDll), &info) && info.dli_fname) {
      const std::string package = info.dli_fname;
      const size_t slash = package.find_last_of('/');
      if (slash != std::string::npos) {
        const std::string folder = package.substr(0, slash + 1), file = KoxLibraryFileName(FileName);
        for (const std::string& path : {folder + "kelvora/" + file, folder + file})
          if (HMODULE h = KoxLoadLibrary(path)) return h;
      }
    }
  }
  return KoxLoadLibrary(FileName);
}

}  // namespace

TKoxIjlUse::TKoxIjlUse() {
  if (tUseDepth++ == 0) gLoadLock.lock_shared();
}

TKoxIjlUse::~TKoxIjlUse() {
  if (--tUseDepth == 0) gLoadLock.unlock_shared();
}

bool ijlLoadDll(const std::string& FileName) {
  std::unique_lock<std::shared_mutex> lock(gLoadLock);
  UnbindLocked();
  ijlDLL = LoadFromPackage(FileName);
  if (ijlDLL == nullptr) return false;
  ijlInit = reinterpret_cast<TijlInit>(KoxGetProcAddress(ijlDLL, "ijlInit"));
  ijlFree = reinterpret_cast<TijlFree>(KoxGetProcAddress(ijlDLL, "ijlFree"));
  ijlRead = reinterpret_cast<TijlRead>(KoxGetProcAddress(ijlDLL, "ijlRead"));
  ijlWrite = reinterpret_cast<TijlWrite>(KoxGetProcAddress(ijlDLL, "ijlWrite"));
  ijlErrorStr = reinterpret_cast<TijlErrorStr>(KoxGetProcAddress(ijlDLL, "ijlErrorStr"));
  ijlGetLibVersion = reinterpret_cast<TijlGetLibVersion>(KoxGetProcAddress(ijlDLL, "ijlGetLibVersion"));
  return ijlRead != nullptr && ijlWrite != nullptr;
}

bool IsIJL() { return IsIJL_(); }

bool IsIJL_() {
  TKoxIjlUse use;
  return ijlDLL != nullptr && ijlInit != nullptr && ijlFree != nullptr && ijlRead != nullptr &&
         ijlWrite != nullptr;
}

bool LoadBmpFromJpegInMemory(TKoxBitmap* Bmp, const void* Data, int64_t Size, bool OwnChannels,
                             TIJLScale Scale) {
  return LoadBmpFromJpegInMemory_(Bmp, Data, Size, OwnChannels, Scale);
}

bool LoadBmpFromJpegInMemory_(TKoxBitmap* Bmp, const void* Data, int64_t Size, bool OwnChannels,
                              TIJLScale Scale) {
  TKoxIjlUse use;
  if (Bmp == nullptr || Data == nullptr || Size <= 0 || !IsIJL_() || Scale > ijlEighth) return false;
  try {
    TIjlRecord rec;
    if (!rec.Ready()) return false;
    rec.P.JPGBytes = static_cast<uint8_t*>(const_cast<void*>(Data));
    rec.P.JPGSizeBytes = static_cast<size_t>(Size);
    if (ijlRead(&rec.P, IJL_JBUFF_READPARAMS) != IJL_OK) return false;
    return ReadWholeImage(Bmp, rec, rec.P.JPGWidth, rec.P.JPGHeight, OwnChannels, Scale, kBuffReads[Scale],
                          IJL_BGR, IJL_G);
  } catch (...) {
    return false;
  }
}

bool LoadBmpFromJpegFile(TKoxBitmap* Bmp, const std::string& FileName, bool OwnChannels, TIJLScale Scale,
                         bool Smooth, const TRect* Clip) {
  return LoadBmpFromJpegFile_(Bmp, FileName, OwnChannels, Scale, Smooth, Clip);
}

bool LoadBmpFromJpegFile_(TKoxBitmap* Bmp, const std::string& FileName, bool OwnChannels, TIJLScale Scale,
                          bool Smooth, const TRect* Clip) {
  TKoxIjlUse use;
  if (Bmp == nullptr || !IsIJL_() || Scale > ijlEighth) return false;
  try {
    std::error_code error;
    if (!std::filesystem::exists(FileName, error)) return false;
    TIjlRecord rec;
    if (!rec.Ready()) return false;
    rec.P.JPGFile = FileName.c_str();
    if (ijlRead(&rec.P, IJL_JFILE_READPARAMS) != IJL_OK) return false;
    int64_t w = rec.P.JPGWidth;
    int64_t h = rec.P.JPGHeight;
    if (Clip != nullptr) {
      const int32_t left = std::max<int32_t>(Clip->Left, 0);
      const int32_t top = std::max<int32_t>(Clip->Top, 0);
      const int32_t right = static_cast<int32_t>(std::min<int64_t>(Clip->Right, w));
      const int32_t bottom = static_cast<int32_t>(std::min<int64_t>(Clip->Bottom, h));
      if (right <= left || bottom <= top) return false;
      rec.P.jprops.roi = {left, top, right, bottom};
      w = right - left;
      h = bottom - top;
    }
    if (Smooth) rec.P.jprops.upsampling_type = IJL_TRIANGLE_FILTER;
    // This form names the DIB B, G, R whatever its channel count.
    return ReadWholeImage(Bmp, rec, w, h, OwnChannels, Scale, kFileReads[Scale], IJL_BGR, IJL_BGR);
  } catch (...) {
    return false;
  }
}

bool SaveBmpToJpegStream(TKoxBitmap* Bmp, TStream* Stream, int32_t Quality) {
  return SaveBmpToJpegStream_(Bmp, Stream, Quality);
}

bool SaveBmpToJpegStream_(TKoxBitmap* Bmp, TStream* Stream, int32_t Quality) {
  TKoxIjlUse use;
  bool ok = false;
  if (Bmp != nullptr && Stream != nullptr && IsIJL_()) {
    try {
      if (auto* memory = dynamic_cast<TMemoryStream*>(Stream)) {
        ok = EncodeIntoMemory(Bmp, memory, Quality);
      } else {
        // The library writes into memory; other streams get the bytes after.
        TMemoryStream temp;
        ok = EncodeIntoMemory(Bmp, &temp, Quality);
        if (ok) {
          Stream->WriteBuffer(temp.Memory(), temp.Size());
          Stream->SetSize(Stream->Position());
        }
      }
    } catch (...) {
      ok = false;
    }
  }
  if (!ok) throw EWriteError("Error writing JPEG to stream");
  return true;
}

bool SaveBmpToJpegFile(TKoxBitmap* Bmp, const std::string& FileName, int32_t Quality) {
  return SaveBmpToJpegFile_(Bmp, FileName, Quality);
}

bool SaveBmpToJpegFile_(TKoxBitmap* Bmp, const std::string& FileName, int32_t Quality) {
  TKoxIjlUse use;
  bool ok = false;
  if (Bmp != nullptr && IsIJL_()) {
    try {
      TIjlRecord rec;
      if (rec.Ready()) {
        std::unique_ptr<void, TFreeDeleter> dib(Bmp->GetDIB24());
        PrepareWrite(rec, Bmp, static_cast<uint8_t*>(dib.get()), Quality);
        rec.P.JPGFile = FileName.c_str();
        ok = ijlWrite(&rec.P, IJL_JFILE_WRITEWHOLEIMAGE) == IJL_OK;
      }
    } catch (...) {
      ok = false;
    }
  }
  if (!ok) throw EWriteError("Error writing JPEG to file");
  return true;
}

void fmxZko_IJL_Startup() { (void)ijlLoadDll(KoxIJLLibraryName); }

void fmxZko_IJL_Shutdown() {
  std::unique_lock<std::shared_mutex> lock(gLoadLock);
  UnbindLocked();
}

}  // namespace kelvora
