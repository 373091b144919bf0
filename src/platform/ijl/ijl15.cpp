// libijl15.so over libjpeg: each ijlRead or ijlWrite runs one libjpeg object
// from creation to destruction, so the record holds no libjpeg state between
// calls and any thread may use its own record. libjpeg errors leave through
// longjmp; nothing between a setjmp and the library calls needs a destructor.
#include "ijl15.h"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

// jpeglib.h needs size_t and FILE declared first.
#include <jpeglib.h>
// Keep after jpeglib.h.
#include <jerror.h>

// Decodes and encodes JPEG images between a caller's record and its pixel block (DIB), with C
// entry points that answer with status codes. An entry point checks the record's state and turns
// the operation code into a request. ReadImage and WriteImage then check arguments, own the heap
// job and the file, and clean up on every outcome. RunRead and RunWrite do the libjpeg work in
// between, and a libjpeg error jumps back into them to become a status. ijlInit must come before
// ijlRead, ijlWrite and ijlFree on the same record.
#define IJL_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

constexpr uint32_t kStateMagic = 0x4B4A4C31;  // "KJL1"

// What ijlInit hangs on the record; its presence is what "initialised" means.
struct TIjlState {
  // Equals kStateMagic while the record is initialised; ijlFree zeroes it before releasing the
  // block.
  uint32_t Magic;
};

// Pub must stay the first member: libjpeg hands back a pointer to it, and the callbacks cast that
// pointer to the whole struct.
struct TIjlErrorMgr {
  jpeg_error_mgr Pub;
  jmp_buf Jump;
  int Warnings;
  // A status our own callbacks chose before leaving through error_exit (0:
  // map libjpeg's message code instead).
  int Status;
};

// libjpeg requires that error_exit never returns. The jump lands on the setjmp in RunRead or
// RunWrite, whose frame is still active while the library runs.
[[noreturn]] void IjlErrorExit(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<TIjlErrorMgr*>(cinfo->err);
  longjmp(err->Jump, 1);
}

// Warnings (damaged or missing data) are counted, never printed; trace
// messages are dropped.
void IjlEmitMessage(j_common_ptr cinfo, int msg_level) {
  // libjpeg passes a negative level for a warning and zero or more for a trace. A count above zero
  // turns a successful read into IJL_DAMAGED_DATA_OK.
  if (msg_level < 0) ++reinterpret_cast<TIjlErrorMgr*>(cinfo->err)->Warnings;
}

void IjlOutputMessage(j_common_ptr) {}

// jpeg_std_error fills in every handler, including an error_exit that ends the process, so the
// replacements have to follow it. This must run before the libjpeg object is created, because
// creation can already report an error.
void InstallErrorMgr(TIjlErrorMgr* err) {
  jpeg_std_error(&err->Pub);
  err->Pub.error_exit = IjlErrorExit;
  err->Pub.emit_message = IjlEmitMessage;
  err->Pub.output_message = IjlOutputMessage;
  err->Warnings = 0;
  err->Status = 0;
}

// A status set by a callback wins over libjpeg's message code. Codes without a mapping give the
// fallback: IJL_ERR_BAD_JPEG for reads, IJL_ERR_ENCODE for writes.
int MapLibraryError(const TIjlErrorMgr& err, int fallback) {
  if (err.Status != 0) return err.Status;
  switch (err.Pub.msg_code) {
    case JERR_OUT_OF_MEMORY:
      return IJL_ERR_MEMORY;
    case JERR_FILE_READ:
    case JERR_FILE_WRITE:
      return IJL_ERR_FILE;
    case JERR_IMAGE_TOO_BIG:
    case JERR_WIDTH_OVERFLOW:
      return IJL_ERR_TOO_LARGE;
    default:
      return fallback;
  }
}

// Takes 64-bit values so that the product of two 32-bit sides cannot overflow before it is
// compared.
bool TooLarge(int64_t w, int64_t h) {
  return w > IJL_MAX_DIMENSION || h > IJL_MAX_DIMENSION || w * h > IJL_MAX_PIXELS;
}

// Follows the state pointer, so the field must hold either null or what ijlInit stored there.
bool RecordReady(const TJPEG_CORE_PROPERTIES* p) {
  const auto* s = static_cast<const TIjlState*>(p->jprops.state);
  return s != nullptr && s->Magic == kStateMagic;
}

