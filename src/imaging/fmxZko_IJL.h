// Run-time binding of the IJL JPEG library (libijl15.so, loaded as
// "IJL15.DLL") and the routines that read a JPEG from memory or a file into a
// frame, whole or scaled down, and write a frame as JPEG into a memory stream
// or a file. Any thread may read and write at once, each call with its own
// library record; only start-up, shut-down and ijlLoadDll change what is bound,
// and they wait until no TKoxIjlUse is held, so a routine's table stays bound
// while it runs.
#pragma once

#include <cstdint>
#include <string>

#include "ijl/ijl15.h"

namespace kelvora {

class TKoxBitmap;
class TStream;
struct TRect;

enum TIJLScale : uint8_t { ijlFullSize, ijlHalf, ijlQuarter, ijlEighth };

inline constexpr const char* KoxIJLLibraryName = "IJL15.DLL";

// The library handle (nil when not loaded) and the entry points, named like
// the library's functions; nil while unbound. Read them only inside a
// TKoxIjlUse.
extern void* ijlDLL;
extern TijlInit ijlInit;
extern TijlFree ijlFree;
extern TijlRead ijlRead;
extern TijlWrite ijlWrite;
extern TijlErrorStr ijlErrorStr;
extern TijlGetLibVersion ijlGetLibVersion;

// Frees a loaded library, loads FileName (through KoxLoadLibrary; a bare
// name from the package's private folder kelvora/ beside it first, then from
// the package's own folder, then from the system's search path) and binds
// the entry points. True when it loaded and ijlRead and ijlWrite are bound.
// Also the test hook: a bogus name leaves the coder absent. Waits for every
// TKoxIjlUse to end, so never call it inside one.
bool ijlLoadDll(const std::string& FileName);

// Holds the binding as it is for the object's life (a shared lock that
// ijlLoadDll and shut-down take exclusively); nests on one thread. Any thread.
class TKoxIjlUse {
public:
  TKoxIjlUse();
  ~TKoxIjlUse();
  TKoxIjlUse(const TKoxIjlUse&) = delete;
  TKoxIjlUse& operator=(const TKoxIjlUse&) = delete;
};

// The coder is usable: loaded, with ijlInit, ijlFree, ijlRead and ijlWrite bound.
bool IsIJL();
bool IsIJL_();

// Decodes Size bytes of JPEG at Data into Bmp, whole or scaled down (sizes
// rounded up). OwnChannels keeps a grey image's single channel through the
// library (the frame still gets grey pixels). False for anything not decoded:
// no library, a library error, a CMYK or other 4-channel image, an image above
// KoxMaxJpegSide / KoxMaxJpegPixels; then Bmp may have its new size with
// undefined pixels. Never raises.
bool LoadBmpFromJpegInMemory(TKoxBitmap* Bmp, const void* Data, int64_t Size, bool OwnChannels,
                             TIJLScale Scale);
bool LoadBmpFromJpegInMemory_(TKoxBitmap* Bmp, const void* Data, int64_t Size, bool OwnChannels,
                              TIJLScale Scale);

// The same from a file (an 8-bit name). Smooth interpolates chroma; Clip
// (nil: none) reads only its intersection with the image, then scaled.
bool LoadBmpFromJpegFile(TKoxBitmap* Bmp, const std::string& FileName, bool OwnChannels, TIJLScale Scale,
                         bool Smooth, const TRect* Clip = nullptr);
bool LoadBmpFromJpegFile_(TKoxBitmap* Bmp, const std::string& FileName, bool OwnChannels, TIJLScale Scale,
                          bool Smooth, const TRect* Clip = nullptr);

// Encodes Bmp at the stream's position with Quality (0..100); the JPEG then
// ends the stream. A memory stream is written in place; another stream gets
// the bytes copied. Raises EWriteError "Error writing JPEG to stream" on
// failure, leaving the stream cut at the old position.
bool SaveBmpToJpegStream(TKoxBitmap* Bmp, TStream* Stream, int32_t Quality);
bool SaveBmpToJpegStream_(TKoxBitmap* Bmp, TStream* Stream, int32_t Quality);

// Raises EWriteError "Error writing JPEG to file" on failure.
bool SaveBmpToJpegFile(TKoxBitmap* Bmp, const std::string& FileName, int32_t Quality);
bool SaveBmpToJpegFile_(TKoxBitmap* Bmp, const std::string& FileName, int32_t Quality);

// Package start-up (loads the library; its absence only makes the coder
// unavailable) and shut-down (frees it).
void fmxZko_IJL_Startup();
void fmxZko_IJL_Shutdown();

}  // namespace kelvora
