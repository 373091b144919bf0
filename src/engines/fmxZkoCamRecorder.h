// The recorder component: records video from one media source and sound from
// another (or the same) into a file through FFmpeg. Sources call its intake
// (RecorderGetImage, RecorderGetAudio) on their delivery threads; it filters
// by source GUID and media index, brings frames to the recording size and
// hands frames and sound to its encode thread, which paces and encodes them.
//
// With VideoAutoSize a recording of video takes its size from its first
// frame: the file is opened when the recording starts (so a file that
// cannot be written is known at once), its streams at that frame.
//
// OutputFileName's extension chooses the container and, unless told, the
// codecs (.mp4: H.264 and AAC). An extension FFmpeg does not know gets an
// MPEG program stream (FFmpeg's "mpeg": MPEG-1 video, MP2 sound), whatever
// the extension; MPEG-1 takes only 24, 25, 30, 50 and 60 frames/s (and
// their 1000/1001 forms) and sizes up to 4095, so other settings fail when
// the encoder is opened (code 18, with FFmpeg's own reason: "ffmpeg: Could
// not open the video encoder: MPEG-1/2 does not support 10/1 fps").
//
// The file is touched only once something is recorded: until the first
// packet (or until the bytes outgrow 16 MiB) the muxer's header stays in
// memory; then the file is opened, truncated and written in place, so a
// file that was there keeps its owner, mode, links, mount and attributes. A
// recording that ends with nothing written (no frame, no sound: a camera
// that never delivered, a source removed before its first frame, a failure
// at the first frame or packet) leaves the file system as it found it,
// however it ends (SetActive(False), a changed setting, its source removed,
// a failure, the recorder freed, the process killed); a recording started
// over that then gets nothing leaves the file as the part before finished
// it. A name another recording holds (in this process or another: an
// advisory lock on the file, where the file system takes locks) is
// refused, at the start or at the first packet, with code 16: "ffmpeg:
// Could not open \"<name>\": another recording is writing it". With sound
// in use and a fixed size the recording writes empty frames from its start,
// so it always has content.
//
// Threads: setters on the main thread; the intake on the sources' threads.
// FEncodeCriticalSection guards the encode thread and everything done with
// it; the encode thread's own locks are taken inside it, never the reverse.
// OnGetImage and OnFirstFrame run on the video source's thread with that
// lock held. OnError runs on the thread that met the failure (see there).
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "display/fmxZkoThreads.h"
#include "engines/fmxZkoFFMpegThreads.h"
#include "foundation/fmxZkoMediaSource.h"
#include "foundation/fmxZkoType.h"
#include "rtl/Classes.h"
#include "rtl/Guid.h"
#include "rtl/Mutex.h"

namespace kelvora {

class TKoCamRecorder;

// x264-style encoder choices of a recording; -1 leaves the encoder's own.
class TKoVideoEncodingParameters : public TPersistent {
public:
  explicit TKoVideoEncodingParameters(TKoCamRecorder* AOwner) : FOwner(AOwner) {}
  void Assign(TPersistent* Source) override;

  Integer GroupOfPicturesSize() const { return FGroupOfPicturesSize.load(); }
  void SetGroupOfPicturesSize(Integer Value) { FGroupOfPicturesSize = Value; }
  Integer MaxBFrameCount() const { return FMaxBFrameCount.load(); }
  void SetMaxBFrameCount(Integer Value) { FMaxBFrameCount = Value; }
  Integer ReferenceFrameCount() const { return FReferenceFrameCount.load(); }
  void SetReferenceFrameCount(Integer Value) { FReferenceFrameCount = Value; }
  TKoCamRecorder* Owner() const { return FOwner; }

private:
  TKoCamRecorder* FOwner;
  std::atomic<Integer> FReferenceFrameCount{-1}, FMaxBFrameCount{-1}, FGroupOfPicturesSize{12};
};

class TKoCamRecorder : public TComponent, public IKoCamRecorder {
public:
  explicit TKoCamRecorder(TComponent* AOwner);
  ~TKoCamRecorder() override;

  void Loaded() override;
  void Notification(TComponent* AComponent, TOperation Operation) override;

  // ---- intake (sources' delivery threads) ----
  void RecorderGetImage(TObject* Sender, TKoxBitmap* img, const TGUID& AGUID, Word AVideoIndex) override;
  void RecorderGetAudio(TObject* Sender, TMemoryStream* AStream, Integer ADataSize, const TGUID& AGUID,
                        Word AAudioIndex, Int64 AStartTime, Cardinal ADuration, Integer ASamplesPerSec,
                        TKoBitsPerSample ABitsPerSample, Integer AChannels) override;