// Spaces outside these three, CMYK for example, become IJL_OTHER: their parameters can be read,
// but RunRead refuses to decode their pixels.
TIJL_COLOR ColorOf(J_COLOR_SPACE space) {
  switch (space) {
    case JCS_GRAYSCALE:
      return IJL_G;
    case JCS_YCbCr:
      return IJL_YCBCR;
    case JCS_RGB:
      return IJL_RGB;
    default:
      return IJL_OTHER;
  }
}

// ---- memory source: the whole JPEG is in the caller's block ----

const JOCTET kEndOfImage[2] = {0xFF, JPEG_EOI};

void MemInitSource(j_decompress_ptr) {}
void MemTermSource(j_decompress_ptr) {}

// Only called once the block is used up: a truncated image ends with a
// supplied end-of-image marker so libjpeg completes it (with a warning).
boolean MemFillInputBuffer(j_decompress_ptr cinfo) {
  // Counted by IjlEmitMessage, so a truncated image is reported as IJL_DAMAGED_DATA_OK rather than
  // IJL_OK.
  WARNMS(cinfo, JWRN_JPEG_EOF);
  cinfo->src->next_input_byte = kEndOfImage;
  cinfo->src->bytes_in_buffer = 2;
  return TRUE;
}

// A skip beyond the block drops the rest of the count and moves to the supplied end marker. With
// 10 bytes left, a skip of 50 leaves the two marker bytes as the next input.
void MemSkipInputData(j_decompress_ptr cinfo, long num_bytes) {
  if (num_bytes <= 0) return;
  jpeg_source_mgr* src = cinfo->src;
  if (static_cast<size_t>(num_bytes) > src->bytes_in_buffer) {
    MemFillInputBuffer(cinfo);
    return;
  }
  src->next_input_byte += num_bytes;
  src->bytes_in_buffer -= static_cast<size_t>(num_bytes);
}

// ---- fixed memory destination: the caller's block of JPGSizeBytes ----

struct TFixedDest {
  // First member for the same reason as in TIjlErrorMgr: cinfo->dest is cast back to TFixedDest.
  jpeg_destination_mgr Pub;
  JOCTET* Buffer;
  size_t Room;
};

void FixedInitDestination(j_compress_ptr cinfo) {
  auto* dest = reinterpret_cast<TFixedDest*>(cinfo->dest);
  dest->Pub.next_output_byte = dest->Buffer;
  dest->Pub.free_in_buffer = dest->Room;
}

// libjpeg asks for more room only when the block is full: the image does not
// fit, which is the caller's error, not a reason to write past the block.
boolean FixedEmptyOutputBuffer(j_compress_ptr cinfo) {
  // Set before leaving, so that MapLibraryError reports the small buffer instead of a stale
  // message code. The return below only satisfies the signature, as error_exit does not come back.
  reinterpret_cast<TIjlErrorMgr*>(cinfo->err)->Status = IJL_ERR_BUFFER_TOO_SMALL;
  cinfo->err->error_exit(reinterpret_cast<j_common_ptr>(cinfo));
  return FALSE;
}

// Nothing to flush, since the bytes are already in the caller's block; RunWrite works out the
// length from the room left.
void FixedTermDestination(j_compress_ptr) {}

// ---- reads ----

struct TReadJob {
  // The job lives on the heap so that Created and File keep their values across a longjmp, where
  // locals changed after setjmp would be indeterminate.
  TIjlErrorMgr Err;
  jpeg_decompress_struct D;
  jpeg_source_mgr MemSource;
  bool Created;
  FILE* File;
};

struct TReadRequest {
  int Denominator;  // 1, 2, 4 or 8
  bool ParamsOnly;
};

// Shared by reads and writes. A negative height is valid and means the top row comes first; zero
// is refused. DIBColor matters only with three channels.
int CheckDIB(const TJPEG_CORE_PROPERTIES* p) {
  if (p->DIBBytes == nullptr || p->DIBWidth <= 0 || p->DIBHeight == 0 || p->DIBPadBytes < 0)
    return IJL_ERR_ARGUMENT;
  if (p->DIBChannels == 1) return IJL_OK;
  if (p->DIBChannels == 3 && (p->DIBColor == IJL_BGR || p->DIBColor == IJL_RGB)) return IJL_OK;
  return IJL_ERR_COLOR;
}

