#include "streaming/fmxZkoSenderThread.h"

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

namespace kelvora {

namespace {

// The longest media header: base, three GUIDs and a file info with a
// 255-byte name.
constexpr Integer kMaxHeader = KO_MEDIA_HEADER_BASE + 48 + KO_FILE_INFO_BASE + KO_MAX_FILE_NAME_BYTES;

bool ThreadStopping(TThread* Thread) {
  return (Thread && Thread->Terminated()) || KoxApplicationTerminating();
}

// A pause between sends, cut short by a stop of the calling thread.
void Pause(TThread* Thread, Cardinal Ms) {
  if (Ms == 0 || ThreadStopping(Thread)) return;
  (void)KoxPollWithWake(nullptr, 0, static_cast<int>(std::min<Cardinal>(Ms, INT32_MAX)));
}

void SetNoDelay(TKoSocket Socket) {
  int on = 1;
  (void)KoxSetSockOpt(Socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// Up to 6 send calls for one buffer; a 7th needed, a failed call or an
// exception is a failure.
bool SendBuffer(TKoSocket Socket, const uint8_t* Data, Integer Len, bool Udp, const sockaddr_in& Addr,
                Cardinal IntervalMs, TThread* Thread) {
  Integer done = 0;
  for (int call = 0; call < 6 && done < Len; ++call) {
    const Integer r = Udp ? KoxSendTo(Socket, Data + done, Len - done, 0, Addr, sizeof Addr)
                          : KoxSend(Socket, Data + done, Len - done, 0);
    if (r < 0) return false;
    done += r;
    if (IntervalMs != 0) Pause(Thread, IntervalMs);
  }
  return done == Len;
}

void DeleteSentFilePayload(intptr_t WParam, intptr_t LParam) {
  delete reinterpret_cast<TKoHeaderInfo*>(WParam);
  delete reinterpret_cast<TKoFileInfo*>(LParam);
}

}  // namespace

// ---- send modes ----

void TKoSendOptions::Assign(TPersistent* Source) {
  if (auto* src = dynamic_cast<TKoSendOptions*>(Source)) {
    Video = src->Video;
    Audio = src->Audio;
    UserData = src->UserData;
    Cmd = src->Cmd;
    FileData = src->FileData;
    return;
  }
  TPersistent::Assign(Source);
}

TKoxSendType SendTypeOfDataType(const TKoSendOptions* Options, Word DataType) {
  if (!Options) return komvstStream;
  switch (DataType) {
    case KO_DATA_VIDEO:
      return Options->Video;
    case KO_DATA_AUDIO:
      return Options->Audio;
    case KO_DATA_USER:
      return Options->UserData;
    case KO_DATA_CMD:
      return Options->Cmd;
    case KO_DATA_FILE:
      return Options->FileData;
    default:
      return komvstStream;
  }
}

void KoPostParentDebug(ISendParent* Parent, Int64 Count, const std::string& Text) {
  if (!Parent) return;
  KoxDebugNotice("TKoCamSender", Count, Text);
  auto* text = new std::string(Text);
  Parent->DoPostMessage(KO_MSG_DEBUG, static_cast<intptr_t>(static_cast<uint32_t>(Count)),
                        reinterpret_cast<intptr_t>(text), KoxDeleteLParam<std::string>);
}

// ---- the packetizer ----

Int64 KoSendStream(ISendParent* Parent, TThread* Thread, TKoSessionKey SessionKey, TStream* Data,
                   Word DataType, TKoCompressionType Compression, TKoProtocol Protocol, TKoSendParam* Param,
                   bool UseGUID, const TGUID& GUIDFrom, const TGUID& GUIDTo, const TGUID& GUIDGroup,
                   TKoSocket Socket, const sockaddr_in& SockAddr, Cardinal DatagramPauseMs, bool Debug,
                   bool Dump, TKoInfo& Info, Word& IndexPart, const TKoSendDataEvent& PartEvent) {
  try {
    if (!Data || !Param || Socket == KO_INVALID_SOCKET) return -1;
    const Int64 start = Data->Position();
    const Int64 size = Data->Size();
    if (start < 0 || size - start <= 0) return -1;
    const bool udp = Protocol == kopUDP;

    // What goes into the headers, and whether parts go in compression blocks.
    TKoCompressionType wire = Compression;
    bool parts = Compression == kotcParts || (udp && Compression != kotcNone);
    TStream* src = Data;
    Int64 srcStart = start;
    Int64 srcLen = size - start;
    std::unique_ptr<TMemoryStream> packed;
    if (Compression == kotcFully && !udp) {
      if (srcLen > KO_MAX_PACKET_SIZE) {
        // Receivers refuse a whole stream above their packet limit; blocks
        // carry any size.
        parts = true;
        wire = kotcParts;
      } else {
        std::vector<uint8_t> plain(static_cast<size_t>(srcLen));
        Data->ReadBuffer(plain.data(), srcLen);
        uLongf zlen = compressBound(static_cast<uLong>(srcLen));
        std::vector<uint8_t> z(zlen);
        if (compress2(z.data(), &zlen, plain.data(), static_cast<uLong>(srcLen), Z_BEST_COMPRESSION) ==
                Z_OK &&
            static_cast<Int64>(zlen) < srcLen) {
          packed = std::make_unique<TMemoryStream>();
          packed->WriteBuffer(z.data(), static_cast<int64_t>(zlen));
          src = packed.get();
          srcStart = 0;
          srcLen = static_cast<Int64>(zlen);
        } else {
          wire = kotcNone;
        }
        Data->SetPosition(start);
      }
    }

    if (DataType == KO_DATA_FILE) {
      Info.FileInfo.FileOffs = start;
      Info.FileInfo.TotalFileSize = size;
    }

    const Integer reserve = parts ? KO_BLOCK_OVERHEAD : 0;
    std::vector<uint8_t> buf;
    std::vector<uint8_t> scratch;
    Int64 sent = 0;  // data bytes of src taken so far
    Int64 total = 0;
    bool first = true;
    while (!ThreadStopping(Thread) && sent < srcLen) {
      Cardinal bs = Param->BufferSize.load();
      // 0 stands for the socket's own send buffer size.
      if (bs == 0) bs = KoxGetSendBufferSize(Socket, 8192);
      // One part never needs more than the largest packet a receiver takes.
      bs = static_cast<Cardinal>(std::min<Int64>(bs, KO_MAX_PACKET_SIZE));
      if (udp) bs = std::min(bs, KO_MAX_DATAGRAM);
      if (DataType == KO_DATA_FILE) {
        Info.FileInfo.FileOffs = start + (packed ? 0 : sent);
        Info.FileInfo.TotalFileSize = size;
      }
      const Int64 remaining = srcLen - sent;
      uint8_t head[kMaxHeader + 16];
      Integer inBuf = 0;
      if (udp || first) {
        // Room a header needs is checked against a buffer at least this large.
        const Cardinal room = std::max<Cardinal>(bs, kMaxHeader + 16);
        inBuf = FillHeader(head, room, DataType, wire, IndexPart, remaining, GUIDFrom, GUIDTo, GUIDGroup,
                           Info, 0, UseGUID, Protocol);
        if (inBuf < 0) return -1;
        if (!udp) {
          // Stream transports carry the whole length once, in the first header.
          inBuf = FillHeader(head, room, DataType, wire, IndexPart, srcLen, GUIDFrom, GUIDTo, GUIDGroup, Info,
                             0, UseGUID, Protocol);
          if (inBuf < 0) return -1;
        }
      }
      Int64 partLen = std::min<Int64>(remaining, static_cast<Int64>(bs) - inBuf - reserve);
      if (udp) partLen = std::min<Int64>(partLen, static_cast<Int64>(KO_MAX_DATAGRAM) - inBuf - reserve);
      if (parts) partLen = std::min<Int64>(partLen, KO_BLOCK_MAX_CONTENT);
      // A buffer too small for a header still moves at least one byte.
      partLen = std::max<Int64>(partLen, 1);

      const size_t need = static_cast<size_t>(inBuf + reserve + partLen);
      if (buf.size() < need) buf.resize(need);
      if (inBuf > 0) std::memcpy(buf.data(), head, static_cast<size_t>(inBuf));
      src->SetPosition(srcStart + sent);
      Int64 len = inBuf;
      if (parts) {
        scratch.resize(static_cast<size_t>(partLen));
        src->ReadBuffer(scratch.data(), partLen);
        len = WriteCompressionBlock(buf.data(), static_cast<Int64>(buf.size()), inBuf, scratch.data(),
                                    static_cast<Integer>(partLen), true);
        if (len < 0) return -1;
      } else {
        src->ReadBuffer(buf.data() + inBuf, partLen);
        len += partLen;
      }

      const bool ok = SendBuffer(Socket, buf.data(), static_cast<Integer>(len), udp, SockAddr,
                                 Param->Interval.load(), Thread);
      if (ok && Dump && Parent) Parent->AppendDump(buf.data(), static_cast<size_t>(len));
      if (!ok) {
        if (Parent) Parent->DoPostMessage(KO_MSG_CONNECT_ERROR, DataType, 0);
        return -1;
      }
      if (PartEvent) PartEvent(SessionKey, DataType, Info, Socket, GUIDFrom, GUIDTo, GUIDGroup);
      total += len;
      if (udp) Pause(Thread, DatagramPauseMs);
      sent += partLen;
      first = false;
      IndexPart = static_cast<Word>(IndexPart + 1);
    }
    // Leave the data stream after what was taken, as a reader would.
    if (!packed)
      Data->SetPosition(start + sent);
    else if (sent >= srcLen)
      Data->SetPosition(size);
    // A stop in the middle of a block is not a block sent.
    if (sent < srcLen) return -1;
    if (Debug) KoPostParentDebug(Parent, total, GUIDToString(GUIDTo));
    return total;
  } catch (...) {
    return -1;
  }
}

// ---- push-mode send thread ----

TKoSendStreamThread::TKoSendStreamThread(bool CreateSuspended)
    : TKoBaseThread(CreateSuspended), FEvent(std::make_unique<TEvent>(false, false)) {
  Event = FEvent.get();
}

TKoSendStreamThread::~TKoSendStreamThread() {
  // A thread still running is stopped and waited for by the base while this
  // object is whole (BeforeDestruction); the socket is closed by its body.
  FSocket.Reset();
}

void TKoSendStreamThread::SetUseGUID(bool Value) {
  TKoxLockGuard g(CSCopyStream);
  FUseGUID = Value;
}

void TKoSendStreamThread::SetTypeCompression(TKoCompressionType Value) {
  TKoxLockGuard g(CSCopyStream);
  FTypeCompression = Value;
}

void TKoSendStreamThread::SetInfo(const TKoInfo& Value) {
  TKoxLockGuard g(CSCopyStream);
  FInfo = Value;
}

TKoInfo TKoSendStreamThread::GetInfo() {
  TKoxLockGuard g(CSCopyStream);
  return FInfo;
}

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
  if (Parent) Parent->DoPostMessage(Msg, RDataType ? RDataType : DataType, 0);
}

void TKoSendStreamThread::Debug(Int64 Count) { KoPostParentDebug(Parent, Count, std::string()); }

void TKoSendStreamThread::ResetDiffTimeToImage(TMemoryStream* AStream) {
  if (!AStream) return;
  if (AStream->Size() >= 15 + 8) std::memset(static_cast<uint8_t*>(AStream->Memory()) + 15, 0, 8);
  AStream->SetPosition(0);
}

void TKoSendStreamThread::ResetDiffTimeToImageChange(TMemoryStream* AStream) {
  if (!AStream) return;
  if (AStream->Size() >= 24 + 8) std::memset(static_cast<uint8_t*>(AStream->Memory()) + 24, 0, 8);
  AStream->SetPosition(0);
}

Integer TKoSendStreamThread::CopyStream(TStream* AStream, const TGUID& GUIDFrom, const TGUID& GUIDTo,
                                        const TGUID& GUIDGroup, const TKoInfo& AInfo, Int64 DebugStartTime) {
  const bool video = DataType == KO_DATA_VIDEO;
  const bool diff = video && (static_cast<int>(AInfo.VideoInfo.Encoding) & 1) != 0;
  bool lost = false;
  Integer result = 0;
  {
    TKoxLockGuard g(CSCopyStream);
    if (FClosed || Terminated()) {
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
          FQueue.clear();
          nImageCount = 0;
          dropped = true;
        }
      }
      ++nImageCount;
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
      FEvent->SetEvent();
    }
  }
  if (lost && Parent) Parent->DiffFrameLost(AInfo.MediaIndex);
  return result;
}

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
  e->Compression = FTypeCompression;
  e->UseGUID = FUseGUID;
  e->Data.CopyFrom(AStream, Count);
  e->Data.SetPosition(0);
  FQueue.push_back(std::move(e));
}

