#include "engines/fmxZkoCamRecorder.h"

#include "engines/fmxZkoFFMpeg.h"
#include "engines/fmxZkoFFmpegFuncs.h"
#include "engines/fmxZkoFFmpegSW.h"
#include "rtl/Mutex.h"
#include "rtl/Streams.h"
#include "rtl/Thread.h"

namespace kelvora {

namespace {

// An odd size loses 1; never below 0.
Integer EvenSize(Integer Value) { return Value < 0 ? 0 : Value - (Value & 1); }

// What the engine's codes without a text of their own mean.
std::string DescribeEngineError(Integer Code) {
  switch (Code) {
    case 19:
      return "ffmpeg: Could not allocate a video frame";
    case 21:
      return "ffmpeg: Could not allocate an audio frame";
    case 22:
      return "ffmpeg: Could not allocate a frame buffer";
    case 23:
      return "ffmpeg: No encoder for the codec";
    case 24:
      return "ffmpeg: Could not add a stream to the file";
    case 25:
      return "ffmpeg: Could not allocate the audio resampler";
    case 26:
      return "ffmpeg: Could not set the audio resampler up";
    case 27:
      return "ffmpeg: Audio conversion failed";
    default:
      return "ffmpeg: error " + std::to_string(Code);
  }
}

}  // namespace

void TKoVideoEncodingParameters::Assign(TPersistent* Source) {
  if (auto* other = dynamic_cast<TKoVideoEncodingParameters*>(Source)) {
    FGroupOfPicturesSize = other->GroupOfPicturesSize();
    FMaxBFrameCount = other->MaxBFrameCount();
    FReferenceFrameCount = other->ReferenceFrameCount();
    return;
  }
  TPersistent::Assign(Source);
}

TKoCamRecorder::TKoCamRecorder(TComponent* AOwner)
    : TComponent(AOwner), FVideoEncodingParameters(std::make_unique<TKoVideoEncodingParameters>(this)) {}

TKoCamRecorder::~TKoCamRecorder() { BeforeDestruction(); }

void TKoCamRecorder::BeforeDestruction() {
  if (FDestroying.exchange(true)) return;
  // Unregistered first: no intake can restart a recording once it is torn down.
  SetAudioSource(nullptr);
  SetVideoSource(nullptr);
  DeinitMedia();
  TComponent::BeforeDestruction();
}

void TKoCamRecorder::Loaded() {
  TComponent::Loaded();
  bool idle;
  {
    TKoxSafeLock lock(FEncodeCriticalSection);
    idle = Encode == nullptr;
  }
  if (Active() && idle) {
    InitMedia();
    RunMedia();
  }
}

void TKoCamRecorder::Notification(TComponent* AComponent, TOperation Operation) {
  TComponent::Notification(AComponent, Operation);
  if (Operation != opRemove) return;
  if (AComponent == FVideoSource) SetVideoSource(nullptr);
  if (AComponent == FAudioSource) SetAudioSource(nullptr);
}

void TKoCamRecorder::SetVideoSource(TKoMediaSource* Value) { SetSource(FVideoSource, Value); }
void TKoCamRecorder::SetAudioSource(TKoMediaSource* Value) { SetSource(FAudioSource, Value); }

void TKoCamRecorder::SetSource(TKoMediaSource*& Field, TKoMediaSource* Value) {
  if (Value == Field) return;
  const bool video = &Field == &FVideoSource;
  TKoMediaSource* const old = Field;
  // Unregistered first: once this returns the old source calls no more.
  if (old) {
    old->UnRegisterCamRecorder(this);
    old->RemoveFreeNotification(this);
  }
  Field = Value;
  if (Value) {
    Value->RegisterCamRecorder(this);
    Value->FreeNotification(this);
  }
  if (FDestroying.load()) return;
  std::string ended;
  {
    TKoxSafeLock lock(FEncodeCriticalSection);
    if (!Encode || !Encode->Recording()) return;
    const ffm::TKoxFFMPEG* e = Encode->FFMpeg();
    const bool inFile = e && (video ? e->UseVideo : e->UseAudio);
    if (old && Value) {
      // Another source of the same medium: the file's streams stay, and the
      // recording goes on in it with the new source (the first one heard,
      // when no GUID is set), its frames fitted to the file's size.
      if (video) {
        FHeardVideo = false;
        if (!Encode->AwaitingSize()) FSizeKept = true;
      } else {
        FHeardAudio = false;
      }
      return;
    }
    if (old) {
      if (!inFile) return;
      // The medium is gone: the file is finished with what it holds, and the
      // recording ends, saying why (once, with what became of the file).
      FEndReported = true;
      StopRecord();
      FEndReported = false;
      ended = std::string("recording ended: its ") + (video ? "video" : "audio") + " source was removed";
      if (!FNothingRecorded.empty()) ended += "; " + FNothingRecorded;
      FNothingRecorded.clear();
    } else {
      // A stream cannot be added to a file being written: the recording
      // starts over with the new medium.
      if (video ? UseVideo() : UseAudio()) UpdateEncode();
      return;
    }
  }
  ReportError(0, ended);
}

// ---- recording ----

std::string TKoCamRecorder::LastError() const {
  TKoxMutexLock lock(FTextLock);
  return FLastError;
}

void TKoCamRecorder::ReportError(Integer Code, const std::string& Text) {
  const std::string text = Text.empty() ? DescribeEngineError(Code) : Text;
  {
    TKoxMutexLock lock(FTextLock);
    FLastError = text;
  }
  FFailureReported = true;
  KoxDebugNotice(ClassName(), Code, text);
  OnError.Raise(this, Code, text);
}

void TKoCamRecorder::SetActive(bool Value) {
  if (Value == Active()) return;
  TThread::Synchronize(nullptr, [this] { DoBeforeSetActive(); });
  FActive = Value;
  if (ComponentState().Contains(csLoading)) return;
  std::string nothing;
  {
    TKoxSafeLock lock(FEncodeCriticalSection);
    // A recording that ended on a failure (a full disk) has left its thread.
    if (Value && Encode && Encode->Failed()) DeinitMedia();
    if (Value && !Encode) {
      if (!FRestarting) FHeardVideo = FHeardAudio = false;
      InitMedia();
      RunMedia();
      if (!IsRecording()) SetActive(false);
    } else if (!Value && Encode) {
      DeinitMedia();
      // A restart goes on in a new file; a removed source says it with its
      // own report.
      if (!FRestarting && !FEndReported) nothing.swap(FNothingRecorded);
    }
  }
  if (!nothing.empty()) ReportError(0, nothing);
}

bool TKoCamRecorder::IsRecording() {
  TKoxSafeLock lock(FEncodeCriticalSection);
  return Encode && Encode->Recording();
}

bool TKoCamRecorder::Paused() {
  TKoxSafeLock lock(FEncodeCriticalSection);
  return Encode && Encode->Paused.load();
}

void TKoCamRecorder::SetPaused(bool Value) {
  if (Value == Paused()) return;
  TKoxSafeLock lock(FEncodeCriticalSection);
  if (!Encode || Encode->Failed()) throw EKoMediaError("Cannot pause: recording is not started");
  Encode->Paused = Value;
}

void TKoCamRecorder::StopRecord() {
  if (Designing() || ComponentState().Contains(csLoading) || !Active()) return;
  SetActive(false);
}

void TKoCamRecorder::UpdateEncode() {
  if (Designing()) return;
  TKoxSafeLock lock(FEncodeCriticalSection);
  const bool was = Active();
  FRestarting = true;
  StopRecord();
  if (was && !FDestroying.load()) SetActive(true);
  FRestarting = false;
}

void TKoCamRecorder::Reset() {
  if (Designing()) return;
  DeinitMedia();
  InitMedia();
  RunMedia();
}

void TKoCamRecorder::InitMedia() {
  if (Designing() || !Active() || FDestroying.load()) return;
  if (!IsSupportedFFmpegLibs()) {
    ReportError(0, "FFmpeg is not available: " + libFFMPEG_dynamic_dll_error);
    return;
  }
  TKoxSafeLock lock(FEncodeCriticalSection);
  if (Encode) return;
  FIsFirstFrameReceived = false;
  FSizeKept = false;
  FFailureReported = false;
  FNothingRecorded.clear();
  if (!FRestarting) FPartRecorded = false;
  Encode = new TKoFFMpegEncode(this, OutputFileName(), VideoFramePerSec(), FEncodeClock.load());
  Encode->OnBodyError = [this](TKoFFMpegEncode*, const std::string& Text) { ReportError(0, Text); };
  // The thread has finished the file and reported why: the recording is
  // over (the thread itself goes at the next start or at the free).
  Encode->OnFailed = [this](TKoFFMpegEncode*) { FActive = false; };
  ffm::TKoxFFMPEG* e = Encode->FFMpeg();
  if (!e) return;
  e->FOnError = [this](TObject*, Integer Code, const std::string& Text) { ReportError(Code, Text); };
  const TKoVideoCodec videoCodec = VideoCodec();
  const TKoSampleFormat sampleFormat = AudioSampleFormat();
  e->UseVideo = UseVideo() && FVideoSource != nullptr;
  e->UseAudio = UseAudio() && FAudioSource != nullptr;
  e->OutVideoCodecID = GetFFmpegVideoCodecID(videoCodec);
  e->VideoCodecName = VideoCodecName();
  e->AudioCodecName = AudioCodecName();
  e->OutVideoBitrate = VideoBitrate();
  e->OutVideoWidth = VideoWidth();
  e->OutVideoHeight = VideoHeight();
  e->OutVideoFramePerSec = VideoFramePerSec();
  e->OutGoPSize = FVideoEncodingParameters->GroupOfPicturesSize();
  e->MaxBFrameCount = FVideoEncodingParameters->MaxBFrameCount();
  e->ReferenceFrameCount = FVideoEncodingParameters->ReferenceFrameCount();
  e->OutVideoPixelFormat = videoCodec == kovcMJPEG ? GetAV_PIX_FMT_YUVJ420P() : GetAV_PIX_FMT_YUV420P();
  e->OutAudioCodecID = GetFFmpegAudioCodecID(AudioCodec(), sampleFormat);
  e->OutAudioSampleFormat = GetFFmpegSampleFormat(sampleFormat);
  e->OutAudioBitrate = AudioBitrate();
  e->OutAudioSampleRate = AudioSampleRate();
  e->OutAudioChannels = AudioChannels();
  e->OutAudioChannelLayout = ChannelsToChannelLayout(AudioChannels());
  e->InAudioSampleFormat = InAudioSampleFormat;
  e->InAudioSampleRate = InAudioSampleRate;
  e->InAudioChannels = InAudioChannels;
  e->RemoveEmptyOutput = true;
}

void TKoCamRecorder::RunMedia() {
  if (Designing()) return;
  TKoxSafeLock lock(FEncodeCriticalSection);
  if (!Encode) return;
  // Recorded video of no fixed size takes the first frame's: the encoder is
  // opened once, at that size.
  const ffm::TKoxFFMPEG* e = Encode->FFMpeg();
  Encode->Run(e && e->UseVideo && VideoAutoSize());
}

void TKoCamRecorder::DeinitMedia() {
  if (Designing()) return;
  TKoxSafeLock lock(FEncodeCriticalSection);
  if (!Encode) return;
  Encode->StopMedia();
  // Nothing reached the file (the engine never touched it): a failure has
  // said why already, a plain stop says it here. A start-over that got
  // nothing left the file as the part before finished it, which is what
  // this recording recorded.
  if (const ffm::TKoxFFMPEG* e = Encode->FFMpeg()) {
    if (!e->OutputEmpty()) FPartRecorded = true;
    if (e->OutputEmpty() && !FFailureReported && !FPartRecorded)
      FNothingRecorded = ffm::KoxNothingRecordedText(e->UseVideo);
  }
  KoxFreeThread(Encode);
  ResizeImg.reset();
}

void TKoCamRecorder::DoFirstFrame() {
  if (FIsFirstFrameReceived) return;
  OnFirstFrame.Raise(this);
  FIsFirstFrameReceived = true;
}

bool TKoCamRecorder::Accepts(const std::string& Wanted, const TGUID& AGUID, bool& HeardAny, TGUID& Heard) {
  if (!Wanted.empty()) return Wanted == GUIDToString(AGUID);
  // Without a GUID the first source heard is followed: a receiver with two
  // senders of different formats would otherwise restart the file on each
  // buffer.
  if (!HeardAny) {
    HeardAny = true;
    Heard = AGUID;
    return true;
  }
  return Heard == AGUID;
}

// ---- intake ----

void TKoCamRecorder::RecorderGetImage(TObject*, TKoxBitmap* img, const TGUID& AGUID, Word AVideoIndex) {
  if (Designing() || FDestroying.load() || !img) return;
  if (AVideoIndex != SourceVideoIndex()) return;
  const std::string wanted = SourceVideoGUID();
  if (!wanted.empty() && wanted != GUIDToString(AGUID)) return;
  TKoxSafeLock lock(FEncodeCriticalSection);
  if (!Encode || Encode->IsFinished() || Encode->Paused.load()) return;
  if (!Accepts(wanted, AGUID, FHeardVideo, FHeardVideoGUID)) return;
  const Integer w = EvenSize(img->Width()), h = EvenSize(img->Height());
  // Nothing can be encoded at a size of 0.
  if (w == 0 || h == 0) return;
  if (Encode->AwaitingSize() && !OpenAtFirstFrame(w, h)) return;
  if ((w != VideoWidth() || h != VideoHeight()) && VideoAutoSize() && !FSizeKept) {
    // The source changed its size: the file starts over at the new one,
    // with this frame.
    FVideoWidth = w;
    FVideoHeight = h;
    UpdateEncode();
    if (!Encode || !Encode->AwaitingSize() || !OpenAtFirstFrame(w, h)) return;
  }
  if (w == VideoWidth() && h == VideoHeight()) {
    // An odd frame goes at its own size: the encode thread crops it.
    if (OnGetImage) {
      if (!ResizeImg) ResizeImg = std::make_unique<TKoxBitmap>();
      ResizeImg->AssignKoxBitmap(img);
      OnGetImage.Raise(this, ResizeImg.get());
      Encode->AddFrame(ResizeImg.get());
    } else {
      Encode->AddFrame(img);
    }
    DoFirstFrame();
  } else {
    if (!ResizeImg) ResizeImg = std::make_unique<TKoxBitmap>();
    if (ResizeImg->Width() != VideoWidth() || ResizeImg->Height() != VideoHeight())
      ResizeImg->SetSize(VideoWidth(), VideoHeight());
    ResizeImg->StretchDraw(ResizeImg->ClientRect(), img);
    OnGetImage.Raise(this, ResizeImg.get());
    Encode->AddFrame(ResizeImg.get());
    DoFirstFrame();
  }
}

bool TKoCamRecorder::OpenAtFirstFrame(Integer Width, Integer Height) {
  FVideoWidth = Width;
  FVideoHeight = Height;
  if (Encode->OpenAtSize(Width, Height)) return true;
  // Reported by the engine; a recording that cannot be made stops.
  StopRecord();
  return false;
}

void TKoCamRecorder::RecorderGetAudio(TObject*, TMemoryStream* AStream, Integer, const TGUID& AGUID,
                                      Word AAudioIndex, Int64, Cardinal, Integer ASamplesPerSec,
                                      TKoBitsPerSample ABitsPerSample, Integer AChannels) {
  if (Designing() || FDestroying.load() || !AStream) return;
  if (AAudioIndex != SourceAudioIndex()) return;
  const std::string wanted = SourceAudioGUID();
  if (!wanted.empty() && wanted != GUIDToString(AGUID)) return;
  TKoxSafeLock lock(FEncodeCriticalSection);
  if (!Encode || Encode->IsFinished()) return;
  if (!Accepts(wanted, AGUID, FHeardAudio, FHeardAudioGUID)) return;
  // A format the encoder cannot be set up for is dropped.
  if (AChannels <= 0 || AChannels > 8 || ASamplesPerSec <= 0) return;
  const Integer format = ABitsPerSample == kobps8 ? 0 : 1;
  bool changed = false;
  if (AChannels != InAudioChannels) {
    InAudioChannels = AChannels;
    changed = true;
  }
  if (ASamplesPerSec != InAudioSampleRate) {
    InAudioSampleRate = ASamplesPerSec;
    changed = true;
  }
  if (format != InAudioSampleFormat) {
    InAudioSampleFormat = format;
    changed = true;
  }
  if (changed && UseAudio() && !Encode->IsFinished()) UpdateEncode();
  if (Encode && !Encode->IsFinished()) Encode->AddTrackData(AStream);
}

// ---- settings ----

template <class T, class V>
void TKoCamRecorder::Change(std::atomic<T>& Field, V Value) {
  if (Field.exchange(static_cast<T>(Value)) != static_cast<T>(Value)) StopRecord();
}

std::string TKoCamRecorder::OutputFileName() const {
  TKoxMutexLock lock(FTextLock);
  return FOutputFileName;
}

void TKoCamRecorder::SetOutputFileName(const std::string& Value) {
  {
    TKoxMutexLock lock(FTextLock);
    if (FOutputFileName == Value) return;
    FOutputFileName = Value;
  }
  StopRecord();
}

std::string TKoCamRecorder::VideoCodecName() const {
  TKoxMutexLock lock(FTextLock);
  return FVideoCodecName;
}

void TKoCamRecorder::SetVideoCodecName(const std::string& Value) {
  {
    TKoxMutexLock lock(FTextLock);
    if (FVideoCodecName == Value) return;
    FVideoCodecName = Value;
  }
  StopRecord();
}

std::string TKoCamRecorder::AudioCodecName() const {
  TKoxMutexLock lock(FTextLock);
  return FAudioCodecName;
}

void TKoCamRecorder::SetAudioCodecName(const std::string& Value) {
  {
    TKoxMutexLock lock(FTextLock);
    if (FAudioCodecName == Value) return;
    FAudioCodecName = Value;
  }
  StopRecord();
}

std::string TKoCamRecorder::SourceVideoGUID() const {
  TKoxMutexLock lock(FTextLock);
  return FSourceVideoGUID;
}

void TKoCamRecorder::SetSourceVideoGUID(const std::string& Value) {
  TKoxMutexLock lock(FTextLock);
  FSourceVideoGUID = Value;
}

std::string TKoCamRecorder::SourceAudioGUID() const {
  TKoxMutexLock lock(FTextLock);
  return FSourceAudioGUID;
}

void TKoCamRecorder::SetSourceAudioGUID(const std::string& Value) {
  TKoxMutexLock lock(FTextLock);
  FSourceAudioGUID = Value;
}

void TKoCamRecorder::SetVideoCodec(TKoVideoCodec Value) { Change(FVideoCodec, Value); }
void TKoCamRecorder::SetVideoBitrate(Integer Value) { Change(FVideoBitrate, Value); }
void TKoCamRecorder::SetVideoWidth(Integer Value) { Change(FVideoWidth, EvenSize(Value)); }
void TKoCamRecorder::SetVideoHeight(Integer Value) { Change(FVideoHeight, EvenSize(Value)); }
void TKoCamRecorder::SetVideoFramePerSec(Integer Value) {
  Change(FVideoFramePerSec, std::max<Integer>(Value, 1));
}
void TKoCamRecorder::SetVideoAutoSize(bool Value) { Change(FVideoAutoSize, Value); }
void TKoCamRecorder::SetAudioCodec(TKoAudioCodec Value) { Change(FAudioCodec, Value); }
void TKoCamRecorder::SetAudioSampleFormat(TKoSampleFormat Value) { Change(FAudioSampleFormat, Value); }
void TKoCamRecorder::SetAudioBitrate(Integer Value) { Change(FAudioBitrate, Value); }
void TKoCamRecorder::SetAudioSampleRate(Integer Value) { Change(FAudioSampleRate, Value); }
void TKoCamRecorder::SetAudioChannels(Integer Value) { Change(FAudioChannels, Value); }

void TKoCamRecorder::SetVideoEncodingParameters(TKoVideoEncodingParameters* Value) {
  FVideoEncodingParameters->Assign(Value);
}

}  // namespace kelvora