// Everything that can leave through error_exit runs in here, after setjmp.
int RunRead(TReadJob* job, TJPEG_CORE_PROPERTIES* p, TReadRequest req) {
  InstallErrorMgr(&job->Err);
  job->D.err = &job->Err.Pub;
  if (setjmp(job->Err.Jump)) return MapLibraryError(job->Err, IJL_ERR_BAD_JPEG);

  jpeg_create_decompress(&job->D);
  // Set only once creation has returned, so ReadImage destroys nothing that was never built.
  // Creation clears the object but keeps err, which is why the source is attached after it and the
  // error manager before.
  job->Created = true;
  j_decompress_ptr d = &job->D;
  if (job->File) {
    jpeg_stdio_src(d, job->File);
  } else {
    job->MemSource.init_source = MemInitSource;
    job->MemSource.fill_input_buffer = MemFillInputBuffer;
    job->MemSource.skip_input_data = MemSkipInputData;
    job->MemSource.resync_to_restart = jpeg_resync_to_restart;
    job->MemSource.term_source = MemTermSource;
    job->MemSource.next_input_byte = p->JPGBytes;
    job->MemSource.bytes_in_buffer = p->JPGSizeBytes;
    d->src = &job->MemSource;
  }

  // TRUE makes a stream that holds only tables an error. The record's JPG fields are filled right
  // after this, so the caller sees the dimensions even when the image is then refused as too
  // large.
  jpeg_read_header(d, TRUE);
  p->JPGWidth = static_cast<int32_t>(d->image_width);
  p->JPGHeight = static_cast<int32_t>(d->image_height);
  p->JPGChannels = d->num_components;
  p->JPGColor = ColorOf(d->jpeg_color_space);
  if (TooLarge(d->image_width, d->image_height)) return IJL_ERR_TOO_LARGE;
  if (req.ParamsOnly) return job->Err.Warnings > 0 ? IJL_DAMAGED_DATA_OK : IJL_OK;

  if (p->JPGColor == IJL_OTHER || (p->JPGChannels != 1 && p->JPGChannels != 3)) return IJL_ERR_COLOR;
  if (int rc = CheckDIB(p); rc != IJL_OK) return rc;
  const int channels = p->DIBChannels;
  d->out_color_space = channels == 1 ? JCS_GRAYSCALE : (p->DIBColor == IJL_BGR ? JCS_EXT_BGR : JCS_RGB);
  d->scale_num = 1;
  d->scale_denom = static_cast<unsigned>(req.Denominator);
  d->dct_method = JDCT_ISLOW;
  d->do_fancy_upsampling = p->jprops.upsampling_type == IJL_TRIANGLE_FILTER ? TRUE : FALSE;
  // Gives the scaled size without starting to decode, so a DIB of the wrong size is refused before
  // any pixel is written.
  jpeg_calc_output_dimensions(d);

  // The output region in scaled coordinates.
  const int64_t n = req.Denominator;
  int64_t x0 = 0, y0 = 0, w = d->output_width, h = d->output_height;
  const TIJL_RECT roi = p->jprops.roi;
  // The rectangle is in full-size pixels, and an empty or inverted one selects the whole image.
  // Starts round down and sizes round up: at a quarter, left 8 and right 17 give x0 = 2 and w = (9
  // + 3) / 4 = 3.
  if (roi.right > roi.left && roi.bottom > roi.top) {
    const int64_t l = roi.left > 0 ? roi.left : 0;
    const int64_t t = roi.top > 0 ? roi.top : 0;
    const int64_t r = roi.right < p->JPGWidth ? roi.right : p->JPGWidth;
    const int64_t b = roi.bottom < p->JPGHeight ? roi.bottom : p->JPGHeight;
    if (r <= l || b <= t) return IJL_ERR_ARGUMENT;
    x0 = l / n;
    y0 = t / n;
    w = (r - l + n - 1) / n;
    h = (b - t + n - 1) / n;
    if (x0 + w > d->output_width) w = d->output_width - x0;
    if (y0 + h > d->output_height) h = d->output_height - y0;
  }
  // The size must match exactly, since the row arithmetic below relies on it. The height is
  // widened before negation because the lowest 32-bit value has no positive counterpart.
  if (p->DIBWidth != w || (p->DIBHeight < 0 ? -static_cast<int64_t>(p->DIBHeight) : p->DIBHeight) != h)
    return IJL_ERR_DIB_SIZE;
  const int64_t stride = w * channels + p->DIBPadBytes;

  jpeg_start_decompress(d);
  // Full-width rows decode straight into the DIB. Narrower regions go through a one-row scratch
  // buffer, which also receives the discarded rows above y0. It comes from libjpeg's image pool,
  // so no return path has to free it.
  const bool direct = x0 == 0 && w == d->output_width;
  JSAMPARRAY scratch = nullptr;
  if (!direct || y0 > 0)
    scratch = d->mem->alloc_sarray(reinterpret_cast<j_common_ptr>(d), JPOOL_IMAGE,
                                   d->output_width * static_cast<JDIMENSION>(channels), 1);
  const int64_t last = y0 + h;
  while (d->output_scanline < last) {
    const int64_t y = d->output_scanline;
    if (y < y0 || !direct) {
      if (jpeg_read_scanlines(d, scratch, 1) != 1) return IJL_ERR_BAD_JPEG;
      if (y < y0) continue;
    }
    // A positive DIBHeight stores the bottom row first: with y0 = 10 and h = 4, scanline 10 goes
    // to row 3 and scanline 13 to row 0.
    const int64_t row = p->DIBHeight < 0 ? y - y0 : h - 1 - (y - y0);
    JSAMPROW target = p->DIBBytes + row * stride;
    if (direct) {
      if (jpeg_read_scanlines(d, &target, 1) != 1) return IJL_ERR_BAD_JPEG;
    } else {
      // Columns 20 to 59 of a three-channel row, for example, are 120 bytes starting at offset 60.
      memcpy(target, scratch[0] + x0 * channels, static_cast<size_t>(w * channels));
    }
  }
  // jpeg_finish_decompress raises an error if scanlines remain unread, so a region that ends above
  // the bottom aborts instead.
  if (d->output_scanline < d->output_height)
    jpeg_abort_decompress(d);
  else
    jpeg_finish_decompress(d);
  return job->Err.Warnings > 0 ? IJL_DAMAGED_DATA_OK : IJL_OK;
}

