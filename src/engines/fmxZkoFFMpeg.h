// The FFmpeg loader: finds libavformat, libavcodec, libavutil, libswscale and
// (optionally) libswresample at run time, binds every entry point the suite
// calls, tells the API generation and registers FFmpeg once per process.
// FFmpeg is never linked.
//
// Threads: the first IsSupportedFFmpegLibs (or any LoadFFMpegLibraries) runs
// the search and the registration under one process-wide lock; afterwards the
// entry points and the generation are only read, from any thread. A thread
// that did not itself call IsSupportedFFmpegLibs (or IsSupportedFFmpeg) must
// call it before it touches an entry point.
//
// Entry points are pointers named exactly as FFmpeg's functions, in namespace
// kelvora::ff, of one plain procedure type: callers compiled against FFmpeg's
// headers convert them to the header's own signature (fmxZkoFFMpeg5_api.inc),
// so no signature is written twice. nil means the loaded libraries lack it.
//
// Only the 5.x record layouts are carried by this build (the installed 5.1
// headers). Detection still names every generation, but the load fails, with
// a text naming it, for a generation without a layout here and for a set of
// libraries whose major versions are not those the layouts were compiled
// from: records of mixed majors cross and corrupt memory.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <string>

#include "engines/fmxZkoFFMpegCommon.h"

