// The session thread of the receiver, and the packet header reader; the
// pull connections are in fmxZkoCustomReceiver_Connect.cpp.
#include "streaming/fmxZkoCustomReceiver.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "foundation/fmxZkoType_Packets.h"
#include "net/fmxZkoSocketUtils.h"

namespace kelvora {

namespace {

constexpr Integer KO_FILE_PIECE_MAX = 1024 * 1024;  // file bytes handed over at once, at most
constexpr Int64 KO_THROTTLE_MS = 500;

Word ReadWord(const uint8_t* P) {
  Word v;
  std::memcpy(&v, P, 2);
  return v;
}

Int64 ReadInt64(const uint8_t* P) {
  Int64 v;
  std::memcpy(&v, P, 8);
  return v;
}

bool IsKind(Word T) { return T == 1 || T == 2 || T == 4 || T == 8 || T == 16; }

void AppendBytes(TMemoryStream* Dest, const void* Src, Int64 N) {
  if (N <= 0) return;
  Dest->SetPosition(Dest->Size());
  Dest->WriteBuffer(Src, N);
}

Integer MakeKey(Word AType, TKoSocket ASocket) {
  return static_cast<Integer>((static_cast<uint32_t>(ASocket) << 8) | (AType & 0xFFu));
}

void DeleteDebugText(intptr_t, intptr_t LParam) { delete reinterpret_cast<std::string*>(LParam); }

}  // namespace

void KoxDropFront(TMemoryStream* S, Int64 N) {
  const Int64 size = S->Size();
  N = std::clamp<Int64>(N, 0, size);
  if (N > 0) {
    auto* mem = static_cast<uint8_t*>(S->Memory());
    std::memmove(mem, mem + N, static_cast<size_t>(size - N));
    S->SetSize(size - N);
  }
  S->SetPosition(0);
}

Int64 KoxFindMarker(const TMemoryStream* S, Int64 From, std::string_view Marker) {
  const auto* mem = static_cast<const uint8_t*>(S->Memory());
  const Int64 size = const_cast<TMemoryStream*>(S)->Size();
  if (From < 0 || From >= size) return -1;
  const uint8_t* end = mem + size;
  const uint8_t* hit = std::search(mem + From, end, Marker.begin(), Marker.end());
  return hit == end ? -1 : hit - mem;
}

Integer GetBufferSize(Word ADataType) {
  switch (ADataType) {
    case 2:
    case 4:
    case 8:
    case 16:
      return 999999;
    default:
      return 9999999;
  }
}

std::string KoSafeFileName(const std::string& Name) {
  std::string base = Name;
  const size_t cut = base.find_last_of("/\\");
  if (cut != std::string::npos) base.erase(0, cut + 1);
  std::string out;
  out.reserve(base.size());
  for (unsigned char c : base) {
    if (c < 0x20 || c == 0x7F || c == ':') continue;
    out.push_back(static_cast<char>(c));
  }
  // Names made only of dots would climb folders; they are no names.
  if (out.find_first_not_of('.') == std::string::npos) out.clear();
  return out;
}

TKoHeaderParse KoParseMediaHeader(const uint8_t* Data, Int64 Avail, TKoParsedHeader& H) {
  H = TKoParsedHeader{};
  if (Avail < 6) return TKoHeaderParse::kohpNeedMore;
  if (std::memcmp(Data, MARKER.data(), 4) != 0) return TKoHeaderParse::kohpBad;
  H.Flags = ReadWord(Data + 4);
  H.DataType = static_cast<Word>(H.Flags & KO_DATA_KIND_MASK);
  if (!IsKind(H.DataType)) return TKoHeaderParse::kohpBad;
  Int64 size = KO_MEDIA_HEADER_BASE;
  for (Word bit : {KO_FLAG_GUID_FROM, KO_FLAG_GUID_TO, KO_FLAG_GUID_GROUP})
    if (H.Flags & bit) size += 16;
  if (Avail < size) return TKoHeaderParse::kohpNeedMore;
  Int64 p = 6;
  if (H.Flags & KO_FLAG_GUID_FROM) std::memcpy(&H.GUIDFrom, Data + p, 16), p += 16;
  if (H.Flags & KO_FLAG_GUID_TO) std::memcpy(&H.GUIDTo, Data + p, 16), p += 16;
  if (H.Flags & KO_FLAG_GUID_GROUP) std::memcpy(&H.GUIDGroup, Data + p, 16), p += 16;
  H.Info.MediaIndex = ReadWord(Data + p);
  H.IndexPart = ReadWord(Data + p + 2);
  H.DataLen = ReadInt64(Data + p + 4);
  p += 12;
  switch (H.Flags & (KO_FLAG_COMPRESSED_FULLY | KO_FLAG_COMPRESSED_PARTS)) {
    case KO_FLAG_COMPRESSED_FULLY:
      H.Compression = kotcFully;
      break;
    case KO_FLAG_COMPRESSED_PARTS:
      H.Compression = kotcParts;
      break;
    default:
      H.Compression = kotcNone;
  }
  switch (H.DataType) {
    case KO_DATA_VIDEO: {
      if (Avail < p + 1) return TKoHeaderParse::kohpNeedMore;
      const Byte e = Data[p];
      // Unknown encodings still travel; the pipeline ignores blocks it cannot read.
      H.Info.VideoInfo.Encoding = static_cast<TKoEncodingType>(e);
      p += 1;
      break;
    }
    case KO_DATA_AUDIO: {
      if (Avail < p + 6) return TKoHeaderParse::kohpNeedMore;
      int32_t rate;
      std::memcpy(&rate, Data + p, 4);
      H.Info.AudioInfo.SamplesPerSec = rate;
      H.Info.AudioInfo.BitsPerSample = Data[p + 4] ? kobps16 : kobps8;
      H.Info.AudioInfo.Channels = Data[p + 5];
      p += 6;
      break;
    }
    case KO_DATA_FILE: {
      if (Avail < p + 1) return TKoHeaderParse::kohpNeedMore;
      const Int64 n = Data[p];
      if (Avail < p + 1 + n + 32) return TKoHeaderParse::kohpNeedMore;
      TMemoryStream s;
      s.WriteBuffer(Data + p, 1 + n + 32);
      s.SetPosition(0);
      Cardinal consumed = 0;
      if (!LoadFileInfo(H.Info.FileInfo, &s, consumed)) return TKoHeaderParse::kohpBad;
      H.Info.FileInfo.FileName = KoSafeFileName(H.Info.FileInfo.FileName);
      p += 1 + n + 32;
      break;
    }
    default:
      break;
  }
  H.Size = static_cast<Integer>(p);
  return TKoHeaderParse::kohpOk;
}

// ---- TKoReceiverThread ----

TKoReceiverThread::TKoReceiverThread(IReceiverSessionHost* AHost) : FHost(AHost) { Parent = AHost; }

TKoReceiverThread::~TKoReceiverThread() {
  if (Started() && !Finished()) {
    Terminate();
    WaitFor();
  }
  DestroyThread();
}

bool TKoReceiverThread::IsReceived(Word ADataType) const {
  const Word bit = IsKind(ADataType) ? ADataType : KO_DATA_VIDEO;
  return (FReceiveMediaTypes.load() & bit) != 0;
}

void TKoReceiverThread::DebugNotice(const std::string& Text) {
  KoxDebugNotice("TKoCamReceiver", 0, Text);
  FHost->DoPostMessage(KO_MSG_DEBUG, 0, reinterpret_cast<intptr_t>(new std::string(Text)), DeleteDebugText);
}

void TKoReceiverThread::ConnectingEvent() {
  FHost->SetSessionState(komsConnecting);
  FHost->DoPostMessage(KO_MSG_CONNECTING, 0, 0, nullptr);
}

void TKoReceiverThread::ConnectedEvent() {
  FHost->SetSessionState(komsConnect);
  FHost->DoPostMessage(KO_MSG_CONNECTED, 0, 0, nullptr);
}

bool TKoReceiverThread::OpenListenSocket(int& Error) {
  hReceiver = KoxOpenListenSocket(FProtocol.load(), wPort.load(), Error);
  return hReceiver != KO_INVALID_SOCKET;
}

bool TKoReceiverThread::Pass() {
  // Later passes (a stray wake-up) find the session running.
  if (FSetUp) return true;
  FSetUp = true;
  if (IsPull()) {
    InitRecvConnect(1, "VDGET");
    InitRecvConnect(2, "ADGET");
    InitRecvConnect(4, "UDGET");
    InitRecvConnect(16, "FDGET");
    InitRecvConnect(8, "CDGET");
  } else {
    int error = 0;
    if (!OpenListenSocket(error)) {
      // The receiver hears of it instead of waiting in "connecting" for ever,
      // and the cause goes to the notice (the socket event has no room for it).
      FHost->DoPostMessage(KO_MSG_CONNECT_ERROR, 0, 0, nullptr);
      DebugNotice(KoxListenFailedText(wPort.load(), error));
      FHost->SessionOpenFailed();
      return false;
    }
    ConnectingEvent();
    {
      // A fresh session starts with empty buffers; the sockets of the list
      // belong to their readers, which close them.
      TKoSocketList* list = LockSocketList();
      list->Clear();
      UnlockSocketList();
    }
    ConnectedEvent();
    auto* listener = new TKoListenerThread();
    listener->hReceiver = hReceiver;
    listener->FReceiver = this;
    listener->Protocol = FProtocol.load() == kopUDP ? kopUDP : kopTCP;
    listener->Parent = FHost;
    listener->SenderConnectionProperties = FHost->ConnectionProperties();
    listener->ReceiverConnectionProperties = FHost->ConnectionProperties();
    listener->MaxConnections = MaxConnections;
    listener->MaxConnectionsPerAddress = MaxConnectionsPerAddress;
    listener->MaxUnfinishedBytes = MaxUnfinishedBytes;
    ListenServer.store(listener);
    StartThread(listener);
  }
  return true;
}

void TKoReceiverThread::SetReceiveMediaTypes(TKoMediaTypes ATypes) {
  FReceiveMediaTypes.store(ATypes.Bits());
  if (!IsPull()) return;
  static const std::pair<Word, const char*> kinds[] = {
      {1, "VDGET"}, {2, "ADGET"}, {4, "UDGET"}, {16, "FDGET"}, {8, "CDGET"}};
  for (const auto& [type, request] : kinds) {
    if (ATypes.Bits() & type)
      InitRecvConnect(type, request);
    else
      DestroyRecvConnect(type, request);
  }
}

void TKoReceiverThread::InitRecvConnect(Word ADataType, const char* ARequest) {
  if (!(FReceiveMediaTypes.load() & ADataType)) return;
  std::vector<TRecvConnect*> started;
  {
    TKoxMutexLock lock(FRecvListLock);
    if (RecvList.count(ADataType)) return;
    auto& list = RecvList[ADataType];
    for (const TKoPullTarget& target : FHost->PullTargets()) {
      auto* c = new TRecvConnect();
      c->Cmd = ARequest;
      c->SessionKey = FHost->SessionKey2();
      c->DataType = ADataType;
      c->nGUIDMy = GUIDMy;
      c->Host = target.Host;
      c->Port = target.Port;
      c->Owner = this;
      c->RetryCount.store(FHost->RetryCount());
      c->Parent = FHost;
      list.push_back(c);
      started.push_back(c);
    }
  }
  for (TRecvConnect* c : started) StartThread(c);
}

void TKoReceiverThread::DestroyRecvConnect(Word ADataType, const char*) {
  std::vector<TRecvConnect*> list;
  {
    TKoxMutexLock lock(FRecvListLock);
    auto it = RecvList.find(ADataType);
    if (it == RecvList.end()) return;
    list.swap(it->second);
    RecvList.erase(it);
  }
  for (TRecvConnect* c : list) c->ShutdownSocket();
  for (TRecvConnect* c : list) KoxFreeThread(c);
}

std::vector<TRecvConnect*> TKoReceiverThread::Connections(Word ADataType) {
  TKoxMutexLock lock(FRecvListLock);
  auto it = RecvList.find(ADataType);
  return it == RecvList.end() ? std::vector<TRecvConnect*>{} : it->second;
}

void TKoReceiverThread::ForEachConnection(const std::function<void(TRecvConnect*)>& F) {
  TKoxMutexLock lock(FRecvListLock);
  for (auto& [type, list] : RecvList)
    for (TRecvConnect* c : list) F(c);
}

void TKoReceiverThread::DestroyThread() {
  if (IsPull()) {
    for (Word t : {1, 2, 4, 16, 8}) DestroyRecvConnect(t, "");
    return;
  }
  TKoListenerThread* listener = ListenServer.exchange(nullptr);
  if (listener) {
    listener->Terminate();
    delete listener;  // shuts its clients down and waits for them
  }
  KoxCloseSocket(hReceiver);
}

bool TKoReceiverThread::DoRead(TMemoryStream* AData, TKoSocket ASocket, TKoHeaderPack& AHeaderPack,
                               TKoProtocol AProtocol, Word& ADataType, Integer& AClientError) {
  if (Stopping()) return false;
  if (!AData) return true;
  Word mediaIndex = 0;
  const Int64 start = AData->Position();
  bool taken = false;
  try {
    if (AProtocol == kopUDP)
      ReadDatagramData(AData, ASocket, AHeaderPack, ADataType, mediaIndex);
    else
      ReadStreamData(AData, ASocket, AHeaderPack, ADataType, mediaIndex, taken);
  } catch (...) {
    // Malformed input never ends the reader; the bytes are lost.
  }
  if (taken) AClientError |= KO_CLIENT_VALID_PACKET;
  if (ReadEvent) {
    AData->SetPosition(start);
    // Copies: the pack is packed, its GUIDs may sit unaligned.
    const TGUID from = KoPackGUIDFrom(AHeaderPack), to = KoPackGUIDTo(AHeaderPack),
                group = KoPackGUIDGroup(AHeaderPack);
    ReadEvent.Raise(static_cast<TObject*>(this), FHost->SessionKey2(), static_cast<TStream*>(AData), ASocket,
                    from, to, group, mediaIndex);
  }
  if (KoxDebugToStderr())
    KoxDebugNotice("TKoCamReceiver", AData->Size(), GUIDToStringA(KoPackGUIDFrom(AHeaderPack)));
  if (DebugReadEvent.load()) {
    auto* text = new std::string(GUIDToStringA(KoPackGUIDFrom(AHeaderPack)));
    FHost->DoPostMessage(KO_MSG_DEBUG, static_cast<intptr_t>(AData->Size()), reinterpret_cast<intptr_t>(text),
                         DeleteDebugText);
  }
  return true;
}

bool TKoReceiverThread::Deliver(TKoSocketItem* AItem, TMemoryStream* AData, Integer AKey,
                                TKoHeaderPack& AHeaderPack, bool& ATaken) {
  const Word type = static_cast<Word>(AItem->tData);
  ++AItem->Handed;
  AHeaderPack.GUIDFrom = AItem->vGUIDFrom;
  AHeaderPack.GUIDTo = AItem->vGUIDTo;
  AHeaderPack.GUIDGroup = AItem->vGUIDGroup;
  TKoInfo info = AItem->Info;
  IKoReceiverIntake* intake = FHost->LockPipeline();
  if (!intake) {
    FHost->UnlockPipeline();
    return false;
  }
  bool ok = true;
  if (type == KO_DATA_FILE) {
    AData->SetPosition(0);
    ok = WriteFileHeader(AData, info.FileInfo);
  }
  if (ok && (!AItem->UseGUID || FHost->IsSenderAccepted(type, AItem->vGUIDFrom))) {
    AData->SetPosition(0);
    intake->CopyFrom(AKey, AHeaderPack, AData, 0, info);
    ATaken = true;
  }
  FHost->UnlockPipeline();
  AData->Clear();
  return true;
}

void TKoReceiverThread::ReadStreamData(TMemoryStream* AData, TKoSocket ASocket, TKoHeaderPack& AHeaderPack,
                                       Word& ADataType, Word& AMediaIndex, bool& ATaken) {
  bool paced = false;
  Integer pacedKey = 0;
  alignas(8) TKoHeaderPack pacedPack{};
  TKoInfo pacedInfo;
  {
    // The list lock is held only to find the connection's item and mark it
    // in use (a marked item is never freed); its bytes are cut and handed on
    // without the lock, so that one busy connection does not hold up the
    // others. Only this connection's reader touches its item's state.
    TKoSocketItem* item;
    {
      TKoxSafeLock hold(FSocketListCS);
      TKoSocketList* list = FSocketList.get();
      item = !list      ? nullptr
             : IsPull() ? list->AddDataGUID(ASocket, KoPackGUIDFrom(AHeaderPack), AData)
                        : list->AddData(ASocket, AData);
      if (!item) return;
      ++item->LockCount;
    }
    struct TRelease {
      TKoCriticalSection& Lock;
      TKoSocketItem* Item;
      ~TRelease() {
        TKoxSafeLock hold(Lock);
        --Item->LockCount;
      }
    } release{FSocketListCS, item};
    TMemoryStream* buf = item->RecvStream;
    auto pace = [&](Integer Key) {
      paced = true;
      pacedKey = Key;
      pacedPack = AHeaderPack;
      pacedInfo = item->Info;
    };
    TMemoryStream scratch;
    // tData 0 marks a packet whose bytes are consumed and dropped.
    for (;;) {
      if (item->HeaderSize == 0) {
        // Between packets: whatever stands before the next marker (keep-
        // alives, an HTTP tunnel head, garbage) is not a packet. False
        // markers are skipped in place and dropped in one move, so garbage
        // costs time in proportion to its length.
        Int64 at = 0;
        TKoParsedHeader h;
        TKoHeaderParse r = TKoHeaderParse::kohpBad;
        while ((at = KoxFindMarker(buf, at, MARKER)) >= 0) {
          r = KoParseMediaHeader(static_cast<const uint8_t*>(buf->Memory()) + at, buf->Size() - at, h);
          if (r != TKoHeaderParse::kohpBad) break;
          at += 4;
        }
        if (at < 0) {
          KoxDropFront(buf, buf->Size() - 3);
          break;
        }
        KoxDropFront(buf, at);
        if (r == TKoHeaderParse::kohpNeedMore) break;
        ADataType = h.DataType;
        AMediaIndex = h.Info.MediaIndex;
        if (h.DataLen < 0) {
          // Nothing can be skipped by a negative length: the stream is lost.
          item->Clear(true);
          break;
        }
        item->HeaderSize = h.Size;
        item->DataSize = BufferSize.load() > Cardinal(h.Size) ? BufferSize.load() - Cardinal(h.Size) : 0;
        item->IndxPart = h.IndexPart;
        item->DataLen = h.DataLen;
        item->LoadData = 0;
        item->DataPos = 0;
        item->TypeCompression = h.Compression;
        item->Info = h.Info;
        item->UseGUID = (h.Flags & KO_FLAG_GUID_FROM) != 0;
        item->vGUIDFrom = h.GUIDFrom;
        item->vGUIDTo = h.GUIDTo;
        item->vGUIDGroup = h.GUIDGroup;
        const bool oversize = (h.DataType != KO_DATA_FILE && h.DataLen > GetBufferSize(h.DataType)) ||
                              (h.Compression == kotcFully && h.DataLen > KO_MAX_PACKET_SIZE);
        const bool foreign = !IsNull(h.GUIDTo) && !(h.GUIDTo == GUIDMy);
        item->tData = (oversize || foreign || !IsReceived(h.DataType)) ? 0 : h.DataType;
        if (!IsPull()) {
          AHeaderPack.GUIDFrom = h.GUIDFrom;
          AHeaderPack.GUIDTo = h.GUIDTo;
          AHeaderPack.GUIDGroup = h.GUIDGroup;
        }
        KoxDropFront(buf, h.Size);
        item->tmp->Clear();
      }
      const Word type = static_cast<Word>(item->tData);
      const bool drop = type == 0;
      const bool file = type == KO_DATA_FILE;
      const Int64 want = item->DataLen - item->LoadData;
      const Int64 size = buf->Size();
      const Integer key = MakeKey(type, ASocket);
      bool stop = false;
      switch (item->TypeCompression) {
        case kotcNone: {
          if (drop || file) {
            const Int64 n = std::min(size, want);
            if (file && n > 0) {
              AppendBytes(item->tmp, buf->Memory(), n);
              if (!Deliver(item, item->tmp, key, AHeaderPack, ATaken)) {
                item->Clear(true);
                return;
              }
              pace(key);
            }
            KoxDropFront(buf, n);
            item->LoadData += n;
          } else if (size >= want) {
            AppendBytes(item->tmp, buf->Memory(), want);
            KoxDropFront(buf, want);
            item->LoadData = item->DataLen;
            if (want > 0 && !Deliver(item, item->tmp, key, AHeaderPack, ATaken)) {
              item->Clear(true);
              return;
            }
            if (want > 0 && type == KO_DATA_VIDEO) {
              pace(key);
            }
          }
          break;
        }
        case kotcFully: {
          if (drop) {
            const Int64 n = std::min(size, want);
            KoxDropFront(buf, n);
            item->LoadData += n;
            break;
          }
          if (size < want) break;
          AppendBytes(item->tmp, buf->Memory(), want);
          KoxDropFront(buf, want);
          item->LoadData = item->DataLen;
          item->tmp->SetPosition(0);
          Integer inflated = 0;
          const Int64 bound = file ? KO_MAX_PACKET_SIZE : GetBufferSize(type);
          if (want > 0 && UnPackStream(item->tmp, 0, want, inflated, bound)) {
            if (!Deliver(item, item->tmp, key, AHeaderPack, ATaken)) {
              item->Clear(true);
              return;
            }
            if (file || type == KO_DATA_VIDEO) {
              pace(key);
            }
          }
          item->tmp->Clear();  // a packet that does not inflate costs its own bytes only
          break;
        }
        case kotcParts: {
          // A packet's blocks are held as they came until it completes (a
          // file's go on in pieces): what the connection holds is what its
          // peer sent, however far its blocks inflate. Each is inflated as it
          // completes to count its content, and all of them again once the
          // packet is whole.
          const bool hold = !drop && !file;
          Int64 off = hold ? item->DataPos : 0;
          bool damaged = false;
          while (item->LoadData < item->DataLen) {
            // A stored block longer than the content its packet has left
            // damages the packet as soon as its length arrives.
            TKoBlockHead head;
            if (KoxBlockHead(static_cast<const uint8_t*>(buf->Memory()), buf->Size(), off, head) &&
                head.Stored > item->DataLen - item->LoadData) {
              damaged = true;
              break;
            }
            TMemoryStream* dest = drop || hold ? &scratch : item->tmp;
            const Int64 before = dest->Size();
            dest->SetPosition(before);
            Int64 next = 0;
            const auto r = ReadCompressionBlock(buf, off, dest, next);
            if (r == TKoBlockResult::kobrNeedMore) break;
            if (r == TKoBlockResult::kobrDamaged || dest->Size() == before) {
              damaged = true;
              break;
            }
            item->LoadData += dest->Size() - before;
            off = next;
            scratch.Clear();
            if (item->LoadData > item->DataLen) {
              damaged = true;  // more than the header announced
              break;
            }
            // Tiny blocks cannot make a connection hold more than this.
            if (hold && off > 2 * KO_MAX_PACKET_SIZE) {
              damaged = true;
              break;
            }
            if (file && item->tmp->Size() >= KO_FILE_PIECE_MAX) break;
          }
          if (hold && !damaged) {
            item->DataPos = off;
            if (item->LoadData >= item->DataLen) {
              item->tmp->SetPosition(0);
              for (Int64 at = 0; at < off && !damaged;) {
                Int64 next = 0;
                damaged = ReadCompressionBlock(buf, at, item->tmp, next) != TKoBlockResult::kobrDone;
                at = next;
              }
            } else {
              off = 0;  // the blocks stay until the packet completes
            }
          }
          if (damaged) {
            item->Clear(true);
            item->tmp->Clear();
            stop = true;
            break;
          }
          KoxDropFront(buf, off);
          if (!drop && item->tmp->Size() > 0 && (file || item->LoadData >= item->DataLen)) {
            if (!Deliver(item, item->tmp, key, AHeaderPack, ATaken)) {
              item->Clear(true);
              return;
            }
            if (file || type == KO_DATA_VIDEO) {
              pace(key);
            }
          }
          if (file && item->LoadData < item->DataLen && off > 0 && buf->Size() > 0) continue;
          break;
        }
      }
      if (stop) break;
      if (item->LoadData >= item->DataLen) {
        item->Clear(false);
        item->tmp->Clear();
        continue;
      }
      break;
    }
  }
  if (paced) ThrottleData(pacedKey, pacedPack, pacedInfo);
}

void TKoReceiverThread::ReadDatagramData(TMemoryStream* AData, TKoSocket ASocket, TKoHeaderPack& AHeaderPack,
                                         Word& ADataType, Word& AMediaIndex) {
  bool taken = false;  // a datagram holds no connection's place
  bool fileDelivered = false;
  Integer fileKey = 0;
  alignas(8) TKoHeaderPack filePack{};
  TKoInfo fileInfo;
  {
    TKoxSafeLock hold(FSocketListCS);
    if (!FSocketList) return;
    const auto* mem = static_cast<const uint8_t*>(AData->Memory());
    const Int64 size = AData->Size();
    // A datagram's parts are gathered per source and handed on at its end:
    // nothing of a source outlives its datagram here (the frame it belongs
    // to is put together, and bounded, by the pipeline).
    size_t used = 0;
    TMemoryStream scratch;
    Int64 pos = 0;
    while (pos < size) {
      const Int64 at = KoxFindMarker(AData, pos, MARKER);
      if (at < 0) break;
      TKoParsedHeader h;
      const auto r = KoParseMediaHeader(mem + at, size - at, h);
      if (r == TKoHeaderParse::kohpNeedMore) break;
      if (r == TKoHeaderParse::kohpBad) {
        pos = at + 4;
        continue;
      }
      const Int64 limit = h.DataType == KO_DATA_FILE ? KO_MAX_PACKET_SIZE : GetBufferSize(h.DataType);
      if (h.DataLen < 0 || h.DataLen > limit) {
        // No sender writes such a length: where this part ends is unknown,
        // so the rest of the datagram goes with it.
        FImpossibleParts.fetch_add(1, std::memory_order_relaxed);
        break;
      }
      ADataType = h.DataType;
      AMediaIndex = h.Info.MediaIndex;
      if (!IsPull()) {
        AHeaderPack.GUIDFrom = h.GUIDFrom;
        AHeaderPack.GUIDTo = h.GUIDTo;
        AHeaderPack.GUIDGroup = h.GUIDGroup;
      }
      const bool foreign = !IsNull(h.GUIDTo) && !(h.GUIDTo == GUIDMy);
      TKoSocketItem* item = nullptr;
      if (!foreign) {
        for (size_t i = 0; i < used && !item; ++i) {
          TKoSocketItem* c = FDatagramItems[i].get();
          if (c->tData == h.DataType && c->vGUIDFrom == h.GUIDFrom && c->Info.MediaIndex == h.Info.MediaIndex)
            item = c;
        }
        // A sender puts the parts of one packet in a datagram; more sources
        // than this in one are not a sender's, and cost no more than this.
        if (!item && used < KO_MAX_DATAGRAM_SOURCES) {
          if (used == FDatagramItems.size())
            FDatagramItems.push_back(std::make_unique<TKoSocketItem>(h.DataType, h.GUIDFrom));
          item = FDatagramItems[used++].get();
          item->Clear(true);
          item->vGUIDFrom = h.GUIDFrom;
        }
      }
      if (item) {
        item->tData = h.DataType;
        item->UseGUID = (h.Flags & KO_FLAG_GUID_FROM) != 0;
        item->vGUIDTo = h.GUIDTo;
        item->vGUIDGroup = h.GUIDGroup;
        item->Info = h.Info;
        item->HeaderSize = h.Size;
      }
      const Int64 p = at + h.Size;
      if (h.Compression == kotcNone) {
        // The part's payload is what the datagram holds, bounded by its own
        // length field; the receiver's block size plays no part.
        const Int64 n = std::clamp<Int64>(std::min(size - p, h.DataLen), 0, size - p);
        if (item && item->RecvStream->Size() + n <= limit) AppendBytes(item->RecvStream, mem + p, n);
        pos = p + n;
      } else {
        Int64 off = p;
        for (;;) {
          TMemoryStream* dest = item ? item->RecvStream : &scratch;
          dest->SetPosition(dest->Size());
          Int64 next = 0;
          if (off >= size || ReadCompressionBlock(AData, off, dest, next) != TKoBlockResult::kobrDone) break;
          off = next;
          scratch.Clear();
          if (item && item->RecvStream->Size() > limit) {
            item->RecvStream->Clear();  // more than any packet of this kind may hold
            break;
          }
        }
        pos = off > p ? off : p;
      }
    }
    for (size_t i = 0; i < used; ++i) {
      TKoSocketItem* item = FDatagramItems[i].get();
      const Word type = static_cast<Word>(item->tData);
      if (!IsReceived(type) || item->RecvStream->Size() == 0) {
        item->Clear(true);
        continue;
      }
      TKoInfo info;
      info.MediaIndex = item->Info.MediaIndex;
      if (type == KO_DATA_VIDEO) info.VideoInfo = item->Info.VideoInfo;
      if (type == KO_DATA_AUDIO) info.AudioInfo = item->Info.AudioInfo;
      if (type == KO_DATA_FILE) info.FileInfo = item->Info.FileInfo;
      item->Info = info;
      const Integer key = MakeKey(type, ASocket);
      if (!Deliver(item, item->RecvStream, key, AHeaderPack, taken)) {
        item->Clear(true);
        continue;
      }
      if (type == KO_DATA_FILE) {
        fileDelivered = true;
        fileKey = key;
        filePack = AHeaderPack;
        fileInfo = info;
      }
    }
    // The few kept for the next datagram hold no bytes.
    if (FDatagramItems.size() > KO_KEPT_DATAGRAM_ITEMS) FDatagramItems.resize(KO_KEPT_DATAGRAM_ITEMS);
  }
  if (fileDelivered) ThrottleData(fileKey, filePack, fileInfo);
}

void TKoReceiverThread::ThrottleData(Integer AKey, const TKoHeaderPack& AHeaderPack, const TKoInfo& AInfo) {
  // This reader waits (up to KO_THROTTLE_MS a piece) while the pipeline is
  // behind with this key; the pipeline lock is taken only to look.
  const Int64 until = KoxGetTickCount() + KO_THROTTLE_MS;
  TThread* const reader = TThread::CurrentThread();
  const auto stop = [this, reader] { return Stopping() || (reader && reader->Terminated()); };
  for (;;) {
    if (stop()) return;
    IKoReceiverIntake* intake = FHost->LockPipeline();
    const bool behind = intake && intake->IsFileBufferTooLarge(AKey, AHeaderPack, AInfo);
    FHost->UnlockPipeline();
    const Int64 left = until - KoxGetTickCount();
    if (!behind || left <= 0) return;
    // The pipeline does not signal room: looked at again every 20 ms; a stop
    // of the session or the reader wakes the wait at once.
    KoxWaitUntil(stop, static_cast<uint32_t>(std::min<Int64>(left, 20)));
  }
}

}  // namespace kelvora

