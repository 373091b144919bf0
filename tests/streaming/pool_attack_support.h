// Peers that press on a listener's pool of connections, and the good streams
// they are set against, shared by the pool's tests and its benchmarks.
//
// The attackers run on a thread of their own, each connection from a loopback
// address of its own choosing (Linux lets a client bind any address of
// 127.0.0.0/8), non-blocking throughout so that a full listen queue never
// stalls the others. The good streams are the real components on 127.0.0.1:
// a sender pushing to a receiver, a sender pushing to a media server with a
// receiver polling it, and a pull sender polled by a receiver. Each counts
// how often its peers connected, so that a test sees whether a pool pushed a
// good connection out. Their counters and views are read on the main thread.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "../net/loopback.h"
#include "../support/pump.h"
#include "fmxZkoMediaServer_support.h"
#include "foundation/fmxZkoType_Packets.h"
#include "stream_support.h"
#include "streaming/fmxZkoMediaServer.h"
#include "streaming/fmxZkoReceiver.h"
#include "streaming/fmxZkoSender.h"

namespace kelvora::test {

// What the attackers' connections do.
enum class TPoolBehaviour : uint8_t {
  // Send Opener once (a packet or request the listener takes), then Ping
  // (which asks for nothing) every PingMs; a connection closed by the peer is
  // opened again RetryMs later.
  KeepAlive,
  // Send random bytes, or packet headers with random flags, kinds and
  // lengths, for 200 to 2000 ms each, then close and open a new connection.
  RandomBytes,
  RandomHeaders,
  // Open once and stay silent.
  Idle,
};

struct TPoolAttackPlan {
  TPoolBehaviour Behaviour = TPoolBehaviour::Idle;
  Word Port = 0;
  std::vector<uint8_t> Hosts;  // one connection from 127.0.0.N per entry
  Bytes Opener, Ping;
  // When given, what the i-th connection sends instead (each its own GUID,
  // say); as many as Hosts.
  std::vector<Bytes> Openers, Pings;
  int PingMs = 50;
  // A connection the listener closed is opened again this much later.
  int RetryMs = 50;
  // Random bytes or headers go a kilobyte at a time this often.
  int RandomEveryMs = 20;
};

class TPoolAttackers {
public:
  explicit TPoolAttackers(TPoolAttackPlan Plan) : FPlan(std::move(Plan)), FSlots(FPlan.Hosts.size()) {
    for (size_t i = 0; i < FSlots.size(); ++i) {
      FSlots[i].Host = FPlan.Hosts[i];
      FSlots[i].Index = i;
    }
    FThread = std::thread([this] { Run(); });
  }
  ~TPoolAttackers() { Stop(); }
  void Stop() {
    FStop.store(true);
    if (FThread.joinable()) FThread.join();
  }
  // Connections the listener closed (refused, replaced or timed out).
  long ClosedByPeer() const { return FClosedByPeer.load(); }
  // Connections made so far.
  long Connected() const { return FConnected.load(); }
  // Connections open now.
  int Standing() const { return FStanding.load(); }

private:
  struct TSlot {
    uint8_t Host = 0;
    int S = -1;
    bool Up = false;      // connected
    bool Opened = false;  // the opener went
    bool Done = false;    // an idle connection that ended is not opened again
    TSteady::time_point Retry{}, NextSend{}, Ends{};
    size_t Index = 0;  // in the plan's Hosts
  };

  void Close(TSlot& Slot, bool ByPeer, TSteady::time_point Retry) {
    if (Slot.Up) FStanding.fetch_sub(1);
    if (ByPeer) FClosedByPeer.fetch_add(1);
    ::close(Slot.S);
    Slot = TSlot{Slot.Host, -1, false, false,     FPlan.Behaviour == TPoolBehaviour::Idle && ByPeer,
                 Retry,     {}, {},    Slot.Index};
  }

  Bytes Random(size_t N) {
    Bytes b(N);
    for (auto& x : b) x = uint8_t(FRandom());
    if (FPlan.Behaviour == TPoolBehaviour::RandomHeaders) {
      // A header every 64 bytes: the marker, random flags (kind and GUID
      // bits), the rest random (GUIDs, media index, part, length, info).
      for (size_t at = 0; at + 64 <= N; at += 64) std::memcpy(&b[at], MARKER.data(), MARKER.size());
    }
    return b;
  }