namespace kelvora {

using TKoFFProc = void (*)();
// The lock-manager callback av_lockmgr_register takes.
using Tff_lockmgr = int (*)(void** Mutex, int Op);
// FFmpeg's log callback shape.
using TZkoLogCallbackFunc = void (*)(void* Avcl, int Level, const char* Fmt, va_list Vl);

// Every entry point the binding knows, in binding order (the table in the
// source says where each is looked up and whether it is required).
// clang-format off
#define KO_FFMPEG_ENTRIES(X) \
  X(avcodec_register_all) \
  X(avcodec_find_decoder) \
  X(avcodec_find_decoder_by_name) \
  X(avcodec_open) \
  X(avcodec_open2) \
  X(avcodec_encode_video) \
  X(avcodec_encode_video2) \
  X(avcodec_alloc_frame) \
  X(av_frame_free) \
  X(av_frame_is_writable) \
  X(av_frame_make_writable) \
  X(av_frame_get_buffer) \
  X(av_dict_copy) \
  X(av_dict_free) \
  X(avcodec_free_frame) \
  X(avcodec_encode_audio) \
  X(avcodec_encode_audio2) \
  X(avcodec_decode_audio3) \
  X(avcodec_decode_audio4) \
  X(avcodec_send_frame) \
  X(avcodec_receive_packet) \
  X(av_free_packet) \
  X(avcodec_close) \
  X(avcodec_parameters_from_context) \
  X(avcodec_parameters_to_context) \
  X(av_init_packet) \
  X(av_packet_unref) \
  X(av_samples_alloc) \
  X(av_sample_fmt_is_planar) \
  X(av_get_bytes_per_sample) \
  X(av_get_channel_layout_nb_channels) \
  X(av_samples_get_buffer_size) \
  X(avcodec_default_release_buffer) \
  X(avcodec_default_get_buffer) \
  X(avcodec_find_encoder) \
  X(avcodec_find_encoder_by_name) \
  X(check_sample_fmt) \
  X(avcodec_alloc_context3) \
  X(avcodec_free_context) \
  X(avcodec_alloc_context) \
  X(avpicture_fill) \
  X(av_image_fill_arrays) \
  X(avcodec_get_type) \
  X(av_codec_next) \
  X(av_codec_iterate) \
  X(avcodec_get_name) \
  X(avcodec_is_open) \
  X(av_codec_is_encoder) \
  X(av_codec_is_decoder) \
  X(avcodec_descriptor_get) \
  X(av_image_alloc) \
  X(avcodec_flush_buffers) \
  X(avcodec_decode_video2) \
  X(avcodec_send_packet) \
  X(avcodec_receive_frame) \
  X(avcodec_fill_audio_frame) \
  X(av_packet_rescale_ts) \
  X(av_audio_convert_alloc) \
  X(av_audio_convert_free) \
  X(av_audio_convert) \
  X(av_lockmgr_register) \
  X(av_register_all) \
  X(avformat_network_init) \
  X(avformat_network_deinit) \
  X(avformat_open_input) \
  X(av_open_input_file) \
  X(avformat_find_stream_info) \
  X(av_find_stream_info) \
  X(avformat_close_input) \
  X(av_find_best_stream) \
  X(avio_open) \
  X(avio_open2) \
  X(av_dump_format) \
  X(av_guess_format) \
  X(avformat_new_stream) \
  X(avformat_write_header) \
  X(av_write_frame) \
  X(av_interleaved_write_frame) \
  X(av_write_uncoded_frame) \
  X(av_interleaved_write_uncoded_frame) \
  X(av_write_uncoded_frame_query) \
  X(av_write_trailer) \
  X(avio_close) \
  X(avio_alloc_context) \
  X(avio_context_free) \
  X(avio_flush) \
  X(avformat_free_context) \
  X(av_guess_codec) \
  X(av_get_output_timestamp) \
  X(avformat_alloc_context) \
  X(avformat_alloc_output_context2) \
  X(av_read_frame) \
  X(av_seek_frame) \
  X(av_gettime) \
  X(av_log_set_callback) \
  X(av_log_format_line2) \
  X(av_log_default_callback) \
  X(av_strerror) \
  X(av_dict_set) \
  X(av_opt_set) \
  X(av_opt_set_int) \
  X(av_opt_set_sample_fmt) \
  X(av_opt_set_channel_layout) \
  X(av_opt_set_video_rate) \
  X(av_opt_get_int) \
  X(av_opt_get) \
  X(av_frame_alloc) \
  X(av_freep) \
  X(av_rescale_q) \
  X(av_rescale_rnd) \
  X(av_compare_ts) \
  X(av_malloc) \
  X(av_realloc) \
  X(av_free) \
  X(sws_getContext) \
  X(sws_getCachedContext) \
  X(sws_freeContext) \
  X(sws_scale) \
  X(avformat_version) \
  X(avcodec_version) \
  X(avutil_version) \
  X(swscale_version) \
  X(av_packet_alloc) \
  X(av_packet_free) \
  X(swr_alloc) \
  X(swr_init) \
  X(swr_is_initialized) \
  X(swr_alloc_set_opts) \
  X(swr_free) \
  X(swr_close) \
  X(swr_convert) \
  X(swr_get_out_samples) \
  X(swr_inject_silence) \
  X(swr_drop_output) \
  X(swr_get_delay) \
  X(swresample_version) \
  X(swresample_configuration) \
  X(swresample_license)
// clang-format on

namespace ff {
#define KO_FFMPEG_DECLARE(Name) extern TKoFFProc Name;
KO_FFMPEG_ENTRIES(KO_FFMPEG_DECLARE)
#undef KO_FFMPEG_DECLARE
}  // namespace ff

// ---- process-wide state (written only under the load lock) ----

// File names chosen by the search (the last name tried when none loaded).
extern std::string dll_av_format, dll_av_codec, dll_av_util, dll_sws_lib, dll_swr_lib;
// The reason of the last failure; every failed entry lookup, optional ones
// too, overwrites it.
extern std::string libFFMPEG_dynamic_dll_error;
// All libraries searched, the four required ones loaded, every required entry
// bound, and the set one this build reads.
extern bool init_ffmpeg;
// The folder of the last successful LoadFFMpegLibraries ("" : default search).
extern std::string FFMpegDirectory;
extern TKoVER_FFMPEG koFFMPEG;
// The number N of the avformat library file found (libavformat.so.N).
extern Integer koFFmpegLibAVFormatVersionMajor;

// The test every FFmpeg user makes first: loads on the first call (from
// FFMpegDirectory) and registers once; a failed load is not retried. The
// package registers it as IsSupportedFFmpeg's probe (fmxZkoCamEngines).
bool IsSupportedFFmpegLibs();

// Frees what a former load bound, then searches Folder (joined unchanged to
// each file name, so it ends with '/' or is empty: the default search). For
// applications that keep FFmpeg in a folder of their own; also how a test
// makes FFmpeg absent ("/nonexistent/"). Never changes PATH or the current
// directory.
void LoadFFMpegLibraries(const std::string& Folder);

// The search and binding (nothing when already loaded), and its undoing:
// every library freed and every entry point cleared. Callers hold the load
// lock (LoadFFMpegLibraries does).
void libFFMPEG_dynamic_dll_init(const std::string& Folder);
void libFFMPEG_dynamic_dll_done();

// Once per process: av_register_all, avcodec_register_all,
// avformat_network_init (each when bound), then the lock manager.
void RegisterFFMPEG();
void UnregisterFFMPEG();

// FFmpeg's log, routed into the package's debug notices (source "FFmpeg",
// the level as value, one notice per line): silent unless KELVORA_DEBUG
// turned them on, and then up to FFmpeg's informational level. Installed
// with av_log_set_callback once a load succeeds; the default is put back
// before the libraries are freed. Any thread (x264 and the frame threads
// log too); never throws.
extern "C" void KoxFFmpegLogCallback(void* Avcl, int Level, const char* Fmt, va_list Vl) noexcept;

// The status of the last error reply FFmpeg's HTTP protocol logged on this
// thread ("HTTP error 500 Internal Server Error") and its phrase, then
// forgotten; 0 when none came since the last call.
Integer KoxFFmpegTakeHttpError(std::string& Phrase);

// The status of the last RTSP request FFmpeg logged as failed on this thread
// ("method DESCRIBE failed: 401 Unauthorized"), then forgotten; 0 when none.
// FFmpeg's RTSP may return a refused login as a mere EACCES.
Integer KoxFFmpegTakeRtspStatus();

// Whether FFmpeg's FTP protocol read a line from a server on this thread
// since the last call, then forgotten: Line is the last such line (printable
// ASCII, cut short) and Code its reply code (0 when it starts with none: the
// server is no FTP server). FFmpeg returns EACCES for a refused login and
// for a server it cannot talk to alike.
bool KoxFFmpegTakeFtpReply(Integer& Code, std::string& Line);

// The first error line FFmpeg logged on this thread since the last call
// ("MPEG-1/2 does not support 10/1 fps"), then forgotten; "" when none came.
// An encoder that refuses its settings tells why only there.
std::string KoxFFmpegTakeLoggedError();

// Installs KoxFFmpegLogCallback again while the libraries are loaded: another
// user of them in the process (GStreamer's libav plugin) may have put its own
// in since, and the engine reads error replies from the log.
void KoxFFmpegClaimLog();

// FFmpeg's lock-manager callback: one TKoCriticalSection per mutex slot.
// A nil slot gives -1; obtain or release on an empty slot 1; 0 otherwise.
extern "C" int FFmpegLockManager(void** Mutex, int Op);

// How many times a library search ran in this process (tests: a second
// IsSupportedFFmpegLibs touches no disk).
Integer KoxFFmpegSearchCount();

// Package start and end: registers the support probe (loading nothing);
// unregisters FFmpeg and frees the libraries.
void fmxZkoFFMpeg_Startup();
void fmxZkoFFMpeg_Shutdown();

// ---- ports of FFmpeg's header helpers ----
double av_q2d(TAVRational a);
TAVRational av_make_q(Integer num, Integer den);
// "NOPTS", or the time stamp in decimal (all 64 bits); Buf holds 32 chars.
char* av_ts_make_string(char* Buf, Int64 ts);
// "NOPTS", or ts times the time base, "%.6g".
char* av_ts_make_time_string(char* Buf, Int64 ts, const TAVRational* tb);
std::string av_ts2str(Int64 ts);
std::string av_ts2timestr(Int64 ts, const TAVRational* tb);
// av_strerror's text of errnum into Buf (BufSize bytes); Buf.
char* av_make_error_string(char* Buf, size_t BufSize, Integer errnum);
std::string av_err2str(Integer errnum);

}  // namespace kelvora
