// The push-mode send thread: connects to one receiver and sends its queue.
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

// ---- push-mode send thread ----

TKoSendStreamThread::TKoSendStreamThread(bool CreateSuspended) : TKoStageThread(CreateSuspended) {
  // The first pass connects as soon as the thread starts.
  Wake();
}

TKoSendStreamThread::~TKoSendStreamThread() {
  // A thread still running is stopped and waited for by the base while this
  // object is whole (BeforeDestruction); the socket is closed by its body.
  FSocket.Reset();
}

// Blocks already queued keep the flag AddData copied into them, so a change here affects only
// blocks queued later. A block whose flag differs from that of the last entry starts a new entry
// instead of merging into it.
void TKoSendStreamThread::SetUseGUID(bool Value) {
  TKoxLockGuard g(CSCopyStream);
  FUseGUID = Value;
}

void TKoSendStreamThread::SetTypeCompression(TKoCompressionType Value) {
  TKoxLockGuard g(CSCopyStream);
  FTypeCompression = Value;
}

// FInfo describes the file to send and supplies the media index for connection failures. Queued
// blocks carry their own description and are not touched by this.
void TKoSendStreamThread::SetInfo(const TKoInfo& Value) {
  TKoxLockGuard g(CSCopyStream);
  FInfo = Value;
}

TKoInfo TKoSendStreamThread::GetInfo() {
  TKoxLockGuard g(CSCopyStream);
  return FInfo;
}

// Takes ownership of AFile and destroys the stream it replaces. The GUIDs change under the same
// lock, so SendFilePass copies a set that belongs together.
void TKoSendStreamThread::SetFile(TStream* AFile, const TGUID& From, const TGUID& To, const TGUID& Group) {
  TKoxLockGuard g(CSCopyStream);
  FileStream.reset(AFile);
  FileGUIDFrom = From;
  FileGUIDTo = To;
  FileGUIDGroup = Group;
}

bool TKoSendStreamThread::HasFile() {
  TKoxLockGuard g(CSCopyStream);
  return FileStream != nullptr;
}

bool TKoSendStreamThread::IsQueueEmpty() {
  TKoxLockGuard g(CSCopyStream);
  return FQueue.empty();
}

TKoSessionKey TKoSendStreamThread::GetSessionKey() { return Parent ? Parent->GetSessionKey() : 0; }

void TKoSendStreamThread::Post(int Msg) {
  // RDataType is the type noted when the connection attempt began, so events stay tied to that
  // type. While it is zero, DataType is reported instead.
  if (Parent) Parent->DoPostMessage(Msg, RDataType ? RDataType : DataType, 0);
}

void TKoSendStreamThread::Debug(Int64 Count) { KoPostParentDebug(Parent, Count, std::string()); }

void TKoSendStreamThread::ResetDiffTimeToImage(TMemoryStream* AStream) {
  if (!AStream) return;
  // Clears bytes 15 to 22, so the block needs at least 23 bytes. A shorter one is left as it is
  // and only rewound.
  if (AStream->Size() >= 15 + 8) std::memset(static_cast<uint8_t*>(AStream->Memory()) + 15, 0, 8);
  AStream->SetPosition(0);
}

// Same as ResetDiffTimeToImage, but for difference frames, where the field lies at bytes 24 to 31
// and the block needs 32 bytes.
void TKoSendStreamThread::ResetDiffTimeToImageChange(TMemoryStream* AStream) {
  if (!AStream) return;
  if (AStream->Size() >= 24 + 8) std::memset(static_cast<uint8_t*>(AStream->Memory()) + 24, 0, 8);
  AStream->SetPosition(0);
}

