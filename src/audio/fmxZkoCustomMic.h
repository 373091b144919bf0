// The microphone's settings, its WAV-file source and the hand-off of chunks
// to the source's consumers. A chunk, captured or read, goes through the
// processing chain (noise reduction, silence gate, level report, pitch,
// amplification) and is queued, with its own format, to the data thread,
// which hands it to OnGetAudio, senders, recorders and the bound output.
//
// Threads: capture chunks come from the capture device's reader thread, WAV
// ticks from the main thread (the timer), deliveries run on the data thread;
// settings are made on the main thread (the ones the chain reads are
// atomic). The platform class (fmxZkoWinMicrophone) adds the device and the
// timer.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "audio/fmxZkoAudioSourceEx.h"
#include "foundation/fmxZkoType_Threads.h"
#include "rtl/Streams.h"

namespace kelvora {

using TKoOpenWavFileEvent =
    std::function<void(TObject* Sender, Integer WavSampleCount, Integer WavSamplesPerSec,
                       Integer WavBitsPerSample, Integer WavChanneles)>;
using TKoReadWavFileEvent = std::function<void(TObject* Sender, Integer CurSample, Integer SampleCount)>;
using TKoCloseWavFileEvent = std::function<void(TObject* Sender, Integer CurSample, Integer SampleCount)>;

class TCustomKoMicrophone : public TKoAudioSourceWithOutput {
public:
  // A read buffer of 0 bytes means the whole file, up to this much.
  static constexpr Int64 kMaxWavBufferBytes = 64 << 20;

  explicit TCustomKoMicrophone(TComponent* AOwner);
  ~TCustomKoMicrophone() override;

  void SetActive(bool Value) override;
  void Loaded() override;
  // Deactivates and activates again when active.
  void Reset();

  Cardinal AudioBufferSize() const { return FAudioBufferSize; }
  void SetAudioBufferSize(Cardinal Value);
  bool Mute() const { return FMute; }
  void SetMute(bool Value) { FMute = Value; }
  Double VolumeMultiplier() const { return FVolumeMultiplier; }
  // Kept within 0.001 .. 9999.
  void SetVolumeMultiplier(Double Value);
  Byte SoundMinLevel() const { return FSoundMinLevel; }
  void SetSoundMinLevel(Byte Value) { FSoundMinLevel = Value; }
  Byte SoundIgnoreInterval() const { return FSoundIgnoreInterval; }
  void SetSoundIgnoreInterval(Byte Value) { FSoundIgnoreInterval = Value; }
  bool NoiseReduction() const { return FNoiseReduction; }
  void SetNoiseReduction(bool Value) { FNoiseReduction = Value; }
  Integer NoiseReductionLevel() const { return FNoiseReductionLevel; }
  void SetNoiseReductionLevel(Integer Value) { FNoiseReductionLevel = Value; }
  int8_t Pitch() const { return FPitch; }
  void SetPitch(int8_t Value) { FPitch = Value; }
  bool WavUseMonoChanneles() const { return FWavUseMonoChanneles; }
  void SetWavUseMonoChanneles(bool Value) { FWavUseMonoChanneles = Value; }
  bool WavUseOptions() const { return FWavUseOptions; }
  void SetWavUseOptions(bool Value) { FWavUseOptions = Value; }
  const std::string& WavFileName() const { return FWavFileName; }
  void SetWavFileName(const std::string& Value) { FWavFileName = Value; }
  bool WavRepeat() const { return FWavRepeat; }
  void SetWavRepeat(bool Value) { FWavRepeat = Value; }
  TKoSoundSourceType SourceType() const { return FSourceType; }
  void SetSourceType(TKoSoundSourceType Value);
  TKoSamplesPerSec SamplesPerSec() const { return FSamplesPerSec; }
  void SetSamplesPerSec(TKoSamplesPerSec Value);
  TKoBitsPerSample BitsPerSample() const { return FBitsPerSample; }
  void SetBitsPerSample(TKoBitsPerSample Value);
  Integer Channels() const { return FChannels; }
  Word BufferDuration() const { return FBufferDuration; }
  // 0 and 1 become 1.
  void SetBufferDuration(Word Value);
  Integer AudioInputDeviceIndex() { return GetAudioInputDeviceIndex(); }
  // min(Value, count - 1), -1 when negative; then Reset.
  void SetAudioInputDeviceIndex(Integer Value) { DoSetAudioInputDeviceIndex(Value); }
  Integer AudioInputDeviceCount() { return GetAudioInputDeviceCount(); }
  std::string AudioInputDeviceList(Integer Index) { return GetAudioInputDeviceList(Index); }
  // Why the last activation left the microphone inactive (the capture device
  // or the WAV file did not open); empty after one that succeeded. Main
  // thread.
  const std::string& LastError() const { return FLastError; }

