// The audio player: the suite's concrete audio output. Every chunk handed to
// it is processed (noise reduction, pitch, amplification), optionally
// recorded to a file through the FFmpeg engine, and played on the chosen
// output device through the timed playback front end.
//
// Threads: PlayAudio runs on the producers' threads (several at once when
// several sources are bound); setters, activation and recording control on
// the main thread. FPlayLock guards the front end's life, FEncodeLock the
// engine's and the track's; the engine's own lock is taken inside
// FEncodeLock; FErrorLock, for the reason of a failure, is taken last, inside
// either. A source's registration lock may be held around PlayAudio, so
// none of them is ever held while a source is called.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "audio/fmxZkoAudioOutput.h"
#include "audio/fmxZkoSound.h"
#include "audio/fmxZkoWinAudioDevice.h"
#include "foundation/fmxZkoType_Threads.h"
#include "foundation/fmxZkoTypesThreads.h"
#include "rtl/Mutex.h"

namespace kelvora {

namespace ffm {
class TKoxFFMPEG;
}

class TCustomKoAudioPlayer : public TCustomKoAudioOutput {
public:
  explicit TCustomKoAudioPlayer(TComponent* AOwner);

  void SetActive(bool Value) override;
  void Loaded() override;
  // Reopens the device when active.
  void Reset();

  Word BufferDuration() const { return FBufferDuration; }
  // 0 and 1 become 1; reopens the device.
  void SetBufferDuration(Word Value);
  Double VolumeMultiplier() const { return FVolumeMultiplier; }
  // Kept within 0.001 .. 9999.
  void SetVolumeMultiplier(Double Value) { FVolumeMultiplier = std::clamp(Value, 0.001, 9999.0); }
  bool NoiseReduction() const { return FNoiseReduction; }
  void SetNoiseReduction(bool Value) { FNoiseReduction = Value; }
  Integer NoiseReductionLevel() const { return FNoiseReductionLevel; }
  void SetNoiseReductionLevel(Integer Value) { FNoiseReductionLevel = Value; }
  int8_t Pitch() const { return FPitch; }
  void SetPitch(int8_t Value) { FPitch = Value; }
  bool Mute() const { return FMute; }
  void SetMute(bool Value) { FMute = Value; }
  Integer AudioOutputDeviceIndex() { return GetAudioOutputDeviceIndex(); }
  // min(Value, count - 1), -1 when that is negative; reopens the device.
  void SetAudioOutputDeviceIndex(Integer Value) { DoSetAudioOutputDeviceIndex(Value); }
  Integer AudioOutputDeviceCount() { return GetAudioOutputDeviceCount(); }
  std::string AudioOutputDeviceList(Integer Index) { return GetAudioOutputDeviceList(Index); }
  // Hands the level to the registered viewers in full-screen mode.
  void SetLevel(Integer Value);
  // Why the output device could not be opened: by the last activation (which
  // then left the player inactive), or for a source's sound since; or why a
  // recording could not start, failed, or left no file. Empty after an
  // activation that opened the device. Any thread.
  std::string LastError() const;

protected:
  // Opens the device; false leaves the player inactive, the reason given to
  // ReportFailure.
  virtual bool InitDevice() { return true; }
  virtual void DeinitDevice() {}
  virtual Integer GetAudioDeviceId(Integer AudioDeviceIndex) = 0;
  virtual Integer GetAudioOutputDeviceIndex() { return FAudioOutputDeviceIndex; }
  virtual void DoSetAudioOutputDeviceIndex(Integer Value);
  virtual Integer GetAudioOutputDeviceCount() { return 0; }
  virtual std::string GetAudioOutputDeviceList(Integer Index) {
    (void)Index;
    return {};
  }
  // Whether the player is active afterwards.
  bool DoSetActive(bool Value);
  // Keeps the reason as LastError and raises the debug notice when it is a
  // new one; Value is the device index (or the engine's code). Any thread.
  void ReportFailure(Integer Value, const std::string& Reason);
  void ClearLastError();
  // Noise reduction, pitch and amplification in place, as set.
  void ProcessChunk(TMemoryStream* AStream, TKoBitsPerSample ABitsPerSample, Integer AChannels,
                    Integer ASamplesPerSec);

  std::atomic<Integer> FAudioOutputDeviceIndex{-1};

private:
  std::atomic<Word> FBufferDuration{1000};
  std::atomic<Double> FVolumeMultiplier{1.0};
  std::atomic<bool> FNoiseReduction{false};
  std::atomic<Integer> FNoiseReductionLevel{20};
  std::atomic<int8_t> FPitch{0};
  std::atomic<bool> FMute{false};
  mutable TKoxMutex FErrorLock;
  std::string FLastError KOX_GUARDED_BY(FErrorLock);
};

class TKoAudioPlayer : public TCustomKoAudioPlayer {
public:
  explicit TKoAudioPlayer(TComponent* aOwner);
  ~TKoAudioPlayer() override;