  // ---- control (main thread) ----
  bool Active() const { return FActive.load(); }
  // True starts a recording (Active reads False again when it cannot start:
  // no FFmpeg, a file that cannot be opened; OnError says why); False stops
  // it. A stop that finds nothing recorded (neither since the start nor
  // before a restart) says so through OnError (code 0, "nothing was
  // recorded: no frame came from its source", or "... no sound ..." for a
  // recording of sound only) and LastError, on the thread that stopped it,
  // after the recorder's lock is left. A restart (UpdateEncode, the
  // recorder's own) does not.
  void SetActive(bool Value);
  bool IsRecording();
  bool Paused();
  // Raises EKoMediaError "Cannot pause: recording is not started" when
  // pausing while not recording.
  void SetPaused(bool Value);
  // Stops a running recording (Active becomes False).
  void StopRecord();
  // Restarts a running recording with the current settings (the file starts over).
  void UpdateEncode();
  void Reset();

  // ---- settings ----
  // While recording: another source of the same medium goes on in the same
  // file (new video is stretched to the file's size); a source removed
  // (freed, or set to none) whose medium is in the file finishes the file
  // with what it holds and ends the recording (OnError code 0, "recording
  // ended: its video source was removed", Active False; before anything
  // was recorded no file is left and the one report reads "recording
  // ended: its video source was removed; nothing was recorded: no frame
  // came from its source"); a source added
  // whose medium is used starts the recording over, since a stream cannot
  // be added to a file being written.
  TKoMediaSource* VideoSource() const { return FVideoSource; }
  void SetVideoSource(TKoMediaSource* Value);
  TKoMediaSource* AudioSource() const { return FAudioSource; }
  void SetAudioSource(TKoMediaSource* Value);
  bool UseVideo() const { return FUseVideo.load(); }
  void SetUseVideo(bool Value) { FUseVideo = Value; }
  bool UseAudio() const { return FUseAudio.load(); }
  void SetUseAudio(bool Value) { FUseAudio = Value; }
  std::string OutputFileName() const;
  void SetOutputFileName(const std::string& Value);
  TKoVideoCodec VideoCodec() const { return FVideoCodec.load(); }
  void SetVideoCodec(TKoVideoCodec Value);
  std::string VideoCodecName() const;
  void SetVideoCodecName(const std::string& Value);
  Integer VideoBitrate() const { return FVideoBitrate.load(); }
  void SetVideoBitrate(Integer Value);
  // Made even and not negative.
  Integer VideoWidth() const { return FVideoWidth.load(); }
  void SetVideoWidth(Integer Value);
  Integer VideoHeight() const { return FVideoHeight.load(); }
  void SetVideoHeight(Integer Value);
  // Below 1 counts as 1.
  Integer VideoFramePerSec() const { return FVideoFramePerSec.load(); }
  void SetVideoFramePerSec(Integer Value);
  bool VideoAutoSize() const { return FVideoAutoSize.load(); }
  void SetVideoAutoSize(bool Value);
  TKoAudioCodec AudioCodec() const { return FAudioCodec.load(); }
  void SetAudioCodec(TKoAudioCodec Value);
  std::string AudioCodecName() const;
  void SetAudioCodecName(const std::string& Value);
  TKoSampleFormat AudioSampleFormat() const { return FAudioSampleFormat.load(); }
  void SetAudioSampleFormat(TKoSampleFormat Value);
  Integer AudioBitrate() const { return FAudioBitrate.load(); }
  void SetAudioBitrate(Integer Value);
  Integer AudioSampleRate() const { return FAudioSampleRate.load(); }
  void SetAudioSampleRate(Integer Value);
  Integer AudioChannels() const { return FAudioChannels.load(); }
  void SetAudioChannels(Integer Value);
  // A GUID in text form, or empty: follow the first source a recording hears.
  std::string SourceVideoGUID() const;
  void SetSourceVideoGUID(const std::string& Value);
  Word SourceVideoIndex() const { return FSourceVideoIndex.load(); }
  void SetSourceVideoIndex(Word Value) { FSourceVideoIndex = Value; }
  std::string SourceAudioGUID() const;
  void SetSourceAudioGUID(const std::string& Value);
  Word SourceAudioIndex() const { return FSourceAudioIndex.load(); }
  void SetSourceAudioIndex(Word Value) { FSourceAudioIndex = Value; }
  TKoVideoEncodingParameters* VideoEncodingParameters() const { return FVideoEncodingParameters.get(); }
  // Copies the values; a running recording is not affected.
  void SetVideoEncodingParameters(TKoVideoEncodingParameters* Value);

  // Where encode threads schedule (nil: the system's steady clock); for
  // tests. Read when a recording starts.
  void SetEncodeClock(TKoEncodeClock* AClock) { FEncodeClock = AClock; }
  // The running encode thread (nil while not recording); under the lock.
  TKoFFMpegEncode* EncodeThread() const { return Encode; }
  TKoCriticalSection& EncodeCriticalSection() { return FEncodeCriticalSection; }