// Queues a copy of the stream for the thread. Returns 1 when the thread is closed or stopping and
// the block was refused, otherwise 0, also when there was nothing to copy.
Integer TKoSendStreamThread::CopyStream(TStream* AStream, const TGUID& GUIDFrom, const TGUID& GUIDTo,
                                        const TGUID& GUIDGroup, const TKoInfo& AInfo, Int64 DebugStartTime) {
  const bool video = DataType == KO_DATA_VIDEO;
  // The low bit of the encoding marks a difference frame, which is of use only if the frames
  // before it arrived.
  const bool diff = video && (static_cast<int>(AInfo.VideoInfo.Encoding) & 1) != 0;
  bool lost = false;
  Integer result = 0;
  Integer replaced = 0;
  {
    TKoxLockGuard g(CSCopyStream);
    // PassesEnded sets FClosed under this same lock as it clears the queue, so no block can slip
    // in after that last clearing and stay there unsent.
    if (FClosed || Stopping()) {
      lost = diff;
      result = 1;
    } else {
      bool dropped = false;
      if (video) {
        FDebugStartTime = DebugStartTime;
        if (!FQueue.empty()) {
          // A video thread keeps only the newest frame; a dropped difference
          // frame breaks the receiver's chain of pictures.
          for (const auto& e : FQueue)
            if ((static_cast<int>(e->Info.VideoInfo.Encoding) & 1) != 0) lost = true;
          replaced = static_cast<Integer>(FQueue.size());
          FQueue.clear();
          nImageCount = 0;
          dropped = true;
        }
      }
      ++nImageCount;
      // Only what lies after the current position is queued: a stream of 100 bytes standing at 40
      // gives 60.
      const Int64 count = AStream ? AStream->Size() - AStream->Position() : 0;
      if (count > 0) {
        AddData(AStream, count, GUIDFrom, GUIDTo, GUIDGroup, AInfo);
        if (dropped) {
          // The frame's time since the previous one is meaningless now.
          TMemoryStream& d = FQueue.back()->Data;
          if (diff)
            ResetDiffTimeToImageChange(&d);
          else
            ResetDiffTimeToImage(&d);
        }
      }
      Wake();
    }
  }
  // The parent is told after the queue lock is released, so its handlers do not hold up the
  // sending thread's access to the queue.
  if (replaced && Parent) Parent->BlocksReplaced(DataType, AInfo.MediaIndex, replaced);
  if (lost && Parent) Parent->DiffFrameLost(AInfo.MediaIndex);
  return result;
}

// The caller holds CSCopyStream, since both the queue and the current compression and GUID
// settings are read here.
void TKoSendStreamThread::AddData(TStream* AStream, Int64 Count, const TGUID& From, const TGUID& To,
                                  const TGUID& Group, const TKoInfo& AInfo) {
  // Blocks merge only when they would be sent alike; every command is its own
  // packet (a receiver reads one command list per packet).
  if (!FQueue.empty() && DataType != KO_DATA_CMD) {
    TEntry& last = *FQueue.back();
    if (CompareGUID(KoPackGUIDFrom(last.Head), From) && CompareGUID(KoPackGUIDTo(last.Head), To) &&
        CompareGUID(KoPackGUIDGroup(last.Head), Group) && last.Compression == FTypeCompression &&
        last.UseGUID == FUseGUID && last.Info.MediaIndex == AInfo.MediaIndex &&
        CompareInfo(DataType, last.Info, AInfo)) {
      last.Data.SetPosition(last.Data.Size());
      last.Data.CopyFrom(AStream, Count);
      // LenPack has to stay equal to the size of Data. Audio blocks of 400 and 600 bytes that
      // match in every compared field become one entry with LenPack 1000.
      last.Head.LenPack += Count;
      return;
    }
  }
  auto e = std::make_unique<TEntry>();
  std::memcpy(e->Head.MARKER, MARKER_SESSION_DATA.data(), 4);
  e->Head.LenPack = Count;
  e->Head.GUIDFrom = From;
  e->Head.GUIDTo = To;
  e->Head.GUIDGroup = Group;
  e->Info = AInfo;
  // Settings are fixed at queueing time, so a later setter call cannot change how a waiting block
  // is sent.
  e->Compression = FTypeCompression;
  e->UseGUID = FUseGUID;
  e->Data.CopyFrom(AStream, Count);
  e->Data.SetPosition(0);
  FQueue.push_back(std::move(e));
}

