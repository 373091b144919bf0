// What the camera needs of the media-engine and audio subsystems: the FFmpeg
// engine object, the GStreamer engine thread, the camera sound, and the engine
// option groups the camera owns. The subsystems that build the engines
// register a creator when their module starts; until then (or in a package
// without them) IsSupportedFFmpeg and IsSupportedGStreamer are false and the
// camera uses its own readers. Creators are registered on the main thread,
// before any camera starts a stream.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "foundation/fmxZkoMediaSource.h"
#include "foundation/fmxZkoType.h"
#include "foundation/fmxZkoType_Settings.h"
#include "foundation/fmxZkoType_Threads.h"
#include "rtl/Classes.h"

namespace kelvora {

class TKoxBitmap;
class TKoCamera;

// FFmpeg's end-of-file code (AVERROR_EOF).
inline constexpr Integer KO_AVERROR_EOF = -541478725;

enum TKoFFMState : uint8_t { koffmsInit, koffmsStarting, koffmsPlaying, koffmsStopping, koffmsError };

using TKoOnLoginEvent = std::function<void(TObject* Sender, const std::string& ARealm, std::string& AUserName,
                                           std::string& APassword, bool& Proceed)>;
using TKoOnLoginFailedEvent = std::function<void(TObject* Sender, const std::string& AURL)>;
using TKoGetMediaStreamIndexEvent =
    std::function<void(TObject* Sender, Integer StreamCount, Integer& StreamIndex)>;
using TKoFFMStateEvent = std::function<void(TObject* Sender, TKoFFMState State)>;
using TKoFFMErrorEvent = std::function<void(TObject* Sender, Integer Code, const std::string& Text)>;
using TKoFFMImageEvent = std::function<void(TObject* Sender, TKoxBitmap* Bmp)>;

// The FFmpeg engine object: opens and decodes one input on the thread that
// calls PlayVideo. The stream thread that owns it writes every field before
// PlayVideo; the events run on that same thread. Abort may come from any
// thread.
class TKoxFFMPEG : public TObject {
public:
  TKoxFFMPEG(TObject* AOwner, bool AForEncode) : FOwner(AOwner), FForEncode(AForEncode) {}

  // Blocks while the input plays; the outcome is in Err (0, or
  // KO_AVERROR_EOF when the input ended).
  virtual void PlayVideo(const std::string& FileName) = 0;
  // Any thread: a running PlayVideo returns soon after.
  virtual void Abort() = 0;
  // Name=Value lines passed to FFmpeg as extra options.
  virtual void SetCustomProperties(TStringList* Value) { (void)Value; }

  TObject* Owner() const { return FOwner; }
  bool ForEncode() const { return FForEncode; }

  std::string UserName, UserPassword;
  Word HTTPPort = 0, RTSPPort = 0;
  TKoxFProxyMode ProxyMode = koxNoProxy;
  std::string ProxyHost;
  Integer ProxyPort = 0;
  std::string ProxyUsername, ProxyPassword;
  Integer MaxCountFrame = 1;
  std::atomic<Integer> Err{0};

  // Written by the owning thread before PlayVideo; raised on that thread.
  TKoxGuardedEvent<TKoFFMStateEvent> FOnChangeState;
  TKoxGuardedEvent<TKoFFMErrorEvent> FOnError;
  TKoxGuardedEvent<TKoFFMImageEvent> FOnNewImage;
  TKoxGuardedEvent<TKoOnLoginEvent> FOnLogin;
  TKoxGuardedEvent<TKoOnLoginFailedEvent> FOnLoginFailed;
  TKoxGuardedEvent<TKoGetMediaStreamIndexEvent> FOnGetVideoStreamIndex;

private:
  TObject* FOwner;
  bool FForEncode;
};

// The GStreamer engine thread. Only the operations the camera calls are
// here; the engine module gives them their work.
class TKoxGstreamer : public TKoBaseThread {
public:
  explicit TKoxGstreamer(bool CreateSuspended) : TKoBaseThread(CreateSuspended) {}
  virtual void CreateVideoDevice() = 0;
  virtual void PlayVideoStream() = 0;
  virtual bool IsPlaying() = 0;
  virtual bool StopAndWaitFor(bool IsWaiting) = 0;
  // Clears the state, image, image-data and data callbacks.
  virtual void ClearCallbacks() = 0;
};

using TKoFFmpegCreator = std::function<TKoxFFMPEG*(TObject* AOwner, bool AForEncode)>;
using TKoGstreamerCreator = std::function<TKoxGstreamer*(bool CreateSuspended, TObject* AOwner)>;

// Answers whether the engine's libraries load; the binding modules register
// one at package start, and it loads nothing before its first call.
using TKoSupportProbe = std::function<bool()>;

// Registering an empty creator or probe removes it (tests do).
void KoxRegisterFFmpegCreator(TKoFFmpegCreator Creator);
void KoxRegisterGstreamerCreator(TKoGstreamerCreator Creator);
void KoxRegisterFFmpegSupportProbe(TKoSupportProbe Probe);
void KoxRegisterGstreamerSupportProbe(TKoSupportProbe Probe);
// The registered probe's answer; without a probe, whether a creator is
// registered. KoxCreate* still answers nil while no creator is registered.
// The probe runs outside every lock of this module: a first call may load
// libraries.
bool IsSupportedFFmpeg();
bool IsSupportedGStreamer();
// Nil when the engine is not supported.
TKoxFFMPEG* KoxCreateFFmpeg(TObject* AOwner, bool AForEncode);
TKoxGstreamer* KoxCreateGstreamer(bool CreateSuspended, TObject* AOwner);

// The camera sound of the audio subsystem: an audio source that takes its
// samples from a camera's FFmpeg engine.
class TKoCamSound : public TKoAudioSource {
public:
  using TKoAudioSource::TKoAudioSource;
  // Hooks the engine's audio to this source; called by a stream thread
  // before the engine plays.
  virtual void InitFFmpegObject(TKoxFFMPEG* ffMPEG) = 0;
};

// The camera's FFmpeg options. Only the switches the camera reads are kept
// here; the full option set is the engine options' module.
class TKoFFMpegProperty : public TPersistent {
public:
  void Assign(TPersistent* Source) override;
  bool UseFFMpeg() const { return FUseFFMpeg.load(); }
  void SetUseFFMpeg(bool Value) { FUseFFMpeg = Value; }
  bool Audio() const { return FAudio.load(); }
  void SetAudio(bool Value) { FAudio = Value; }
  // Copies the options into an engine before it opens an input.
  virtual void AssignToFFmpegObject(TKoxFFMPEG* Engine) { (void)Engine; }

private:
  std::atomic<bool> FUseFFMpeg{false};
  std::atomic<bool> FAudio{false};
};

// The camera's GStreamer options (the switch the camera reads).
class TKoGStreamerProperty : public TPersistent {
public:
  void Assign(TPersistent* Source) override;
  bool UseGStreamer() const { return FUseGStreamer.load(); }
  void SetUseGStreamer(bool Value) { FUseGStreamer = Value; }

private:
  std::atomic<bool> FUseGStreamer{false};
};

}  // namespace kelvora
