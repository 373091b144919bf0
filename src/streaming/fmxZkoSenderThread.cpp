// The packetizer of the sender's transport and the send modes; the push
// thread is in fmxZkoSenderThread_Push.cpp, the pull side in
// fmxZkoSenderThread_Pull.cpp.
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

}  // namespace

bool KoxSendBuffer(TKoSocket Socket, const uint8_t* Data, Integer Len, bool Udp, const sockaddr_in& Addr,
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

void KoxSetNoDelay(TKoSocket Socket) {
  int on = 1;
  (void)KoxSetSockOpt(Socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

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

      const bool ok = KoxSendBuffer(Socket, buf.data(), static_cast<Integer>(len), udp, SockAddr,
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

}  // namespace kelvora