int ReadImage(TJPEG_CORE_PROPERTIES* p, bool fromFile, TReadRequest req) {
  if (fromFile ? p->JPGFile == nullptr : (p->JPGBytes == nullptr || p->JPGSizeBytes == 0))
    return IJL_ERR_ARGUMENT;
  // The braces zero the job: Created is false and File null until set, which the cleanup below
  // relies on. RunRead comes back here by return even after a libjpeg error, so this is the single
  // place that releases anything.
  TReadJob* job = new (std::nothrow) TReadJob{};
  if (job == nullptr) return IJL_ERR_MEMORY;
  int rc = IJL_OK;
  if (fromFile) {
    job->File = fopen(p->JPGFile, "rb");
    if (job->File == nullptr) rc = IJL_ERR_FILE;
  }
  if (rc == IJL_OK) rc = RunRead(job, p, req);
  if (job->Created) jpeg_destroy_decompress(&job->D);
  if (job->File) fclose(job->File);
  delete job;
  return rc;
}

// ---- writes ----

struct TWriteJob {
  TIjlErrorMgr Err;
  jpeg_compress_struct C;
  TFixedDest Dest;
  bool Created;
  FILE* File;
};

int RunWrite(TWriteJob* job, TJPEG_CORE_PROPERTIES* p) {
  InstallErrorMgr(&job->Err);
  job->C.err = &job->Err.Pub;
  if (setjmp(job->Err.Jump)) return MapLibraryError(job->Err, IJL_ERR_ENCODE);

  jpeg_create_compress(&job->C);
  job->Created = true;
  j_compress_ptr c = &job->C;
  if (job->File) {
    jpeg_stdio_dest(c, job->File);
  } else {
    job->Dest.Pub.init_destination = FixedInitDestination;
    job->Dest.Pub.empty_output_buffer = FixedEmptyOutputBuffer;
    job->Dest.Pub.term_destination = FixedTermDestination;
    job->Dest.Buffer = p->JPGBytes;
    job->Dest.Room = p->JPGSizeBytes;
    c->dest = &job->Dest.Pub;
  }

  const int channels = p->DIBChannels;
  c->image_width = static_cast<JDIMENSION>(p->DIBWidth);
  c->image_height = static_cast<JDIMENSION>(p->DIBHeight < 0 ? -p->DIBHeight : p->DIBHeight);
  c->input_components = channels;
  c->in_color_space = channels == 1 ? JCS_GRAYSCALE : (p->DIBColor == IJL_BGR ? JCS_EXT_BGR : JCS_RGB);
  // Needs in_color_space and input_components set first, and resets colour space and quality, so
  // both calls below must follow it. The explicit colour space lets a three-channel DIB be stored
  // as a grey JPEG.
  jpeg_set_defaults(c);
  jpeg_set_colorspace(c, p->JPGChannels == 1 ? JCS_GRAYSCALE : JCS_YCbCr);
  jpeg_set_quality(c, p->jquality, TRUE);
  jpeg_start_compress(c, TRUE);

  const int64_t h = c->image_height;
  const int64_t stride = static_cast<int64_t>(p->DIBWidth) * channels + p->DIBPadBytes;
  while (c->next_scanline < c->image_height) {
    const int64_t y = c->next_scanline;
    // JPEG rows run top to bottom, so a bottom-up DIB is read from its last row backwards.
    const int64_t row = p->DIBHeight < 0 ? y : h - 1 - y;
    JSAMPROW source = p->DIBBytes + row * stride;
    jpeg_write_scanlines(c, &source, 1);
  }
  jpeg_finish_compress(c);
  // JPGSizeBytes goes in as the block's capacity and comes out as the image's length: 1000 bytes
  // of room with 300 left gives 700. It is read after jpeg_finish_compress, which emits the final
  // bytes, and keeps the capacity if encoding fails. A caller reusing the block must set the
  // capacity again.
  if (!job->File) p->JPGSizeBytes = job->Dest.Room - job->Dest.Pub.free_in_buffer;
  return IJL_OK;
}