void TKoSendStreamThread::SetBufferSize(Cardinal Value) {
  TKoxLockGuard g(CSSend);
  FBufferSize = Value;
  CalculateRealBufferSize(Value);
}

void TKoSendStreamThread::CalculateRealBufferSize(Cardinal Value) {
  FRealBufferSize = Value != 0 ? Value : KoxGetSendBufferSize(FSocket.Get(), 8192);
}

void TKoSendStreamThread::Abort() { Terminate(); }

void TKoSendStreamThread::TerminatedSet() {
  // Wake the wait and cut a send or connect in progress.
  FEvent->SetEvent();
  FSocket.Shutdown();
}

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
  if (Terminated()) return false;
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
    if (!Terminated()) {
      KoPostParentDebug(Parent, 0, "cannot resolve host " + StringToUtf8(host));
      if (Parent) Parent->ConnectFailed(DataType, GetInfo().MediaIndex);
    }
    return false;
  }
  if (Protocol == kopUDP) return true;

  const Integer timeOut = Parent ? Parent->GetConnectTimeOut() : 0;
  int error = 0;
  const TKoStopTest stop = [this] { return Terminated(); };
  if (!KoxConnectWithDeadline(s, FSockAddr, timeOut, stop, &error)) {
    Post(KO_MSG_CONNECT_ERROR);
    if (!Terminated()) {
      // The socket event has no room for the cause: it goes with a notice.
      KoPostParentDebug(Parent, 0,
                        "connect to " + StringToUtf8(host) + ":" + std::to_string(port) +
                            " failed: " + std::strerror(error) + " (error " + std::to_string(error) + ")");
      if (Parent) Parent->ConnectFailed(DataType, GetInfo().MediaIndex);
    }
    return false;
  }
  SetNoDelay(s);
  if (proxy && !KoxProxyConnect(s, StringToUtf8(ReceiverHost), ReceiverPort, timeOut, stop,
                                TKoProxyAccept::AnySuccess)) {
    Post(KO_MSG_CONNECT_ERROR);
    return false;
  }
  Post(KO_MSG_CONNECTED);
  if (Protocol == kopHTTP) {
    const std::string h = StringToUtf8(ReceiverHost);
    const std::string head = CreateHeader(h, h, std::string(), "POST");
    if (!SendBuffer(s, reinterpret_cast<const uint8_t*>(head.data()), static_cast<Integer>(head.size()),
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
  if (Terminated() || KoxApplicationTerminating()) return true;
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
  IndexPart = index;
  return r > 0;
}

void TKoSendStreamThread::SignalReadyForNext() {
  IsReadyForNext = true;
  if (SendType == komvstStream && OnTerminate) OnTerminate(this);
}

bool TKoSendStreamThread::SendQueuePass() {
  std::deque<std::unique_ptr<TEntry>> batch;
  {
    TKoxLockGuard g(CSCopyStream);
    batch.swap(FQueue);
    SentCmdIndex = SendCmdIndex.load();
  }
  if (batch.empty()) return true;
  SignalReadyForNext();
  for (size_t i = 0; i < batch.size(); ++i) {
    if (!SendEntry(*batch[i])) {
      // The connection is broken: the batch cannot go, and re-sending the
      // part of it that went would duplicate data at the receiver.
      Integer diffs = 0;
      for (size_t k = i; k < batch.size(); ++k)
        if (DataType == KO_DATA_VIDEO && (static_cast<int>(batch[k]->Info.VideoInfo.Encoding) & 1) != 0)
          ++diffs;
      const Integer lost = static_cast<Integer>(batch.size() - i);
      if (Parent && i > 0) Parent->BatchSent(DataType, batch[0]->Info.MediaIndex, static_cast<Integer>(i));
      if (Parent) {
        Parent->BatchLost(DataType, batch[i]->Info.MediaIndex, lost, DataType == KO_DATA_CMD ? lost : 0);
        if (diffs) Parent->DiffFrameLost(batch[i]->Info.MediaIndex);
      }
      return false;
    }
    if (DataType == KO_DATA_VIDEO) {
      TKoxLockGuard g(CSCopyStream);
      if (Parent) Parent->RecalcFPS(nImageCount);
      nImageCount = 0;
    }
  }
  if (Parent) Parent->BatchSent(DataType, batch[0]->Info.MediaIndex, static_cast<Integer>(batch.size()));
  return true;
}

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
    if (FileStart) {
      FileStart = false;
      if (pos == 0 && Parent)
        Parent->DoSendingFile(GetSessionKey(), info.FileInfo.FileName, file->Size(), FSocket.Get(), from, to,
                              group);
    }
  } else {
    file->SetPosition(pos);
  }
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
    file.swap(FileStream);
    from = FileGUIDFrom;
    to = FileGUIDTo;
    group = FileGUIDGroup;
    name = FInfo.FileInfo.FileName;
  }
  if (file && Parent) Parent->DoSentFile(GetSessionKey(), name, file->Size(), FSocket.Get(), from, to, group);
  FileStart = true;
}

