// The FFmpeg engine object, playing side: opens a URL or file with the
// suite's options and a login retry, decodes its video (and, when the owner
// takes sound, its audio), turns each picture into a BGRA bitmap and hands
// it out at its time. Registered with the camera as its FFmpeg engine.
//
// Threads: PlayVideo and every event but one run on the caller's thread;
// with sound, OnNewImage runs on the frame queue's thread. Abort may come
// from any thread and cuts every wait short.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "camera/fmxZkoCamEngines.h"
#include "engines/fmxZkoFFmpegQueues.h"
#include "engines/fmxZkoFFmpegSW.h"
#include "rtl/Mutex.h"

namespace kelvora::ffm {

// The engine's code for an input that ended before its first packet (a
// normal end reports AVERROR_EOF).
inline constexpr Integer KoFFmpegNoDataError = static_cast<Integer>(0xA0475542u);

// The text of an engine error code ("" for codes 18 to 27 and unknown ones).
std::string KoxFFmpegErrorText(Integer Code);

struct TKoxVideoTimerInfo {
  double Pts = 0, LastPts = 0, VideoClock = 0, Timer = 0, LastTime = 0, LastDelay = 0;
};

struct TKoxAudioTimerInfo {
  double PtsStart = 0, Pts = 0, PtsNext = 0, TimerStart = 0, Timer = 0, PlaybackTimerStart = 0,
         PlaybackTimer = 0;
};

class TKoxFFMPEG : public kelvora::TKoxFFMPEG, private TKoFFmpegBitmapQueueOwner {
public:
  // AClock: where pacing reads time and sleeps (nil: the system's); the
  // caller keeps it alive as long as the engine.
  TKoxFFMPEG(TObject* AOwner, bool AForEncode, TKoFFmpegClock* AClock = nullptr);
  ~TKoxFFMPEG() override;

  void PlayVideo(const std::string& FileName) override;
  void Abort() override;

  TKoFFMState State() const { return FState.load(); }
  bool IsStart() const { return State() == koffmsStarting; }
  bool IsPlaying() const { return State() == koffmsPlaying; }
  bool Terminated() const { return FInterrupt.Terminated.load(); }

  // "user:password@" with both percent-encoded, or "" without a user name.
  std::string GetUserInfo() const;
  // ":" + the port for an "http://" or "rtsp://" FileName, or "".
  std::string GetPort(const std::string& FileName) const;
  // A URL with a scheme completed with the port and the credentials; the
  // credentials it holds replace UserName and UserPassword. A path without
  // a scheme is returned as given.
  std::string MakeURL(const std::string& URL);

  // Pacing: seconds until a frame of time APts is due; whether a frame with
  // that delay is dropped (the delay may be raised); whether a drop is
  // carried out (at most five in a row).
  double ComputeVideoFrameDelay(double APts) override;
  bool ShouldDropFrame(double& ADelay, bool AIsFirstFrame) override;
  bool DoOnDropFrame(bool ADropIt) override;

  // The output size for an input size under the scaling settings.
  void ComputeOutputSize(Integer InWidth, Integer InHeight, Integer& OutWidth, Integer& OutHeight) const;

  // Options of network inputs ("bitrate", "burst_bits", "pkt_size").
  Integer BitrateValue = 8000, BitsValue = 32, PktSize = 65535;

  // Read after PlayVideo (or from events of the playing thread).
  Integer InVideoWidth = 0, InVideoHeight = 0, ScaledVideoWidth = 0, ScaledVideoHeight = 0;
  Integer InAudioSampleFormat = 1, InAudioSampleRate = 44100, InAudioChannels = 1;
  Integer InAudioChannelsConverted = 0;
  TKoBitsPerSample InAudioBitsPerSample = kobps16;
  // Whether the play running decodes its audio with the video.
  bool DecVideoWithAudio() const { return FDecVideoWithAudio; }
  Int64 QueuedFramesDelivered() const { return FQueueDelivered.load(); }

  TKoxGuardedEvent<TKoFFMNotifyEvent> FOnStopped, FOnStartPlay;

private:
  TKoFFmpegClock& Clock() override { return *FClock; }
  void DeliverQueuedImage(TKoxBitmap* ABitmap) override;

  void StateChanged(TKoFFMState Value);
  void ShowError(Integer Code, const std::string& Argument = "");
  void Stamp();

  void DoPlayVideo(const std::string& URL);
  bool PerformOpenFile(std::string URL);
  Integer OpenFile(const std::string& URL);
  bool InitDecode(const std::string& URL);
  bool InitAudioDecodeConversion();
  void DoneDecode();
  bool ReadAndProcessVideoFrame(bool WithSound);
  void Drain(bool WithSound);
  template <class TOnFrame>
  bool DecodePacket(void* CodecContext, void* Packet, TOnFrame&& OnFrame);
  bool DecodeVideoPacket(void* Packet, bool WithSound);
  bool ProcessVideoFrame(bool WithSound);
  bool InitOutputPictureForDecode();
  void ScaleFrame();
  void UpdateVideoClock();
  bool DecodeAudioPacket(void* Packet);
  void DeliverAudioFrame();
  void UpdateAudioClock(Integer NbSamples);

  TKoFFmpegClock* const FClock;
  std::atomic<TKoFFMState> FState{koffmsInit};
  bool FActiveNoDelay = false;
  TKoFFmpegInterrupt FInterrupt;  // atomics: read by FFmpeg's interrupt callback
  TKoFFmpegStop FStop;            // set by Abort: cuts the engine's sleeps

  // The playing thread's own state.
  void* FormatContext = nullptr;
  const void* VideoCodec = nullptr;
  const void* AudioCodec = nullptr;
  void* FVideoCodecContext = nullptr;
  void* FAudioCodecContext = nullptr;
  void* Packet = nullptr;
  Integer DecVideoStreamIndex = -1, DecAudioStreamIndex = -1;
  void* DecVideoStream = nullptr;
  void* DecAudioStream = nullptr;
  void* FDecFrame = nullptr;
  void* DecSwsContext = nullptr;
  Integer FInPixelFormat = -1;
  std::unique_ptr<TKoxBitmap> img;
  bool IsDecodeStart = false;
  bool FDecVideoWithAudio = false;
  bool FDecConvertAudio = false;
  void* AudioDecodeSwr = nullptr;
  uint8_t* FInAudioConvertArray[8] = {};
  Integer FInAudioConvertBufferSize = 0;
  Integer FInSampleFormatConverted = 1;
  // With sound, the video timer belongs to the queue's thread and the
  // playing thread keeps to VideoClock and Pts; FrameDropCount likewise.
  TKoxVideoTimerInfo FVideoTimerInfo;
  TKoxAudioTimerInfo FAudioTimerInfo;
  std::atomic<Integer> FAudioTimerCorrection{0};  // ms the played sound lags
  Integer FrameDropCount = 0;

  // Abort reaches the queue through this lock; the playing thread makes and
  // joins the queue under it.
  TKoxMutex FQueueLock;
  std::unique_ptr<TKoFFmpegBitmapQueueThread> FFrameQueueThread KOX_GUARDED_BY(FQueueLock);
  std::atomic<Int64> FQueueDelivered{0};
};

// Registers the engine as the camera's FFmpeg engine; and undoes it.
void fmxZkoFFMPEGObject_Startup();
void fmxZkoFFMPEGObject_Shutdown();

}  // namespace kelvora::ffm
