// Stateless routines on JPEG byte streams (integrity walk, image counting,
// multipart MJPEG parts) and on TKoxBitmap frames (turns, affine transform,
// lens correction, brightness and contrast). They keep no state of their own:
// any thread may call them on data it owns (decoding, stream and drawing
// threads call them on their frames).
#pragma once

#include <cstddef>
#include <cstdint>

#include "foundation/fmxZkoCustomBitmap.h"
#include "foundation/fmxZkoType.h"
#include "rtl/Classes.h"
#include "rtl/System.h"

namespace kelvora {

class TBitmap;

// ---- JPEG byte streams ----

// Walks the JPEG that starts at the first start marker (FF D8) found at or
// after Position, searching in steps of two bytes. Start receives the start
// marker's offset, Len the bytes walked from it (through the end marker when
// the result is true), and Position is left where the walk stopped. The walk
// is the marker walker's (fmxZkoJpegMarkers.h); a start-of-frame marker C0,
// C1 or C2 after a scan ends it as a second frame. kojiFast skips segment
// payloads; kojiFull also inspects every payload byte. kojiNone returns false
// and touches nothing. Every read stays inside Data[0, Size).
bool KoxCheckJpegIntegrity(const Byte* Data, int64_t Size, int64_t& Position, int64_t& Start, int64_t& Len,
                           TKoJpegIntegrity Mode);

// The same walk over a memory stream's bytes from its position; the stream's
// position is left where the walk stopped.
bool CheckJpegIntegrity(TMemoryStream* Stream, int64_t& Start, int64_t& Len, TKoJpegIntegrity Mode);

// Counts the images that end in Buffer (an end marker FF D9 after a start
// marker FF D8), including a marker split between the previous buffer and
// this one. LastByte, InImage and WaitStart are kept by the caller between
// calls (start a stream with InImage false and WaitStart true). An empty
// buffer returns 0 and changes nothing.
Integer CheckJPEG(const void* Buffer, size_t Length, Byte& LastByte, bool& InImage, bool& WaitStart);

// Appends one part of a multipart MJPEG stream: "--myboundary", CR LF,
// "Content-length: " and the JPEG's size in decimal, CR LF,
// "Content-type: image/jpeg", CR LF, CR LF, then the JPEG of Bitmap at
// quality 95. Returns false, having written nothing, when the frame could not
// be encoded (an empty frame, a coder error); an encoder that raises passes
// its exception on, also before anything is written. Write errors of Stream
// raise as the stream does.
[[nodiscard]] bool SaveToStreamMJPEG_(TStream* Stream, const TKoxCustomBitmap* Bitmap);

// ---- frames ----

// A world transform as Windows defines it: (x, y) goes to
// (eM11 x + eM21 y + eDx, eM12 x + eM22 y + eDy).
struct XFORM {
  Single eM11 = 1;
  Single eM12 = 0;
  Single eM21 = 0;
  Single eM22 = 1;
  Single eDx = 0;
  Single eDy = 0;
};

// Turns the frame in place: kor90 a quarter turn clockwise, kor180 a half
// turn, kor270 a quarter turn counter-clockwise (a quarter turn swaps width
// and height). Only blue, green and red move; each destination pixel keeps
// the alpha byte that was at its place in the buffer.
void RotateImg(TKoxCustomBitmap* Bitmap, TKoRotation Rotation);
void Rotate90A(TKoxCustomBitmap* Bitmap);
void Rotate180A(TKoxCustomBitmap* Bitmap);
void Rotate270A(TKoxCustomBitmap* Bitmap);

// Sends every pixel (x, y) to the rounded transformed position; pixels that
// no source reaches become 0, and where several land on one place the last
// in row order wins.
void TransformBitmap(TKoxCustomBitmap* Bitmap, const XFORM& Transform);

// Radial lens correction: destination pixel (x, y) at normalised radius r
// from the centre takes the source pixel at r / |A r^3 + B r^2 + C r + K|,
// K = D - (A - B - C). Pixels whose source lies outside the frame, the exact
// centre, and pixels where the polynomial is zero keep their value.
void CorrectDistortion(TKoxCustomBitmap* Bitmap, Double A, Double B, Double C, Double D);

// Blue, green and red through one 256-entry table; both settings are centred
// at 128 (128, 128 changes nothing); Contrast 256 or more gives pure black
// and white split at 128. Alpha is unchanged.
void BrightnessContrast(TKoxCustomBitmap* Bitmap, Integer Brightness, Integer Contrast);

// Rotates a framework bitmap by Angle degrees (clockwise on screen) about its
// centre, as the framework turns bitmaps: the bitmap grows to the turned
// image's bounding box, corners outside the image are transparent and the
// image is sampled bilinearly. Color is not used.
void RotateBitmap(TBitmap* Bitmap, Double Angle, Cardinal Color);

// Framework bitmaps are always 32-bit here: nothing to convert.
void ConvertBitmapTo24Bit(TBitmap* Bitmap);
void ConvertBitmapTo32Bit(TBitmap* Bitmap);

}  // namespace kelvora