void TKoSendStreamThread::Execute() {
  TKoStateFinisher finisher(this);
  IsState = kotsRun;
  SetName();
  IsReadyForNext = false;
  RDataType = DataType;
  try {
    if (!Terminated() && ConnectTo()) {
      const bool udp = Protocol == kopUDP;
      Int64 lastSend = KoxGetTickCount();
      for (;;) {
        bool work = HasFile() || !IsQueueEmpty();
        if (!work) {
          if (udp) {
            FEvent->WaitFor(INFINITE);
          } else {
            // Sliced, so that a moved test clock is seen within a slice.
            const Int64 left = lastSend + KeepAliveMs - KoxGetTickCount();
            if (left > 0) FEvent->WaitFor(static_cast<uint32_t>(std::min<Int64>(left, 250)));
          }
        }
        if (Terminated() || KoxApplicationTerminating()) break;
        // A block queued as the wait timed out is sent like any other.
        bool pass;
        if (HasFile()) {
          pass = SendFilePass();
          lastSend = KoxGetTickCount();
        } else if (!IsQueueEmpty()) {
          pass = SendQueuePass();
          lastSend = KoxGetTickCount();
        } else if (!udp && KoxGetTickCount() - lastSend >= KeepAliveMs) {
          pass = SendNull();
          lastSend = KoxGetTickCount();
        } else {
          continue;  // a slice of the wait, nothing due
        }
        if (!pass || SendType != komvstStream || Terminated() || (Parent && !Parent->IsActive())) break;
      }
      DisconnectFrom();
    } else {
      FSocket.Reset();
    }
  } catch (...) {
    // Nothing may leave a thread body; the connection ends as after a failure.
    FSocket.Reset();
  }
  IsReadyForNext = false;
  TKoxLockGuard g(CSCopyStream);
  FClosed = true;
  FQueue.clear();
}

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