  void Serve(TSlot& Slot, TSteady::time_point Now, int& Connecting) {
    if (Slot.S < 0) {
      // A few connects in flight at once: the rest wait their turn rather
      // than overflow the listen queue.
      if (Slot.Done || Now < Slot.Retry || Connecting >= 50) return;
      Slot.S = ConnectFromHost(Slot.Host, FPlan.Port, false);
      if (Slot.S < 0) {
        Slot.Retry = Now + std::chrono::milliseconds(FPlan.RetryMs);
        return;
      }
      Slot.Ends = Now + std::chrono::milliseconds(200 + int(FRandom() % 1800));
    }
    pollfd p{Slot.S, POLLOUT | POLLIN, 0};
    ::poll(&p, 1, 0);
    if (!Slot.Up) {
      if (p.revents & (POLLERR | POLLHUP))
        return Close(Slot, false, Now + std::chrono::milliseconds(FPlan.RetryMs));
      if (!(p.revents & POLLOUT)) {
        ++Connecting;
        return;
      }
      Slot.Up = true;
      FStanding.fetch_add(1);
      FConnected.fetch_add(1);
    }
    if (p.revents & (POLLIN | POLLERR | POLLHUP)) {
      uint8_t drain[512];
      const ssize_t r = ::recv(Slot.S, drain, sizeof drain, MSG_DONTWAIT);
      if (r == 0 || (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK))
        return Close(Slot, true, Now + std::chrono::milliseconds(FPlan.RetryMs));
    }
    auto send = [&](const Bytes& B) {
      if (!B.empty()) (void)::send(Slot.S, B.data(), B.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    };
    switch (FPlan.Behaviour) {
      case TPoolBehaviour::Idle:
        break;
      case TPoolBehaviour::KeepAlive:
        if (!Slot.Opened) {
          send(FPlan.Openers.empty() ? FPlan.Opener : FPlan.Openers[Slot.Index]);
          Slot.Opened = true;
          Slot.NextSend = Now + std::chrono::milliseconds(FPlan.PingMs);
        } else if (Now >= Slot.NextSend) {
          send(FPlan.Pings.empty() ? FPlan.Ping : FPlan.Pings[Slot.Index]);
          Slot.NextSend = Now + std::chrono::milliseconds(FPlan.PingMs);
        }
        break;
      case TPoolBehaviour::RandomBytes:
      case TPoolBehaviour::RandomHeaders:
        if (Now >= Slot.Ends) return Close(Slot, false, Now);
        if (Now >= Slot.NextSend) {
          send(Random(1024));
          Slot.NextSend = Now + std::chrono::milliseconds(FPlan.RandomEveryMs);
        }
        break;
    }
  }

  void Run() {
    while (!FStop.load()) {
      const auto now = TSteady::now();
      int connecting = 0;
      for (TSlot& slot : FSlots) Serve(slot, now, connecting);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    for (TSlot& slot : FSlots)
      if (slot.S >= 0) ::close(slot.S);
    FStanding.store(0);
  }

  const TPoolAttackPlan FPlan;
  std::vector<TSlot> FSlots;  // the attackers' thread
  std::mt19937 FRandom{91};   // the attackers' thread
  std::atomic<bool> FStop{false};
  std::atomic<long> FClosedByPeer{0}, FConnected{0};
  std::atomic<int> FStanding{0};
  std::thread FThread;
};

// Newcomers: every EveryMs a new connection from 127.0.0.HostOf(k) (the k-th
// newcomer) that sends Opener and then stays, reading what comes, until the
// peer closes it or Stop. On a thread of its own.
class TPoolNewcomers {
public:
  TPoolNewcomers(Word Port, int EveryMs, std::function<uint8_t(int)> HostOf, Bytes Opener)
      : FPort(Port), FEveryMs(EveryMs), FHostOf(std::move(HostOf)), FOpener(std::move(Opener)) {
    FThread = std::thread([this] { Run(); });
  }
  ~TPoolNewcomers() { Stop(); }
  void Stop() {
    FStop.store(true);
    if (FThread.joinable()) FThread.join();
  }
  long Opened() const { return FOpened.load(); }
  // Newcomers the listener closed (refused, or replaced later).
  long ClosedByPeer() const { return FClosedByPeer.load(); }

private:
  void Run() {
    std::vector<int> open;
    auto next = TSteady::now();
    for (int k = 0; !FStop.load(); ++k) {
      const int s = ConnectFromHost(FHostOf(k), FPort, false);
      if (s >= 0) {
        pollfd p{s, POLLOUT, 0};
        if (::poll(&p, 1, 1000) == 1 && (p.revents & POLLOUT) && !(p.revents & (POLLERR | POLLHUP)))
          (void)::send(s, FOpener.data(), FOpener.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        open.push_back(s);
        FOpened.fetch_add(1);
      }
      next += std::chrono::milliseconds(FEveryMs);
      while (!FStop.load() && TSteady::now() < next) {
        for (int& o : open) {
          if (o < 0) continue;
          uint8_t drain[512];
          const ssize_t r = ::recv(o, drain, sizeof drain, MSG_DONTWAIT);
          if (r == 0 || (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
            ::close(o);
            o = -1;
            FClosedByPeer.fetch_add(1);
          }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    for (int o : open)
      if (o >= 0) ::close(o);
  }

  const Word FPort;
  const int FEveryMs;
  const std::function<uint8_t(int)> FHostOf;
  const Bytes FOpener;
  std::atomic<bool> FStop{false};
  std::atomic<long> FOpened{0}, FClosedByPeer{0};
  std::thread FThread;
};

// A command packet from From that the media server knows and carries out
// (a listing of a group nobody is in), and one whose name it does not know.
inline Bytes PoolKnownCommand(const TGUID& From) {
  return CmdPacket(*MakeCmd("KoS_LIST_USER_GROUP", {{"GUIDGroup", GUIDToStringA(CreateGUID())}}), From);
}
inline Bytes PoolUnknownCommand(const TGUID& From) {
  return CmdPacket(*MakeCmd("APP_MADE_UP_NAME", {{"Text", "hi"}}), From);
}

// What attackers send to keep a connection of a receiver or a media server
// open: a command packet, then keep-alives.
inline Bytes PoolCommandOpener(const TGUID& From) {
  return CmdPacket(*MakeCmd("APP_HELLO", {{"Text", "hi"}}), From);
}
inline Bytes PoolKeepAlive() { return Bytes(MARKER_NULL.begin(), MARKER_NULL.end()); }

// A sender of numbered frames at 25 a second: pushing to 127.0.0.1:Port
// (addressed to a GUID when given), or, with Port 0, polled (its listener on
// a free port).
class TFrameSender {
public:
  TFrameSender(Word Port, const std::string& To, Integer Max = 0, Integer PerAddress = 0)
      : S(new TKoCamSender(nullptr)) {
    S->SetEncoding(koetJPEG);
    S->SetVideoSource(&Source);
    S->SetProtocol(kopTCP);
    if (Port == 0) {
      S->SetTCPConnectionType(kotcpReceiverToSender);
      S->SetMaxConnections(Max);
      S->SetMaxConnectionsPerAddress(PerAddress);
    } else {
      S->SetReceiverHost("127.0.0.1");
      S->SetReceiverPort(Port);
    }
    if (!To.empty()) {
      S->SetUseGUID(true);
      S->SetGUIDTo(To);
    }
    S->OnConnected = [this](TObject*, TKoSessionKey, TKoMediaTypes, TKoSessionKey) { ++Connects; };
  }
  ~TFrameSender() {
    Camera.reset();
    S->SetActive(false);
    S->SetVideoSource(nullptr);
  }
  void Start() {
    S->SetActive(true);
    Camera = std::make_unique<TCameraFeed>(S.get(), &Source, 0);
  }

  TKoVideoSource Source{nullptr};
  std::unique_ptr<TKoCamSender, TSenderFree> S;
  std::unique_ptr<TCameraFeed> Camera;
  int Connects = 0;  // main thread
};

// Which listener the good stream runs through.
enum class TPoolTarget : uint8_t { Receiver, MediaServer, PullSender };

inline const char* PoolTargetName(TPoolTarget T) {
  switch (T) {
    case TPoolTarget::Receiver:
      return "Receiver";
    case TPoolTarget::MediaServer:
      return "MediaServer";
    default:
      return "PullSender";
  }
}

// Connections the good stream holds at its listener, all from 127.0.0.1: the
// sender's (receiver, media server) and the receiver's video channel (media
// server, pull sender), its receivers polling video only.
inline Integer PoolGoodHolds(TPoolTarget T) { return T == TPoolTarget::MediaServer ? 2 : 1; }

// Carries every connection made to its own port on 127.0.0.1 to Port from
// the loopback address 127.0.0.Host, both ways, each on a thread of its
// own: so components that connect from 127.0.0.1 reach a listener as a
// peer of another address.
class TAddressRelay {
public:
  TAddressRelay(Word Port, uint8_t Host) : FTo(Port), FHost(Host) {
    FListen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = LoopbackAddr(0);
    socklen_t len = sizeof a;
    if (::bind(FListen, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::listen(FListen, SOMAXCONN) == 0 &&
        ::getsockname(FListen, reinterpret_cast<sockaddr*>(&a), &len) == 0)
      FPort = ntohs(a.sin_port);
    FAccept = std::thread([this] { Accept(); });
  }
  ~TAddressRelay() {
    FStop.store(true);
    ::shutdown(FListen, SHUT_RDWR);
    FAccept.join();
    for (std::thread& t : FPairs) t.join();
    ::close(FListen);
  }
  Word Port() const { return FPort; }

private:
  void Accept() {
    for (;;) {
      const int in = ::accept4(FListen, nullptr, nullptr, SOCK_CLOEXEC);
      if (in < 0) return;  // shut down
      const int out = ConnectFromHost(FHost, FTo);
      if (out < 0) {
        ::close(in);
        continue;
      }
      FPairs.emplace_back([this, in, out] { Carry(in, out); });
    }
  }
  // Until either side ends or the relay stops.
  void Carry(int A, int B) {
    pollfd p[2] = {{A, POLLIN, 0}, {B, POLLIN, 0}};
    char buf[65536];
    while (!FStop.load()) {
      if (::poll(p, 2, 100) < 0) break;
      bool open = true;
      for (int i = 0; i < 2 && open; ++i) {
        if (!p[i].revents) continue;
        const ssize_t n = ::recv(p[i].fd, buf, sizeof buf, MSG_DONTWAIT);
        open = n > 0 || (n < 0 && errno == EAGAIN);
        if (n > 0) open = ::send(p[1 - i].fd, buf, size_t(n), MSG_NOSIGNAL) == n;
      }
      if (!open) break;
    }
    ::close(A);
    ::close(B);
  }

  const Word FTo;
  const uint8_t FHost;
  int FListen = -1;
  Word FPort = 0;
  std::atomic<bool> FStop{false};
  std::thread FAccept;
  std::vector<std::thread> FPairs;  // the accepting thread's until it ends
};

// A good stream of numbered frames through the target's listener, bounded as
// given, and a second one started on demand beside it (a new stream through
// the media server, a new pull receiver of the pull sender). Its receivers
// poll video only, or with AllKinds every kind (five connections each).
// Main thread.
class TPoolGoodStream {
public:
  TPoolGoodStream(TPoolTarget Target, Integer Max, Integer PerAddress, bool AllKinds = false)
      : FTarget(Target), FAllKinds(AllKinds) {
    switch (Target) {
      case TPoolTarget::Receiver:
        FReceiver = std::make_unique<TKoCamReceiver>(nullptr);
        FReceiver->SetProtocol(kopTCP);
        FPort = FreeTcpPort();
        FReceiver->SetPort(FPort);
        FReceiver->SetMaxConnections(Max);
        FReceiver->SetMaxConnectionsPerAddress(PerAddress);
        FReceiver->RegisterCamView(&FView);
        break;
      case TPoolTarget::MediaServer:
        FServer = new TKoMediaServer(nullptr);
        FPort = FreeTcpPort();
        FServer->SetHTTPPort(FPort);
        FServer->SetMaxConnections(Max);
        FServer->SetMaxConnectionsPerAddress(PerAddress);
        FServer->OnStart = [this](TKoMediaServer*, TKoProtocol) { ++FServerStarts; };
        break;
      case TPoolTarget::PullSender:
        FSender = std::make_unique<TFrameSender>(0, "", Max, PerAddress);
        break;
    }
  }
  ~TPoolGoodStream() {
    FSecondSender.reset();
    FSecondReceiver.reset();
    FRelay.reset();
    FSender.reset();
    FPoller.reset();
    if (FReceiver) {
      FReceiver->SetActive(false);
      FReceiver->UnRegisterCamView(&FView);
    }
    if (FServer) TObject::Free(FServer);
  }

  // True once the stream shows frames.
  bool Start() {
    switch (FTarget) {
      case TPoolTarget::Receiver:
        FReceiver->SetActive(true);
        if (!PumpUntil([&] { return FReceiver->State() == komsConnect; })) return false;
        FSender = std::make_unique<TFrameSender>(FPort, "");
        FSender->Start();
        break;
      case TPoolTarget::MediaServer:
        if (!Listen()) return false;
        FPoller = std::make_unique<TPollingReceiver>(FPort, kFirst, FAllKinds);
        if (!FPoller->Start()) return false;
        FSender = std::make_unique<TFrameSender>(FPort, kFirst);
        FSender->Start();
        break;
      case TPoolTarget::PullSender:
        FSender->Start();
        FPort = FSender->S->ListenPort();
        FPoller = std::make_unique<TPollingReceiver>(FPort, kFirst, FAllKinds);
        if (!FPoller->Start()) return false;
        break;
    }
    return PumpUntil([&] { return View().Count() >= 10; }, std::chrono::seconds(30));
  }

  // The media server's port listens (so that peers may take places before
  // the good stream's); True once it does, at once when it did.
  bool Listen() {
    if (!FServer) return false;
    if (FServerStarts == 0) FServer->SetHTTPActive(true);
    return PumpUntil([&] { return FServerStarts > 0; });
  }
  // The media server (null for the other listeners); set it up before Start.
  TKoMediaServer* Server() const { return FServer; }

  // Starts the second stream beside the first (its frames: SecondView), a
  // new receiver and sender through a media server, a new receiver of a pull
  // sender, from the first's address or with FromHost from 127.0.0.FromHost;
  // False for a receiver, which has none.
  bool StartSecond(uint8_t FromHost = 0) {
    if (FTarget == TPoolTarget::Receiver) return false;
    // From another address: through a relay bound to it.
    if (FromHost != 0) FRelay = std::make_unique<TAddressRelay>(FPort, FromHost);
    const Word port = FRelay ? FRelay->Port() : FPort;
    FSecondReceiver = std::make_unique<TPollingReceiver>(port, kSecond, FAllKinds);
    FSecondReceiver->R.SetActive(true);  // not waited for: its first frame is
    if (FTarget == TPoolTarget::MediaServer) {
      FSecondSender = std::make_unique<TFrameSender>(port, kSecond);
      FSecondSender->Start();
    }
    return true;
  }

  Word Port() const { return FPort; }
  TNumberView& View() { return FPoller ? FPoller->View : FView; }
  // The second stream's frames (none before StartSecond).
  TNumberView* SecondView() { return FSecondReceiver ? &FSecondReceiver->View : nullptr; }
  // Connections the good peers made, and sessions of its receiver that ended
  // (a pool that pushes a good connection out makes its peer connect again).
  int Connects() const {
    // A pull sender's own count is its receivers', the attackers' too.
    const bool pushing = FTarget != TPoolTarget::PullSender;
    return (pushing && FSender ? FSender->Connects : 0) + (FPoller ? FPoller->Connects : 0);
  }
  int Ends() const { return FPoller ? FPoller->Ends : 0; }
  // What an attacker sends to keep a connection of this listener: a packet
  // or request it takes once, then what asks for nothing (keep-alives; at a
  // pull sender, requests of a name no receiver sends).
  Bytes Opener() const {
    const TGUID from = CreateGUID();
    return FTarget == TPoolTarget::PullSender ? Request("CLRVD", from) : PoolCommandOpener(from);
  }
  Bytes Ping() const {
    return FTarget == TPoolTarget::PullSender ? Request("NOOPS", GUID_NULL) : PoolKeepAlive();
  }

  static inline const std::string kFirst = "{00B00001-0000-0000-0000-000000000001}";
  static inline const std::string kSecond = "{00B00002-0000-0000-0000-000000000002}";

private:
  const TPoolTarget FTarget;
  const bool FAllKinds;
  Word FPort = 0;
  TNumberView FView;  // the push receiver's
  std::unique_ptr<TKoCamReceiver> FReceiver;
  TKoMediaServer* FServer = nullptr;
  int FServerStarts = 0;  // main thread
  std::unique_ptr<TPollingReceiver> FPoller, FSecondReceiver;
  std::unique_ptr<TFrameSender> FSender, FSecondSender;
  std::unique_ptr<TAddressRelay> FRelay;  // the second stream's, when from another address
};

}  // namespace kelvora::test
