// The pull connections of the receiver: each polls one sender or media
// server for one kind of data.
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

// What a reply may hold beyond the length its "hmSB" pack announces: the
// end pack and, per packet, the header pack and media header.
constexpr Int64 KO_PULL_SLACK = 16 + 60 + 4096;

const char* ClearRequest(Word ADataType) {
  switch (ADataType) {
    case 1:
      return "CLRVD";
    case 2:
      return "CLRAD";
    case 4:
      return "CLRUD";
    case 8:
      return "CLRCD";
    case 16:
      return "CLRFD";
    default:
      return nullptr;
  }
}

}  // namespace

TRecvConnect::TRecvConnect() : TKoStageThread(true) {
  // The whole channel is one pass, run as soon as the thread starts.
  Wake();
}

TRecvConnect::~TRecvConnect() {
  if (Started() && !Finished()) {
    Terminate();
    ShutdownSocket();
    WaitFor();
  }
  FSocket.Close();
}

void TRecvConnect::ShutdownSocket() { FSocket.Shutdown(); }

TKoSocket TRecvConnect::Socket() { return FSocket.Get(); }

bool TRecvConnect::Stopping() const { return TKoStageThread::Stopping() || (Owner && Owner->Stopping()); }

void TRecvConnect::Post(uint32_t AMsg) {
  if (Parent) Parent->DoPostMessage(AMsg, DataType, static_cast<intptr_t>(ServerSessionKey.load()), nullptr);
}

Integer TRecvConnect::GetWaitInterval() const {
  if (IdleModeCounter.load() >= 100) return 1000;
  switch (DataType) {
    case 1:
    case 2:
      return 100;
    case 4:
    case 8:
      return 500;
    default:
      return 1000;
  }
}

void TRecvConnect::WaitInterval() {
  IdleModeCounter.fetch_add(1);
  const Int64 now = KoxGetTickCount();
  const Int64 interval = GetWaitInterval();
  if (now - TimeOld < interval) {
    const Int64 rest = std::max<Int64>(1, interval - (now - TimeOld));
    (void)SleepCut(static_cast<double>(rest));
  }
  TimeOld = now;
}

void TRecvConnect::Begin() {
  if (FBegun) return;
  FBegun = true;
  Status.store(1);
  Post(KO_MSG_OPEN_CHANNEL);
  if (!Owner || !Parent) return;
  Post(KO_MSG_CONNECTING);
  FBuffer = std::make_unique<TMemoryStream>();
  SessionData = std::make_unique<TMemoryStream>();
  PacketData = std::make_unique<TMemoryStream>();
  FDump = std::make_unique<TMemoryStream>();
  const char* clear = ClearRequest(DataType);
  IsClearData = clear != nullptr;
  CmdClear = clear ? clear : "";
  HeaderPack = TKoHeaderPack{};
}

bool TRecvConnect::Pass() {
  Begin();
  if (Owner && Parent) FResult = ReadDataFromChannel();
  return false;
}

bool TRecvConnect::PassFailed(const std::string& What) {
  // Ends the channel with what it had.
  (void)TKoStageThread::PassFailed(What);
  return false;
}

void TRecvConnect::PassesEnded() {
  Begin();
  if (!Owner || !Parent) {
    Post(KO_MSG_CLOSE_CHANNEL);
    return;
  }
  const Integer result = FResult;
  const TKoSocket kept = FSocket.Get();
  FSocket.Reset();
  const bool connected = Status.load() == 2;
  // A stop asked for (of this channel or its session) ends it without an
  // error, whatever the attempt it cut short had come to.
  const bool stopped = Stopping();
  Status.store(3);
  if (DataType == KO_DATA_VIDEO) Parent->StopVideo("");
  // A channel that never connected has no link to lose: it ends with its own
  // failure, or (stopped with its session) without an event.
  if (!stopped && (result == -4 || result == -2 || (connected && result == -1)))
    Post(KO_MSG_CONNECT_ERROR);
  else if (connected)
    Post(KO_MSG_DISCONNECTED);
  Post(KO_MSG_CLOSE_CHANNEL);
  // A channel that could make no attempt at all leaves nothing to wait for:
  // the receiver ends inactive, after the events that say why.
  if (FCannotTry && !stopped) Parent->SessionOpenFailed();
  if (Parent->HasReceiverThread() && kept != KO_INVALID_SOCKET) {
    // The key the session thread stored this connection's packets under.
    IKoReceiverIntake* intake = Parent->LockPipeline();
    if (intake)
      intake->DeleteKey(static_cast<Integer>((static_cast<uint32_t>(kept) << 8) | (DataType & 0xFFu)));
    Parent->UnlockPipeline();
    Owner->DeleteSocket(kept);
  }
  FBuffer.reset();
  SessionData.reset();
  PacketData.reset();
  FDump.reset();
}