  TKoxGuardedEvent<TNotifyEvent> OnFirstFrame;
  TKoxGuardedEvent<TKoImageEvent> OnGetImage;
  // A recording that cannot start, goes wrong or ends by itself: the
  // engine's code (0 when FFmpeg is missing, the encode thread ended on an
  // error or a source was removed) and a reason a person can read. Raised on
  // the main thread when SetActive(True) cannot start (the recorder's lock
  // held; Active then falls back to False), on the video source's thread when
  // the streams cannot be made at the first frame (the recording then
  // stops), on the encode thread for a failure while recording, on the
  // thread that removed a source. A write into the file that fails (a full
  // disk: code 15 or 10 with FFmpeg's words, "No space left on device")
  // ends the recording: the file is finished with what reached it, and
  // Active and IsRecording read False. Also written as a debug notice. A
  // handler does not change the recorder (it stops it from the main thread,
  // after the event). A stop with nothing recorded is reported too (see
  // SetActive); a failure keeps its own reason when it leaves no file.
  // Freeing the recorder raises nothing.
  TKoxGuardedEvent<TKoFFMErrorEvent> OnError;
  // The reason of the last failure reported through OnError ("" : none yet).
  std::string LastError() const;

protected:
  void BeforeDestruction() override;
  // Runs on the main thread before Active changes.
  virtual void DoBeforeSetActive() {}

private:
  void InitMedia();
  void RunMedia();
  void DeinitMedia();
  void DoFirstFrame();
  void SetSource(TKoMediaSource*& Field, TKoMediaSource* Value);
  bool Designing() const { return ComponentState().Contains(csDesigning); }
  // Stores Value through Field; when it changed, stops a running recording.
  template <class T, class V>
  void Change(std::atomic<T>& Field, V Value);
  // Whether a buffer of AGUID passes the filter Wanted ("" : the first GUID
  // a recording hears, kept in Heard).
  static bool Accepts(const std::string& Wanted, const TGUID& AGUID, bool& HeardAny, TGUID& Heard);
  // OnError, LastError and the debug notice; an empty Text is described
  // from the code.
  void ReportError(Integer Code, const std::string& Text);
  // Opens a recording waiting for its size at the first frame's; false (and
  // the recording stopped) when it cannot.
  bool OpenAtFirstFrame(Integer Width, Integer Height);

  TKoFFMpegEncode* Encode = nullptr;  // guarded by FEncodeCriticalSection
  TKoCriticalSection FEncodeCriticalSection;
  std::unique_ptr<TKoxBitmap> ResizeImg;  // guarded by FEncodeCriticalSection
  bool FIsFirstFrameReceived = false;     // guarded by FEncodeCriticalSection
  std::unique_ptr<TKoVideoEncodingParameters> FVideoEncodingParameters;
  mutable TKoxMutex FTextLock;
  std::string FOutputFileName KOX_GUARDED_BY(FTextLock), FAudioCodecName KOX_GUARDED_BY(FTextLock),
      FVideoCodecName KOX_GUARDED_BY(FTextLock);
  std::string FSourceVideoGUID KOX_GUARDED_BY(FTextLock), FSourceAudioGUID KOX_GUARDED_BY(FTextLock);
  std::string FLastError KOX_GUARDED_BY(FTextLock);
  std::atomic<bool> FActive{false};
  std::atomic<bool> FDestroying{false};
  TKoMediaSource* FVideoSource = nullptr;  // main thread
  TKoMediaSource* FAudioSource = nullptr;  // main thread
  std::atomic<TKoVideoCodec> FVideoCodec{kovcDefault};
  std::atomic<Integer> FVideoBitrate{800000}, FVideoWidth{720}, FVideoHeight{576}, FVideoFramePerSec{25};
  std::atomic<bool> FVideoAutoSize{true};
  std::atomic<TKoAudioCodec> FAudioCodec{koacDefault};
  std::atomic<TKoSampleFormat> FAudioSampleFormat{kosfFloat};
  std::atomic<Integer> FAudioBitrate{64000}, FAudioSampleRate{44100}, FAudioChannels{1};
  std::atomic<bool> FUseVideo{true}, FUseAudio{true};
  std::atomic<Word> FSourceVideoIndex{0}, FSourceAudioIndex{0};
  // The sound the sources deliver, as last seen; guarded by FEncodeCriticalSection.
  Integer InAudioSampleFormat = 1, InAudioSampleRate = 44100, InAudioChannels = 1;
  // The sources an empty GUID follows; kept across the recorder's own
  // restarts, forgotten when a recording is started from outside.
  bool FHeardVideo = false, FHeardAudio = false;  // guarded by FEncodeCriticalSection
  TGUID FHeardVideoGUID{}, FHeardAudioGUID{};     // guarded by FEncodeCriticalSection
  bool FRestarting = false;                       // guarded by FEncodeCriticalSection
  // The video source was switched while recording: the file keeps its
  // size, and frames of another size are stretched to it.
  bool FSizeKept = false;  // guarded by FEncodeCriticalSection
  // A failure of the running recording was reported (its reason stands).
  std::atomic<bool> FFailureReported{false};
  // The recording stopped last left no file: why (reported by the stop).
  std::string FNothingRecorded;  // guarded by FEncodeCriticalSection
  // A removed source ends the recording and reports for its stop.
  bool FEndReported = false;  // guarded by FEncodeCriticalSection
  // A part of this recording (before the recorder started it over) put
  // packets into its file.
  bool FPartRecorded = false;  // guarded by FEncodeCriticalSection
  std::atomic<TKoEncodeClock*> FEncodeClock{nullptr};
};

}  // namespace kelvora
