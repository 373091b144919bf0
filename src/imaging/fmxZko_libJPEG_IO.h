// JPEG reading and writing through the run-time libjpeg binding: a stream
// source and destination in 4096-byte blocks, and an error manager that never
// ends the process. Any thread may read and write at once, each call on its
// own library objects; only start-up and shut-down change what is loaded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kelvora {

class TStream;
class TBitmap;

// Images come from cameras and peers, so their header is untrusted: larger
// images are refused before anything is allocated for them. 8192 x 8192
// covers every camera and screen the suite meets; one side may reach 16384.
constexpr int32_t KoxMaxJpegSide = 16384;
constexpr int64_t KoxMaxJpegPixels = int64_t(8192) * 8192;

// The library file loaded at start-up.
inline constexpr const char* KoxLibJpegLibraryName = "jpeg62_32.dll";

// True when start-up found libjpeg usable.
bool libJPEG_InitDone();
// The last message of this thread's libjpeg reader or writer ("ERROR [code]
// text" or "OUTPUT [code] text" for a warning); cleared at the start of every
// read and write.
std::string libJPEG_LastError();
// True when this thread's last read or write stopped on an error, or when
// the image read was damaged and completed by libjpeg (a cut stream, corrupt
// entropy data). Extra bytes before a marker or odd header fields are not
// damage: the picture is whole.
bool libJPEG_LastDataDamaged();

// Where a decode puts its pixels: Prepare is called once, with the image's
// size, and returns the first of Height rows of Width 32-bit BGRA pixels,
// Stride bytes apart, or nil when it cannot take the image. It must not throw.
struct TKoJpegPixelSink {
  void* Context = nullptr;
  uint8_t* (*Prepare)(void* Context, int32_t Width, int32_t Height, ptrdiff_t* Stride) = nullptr;
};

// Decodes the JPEG at the stream's position. True once rows have been
// decoded: damaged or truncated data is completed by libjpeg (a warning in
// libJPEG_LastError); an error part-way keeps the rows decoded before it.
// False when nothing could be decoded (no library, not a JPEG, too large).
// The stream is read in 4096-byte blocks and left where reading stopped,
// possibly past the image's end. Accurate selects the slow, exact inverse DCT.
[[nodiscard]] bool ReadJpegStreamToPixels(TStream* Stream, const TKoJpegPixelSink& Sink, bool Accurate);

// Encodes Width x Height 32-bit BGRA pixels (alpha ignored), rows Stride bytes
// apart, at the stream's position with Quality (0..100); a non-empty Comment
// goes into a comment marker. False on any failure; the stream may then hold
// part of an image after its old position.
[[nodiscard]] bool WriteJpegStreamFromPixels(const uint8_t* Pixels, int32_t Width, int32_t Height,
                                             ptrdiff_t Stride, TStream* Stream, int32_t Quality,
                                             const std::string& Comment);

// The same for framework bitmaps, which the reader resizes to the image.
[[nodiscard]] bool ReadJpegStream(TStream* Stream, TBitmap* Bitmap, bool Accurate);
[[nodiscard]] bool ReadJpeg(const std::string& FileName, TBitmap* Bitmap, bool Accurate);
[[nodiscard]] bool WriteJpegStream(TBitmap* Bitmap, TStream* Stream, int32_t Quality,
                                   const std::string& Comment);
// Creates (or empties) the file only once the bitmap is known to be writable.
[[nodiscard]] bool WriteJpeg(TBitmap* Bitmap, const std::string& FileName, int32_t Quality,
                             const std::string& Comment);

// Package start-up and shut-down: load libjpeg, unload it.
void fmxZko_libJPEG_IO_Startup();
void fmxZko_libJPEG_IO_Shutdown();

// Test hook: shuts the coder down and starts it again from LibraryName (a
// bogus name leaves libjpeg absent); returns the new libJPEG_InitDone.
bool fmxZko_libJPEG_IO_RestartWith(const std::string& LibraryName);

}  // namespace kelvora