Integer TRecvConnect::ReadOneReply(TKoSocket ASocket) {
  FSocket.Reset(ASocket);
  if (!FBuffer) FBuffer = std::make_unique<TMemoryStream>();
  if (!SessionData) SessionData = std::make_unique<TMemoryStream>();
  if (!PacketData) PacketData = std::make_unique<TMemoryStream>();
  if (!FDump) FDump = std::make_unique<TMemoryStream>();
  SessionData->Clear();
  IsStartRecv = true;
  const Integer timeout = ReplyTimeOut();
  Integer result = ReadSysData(false, timeout);
  if (result > 0 && HData.DataLen != 0) result = ReadSession(false, timeout);
  return result;
}

Integer TRecvConnect::ReplyTimeOut() const {
  const Integer timeout = GetTimeOut(Parent->ConnectionProperties(), DataType);
  return timeout > 0 ? timeout : KO_PULL_MIN_REPLY_TIMEOUT_MS;
}

bool TRecvConnect::SetConnect() {
  std::string host = Host;
  Word port = Port;
  std::string proxyHost;
  Word proxyPort = 0;
  if (Parent->GetProxy(proxyHost, proxyPort)) {
    host = proxyHost;
    port = proxyPort;
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  Integer timeout = GetConnectTimeOut(Parent->ConnectionProperties());
  if (timeout <= 0) timeout = 30000;  // "blocking": still stoppable
  const std::string peer = host + ":" + std::to_string(port);
  if (!KoxLookupIPv4(host, addr.sin_addr)) {
    Owner->DebugNotice("unknown host \"" + host + "\"");
    return false;
  }
  int error = 0;
  if (KoxConnectWithDeadline(Socket(), addr, timeout, [this] { return Stopping(); }, &error)) return true;
  if (!Stopping()) Owner->DebugNotice("no connection to " + peer + ": " + std::strerror(error));
  return false;
}

bool TRecvConnect::SetProxy() {
  // The tunnel stands only when the proxy says so.
  const Integer timeout = std::max<Integer>(GetConnectTimeOut(Parent->ConnectionProperties()), 10000);
  SessionData->Clear();
  return KoxProxyConnect(
      Socket(), Host, Port, timeout, [this] { return Stopping(); }, TKoProxyAccept::AnySuccess);
}

void TRecvConnect::CannotTry(const std::string& Reason) {
  FCannotTry = true;
  Owner->DebugNotice(Reason);
}

Integer TRecvConnect::ReadDataFromChannel() {
  const bool blocking = GetUseBlocking(Parent->ConnectionProperties(), DataType);
  ServerSessionKey.store(0);
  const std::string peer = Host + ":" + std::to_string(Port);
  Integer result = -3;
  Integer failures = 0;
  for (bool first = true; !Stopping(); first = false) {
    const Integer tries = RetryCount.load();
    if (failures >= tries) {
      if (failures > 0) return result;
      CannotTry("RetryCount " + std::to_string(tries) + " allows no connection to " + peer);
      return -4;
    }
    // Every attempt after the first waits, whatever ended the one before: a
    // peer that fails at once, or a time-out of a millisecond, is not stormed.
    if (!first && !SleepCut(KO_PULL_RECONNECT_PAUSE_MS)) return result;
    FSocket.Reset(KoxSocket(AF_INET, SOCK_STREAM, 0));
    if (FSocket.Get() == KO_INVALID_SOCKET) {
      CannotTry("no socket for a connection to " + peer + ": " + std::strerror(errno));
      return -4;
    }
    SessionData->Clear();
    if (!SetConnect()) {
      result = -4;
      ++failures;
      continue;
    }
    IsStartRecv = true;
    std::string ph;
    Word pp = 0;
    if (Parent->GetProxy(ph, pp) && !SetProxy()) {
      // A refused tunnel is a failed attempt.
      result = -4;
      ++failures;
      continue;
    }
    TimeOld = 0;
    FAnswered = false;
    FNoReplyInTime = false;
    try {
      do {
        result = CreateConnect(blocking);
        if (Stopping() || result == -2) return result;
      } while (result > 0);
    } catch (...) {
      // This connection is lost; the loop makes a new one.
    }
    if (Stopping()) return result;
    if (FAnswered) {
      failures = 0;
    } else if (!FNoReplyInTime) {
      // Dropped (closed, reset or answered with no session pack) before its
      // first reply: a failed attempt, as a refused one, so a peer that
      // accepts and closes at once is tried RetryCount times, not for ever.
      result = -4;
      ++failures;
    }
  }
  return result;
}

Integer TRecvConnect::CreateConnect(bool Blocking) {
  if (Stopping()) return -3;
  IdleModeCounter.store(0);
  const Integer timeout = ReplyTimeOut();
  HData.SessionKey = 0;
  HData.DataLen = 0;
  HeaderPack = TKoHeaderPack{};
  Integer result = 0;
  do {
    const bool clear = IsClearData;
    result = SendSysCmd();
    if (result > 0) result = ReadSysData(Blocking, timeout);
    if (IsStartRecv) {
      // Only a session pack says the sender answered: a time-out, a close or
      // any other reply leaves the channel connecting.
      if (result > 0) {
        FAnswered = true;
        if (clear || Status.load() != 2) {
          Status.store(2);
          Post(KO_MSG_CONNECTED);
        }
      } else if (!Stopping()) {
        AttemptFailed(result, timeout);
      }
      IsStartRecv = false;
    }
    if (result > 0) {
      if (HData.DataLen == 0)
        WaitInterval();
      else
        result = ReadSession(Blocking, timeout);
    }
    if (Stopping()) return -3;
  } while (result > 0);
  return result;
}

void TRecvConnect::AttemptFailed(Integer AResult, Integer TimeOut) {
  const std::string peer = Host + ":" + std::to_string(Port);
  std::string reason;
  if (FReadFailed)
    reason = "the connection to " + peer + " failed: " + std::strerror(FReadErrno);
  else if (FKeyChanged)
    reason = peer + " started a new session";
  else if (AResult == -2 || AResult == -3)
    reason = peer + " sent no valid reply";
  else if (FReadClosed)
    reason = peer + " closed the connection without a reply";
  else
    reason = "no reply from " + peer + " within " + std::to_string(TimeOut) + " ms";
  FNoReplyInTime = !FReadFailed && !FKeyChanged && !FReadClosed && AResult != -2 && AResult != -3;
  if (Owner) Owner->DebugNotice(reason);
  // Only a silent peer raises the error per attempt; a dropped attempt
  // counts towards RetryCount and a protocol error ends the channel, and
  // the channel's end raises it once.
  if (FNoReplyInTime) Post(KO_MSG_CONNECT_ERROR);
}

Integer TRecvConnect::SendSysCmd() {
  const std::string& name = IsClearData ? CmdClear : Cmd;
  uint8_t req[25] = {};
  std::memcpy(req, name.data(), std::min<size_t>(5, name.size()));
  std::memcpy(req + 5, &nGUIDMy, 16);
  std::memcpy(req + 21, &SessionKey, 4);
  IsClearData = false;
  const Integer sent = KoxSend(Socket(), req, 25, 0);
  if (sent <= 0) {
    FReadFailed = true;
    FReadErrno = errno;
  }
  return sent;
}

bool TRecvConnect::Need(Int64 Count, bool, Integer TimeOut) {
  const TKoSocket s = Socket();
  const Int64 start = KoxGetTickCount();
  while (SessionData->Size() < Count) {
    if (Stopping()) return false;
    const Int64 left = static_cast<Int64>(std::max<Integer>(TimeOut, 1)) - (KoxGetTickCount() - start);
    if (left <= 0) return false;
    pollfd fd{s, POLLIN, 0};
    const int p = KoxPollWithWake(&fd, 1, static_cast<int>(std::min<Int64>(left, 1000)));
    if (p == KoxPollWoken || p < 0) return false;
    if (p == 0) continue;
    const Int64 have = SessionData->Size();
    const Int64 room = std::min<Int64>(KO_RECV_BUFFER_SIZE, std::max<Int64>(Count - have, 4096));
    SessionData->SetSize(have + room);
    const Integer got = KoxRecv(s, static_cast<uint8_t*>(SessionData->Memory()) + have,
                                static_cast<Integer>(room), MSG_DONTWAIT);
    if (got <= 0) {
      const int error = errno;
      SessionData->SetSize(have);
      if (got < 0 && (error == EAGAIN || error == EWOULDBLOCK || error == EINTR)) continue;
      FReadFailed = got < 0;
      FReadClosed = got == 0;
      FReadErrno = error;
      return false;  // closed or failed
    }
    SessionData->SetSize(have + got);
    if (Parent->UseDump()) {
      FDump->Clear();
      FDump->WriteBuffer(static_cast<uint8_t*>(SessionData->Memory()) + have, got);
      Parent->AppendDump(FDump.get());
    }
  }
  return true;
}

Integer TRecvConnect::ReadSysData(bool Blocking, Integer TimeOut) {
  if (Stopping()) return -3;
  FReadFailed = false;
  FReadClosed = false;
  FKeyChanged = false;
  if (!Need(16, Blocking, TimeOut)) {
    if (FReadFailed) return -1;
    return SessionData->Size() == 0 ? 0 : -2;
  }
  if (IsStartRecv) {
    // A relay may put an HTTP request head before its first reply.
    const auto* mem = static_cast<const char*>(SessionData->Memory());
    if (std::memcmp(mem, "POST", 4) == 0 || std::memcmp(mem, "GET ", 4) == 0 ||
        std::memcmp(mem, "CONN", 4) == 0) {
      Int64 end = -1;
      while ((end = KoxFindMarker(SessionData.get(), 0, "\r\n\r\n")) < 0) {
        if (SessionData->Size() >= KO_HTTP_REQUEST_HEAD_MAX ||
            !Need(SessionData->Size() + 1, Blocking, TimeOut))
          return -2;
      }
      KoxDropFront(SessionData.get(), end + 4);
      if (!Need(16, Blocking, TimeOut)) return FReadFailed ? -1 : -2;
    }
  }
  std::memcpy(&HData, SessionData->Memory(), 16);
  if (!HasMarker(HData, MARKER_SESSION_NODATA) && !HasMarker(HData, MARKER_SESSION_BEGIN)) return -2;
  if (HasMarker(HData, MARKER_SESSION_NODATA)) {
    HData.DataLen = 0;
    KoxDropFront(SessionData.get(), 16);
  } else if (HData.DataLen <= 0) {
    KoxDropFront(SessionData.get(), 16);
    return -3;  // "hmSB" announcing nothing: the framing is broken
  }
  if (ServerSessionKey.load() == 0) ServerSessionKey.store(HData.SessionKey);
  if (ServerSessionKey.load() != HData.SessionKey) {
    FKeyChanged = true;
    return -2;  // the sender was restarted
  }
  return 16;
}

Integer TRecvConnect::ReadSession(bool Blocking, Integer TimeOut) {
  if (Stopping()) return -3;
  IdleModeCounter.store(0);
  const TKoSessionPack begin = HData;
  // What a reply may announce: one packet of the largest size, with its packs.
  if (begin.DataLen <= 60 || begin.DataLen > KO_MAX_PACKET_SIZE + KO_PULL_SLACK) return -3;
  Int64 pos = 16;  // after the "hmSB" pack
  Int64 overhead = 0;
  TMemoryStream scratch;
  // Entries are handed over only once the "hmSE" pack has confirmed the
  // session: a body whose packs disagree is discarded whole.
  struct TEntry {
    Int64 Pos, Size;
    TKoHeaderPack Pack;
    TKoProtocol Protocol;
  };
  std::vector<TEntry> entries;
  for (;;) {
    if (!Need(pos + 4, Blocking, TimeOut)) return -3;
    if (pos - 16 > begin.DataLen + overhead) return -3;  // longer than announced
    const auto* mem = static_cast<const uint8_t*>(SessionData->Memory());
    if (std::memcmp(mem + pos, MARKER_SESSION_END.data(), 4) == 0) {
      if (!Need(pos + 16, Blocking, TimeOut)) return -3;
      TKoSessionPack end;
      std::memcpy(&end, static_cast<const uint8_t*>(SessionData->Memory()) + pos, 16);
      if (end.SessionKey != begin.SessionKey || end.DataLen != begin.DataLen) return -3;
      if (pos == 16) return -3;  // an empty body
      for (TEntry& e : entries) {
        PacketData->Clear();
        PacketData->WriteBuffer(static_cast<const uint8_t*>(SessionData->Memory()) + e.Pos, e.Size);
        PacketData->SetPosition(0);
        HeaderPack = e.Pack;
        Word type = DataType;
        Integer error = 0;
        const TKoSocket s = Socket();
        while (!Owner->DoRead(PacketData.get(), s, HeaderPack, e.Protocol, type, error)) {
          if (Stopping()) return -3;
        }
      }
      KoxDropFront(SessionData.get(), pos + 16);
      return static_cast<Integer>(std::min<Int64>(pos - 16, 0x7FFFFFFF));
    }
    TKoProtocol protocol;
    if (std::memcmp(mem + pos, HEADER_MARKER_TCP.data(), 4) == 0)
      protocol = kopTCP;
    else if (std::memcmp(mem + pos, HEADER_MARKER_UDP.data(), 4) == 0)
      protocol = kopUDP;
    else
      return -3;  // the next marker must stand exactly here
    if (!Need(pos + 60, Blocking, TimeOut)) return -3;
    std::memcpy(&HeaderPack, static_cast<const uint8_t*>(SessionData->Memory()) + pos, 60);
    pos += 60;
    overhead += 60;
    if (!Need(pos + 8, Blocking, TimeOut)) return -3;
    if (std::memcmp(static_cast<const uint8_t*>(SessionData->Memory()) + pos, MARKER_NULL.data(), 8) == 0) {
      pos += 8;  // a keep-alive entry is not handed over
      continue;
    }
    // The entry's length follows from its media header and, for blocks,
    // from the blocks themselves.
    TKoParsedHeader h;
    for (;;) {
      const auto r = KoParseMediaHeader(static_cast<const uint8_t*>(SessionData->Memory()) + pos,
                                        SessionData->Size() - pos, h);
      if (r == TKoHeaderParse::kohpOk) break;
      if (r == TKoHeaderParse::kohpBad || !Need(SessionData->Size() + 1, Blocking, TimeOut)) return -3;
    }
    Int64 entry = h.Size;
    if (protocol == kopUDP) {
      // A datagram relayed by a media server is one part of a packet: its
      // header counts what is still to come (more than this reply may hold),
      // its header pack what the entry holds.
      const Int64 len = HeaderPack.LenPack;
      if (h.DataLen < 0 || len < h.Size || len > begin.DataLen) return -3;
      entry = len;
    } else if (h.DataLen < 0 || h.DataLen > begin.DataLen) {
      return -3;
    } else if (h.Compression == kotcParts) {
      Int64 content = 0;
      Int64 off = pos + h.Size;
      while (content < h.DataLen) {
        if (!Need(off + 6, Blocking, TimeOut)) return -3;
        int16_t len;
        std::memcpy(&len, static_cast<const uint8_t*>(SessionData->Memory()) + off + 4, 2);
        const Int64 block = 10 + (len < 0 ? -Int64(len) : Int64(len));
        if (!Need(off + block, Blocking, TimeOut)) return -3;
        scratch.Clear();
        Int64 next = 0;
        if (ReadCompressionBlock(SessionData.get(), off, &scratch, next) != TKoBlockResult::kobrDone ||
            next != off + block || scratch.Size() == 0)
          return -3;
        content += scratch.Size();
        overhead += 10;
        off = next;
      }
      if (content != h.DataLen) return -3;
      entry = off - pos;
    } else {
      entry += h.DataLen;
    }
    overhead += h.Size;
    if (!Need(pos + entry, Blocking, TimeOut)) return -3;
    entries.push_back({pos, entry, HeaderPack, protocol});
    pos += entry;
  }
}

}  // namespace kelvora
