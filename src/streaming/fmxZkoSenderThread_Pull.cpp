// The pull side of the sender: the request parser, the listener and one
// server thread per polling receiver. A connection keeps its place in the
// listener's pool by requests of a kind a receiver asks for, within that
// kind's time-out (KoxPoolVerdict).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "foundation/fmxZkoType_Packets.h"
#include "net/fmxZkoSocketUtils.h"
#include "streaming/fmxZkoSenderThread.h"

namespace kelvora {

namespace {

void DeleteSentFilePayload(intptr_t WParam, intptr_t LParam) {
  delete reinterpret_cast<TKoHeaderInfo*>(WParam);
  delete reinterpret_cast<TKoFileInfo*>(LParam);
}

}  // namespace

// ---- pull requests ----

bool KoParsePullRequest(const uint8_t* Buffer, size_t Size, TKoPullRequest& Request) {
  if (!Buffer || Size < static_cast<size_t>(KO_PULL_REQUEST_SIZE)) return false;
  size_t n = 0;
  while (n < 5 && Buffer[n] != 0) ++n;
  Request.Name.assign(reinterpret_cast<const char*>(Buffer), n);
  std::memcpy(&Request.GUID, Buffer + 5, 16);
  std::memcpy(&Request.Key, Buffer + 21, 4);
  return n > 0;
}

Word KoPullRequestDataType(const std::string& Name, bool& IsGet) {
  static const struct {
    const char* Name;
    Word Type;
    bool Get;
  } kTable[] = {{"VDGET", KO_DATA_VIDEO, true},  {"ADGET", KO_DATA_AUDIO, true},
                {"UDGET", KO_DATA_USER, true},   {"CDGET", KO_DATA_CMD, true},
                {"FDGET", KO_DATA_FILE, true},   {"CLRVD", KO_DATA_VIDEO, false},
                {"CLRAD", KO_DATA_AUDIO, false}, {"CLRUD", KO_DATA_USER, false},
                {"CLRCD", KO_DATA_CMD, false},   {"CLRFD", KO_DATA_FILE, false}};
  for (const auto& e : kTable)
    if (Name == e.Name) {
      IsGet = e.Get;
      return e.Type;
    }
  IsGet = false;
  return 0;
}

// ---- listener ----

TKoSenderListenerThread::TKoSenderListenerThread(bool CreateSuspended) : TKoStageThread(CreateSuspended) {
  // Passes run back to back: each waits in poll for a connection.
  SetPassWait(0);
}

bool TKoSenderListenerThread::Stopping() const {
  return TKoStageThread::Stopping() || KoxApplicationTerminating();
}

TKoSenderListenerThread::~TKoSenderListenerThread() {
  // A server thread that removed its own item may still be inside the list
  // lock's release.
  while (FServerUsers.load() != 0) std::this_thread::yield();
  KoxCloseSocket(hReceiver);
  {
    // A listener that never ran still detaches its connections.
    TKoxLockGuard g(FSocketListCS);
    FSocketList.reset();
  }
}

bool TKoSenderListenerThread::Init(Word Port) {
  hReceiver = KoxOpenListenSocket(kopTCP, Port, FInitError);
  if (hReceiver == KO_INVALID_SOCKET) return false;
  if (const Word port = KoxLocalPort(hReceiver)) FListenPort = port;
  TKoxLockGuard g(FSocketListCS);
  if (!FSocketList) FSocketList = std::make_unique<TKoSocketList>();
  return true;
}

void TKoSenderListenerThread::SetGUIDs(Word ADataType, const TGUID& From, const TGUID& To,
                                       const TGUID& Group) {
  FSocketListCS.SafeEnter();
  FGUIDFrom = From;
  switch (ADataType) {
    case KO_DATA_USER:
      UserDataGUIDTo = To;
      UserDataGUIDGroup = Group;
      break;
    case KO_DATA_CMD:
      CmdGUIDTo = To;
      CmdGUIDGroup = Group;
      break;
    case KO_DATA_FILE:
      FileGUIDTo = To;
      FileGUIDGroup = Group;
      break;
    default:
      FGUIDTo = To;
      FGUIDGroup = Group;
  }
  FSocketListCS.Release();
}

void TKoSenderListenerThread::SetCompression(Word ADataType, TKoCompressionType Value) {
  FSocketListCS.SafeEnter();
  switch (ADataType) {
    case KO_DATA_VIDEO:
      CompressionOptions.SetVideo(Value);
      break;
    case KO_DATA_AUDIO:
      CompressionOptions.SetAudio(Value);
      break;
    case KO_DATA_USER:
      CompressionOptions.SetUserData(Value);
      break;
    case KO_DATA_CMD:
      CompressionOptions.SetCmd(Value);
      break;
    case KO_DATA_FILE:
      CompressionOptions.SetFileData(Value);
      break;
    default:
      break;
  }
  FSocketListCS.Release();
}

void TKoSenderListenerThread::SetTypeEncoding(Word ADataType, Byte Value) {
  FSocketListCS.SafeEnter();
  switch (ADataType) {
    case KO_DATA_VIDEO:
      TypeEncodingVideo = Value;
      break;
    case KO_DATA_AUDIO:
      TypeEncodingAudio = Value;
      break;
    case KO_DATA_USER:
      TypeEncodingUser = Value;
      break;
    case KO_DATA_CMD:
      TypeEncodingCmd = Value;
      break;
    case KO_DATA_FILE:
      TypeEncodingFile = Value;
      break;
    default:
      break;
  }
  FSocketListCS.Release();
}

TKoSocketList* TKoSenderListenerThread::LockSocketList() {
  FSocketListCS.SafeEnter();
  return FSocketList.get();
}

bool TKoSenderListenerThread::TryLockSocketList(TKoSocketList*& List) {
  if (!FSocketListCS.TryEnter_()) return false;
  List = FSocketList.get();
  return true;
}

void TKoSenderListenerThread::UnlockSocketList() { FSocketListCS.Release(); }

Integer TKoSenderListenerThread::ConnectionCount() {
  TKoSocketList* list = LockSocketList();
  const Integer n = list ? list->Count() : 0;
  UnlockSocketList();
  return n;
}

void TKoSenderListenerThread::ConnectingEvent() {
  if (Parent) Parent->DoPostMessage(KO_MSG_CONNECTING, 0, 0);
}

Int64 TKoSenderListenerThread::SendStream(TStream* AStream, Word ADataType, const TKoInfo& AInfo) {
  Int64 result = 0;
  Integer taken = 0;
  bool lostDiff = false;
  FSocketListCS.SafeEnter();
  try {
    TKoCompressionType comp = kotcNone;
    TGUID to, group;
    switch (ADataType) {
      case KO_DATA_VIDEO:
        comp = CompressionOptions.Video();
        to = FGUIDTo;
        group = FGUIDGroup;
        break;
      case KO_DATA_AUDIO:
        comp = CompressionOptions.Audio();
        to = FGUIDTo;
        group = FGUIDGroup;
        break;
      case KO_DATA_USER:
        comp = CompressionOptions.UserData();
        to = UserDataGUIDTo;
        group = UserDataGUIDGroup;
        break;
      case KO_DATA_CMD:
        comp = CompressionOptions.Cmd();
        to = CmdGUIDTo;
        group = CmdGUIDGroup;
        break;
      case KO_DATA_FILE:
        comp = CompressionOptions.FileData();
        to = FileGUIDTo;
        group = FileGUIDGroup;
        break;
      default:
        break;
    }
    const bool diff = ADataType == KO_DATA_VIDEO && (static_cast<int>(AInfo.VideoInfo.Encoding) & 1) != 0;
    if (FSocketList) {
      for (Integer i = 0; i < FSocketList->Count(); ++i) {
        auto* server = dynamic_cast<TKoCamSenderServer*>(FSocketList->Items(i)->Owner);
        if (!server) continue;
        bool dropped = false;
        const Int64 r = server->Offer(AStream, ADataType, AInfo, comp, FGUIDFrom, to, group, dropped);
        if (dropped) {
          lostDiff = lostDiff || diff;
          continue;
        }
        if (r != 0) {
          result = r;
          if (r > 0 || ADataType != KO_DATA_FILE) ++taken;
        }
      }
    }
  } catch (...) {
  }
  FSocketListCS.Release();
  if (Parent) {
    if (ADataType == KO_DATA_VIDEO && taken > 0) Parent->RecalcFPS(taken);
    if (lostDiff) Parent->DiffFrameLost(AInfo.MediaIndex);
  }
  return result;
}

bool TKoSenderListenerThread::Admit(TKoSocket Client, uint32_t Addr, Int64 Now, Int64& Turn) {
  Turn = Now;
  const auto notice = [this](const std::string& Text) { KoPostParentDebug(Parent, 0, Text); };
  std::string why;
  TKoPoolVerdict verdict;
  Integer count = 0;
  {
    TKoxLockGuard g(FSocketListCS);
    count = FSocketList ? FSocketList->Count() : 0;
    // Connections asked to go still run for a moment; past this many the
    // port waits for them rather than start more.
    const Integer cap = KoxPoolHardCap(MaxConnections);
    if (cap > 0 && count >= cap) return !FLimit.Refuse(Client, cap, count, notice);
    std::vector<TKoPoolMember> held;
    std::vector<TKoCamSenderServer*> who;
    for (Integer i = 0; i < count; ++i) {
      auto* server = dynamic_cast<TKoCamSenderServer*>(FSocketList->Items(i)->Owner);
      if (!server || server->Going()) continue;
      held.push_back(server->PoolMember());
      who.push_back(server);
    }
    // Under the lock: the one asked to go cannot end and be freed first.
    verdict = KoxPoolAdmit(held, who, Addr, MaxConnections, MaxConnectionsPerAddress, Now, why);
    // A reconnect keeps the turn its address left.
    if (verdict != TKoPoolVerdict::Refuse) Turn = FTurns.Take(Addr, Now);
  }
  return FLimit.Apply(verdict, Client, why, notice);
}

void TKoSenderListenerThread::PoolLeft(TKoSocketList& List, TKoCamSenderServer* Leaving) {
  std::vector<TKoPoolMember> live;
  std::vector<TKoCamSenderServer*> who;
  for (Integer i = 0; i < List.Count(); ++i) {
    auto* server = dynamic_cast<TKoCamSenderServer*>(List.Items(i)->Owner);
    if (!server || server == Leaving || server->Going()) continue;
    live.push_back(server->PoolMember());
    who.push_back(server);
  }
  const TKoPoolMember member = Leaving->PoolMember();
  const Integer heir = FTurns.Left(member, live, KoxSteadyMs(), MaxConnections, MaxConnectionsPerAddress);
  if (heir >= 0) who[size_t(heir)]->Turn = member.Turn;
}

void TKoSenderListenerThread::ListenServer() {
  // A stop wakes this wait at once (the thread's wake descriptor); the time
  // limit only lets the application's end be seen.
  pollfd p{hReceiver, POLLIN, 0};
  const int n = KoxPollWithWake(&p, 1, 1000);
  if (n <= 0 || !(p.revents & POLLIN) || Stopping()) return;
  // Every connection waiting is taken at this wake, each by the pool's rule.
  KoxAcceptWaiting(
      hReceiver, [this] { return Stopping(); },
      [this](TKoSocket Client, const sockaddr_in& From) { ServeAccepted(Client, From); });
}

void TKoSenderListenerThread::ServeAccepted(TKoSocket Client, const sockaddr_in& Addr) {
  const Int64 now = KoxSteadyMs();
  Int64 turn = now;
  if (!Admit(Client, Addr.sin_addr.s_addr, now, turn)) return;
  ConnectingEvent();
  KoxSetNoDelay(Client);
  auto* server = new TKoCamSenderServer(true);
  server->SetFreeOnTerminate(true);
  server->FParent = Parent;
  server->FSender = this;
  server->ClientSocket.Reset(Client);
  server->ClientSockAddr = Addr;
  server->Since = now;
  server->Turn = turn;
  server->BufferSize = BufferSize;
  server->UseGUID = UseGUID;
  server->ConnectionProperties.Assign(&ConnectionProperties);
  {
    TKoxLockGuard g(FSocketListCS);
    if (!FSocketList) FSocketList = std::make_unique<TKoSocketList>();
    TKoSocketItem* item = FSocketList->AddSocket(Client, nullptr);
    item->Owner = server;
  }
  server->Start();
}

bool TKoSenderListenerThread::Pass() {
  {
    TKoxLockGuard g(FSocketListCS);
    if (!FSocketList) FSocketList = std::make_unique<TKoSocketList>();
  }
  if (hReceiver == KO_INVALID_SOCKET) return false;
  // A failed accept (the skeleton reports it) does not end the listener.
  ListenServer();
  return true;
}

void TKoSenderListenerThread::PassesEnded() {
  KoxCloseSocket(hReceiver);
  // Each item's destruction detaches its server thread and wakes it.
  TKoxLockGuard g(FSocketListCS);
  FSocketList.reset();
}

// ---- one pull connection ----

namespace {
std::atomic<Integer> gLiveServers{0};
}

Integer TKoCamSenderServer::LiveCount() { return gLiveServers.load(); }

TKoCamSenderServer::TKoCamSenderServer(bool CreateSuspended) : TKoStageThread(CreateSuspended) {
  ++gLiveServers;
  // Passes run back to back: each waits in its read for the next request.
  SetPassWait(0);
}

TKoCamSenderServer::~TKoCamSenderServer() {
  ClientSocket.Reset();
  --gLiveServers;
}

TKoCamSenderServer::TPending* TKoCamSenderServer::PendingOf(Word ADataType) {
  switch (ADataType) {
    case KO_DATA_VIDEO:
      return &Video;
    case KO_DATA_AUDIO:
      return &Audio;
    case KO_DATA_USER:
      return &UserData;
    case KO_DATA_CMD:
      return &CmdData;
    case KO_DATA_FILE:
      return &FileData;
    default:
      return nullptr;
  }
}

bool TKoCamSenderServer::IsPending(Word ADataType) {
  TKoxLockGuard g(CriticalSection);
  TPending* p = PendingOf(ADataType);
  return p && p->Has;
}

Word TKoCamSenderServer::LastDataType() {
  TKoxLockGuard g(CriticalSection);
  return DataType;
}

Int64 TKoCamSenderServer::Offer(TStream* AStream, Word ADataType, const TKoInfo& AInfo,
                                TKoCompressionType Compression, const TGUID& From, const TGUID& To,
                                const TGUID& Group, bool& Dropped) {
  Dropped = false;
  TKoxLockGuard g(CriticalSection);
  if (DataType != ADataType) return 0;
  TPending* p = PendingOf(ADataType);
  if (!p) return 0;
  if (p->Has) {
    // The waiting block keeps its own description; the newer one is dropped
    // for this connection.
    Dropped = true;
    return 0;
  }
  Int64 size;
  if (ADataType == KO_DATA_FILE) {
    size = GetFileSize(AInfo.FileInfo.FileName);
    if (size < 0) return -1;
  } else {
    if (!AStream) return 0;
    const Int64 pos = AStream->Position();
    p->Data.Clear();
    AStream->SetPosition(0);
    p->Data.CopyFrom(AStream, AStream->Size());
    AStream->SetPosition(pos);
    size = p->Data.Size();
  }
  p->Has = true;
  p->Info = AInfo;
  p->Compression = Compression;
  p->From = From;
  p->To = To;
  p->Group = Group;
  return size;
}

void TKoCamSenderServer::Evict() {
  // Only the shutdown: its read or write ends, and so does the thread, which
  // then removes its item. (A stop asked before the thread ran would skip
  // its body, and with it that removal.)
  FGoing.store(true);
  ClientSocket.Shutdown();
}

void TKoCamSenderServer::SocketItemDestroyed() {
  // Counted while this thread works on the server: the server, once detached,
  // ends and frees itself, and must not do so before the lock's release here
  // has returned.
  ++FDetachers;
  DetachFromItem();
  --FDetachers;
}

void TKoCamSenderServer::DetachFromItem() {
  // First wake a send or read in progress, which may hold the parent lock.
  ClientSocket.Shutdown();
  TKoxLockGuard g(CriticalSectionSenderParent);
  DisconnectEvent();
  Terminate();
  FParent = nullptr;
  FSender = nullptr;
}

void TKoCamSenderServer::DisconnectEvent() {
  TKoxLockGuard g(CriticalSectionSenderParent);
  if (FParent)
    FParent->DoPostMessage(KO_MSG_DISCONNECTED, LastDataType(), static_cast<intptr_t>(SessionKey.load()));
}

void TKoCamSenderServer::ConnectEvent(Word ADataType, TKoSessionKey Key) {
  TKoxLockGuard g(CriticalSectionSenderParent);
  if (FParent) FParent->DoPostMessage(KO_MSG_CONNECTED, ADataType, static_cast<intptr_t>(Key));
}

void TKoCamSenderServer::SentFileEvent(const TKoHeaderInfo& Header, const TKoFileInfo& File) {
  TKoxLockGuard g(CriticalSectionSenderParent);
  if (!FParent) return;
  FParent->DoPostMessage(KO_MSG_SENT_FILE, reinterpret_cast<intptr_t>(new TKoHeaderInfo(Header)),
                         reinterpret_cast<intptr_t>(new TKoFileInfo(File)), DeleteSentFilePayload);
}

bool TKoCamSenderServer::Stopping() const {
  if (TKoStageThread::Stopping() || KoxApplicationTerminating()) return true;
  TKoxLockGuard g(CriticalSectionSenderParent);
  return !FSender || !FParent || FSender->Terminated();
}

Integer TKoCamSenderServer::ReadExact(TMemoryStream* Buffer, Integer From, Integer Size, Integer TimeOutMs) {
  Buffer->SetSize(Size);
  auto* mem = static_cast<uint8_t*>(Buffer->Memory());
  const Int64 deadline = KoxGetTickCount() + (TimeOutMs > 0 ? TimeOutMs : 15000);
  Integer got = From;
  while (got < Size) {
    const int w = KoxWaitReadable(ClientSocket.Get(), deadline, [this] { return Stopping(); });
    if (w < 0) return -1;
    if (w == 0) break;
    const Integer r = KoxRecv(ClientSocket.Get(), mem + got, Size - got, 0);
    if (r < 0) return -1;
    if (r == 0) break;  // the peer closed
    got += r;
  }
  return got;
}

Integer TKoCamSenderServer::ReadSysData(TMemoryStream* Buffer, TKoPullRequest& Request) {
  if (Stopping()) return -3;
  const Word dt = LastDataType();
  // Both socket modes wait at most the data type's time-out: a receiver that
  // goes silent ends its connection.
  const Integer timeOut = GetTimeOut(&ConnectionProperties, dt);
  const bool blocking = GetUseBlocking(&ConnectionProperties, dt);
  bool dump;
  {
    TKoxLockGuard g(CriticalSectionSenderParent);
    dump = FParent && FParent->UseDump();
  }
  std::unique_ptr<TMemoryStream> copy(dump ? new TMemoryStream : nullptr);
  Integer r = ReadExact(Buffer, 0, KO_PULL_REQUEST_SIZE, timeOut);
  if (r == KO_PULL_REQUEST_SIZE && IsStartServer) {
    Buffer->SetPosition(0);
    if (KoxIsHttpRequest(ClientSocket.Get(), Buffer, blocking, timeOut, nullptr)) {
      IsStartServer = false;
      // Request bytes that came with the head stay in front.
      const Int64 pos = Buffer->Position();
      const Int64 rest = std::min<Int64>(Buffer->Size() - pos, KO_PULL_REQUEST_SIZE);
      auto* mem = static_cast<uint8_t*>(Buffer->Memory());
      if (rest > 0) std::memmove(mem, mem + pos, static_cast<size_t>(rest));
      r = ReadExact(Buffer, static_cast<Integer>(rest), KO_PULL_REQUEST_SIZE, timeOut);
    }
  }
  if (copy && r > 0) {
    copy->WriteBuffer(Buffer->Memory(), r);
    TKoxLockGuard g(CriticalSectionSenderParent);
    if (FParent) FParent->AppendDump(copy->Memory(), static_cast<size_t>(copy->Size()));
  }
  if (r < 0) return r;
  if (r < KO_PULL_REQUEST_SIZE) return -2;
  if (!KoParsePullRequest(static_cast<const uint8_t*>(Buffer->Memory()), KO_PULL_REQUEST_SIZE, Request))
    return -2;
  return 5;
}

bool TKoCamSenderServer::ParserCmd(const TKoPullRequest& Request) {
  bool isGet = false;
  const Word bit = KoPullRequestDataType(Request.Name, isGet);
  Word before;
  bool has = false;
  {
    TKoxLockGuard g(CriticalSection);
    before = DataType;
    if (bit) {
      DataType = bit;
      has = isGet && PendingOf(bit)->Has;
    }
  }
  SessionKey = Request.Key;
  bool sent = false;
  if (bit) sent = SendData(isGet ? bit : 0, has) > 0;
  if (before == 0) ConnectEvent(bit, Request.Key);
  return sent;
}

Int64 TKoCamSenderServer::SendStream(TStream* AStream, Word ADataType, const TPending& Block) {
  // Called under CriticalSectionSenderParent.
  TKoSendParam own;
  TKoSendParam* param = FParent ? FParent->UpdateSendParam(ADataType, Block.Info.MediaIndex) : nullptr;
  if (!param) {
    own.BufferSize = BufferSize;
    param = &own;
  }
  const bool debug = FParent && FParent->UseDebug();
  const bool dump = FParent && FParent->UseDump();
  const TKoSessionKey key = FParent ? FParent->GetSessionKey() : 0;
  TKoInfo info = Block.Info;
  Word index = 0;
  return KoSendStream(FParent, this, key, AStream, ADataType, Block.Compression, kopTCP, param, UseGUID,
                      Block.From, Block.To, Block.Group, ClientSocket.Get(), ClientSockAddr, 0, debug, dump,
                      info, index, {});
}

Integer TKoCamSenderServer::SendData(Word ADataType, bool HasData) {
  TKoxLockGuard parentLock(CriticalSectionSenderParent);
  if (!FParent) return -3;
  const TKoSessionKey key = FParent->GetSessionKey();
  if (!HasData || ADataType == 0) return KoxSendSessionPack(ClientSocket.Get(), key, 0, "hmSN");

  // The pending block stays in place while it is sent: Offer leaves a pending
  // kind alone, so it can be read without CriticalSection.
  TPending* p;
  TPending block;
  {
    TKoxLockGuard g(CriticalSection);
    p = PendingOf(ADataType);
    if (!p || !p->Has) return KoxSendSessionPack(ClientSocket.Get(), key, 0, "hmSN");
    block.Info = p->Info;
    block.Compression = p->Compression;
    block.From = p->From;
    block.To = p->To;
    block.Group = p->Group;
  }
  std::unique_ptr<TFileStream> file;
  TStream* stream = nullptr;
  if (ADataType == KO_DATA_FILE) {
    try {
      file = std::make_unique<TFileStream>(block.Info.FileInfo.FileName, fmOpenRead | fmShareDenyNone);
      try {
        file->SetPosition(std::clamp<Int64>(block.Info.FileInfo.FileOffs, 0, file->Size()));
      } catch (...) {
      }
      stream = file.get();
    } catch (...) {
      stream = nullptr;
    }
  } else {
    p->Data.SetPosition(0);
    stream = &p->Data;
  }

  Integer result;
  bool whole = false;
  if (!stream) {
    result = KoxSendSessionPack(ClientSocket.Get(), key, 0, "hmSN");
  } else {
    const Int64 dataLen = stream->Size() - stream->Position();
    Word dt = ADataType;
    TGUID to, group;
    (void)GetGUIDs(dt, UseGUID, block.From, block.To, block.Group, block.To, block.Group, block.To,
                   block.Group, block.To, block.Group, to, group);
    const Int64 L = GetLengthHeader(ADataType, block.Info, UseGUID, block.From, block.To, block.Group,
                                    block.To, block.Group, block.To, block.Group, block.To, block.Group) +
                    dataLen;
    result = KoxSendSessionPack(ClientSocket.Get(), key, 60 + L, "hmSB");
    if (result > 0) result = KoxSendHeaderPack(ClientSocket.Get(), block.To, block.From, block.Group, L);
    if (result > 0) {
      const Int64 r = SendStream(stream, ADataType, block);
      result = r > 0 ? static_cast<Integer>(std::min<Int64>(r, INT32_MAX)) : -1;
    }
    if (result > 0) result = KoxSendSessionPack(ClientSocket.Get(), key, 60 + L, "hmSE");
    whole = result > 0;
  }

  {
    TKoxLockGuard g(CriticalSection);
    p->Has = false;
    if (ADataType == KO_DATA_FILE) p->Info = TKoInfo{};
  }
  if (ADataType == KO_DATA_FILE) {
    if (whole) {
      TKoHeaderInfo header{};
      header.SessionKey = key;
      header.ClientSocket = ClientSocket.Get();
      header.GUIDFrom = block.From;
      header.GUIDTo = block.To;
      header.GUIDGroup = block.Group;
      SentFileEvent(header, block.Info.FileInfo);
    } else {
      // The file was not delivered: a connection error, never "sent".
      FParent->DoPostMessage(KO_MSG_CONNECT_ERROR, KO_DATA_FILE, static_cast<intptr_t>(SessionKey.load()));
    }
  }
  return result;
}

bool TKoCamSenderServer::Pass() {
  TKoPullRequest request;
  if (ReadSysData(&FRequestBuffer, request) <= 0) return false;
  // Only a request a receiver sends keeps the connection's place: one with
  // any other name asks for nothing.
  bool isGet = false;
  const Word kind = KoPullRequestDataType(request.Name, isGet);
  if (kind != 0) {
    FLastValid.store(KoxSteadyMs(), std::memory_order_relaxed);
    const Int64 timeOut = GetTimeOut(&ConnectionProperties, kind);
    if (timeOut > FValidTimeOut.load(std::memory_order_relaxed))
      FValidTimeOut.store(timeOut, std::memory_order_relaxed);
  }
  ParserCmd(request);
  return true;
}

bool TKoCamSenderServer::PassFailed(const std::string& What) {
  // The connection ends with what it had.
  (void)TKoStageThread::PassFailed(What);
  return false;
}

void TKoCamSenderServer::PassesEnded() {
  FGoing.store(true);
  FRequestBuffer.Clear();
  // Remove this connection's item. Only try the list lock: the listener may
  // hold it while it waits for this thread's CriticalSection.
  for (;;) {
    CriticalSectionSenderParent.Acquire();
    TKoSenderListenerThread* listener = FSender;
    if (!listener) {
      CriticalSectionSenderParent.Release();
      break;
    }
    TKoSocketList* list = nullptr;
    // Counted until the list lock's release has returned: the listener's
    // end waits for it, so it is not freed under that release.
    ++listener->FServerUsers;
    if (listener->TryLockSocketList(list)) {
      if (list) listener->PoolLeft(*list, this);
      // The item's destruction calls SocketItemDestroyed on this thread.
      if (list) list->DeleteSocket(ClientSocket.Get());
      FParent = nullptr;
      FSender = nullptr;
      listener->UnlockSocketList();
      --listener->FServerUsers;
      CriticalSectionSenderParent.Release();
      break;
    }
    --listener->FServerUsers;
    CriticalSectionSenderParent.Release();
    KoxWait(50);
  }
  ClientSocket.Reset();
  // A detaching thread is past the parent lock but may still be inside its
  // release; it leaves within moments.
  while (FDetachers.load() != 0) std::this_thread::yield();
}

}  // namespace kelvora
