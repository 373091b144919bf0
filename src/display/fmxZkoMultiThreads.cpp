// The receiver pipeline's first stage: blocks handed in by the receiver's
// socket threads are sorted per source, key and media index; audio is played
// on this stage's thread, the rest goes to the decoding stage.
#include "display/fmxZkoMultiThreads.h"

#include <algorithm>
#include <cstring>

namespace kelvora {

void KoxDeleteUserRecord(intptr_t WParam, intptr_t) { delete reinterpret_cast<TKoUserRecord*>(WParam); }

void KoxDeleteFileRecord(intptr_t WParam, intptr_t) { delete reinterpret_cast<TKoFileRecord*>(WParam); }

TKoPendingLimits KoDefaultPendingLimits() {
  TKoPendingLimits l;
  l.MaxSources = kKoDefaultMaxPendingSources;
  l.MaxBytes = kKoDefaultMaxPendingBytes;
  l.StaleMs = kKoDefaultPendingStaleMs;
  l.IdleMs = kKoDefaultSourceIdleMs;
  return l;
}

TKoMultiGetData::TKoMultiGetData(IKoReceiverPipelineHost* AHost)
    : TKoStageThread(true), FHost(AHost), FDecode(new TKoMultiDecode(AHost)) {
  SetPendingLimits(KoDefaultPendingLimits());
}

void TKoMultiGetData::SetPendingLimits(const TKoPendingLimits& ALimits) {
  tmpData.SetLimits(ALimits);
  Data.SetLimits(ALimits);
  FDecode->SetPendingLimits(ALimits);
}

Integer TKoMultiGetData::SourceCount() const {
  return tmpData.SourceCount() + Data.SourceCount() + FDecode->SourceCount();
}

Integer TKoMultiGetData::PendingSourceCount() const {
  return tmpData.PendingSourceCount() + Data.PendingSourceCount() + FDecode->PendingSourceCount();
}

int64_t TKoMultiGetData::PendingBytes() const {
  return tmpData.PendingBytes() + Data.PendingBytes() + FDecode->PendingBytes();
}

TKoMultiGetData::~TKoMultiGetData() {
  KoxFreeThread(FDecode);
}

void TKoMultiGetData::Run() {
  StartThread(this);
  FDecode->Run();
}

void TKoMultiGetData::CopyFrom(Integer AKey, const TKoHeaderPack& AHeaderPack, TMemoryStream* SourceData,
                               Integer SourceSize, const TKoInfo& AInfo) {
  const Byte type = Byte(AKey & 0xFF);
  if (type == 0 || !SourceData) return;
  if (type == KO_KEY_CMDDATA) {
    if (SourceSize == 0) SourceData->SetPosition(0);
    DecodeCmd(AKey, SourceData, AHeaderPack, AInfo.MediaIndex);
    return;
  }
  {
    TKoxLockGuard lock(FTmpDataSection);
    if (Stopping()) return;
    tmpData.AddDataGUID(AHeaderPack, SourceData, SourceSize, AKey, AInfo);
  }
  Wake();
}

namespace {

void DeleteAllOfKey(TKoDataList& AList, Integer AKey) {
  TKoDataListLock lock(AList);
  for (Integer i = AList.Count() - 1; i >= 0; --i)
    if (AList.Items(i)->Key == AKey) AList.DeleteIndex(i);
}

}  // namespace

void TKoMultiGetData::DeleteKey(Integer AKey) {
  {
    TKoxLockGuard lock(FTmpDataSection);
    DeleteAllOfKey(tmpData, AKey);
  }
  AccessSection.SafeEnter();
  DeleteAllOfKey(Data, AKey);
  AccessSection.Release();
}

bool TKoMultiGetData::IsFileBufferTooLarge(Integer AKey, const TKoHeaderPack& AHeaderPack,
                                           const TKoInfo& AInfo) {
  bool result;
  {
    TKoxLockGuard lock(FTmpDataSection);
    TKoBaseDataItem* item = tmpData.GetItemByGUID(AHeaderPack, AKey, AInfo.MediaIndex);
    if (!item) {
      result = false;
    } else if (item->Data.Size() > kKoMaxPendingFileData) {
      result = true;
    } else {
      result = FDecode->IsFileBufferTooLarge(AKey, AHeaderPack, AInfo);
    }
  }
  Wake();
  return result;
}

bool TKoMultiGetData::IsEmpty(Integer AKey, const TKoHeaderPack& AHeaderPack, const TKoInfo& AInfo) {
  bool result;
  {
    TKoxLockGuard lock(FTmpDataSection);
    TKoBaseDataItem* item = tmpData.GetItemByGUID(AHeaderPack, AKey, AInfo.MediaIndex);
    if (!item) {
      result = true;
    } else if (item->Data.Size() > 0) {
      result = false;
    } else {
      result = FDecode->IsEmpty(AKey, AHeaderPack, AInfo);
    }
  }
  Wake();
  return result;
}

void TKoMultiGetData::SetFramePerSec(Integer Value) {
  if (FDecode) FDecode->SetFramePerSec(Value);
}

void TKoMultiGetData::Clear() {
  {
    TKoxLockGuard lock(FTmpDataSection);
    tmpData.Clear();
  }
  AccessSection.SafeEnter();
  Data.Clear();
  FDecode->Clear();
  AccessSection.Release();
}

void TKoMultiGetData::DeleteAudioFromPlayback() {
  IKoPlaySound* play = FHost->PlaySound();
  if (!play) return;
  IKoAudioOutput* output = FHost->AudioOutput();
  TKoxLockGuard lock(FTmpDataSection);
  TKoDataListLock list(tmpData);
  for (Integer i = 0; i < tmpData.Count(); ++i) {
    TKoDataItem* item = tmpData.Items(i);
    if (item->TypeData != KO_KEY_AUDIO) continue;
    for (Integer k = 0; k < item->Count(); ++k) {
      const Word index = Word(item->Items(k)->MediaIndex);
      play->DeleteGUID(KoPackGUIDFrom(item->HeaderPack), index);
      if (output) output->DeleteGUID(KoPackGUIDFrom(item->HeaderPack), index);
    }
  }
}

void TKoMultiGetData::StopThread() {
  TKoStageThread::StopThread();
  // Playback forgets the sources before their items are freed, so a stopped
  // receiver leaves no play items behind.
  DeleteAudioFromPlayback();
  Clear();
}

bool TKoMultiGetData::Pass() {
  DoPass();
  return true;
}

void TKoMultiGetData::PassesEnded() { DeleteAudioFromPlayback(); }

namespace {

// Drops the leading bytes that can no longer begin a block and keeps the
// rest, positioned at its end for the next hand-in. The rest moves only once
// at least as many bytes go as stay, so each byte is moved a bounded number
// of times however small the hand-ins are.
void KeepAudioTail(TMemoryStream* AData, TKoAudioBlockScanner& AScanner, int64_t Dead) {
  const int64_t size = AData->Size();
  const int64_t rest = size - Dead;
  if (Dead < 0 || rest <= 0 || rest > kKoMaxPendingAudioBlock) {
    AData->Clear();
    if (rest > 0)
      AScanner.Reset();
    else
      AScanner.Drop(size);
    return;
  }
  if (Dead > 0 && Dead >= rest) {
    auto* m = static_cast<uint8_t*>(AData->Memory());
    std::memmove(m, m + Dead, static_cast<size_t>(rest));
    AData->SetSize(rest);
    AScanner.Drop(Dead);
  }
  AData->SetPosition(AData->Size());
}

}  // namespace

void TKoMultiGetData::DoPass() {
  TKoxLockGuard access(AccessSection);
  {
    TKoxLockGuard lock(FTmpDataSection);
    TKoDataListLock list(tmpData);
    for (Integer i = 0; i < tmpData.Count(); ++i) {
      TKoDataItem* item = tmpData.Items(i);
      for (Integer k = 0; k < item->Count(); ++k) {
        TKoBaseDataItem* sub = item->Items(k);
        if (sub->Data.Size() == 0) continue;
        if (item->TypeData == KO_KEY_AUDIO) {
          if (auto* a = dynamic_cast<TKoAudioDataItem*>(sub)) {
            if (!dynamic_cast<TKoAudioBlockScanner*>(a->ReadState.get()))
              a->ReadState = std::make_unique<TKoAudioBlockScanner>();
            auto& scanner = static_cast<TKoAudioBlockScanner&>(*a->ReadState);
            const uint64_t examined = scanner.Examined();
            const int64_t dead = DecodeAudio(item->Key, &sub->Data, item->HeaderPack, Word(sub->MediaIndex),
                                             a->AudioInfo, scanner);
            FAudioExamined.fetch_add(scanner.Examined() - examined, std::memory_order_relaxed);
            // A block larger than a datagram comes in several hand-ins: the
            // bytes where a block may still start wait for the rest.
            KeepAudioTail(&sub->Data, scanner, dead);
            continue;
          }
        } else {
          Data.AddDataGUIDByItem(item->HeaderPack, item->Key, sub);
        }
        sub->Data.Clear();
      }
    }
  }
  {
    TKoDataListLock list(Data);
    for (Integer i = 0; i < Data.Count(); ++i) {
      TKoDataItem* item = Data.Items(i);
      for (Integer k = 0; k < item->Count(); ++k) {
        TKoBaseDataItem* sub = item->Items(k);
        if (sub->Data.Size() == 0) continue;
        FDecode->Decode(item->Key, item->HeaderPack, sub);
        sub->Data.Clear();
      }
    }
  }
  // With the list's lock let go: the trim takes the locks in their order.
  TrimLists();
}

uint32_t KoxTrimStageLists(TCriticalSection& ATmpLock, TKoDataList& ATmp, TKoDataList& AData) {
  const Int64 now = KoxGUIDInfoNow();
  {
    TKoxLockGuard lock(ATmpLock);
    ATmp.Trim(now);
  }
  AData.Trim(now);
  // Sources held are looked at again while nothing arrives.
  return ATmp.SourceCount() + AData.SourceCount() > 0 ? kKoPendingTrimMs : INFINITE;
}

void TKoMultiGetData::TrimLists() {
  uint32_t wait = KoxTrimStageLists(FTmpDataSection, tmpData, Data);
  // Playback forgets the sources idle on the same clock, and is looked at
  // again while it keeps any.
  if (IKoPlaySound* play = FHost->PlaySound()) {
    play->TrimSources(KoxGUIDInfoNow());
    if (play->SourceCount() > 0) wait = kKoPendingTrimMs;
  }
  SetPassWait(wait);
}

int64_t TKoMultiGetData::DecodeAudio(Integer AKey, TMemoryStream* AStream, const TKoHeaderPack& AHeaderPack,
                                     Word AAudioIndex, const TKoAudioInfo& AAudioInfo,
                                     TKoAudioBlockScanner& AScanner) {
  const auto* p = static_cast<const uint8_t*>(AStream->Memory());
  return AScanner.Scan(p, AStream->Size(), [&](const TKoAudioBlock& b) {
    if (Stopping()) return false;
    // Exactly this block's samples: consumers that read the whole stream
    // must not see the tail of an earlier, longer block.
    TrackStream.SetSize(b.Size);
    std::memcpy(TrackStream.Memory(), p + b.SamplesOffset, b.Size);
    TrackStream.SetPosition(0);
    // The block's length came from the peer; the stream is never larger
    // than a Integer can say because a hand-in is bounded by its stream.
    const Integer size = Integer(std::min<uint32_t>(b.Size, INT32_MAX));
    try {
      PlayAudio(AKey, &TrackStream, size, AHeaderPack, AAudioIndex, AAudioInfo, b.StartTime, b.Duration);
    } catch (...) {
      // A consumer that fails loses this block only.
    }
    return true;
  });
}

void TKoMultiGetData::PlayAudio(Integer, TMemoryStream* AStream, Integer ADataSize,
                                const TKoHeaderPack& AHeaderPack, Word AAudioIndex,
                                const TKoAudioInfo& AAudioInfo, Int64 AStartTime, Cardinal ADuration) {
  Integer samplesPerSec = AAudioInfo.SamplesPerSec;
  TKoBitsPerSample bitsPerSample = AAudioInfo.BitsPerSample;
  Integer channels = AAudioInfo.Channels;
  const TGUID guid = KoPackGUIDFrom(AHeaderPack);
  const int64_t p0 = AStream->Position();
  TObject* owner = FHost->PipelineOwner();
  {
    TKoCriticalSection& reg = FHost->RegistrationLock();
    reg.Acquire();
    try {
      KoxForEachRegistered(FHost->CamSenders(), [&](IKoCamSender* s) {
        s->SenderGetAudio(owner, AStream, ADataSize, guid, AAudioIndex, AStartTime, ADuration, samplesPerSec,
                          bitsPerSample, channels);
      });
      AStream->SetPosition(p0);
      KoxForEachRegistered(FHost->CamRecorders(), [&](IKoCamRecorder* r) {
        r->RecorderGetAudio(owner, AStream, ADataSize, guid, AAudioIndex, AStartTime, ADuration,
                            samplesPerSec, bitsPerSample, channels);
      });
      AStream->SetPosition(p0);
      if (owner && FHost->AudioViewers().Count() > 0)
        ViewerAudio(guid, AStream, ADataSize, AAudioIndex, bitsPerSample);
    } catch (...) {
      reg.Release();
      throw;
    }
    reg.Release();
  }
  if (!owner) return;
  bool doDefault = true;
  AStream->SetPosition(p0);
  Integer size = ADataSize;
  Int64 start = AStartTime;
  Cardinal duration = ADuration;
  FHost->DoDecodeAudio(AStream, size, AAudioIndex, start, duration, samplesPerSec, bitsPerSample, channels,
                       doDefault);
  if (!doDefault) return;
  AStream->SetPosition(p0);
  {
    // The output is looked up and played into under the registration lock,
    // which unlinking it takes too: an output let go (or freed) is never
    // called afterwards.
    TKoCriticalSection& reg = FHost->RegistrationLock();
    reg.Acquire();
    IKoAudioOutput* output = nullptr;
    try {
      output = FHost->AudioOutput();
      if (output)
        output->PlayAudio(AStream, size, guid, AAudioIndex, start, duration, samplesPerSec, bitsPerSample,
                          channels, true, true);
    } catch (...) {
      reg.Release();
      throw;
    }
    reg.Release();
    if (output) return;
  }
  if (IKoPlaySound* play = FHost->PlaySound())
    play->PlayAudio(guid, AAudioIndex, AStream, size, start, duration, samplesPerSec, bitsPerSample, channels,
                    true, true);
}

void TKoMultiGetData::ViewerAudio(const TGUID& AGUIDFrom, TMemoryStream* AStream, Integer ADataSize,
                                  Word AAudioIndex, TKoBitsPerSample ABitsPerSample) {
  const int64_t n = std::clamp<int64_t>(ADataSize, 0, AStream->Size());
  const Integer level = KoxAudioLevel(static_cast<const uint8_t*>(AStream->Memory()), n, ABitsPerSample);
  TObject* owner = FHost->PipelineOwner();
  KoxForEachRegistered(FHost->AudioViewers(), [&](IKoAudioViewer* v) {
    if (v->ViewerGUID() == AGUIDFrom && v->IndexFrom() == AAudioIndex && !v->FullScreen())
      v->GetViewerAudio(owner, Word(level + 128));
  });
}

}  // namespace kelvora