int WriteImage(TJPEG_CORE_PROPERTIES* p, bool toFile) {
  if (int rc = CheckDIB(p); rc != IJL_OK) return rc;
  const int64_t height = p->DIBHeight < 0 ? -static_cast<int64_t>(p->DIBHeight) : p->DIBHeight;
  if (TooLarge(p->DIBWidth, height)) return IJL_ERR_TOO_LARGE;
  // JPGHeight is always positive here, whichever way up the DIB is.
  if (p->JPGWidth != p->DIBWidth || p->JPGHeight != height) return IJL_ERR_DIB_SIZE;
  // A colour JPEG needs a three-channel DIB; a grey one accepts one or three channels.
  const bool colourOk = (p->JPGChannels == 3 && p->JPGColor == IJL_YCBCR && p->DIBChannels == 3) ||
                        (p->JPGChannels == 1 && p->JPGColor == IJL_G);
  if (!colourOk) return IJL_ERR_COLOR;
  if (p->jquality < 0 || p->jquality > 100) return IJL_ERR_ARGUMENT;
  if (toFile ? p->JPGFile == nullptr : (p->JPGBytes == nullptr || p->JPGSizeBytes == 0))
    return IJL_ERR_ARGUMENT;

  TWriteJob* job = new (std::nothrow) TWriteJob{};
  if (job == nullptr) return IJL_ERR_MEMORY;
  int rc = IJL_OK;
  if (toFile) {
    // Opening with "wb" empties an existing file, so all argument checks come before it.
    job->File = fopen(p->JPGFile, "wb");
    if (job->File == nullptr) rc = IJL_ERR_FILE;
  }
  if (rc == IJL_OK) rc = RunWrite(job, p);
  if (job->Created) jpeg_destroy_compress(&job->C);
  // Closing flushes buffered data, so a full disk may only show up here. An earlier error keeps
  // its own code.
  if (job->File && fclose(job->File) != 0 && rc == IJL_OK) rc = IJL_ERR_FILE;
  delete job;
  return rc;
}

}  // namespace

IJL_EXPORT int ijlInit(TJPEG_CORE_PROPERTIES* jcprops) {
  if (jcprops == nullptr) return IJL_ERR_ARGUMENT;
  auto* state = new (std::nothrow) TIjlState{kStateMagic};
  if (state == nullptr) return IJL_ERR_MEMORY;
  // Only the state pointer is written; the caller fills in the other fields.
  jcprops->jprops.state = state;
  return IJL_OK;
}

