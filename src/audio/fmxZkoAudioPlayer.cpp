/*
 * Plays the chunks that producers hand over and can encode the same sound to a file through
 * FFmpeg. PlayAudio is the data path: the event handler may alter the chunk, ProcessChunk filters
 * it in place, Record converts and encodes it, and the play object passes it to the device.
 * Activation swaps the play object under FPlayLock, and recording swaps the encoder with its track
 * under FEncodeLock, so a producer's thread finds either a finished object or none. Recording does
 * not depend on an open device. Failures of either side go through ReportFailure, which keeps the
 * last reason.
 */
#include "audio/fmxZkoAudioPlayer.h"

#include <algorithm>

#include "audio/fmxZkoAudioFuncs.h"
#include "camera/fmxZkoCamEngines.h"
#include "engines/fmxZkoFFMPEGObject.h"
#include "engines/fmxZkoFFMpeg.h"
#include "engines/fmxZkoFFmpegFuncs.h"
#include "engines/fmxZkoFFmpegLists.h"
#include "engines/fmxZkoFFmpegSW.h"
#include "foundation/fmxZkoType.h"
#include "wave/Wave.h"

namespace kelvora {

// ---- TCustomKoAudioPlayer ----

TCustomKoAudioPlayer::TCustomKoAudioPlayer(TComponent* AOwner) : TCustomKoAudioOutput(AOwner) {}

void TCustomKoAudioPlayer::SetActive(bool Value) {
  // While designing or loading, only the flag is stored. Otherwise the result of DoSetActive
  // becomes the flag, so a device that fails to open leaves Active false. The base setter is named
  // explicitly because a plain SetActive would come back here.
  const TComponentState state = ComponentState();
  if (!state.Contains(csDesigning) && !state.Contains(csLoading) && Value != Active()) {
    TCustomKoAudioOutput::SetActive(DoSetActive(Value));
    return;
  }
  TCustomKoAudioOutput::SetActive(Value);
}

void TCustomKoAudioPlayer::Loaded() {
  TCustomKoAudioOutput::Loaded();
  // A flag set during loading has opened nothing yet, so the device is opened now and the flag is
  // taken back if that fails.
  if (Active() && !DoSetActive(true)) TCustomKoAudioOutput::SetActive(false);
}

bool TCustomKoAudioPlayer::DoSetActive(bool Value) {
  if (ComponentState().Contains(csDesigning)) return Value;
  if (Value) return InitDevice();
  // The flag falls before the device closes, so Active already reads false during the closing.
  TCustomKoAudioOutput::SetActive(false);
  DeinitDevice();
  return false;
}

std::string TCustomKoAudioPlayer::LastError() const {
  // The copy is made under the lock because a producer's thread may replace the text through
  // ReportFailure meanwhile.
  TKoxMutexLock lock(FErrorLock);
  return FLastError;
}

void TCustomKoAudioPlayer::ReportFailure(Integer Value, const std::string& Reason) {
  {
    TKoxMutexLock lock(FErrorLock);
    // The same reason again (another source's stream) is no news.
    if (Reason == FLastError) return;
    FLastError = Reason;
  }
  // Runs after FErrorLock is released, so the lock is not held during whatever the notice sets
  // off.
  KoxDebugNotice(ClassName(), Value, Reason);
}

// InitDevice calls this on success; with the text empty, the same reason counts as news again if
// it returns.
void TCustomKoAudioPlayer::ClearLastError() {
  TKoxMutexLock lock(FErrorLock);
  FLastError.clear();
}

// InitDevice is where the buffer duration and device index are applied, so an open device has to
// be closed and opened again to take new ones. An inactive player picks them up at its next
// activation, and a failed reopening leaves it inactive.
void TCustomKoAudioPlayer::Reset() {
  if (!Active()) return;
  SetActive(false);
  SetActive(true);
}

void TCustomKoAudioPlayer::SetBufferDuration(Word Value) {
  Value = std::max<Word>(Value, 1);
  if (Value == FBufferDuration) return;
  FBufferDuration = Value;
  Reset();
}

void TCustomKoAudioPlayer::DoSetAudioOutputDeviceIndex(Integer Value) {
  // With 3 devices, 5 becomes 2; with none, or for any negative value, the index becomes -1.
  Value = std::min(Value, GetAudioOutputDeviceCount() - 1);
  FAudioOutputDeviceIndex = Value < 0 ? -1 : Value;
  Reset();
}

void TCustomKoAudioPlayer::SetLevel(Integer Value) {
  // AudioViewers belongs to the main thread and is walked without a lock, so this has to be called
  // there.
  for (IKoAudioViewer* v : AudioViewers())
    if (v->FullScreen()) v->GetViewerAudio(this, Word(Value));
}

void TCustomKoAudioPlayer::ProcessChunk(TMemoryStream* AStream, TKoBitsPerSample ABitsPerSample,
                                        Integer AChannels, Integer ASamplesPerSec) {
  // Amplification comes last, so samples clipped by its clamp do not enter the two Fourier
  // filters. This filter takes the depth as a number, hence the translation from the enum.
  if (FNoiseReduction)
    kelvora::NoiseReduction(AStream, ABitsPerSample == kobps16 ? 16 : 8, AChannels,
                            FNoiseReductionLevel.load(), ASamplesPerSec);
  // The setting is read once into a local, so the test and the call use the same value even if it
  // changes in between.
  if (const int8_t pitch = FPitch; pitch != 0) VoiceChange(AStream, pitch, ABitsPerSample, AChannels);
  if (const Double m = FVolumeMultiplier; m > 1) MulAmplitude(AStream, m, ABitsPerSample, AChannels);
}

// ---- TKoAudioPlayer ----

TKoAudioPlayer::TKoAudioPlayer(TComponent* aOwner)
    : TCustomKoAudioPlayer(aOwner), FDevices(std::make_unique<TKoAudioDeviceCollection>(0)) {}

// Covers a plain delete; after BeforeDestruction it finds FShutdown set and does nothing. The base
// destructor could not do this work, because the DeinitDevice override is no longer reachable from
// there.
TKoAudioPlayer::~TKoAudioPlayer() { Shutdown(); }

void TKoAudioPlayer::BeforeDestruction() {
  Shutdown();
  TCustomKoAudioPlayer::BeforeDestruction();
}

void TKoAudioPlayer::Shutdown() {
  if (FShutdown) return;
  FShutdown = true;
  // Sources first: no chunk arrives while the device and the file close.
  DetachProducers();
  if (Active()) SetActive(false);
  DeinitAudioEncoding();
}

bool TKoAudioPlayer::InitDevice() {
  // The streams open the device with their own formats as sound arrives; a
  // device that does not open at all is told here, not by silence later.
  const Integer index = AudioOutputDeviceIndex();
  const std::shared_ptr<IWaveSystem> system = KoxWaveSystem();
  const std::string device = KoxWaveDeviceName(*system, wdOut, GetAudioDeviceId(index));
  std::string error;
  if (device.empty())
    error = KoxNoWaveDeviceText(*system, wdOut, index);
  else if (!system->CanOpen(device, wdOut, error) && error.empty())
    error = "cannot open sound device \"" + device + "\"";
  // The text alone decides: a probe that fails without giving a reason gets a general one above,
  // and a successful probe has to leave error empty to count as success.
  if (!error.empty()) {
    ReportFailure(index, error);
    return false;
  }
  // The play object is fully configured before it is published under FPlayLock, so a chunk
  // arriving meanwhile cannot play through a half-configured one.
  auto ps = std::make_unique<TKoPlaySound>();
  ps->SetBufferDuration(BufferDuration());
  ps->Items()->SetAudioDeviceId(GetAudioDeviceId(index));
  ps->Items()->SetAudioLatency(100);
  {
    TKoxSafeLock lock(FPlayLock);
    FAudioPlayer = std::move(ps);
  }
  ClearLastError();
  return true;
}

void TKoAudioPlayer::DeinitDevice() {
  std::unique_ptr<TKoPlaySound> old;
  {
    TKoxSafeLock lock(FPlayLock);
    // From here PlayAudio finds a null FAudioPlayer and returns, while the old object lives on in
    // this function until the lock is gone.
    old.swap(FAudioPlayer);
  }
  // Freed outside the lock: closing the streams waits for their devices.
}

bool TKoAudioPlayer::SetOutputVolume(Word Value) {
  // Volume goes to the device collection by index, not to the play object, so it does not depend
  // on the player being active.
  return FDevices->SetVolume(AudioOutputDeviceIndex(), Value);
}

bool TKoAudioPlayer::GetOutputVolume(Word& Value) {
  return FDevices->GetVolume(AudioOutputDeviceIndex(), Value);
}

void TKoAudioPlayer::PlayAudio(TMemoryStream* AStream, Integer& ADataSize, const TGUID& AGUID,
                               Word AAudioIndex, Int64& AStartTime, Cardinal& ADuration,
                               Integer& ASamplesPerSec, TKoBitsPerSample& ABitsPerSample, Integer& AChannels,
                               bool AAllowUpdateTime, bool AAllowDrop) {
  TCustomKoAudioOutput::PlayAudio(AStream, ADataSize, AGUID, AAudioIndex, AStartTime, ADuration,
                                  ASamplesPerSec, ABitsPerSample, AChannels, AAllowUpdateTime, AAllowDrop);
  // Mute also keeps the chunk out of the recording; the event handler above has still received it.
  if (Mute()) return;
  ProcessChunk(AStream, ABitsPerSample, AChannels, ASamplesPerSec);
  // The handler may have changed ADataSize, so it is held to what the stream contains: 5000 with a
  // 4096-byte stream becomes 4096, and a negative size becomes 0.
  const Integer size =
      std::clamp<Integer>(ADataSize, 0, Integer(std::min<int64_t>(AStream->Size(), INT32_MAX)));
  // Called before FPlayLock is taken, so encoding does not hold up position queries or the closing
  // of the device, and the two locks are not nested.
  Record(AStream, size, ASamplesPerSec, ABitsPerSample, AChannels);
  TKoxSafeLock lock(FPlayLock);
  if (!FAudioPlayer) return;
  FAudioPlayer->PlayAudio(AGUID, AAudioIndex, AStream, size, AStartTime, ADuration, ASamplesPerSec,
                          ABitsPerSample, AChannels, false, AAllowDrop);
  // A stream the device did not take (its format, or a device gone since
  // activation) stays silent: say why, once.
  if (TKoPlayItem* item = FAudioPlayer->Items()->GetGUID(AGUID, AAudioIndex);
      item && item->TakeOpenErrorReport())
    ReportFailure(AudioOutputDeviceIndex(), item->OpenError());
}

void TKoAudioPlayer::Record(TMemoryStream* AStream, Integer ADataSize, Integer ASamplesPerSec,
                            TKoBitsPerSample ABitsPerSample, Integer AChannels) {
  if (ADataSize <= 0) return;
  TKoxSafeLock lock(FEncodeLock);
  ffm::TKoxFFMPEG* e = FFMpeg.get();
  // FTrack is set and released together with FFMpeg under this lock. An encoder whose start failed
  // stays in place with ErrInit set and gets no data.
  if (!e || !FTrack || e->ErrInit()) return;
  e->Lock();
  Integer outSize = 0;
  TKoAudioBufferArray* planes = nullptr;
  // A chunk that does not convert is left out of the file; playback goes on.
  if (e->ConvertAudioStream(AStream->Memory(), ADataSize, AChannels, ChannelsToChannelLayout(AChannels),
                            ASamplesPerSec, GetFFmpegSampleFormat(ABitsPerSample), outSize, planes) &&
      outSize > 0 && planes) {
    FTrack->AddAllDataFromBuffers(planes, outSize);
    // The encoder is fed whole frames, and the rest waits in FTrack for the next chunk or for
    // FlushSound. With a frame of 4096 and 10000 pending, two frames go out and 1808 remain. A
    // frame size of 0 must not enter the loop, as it would never end.
    const Integer frame = e->OutAudioBufferSizeForWriting;
    while (frame > 0 && FTrack->DataSize() >= frame) {
      TKoAudioBufferArray* out = e->AudioEncodeGetOutputBuffers();
      if (!out || !FTrack->ExtractDataToBuffers(out, frame)) break;
      (void)e->AudioEncodeFrame(0);
    }
  }
  e->Unlock();
}

// The caller must hold FEncodeLock, as DeinitAudioEncoding does. It encodes what is left after the
// last full frame, passing the real length n where Record passes 0, and then empties the track
// even if the extraction failed.
void TKoAudioPlayer::FlushSound() {
  ffm::TKoxFFMPEG* e = FFMpeg.get();
  if (!e || !FTrack || FTrack->DataSize() <= 0) return;
  e->Lock();
  const Integer n = FTrack->DataSize();
  if (TKoAudioBufferArray* out = e->AudioEncodeGetOutputBuffers();
      out && FTrack->ExtractDataToBuffers(out, n))
    (void)e->AudioEncodeFrame(n);
  FTrack->Clear();
  e->Unlock();
}

Integer TKoAudioPlayer::PendingRecordBytes() {
  TKoxSafeLock lock(FEncodeLock);
  return FTrack ? FTrack->DataSize() : 0;
}

Int64 TKoAudioPlayer::GetPosition(const TGUID& AGUID, Word AAudioIndex) {
  TKoxSafeLock lock(FPlayLock);
  // -1 tells that there is no play object, which a position of 0 could not.
  return FAudioPlayer ? FAudioPlayer->GetPosition(AGUID, AAudioIndex) : -1;
}

void TKoAudioPlayer::ClearBuffer(const TGUID& AGUID) {
  TKoxSafeLock lock(FPlayLock);
  if (FAudioPlayer) FAudioPlayer->ClearBuffer(AGUID);
}

void TKoAudioPlayer::DeleteGUID(const TGUID& AGUID, Word AAudioIndex) {
  TKoxSafeLock lock(FPlayLock);
  if (FAudioPlayer) FAudioPlayer->Items()->DeleteGUID(AGUID, AAudioIndex);
}

void TKoAudioPlayer::GetSampleRateList(TStrings* AList) {
  // Without a list or FFmpeg the call returns early and leaves AList as it was.
  if (!AList || !IsSupportedFFmpeg()) return;
  GetListOfAvailableSampleRates(FEncodeAudioCodec, FEncodeSampleFormat, AList);
}

// ---- recording ----

void TKoAudioPlayer::SetRecording(bool Value) {
  if (Value == FRecording) return;
  // The flag has to change first, because UpdateFileInfo reads it to decide whether to start a new
  // encoder.
  FRecording = Value;
  UpdateFileInfo();
  // If no working encoder came up, the nested call clears the flag and removes the failed one. It
  // goes no deeper, since FRecording is false by then.
  if (FRecording && !IsRecording()) SetRecording(false);
}

bool TKoAudioPlayer::IsRecording() {
  TKoxSafeLock lock(FEncodeLock);
  // The flag alone says only that recording was asked for; an encoder that started without error
  // must exist too.
  return FRecording && FFMpeg && !FFMpeg->ErrInit();
}

void TKoAudioPlayer::UpdateFileInfo() {
  // The running file is finished before another encoder starts, since both may use the same output
  // name.
  DeinitAudioEncoding();
  if (FRecording) InitAudioEncoding();
}

void TKoAudioPlayer::Stop() {
  if (ComponentState().Contains(csDesigning)) return;
  // The file is closed before OnStopRecording is raised, so the handler finds it finished. The
  // flag is cleared first as well, so a handler that calls Stop again does not raise the event
  // twice.
  DeinitAudioEncoding();
  if (FRecording) {
    FRecording = false;
    if (OnStopRecording) OnStopRecording(this);
  }
}

void TKoAudioPlayer::InitAudioEncoding() {
  SampleCount = 0;
  FRecordFailed = false;
  // This return and the next leave FFMpeg null, so IsRecording is false and SetRecording takes its
  // flag back.
  if (!FUseFFMpeg) {
    ReportFailure(0, "nothing is recorded: recording needs FFmpeg (UseFFMpeg is off)");
    return;
  }
  if (!IsSupportedFFmpeg()) {
    const std::string why = libFFMPEG_dynamic_dll_error;
    ReportFailure(0, why.empty() ? "FFmpeg is not available" : "FFmpeg is not available: " + why);
    return;
  }
  auto e = std::make_unique<ffm::TKoxFFMPEG>(this, true);
  // A recording that cannot start or gets no sound leaves no file, and a
  // file that was there stays as it was.
  e->RemoveEmptyOutput = true;
  // Set before AudioEncodeInit so that errors of the start itself are reported. FRecordFailed
  // later keeps DeinitAudioEncoding from adding a second message about an empty file.
  e->FOnError = [this](TObject*, Integer Code, const std::string& Text) {
    FRecordFailed = true;
    ReportFailure(Code, Text);
  };
  // The limited value is written back to the setting: 12 becomes 8, or 4 with koffmpeg_Ver1, and 0
  // becomes 1.
  FEncodeChannels = std::clamp(FEncodeChannels, 1, koFFMPEG == koffmpeg_Ver1 ? 4 : 8);
  const bool ok = e->AudioEncodeInit(
      FOutputFileName, FEncodeBitrate, FEncodeSampleRate, FEncodeChannels, FEncodeSampleFormat,
      GetFFmpegAudioCodecID(FEncodeAudioCodec, FEncodeSampleFormat), FEncodeAudioCodecName);
  auto track = std::make_unique<TKoxTrack>(std::max<Integer>(e->AudioEncodeGetOutputBufferCount(), 1));
  // The encoder is opened before the lock is taken, so producers do not wait for it, and Record
  // then sees the encoder and its track appear together.
  TKoxSafeLock lock(FEncodeLock);
  (void)ok;  // a failed start leaves ErrInit set, so IsRecording is false
  FFMpeg = std::move(e);
  FTrack = std::move(track);
}

void TKoAudioPlayer::DeinitAudioEncoding() {
  std::unique_ptr<ffm::TKoxFFMPEG> e;
  {
    TKoxSafeLock lock(FEncodeLock);
    if (!FFMpeg) return;
    // The flush needs the encoder and track still in place, so it comes before the move. Once the
    // lock is released, Record finds no encoder and adds nothing.
    FlushSound();
    e = std::move(FFMpeg);
    FTrack.reset();
  }
  // Closing the file outside FEncodeLock keeps a producer in Record from waiting for it.
  e->AudioEncodeDeinit();
  // A failure has said why already.
  if (e->OutputEmpty() && !FRecordFailed.load() && !FShutdown)
    ReportFailure(0, ffm::KoxNothingRecordedText(false));
}

// InitAudioEncoding hands these settings to the encoder once, at its start, so an encoder already
// built keeps the old values until it is replaced.
void TKoAudioPlayer::SetOutputFileName(const std::string& Value) { ChangeSetting(FOutputFileName, Value); }
void TKoAudioPlayer::SetUseFFMpeg(bool Value) { ChangeSetting(FUseFFMpeg, Value); }
void TKoAudioPlayer::SetEncodeBitrate(Integer Value) { ChangeSetting(FEncodeBitrate, Value); }
void TKoAudioPlayer::SetEncodeSampleRate(Integer Value) { ChangeSetting(FEncodeSampleRate, Value); }
void TKoAudioPlayer::SetEncodeChannels(Integer Value) { ChangeSetting(FEncodeChannels, Value); }
void TKoAudioPlayer::SetEncodeAudioCodec(TKoAudioCodec Value) { ChangeSetting(FEncodeAudioCodec, Value); }
void TKoAudioPlayer::SetEncodeAudioCodecName(const std::string& Value) {
  ChangeSetting(FEncodeAudioCodecName, Value);
}
void TKoAudioPlayer::SetEncodeSampleFormat(TKoSampleFormat Value) {
  ChangeSetting(FEncodeSampleFormat, Value);
}

}  // namespace kelvora
