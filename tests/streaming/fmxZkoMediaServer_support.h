// Test helpers for the media server: a server on an ephemeral loopback port,
// raw pollers that speak the pull requests and read the replies, and writers
// that push packets built with the packet routines.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "../net/loopback.h"
#include "../support/pump.h"
#include "fmxZkoReceiver_support.h"
#include "foundation/fmxZkoMessages.h"
#include "foundation/fmxZkoType_Packets.h"
#include "streaming/fmxZkoCmd.h"
#include "streaming/fmxZkoMediaServer.h"

namespace kelvora::test {

// Whether the pace that attack tests stage holds: the thread sanitizer runs
// the readers many times slower than strangers' pours and trickles are
// staged, so there such tests run for the races they may show, and which
// connection gives way to the budget is not looked at.
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
inline constexpr bool kPaceHolds = false;
#else
inline constexpr bool kPaceHolds = true;
#endif
#else
inline constexpr bool kPaceHolds = true;
#endif

inline Word FreeTcpPort() { return FreeLoopbackPort(SOCK_STREAM); }

inline void SetTimeouts(int S, int Ms = 10000) {
  timeval tv{Ms / 1000, (Ms % 1000) * 1000};
  ::setsockopt(S, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(S, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// A blocking connection to Port on 127.0.0.1 from 127.0.0.Host with the
// time-outs above (-1 when it could not be made).
inline int ConnectFromHostTimed(uint32_t Host, Word Port, int Ms = 10000) {
  const int s = ConnectFromHost(Host, Port);
  if (s >= 0) SetTimeouts(s, Ms);
  return s;
}

// A blocking connection to Port from 127.0.0.Host that has sent Start (-1
// when it could not be made or Start could not be sent); with Ms, the
// time-outs above.
inline int OpenHolder(uint32_t Host, Word Port, const Bytes& Start, int Ms = 0) {
  const int s = Ms > 0 ? ConnectFromHostTimed(Host, Port, Ms) : ConnectFromHost(Host, Port);
  if (s >= 0 && !SendAll(s, Start)) {
    ::close(s);
    return -1;
  }
  return s;
}

// A connection to the loopback port from the loopback address From (any of
// 127.0.0.0/8), so that a test can give each peer its own address.
inline int ConnectLoopbackFrom(Word Port, const char* From) {
  if (!From) return ConnectLoopback(Port);
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ::inet_pton(AF_INET, From, &a.sin_addr);
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    ::close(s);
    return -1;
  }
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(Port);
  if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    ::close(s);
    return -1;
  }
  return s;
}

struct TEntry {
  TKoHeaderPack Pack{};
  Bytes Data;
};

struct TReply {
  bool Ok = false;
  std::string Marker;
  TKoSessionKey Key = 0;
  Int64 Len = 0;
  std::vector<TEntry> Entries;
};

inline Bytes Request(const char* Name, const TGUID& G, TKoSessionKey Key = 7) {
  Bytes b(25);
  std::memcpy(b.data(), Name, 5);
  G.ToBytes(b.data() + 5);
  std::memcpy(b.data() + 21, &Key, 4);
  return b;
}

// A receiver that polls the server over one connection.
class TPoller {
public:
  TPoller(Word Port, const TGUID& Me, const char* From = nullptr)
      : FMe(Me), S(ConnectLoopbackFrom(Port, From)) {
    SetTimeouts(S);
  }
  ~TPoller() {
    if (S >= 0) ::close(S);
  }
  TReply Poll(const char* Name) {
    if (!SendAll(S, Request(Name, FMe))) return {};
    return Read();
  }
  TReply Read() {
    TReply r;
    Bytes head;
    if (!RecvAll(S, head, 16)) return r;
    r.Marker.assign(head.begin(), head.begin() + 4);
    std::memcpy(&r.Key, head.data() + 4, 4);
    std::memcpy(&r.Len, head.data() + 8, 8);
    if (r.Marker == "hmSN") {
      r.Ok = true;
      return r;
    }
    if (r.Marker != "hmSB" || r.Len < 0 || r.Len > (64 << 20)) return r;
    Bytes body;
    if (!RecvAll(S, body, static_cast<size_t>(r.Len))) return r;
    for (size_t at = 0; at + 60 <= body.size();) {
      TEntry e;
      std::memcpy(&e.Pack, body.data() + at, 60);
      at += 60;
      const Int64 lenPack = e.Pack.LenPack;
      const size_t n = static_cast<size_t>(std::clamp<Int64>(lenPack, 0, Int64(body.size() - at)));
      e.Data.assign(body.begin() + static_cast<ptrdiff_t>(at), body.begin() + static_cast<ptrdiff_t>(at + n));
      at += n;
      r.Entries.push_back(std::move(e));
    }
    Bytes tail;
    if (!RecvAll(S, tail, 16)) return r;
    Int64 len2 = 0;
    std::memcpy(&len2, tail.data() + 8, 8);
    r.Ok = std::string(tail.begin(), tail.begin() + 4) == "hmSE" && len2 == r.Len;
    return r;
  }
  // Polls until entries arrive (or the bound passes); the main thread's
  // queue is served between polls.
  std::vector<TEntry> PollUntilData(const char* Name, size_t Want = 1,
                                    std::chrono::milliseconds Bound = std::chrono::seconds(10)) {
    std::vector<TEntry> all;
    PumpUntil(
        [&] {
          TReply r = Poll(Name);
          for (auto& e : r.Entries) all.push_back(std::move(e));
          return all.size() >= Want || !r.Ok;
        },
        Bound);
    return all;
  }

  TGUID FMe;
  int S;
};

// A sender that pushes raw bytes to the server's port.
class TWriter {
public:
  explicit TWriter(Word Port, const char* From = nullptr) : S(ConnectLoopbackFrom(Port, From)) {
    SetTimeouts(S);
  }
  ~TWriter() {
    if (S >= 0) ::close(S);
  }
  bool Send(const Bytes& B) { return SendAll(S, B); }
  int S;
};

// Sends the N packets Make gives, in chunks of about 60 KB.
inline void SendInChunks(TWriter& W, int N, const std::function<Bytes(int)>& Make) {
  Bytes chunk;
  for (int i = 0; i < N; ++i) {
    const Bytes p = Make(i);
    chunk.insert(chunk.end(), p.begin(), p.end());
    if (chunk.size() > 60000) {
      ASSERT_TRUE(W.Send(chunk));
      chunk.clear();
    }
  }
  if (!chunk.empty()) {
    ASSERT_TRUE(W.Send(chunk));
  }
}

inline Bytes CmdPayload(const TKoCmd& C) {
  TMemoryStream m;
  EXPECT_TRUE(SaveCmdPayload(&m, {&C}));
  const auto* p = static_cast<const uint8_t*>(m.Memory());
  return Bytes(p, p + m.Size());
}

inline Bytes CmdPacket(const TKoCmd& C, const TGUID& From, const TGUID& To = TGUID{},
                       const TGUID& Group = TGUID{}) {
  TPacketDesc s;
  s.Type = KO_DATA_CMD;
  s.From = From;
  s.To = To;
  s.Group = Group;
  return MakePacket(s, CmdPayload(C));
}

inline void AddStrings(TKoCmd& C, std::initializer_list<std::pair<std::string, std::string>> Strings) {
  for (const auto& [n, v] : Strings) {
    TKoCmdParamItem* p = C.Params()->Add();
    p->SetName(n);
    p->SetParamType(koptString);
    p->SetString(v);
  }
}

inline std::unique_ptr<TKoCmd> MakeCmd(
    const std::string& Name, std::initializer_list<std::pair<std::string, std::string>> Strings = {}) {
  auto c = std::make_unique<TKoCmd>();
  c->SetCmd(Name);
  AddStrings(*c, Strings);
  return c;
}

inline void AddInt(TKoCmd& C, const std::string& Name, Int64 V) {
  TKoCmdParamItem* p = C.Params()->Add();
  p->SetName(Name);
  p->SetParamType(koptInteger);
  p->SetInteger(V);
}

inline void AddBool(TKoCmd& C, const std::string& Name, bool V) {
  TKoCmdParamItem* p = C.Params()->Add();
  p->SetName(Name);
  p->SetParamType(koptBoolean);
  p->SetBoolean(V);
}

// The commands of a command entry (its packet: header, count, commands).
inline std::vector<std::unique_ptr<TKoCmd>> CmdsOf(const TEntry& E) {
  std::vector<std::unique_ptr<TKoCmd>> out;
  if (E.Data.size() < 18) return out;
  Word flags;
  std::memcpy(&flags, E.Data.data() + 4, 2);
  size_t h = 18;
  for (Word b : {KO_FLAG_GUID_FROM, KO_FLAG_GUID_TO, KO_FLAG_GUID_GROUP})
    if (flags & b) h += 16;
  if (E.Data.size() <= h) return out;
  TMemoryStream m;
  m.WriteBuffer(E.Data.data() + h, static_cast<Int64>(E.Data.size() - h));
  m.SetPosition(0);
  LoadCmdPayload(&m, out);
  return out;
}

inline std::vector<std::unique_ptr<TKoCmd>> AllCmds(const std::vector<TEntry>& Es) {
  std::vector<std::unique_ptr<TKoCmd>> out;
  for (const TEntry& e : Es)
    for (auto& c : CmdsOf(e)) out.push_back(std::move(c));
  return out;
}

// Connections stay open however long a test on a slow machine leaves them
// silent (by default one silent for its kind's time-out, 3 s for video, is
// closed, and a poller's relays lose their connection). Before the start.
inline void LetConnectionsIdle(TKoMediaServer* S) {
  constexpr Integer kLong = 600000;
  for (TKoConnectionProperties* p : {static_cast<TKoConnectionProperties*>(S->ReceiverConnectionProperties()),
                                     S->SenderConnectionProperties()}) {
    p->SetVideoTimeout(kLong);
    p->SetAudioTimeout(kLong);
    p->SetDataTimeout(kLong);
    p->SetCmdTimeout(kLong);
    p->SetFileTimeout(kLong);
  }
}

// Starts S's HTTP port (Http) or its datagram port and waits, with the usual
// bound, until Started says it started: on First when given, else on a free
// loopback port of its protocol. Another program may take a port found free
// before S binds it; S's failed start switches the port off again (and raises
// OnError), and another free port is tried. The port, 0 when it did not
// start.
inline Word StartServerPort(TKoMediaServer* S, bool Http, const std::function<bool()>& Started,
                            Word First = 0) {
  bool failed = false;
  // Done unless the bind failed: a start that does not come within the bound
  // is not tried again elsewhere.
  const auto tryPort = [&](Word P) {
    Http ? S->SetHTTPPort(P) : S->SetUDPPort(P);
    Http ? S->SetHTTPActive(true) : S->SetUDPActive(true);
    const auto on = [&] { return Http ? S->HTTPActive() : S->UDPActive(); };
    PumpUntil([&] { return Started() || !on(); });
    failed = !on();
    return !failed;
  };
  Word port = First != 0 && tryPort(First) ? First : 0;
  if (port == 0) port = StartOnFreePort(Http ? SOCK_STREAM : SOCK_DGRAM, tryPort);
  return port != 0 && !failed && Started() ? port : 0;
}

// A media server on a free HTTP port and a free datagram port, both started
// (waited for with the usual bound; a port that did not start is 0).
// Configure, when given, sets what must be in place before the ports open.
inline TKoMediaServer* StartServerOnBothPorts(Word& Port, Word& UdpPort,
                                              const std::function<void(TKoMediaServer*)>& Configure = {}) {
  auto* server = new TKoMediaServer(nullptr);
  if (Configure) Configure(server);
  std::atomic<int> started{0};
  server->OnStart = [&](TKoMediaServer*, TKoProtocol) { started.fetch_add(1); };
  Port = StartServerPort(server, true, [&] { return started.load() >= 1; });
  UdpPort = StartServerPort(server, false, [&] { return started.load() >= 2; });
  server->OnStart = nullptr;
  return server;
}

// A parameterised case's gtest name: the letters and digits of its Name.
template <class T>
std::string CaseName(const ::testing::TestParamInfo<T>& I) {
  std::string n;
  for (const char* p = I.param.Name; *p; ++p)
    if (std::isalnum(static_cast<unsigned char>(*p))) n += *p;
  return n;
}

// A media server listening on a free loopback port, started and stopped on
// the main thread.
class MediaServerFixture : public ::testing::Test {
protected:
  void SetUp() override {
    Server = new TKoMediaServer(nullptr);
    Port = FreeTcpPort();
    Server->SetHTTPPort(Port);
    Server->OnStart = [this](TKoMediaServer*, TKoProtocol) { Started.fetch_add(1); };
  }
  // Starts the HTTP port on Port, or on another free port (then Port) when
  // another program took it first.
  void Start() {
    const Word port = StartServerPort(
        Server, true, [this] { return Started.load() > 0; }, Port);
    ASSERT_NE(port, 0) << "the HTTP port did not start";
    Port = port;
  }
  // Starts the HTTP port and a datagram port on a free port, which it
  // returns (0 when they did not start).
  Word StartWithDatagrams() {
    Start();
    return StartServerPort(Server, false, [this] { return Started.load() >= 2; });
  }
  void TearDown() override { TObject::Free(Server); }

  // From now on the server's ticks are the returned count, which the test
  // moves (shared with the server, which reads it until it is freed).
  std::shared_ptr<std::atomic<Int64>> HoldClock(Int64 Start = 5000) {
    auto now = std::make_shared<std::atomic<Int64>>(Start);
    Server->SetTickSource([now] { return now->load(); });
    return now;
  }
  // From now on keeps the server's debug notices in Notices.
  void KeepNotices() {
    KoMessages->RegisterMessageHandler2(
        Server, KO_MSG_DEBUG, [this](TMessage& M) { Notices.push_back(KoTakeDebugText(M.LParam)); });
  }
  // Waits, with the usual bound, for a kept notice that holds Part.
  bool Noticed(const std::string& Part) {
    return PumpUntil([&] {
      for (const auto& n : Notices)
        if (n.find(Part) != std::string::npos) return true;
      return false;
    });
  }
  // The listener on the server's port once it listens (null when it does not).
  TKoListenerThread* WaitForListener() {
    TKoListenerThread* listener = nullptr;
    PumpUntil([&] {
      listener = Server->HTTPThreadForTest() ? Server->HTTPThreadForTest()->Listener() : nullptr;
      return listener != nullptr;
    });
    return listener;
  }

  // Pushes one packet and waits until the server routed it (a poll of the
  // pusher's own command channel is a round trip through the same port, but
  // another reader: so wait on the data itself in the tests instead).
  TKoMediaServer* Server = nullptr;
  Word Port = 0;
  std::atomic<int> Started{0};
  std::vector<std::string> Notices;  // main thread; outlives the server
};

}  // namespace kelvora::test
