// JPEG reading and writing over the libjpeg binding; see the header.
//
// libjpeg's error_exit must not return, so it leaves with longjmp to the
// setjmp in RunDecode or RunEncode. Those two, and the callbacks libjpeg calls,
// hold nothing with a destructor, so the jump skips no clean-up; C++ work
// (strings, stream calls that may throw) happens in small noexcept helpers
// that have finished before any jump.
#include "imaging/fmxZko_libJPEG_IO.h"

#include <algorithm>
#include <atomic>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>

#include "fmx/Graphics.h"
#include "imaging/fmxZko_libJPEG.h"
#include "rtl/Classes.h"

// Keep after jpeglib.h (through fmxZko_libJPEG.h).
#include <jerror.h>

namespace kelvora {

namespace {

constexpr size_t kBlockSize = 4096;

std::atomic<bool> gInitDone{false};

// One message per thread. A plain buffer: recording needs no allocation inside
// libjpeg's callbacks, and nothing is left to destroy when threads end.
constexpr size_t kLastErrorRoom = JMSG_LENGTH_MAX + 64;
thread_local char tLastError[kLastErrorRoom];

// Set by an error, or by a warning that libjpeg had to make up image data;
// sticky until the next read or write, so a later harmless warning cannot
// hide it.
thread_local bool tDataDamaged;

void SetLastError(const char* Kind, int Code, const char* Text) noexcept {
  std::snprintf(tLastError, kLastErrorRoom, "%s [%d] %s", Kind, Code, Text);
  if (std::strcmp(Kind, "ERROR") == 0) tDataDamaged = true;
}

void ClearLastError() noexcept {
  tLastError[0] = '\0';
  tDataDamaged = false;
}

// Warnings after which the picture holds made-up rows or blocks: a cut
// stream, a scan ended by a marker, lost restart markers, bad entropy codes.
// Extra bytes before a marker or unusual header fields leave it intact
// (many cameras pad their frames).
bool IsDamageWarning(int Code) noexcept {
  switch (Code) {
    case JWRN_JPEG_EOF:
    case JWRN_HIT_MARKER:
    case JWRN_MUST_RESYNC:
    case JWRN_HUFF_BAD_CODE:
    case JWRN_ARITH_BAD_CODE:
      return true;
    default:
      return false;
  }
}

// ---- error manager ----

struct TKoJpegErrorMgr {
  jpeg_error_mgr Pub;
  jmp_buf Jump;
};

void RecordLibraryMessage(j_common_ptr cinfo, const char* Kind) noexcept {
  char text[JMSG_LENGTH_MAX];
  text[0] = '\0';
  cinfo->err->format_message(cinfo, text);
  SetLastError(Kind, cinfo->err->msg_code, text);
}

[[noreturn]] void KoErrorExit(j_common_ptr cinfo) {
  RecordLibraryMessage(cinfo, "ERROR");
  jpeg_abort(cinfo);
  longjmp(reinterpret_cast<TKoJpegErrorMgr*>(cinfo->err)->Jump, 1);
}

// Warnings (damaged data, a missing end) and trace output are recorded, never
// printed; the library carries on and completes the image.
void KoOutputMessage(j_common_ptr cinfo) {
  RecordLibraryMessage(cinfo, "OUTPUT");
  if (IsDamageWarning(cinfo->err->msg_code)) tDataDamaged = true;
}

void InstallErrorMgr(j_common_ptr cinfo, TKoJpegErrorMgr* Err) {
  cinfo->err = jpeg_std_error(&Err->Pub);
  Err->Pub.error_exit = KoErrorExit;
  Err->Pub.output_message = KoOutputMessage;
}

// ---- source manager: the stream in 4096-byte blocks ----

struct TKoSourceMgr {
  jpeg_source_mgr Pub;
  TStream* Stream;
  JOCTET Buffer[kBlockSize];
};

int64_t ReadBlock(TStream* Stream, void* Buffer, int64_t Count) noexcept {
  try {
    return Stream->Read(Buffer, Count);
  } catch (...) {
    return -1;  // a failing stream ends the image like a short one
  }
}

void KoInitSource(j_decompress_ptr) {}
void KoTermSource(j_decompress_ptr) {}

boolean KoFillInputBuffer(j_decompress_ptr cinfo) {
  auto* src = reinterpret_cast<TKoSourceMgr*>(cinfo->src);
  int64_t got = ReadBlock(src->Stream, src->Buffer, kBlockSize);
  if (got < 1) {
    // A truncated image ends here with an end-of-image marker of our own.
    src->Buffer[0] = 0xFF;
    src->Buffer[1] = JPEG_EOI;
    got = 2;
  }
  src->Pub.next_input_byte = src->Buffer;
  src->Pub.bytes_in_buffer = static_cast<size_t>(got);
  return TRUE;
}

void KoSkipInputData(j_decompress_ptr cinfo, long num_bytes) {
  if (num_bytes <= 0) return;
  jpeg_source_mgr* src = cinfo->src;
  size_t n = static_cast<size_t>(num_bytes);
  while (n > src->bytes_in_buffer) {
    n -= src->bytes_in_buffer;
    cinfo->src->fill_input_buffer(cinfo);
  }
  src->next_input_byte += n;
  src->bytes_in_buffer -= n;
}

void InstallSource(j_decompress_ptr cinfo, TStream* Stream) {
  auto* src = static_cast<TKoSourceMgr*>(
      cinfo->mem->alloc_small(reinterpret_cast<j_common_ptr>(cinfo), JPOOL_PERMANENT, sizeof(TKoSourceMgr)));
  src->Pub.init_source = KoInitSource;
  src->Pub.fill_input_buffer = KoFillInputBuffer;
  src->Pub.skip_input_data = KoSkipInputData;
  src->Pub.resync_to_restart = jpeg_resync_to_restart;
  src->Pub.term_source = KoTermSource;
  src->Pub.next_input_byte = nullptr;
  src->Pub.bytes_in_buffer = 0;
  src->Stream = Stream;
  cinfo->src = &src->Pub;
}

// ---- source manager for memory streams ----
//
// A memory stream's bytes are handed to libjpeg where they lie, all at once:
// no copies, and libjpeg-turbo stays on its fast Huffman path (it wants a few
// kilobytes ahead in the buffer). Afterwards the stream is left exactly where
// the 4096-byte block reads would have left it (BlockReadEnd).

struct TKoMemorySourceMgr {
  jpeg_source_mgr Pub;
  const JOCTET* Start;
  size_t Length;
  bool Exhausted;
  JOCTET EndOfImage[2];
};

boolean KoFillFromMemory(j_decompress_ptr cinfo) {
  auto* src = reinterpret_cast<TKoMemorySourceMgr*>(cinfo->src);
  // Past the stream's end: the same supplied end-of-image as for block reads.
  src->Exhausted = true;
  src->EndOfImage[0] = 0xFF;
  src->EndOfImage[1] = JPEG_EOI;
  src->Pub.next_input_byte = src->EndOfImage;
  src->Pub.bytes_in_buffer = 2;
  return TRUE;
}

void InstallMemorySource(j_decompress_ptr cinfo, TKoMemorySourceMgr* Src) {
  Src->Pub.init_source = KoInitSource;
  Src->Pub.fill_input_buffer = KoFillFromMemory;
  Src->Pub.skip_input_data = KoSkipInputData;
  Src->Pub.resync_to_restart = jpeg_resync_to_restart;
  Src->Pub.term_source = KoTermSource;
  Src->Pub.next_input_byte = Src->Start;
  Src->Pub.bytes_in_buffer = Src->Length;
  Src->Exhausted = false;
  cinfo->src = &Src->Pub;
}

// Bytes a block reader would have taken from the stream: every block libjpeg
// reached, whole, up to the end of the data.
size_t BlockReadEnd(const TKoMemorySourceMgr& Src) {
  if (Src.Exhausted) return Src.Length;
  const size_t consumed = Src.Length - Src.Pub.bytes_in_buffer;
  const size_t blocks = (consumed + kBlockSize - 1) / kBlockSize * kBlockSize;
  return blocks < Src.Length ? blocks : Src.Length;
}

// ---- destination manager: the stream in 4096-byte blocks ----

struct TKoDestMgr {
  jpeg_destination_mgr Pub;
  TStream* Stream;
  JOCTET Buffer[kBlockSize];
};

bool WriteBlock(TStream* Stream, const void* Buffer, int64_t Count) noexcept {
  try {
    return Stream->Write(Buffer, Count) == Count;
  } catch (...) {
    return false;
  }
}

void KoInitDestination(j_compress_ptr) {}

boolean KoEmptyOutputBuffer(j_compress_ptr cinfo) {
  auto* dest = reinterpret_cast<TKoDestMgr*>(cinfo->dest);
  if (!WriteBlock(dest->Stream, dest->Buffer, kBlockSize)) ERREXIT(cinfo, JERR_FILE_WRITE);
  dest->Pub.next_output_byte = dest->Buffer;
  dest->Pub.free_in_buffer = kBlockSize;
  return TRUE;
}

// Exactly the bytes libjpeg produced since the last full block.
void KoTermDestination(j_compress_ptr cinfo) {
  auto* dest = reinterpret_cast<TKoDestMgr*>(cinfo->dest);
  const size_t used = kBlockSize - dest->Pub.free_in_buffer;
  if (used > 0 && !WriteBlock(dest->Stream, dest->Buffer, static_cast<int64_t>(used)))
    ERREXIT(cinfo, JERR_FILE_WRITE);
}

void InstallDestination(j_compress_ptr cinfo, TStream* Stream) {
  auto* dest = static_cast<TKoDestMgr*>(
      cinfo->mem->alloc_small(reinterpret_cast<j_common_ptr>(cinfo), JPOOL_PERMANENT, sizeof(TKoDestMgr)));
  dest->Pub.init_destination = KoInitDestination;
  dest->Pub.empty_output_buffer = KoEmptyOutputBuffer;
  dest->Pub.term_destination = KoTermDestination;
  dest->Pub.next_output_byte = dest->Buffer;
  dest->Pub.free_in_buffer = kBlockSize;
  dest->Stream = Stream;
  cinfo->dest = &dest->Pub;
}

// ---- decoding ----

// Everything a decode keeps across setjmp: plain data only.
struct TDecodeJob {
  TKoJpegErrorMgr Err;
  jpeg_decompress_struct D;
  TKoMemorySourceMgr Memory;  // used when FromMemory
  bool FromMemory;
  bool Created;
  int64_t RowsDone;
};

enum class TCodecResult { Failed, Done };

// Rows handed to libjpeg per call; it may fill fewer.
constexpr int kRowBatch = 16;

TCodecResult RunDecode(TDecodeJob* Job, TStream* Stream, const TKoJpegPixelSink& Sink, bool Accurate) {
  j_decompress_ptr d = &Job->D;
  InstallErrorMgr(reinterpret_cast<j_common_ptr>(d), &Job->Err);
  if (setjmp(Job->Err.Jump)) return Job->RowsDone > 0 ? TCodecResult::Done : TCodecResult::Failed;

  jpeg_create_decompress(d);
  Job->Created = true;
  if (Job->FromMemory)
    InstallMemorySource(d, &Job->Memory);
  else
    InstallSource(d, Stream);
  if (jpeg_read_header(d, FALSE) != JPEG_HEADER_OK) {
    SetLastError("ERROR", JERR_NO_IMAGE, "JPEG datastream contains no image");
    return TCodecResult::Failed;
  }
  if (d->image_width > static_cast<JDIMENSION>(KoxMaxJpegSide) ||
      d->image_height > static_cast<JDIMENSION>(KoxMaxJpegSide) ||
      int64_t(d->image_width) * d->image_height > KoxMaxJpegPixels) {
    SetLastError("ERROR", JERR_IMAGE_TOO_BIG, "Image is larger than the suite accepts");
    return TCodecResult::Failed;
  }

  const bool extended = libJPEG_HasExtendedColorSpaces();
  d->out_color_space = extended ? JCS_EXT_BGRA : JCS_RGB;
  d->scale_num = 1;
  d->scale_denom = 1;
  d->do_fancy_upsampling = FALSE;
  d->do_block_smoothing = FALSE;
  d->dct_method = Accurate ? JDCT_ISLOW : JDCT_IFAST;
  jpeg_start_decompress(d);

  const int32_t width = static_cast<int32_t>(d->output_width);
  const int32_t height = static_cast<int32_t>(d->output_height);
  ptrdiff_t stride = 0;
  uint8_t* pixels = Sink.Prepare(Sink.Context, width, height, &stride);
  if (pixels == nullptr) {
    SetLastError("ERROR", JERR_OUT_OF_MEMORY, "No room for the decoded image");
    return TCodecResult::Failed;
  }

  if (extended) {
    // libjpeg writes B, G, R, 255 straight into the target's rows.
    JSAMPROW rows[kRowBatch];
    while (d->output_scanline < d->output_height) {
      const JDIMENSION first = d->output_scanline;
      const JDIMENSION count = std::min<JDIMENSION>(kRowBatch, d->output_height - first);
      for (JDIMENSION i = 0; i < count; ++i) rows[i] = pixels + ptrdiff_t(first + i) * stride;
      const JDIMENSION got = jpeg_read_scanlines(d, rows, count);
      if (got == 0) return Job->RowsDone > 0 ? TCodecResult::Done : TCodecResult::Failed;
      Job->RowsDone += got;
    }
  } else {
    JSAMPARRAY row =
        d->mem->alloc_sarray(reinterpret_cast<j_common_ptr>(d), JPOOL_IMAGE, d->output_width * 3, 1);
    while (d->output_scanline < d->output_height) {
      const JDIMENSION y = d->output_scanline;
      if (jpeg_read_scanlines(d, row, 1) != 1)
        return Job->RowsDone > 0 ? TCodecResult::Done : TCodecResult::Failed;
      const uint8_t* s = row[0];
      uint8_t* t = pixels + ptrdiff_t(y) * stride;
      for (int32_t x = 0; x < width; ++x, s += 3, t += 4) {
        t[0] = s[2];
        t[1] = s[1];
        t[2] = s[0];
        t[3] = 0xFF;
      }
      ++Job->RowsDone;
    }
  }
  jpeg_finish_decompress(d);
  return TCodecResult::Done;
}

// ---- encoding ----

struct TEncodeJob {
  TKoJpegErrorMgr Err;
  jpeg_compress_struct C;
  bool Created;
};

struct TEncodeInput {
  const uint8_t* Pixels;
  int32_t Width;
  int32_t Height;
  ptrdiff_t Stride;
  int32_t Quality;
  const char* Comment;
  size_t CommentLength;
};

TCodecResult RunEncode(TEncodeJob* Job, TStream* Stream, const TEncodeInput& In) {
  j_compress_ptr c = &Job->C;
  InstallErrorMgr(reinterpret_cast<j_common_ptr>(c), &Job->Err);
  if (setjmp(Job->Err.Jump)) return TCodecResult::Failed;

  jpeg_create_compress(c);
  Job->Created = true;
  InstallDestination(c, Stream);
  const bool extended = libJPEG_HasExtendedColorSpaces();
  c->image_width = static_cast<JDIMENSION>(In.Width);
  c->image_height = static_cast<JDIMENSION>(In.Height);
  c->input_components = extended ? 4 : 3;
  c->in_color_space = extended ? JCS_EXT_BGRA : JCS_RGB;
  jpeg_set_defaults(c);
  jpeg_set_quality(c, In.Quality, TRUE);
  jpeg_start_compress(c, TRUE);
  if (In.CommentLength > 0) {
    // Longer than a marker holds: libjpeg refuses it as an error.
    const unsigned length = static_cast<unsigned>(std::min<size_t>(In.CommentLength, 65534));
    jpeg_write_marker(c, JPEG_COM, reinterpret_cast<const JOCTET*>(In.Comment), length);
  }

  if (extended) {
    // libjpeg reads the BGRA rows where they are; it never writes to them.
    JSAMPROW rows[kRowBatch];
    while (c->next_scanline < c->image_height) {
      const JDIMENSION first = c->next_scanline;
      const JDIMENSION count = std::min<JDIMENSION>(kRowBatch, c->image_height - first);
      for (JDIMENSION i = 0; i < count; ++i)
        rows[i] = const_cast<JSAMPROW>(In.Pixels + ptrdiff_t(first + i) * In.Stride);
      jpeg_write_scanlines(c, rows, count);
    }
  } else {
    JSAMPARRAY row =
        c->mem->alloc_sarray(reinterpret_cast<j_common_ptr>(c), JPOOL_IMAGE, c->image_width * 3, 1);
    while (c->next_scanline < c->image_height) {
      const uint8_t* s = In.Pixels + ptrdiff_t(c->next_scanline) * In.Stride;
      uint8_t* t = row[0];
      for (int32_t x = 0; x < In.Width; ++x, s += 4, t += 3) {
        t[0] = s[2];
        t[1] = s[1];
        t[2] = s[0];
      }
      jpeg_write_scanlines(c, row, 1);
    }
  }
  jpeg_finish_compress(c);
  return TCodecResult::Done;
}

// ---- framework bitmaps ----

struct TBitmapSinkContext {
  TBitmap* Bitmap;
  TBitmapData Data;
  bool Mapped;
};

uint8_t* PrepareBitmap(void* Context, int32_t Width, int32_t Height, ptrdiff_t* Stride) {
  auto* ctx = static_cast<TBitmapSinkContext*>(Context);
  try {
    ctx->Bitmap->SetSize(Width, Height);
    if (!ctx->Bitmap->Map(TMapAccess::Write, ctx->Data)) return nullptr;
  } catch (...) {
    return nullptr;
  }
  ctx->Mapped = true;
  *Stride = ctx->Data.Pitch;
  return static_cast<uint8_t*>(ctx->Data.Data);
}

}  // namespace

bool libJPEG_InitDone() { return gInitDone.load(std::memory_order_acquire); }

std::string libJPEG_LastError() { return tLastError; }

bool libJPEG_LastDataDamaged() { return tDataDamaged; }

bool ReadJpegStreamToPixels(TStream* Stream, const TKoJpegPixelSink& Sink, bool Accurate) {
  ClearLastError();
  // Keeps the library bound until the decoder is destroyed.
  TKoxLibJpegUse use;
  if (!use.Bound() || !libJPEG_InitDone() || Stream == nullptr || Sink.Prepare == nullptr) return false;
  auto job = std::make_unique<TDecodeJob>();
  auto* memory = dynamic_cast<TCustomMemoryStream*>(Stream);
  int64_t start = 0;
  if (memory != nullptr) {
    start = memory->Position();
    const int64_t size = memory->Size();
    job->FromMemory = true;
    job->Memory.Start = static_cast<const JOCTET*>(memory->Memory()) + std::min(start, size);
    job->Memory.Length = size > start ? static_cast<size_t>(size - start) : 0;
  }
  const TCodecResult result = RunDecode(job.get(), Stream, Sink, Accurate);
  if (job->Created) {
    if (memory != nullptr) memory->SetPosition(start + static_cast<int64_t>(BlockReadEnd(job->Memory)));
    jpeg_destroy_decompress(&job->D);
  }
  return result == TCodecResult::Done;
}

bool WriteJpegStreamFromPixels(const uint8_t* Pixels, int32_t Width, int32_t Height, ptrdiff_t Stride,
                               TStream* Stream, int32_t Quality, const std::string& Comment) {
  ClearLastError();
  TKoxLibJpegUse use;
  if (!use.Bound() || !libJPEG_InitDone() || Stream == nullptr) return false;
  if (Pixels == nullptr && Width > 0 && Height > 0) return false;
  auto job = std::make_unique<TEncodeJob>();
  const TEncodeInput input{Pixels, Width, Height, Stride, Quality, Comment.data(), Comment.size()};
  const TCodecResult result = RunEncode(job.get(), Stream, input);
  if (job->Created) jpeg_destroy_compress(&job->C);
  return result == TCodecResult::Done;
}

bool ReadJpegStream(TStream* Stream, TBitmap* Bitmap, bool Accurate) {
  if (Bitmap == nullptr) {
    ClearLastError();
    return false;
  }
  TBitmapSinkContext ctx{Bitmap, {}, false};
  const bool ok = ReadJpegStreamToPixels(Stream, {&ctx, PrepareBitmap}, Accurate);
  if (ctx.Mapped) Bitmap->Unmap(ctx.Data);
  return ok;
}

bool ReadJpeg(const std::string& FileName, TBitmap* Bitmap, bool Accurate) {
  std::unique_ptr<TFileStream> file;
  try {
    file = std::make_unique<TFileStream>(FileName, fmOpenRead | fmShareDenyWrite);
  } catch (const std::exception& e) {
    SetLastError("ERROR", JERR_FILE_READ, e.what());
    return false;
  }
  return ReadJpegStream(file.get(), Bitmap, Accurate);
}

bool WriteJpegStream(TBitmap* Bitmap, TStream* Stream, int32_t Quality, const std::string& Comment) {
  ClearLastError();
  if (!libJPEG_InitDone() || Bitmap == nullptr || Bitmap->PixelFormat() != TPixelFormat::BGRA) return false;
  TBitmapData data;
  if (Bitmap->IsEmpty() || !Bitmap->Map(TMapAccess::Read, data)) {
    // libjpeg refuses an empty image; say so the same way.
    SetLastError("ERROR", JERR_EMPTY_IMAGE, "Empty JPEG image");
    return false;
  }
  const bool ok = WriteJpegStreamFromPixels(static_cast<const uint8_t*>(data.Data), data.Width, data.Height,
                                            data.Pitch, Stream, Quality, Comment);
  Bitmap->Unmap(data);
  return ok;
}

bool WriteJpeg(TBitmap* Bitmap, const std::string& FileName, int32_t Quality, const std::string& Comment) {
  ClearLastError();
  if (!libJPEG_InitDone() || Bitmap == nullptr || Bitmap->PixelFormat() != TPixelFormat::BGRA) return false;
  std::unique_ptr<TFileStream> file;
  try {
    file = std::make_unique<TFileStream>(FileName, fmCreate);
  } catch (const std::exception& e) {
    SetLastError("ERROR", JERR_FILE_WRITE, e.what());
    return false;
  }
  return WriteJpegStream(Bitmap, file.get(), Quality, Comment);
}

void fmxZko_libJPEG_IO_Startup() {
  gInitDone.store(init_libJPEG(KoxLibJpegLibraryName), std::memory_order_release);
}

void fmxZko_libJPEG_IO_Shutdown() {
  if (gInitDone.exchange(false, std::memory_order_acq_rel)) quit_libJPEG();
}

bool fmxZko_libJPEG_IO_RestartWith(const std::string& LibraryName) {
  fmxZko_libJPEG_IO_Shutdown();
  gInitDone.store(init_libJPEG(LibraryName), std::memory_order_release);
  return libJPEG_InitDone();
}

}  // namespace kelvora