// CSSend is held for the whole of a send, so this call waits until the entry or file part in
// progress is done.
void TKoSendStreamThread::SetBufferSize(Cardinal Value) {
  TKoxLockGuard g(CSSend);
  FBufferSize = Value;
  CalculateRealBufferSize(Value);
}

void TKoSendStreamThread::CalculateRealBufferSize(Cardinal Value) {
  // Zero means the size is asked from the socket, so the result depends on the socket open at that
  // moment. Both send passes recompute it before each send.
  FRealBufferSize = Value != 0 ? Value : KoxGetSendBufferSize(FSocket.Get(), 8192);
}

void TKoSendStreamThread::Abort() { Terminate(); }

bool TKoSendStreamThread::Stopping() const {
  return TKoStageThread::Stopping() || KoxApplicationTerminating();
}

void TKoSendStreamThread::TerminatedSet() {
  // Wake the wait and cut a send or connect in progress.
  TKoStageThread::TerminatedSet();
  // The socket is only shut down here, not closed: the thread may still be using the descriptor,
  // and closes it itself in PassesEnded.
  FSocket.Shutdown();
}

// Opens the socket and, except for UDP, connects it, through the parent's proxy if there is one.
// On failure the socket stays in FSocket, and PassesEnded closes it.
bool TKoSendStreamThread::ConnectTo() {
  int type;
  switch (Protocol) {
    case kopTCP:
    case kopHTTP:
      type = SOCK_STREAM;
      break;
    case kopUDP:
      type = SOCK_DGRAM;
      break;
    default:
      return false;
  }
  const TKoSocket s = KoxSocket(AF_INET, type, 0);
  if (s == KO_INVALID_SOCKET) {
    Post(KO_MSG_CONNECT_ERROR);
    return false;
  }
  FSocket.Reset(s);
  // The test must follow the Reset above. A stop that came earlier is seen here, and one that
  // comes later finds the socket in FSocket and can shut it down.
  if (Stopping()) return false;
  Post(KO_MSG_CONNECTING);

  // A datagram cannot be tunnelled through an HTTP proxy.
  std::string proxyHost;
  Word proxyPort = 0;
  const bool proxy = Protocol != kopUDP && Parent && Parent->GetProxy(proxyHost, proxyPort);
  const std::string host = proxy ? proxyHost : ReceiverHost;
  const Word port = proxy ? proxyPort : ReceiverPort;
  FSockAddr = sockaddr_in{};
  FSockAddr.sin_family = AF_INET;
  FSockAddr.sin_port = htons(port);
  FSockAddr.sin_addr.s_addr = LookupName(StringToUtf8(host));
  if (FSockAddr.sin_addr.s_addr == 0) {
    Post(KO_MSG_CONNECT_ERROR);
    // A stop also makes these steps fail. It is not the receiver's fault, so it is neither
    // explained in a notice nor counted as a failed connection.
    if (!Stopping()) {
      KoPostParentDebug(Parent, 0, "cannot resolve host " + StringToUtf8(host));
      if (Parent) Parent->ConnectFailed(DataType, GetInfo().MediaIndex);
    }
    return false;
  }
  // UDP has no handshake to wait for. FSockAddr is handed to each send as the destination, and
  // KO_MSG_CONNECTED is not posted.
  if (Protocol == kopUDP) return true;

  const Integer timeOut = Parent ? Parent->GetConnectTimeOut() : 0;
  int error = 0;
  const TKoStopTest stop = [this] { return Stopping(); };
  if (!KoxConnectWithDeadline(s, FSockAddr, timeOut, stop, &error)) {
    Post(KO_MSG_CONNECT_ERROR);
    if (!Stopping()) {
      // The socket event has no room for the cause: it goes with a notice.
      KoPostParentDebug(Parent, 0,
                        "connect to " + StringToUtf8(host) + ":" + std::to_string(port) +
                            " failed: " + std::strerror(error) + " (error " + std::to_string(error) + ")");
      if (Parent) Parent->ConnectFailed(DataType, GetInfo().MediaIndex);
    }
    return false;
  }
  KoxSetNoDelay(s);
  // So far the connection reaches only the proxy, which is now asked for a tunnel to the real
  // receiver. KO_MSG_CONNECTED must wait until that has succeeded.
  if (proxy && !KoxProxyConnect(s, StringToUtf8(ReceiverHost), ReceiverPort, timeOut, stop,
                                TKoProxyAccept::AnySuccess)) {
    Post(KO_MSG_CONNECT_ERROR);
    return false;
  }
  Post(KO_MSG_CONNECTED);
  // The POST head goes out once per connection, before any block, and names the receiver even when
  // a proxy is in between.
  if (Protocol == kopHTTP) {
    const std::string h = StringToUtf8(ReceiverHost);
    const std::string head = CreateHeader(h, h, std::string(), "POST");
    if (!KoxSendBuffer(s, reinterpret_cast<const uint8_t*>(head.data()), static_cast<Integer>(head.size()),
                       false, FSockAddr, 0, this)) {
      Post(KO_MSG_CONNECT_ERROR);
      return false;
    }
  }
  return true;
}

