/*
 * Keeps the lists of consumers attached to a media source and pushes audio buffers and sound
 * levels through them. Registration and removal go through two templates that take the source's
 * single lock. The audio walks hold that same lock, so a list can change during a walk only from
 * the walking thread itself. OutputSound computes a duration, then passes one stream and one set
 * of format variables to the event, the senders and the recorders in turn. The video part holds a
 * frame rate and picks a resolution; it delivers no frames here.
 */
#include "foundation/fmxZkoMediaSource.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace kelvora {

namespace {

template <class T>
void Register(TKoCriticalSection& Lock, TList<T*>& List, T* Client) {
  TKoxSafeLock lock(Lock);
  // Appending keeps walks in registration order; a client listed twice is called twice per walk.
  List.Add(Client);
}

// Unregistering what is not registered is a programming error in the
// consumer; it is raised in every build so that it is never missed.
template <class T>
void UnRegister(TKoCriticalSection& Lock, TList<T*>& List, T* Client, const char* What) {
  TKoxSafeLock lock(Lock);
  // Finds the first match, so one call removes one entry of a duplicate. The index stays valid
  // until Delete because both run under one hold of the lock.
  const int i = List.IndexOf(Client);
  if (i < 0) throw EAssertionFailed(std::string("fmxZkoMediaSource: ") + What + " is not registered");
  List.Delete(i);
}

}  // namespace

Cardinal GetTrackMSec(Cardinal ASize, Integer ASamplesPerSec, TKoBitsPerSample ABitsPerSample,
                      Integer AChannels) {
  if (ASamplesPerSec <= 0 || AChannels <= 0) return 0;
  const UInt64 bits = ABitsPerSample == kobps16 ? 16 : 8;
  const UInt64 bytesPerFrame = static_cast<UInt64>(AChannels) * bits / 8;
  // At most 2^31 x 2^32: fits 64 bits.
  const UInt64 bytesPerSecond = static_cast<UInt64>(ASamplesPerSec) * bytesPerFrame;
  if (bytesPerSecond == 0) return 0;
  const UInt64 ms = UInt64{ASize} * 1000;
  UInt64 q = ms / bytesPerSecond;
  const UInt64 r = ms % bytesPerSecond;
  // Rounds to nearest, halves to even. At 8000 bytes per second, 12 bytes give q = 1, r = 4000, an
  // exact half with q odd, so 2; 20 bytes give q = 2, r = 4000 and stay 2. Doubling r cannot wrap,
  // since r is below bytesPerSecond, which is under 2^63.
  if (2 * r > bytesPerSecond || (2 * r == bytesPerSecond && (q & 1) != 0)) ++q;
  // Only formats below 1000 bytes per second can exceed the 32-bit limit.
  return q > std::numeric_limits<Cardinal>::max() ? std::numeric_limits<Cardinal>::max()
                                                  : static_cast<Cardinal>(q);
}

// ---- TKoMediaSource ----

TKoMediaSource::TKoMediaSource(TComponent* AOwner) : TComponent(AOwner) {}

TKoMediaSource::~TKoMediaSource() {
  // After Free this does nothing. After a plain delete it sends the free
  // notifications while this level's list still exists.
  TComponent::BeforeDestruction();
}

void TKoMediaSource::RegisterCamRecorder(IKoCamRecorder* AClient) {
  Register(FRegistrationLock, FCamRecorders, AClient);
}

void TKoMediaSource::UnRegisterCamRecorder(IKoCamRecorder* AClient) {
  UnRegister(FRegistrationLock, FCamRecorders, AClient, "recorder");
}

// ---- TKoVideoSource ----

TKoVideoSource::TKoVideoSource(TComponent* AOwner) : TKoMediaSource(AOwner) {}

// Repeated at this level because FCamViews and FCamSenders are gone by the time the base
// destructor's body runs, and consumers unregister from them during the notifications.
TKoVideoSource::~TKoVideoSource() { TComponent::BeforeDestruction(); }

void TKoVideoSource::RegisterCamView(IKoCamViewer* CamView) {
  Register(FRegistrationLock, FCamViews, CamView);
}

void TKoVideoSource::UnRegisterCamView(IKoCamViewer* CamView) {
  UnRegister(FRegistrationLock, FCamViews, CamView, "view");
}

void TKoVideoSource::RegisterCamSender(IKoCamSender* CamSender) {
  Register(FRegistrationLock, FCamSenders, CamSender);
}

void TKoVideoSource::UnRegisterCamSender(IKoCamSender* CamSender) {
  UnRegister(FRegistrationLock, FCamSenders, CamSender, "sender");
}

// NaN becomes the minimum too (as the run-time library's Max gives), so the
// integer rate taken from it later is always defined.
void TKoVideoSource::SetFramePerSec(Double Value) { FFramePerSec.store(Value >= 0.0001 ? Value : 0.0001); }

Integer TKoVideoSource::GetFramePerSecInt() const {
  // Capped below Integer's limit so the conversion is always defined.
  const Double rate = std::min(FFramePerSec.load(), static_cast<Double>(std::numeric_limits<Integer>::max()));
  // In the default rounding mode halves go to even: 12.5 gives 12, 13.5 gives 14. A rate of 0.0001
  // rounds to 0 and is raised to 1 below.
  const Integer n = static_cast<Integer>(std::nearbyint(rate));
  return n < 1 ? 1 : n;
}

bool TKoVideoSource::StoredFramePerSec() const { return std::fabs(FFramePerSec.load() - 25.0) > 0.00001; }

