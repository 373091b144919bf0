#include "engines/fmxZkoFFMpeg.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>

#include "camera/fmxZkoCamEngines.h"
#include "engines/fmxZkoFFMpeg5.h"
#include "foundation/fmxZkoType.h"
#include "foundation/fmxZkoType_Threads.h"
#include "rtl/Mutex.h"

namespace kelvora {

namespace ff {
#define KO_FFMPEG_DEFINE(Name) TKoFFProc Name = nullptr;
KO_FFMPEG_ENTRIES(KO_FFMPEG_DEFINE)
#undef KO_FFMPEG_DEFINE
}  // namespace ff

std::string dll_av_format, dll_av_codec, dll_av_util, dll_sws_lib, dll_swr_lib;
std::string libFFMPEG_dynamic_dll_error;
bool init_ffmpeg = false;
std::string FFMpegDirectory;
TKoVER_FFMPEG koFFMPEG = koffmpeg_Ver1;
Integer koFFmpegLibAVFormatVersionMajor = 0;

namespace {

enum TKoFFLib : uint8_t { ffFormat, ffCodec, ffUtil, ffSws, ffSwr, ffNone };

struct TKoFFLibrary {
  const char* Base;  // "avformat": libavformat.so.N, libavformat-ffmpeg.so.N
  Integer Highest;   // probed downwards from here to 0
  std::string* Path;
};

// Guards the search, the binding, the registration and every variable above;
// the entries are read without it once gLoadTried is set (acquire).
TKoxMutex gLoadLock;
std::atomic<bool> gLoadTried{false};
std::atomic<bool> gSupported{false};
bool gRegistered = false;
std::atomic<Integer> gSearchCount{0};

HMODULE gHandles[5] = {};
Integer gFileNumbers[5] = {};

TKoFFLibrary gLibraries[5] = {
    {"avformat", 60, &dll_av_format}, {"avcodec", 60, &dll_av_codec},  {"avutil", 58, &dll_av_util},
    {"swscale", 7, &dll_sws_lib},     {"swresample", 4, &dll_swr_lib},
};

// How a row is required.
enum TKoFFNeed : uint8_t {
  ffO,                 // optional
  ffR,                 // required
  ffRUnlessContext3,   // required unless avcodec_alloc_context3 is bound
  ffRElsePictureFill,  // looked up only without avpicture_fill; one of both required
  ffRDecodePath,       // avcodec_decode_video2, or send_packet and receive_frame
};

struct TKoFFEntry {
  TKoFFLib Lib;
  const char* Name;
  TKoFFProc* Slot;
  TKoFFNeed Need;
  TKoFFLib ElseLib = ffNone;  // looked up there when Lib lacks it
  const char* ElseName = nullptr;
};

#define E(Lib, Name, Need) \
  TKoFFEntry { Lib, #Name, &ff::Name, Need }
#define E_ELSE(Lib, Name, Need, ElseLib, ElseName) \
  TKoFFEntry { Lib, #Name, &ff::Name, Need, ElseLib, #ElseName }

// Binding order. A required row that stays nil ends the binding.
const TKoFFEntry kEntries[] = {
    E(ffCodec, avcodec_register_all, ffO),
    E(ffCodec, avcodec_find_decoder, ffR),
    E(ffCodec, avcodec_find_decoder_by_name, ffO),
    E(ffCodec, avcodec_open, ffO),
    E(ffCodec, avcodec_open2, ffO),
    E(ffCodec, avcodec_encode_video, ffO),
    E(ffCodec, avcodec_encode_video2, ffO),
    E_ELSE(ffCodec, avcodec_alloc_frame, ffR, ffUtil, av_frame_alloc),
    E_ELSE(ffCodec, av_frame_free, ffR, ffUtil, av_frame_free),
    E_ELSE(ffCodec, av_frame_is_writable, ffR, ffUtil, av_frame_is_writable),
    E_ELSE(ffCodec, av_frame_make_writable, ffR, ffUtil, av_frame_make_writable),
    E_ELSE(ffCodec, av_frame_get_buffer, ffR, ffUtil, av_frame_get_buffer),
    E_ELSE(ffCodec, av_dict_copy, ffR, ffUtil, av_dict_copy),
    E_ELSE(ffCodec, av_dict_free, ffR, ffUtil, av_dict_free),
    E_ELSE(ffCodec, avcodec_free_frame, ffR, ffUtil, av_frame_free),
    E(ffCodec, avcodec_encode_audio, ffO),
    E(ffCodec, avcodec_encode_audio2, ffO),
    E(ffCodec, avcodec_decode_audio3, ffO),
    E(ffCodec, avcodec_decode_audio4, ffO),
    E(ffCodec, avcodec_send_frame, ffO),
    E(ffCodec, avcodec_receive_packet, ffO),
    E(ffCodec, av_free_packet, ffO),
    E(ffCodec, avcodec_close, ffR),
    E(ffCodec, avcodec_parameters_from_context, ffO),
    E(ffCodec, avcodec_parameters_to_context, ffO),
    E(ffCodec, av_init_packet, ffR),
    E(ffCodec, av_packet_unref, ffO),
    E_ELSE(ffCodec, av_samples_alloc, ffR, ffUtil, av_samples_alloc),
    E_ELSE(ffCodec, av_sample_fmt_is_planar, ffR, ffUtil, av_sample_fmt_is_planar),
    E_ELSE(ffCodec, av_get_bytes_per_sample, ffR, ffUtil, av_get_bytes_per_sample),
    E_ELSE(ffCodec, av_get_channel_layout_nb_channels, ffR, ffUtil, av_get_channel_layout_nb_channels),
    E_ELSE(ffCodec, av_samples_get_buffer_size, ffR, ffUtil, av_samples_get_buffer_size),
    E(ffCodec, avcodec_default_release_buffer, ffO),
    E(ffCodec, avcodec_default_get_buffer, ffO),
    E(ffCodec, avcodec_find_encoder, ffR),
    E(ffCodec, avcodec_find_encoder_by_name, ffO),
    E(ffCodec, check_sample_fmt, ffO),
    E(ffCodec, avcodec_alloc_context3, ffO),
    E(ffCodec, avcodec_free_context, ffO),
    E(ffCodec, avcodec_alloc_context, ffRUnlessContext3),
    E(ffCodec, avpicture_fill, ffO),
    E(ffUtil, av_image_fill_arrays, ffRElsePictureFill),
    E(ffCodec, avcodec_get_type, ffR),
    E(ffCodec, av_codec_next, ffO),
    E(ffCodec, av_codec_iterate, ffO),
    E(ffCodec, avcodec_get_name, ffR),
    E(ffCodec, avcodec_is_open, ffR),
    E(ffCodec, av_codec_is_encoder, ffR),
    E(ffCodec, av_codec_is_decoder, ffR),
    E(ffCodec, avcodec_descriptor_get, ffO),
    E(ffUtil, av_image_alloc, ffO),
    E(ffCodec, avcodec_flush_buffers, ffR),
    E(ffCodec, avcodec_decode_video2, ffO),
    E(ffCodec, avcodec_send_packet, ffO),
    E(ffCodec, avcodec_receive_frame, ffRDecodePath),
    E(ffCodec, avcodec_fill_audio_frame, ffO),
    E(ffCodec, av_packet_rescale_ts, ffR),
    E(ffCodec, av_audio_convert_alloc, ffO),
    E(ffCodec, av_audio_convert_free, ffO),
    E(ffCodec, av_audio_convert, ffO),
    E(ffCodec, av_lockmgr_register, ffO),
    E(ffFormat, av_register_all, ffO),
    E(ffFormat, avformat_network_init, ffO),
    E(ffFormat, avformat_network_deinit, ffO),
    E(ffFormat, avformat_open_input, ffO),
    E(ffFormat, av_open_input_file, ffO),
    E(ffFormat, avformat_find_stream_info, ffO),
    E(ffFormat, av_find_stream_info, ffO),
    E(ffFormat, avformat_close_input, ffO),
    E(ffFormat, av_find_best_stream, ffO),
    E(ffFormat, avio_open, ffR),
    E(ffFormat, avio_open2, ffO),
    E(ffFormat, av_dump_format, ffO),
    E(ffFormat, av_guess_format, ffR),
    E(ffFormat, avformat_new_stream, ffR),
    E(ffFormat, avformat_write_header, ffR),
    E(ffFormat, av_write_frame, ffR),
    E(ffFormat, av_interleaved_write_frame, ffR),
    E(ffFormat, av_write_uncoded_frame, ffR),
    E(ffFormat, av_interleaved_write_uncoded_frame, ffR),
    E(ffFormat, av_write_uncoded_frame_query, ffR),
    E(ffFormat, av_write_trailer, ffR),
    E(ffFormat, avio_close, ffR),
    // A recording's own output (the header held until the first packet).
    E(ffFormat, avio_alloc_context, ffR),
    E(ffFormat, avio_context_free, ffR),
    E(ffFormat, avio_flush, ffR),
    E(ffFormat, avformat_free_context, ffR),
    E(ffFormat, av_guess_codec, ffR),
    E(ffFormat, av_get_output_timestamp, ffR),
    E(ffFormat, avformat_alloc_context, ffR),
    E(ffFormat, avformat_alloc_output_context2, ffR),
    E(ffFormat, av_read_frame, ffR),
    E(ffFormat, av_seek_frame, ffR),
    E_ELSE(ffFormat, av_gettime, ffR, ffUtil, av_gettime),
    E(ffUtil, av_log_set_callback, ffR),
    E(ffUtil, av_log_format_line2, ffO),
    E(ffUtil, av_log_default_callback, ffO),
    E(ffUtil, av_strerror, ffR),
    E(ffUtil, av_dict_set, ffR),
    E(ffUtil, av_opt_set, ffR),
    E(ffUtil, av_opt_set_int, ffR),
    E(ffUtil, av_opt_set_sample_fmt, ffR),
    E(ffUtil, av_opt_set_channel_layout, ffR),
    E(ffUtil, av_opt_set_video_rate, ffR),
    E(ffUtil, av_opt_get_int, ffO),
    E(ffUtil, av_opt_get, ffO),
    E(ffUtil, av_frame_alloc, ffO),
    E(ffUtil, av_freep, ffR),
    E(ffUtil, av_rescale_q, ffR),
    E(ffUtil, av_rescale_rnd, ffR),
    E(ffUtil, av_compare_ts, ffR),
    E(ffUtil, av_malloc, ffR),
    E(ffUtil, av_realloc, ffR),
    E(ffUtil, av_free, ffR),
    E(ffSws, sws_getContext, ffR),
    E(ffSws, sws_getCachedContext, ffR),
    E(ffSws, sws_freeContext, ffR),
    E(ffSws, sws_scale, ffR),
    // The majors of the set, and the packet records of the libraries' own
    // size (the generations' layouts are checked against both after binding).
    E(ffFormat, avformat_version, ffO),
    E(ffCodec, avcodec_version, ffO),
    E(ffUtil, avutil_version, ffO),
    E(ffSws, swscale_version, ffO),
    E(ffCodec, av_packet_alloc, ffO),
    E(ffCodec, av_packet_free, ffO),
    // swresample: only when it loaded, and then all of its required entries.
    E(ffSwr, swr_alloc, ffR),
    E(ffSwr, swr_init, ffR),
    E(ffSwr, swr_is_initialized, ffR),
    E(ffSwr, swr_alloc_set_opts, ffR),
    E(ffSwr, swr_free, ffR),
    E(ffSwr, swr_close, ffR),
    E(ffSwr, swr_convert, ffR),
    E(ffSwr, swr_get_out_samples, ffO),
    E(ffSwr, swr_inject_silence, ffR),
    E(ffSwr, swr_drop_output, ffR),
    E(ffSwr, swr_get_delay, ffR),
    E(ffSwr, swresample_version, ffR),
    E(ffSwr, swresample_configuration, ffR),
    E(ffSwr, swresample_license, ffR),
};
#undef E
#undef E_ELSE

// Entries the carried 5.x accessors call without asking first.
TKoFFProc* const kLayoutEntries[] = {&ff::av_packet_alloc,
                                     &ff::av_packet_free,
                                     &ff::avcodec_alloc_context3,
                                     &ff::avcodec_free_context,
                                     &ff::avcodec_parameters_to_context,
                                     &ff::avcodec_parameters_from_context,
                                     &ff::avcodec_send_packet};

const char* EntryName(const TKoFFProc* Slot) {
  for (const auto& e : kEntries)
    if (e.Slot == Slot) return e.Name;
  return "?";
}

bool Bound(TKoFFProc P) { return P != nullptr; }

TKoFFProc Lookup(TKoFFLib Lib, const char* Name) {
  void* address = KoxGetProcAddress(gHandles[Lib], Name);
  if (!address) {
    libFFMPEG_dynamic_dll_error = std::string("Procedure \"") + Name + "\" not found!";
    return nullptr;
  }
  TKoFFProc proc;
  static_assert(sizeof proc == sizeof address);
  std::memcpy(&proc, &address, sizeof proc);
  return proc;
}

// The row is required and stayed nil.
bool MissingRequired(const TKoFFEntry& e) {
  switch (e.Need) {
    case ffO:
      return false;
    case ffR:
      return !Bound(*e.Slot);
    case ffRUnlessContext3:
      return !Bound(*e.Slot) && !Bound(ff::avcodec_alloc_context3);
    case ffRElsePictureFill:
      return !Bound(*e.Slot) && !Bound(ff::avpicture_fill);
    case ffRDecodePath:
      return !Bound(ff::avcodec_decode_video2) && !(Bound(ff::avcodec_send_packet) && Bound(*e.Slot));
  }
  return false;
}

// Binds the table; false at the first required entry left nil.
bool BindEntries() {
  for (const auto& e : kEntries) {
    // Without swresample the binding ends after swscale.
    if (e.Lib == ffSwr && !gHandles[ffSwr]) return true;
    if (e.Need == ffRElsePictureFill && Bound(ff::avpicture_fill)) continue;
    *e.Slot = Lookup(e.Lib, e.Name);
    if (!*e.Slot && e.ElseLib != ffNone) *e.Slot = Lookup(e.ElseLib, e.ElseName);
    if (MissingRequired(e)) return false;
  }
  return true;
}

std::string FileName(const std::string& Folder, const char* Base, bool FFmpegVariant, Integer N) {
  return Folder + "lib" + Base + (FFmpegVariant ? "-ffmpeg" : "") + ".so." + std::to_string(N);
}

// Tries the library's names from its highest number down to 0, plain then
// "-ffmpeg"; never the unversioned development link. The winner stays loaded
// (libraries are probed in dependency order, so a folder's avformat finds
// that folder's avcodec already in the process).
void FindFFmpegLibrary(TKoFFLib Lib, const std::string& Folder) {
  TKoFFLibrary& library = gLibraries[Lib];
  for (bool variant : {false, true}) {
    for (Integer n = library.Highest; n >= 0; --n) {
      *library.Path = FileName(Folder, library.Base, variant, n);
      if (HMODULE handle = KoxLoadLibrary(*library.Path)) {
        gHandles[Lib] = handle;
        gFileNumbers[Lib] = n;
        return;
      }
    }
  }
}

Integer MajorOf(TKoFFLib Lib, TKoFFProc VersionEntry) {
  if (!VersionEntry) return gFileNumbers[Lib];
  auto version = reinterpret_cast<unsigned (*)()>(VersionEntry);
  return static_cast<Integer>(version() >> 16);
}

const char* GenerationName(TKoVER_FFMPEG Gen) {
  static const char* const kNames[] = {"FFmpeg before 0.8", "FFmpeg 0.8 to 2.x", "FFmpeg 3.x",
                                       "FFmpeg 4.x",        "FFmpeg 5.x",        "FFmpeg 6.x or later"};
  return kNames[Gen];
}

TKoVER_FFMPEG DetectGeneration() {
  // Only avutil has av_frame_alloc once avcodec dropped avcodec_alloc_frame,
  // so the codec-else-util row bound avutil's address.
  if (ff::avcodec_alloc_frame == ff::av_frame_alloc) {
    const Integer n = koFFmpegLibAVFormatVersionMajor;
    if (n >= 1 && n <= 57) return koffmpeg_Ver3;
    if (n == 58) return koffmpeg_Ver4;
    if (n == 59) return koffmpeg_Ver5;
    return koffmpeg_Ver6;
  }
  return ff::avformat_find_stream_info ? koffmpeg_Ver2 : koffmpeg_Ver1;
}

// Refuses what this build cannot read: a generation without its layouts, a
// set whose majors differ from the compiled headers', an entry the carried
// accessors rely on. Empty when the set is usable.
std::string CheckCarried() {
  if (koFFMPEG != koffmpeg_Ver5)
    return std::string(GenerationName(koFFMPEG)) + " (libavformat " +
           std::to_string(koFFmpegLibAVFormatVersionMajor) +
           ") is not supported by this build: it reads the records of FFmpeg 5.x (libavformat " +
           std::to_string(KoFFmpeg5Majors.AVFormat) + ") only";
  struct TMajor {
    const char* Name;
    Integer Found, Expected;
  };
  const TMajor majors[] = {
      {"libavformat", MajorOf(ffFormat, ff::avformat_version), KoFFmpeg5Majors.AVFormat},
      {"libavcodec", MajorOf(ffCodec, ff::avcodec_version), KoFFmpeg5Majors.AVCodec},
      {"libavutil", MajorOf(ffUtil, ff::avutil_version), KoFFmpeg5Majors.AVUtil},
      {"libswscale", MajorOf(ffSws, ff::swscale_version), KoFFmpeg5Majors.SWScale},
      {"libswresample", gHandles[ffSwr] ? MajorOf(ffSwr, ff::swresample_version) : KoFFmpeg5Majors.SWResample,
       KoFFmpeg5Majors.SWResample},
  };
  for (const TMajor& m : majors)
    if (m.Found != m.Expected)
      return std::string("FFmpeg libraries of mixed versions: ") + m.Name + " " + std::to_string(m.Found) +
             " where this build reads " + std::to_string(m.Expected);
  for (TKoFFProc* slot : kLayoutEntries)
    if (!*slot) return std::string("Procedure \"") + EntryName(slot) + "\" not found!";
  return {};
}

void ClearEntries() {
  for (const auto& e : kEntries) *e.Slot = nullptr;
}

void SetLogCallback(TZkoLogCallbackFunc Callback) {
  if (ff::av_log_set_callback && Callback)
    reinterpret_cast<void (*)(TZkoLogCallbackFunc)>(ff::av_log_set_callback)(Callback);
}

// A line FFmpeg writes in several calls (x264's statistics) is gathered on
// the thread that writes it until its end.
thread_local std::string tLogLine;
thread_local int tLogPrintPrefix = 1;
// A line without an end is cut there: FFmpeg's lines are short.
constexpr size_t kMaxLogLine = 4096;

// LoadFFMpegLibraries with gLoadLock held.
void LoadLocked(const std::string& Folder) {
  if (gLoadTried.load(std::memory_order_relaxed)) libFFMPEG_dynamic_dll_done();
  libFFMPEG_dynamic_dll_init(Folder);
  if (init_ffmpeg) {
    FFMpegDirectory = Folder;
    koFFMPEG = DetectGeneration();
    const std::string refused = CheckCarried();
    if (!refused.empty()) {
      libFFMPEG_dynamic_dll_done();
      libFFMPEG_dynamic_dll_error = refused;
    } else {
      RegisterFFMPEG();
      SetLogCallback(KoxFFmpegLogCallback);
    }
  }
  gSupported.store(init_ffmpeg, std::memory_order_release);
  gLoadTried.store(true, std::memory_order_release);
}

// The lock manager's locks.
struct TKoFFmpegMutex {
  TKoCriticalSection Lock;
};

}  // namespace

void libFFMPEG_dynamic_dll_init(const std::string& Folder) {
  if (init_ffmpeg) return;
  gSearchCount.fetch_add(1, std::memory_order_relaxed);
  // Dependency order: each library's own dependencies are then in already.
  for (TKoFFLib lib : {ffUtil, ffSwr, ffSws, ffCodec, ffFormat}) FindFFmpegLibrary(lib, Folder);
  koFFmpegLibAVFormatVersionMajor = gHandles[ffFormat] ? gFileNumbers[ffFormat] : 0;
  for (TKoFFLib lib : {ffFormat, ffCodec, ffUtil, ffSws}) {
    if (gLibraries[lib].Path->empty()) return;
    if (!gHandles[lib]) {
      libFFMPEG_dynamic_dll_error = std::string("Library not found ") + gLibraries[lib].Base + "-";
      return;
    }
  }
  if (!BindEntries()) return;
  init_ffmpeg = true;
}

void libFFMPEG_dynamic_dll_done() {
  ClearEntries();
  // Free in the reverse of the dependency order.
  for (TKoFFLib lib : {ffFormat, ffCodec, ffSws, ffSwr, ffUtil}) {
    if (gHandles[lib]) KoxFreeLibrary(gHandles[lib]);
    gHandles[lib] = nullptr;
    gFileNumbers[lib] = 0;
  }
  init_ffmpeg = false;
}

void LoadFFMpegLibraries(const std::string& Folder) {
  TKoxMutexLock lock(gLoadLock);
  LoadLocked(Folder);
}

bool IsSupportedFFmpegLibs() {
  if (gLoadTried.load(std::memory_order_acquire)) return gSupported.load(std::memory_order_acquire);
  TKoxMutexLock lock(gLoadLock);
  if (!gLoadTried.load(std::memory_order_relaxed)) LoadLocked(FFMpegDirectory);
  return gSupported.load(std::memory_order_relaxed);
}

void RegisterFFMPEG() {
  if (gRegistered) return;
  for (TKoFFProc proc : {ff::av_register_all, ff::avcodec_register_all})
    if (proc) reinterpret_cast<void (*)()>(proc)();
  if (ff::avformat_network_init) reinterpret_cast<int (*)()>(ff::avformat_network_init)();
  gRegistered = true;
  if (ff::av_lockmgr_register)
    reinterpret_cast<int (*)(Tff_lockmgr)>(ff::av_lockmgr_register)(FFmpegLockManager);
}

void UnregisterFFMPEG() {
  if (!gRegistered) return;
  if (ff::av_lockmgr_register) reinterpret_cast<int (*)(Tff_lockmgr)>(ff::av_lockmgr_register)(nullptr);
  if (ff::avformat_network_deinit) reinterpret_cast<int (*)()>(ff::avformat_network_deinit)();
}

// FFmpeg obtains and releases in separate calls.
extern "C" int FFmpegLockManager(void** Mutex, int Op) KOX_NO_THREAD_SAFETY_ANALYSIS {
  if (!Mutex) return -1;
  auto* mutex = static_cast<TKoFFmpegMutex*>(*Mutex);
  switch (Op) {
    case AV_LOCK_CREATE:
      // A C callback: nothing may escape into FFmpeg.
      try {
        *Mutex = new TKoFFmpegMutex;
      } catch (...) {
        *Mutex = nullptr;
        return 1;
      }
      return 0;
    case AV_LOCK_OBTAIN:
      if (!mutex) return 1;
      mutex->Lock.SafeEnter();
      return 0;
    case AV_LOCK_RELEASE:
      if (!mutex) return 1;
      mutex->Lock.Release();
      return 0;
    case AV_LOCK_DESTROY:
      *Mutex = nullptr;
      delete mutex;
      return 0;
  }
  return 0;
}

namespace {
// The status line FFmpeg's HTTP protocol logged for the last error reply on
// this thread: its error code names only the status class.
thread_local Integer tHttpErrorStatus = 0;
thread_local std::string tHttpErrorPhrase;
// The first error line logged on this thread since it was last taken,
// and whether its end is still to come (a line written in pieces).
thread_local std::string tLoggedError;
thread_local bool tLoggedErrorOpen = false;
constexpr size_t kMaxLoggedError = 200;
// The status of the last RTSP request FFmpeg logged as failed on this
// thread, and what its FTP protocol read from a server: the last reply line
// (one with a code), else the first line that is not empty (the words of a
// server that is no FTP server).
thread_local Integer tRtspFailedStatus = 0;
thread_local bool tFtpLineRead = false;
thread_local bool tFtpLineCoded = false;  // tFtpLine starts with a reply code
thread_local std::string tFtpLine;
// A peer's words in a reason: one line of printable ASCII, and short.
constexpr size_t kMaxPeerWords = 80;

std::string PeerWords(const char* Text) {
  std::string words;
  for (const char* c = Text; c && *c && words.size() < kMaxPeerWords; ++c)
    if (*c >= 0x20 && *c < 0x7F) words.push_back(*c);
  while (!words.empty() && words.back() == ' ') words.pop_back();
  return words;
}

// The name of the class of a logging FFmpeg context: the first member of
// every such context points to its AVClass, whose first member is the name.
const char* LogClassName(void* Avcl) {
  if (!Avcl) return nullptr;
  const char* const* cls = *static_cast<const char* const* const*>(Avcl);
  return cls ? *cls : nullptr;
}
}  // namespace

Integer KoxFFmpegTakeRtspStatus() { return std::exchange(tRtspFailedStatus, 0); }

namespace {
// The reply code a line of an FTP server starts with, 0 when none.
Integer FtpReplyCode(const std::string& Line) {
  if (Line.size() < 3) return 0;
  Integer code = 0;
  for (size_t i = 0; i < 3; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(Line[i]))) return 0;
    code = code * 10 + (Line[i] - '0');
  }
  return code;
}
}  // namespace

bool KoxFFmpegTakeFtpReply(Integer& Code, std::string& Line) {
  const bool any = std::exchange(tFtpLineRead, false);
  tFtpLineCoded = false;
  Line = std::move(tFtpLine);
  tFtpLine.clear();
  Code = FtpReplyCode(Line);
  return any;
}

std::string KoxFFmpegTakeLoggedError() {
  std::string text = std::move(tLoggedError);
  tLoggedError.clear();
  tLoggedErrorOpen = false;
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

Integer KoxFFmpegTakeHttpError(std::string& Phrase) {
  const Integer status = tHttpErrorStatus;
  Phrase = std::move(tHttpErrorPhrase);
  tHttpErrorStatus = 0;
  tHttpErrorPhrase.clear();
  return status;
}

extern "C" void KoxFFmpegLogCallback(void* Avcl, int Level, const char* Fmt, va_list Vl) noexcept {
  // FFmpeg calls this from its own threads and C code: nothing may escape.
  try {
    if (Fmt && std::strcmp(Fmt, "HTTP error %d %s\n") == 0) {
      va_list args;
      va_copy(args, Vl);
      const int status = va_arg(args, int);
      const char* phrase = va_arg(args, const char*);
      va_end(args);
      tHttpErrorStatus = status;
      tHttpErrorPhrase = PeerWords(phrase);
    } else if (Fmt && std::strcmp(Fmt, "method %s failed: %d%s\n") == 0) {
      va_list args;
      va_copy(args, Vl);
      (void)va_arg(args, const char*);
      tRtspFailedStatus = va_arg(args, int);
      va_end(args);
    } else if (Fmt && std::strcmp(Fmt, "%s\n") == 0) {
      // FFmpeg's FTP protocol logs every line it reads from the server so.
      const char* name = LogClassName(Avcl);
      if (name && std::strcmp(name, "ftp") == 0) {
        va_list args;
        va_copy(args, Vl);
        const std::string line = PeerWords(va_arg(args, const char*));
        va_end(args);
        if (FtpReplyCode(line) != 0) {
          tFtpLine = line;
          tFtpLineCoded = true;
        } else if (!tFtpLineCoded && tFtpLine.empty()) {
          tFtpLine = line;
        }
        tFtpLineRead = true;
      }
    }
    // Bits above the low byte carry a colour (AV_LOG_C).
    const int level = Level >= 0 ? Level & 0xff : Level;
    if (Fmt && level >= 0 && level <= KoAV_LOG_ERROR && (tLoggedError.empty() || tLoggedErrorOpen)) {
      char said[kMaxLoggedError + 1];
      va_list args;
      va_copy(args, Vl);
      std::vsnprintf(said, sizeof said, Fmt, args);
      va_end(args);
      // One line of printable text: it goes into a reason a person reads.
      const char* c = said;
      for (; *c && *c != '\n' && tLoggedError.size() < kMaxLoggedError; ++c)
        tLoggedError.push_back(static_cast<unsigned char>(*c) < 0x20 ? ' ' : *c);
      tLoggedErrorOpen = *c == '\0' && tLoggedError.size() < kMaxLoggedError;
    }
    if (!Fmt || level > KoAV_LOG_INFO || !KoxDebugToStderr()) return;
    char part[1024];
    part[0] = '\0';
    using TFormatLine = int (*)(void*, int, const char*, va_list, char*, int, int*);
    if (ff::av_log_format_line2)
      reinterpret_cast<TFormatLine>(ff::av_log_format_line2)(Avcl, Level, Fmt, Vl, part, sizeof part,
                                                             &tLogPrintPrefix);
    else
      std::vsnprintf(part, sizeof part, Fmt, Vl);
    tLogLine += part;
    for (size_t end; (end = tLogLine.find('\n')) != std::string::npos || tLogLine.size() > kMaxLogLine;) {
      if (end == std::string::npos) end = kMaxLogLine;
      std::string line = tLogLine.substr(0, end);
      tLogLine.erase(0, std::min(end + 1, tLogLine.size()));
      while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
      if (!line.empty()) KoxDebugNotice("FFmpeg", level, line);
    }
  } catch (...) {
    tLogPrintPrefix = 1;
  }
}

void KoxFFmpegClaimLog() {
  TKoxMutexLock lock(gLoadLock);
  if (init_ffmpeg && gSupported.load(std::memory_order_relaxed)) SetLogCallback(KoxFFmpegLogCallback);
}

Integer KoxFFmpegSearchCount() { return gSearchCount.load(std::memory_order_relaxed); }

void fmxZkoFFMpeg_Startup() { KoxRegisterFFmpegSupportProbe(IsSupportedFFmpegLibs); }

void fmxZkoFFMpeg_Shutdown() {
  KoxRegisterFFmpegSupportProbe({});
  TKoxMutexLock lock(gLoadLock);
  // The libraries may stay in the process (another user of FFmpeg): their
  // log must not call into a package that is going.
  if (init_ffmpeg) SetLogCallback(reinterpret_cast<TZkoLogCallbackFunc>(ff::av_log_default_callback));
  UnregisterFFMPEG();
  if (gLoadTried.load(std::memory_order_relaxed)) libFFMPEG_dynamic_dll_done();
  for (auto& library : gLibraries) library.Path->clear();
  libFFMPEG_dynamic_dll_error.clear();
  FFMpegDirectory.clear();
}

// ---- header helpers ----

double av_q2d(TAVRational a) { return a.num / static_cast<double>(a.den); }

TAVRational av_make_q(Integer num, Integer den) { return TAVRational{num, den}; }

char* av_ts_make_string(char* Buf, Int64 ts) {
  if (ts == KoAV_NOPTS_VALUE)
    std::snprintf(Buf, 32, "NOPTS");
  else
    std::snprintf(Buf, 32, "%" PRId64, ts);
  return Buf;
}

char* av_ts_make_time_string(char* Buf, Int64 ts, const TAVRational* tb) {
  if (ts == KoAV_NOPTS_VALUE)
    std::snprintf(Buf, 32, "NOPTS");
  else
    std::snprintf(Buf, 32, "%.6g", av_q2d(*tb) * static_cast<double>(ts));
  return Buf;
}

std::string av_ts2str(Int64 ts) {
  char buf[32];
  return av_ts_make_string(buf, ts);
}

std::string av_ts2timestr(Int64 ts, const TAVRational* tb) {
  char buf[32];
  return av_ts_make_time_string(buf, ts, tb);
}

char* av_make_error_string(char* Buf, size_t BufSize, Integer errnum) {
  if (BufSize == 0) return Buf;
  Buf[0] = '\0';
  if (ff::av_strerror)
    reinterpret_cast<int (*)(int, char*, size_t)>(ff::av_strerror)(errnum, Buf, BufSize);
  else
    std::snprintf(Buf, BufSize, "Error number %d", errnum);
  return Buf;
}

std::string av_err2str(Integer errnum) {
  char buf[64];
  return av_make_error_string(buf, sizeof buf, errnum);
}

}  // namespace kelvora