void TKoSendStreamThread::DisconnectFrom() {
  FSocket.Reset();
  Post(KO_MSG_DISCONNECTED);
}

bool TKoSendStreamThread::SendNull() {
  // A stop counts as success, so that it does not raise a connection error.
  if (Stopping()) return true;
  Integer r = 0;
  try {
    r = KoxSend(FSocket.Get(), MARKER_NULL.data(), static_cast<Integer>(MARKER_NULL.size()), 0);
  } catch (...) {
    r = 0;
  }
  if (r > 0 && Parent && Parent->UseDump()) Parent->AppendDump(MARKER_NULL.data(), static_cast<size_t>(r));
  if (r <= 0) {
    Post(KO_MSG_CONNECT_ERROR);
    return false;
  }
  Debug(r);
  return true;
}

bool TKoSendStreamThread::SendEntry(TEntry& Entry) {
  TKoxLockGuard g(CSSend);
  TKoSendParam own;
  TKoSendParam* param = nullptr;
  if (Parent) param = Parent->UpdateSendParam(DataType, Entry.Info.MediaIndex);
  if (param) {
    // A zero in the parent's parameters is replaced by the real size, because KoSendStream is
    // given that same object. With 0 set and a socket reporting 65536, 65536 is written back.
    CalculateRealBufferSize(param->BufferSize.load());
    param->BufferSize = FRealBufferSize.load();
  } else {
    CalculateRealBufferSize(FBufferSize);
    own.BufferSize = FRealBufferSize.load();
    param = &own;
  }
  const bool debug = Parent && Parent->UseDebug();
  const bool dump = Parent && Parent->UseDump();
  Word index = IndexPart.load();
  Entry.Data.SetPosition(0);
  const Int64 r = KoSendStream(Parent, this, GetSessionKey(), &Entry.Data, DataType, Entry.Compression,
                               Protocol, param, Entry.UseGUID, KoPackGUIDFrom(Entry.Head),
                               KoPackGUIDTo(Entry.Head), KoPackGUIDGroup(Entry.Head), FSocket.Get(),
                               FSockAddr, TimeMSecBetweenSend.load(), debug, dump, Entry.Info, index, {});
  // The part index goes on from one send to the next, and file sends share it. It is stored even
  // when the send failed.
  IndexPart = index;
  return r > 0;
}

// OnTerminate serves here as the request for the next block. It runs on this thread, which is
// still working, and both callers have released their locks by then, so the handler can queue
// data.
void TKoSendStreamThread::SignalReadyForNext() {
  IsReadyForNext = true;
  if (SendType == komvstStream && OnTerminate) OnTerminate(this);
}