namespace kelvora {

TCustomKoReceiver::TCustomKoReceiver(TComponent* AOwner) : TKoVideoSource(AOwner) {}

TCustomKoReceiver::~TCustomKoReceiver() { TCustomKoReceiver::SetAudioOutput(nullptr); }

void TCustomKoReceiver::BeforeDestruction() {
  SetAudioOutput(nullptr);
  TKoVideoSource::BeforeDestruction();
}

void TCustomKoReceiver::SetDataRead(TKoDataReadEvent Value) { FDataRead = std::move(Value); }

void TCustomKoReceiver::SetDebugDataRead(TKoDataReadDebugEventFn Value) {
  F_DebugDataRead = std::move(Value);
}

void TCustomKoReceiver::SetAudioOutput(IKoAudioOutput* Value) {
  IKoAudioOutput* old;
  {
    TKoxSafeLock lock(FRegistrationLock);
    old = FAudioOutput.load();
    if (old == Value) return;
    // Changed under the lock the pipeline plays under: once this returns, no
    // chunk reaches the old output.
    FAudioOutput.store(Value);
  }
  if (old) {
    if (FAudioOutputComponent) RemoveFreeNotification(FAudioOutputComponent);
    FAudioOutputComponent = nullptr;
    old->UnRegisterVideoSource(this);
  }
  if (Value) {
    FAudioOutputComponent = dynamic_cast<TComponent*>(Value);
    if (FAudioOutputComponent) FreeNotification(FAudioOutputComponent);
    Value->RegisterVideoSource(this);
  }
}

void TCustomKoReceiver::Notification(TComponent* AComponent, TOperation Operation) {
  TKoVideoSource::Notification(AComponent, Operation);
  if (Operation != opRemove || !AComponent || AComponent != FAudioOutputComponent) return;
  if (!AComponent->ComponentState().Contains(csDestroying)) {
    // It merely left its owner: the link the base dropped is made again.
    FreeNotification(AComponent);
    return;
  }
  // An output that is being freed is not called any more (it may be half
  // gone); it forgets its own lists.
  TKoxSafeLock lock(FRegistrationLock);
  FAudioOutput.store(nullptr);
  FAudioOutputComponent = nullptr;
}

void TCustomKoReceiver::RegisterAudioViewer(IKoAudioViewer* Viewer) {
  FRegistrationLock.SafeEnter();
  FAudioViewers.Add(Viewer);
  FRegistrationLock.Release();
}

void TCustomKoReceiver::UnRegisterAudioViewer(IKoAudioViewer* Viewer) {
  FRegistrationLock.SafeEnter();
  const int i = FAudioViewers.IndexOf(Viewer);
  if (i >= 0) FAudioViewers.Delete(i);
  FRegistrationLock.Release();
  if (i < 0) throw EAssertionFailed("audio viewer not registered");
}

}  // namespace kelvora