  // Main thread.
  TKoOpenWavFileEvent OnOpenWavFile;
  TKoReadWavFileEvent OnReadWavFile;
  TKoCloseWavFileEvent OnCloseWavFile;

  // One WAV timer tick: the next interval, then one chunk. Main thread.
  void WavTimerTick();
  // Frames of the WAV source (after OpenWavFile): in the file, and the next
  // to deliver.
  Integer WavSampleCount() const { return FWavSampleCount; }
  Integer CurSample() const { return FCurSample; }
  bool WavOpen() const { return FWavFile != nullptr; }

protected:
  // Device and timer: nothing here (the platform class fills them in).
  // False, with the reason in Error, when the device does not capture.
  virtual bool InitMicrophone(std::string& Error) {
    Error = "this microphone has no capture devices";
    return false;
  }
  virtual void DeinitMicrophone() {}
  // The WAV timer: the next tick after Interval ms (0: at once).
  virtual void StartTimer(uint32_t Interval) { (void)Interval; }
  virtual void StopTimer() {}
  virtual Integer GetAudioInputDeviceIndex() { return FAudioInputDeviceIndex; }
  virtual void DoSetAudioInputDeviceIndex(Integer Value);
  virtual Integer GetAudioInputDeviceCount() { return 0; }
  virtual std::string GetAudioInputDeviceList(Integer Index) {
    (void)Index;
    return {};
  }

  // One captured buffer through mute, the chain and the silence gate, then
  // queued (capture device's thread).
  void CaptureChunk(const uint8_t* Data, size_t Size);
  void DoNoiseReduction(TMemoryStream* Buffer, TKoBitsPerSample ABitsPerSample, Integer AChannels,
                        Integer ASamplesPerSec);
  // Queues a whole chunk with its own format to the data thread.
  void GetAudio(TMemoryStream* AStream, const TGUID& AGUID, Integer AChannels,
                TKoBitsPerSample ABitsPerSample, Integer ASamplesPerSec);
  void BeforeDestruction() override;
  // Stops what runs before the derived parts die; idempotent.
  void Shutdown();

  std::atomic<bool> FCapturing{false};  // the capture callback delivers while set
  Integer FAudioInputDeviceIndex = -1;  // main thread

private:
  void DoSetActive(bool Value);
  bool OpenWavFile(std::string& Error);
  void CloseWavFile();
  void ReadWavFile();
  // Fills the read buffer behind the buffered frames; a short read ends the
  // file at the last whole frame read.
  void FillWavBuffer();
  void DoGetData(TMemoryStream* AStream, Integer ASize);
  bool GateSilence(TMemoryStream* Chunk, TKoBitsPerSample Bits, Integer AChannels);
  void ShapeChunk(TMemoryStream* Chunk, TKoBitsPerSample Bits, Integer AChannels, bool Always);

  // The WAV source: the main thread's.
  Integer FWavSampleCount = 0;
  Integer FWavSamplesPerSec = 0;
  Integer FCurSample = 0;
  int16_t FWavBitsPerSample = 0;
  int16_t FWavChanneles = 0;
  std::unique_ptr<TStream> FWavFile;
  int64_t FWavDataStart = 0;
  std::vector<uint8_t> FWavData;
  Integer FWavSampleSize = 0;
  Integer FWavAccessSampleCount = 0;  // frames buffered, not yet delivered
  Integer FWavBufferSample = 0;       // frames the buffer holds
  Integer FWavReadSample = 0;         // index in the buffer of the next frame
  Integer FWavFileSample = 0;         // frames read from the file so far

  std::atomic<Cardinal> FAudioBufferSize{81920};
  std::atomic<Integer> FSilenceCount{0};
  std::atomic<bool> FWavUseMonoChanneles{false}, FWavUseOptions{false}, FWavRepeat{false};
  std::string FWavFileName;
  std::atomic<TKoSamplesPerSec> FSamplesPerSec{kosps8000};
  std::atomic<TKoBitsPerSample> FBitsPerSample{kobps8};
  const Integer FChannels = 1;
  TKoSoundSourceType FSourceType = kosstMicrophone;
  std::atomic<Word> FBufferDuration{1000};
  std::atomic<Double> FVolumeMultiplier{1.0};
  std::atomic<Byte> FSoundMinLevel{10}, FSoundIgnoreInterval{5};
  std::atomic<bool> FNoiseReduction{true};
  std::atomic<Integer> FNoiseReductionLevel{20};
  std::atomic<int8_t> FPitch{0};
  std::atomic<bool> FMute{false};
  bool FShutdown = false;  // main thread
  std::string FLastError;  // main thread

  TKoDataThread* DataThread = nullptr;  // owned; started by the first activation
};

}  // namespace kelvora