  void PlayAudio(TMemoryStream* AStream, Integer& ADataSize, const TGUID& AGUID, Word AAudioIndex,
                 Int64& AStartTime, Cardinal& ADuration, Integer& ASamplesPerSec,
                 TKoBitsPerSample& ABitsPerSample, Integer& AChannels, bool AAllowUpdateTime,
                 bool AAllowDrop) override;
  void ClearBuffer(const TGUID& AGUID) override;
  void DeleteGUID(const TGUID& AGUID, Word AAudioIndex) override;
  bool SetOutputVolume(Word Value) override;
  bool GetOutputVolume(Word& Value) override;
  // The front end's position in samples of that source; -1 while inactive.
  Int64 GetPosition(const TGUID& AGUID, Word AAudioIndex);
  // The rates the encoder of EncodeAudioCodec takes in EncodeSampleFormat;
  // AList is left alone without FFmpeg.
  void GetSampleRateList(TStrings* AList);

  // Recording: on starts an encoding (and falls back to off when none could
  // start); off flushes the pending samples as a last frame and finishes
  // the file.
  bool Recording() const { return FRecording; }
  void SetRecording(bool Value);
  bool IsRecording();
  // Ends the recording and, when one was on, fires OnStopRecording.
  void Stop();

  const std::string& OutputFileName() const { return FOutputFileName; }
  void SetOutputFileName(const std::string& Value);
  bool UseFFMpeg() const { return FUseFFMpeg; }
  void SetUseFFMpeg(bool Value);
  Integer EncodeBitrate() const { return FEncodeBitrate; }
  void SetEncodeBitrate(Integer Value);
  Integer EncodeSampleRate() const { return FEncodeSampleRate; }
  void SetEncodeSampleRate(Integer Value);
  Integer EncodeChannels() const { return FEncodeChannels; }
  void SetEncodeChannels(Integer Value);
  TKoAudioCodec EncodeAudioCodec() const { return FEncodeAudioCodec; }
  void SetEncodeAudioCodec(TKoAudioCodec Value);
  const std::string& EncodeAudioCodecName() const { return FEncodeAudioCodecName; }
  void SetEncodeAudioCodecName(const std::string& Value);
  TKoSampleFormat EncodeSampleFormat() const { return FEncodeSampleFormat; }
  void SetEncodeSampleFormat(TKoSampleFormat Value);

  TNotifyEvent OnStopRecording;  // main thread
  // The front end while active (nil inactive); main thread.
  TKoPlaySound* AudioPlayer() const { return FAudioPlayer.get(); }
  TKoAudioDeviceCollection* AudioDeviceCollection() const { return FDevices.get(); }
  // Bytes per plane the recording holds back for the next encoder frame.
  Integer PendingRecordBytes();

protected:
  bool InitDevice() override;
  void DeinitDevice() override;
  Integer GetAudioDeviceId(Integer AudioDeviceIndex) override { return AudioDeviceIndex; }
  Integer GetAudioOutputDeviceCount() override { return FDevices->GetAudioDeviceCount(); }
  std::string GetAudioOutputDeviceList(Integer Index) override { return FDevices->GetAudioDeviceList(Index); }
  void BeforeDestruction() override;

private:
  void Shutdown();
  void UpdateFileInfo();
  void InitAudioEncoding();
  void DeinitAudioEncoding();
  void FlushSound() KOX_REQUIRES(FEncodeLock);
  void Record(TMemoryStream* AStream, Integer ADataSize, Integer ASamplesPerSec,
              TKoBitsPerSample ABitsPerSample, Integer AChannels);
  template <class T>
  void ChangeSetting(T& Field, const T& Value) {
    if (Field == Value) return;
    Field = Value;
    Stop();
  }

  TKoCriticalSection FEncodeLock;
  std::unique_ptr<ffm::TKoxFFMPEG> FFMpeg KOX_GUARDED_BY(FEncodeLock);
  std::unique_ptr<TKoxTrack> FTrack KOX_GUARDED_BY(FEncodeLock);
  std::string FEncodeAudioCodecName;
  std::string FOutputFileName;
  bool FUseFFMpeg = true;
  bool FRecording = false;
  Integer FEncodeBitrate = 64000;
  Integer FEncodeSampleRate = 8000;
  Integer FEncodeChannels = 1;
  TKoAudioCodec FEncodeAudioCodec = koacWAV;
  TKoSampleFormat FEncodeSampleFormat = kosf8;
  Integer SampleCount = 0;
  // The running recording's failure was reported (its reason stands).
  std::atomic<bool> FRecordFailed{false};

  TKoCriticalSection FPlayLock;
  std::unique_ptr<TKoPlaySound> FAudioPlayer;  // guarded by FPlayLock; replaced on the main thread
  std::unique_ptr<TKoAudioDeviceCollection> FDevices;
  bool FShutdown = false;
};

}  // namespace kelvora