bool TKoSendStreamThread::SendQueuePass() {
  std::deque<std::unique_ptr<TEntry>> batch;
  {
    TKoxLockGuard g(CSCopyStream);
    // Taking the whole queue at once keeps the lock short, so CopyStream is not blocked during
    // slow sends. A frame already in the batch can no longer be replaced by a newer one.
    batch.swap(FQueue);
    SentCmdIndex = SendCmdIndex.load();
  }
  if (batch.empty()) return true;
  // Asking before the send lets the next block be prepared while this batch is on its way.
  SignalReadyForNext();
  for (size_t i = 0; i < batch.size(); ++i) {
    if (!SendEntry(*batch[i])) {
      // The connection is broken: the batch cannot go, and re-sending the
      // part of it that went would duplicate data at the receiver.
      Integer diffs = 0;
      for (size_t k = i; k < batch.size(); ++k)
        if (DataType == KO_DATA_VIDEO && (static_cast<int>(batch[k]->Info.VideoInfo.Encoding) & 1) != 0)
          ++diffs;
      // The entry that failed counts as lost. If entry 2 of a batch of 5 fails, 2 are reported
      // sent and 3 lost, and difference frames are counted among entries 2 to 4.
      const Integer lost = static_cast<Integer>(batch.size() - i);
      if (Parent && i > 0) Parent->BatchSent(DataType, batch[0]->Info.MediaIndex, static_cast<Integer>(i));
      if (Parent) {
        Parent->BatchLost(DataType, batch[i]->Info.MediaIndex, lost, DataType == KO_DATA_CMD ? lost : 0);
        if (diffs) Parent->DiffFrameLost(batch[i]->Info.MediaIndex);
      }
      return false;
    }
    if (DataType == KO_DATA_VIDEO) {
      // CopyStream counts under this lock too. Reading and clearing the counter together keeps a
      // frame queued in between from being wiped uncounted.
      TKoxLockGuard g(CSCopyStream);
      if (Parent) Parent->RecalcFPS(nImageCount);
      nImageCount = 0;
    }
  }
  if (Parent) Parent->BatchSent(DataType, batch[0]->Info.MediaIndex, static_cast<Integer>(batch.size()));
  return true;
}

// Sends from the file's current position. One call need not reach the end: the file then stays in
// place and the next pass continues it.
bool TKoSendStreamThread::SendFilePass() {
  TStream* file;
  TGUID from, to, group;
  TKoInfo info;
  TKoCompressionType comp;
  bool useGUID;
  {
    TKoxLockGuard g(CSCopyStream);
    file = FileStream.get();
    from = FileGUIDFrom;
    to = FileGUIDTo;
    group = FileGUIDGroup;
    info = FInfo;
    comp = FTypeCompression;
    useGUID = FUseGUID;
  }
  // The file may have gone since Pass looked. Nothing to send is no failure, so the connection is
  // kept.
  if (!file) return true;
  bool ok;
  const Int64 pos = file->Position();
  {
    TKoxLockGuard g(CSSend);
    TKoSendParam own;
    TKoSendParam* param = Parent ? Parent->UpdateSendParam(DataType, info.MediaIndex) : nullptr;
    if (param) {
      CalculateRealBufferSize(param->BufferSize.load());
      param->BufferSize = FRealBufferSize.load();
    } else {
      CalculateRealBufferSize(FBufferSize);
      own.BufferSize = FRealBufferSize.load();
      param = &own;
    }
    TKoSendDataEvent event;
    if (Parent && Parent->HasSendFileData()) {
      ISendParent* p = Parent;
      event = [p](TKoSessionKey Key, Word DT, const TKoInfo& I, TKoSocket S, const TGUID& F, const TGUID& T,
                  const TGUID& G) { p->DoSendFileData(Key, DT, I, S, F, T, G); };
    }
    Word index = IndexPart.load();
    const Int64 r =
        KoSendStream(Parent, this, GetSessionKey(), file, DataType, comp, Protocol, param, useGUID, from, to,
                     group, FSocket.Get(), FSockAddr, TimeMSecBetweenSend.load(),
                     Parent && Parent->UseDebug(), Parent && Parent->UseDump(), info, index, event);
    IndexPart = index;
    ok = r > 0;
  }
  if (ok) {
    // The start is announced once, after the first part has gone, and only for a file sent from
    // its beginning. One that starts at offset 4096 clears the flag silently.
    if (FileStart) {
      FileStart = false;
      if (pos == 0 && Parent)
        Parent->DoSendingFile(GetSessionKey(), info.FileInfo.FileName, file->Size(), FSocket.Get(), from, to,
                              group);
    }
  } else {
    // Back to where this part began, so a later attempt does not skip bytes that failed to go.
    file->SetPosition(pos);
  }
  // A finished file is released before the handler is asked for more, so the handler finds the
  // place free for the next one.
  if (ok && file->Position() >= file->Size()) FreeFile();
  SignalReadyForNext();
  return ok;
}