IJL_EXPORT int ijlFree(TJPEG_CORE_PROPERTIES* jcprops) {
  if (jcprops == nullptr) return IJL_ERR_ARGUMENT;
  if (!RecordReady(jcprops)) return IJL_ERR_NOT_INITIALIZED;
  auto* state = static_cast<TIjlState*>(jcprops->jprops.state);
  state->Magic = 0;
  delete state;
  // Makes a second ijlFree return IJL_ERR_NOT_INITIALIZED instead of reaching the released block.
  jcprops->jprops.state = nullptr;
  return IJL_OK;
}

IJL_EXPORT int ijlRead(TJPEG_CORE_PROPERTIES* jcprops, int iotype) {
  if (jcprops == nullptr) return IJL_ERR_ARGUMENT;
  if (!RecordReady(jcprops)) return IJL_ERR_NOT_INITIALIZED;
  switch (iotype) {
    case IJL_JFILE_READPARAMS:
    case IJL_JBUFF_READPARAMS:
      // The braces hold the scale denominator and the parameters-only flag. Each pair of cases
      // differs only in its source, file or memory block.
      return ReadImage(jcprops, iotype == IJL_JFILE_READPARAMS, {1, true});
    case IJL_JFILE_READWHOLEIMAGE:
    case IJL_JBUFF_READWHOLEIMAGE:
      return ReadImage(jcprops, iotype == IJL_JFILE_READWHOLEIMAGE, {1, false});
    case IJL_JFILE_READONEHALF:
    case IJL_JBUFF_READONEHALF:
      return ReadImage(jcprops, iotype == IJL_JFILE_READONEHALF, {2, false});
    case IJL_JFILE_READONEQUARTER:
    case IJL_JBUFF_READONEQUARTER:
      return ReadImage(jcprops, iotype == IJL_JFILE_READONEQUARTER, {4, false});
    case IJL_JFILE_READONEEIGHTH:
    case IJL_JBUFF_READONEEIGHTH:
      return ReadImage(jcprops, iotype == IJL_JFILE_READONEEIGHTH, {8, false});
    default:
      return IJL_ERR_IO_TYPE;
  }
}

IJL_EXPORT int ijlWrite(TJPEG_CORE_PROPERTIES* jcprops, int iotype) {
  if (jcprops == nullptr) return IJL_ERR_ARGUMENT;
  if (!RecordReady(jcprops)) return IJL_ERR_NOT_INITIALIZED;
  switch (iotype) {
    case IJL_JFILE_WRITEWHOLEIMAGE:
      return WriteImage(jcprops, true);
    case IJL_JBUFF_WRITEWHOLEIMAGE:
      return WriteImage(jcprops, false);
    default:
      return IJL_ERR_IO_TYPE;
  }
}

// Returns string literals, so the caller must not free or change them; unknown codes get a text
// too, never null.
IJL_EXPORT const char* ijlErrorStr(int code) {
  switch (code) {
    case IJL_OK:
      return "No error";
    case IJL_DAMAGED_DATA_OK:
      return "The image was completed over damaged or missing data";
    case IJL_ERR_ARGUMENT:
      return "Invalid argument";
    case IJL_ERR_NOT_INITIALIZED:
      return "The record was not initialised with ijlInit";
    case IJL_ERR_IO_TYPE:
      return "Unsupported operation";
    case IJL_ERR_FILE:
      return "The file cannot be opened, read or written";
    case IJL_ERR_BAD_JPEG:
      return "Invalid or unsupported JPEG data";
    case IJL_ERR_COLOR:
      return "Unsupported channels or colour space";
    case IJL_ERR_DIB_SIZE:
      return "The DIB does not match the size of the image";
    case IJL_ERR_TOO_LARGE:
      return "The image is larger than this library accepts";
    case IJL_ERR_BUFFER_TOO_SMALL:
      return "The output buffer is too small for the image";
    case IJL_ERR_MEMORY:
      return "Out of memory";
    case IJL_ERR_ENCODE:
      return "The image could not be encoded";
    default:
      return "Unknown error";
  }
}

IJL_EXPORT const TIJLibVersion* ijlGetLibVersion(void) {
  // One static instance shared by all callers and valid for as long as the library is loaded.
  static const TIJLibVersion kVersion = {1, 5, 1, "libijl15", "1.5.1"};
  return &kVersion;
}