void TKoVideoSource::Abort() { throw EAbstractError("Abstract error: " + ClassName() + ".Abort"); }

TKoVideoResolution TKoVideoSource::GetOptimalVideoResolution(Single Width, Single Height) {
  // Largest first, since a big size passes the smaller tests too. Both sides must pass: 1280 x 720
  // fails here and on the next line (720 is not above 768), so it gives ko1024_768.
  if (Width > 1280 && Height > 720) return ko1900_1280;
  if (Width > 1024 && Height > 768) return ko1280_720;
  if (Width > 640 && Height > 480) return ko1024_768;
  if (Width > 320 && Height > 240) return ko640_480;
  if (Width > 160 && Height > 120) return ko320_240;
  return ko160_120;
}

// ---- TKoAudioSource ----

TKoAudioSource::TKoAudioSource(TComponent* AOwner) : TKoMediaSource(AOwner) {}

TKoAudioSource::~TKoAudioSource() { TComponent::BeforeDestruction(); }

void TKoAudioSource::RegisterCamSender(IKoCamSender* ASender) {
  Register(FRegistrationLock, FCamSenders, ASender);
}

void TKoAudioSource::UnRegisterCamSender(IKoCamSender* ASender) {
  UnRegister(FRegistrationLock, FCamSenders, ASender, "sender");
}

void TKoAudioSource::RegisterAudioViewer(IKoAudioViewer* Viewer) {
  Register(FRegistrationLock, FAudioViewers, Viewer);
}

void TKoAudioSource::UnRegisterAudioViewer(IKoAudioViewer* Viewer) {
  UnRegister(FRegistrationLock, FAudioViewers, Viewer, "audio viewer");
}

Word TKoAudioSource::GetVolume() {
  Word value = 0;
  // Whatever a failing override left in value is discarded.
  return GetMicrophoneVolume(value) ? value : 0;
}

TKoAudioEvent TKoAudioSource::OnGetAudio() const {
  TKoxSafeLock lock(FRegistrationLock);
  return FOnGetAudio;
}

void TKoAudioSource::SetOnGetAudio(TKoAudioEvent Value) {
  TKoxSafeLock lock(FRegistrationLock);
  FOnGetAudio = std::move(Value);
}

void TKoAudioSource::SetLevel(Integer Value) {
  TKoxSafeLock lock(FRegistrationLock);
  KoxForEachRegistered(FAudioViewers, [&](IKoAudioViewer* viewer) {
    // The cast keeps the low 16 bits, so 65536 would arrive as 0.
    if (!viewer->FullScreen()) viewer->GetViewerAudio(this, static_cast<Word>(Value));
  });
}

void TKoAudioSource::SetLevelNoSound() {
  if (!ComponentState().Contains(csDestroying)) SetLevel(128);
}

void TKoAudioSource::OutputSound(TMemoryStream* AStream, Integer& ADataSize, const TGUID& AGUID,
                                 Integer& ASamplesPerSec, TKoBitsPerSample& ABitsPerSample,
                                 Integer& AChannels) {
  TKoxSafeLock lock(FRegistrationLock);
  Int64 startTime = KoxGetTickCountSinceStart();
  // Each sender's clock, read before any consumer runs.
  std::vector<std::pair<IKoCamSender*, Int64>> clocks;
  clocks.reserve(static_cast<size_t>(FCamSenders.Count()));
  // Reading every clock up front keeps the time one sender spends on the buffer out of the next
  // sender's timestamp.
  for (IKoCamSender* sender : FCamSenders) clocks.emplace_back(sender, sender->GetTickCountSinceStart());
  Cardinal duration =
      GetTrackMSec(static_cast<Cardinal>(ADataSize), ASamplesPerSec, ABitsPerSample, AChannels);

  if (FOnGetAudio) {
    // A copy: the handler may assign the event on this thread.
    const TKoAudioEvent handler = FOnGetAudio;
    AStream->SetPosition(0);
    // The handler gets references to the locals too: a changed duration reaches senders and
    // recorders, a changed startTime only the recorders. Duration is not recomputed if the handler
    // alters the size or format.
    handler(this, AStream, ADataSize, 0, startTime, duration, ASamplesPerSec, ABitsPerSample, AChannels);
  }
  size_t next = 0;
  KoxForEachRegistered(FCamSenders, [&](IKoCamSender* sender) {
    // Clocks are in list order; a sender registered by a consumer on this
    // thread meanwhile reads its clock now.
    size_t j = next;
    while (j < clocks.size() && clocks[j].first != sender) ++j;
    Int64 clock;
    // Searching forward from next skips senders that have left: with clocks for A, B, C, if A
    // unregisters B, C's search starts at 1 and matches at 2. When nothing matches, next stays
    // put, so later lookups are unaffected.
    if (j < clocks.size()) {
      clock = clocks[j].second;
      next = j + 1;
    } else {
      clock = sender->GetTickCountSinceStart();
    }
    AStream->SetPosition(0);
    sender->SenderGetAudio(this, AStream, ADataSize, AGUID, 0, clock, duration, ASamplesPerSec,
                           ABitsPerSample, AChannels);
  });
  KoxForEachRegistered(FCamRecorders, [&](IKoCamRecorder* recorder) {
    AStream->SetPosition(0);
    recorder->RecorderGetAudio(this, AStream, ADataSize, AGUID, 0, startTime, duration, ASamplesPerSec,
                               ABitsPerSample, AChannels);
  });
}

}  // namespace kelvora
