// What every FFmpeg generation shares: the generation enumeration, rationals,
// the lock-manager operations, the picture record the suite fills for the
// scaler, and the few FFmpeg constants the suite names. FFmpeg's own headers
// are never included from here (they define some of these names as macros),
// so each constant carries a Ko prefix where FFmpeg has a macro of that name.
// Plain data; any thread.
#pragma once

#include <cstdint>

#include "rtl/System.h"

namespace kelvora {

// The FFmpeg API generation of the loaded libraries (ordinal 0 to 5).
enum TKoVER_FFMPEG : uint8_t {
  koffmpeg_Ver1,  // before 0.8: avcodec_alloc_frame, no avformat_find_stream_info
  koffmpeg_Ver2,  // 0.8 to 2.x (libavcodec 53 to 56)
  koffmpeg_Ver3,  // 3.x (avformat 57 and below)
  koffmpeg_Ver4,  // 4.x (avformat 58)
  koffmpeg_Ver5,  // 5.x (avformat 59)
  koffmpeg_Ver6   // any other avformat number, in practice 60
};

// FFmpeg's AVRational.
struct TAVRational {
  Integer num = 0;
  Integer den = 0;
};
static_assert(sizeof(TAVRational) == 8);

// The lock manager's operations (FFmpeg's AVLockOp, gone from 5.x headers).
enum TAVLockOp : Integer { AV_LOCK_CREATE = 0, AV_LOCK_OBTAIN = 1, AV_LOCK_RELEASE = 2, AV_LOCK_DESTROY = 3 };

// FFmpeg's AVPictureType and AVChannelOrder.
enum TAVPictureType : Integer {
  AV_PICTURE_TYPE_NONE_ = 0,
  AV_PICTURE_TYPE_I_,
  AV_PICTURE_TYPE_P_,
  AV_PICTURE_TYPE_B_,
  AV_PICTURE_TYPE_S_,
  AV_PICTURE_TYPE_SI_,
  AV_PICTURE_TYPE_SP_,
  AV_PICTURE_TYPE_BI_
};
enum TAVChannelOrder : Integer {
  AV_CHANNEL_ORDER_UNSPEC_,
  AV_CHANNEL_ORDER_NATIVE_,
  AV_CHANNEL_ORDER_CUSTOM_
};

// FFmpeg's AVMediaType values the suite selects streams by.
enum TKoAVMediaType : Integer {
  KoAVMEDIA_TYPE_UNKNOWN = -1,
  KoAVMEDIA_TYPE_VIDEO = 0,
  KoAVMEDIA_TYPE_AUDIO = 1,
  KoAVMEDIA_TYPE_DATA = 2,
  KoAVMEDIA_TYPE_SUBTITLE = 3,
  KoAVMEDIA_TYPE_ATTACHMENT = 4
};

// The picture record the suite hands the scaler: eight plane pointers, then
// eight line sizes (FFmpeg's old AVPicture; 96 bytes on a 64-bit system).
struct TKoAVPicture {
  uint8_t* data[8] = {};
  Integer linesize[8] = {};
};
static_assert(sizeof(TKoAVPicture) == 8 * sizeof(void*) + 8 * sizeof(Integer));

// The time stamp meaning "none" (FFmpeg's AV_NOPTS_VALUE).
inline constexpr Int64 KoAV_NOPTS_VALUE = INT64_MIN;
// FFmpeg's internal time base (AV_TIME_BASE and AV_TIME_BASE_Q).
inline constexpr Integer KoAV_TIME_BASE = 1000000;
inline constexpr TAVRational KoAV_TIME_BASE_Q{1, KoAV_TIME_BASE};
// FFmpeg's AVERROR(EAGAIN) on Linux and AVERROR_EOF.
inline constexpr Integer KoAVERROR_EAGAIN = -11;
inline constexpr Integer KoAVERROR_EOF = -541478725;

// FFmpeg's log levels (AV_LOG_*) the log route compares with.
inline constexpr Integer KoAV_LOG_ERROR = 16;
inline constexpr Integer KoAV_LOG_INFO = 32;

// Sample formats (AVSampleFormat).
enum TKoAVSampleFormat : Integer {
  KoAV_SAMPLE_FMT_NONE = -1,
  KoAV_SAMPLE_FMT_U8 = 0,
  KoAV_SAMPLE_FMT_S16,
  KoAV_SAMPLE_FMT_S32,
  KoAV_SAMPLE_FMT_FLT,
  KoAV_SAMPLE_FMT_DBL,
  KoAV_SAMPLE_FMT_U8P,
  KoAV_SAMPLE_FMT_S16P,
  KoAV_SAMPLE_FMT_S32P,
  KoAV_SAMPLE_FMT_FLTP,
  KoAV_SAMPLE_FMT_DBLP
};

// Channel-layout masks (AV_CH_LAYOUT_*) the suite names.
inline constexpr uint64_t KoAV_CH_LAYOUT_MONO = 0x4;
inline constexpr uint64_t KoAV_CH_LAYOUT_STEREO = 0x3;

}  // namespace kelvora
