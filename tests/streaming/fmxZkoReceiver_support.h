// Test helpers for the receiving threads: a receiver double that records what
// reaches its pipeline and its messages, packet builders that write packets
// as a sender does (with the packet routines), and raw loopback sockets.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "../support/free_port.h"
#include "foundation/fmxZkoType_Packets.h"
#include "streaming/fmxZkoCustomReceiver.h"

namespace kelvora::test {

using Bytes = std::vector<uint8_t>;

inline Bytes Of(const std::string& S) { return Bytes(S.begin(), S.end()); }
inline Bytes Pattern(size_t N, uint32_t Seed = 1) {
  Bytes b(N);
  for (size_t i = 0; i < N; ++i) {
    Seed = Seed * 1103515245u + 12345u;
    b[i] = static_cast<uint8_t>(Seed >> 16);
  }
  return b;
}
inline Bytes Cat(std::initializer_list<Bytes> Parts) {
  Bytes out;
  for (const Bytes& p : Parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
inline TGUID Guid(uint8_t N) {
  TGUID g{};
  g.D1 = 0x11111111u * N;
  g.D4[7] = N;
  return g;
}

struct TPacketDesc {
  Word Type = KO_DATA_VIDEO;
  TKoCompressionType Compression = kotcNone;
  TGUID From{}, To{}, Group{};
  TKoInfo Info;
  Word IndexPart = 0;
  // Overrides the data length field (else the payload's length on the wire).
  bool ForceLen = false;
  Int64 Len = 0;
};

// One packet as a stream sender writes it: the header, then the payload raw,
// in blocks of BlockSize (per-part compression) or as one zlib stream.
inline Bytes MakePacket(const TPacketDesc& S, const Bytes& Payload, Integer BlockSize = 8000) {
  Bytes body = Payload;
  if (S.Compression == kotcFully) {
    TMemoryStream m;
    if (!Payload.empty()) m.WriteBuffer(Payload.data(), static_cast<Int64>(Payload.size()));
    if (!PackStream(&m)) return {};
    const auto* p = static_cast<const uint8_t*>(m.Memory());
    body.assign(p, p + m.Size());
  } else if (S.Compression == kotcParts) {
    body.clear();
    for (size_t at = 0; at < Payload.size(); at += static_cast<size_t>(BlockSize)) {
      const Integer n =
          static_cast<Integer>(std::min<size_t>(static_cast<size_t>(BlockSize), Payload.size() - at));
      Bytes block(static_cast<size_t>(n) + KO_BLOCK_OVERHEAD + 64);
      const Int64 end =
          WriteCompressionBlock(block.data(), static_cast<Int64>(block.size()), 0, Payload.data() + at, n);
      block.resize(static_cast<size_t>(end));
      body.insert(body.end(), block.begin(), block.end());
    }
  }
  const Int64 len =
      S.ForceLen ? S.Len : (S.Compression == kotcParts ? Int64(Payload.size()) : Int64(body.size()));
  Bytes head(1024);
  const Integer h = FillHeader(head.data(), static_cast<Cardinal>(head.size()), S.Type, S.Compression,
                               S.IndexPart, len, S.From, S.To, S.Group, S.Info, 0, true, kopTCP);
  head.resize(static_cast<size_t>(h));
  return Cat({head, body});
}

// The first Send bytes of a packet of Type announced with Len bytes of data
// (each 0x5A): what a peer still sending it has sent so far.
inline Bytes PacketStart(Word Type, const TGUID& From, Int64 Len, size_t Send) {
  TPacketDesc d;
  d.Type = Type;
  d.From = From;
  d.ForceLen = true;
  d.Len = Len;
  Bytes p = MakePacket(d, {});
  p.resize(p.size() + Send, 0x5A);
  return p;
}

struct TCopied {
  Integer Key;
  alignas(8) TKoHeaderPack Pack;
  Bytes Data;
  TKoInfo Info;
};

struct TPosted {
  uint32_t Msg;
  intptr_t WParam;
  intptr_t LParam;
};

// The receiver as the session thread and the pull connections see it.
class TReceiverHostDouble : public IReceiverSessionHost, public IKoReceiverIntake {
public:
  // IKoReceiverIntake
  void CopyFrom(Integer AKey, const TKoHeaderPack& AHeaderPack, TMemoryStream* SourceData, Integer,
                const TKoInfo& AInfo) override {
    std::lock_guard<std::mutex> l(M);
    const auto* p = static_cast<const uint8_t*>(SourceData->Memory());
    Copied.push_back({AKey, AHeaderPack, Bytes(p, p + SourceData->Size()), AInfo});
  }
  bool IsFileBufferTooLarge(Integer, const TKoHeaderPack&, const TKoInfo&) override { return TooLarge; }
  void DeleteKey(Integer AKey) override {
    std::lock_guard<std::mutex> l(M);
    DeletedKeys.push_back(AKey);
  }

  // IKoReceiverParent
  void DoPostMessage(uint32_t uMsg, intptr_t WParam, intptr_t LParam, TKoPayloadDeleter Deleter) override {
    if (Deleter) Deleter(WParam, LParam);
    std::lock_guard<std::mutex> l(M);
    Posted.push_back({uMsg, WParam, Deleter ? 0 : LParam});
  }
  void StopVideo(const std::string&) override {
    std::lock_guard<std::mutex> l(M);
    ++StopVideoCount;
  }

  // IReceiverSessionHost
  IKoReceiverIntake* LockPipeline() override {
    PipelineLock.lock();
    return HasPipeline ? this : nullptr;
  }
  void UnlockPipeline() override { PipelineLock.unlock(); }
  void SetSessionState(TKoxState AState) override {
    std::lock_guard<std::mutex> l(M);
    States.push_back(AState);
  }
  TKoSessionKey SessionKey2() override { return 7; }
  void SessionOpenFailed() override {
    std::lock_guard<std::mutex> l(M);
    ++OpenFailed;
  }
  bool GetProxy(std::string& AHost, Word& APort) override {
    std::lock_guard<std::mutex> l(M);
    if (ProxyPort == 0) return false;
    AHost = "127.0.0.1";
    APort = ProxyPort;
    return true;
  }
  const TKoConnectionProperties* ConnectionProperties() override { return &Props; }
  Integer RetryCount() override { return Retry; }
  bool UseDump() override { return false; }
  void AppendDump(TMemoryStream*) override {}
  bool IsSenderAccepted(Word, const TGUID& AGUIDFrom) override {
    std::lock_guard<std::mutex> l(M);
    if (Accepted.empty()) return true;
    for (const TGUID& g : Accepted)
      if (g == AGUIDFrom) return true;
    return false;
  }
  std::vector<TKoPullTarget> PullTargets() override {
    std::lock_guard<std::mutex> l(M);
    return Targets;
  }
  bool HasReceiverThread() override { return true; }

  std::vector<TCopied> CopiedSnapshot() {
    std::lock_guard<std::mutex> l(M);
    return Copied;
  }
  std::vector<TPosted> PostedSnapshot() {
    std::lock_guard<std::mutex> l(M);
    return Posted;
  }
  std::vector<uint32_t> PostedIds() {
    std::vector<uint32_t> ids;
    for (const TPosted& p : PostedSnapshot()) ids.push_back(p.Msg);
    return ids;
  }
  size_t CopiedCount() {
    std::lock_guard<std::mutex> l(M);
    return Copied.size();
  }

  std::mutex M;
  std::mutex PipelineLock;
  bool HasPipeline = true;
  bool TooLarge = false;
  Integer Retry = 5;
  Word ProxyPort = 0;                  // guarded by M
  std::vector<TGUID> Accepted;         // guarded by M
  std::vector<TKoPullTarget> Targets;  // guarded by M
  std::vector<TCopied> Copied;         // guarded by M
  std::vector<TPosted> Posted;         // guarded by M
  std::vector<Integer> DeletedKeys;    // guarded by M
  std::vector<TKoxState> States;       // guarded by M
  int StopVideoCount = 0;              // guarded by M
  int OpenFailed = 0;                  // guarded by M
  TKoReceiverConnectionProperties Props{nullptr};
};

// Feeds Data to DoRead as a reader would, in pieces of the given sizes.
inline void Feed(TKoReceiverThread& T, const Bytes& Data, TKoSocket Socket = 5,
                 TKoProtocol Protocol = kopTCP) {
  TMemoryStream s;
  if (!Data.empty()) s.WriteBuffer(Data.data(), static_cast<Int64>(Data.size()));
  s.SetPosition(0);
  alignas(8) TKoHeaderPack pack{};
  std::memcpy(pack.MARKER, Protocol == kopUDP ? "hmHU" : "hmHT", 4);
  Word type = 0;
  Integer error = 0;
  T.DoRead(&s, Socket, pack, Protocol, type, error);
}

// A TCP listening socket on 127.0.0.1 with an ephemeral port.
inline int ListenLoopback(Word& Port, int Type = SOCK_STREAM) {
  int s = ::socket(AF_INET, Type, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) return -1;
  if (Type == SOCK_STREAM) ::listen(s, 16);
  socklen_t len = sizeof(a);
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  Port = ntohs(a.sin_port);
  return s;
}

// A datagram socket that sends to one loopback port, from the loopback
// address From when one is given (any of 127.0.0.0/8: a datagram's source is
// whatever its sender chose).
class TDatagramTo {
public:
  explicit TDatagramTo(Word Port, const char* From = nullptr) : FSocket(::socket(AF_INET, SOCK_DGRAM, 0)) {
    if (From) {
      sockaddr_in local{};
      local.sin_family = AF_INET;
      ::inet_pton(AF_INET, From, &local.sin_addr);
      if (::bind(FSocket, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        ::close(FSocket);
        FSocket = -1;
      }
    }
    FTo.sin_family = AF_INET;
    FTo.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    FTo.sin_port = htons(Port);
  }
  ~TDatagramTo() {
    if (FSocket >= 0) ::close(FSocket);
  }
  TDatagramTo(const TDatagramTo&) = delete;
  TDatagramTo& operator=(const TDatagramTo&) = delete;
  // True when the whole datagram went.
  bool Send(const Bytes& Data) const {
    return ::sendto(FSocket, Data.data(), Data.size(), 0, reinterpret_cast<const sockaddr*>(&FTo),
                    sizeof FTo) == static_cast<ssize_t>(Data.size());
  }

private:
  int FSocket;
  sockaddr_in FTo{};
};

inline int ConnectLoopback(Word Port) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(Port);
  if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    ::close(s);
    return -1;
  }
  return s;
}

inline bool SendAll(int S, const Bytes& B) {
  size_t at = 0;
  while (at < B.size()) {
    const ssize_t n = ::send(S, B.data() + at, B.size() - at, MSG_NOSIGNAL);
    if (n <= 0) return false;
    at += static_cast<size_t>(n);
  }
  return true;
}

// Reads exactly N bytes (false on close or error).
inline bool RecvAll(int S, Bytes& B, size_t N) {
  B.assign(N, 0);
  size_t at = 0;
  while (at < N) {
    const ssize_t n = ::recv(S, B.data() + at, N - at, 0);
    if (n <= 0) return false;
    at += static_cast<size_t>(n);
  }
  return true;
}

inline Bytes SessionPack(const char* Marker, TKoSessionKey Key, Int64 Len) {
  const TKoSessionPack p = MakeSessionPack(Marker, Key, Len);
  const auto* b = reinterpret_cast<const uint8_t*>(&p);
  return Bytes(b, b + 16);
}

inline Bytes HeaderPackBytes(Int64 LenPack, const TGUID& From = TGUID{}) {
  alignas(8) TKoHeaderPack p{};
  std::memcpy(p.MARKER, "hmHT", 4);
  p.LenPack = LenPack;
  p.GUIDFrom = From;
  const auto* b = reinterpret_cast<const uint8_t*>(&p);
  return Bytes(b, b + 60);
}

}  // namespace kelvora::test