TKoSenderListenerThread::TKoSenderListenerThread(bool CreateSuspended) : TKoBaseThread(CreateSuspended) {}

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
  hReceiver = KoxSocket(AF_INET, SOCK_STREAM, 0);
  if (hReceiver == KO_INVALID_SOCKET) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(Port);
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  if (KoxBind(hReceiver, a, sizeof a) != 0 || KoxListen(hReceiver, 100) != 0) {
    KoxCloseSocket(hReceiver);
    return false;
  }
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

void TKoSenderListenerThread::ListenServer() {
  // A stop wakes this wait at once (the thread's wake descriptor).
  pollfd p{hReceiver, POLLIN, 0};
  const int n = KoxPollWithWake(&p, 1, 1000);
  if (n <= 0 || !(p.revents & POLLIN) || Terminated()) return;
  try {
    sockaddr_in addr{};
    Integer len = sizeof addr;
    const TKoSocket client = KoxAccept(hReceiver, &addr, &len);
    if (client == KO_INVALID_SOCKET) return;
    ConnectingEvent();
    SetNoDelay(client);
    auto* server = new TKoCamSenderServer(true);
    server->SetFreeOnTerminate(true);
    server->FParent = Parent;
    server->FSender = this;
    server->ClientSocket.Reset(client);
    server->ClientSockAddr = addr;
    server->BufferSize = BufferSize;
    server->UseGUID = UseGUID;
    server->ConnectionProperties.Assign(&ConnectionProperties);
    {
      TKoxLockGuard g(FSocketListCS);
      if (!FSocketList) FSocketList = std::make_unique<TKoSocketList>();
      TKoSocketItem* item = FSocketList->AddSocket(client, nullptr);
      item->Owner = server;
    }
    server->Start();
  } catch (...) {
    // One failed accept does not end the listener.
  }
}