void TKoSendStreamThread::FreeFile() {
  std::unique_ptr<TStream> file;
  TGUID from, to, group;
  std::string name;
  {
    TKoxLockGuard g(CSCopyStream);
    // The stream is moved out under the lock but reported outside it. It is destroyed only when
    // this method returns, so its size can still be read for the event.
    file.swap(FileStream);
    from = FileGUIDFrom;
    to = FileGUIDTo;
    group = FileGUIDGroup;
    name = FInfo.FileInfo.FileName;
  }
  if (file && Parent) Parent->DoSentFile(GetSessionKey(), name, file->Size(), FSocket.Get(), from, to, group);
  FileStart = true;
}

void TKoSendStreamThread::PlanWait() {
  if (HasFile() || !IsQueueEmpty()) {
    SetPassWait(0);
  } else if (Protocol == kopUDP) {
    SetPassWait(INFINITE);  // a datagram stream has no keep-alive
  } else {
    // The wait is cut into slices of at most 250 ms. With 1500 ms left until the keep-alive it
    // waits 250, with 100 left it waits 100, and when overdue it does not wait. SetFile does not
    // wake the thread, so these slices are what lets a new file be noticed.
    const Int64 left = FLastSend + KeepAliveMs - KoxGetTickCount();
    SetPassWait(left > 0 ? static_cast<uint32_t>(std::min<Int64>(left, 250)) : 0);
  }
}

// The first pass only connects. Each later one does a single thing, in this order: a file part,
// the queue, a keep-alive, or just another wait. Queued blocks therefore wait until the file is
// finished.
bool TKoSendStreamThread::Pass() {
  if (!FConnected) {
    IsReadyForNext = false;
    RDataType = DataType;
    if (!ConnectTo()) return false;
    FConnected = true;
    FLastSend = KoxGetTickCount();
    PlanWait();
    return true;
  }
  // A block queued as the wait timed out is sent like any other.
  bool sent;
  if (HasFile()) {
    sent = SendFilePass();
    FLastSend = KoxGetTickCount();
  } else if (!IsQueueEmpty()) {
    sent = SendQueuePass();
    FLastSend = KoxGetTickCount();
  } else if (Protocol != kopUDP && KoxGetTickCount() - FLastSend >= KeepAliveMs) {
    sent = SendNull();
    FLastSend = KoxGetTickCount();
  } else {
    PlanWait();  // a slice of the wait, nothing due
    return true;
  }
  if (!sent && !Stopping() && Parent) {
    // A broken link waits for the next attempt as a refused one does: a peer
    // that accepts and drops each connection is not reconnected per block.
    Parent->ConnectFailed(DataType, GetInfo().MediaIndex);
  }
  // Only a komvstStream thread goes on after a send, and only while its parent is active. Any
  // other type ends its connection after one successful send.
  if (!sent || SendType != komvstStream || Stopping() || (Parent && !Parent->IsActive())) return false;
  PlanWait();
  return true;
}

bool TKoSendStreamThread::PassFailed(const std::string& What) {
  // The connection ends as after a failure, without a disconnect notice.
  (void)TKoStageThread::PassFailed(What);
  // With this cleared, PassesEnded closes the socket directly instead of calling DisconnectFrom,
  // which would post the notice.
  FConnected = false;
  return false;
}

void TKoSendStreamThread::PassesEnded() {
  if (FConnected)
    DisconnectFrom();
  else
    FSocket.Reset();
  FConnected = false;
  IsReadyForNext = false;
  TKoxLockGuard g(CSCopyStream);
  // Set together with the clearing, under the queue lock: from here on CopyStream refuses blocks
  // and returns 1.
  FClosed = true;
  FQueue.clear();
}

}  // namespace kelvora
