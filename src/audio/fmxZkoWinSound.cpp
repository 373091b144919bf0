#include "audio/fmxZkoWinSound.h"

#include <algorithm>
#include <cstring>

#include "audio/fmxZkoAudioFuncs.h"
#include "rtl/Mutex.h"
#include "rtl/Thread.h"

namespace kelvora {

namespace {

// How close to its due time (ms) a track is started, how close to the end of
// the sound written so far it counts as continuing it, and the shortest
// delay of a chunk.
constexpr Int64 kTolerance = 100;
// The device's done blocks are refilled this long after the last one.
constexpr uint32_t kRefillDelay = 100;

// Stamps come from the wire, and so do the anchors of their clocks: their
// arithmetic is done in 128 bits, where it cannot overflow, and a stamp kept
// is held within 64.
using TWide = __int128;
TWide Distance(TWide A, TWide B) { return A < B ? B - A : A - B; }
Int64 Held(TWide V) { return Int64(std::clamp<TWide>(V, INT64_MIN, INT64_MAX)); }

}  // namespace

Integer TKoPlayItem::ComputeBufSize(Integer ASamplesPerSec, TKoBitsPerSample ABitsPerSample,
                                    Integer AChannels, Word ABufferDuration) {
  const Int64 bytesPerSample = ABitsPerSample == kobps16 ? 2 : 1;
  // Below 1024 samples per second the rate's share would be 0 and no block
  // could ever take a byte: at least one 1024-sample block.
  Int64 size = bytesPerSample * 1024 * std::max<Int64>(ASamplesPerSec >> 10, 1);
  size = size * ABufferDuration / 1000;
  size =
      std::max<Int64>(GetMaxPower2(Integer(std::min<Int64>(size, INT32_MAX)), true), bytesPerSample * 1024);
  if (size > 65535) size = 65536;
  const Int64 frame = bytesPerSample * std::max<Integer>(AChannels, 1);
  return Integer(std::max(frame, size / frame * frame));
}

TKoPlayItem::TKoPlayItem(const TGUID& AGUID, Word AAudioIndex, Integer AAudioDeviceId, Word ABufferDuration,
                         Integer ASamplesPerSec, TKoBitsPerSample ABitsPerSample, Integer AChannels,
                         bool AAllowDrop)
    : GUIDMy(AGUID),
      AudioIndex(AAudioIndex),
      SamplesPerSec(ASamplesPerSec),
      BitsPerSample(ABitsPerSample),
      Channels(AChannels),
      AllowDrop(AAllowDrop),
      AudioDeviceId(AAudioDeviceId),
      BufferDuration(ABufferDuration),
      FSystem(KoxWaveSystem()),
      FFormat{AChannels, ASamplesPerSec, ABitsPerSample == kobps16 ? 16 : 8},
      FBufSize(ComputeBufSize(ASamplesPerSec, ABitsPerSample, AChannels, ABufferDuration)) {
  InitSound();
}

TKoPlayItem::~TKoPlayItem() { DestroySound(); }

void TKoPlayItem::InitSound() {
  const uint8_t silence = BitsPerSample == kobps16 ? 0 : 128;
  for (auto& b : FBlocks) b.assign(size_t(FBufSize), silence);
  const std::string device = KoxWaveDeviceName(*FSystem, wdOut, AudioDeviceId);
  if (device.empty()) {
    FOpenError = KoxNoWaveDeviceText(*FSystem, wdOut, AudioDeviceId);
    return;
  }
  if (!FFormat.Valid()) {
    FOpenError = "cannot play sound of " + std::to_string(Channels) + " channels at " +
                 std::to_string(SamplesPerSec) + " samples per second";
    return;
  }
  WaveOut = FSystem->OpenOut(
      device, FFormat, [this](int Tag) { DeviceDone(Tag); }, FOpenError);
  if (!WaveOut) {
    if (FOpenError.empty()) FOpenError = "cannot open sound device \"" + device + "\"";
    return;
  }
  FOpenError.clear();
  FreeBuffer = kBlockCount;
  FActive = true;
}

void TKoPlayItem::DestroySound() {
  FActive = false;
  {
    TKoxLockGuard lock(FLock);
    TrackData.clear();
    FSpare.clear();
    FBufferSize = 0;
  }
  KillSoundTimers();
  if (WaveOut) {
    WaveOut->Reset();
    // Joins the device thread: no callback runs after this.
    WaveOut.reset();
  }
  // A done callback that raced the first kill may have made a new queue.
  KillSoundTimers();
}

void TKoPlayItem::KillSoundTimers() {
  std::unique_ptr<IWaveTimerQueue> queue;
  {
    TKoxMutexLock lock(FTimerLock);
    queue = std::move(FTimerQueue);
    IdTimer = 0;
    IdTimerPlayTracks = 0;
  }
  // Waits for running callbacks, which take the item lock: never held here.
  if (queue) queue->DeleteAll(true);
}

void TKoPlayItem::ArmTimer(TWaveTimerHandle TKoPlayItem::*Id, uint32_t DueMs, void (TKoPlayItem::*Fn)(),
                           bool AMoveArmed) {
  TKoxMutexLock lock(FTimerLock);
  if (!FActive) return;
  if (!FTimerQueue) FTimerQueue = FSystem->CreateTimerQueue();
  if (this->*Id != 0 && (!AMoveArmed || FTimerQueue->ChangeTimer(this->*Id, DueMs))) return;
  this->*Id = FTimerQueue->CreateTimer([this, Fn] { (this->*Fn)(); }, DueMs);
}

void TKoPlayItem::DeviceDone(int /*Tag*/) {
  if (!FActive || KoxApplicationTerminating()) return;
  FreeBuffer.fetch_add(1);
  // A refill already armed keeps its time: moved on by every block done, it
  // would fire only once the device had run dry, and the sound released
  // meanwhile (the end of a file) would play after a gap.
  ArmTimer(&TKoPlayItem::IdTimerPlayTracks, kRefillDelay, &TKoPlayItem::OnPlayTracksTimer, false);
}

void TKoPlayItem::OnStartTimer() { TimerFired(&TKoPlayItem::IdTimer); }

void TKoPlayItem::OnPlayTracksTimer() { TimerFired(&TKoPlayItem::IdTimerPlayTracks); }

void TKoPlayItem::TimerFired(TWaveTimerHandle TKoPlayItem::*Id) {
  if (KoxApplicationTerminating() || !FActive) return;
  TKoxLockGuard lock(FLock);
  {
    TKoxMutexLock tl(FTimerLock);
    if (FTimerQueue && this->*Id) FTimerQueue->DeleteTimer(this->*Id, false);
    this->*Id = 0;
  }
  // The start timer fired: the next look may arm for the same track again
  // (its clock may have moved).
  if (Id == &TKoPlayItem::IdTimer) NextStartTime = INT64_MIN;
  PlayTracks();
}

Integer TKoPlayItem::BufferSize() {
  TKoxLockGuard lock(FLock);
  return FBufferSize;
}

Integer TKoPlayItem::TrackCount() {
  TKoxLockGuard lock(FLock);
  return Integer(TrackData.size());
}

std::unique_ptr<TKoTrackData> TKoPlayItem::GetFreeTrackItem() {
  if (FSpare.empty()) return std::make_unique<TKoTrackData>();
  std::unique_ptr<TKoTrackData> t = std::move(FSpare.back());
  FSpare.pop_back();
  return t;
}

void TKoPlayItem::RemoveForData(Int64 ABytes) {
  Int64 removed = 0;
  size_t n = 0;
  while (n < TrackData.size() && removed < ABytes) removed += TrackData[n++]->SizeData;
  for (size_t i = 0; i < n; ++i) {
    FBufferSize -= TrackData[i]->SizeData;
    FSpare.push_back(std::move(TrackData[i]));
  }
  TrackData.erase(TrackData.begin(), TrackData.begin() + ptrdiff_t(n));
}

void TKoPlayItem::AddToBuffer(TMemoryStream* AStream, Integer ADataSize, Int64 AStartTime, Cardinal ADuration,
                              bool AAllowUpdateTime) {
  if (!AStream) return;
  TKoxLockGuard lock(FLock);
  if (!FActive) return;
  // Whole frames only, and no more than the stream holds: a frame cut in
  // two would shift every later sample of the stream.
  const Integer frame = FFormat.BlockAlign();
  const Integer size = Integer(std::min<int64_t>(std::max(ADataSize, 0), AStream->Size())) / frame * frame;
  if (FBufferSize >= kMaxQueuedBytes) RemoveForData(std::max<Int64>(Int64(FBufferSize) - size, 0));
  GetGUIDInfoWithCreate(GUIDMy, AStartTime, AAllowUpdateTime);
  const Int64 start =
      Held(TWide(AStartTime) + std::max<TWide>(TWide(AudioLatency.load()) - ADuration, kTolerance));
  // After the last queued track whose start is <= start.
  size_t pos = TrackData.size();
  while (pos > 0 && TrackData[pos - 1]->StartTime > start) --pos;
  std::unique_ptr<TKoTrackData> t = GetFreeTrackItem();
  t->UserGUID = GUIDMy;
  t->SizeData = size;
  t->Data.SetSize(size);
  if (size > 0) std::memcpy(t->Data.Memory(), AStream->Memory(), size_t(size));
  AStream->SetPosition(0);
  t->StartTime = start;
  t->MSecTime = ADuration;
  t->AudioDeviceId = AudioDeviceId;
  t->AudioInfo = {SamplesPerSec, BitsPerSample, Channels};
  FBufferSize += size;
  TrackData.insert(TrackData.begin() + ptrdiff_t(pos), std::move(t));
  PlayTracks();
}

bool TKoPlayItem::CanStartTrack() {
  TKoGUIDInfoRef clock = GetGUIDInfo(GUIDMy);
  if (!clock) return false;
  Int64 s, r;
  clock->GetAnchor(s, r);
  const TWide elapsed = TWide(KoxGUIDInfoNow()) - r;
  const Int64 end = clock->PlaybackEndTime.load();
  for (const auto& t : TrackData)
    if (TWide(t->StartTime) - s <= elapsed + kTolerance || Distance(t->StartTime, end) <= kTolerance) return true;
  return false;
}

void TKoPlayItem::ReleaseTracks() {
  TKoGUIDInfoRef clock = GetGUIDInfo(GUIDMy);
  if (!clock) return;
  Int64 s, r;
  clock->GetAnchor(s, r);
  const TWide elapsed = TWide(KoxGUIDInfoNow()) - r;
  while (!TrackData.empty()) {
    std::unique_ptr<TKoTrackData>& t = TrackData.front();
    const TWide rel = TWide(t->StartTime) - s;
    const bool continuing = Distance(t->StartTime, clock->PlaybackEndTime.load()) <= kTolerance;
    if (!continuing) {
      if (rel > elapsed + kTolerance) break;
      if (rel < elapsed - AudioTimeInterval.load() && AllowDrop) {
        FBufferSize -= t->SizeData;
        FSpare.push_back(std::move(t));
        TrackData.erase(TrackData.begin());
        continue;
      }
    }
    const auto* p = static_cast<const uint8_t*>(t->Data.Memory());
    Buffer.insert(Buffer.end(), p, p + t->SizeData);
    FBufferSize -= t->SizeData;
    clock->PlaybackEndTime = Held(TWide(t->StartTime) + t->MSecTime);
    FSpare.push_back(std::move(t));
    TrackData.erase(TrackData.begin());
  }
}

void TKoPlayItem::WriteHeaders() {
  while (FBufferStart < Buffer.size() && FreeBuffer.load() > 0) {
    const size_t n = std::min(size_t(FBufSize), Buffer.size() - FBufferStart);
    std::vector<uint8_t>& block = FBlocks[size_t(CurIndex)];
    std::memcpy(block.data(), Buffer.data() + FBufferStart, n);
    FBufferStart += n;
    if (FBufferStart == Buffer.size()) {
      Buffer.clear();
      FBufferStart = 0;
    } else if (FBufferStart >= Buffer.size() / 2) {
      Buffer.erase(Buffer.begin(), Buffer.begin() + ptrdiff_t(FBufferStart));
      FBufferStart = 0;
    }
    // A failed write loses the bytes of that block.
    if (!WaveOut->Write(block.data(), n, CurIndex)) break;
    FreeBuffer.fetch_sub(1);
    CurIndex = (CurIndex + 1) % kBlockCount;
  }
}

void TKoPlayItem::UpdateTimer() {
  if (TrackData.empty()) return;
  // The earliest queued track: a later one can never be due first.
  const Int64 start = TrackData.front()->StartTime;
  if (start == NextStartTime) return;
  TKoGUIDInfoRef clock = GetGUIDInfo(GUIDMy);
  if (!clock) return;
  NextStartTime = start;
  Int64 s, r;
  clock->GetAnchor(s, r);
  const TWide wait = (TWide(start) - s) - (TWide(KoxGUIDInfoNow()) - r);
  if (wait > kTolerance)
    ArmTimer(&TKoPlayItem::IdTimer, uint32_t(std::min<TWide>(wait, UINT32_MAX)), &TKoPlayItem::OnStartTimer);
}

void TKoPlayItem::PlayTracks() {
  if (!FActive || !WaveOut) return;
  if (TrackData.empty()) {
    WriteHeaders();
  } else if (CanStartTrack()) {
    ReleaseTracks();
    WriteHeaders();
    // What is left waits for its own due time.
    UpdateTimer();
  } else {
    UpdateTimer();
  }
}

void TKoPlayItem::Stop() {
  FActive = false;
  KillSoundTimers();
  if (WaveOut) WaveOut->Pause();
  ClearGuidInfo(GUIDMy);
  TKoxLockGuard lock(FLock);
  for (auto& t : TrackData) FSpare.push_back(std::move(t));
  TrackData.clear();
  FBufferSize = 0;
}

Int64 TKoPlayItem::GetPosition() { return WaveOut ? WaveOut->Position() : -1; }

void TKoPlayItem::ClearBuffer() {
  TKoxLockGuard lock(FLock);
  Buffer.clear();
  FBufferStart = 0;
}

}  // namespace kelvora