void TKoSenderListenerThread::Execute() {
  TKoStateFinisher finisher(this);
  IsState = kotsRun;
  SetName();
  {
    TKoxLockGuard g(FSocketListCS);
    if (!FSocketList) FSocketList = std::make_unique<TKoSocketList>();
  }
  try {
    while (!Terminated() && !KoxApplicationTerminating() && hReceiver != KO_INVALID_SOCKET) ListenServer();
  } catch (...) {
  }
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

TKoCamSenderServer::TKoCamSenderServer(bool CreateSuspended) : TKoBaseThread(CreateSuspended) {
  ++gLiveServers;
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

bool TKoCamSenderServer::IsExit() {
  TKoxLockGuard g(CriticalSectionSenderParent);
  return !FSender || !FParent || Terminated() || FSender->Terminated();
}

Integer TKoCamSenderServer::ReadExact(TMemoryStream* Buffer, Integer From, Integer Size, Integer TimeOutMs) {
  Buffer->SetSize(Size);
  auto* mem = static_cast<uint8_t*>(Buffer->Memory());
  const Int64 deadline = KoxGetTickCount() + (TimeOutMs > 0 ? TimeOutMs : 15000);
  Integer got = From;
  while (got < Size) {
    const int w = KoxWaitReadable(ClientSocket.Get(), deadline,
                                  [this] { return Terminated() || KoxApplicationTerminating(); });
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
  if (IsExit()) return -3;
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

void TKoCamSenderServer::Execute() {
  TKoStateFinisher finisher(this);
  IsState = kotsRun;
  IsStartServer = true;
  SetName();
  try {
    TMemoryStream buffer;
    while (!Terminated() && !KoxApplicationTerminating()) {
      TKoPullRequest request;
      if (ReadSysData(&buffer, request) <= 0) break;
      ParserCmd(request);
    }
  } catch (...) {
  }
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
