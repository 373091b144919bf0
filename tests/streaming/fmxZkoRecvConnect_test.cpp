// Pull connections and the session thread on real loopback sockets: scripted
// peers that answer pull requests with packs and packets written by the
// packet routines, a scripted proxy, and push sessions fed by raw peers.
#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <functional>
#include <thread>

#include "fmxZkoReceiver_support.h"
#include "foundation/fmxZkoType_Packets.h"
#include "support/pump.h"

namespace kelvora {
namespace {

using namespace kelvora::test;

// A peer on its own thread: accepts connections on a loopback port and runs
// Script on each (its index counts from 0) until Script returns false.
class TScriptedPeer {
public:
  using TScript = std::function<bool(int Socket, int Index)>;
  // The listener is opened before the thread starts, so Port is valid as soon as the constructor
  // returns and Run can read FListen without a lock.
  explicit TScriptedPeer(TScript Script) : FScript(std::move(Script)) {
    FListen = ListenLoopback(Port);
    FThread = std::thread([this] { Run(); });
  }
  // The order matters: FStop is set before FCurrent is read, which pairs with the check in Run,
  // and the listener is closed after the join because Run polls it until then.
  ~TScriptedPeer() {
    FStop = true;
    // The script may be waiting for a request: wake it.
    const int s = FCurrent.load();
    // A shutdown rather than a close: it makes a blocked recv return, while the descriptor stays
    // owned by Run, which closes it.
    if (s >= 0) ::shutdown(s, SHUT_RDWR);
    FThread.join();
    ::close(FListen);
  }
  std::atomic<int> Accepted{0};
  Word Port = 0;

private:
  void Run() {
    for (int i = 0; !FStop; ++i) {
      pollfd fd{FListen, POLLIN, 0};
      // The poll gives up after 50 ms so that FStop is looked at again. The decrement cancels the
      // loop's increment, so the index counts accepted connections and not empty polls.
      if (::poll(&fd, 1, 50) <= 0) {
        --i;
        continue;
      }
      const int s = ::accept(FListen, nullptr, nullptr);
      if (s < 0) return;
      // Bounds a script's wait for a request to ten seconds of silence.
      timeval tv{10, 0};
      ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
      ++Accepted;
      FCurrent = s;
      // Closes the gap between accept and the store to FCurrent. The destructor sets FStop and
      // then reads FCurrent, while this thread stores FCurrent and then reads FStop, so at least
      // one of them sees the other and shuts the socket down.
      if (FStop) ::shutdown(s, SHUT_RDWR);
      const bool more = FScript(s, i);
      // Cleared before the close, because the system may hand the same descriptor number to
      // another socket afterwards.
      FCurrent = -1;
      ::close(s);
      // Ends accepting, but the listener stays open until the destructor, so later connects can
      // still succeed at the system level without being counted in Accepted or answered.
      if (!more) break;
    }
  }
  TScript FScript;
  int FListen = -1;
  std::atomic<bool> FStop{false};
  std::atomic<int> FCurrent{-1};
  std::thread FThread;
};

// The first five bytes of a request are its name, such as CLRVD or VDGET. Request must hold at
// least five bytes; the callers pass it after a successful read of 25.
std::string RequestName(const Bytes& Request) { return std::string(Request.begin(), Request.begin() + 5); }

class ReceiverPullThreads : public ::testing::Test {
protected:
  // Targets and connection type are set first, because SetReceiveMediaTypes is the call that
  // brings the connections up.
  void StartPull(Word Port, TKoMediaTypes Types = {komtVideo}) {
    Host.Targets = {{"127.0.0.1", Port}};
    Thread.TCPConnectionType = kotcpReceiverToSender;
    Thread.SetReceiveMediaTypes(Types);
  }
  // Runs after the test body has returned, so a peer local to the test is already destroyed while
  // the connections may still be running or retrying.
  void TearDown() override { Thread.DestroyThread(); }
  TRecvConnect* Connection() {
    auto list = Thread.Connections(KO_DATA_VIDEO);
    return list.empty() ? nullptr : list[0];
  }
  // Searches the whole history of posted messages, so it stays true once 1030 has been posted.
  bool Closed() {
    auto ids = Host.PostedIds();
    return std::find(ids.begin(), ids.end(), 1030u) != ids.end();
  }

  // Declared before Thread, which keeps a pointer to it: members are destroyed in reverse order,
  // so the host outlives the thread.
  TReceiverHostDouble Host;
  TKoReceiverThread Thread{&Host};
};

TEST_F(ReceiverPullThreads, ClearFirstDataAfterAlsoOnReconnect) {
  std::mutex m;
  std::vector<std::string> names;  // guarded by m
  TScriptedPeer peer([&](int s, int index) {
    // The first connection answers two requests and is then closed by the peer, which forces the
    // reconnect. The third name therefore comes from the second connection, and it is VDGET: the
    // clear request is not repeated.
    for (int i = 0; i < (index == 0 ? 2 : 1); ++i) {
      Bytes req;
      if (!RecvAll(s, req, 25)) return false;
      {
        std::lock_guard<std::mutex> l(m);
        names.push_back(RequestName(req));
      }
      SendAll(s, SessionPack("hmSN", 77, 0));
    }
    return index == 0;  // the second connection is kept until the end
  });
  StartPull(peer.Port);
  ASSERT_TRUE(SpinUntil([&] {
    std::lock_guard<std::mutex> l(m);
    return names.size() >= 3;
  }));
  // Declared after peer, so the lock is released before the peer's destructor joins a script
  // thread that may be waiting for m.
  std::lock_guard<std::mutex> l(m);
  EXPECT_EQ(names[0], "CLRVD");
  EXPECT_EQ(names[1], "VDGET");
  EXPECT_EQ(names[2], "VDGET");
  const auto ids = Host.PostedIds();
  // At least three, since the reconnect may have posted more by now; only the opening order is
  // fixed.
  ASSERT_GE(ids.size(), 3u);
  EXPECT_EQ(ids[0], 1029u);
  EXPECT_EQ(ids[1], 1028u);
  EXPECT_EQ(ids[2], 1025u);
}

// The key changes from 1 to 2 between two replies on one connection. That is final: 1027 and then
// 1030 are posted, and Accepted stays at 1 although the peer would take another connection.
TEST_F(ReceiverPullThreads, NewServerKeyEndsWithErrorWithoutReconnect) {
  TScriptedPeer peer([&](int s, int) {
    Bytes req;
    if (!RecvAll(s, req, 25)) return false;
    SendAll(s, SessionPack("hmSN", 1, 0));
    if (!RecvAll(s, req, 25)) return false;
    SendAll(s, SessionPack("hmSN", 2, 0));
    // Keeps the socket open until the receiver closes it, so the end is the receiver's own
    // decision and not a reaction to a dropped link.
    RecvAll(s, req, 25);
    return true;
  });
  StartPull(peer.Port);
  ASSERT_TRUE(SpinUntil([&] { return Closed(); }));
  const auto posted = Host.PostedSnapshot();
  EXPECT_EQ(posted[posted.size() - 2].Msg, 1027u);
  EXPECT_EQ(posted.back().Msg, 1030u);
  EXPECT_EQ(posted.back().WParam, 1);
  // The ended connection is still listed, so its status can be read after the close.
  EXPECT_EQ(Connection()->Status.load(), 3);
  EXPECT_EQ(peer.Accepted.load(), 1);
}

TEST_F(ReceiverPullThreads, UnreachableSenderRetriesThenGivesUp) {
  Word port = 0;
  // The datagram socket reserves a port number, while TCP connects to that number are refused at
  // once.
  const int s = ListenLoopback(port, SOCK_DGRAM);  // a port nobody accepts on (TCP)
  // Sets the number of attempts: the expected list below holds 1034 five times before the final
  // 1027 and 1030.
  Host.Retry = 5;
  StartPull(port);
  ASSERT_TRUE(SpinUntil([&] { return Closed(); }, std::chrono::seconds(20)));
  ::close(s);
  // Each refused attempt says why (1034).
  EXPECT_EQ(Host.PostedIds(),
            (std::vector<uint32_t>{1029u, 1028u, 1034u, 1034u, 1034u, 1034u, 1034u, 1027u, 1030u}));
  EXPECT_EQ(Host.StopVideoCount, 1);
}

TEST_F(ReceiverPullThreads, PacketsWithMarkersInsideArriveIntact) {
  // The payload carries the protocol's own markers at its start and end. A reader that searched
  // for markers instead of counting the announced bytes would cut the packet here.
  const Bytes payload = Cat({Of("hmSEhmHTmdBDhmSBCON_NULL"), Pattern(5000, 3), Of("hmSE")});
  Bytes text(40000);
  // Repeats the eight characters over 40000 bytes, so markers turn up throughout the body,
  // wherever the reader's buffers happen to split it.
  for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<uint8_t>("hmSEmdBD"[i % 8]);
  TPacketDesc plain, parts;
  parts.Compression = kotcParts;
  const Bytes p1 = MakePacket(plain, payload);
  const Bytes p2 = MakePacket(parts, text, 9000);
  // A sender's LenPack counts the header and the uncompressed data.
  const Int64 l1 = static_cast<Int64>(p1.size());
  const Int64 l2 = static_cast<Int64>(p2.size() - (p2.size() - text.size()) + (p2.size() - text.size()));
  const Int64 h2 = 19;
  // 19 + 40000 = 40019, so the begin and end packs of the second session both announce 60 + 40019
  // = 40079, whatever the size of p2 on the wire.
  const Int64 len2 = h2 + static_cast<Int64>(text.size());
  (void)l2;
  TScriptedPeer peer([&](int s, int) {
    Bytes req;
    // One reply per request: an empty one to the clear request, then the two sessions, then empty
    // ones, so the count of copied packets stops at two.
    int step = 0;
    while (RecvAll(s, req, 25)) {
      if (step == 0) SendAll(s, SessionPack("hmSN", 5, 0));
      if (step == 1)
        SendAll(s, Cat({SessionPack("hmSB", 5, 60 + l1), HeaderPackBytes(l1, Guid(6)), p1,
                        SessionPack("hmSE", 5, 60 + l1)}));
      if (step == 2)
        SendAll(s, Cat({SessionPack("hmSB", 5, 60 + len2), HeaderPackBytes(len2), p2,
                        SessionPack("hmSE", 5, 60 + len2)}));
      if (step > 2) SendAll(s, SessionPack("hmSN", 5, 0));
      ++step;
    }
    return false;
  });
  StartPull(peer.Port);
  ASSERT_TRUE(SpinUntil([&] { return Host.CopiedCount() == 2; }));
  const auto got = Host.CopiedSnapshot();
  EXPECT_EQ(got[0].Data, payload);
  EXPECT_EQ(got[1].Data, text);
  // The low byte is 1 for this video stream, and the remaining bits are equal for both packets
  // although only the first header pack was given a GUID.
  EXPECT_EQ(got[0].Key & 0xFF, 1);
  EXPECT_EQ(got[0].Key >> 8, got[1].Key >> 8);
}

TEST_F(ReceiverPullThreads, KeepAliveEntryIsNotHandedOver) {
  TScriptedPeer peer([&](int s, int) {
    Bytes req;
    bool sent = false;
    while (RecvAll(s, req, 25)) {
      if (sent) {
        SendAll(s, SessionPack("hmSN", 5, 0));
        continue;
      }
      const Bytes packet = MakePacket(TPacketDesc{}, Of("after the keep-alive"));
      const Int64 l = static_cast<Int64>(packet.size());
      // The keep-alive is a body entry of its own, announced with 8 bytes, the length of CON_NULL.
      // The session length 60 + l is built from the real packet alone, so the entry adds nothing
      // to it.
      SendAll(s, Cat({SessionPack("hmSB", 5, 60 + l), HeaderPackBytes(8), Of("CON_NULL"), HeaderPackBytes(l),
                      packet, SessionPack("hmSE", 5, 60 + l)}));
      sent = true;
    }
    return false;
  });
  StartPull(peer.Port);
  ASSERT_TRUE(SpinUntil([&] { return Host.CopiedCount() == 1; }));
  EXPECT_EQ(Host.CopiedSnapshot()[0].Data, Of("after the keep-alive"));
  // A second connection would mean that the keep-alive had been taken for a protocol error.
  EXPECT_EQ(peer.Accepted.load(), 1);
}

TEST_F(ReceiverPullThreads, EndlessOrBrokenReplyReconnects) {
  TScriptedPeer peer([&](int s, int index) {
    Bytes req;
    if (!RecvAll(s, req, 25)) return false;
    if (index == 0) {
      // A reply that announces 200 bytes and never ends.
      const Bytes packet = MakePacket(TPacketDesc{}, Pattern(100));
      SendAll(s, Cat({SessionPack("hmSB", 5, 60 + 119), HeaderPackBytes(119), packet}));
      const Bytes junk = Pattern(65536, 4);
      // Up to 2000 blocks of 65536 bytes, about 131 MB, follow in place of an end pack. The loop
      // stops early when a send fails because the receiver has closed the connection.
      for (int i = 0; i < 2000; ++i)
        if (!SendAll(s, junk)) break;
      return true;
    }
    SendAll(s, SessionPack("hmSN", 5, 0));
    RecvAll(s, req, 25);
    return false;
  });
  StartPull(peer.Port);
  ASSERT_TRUE(SpinUntil([&] { return peer.Accepted.load() >= 2; }, std::chrono::seconds(30)));
  // A session without its end pack is never confirmed: nothing of it is used.
  EXPECT_EQ(Host.CopiedCount(), 0u);
}

// The end pack must repeat the begin pack's key and length before any packet
// of the body is handed over; a session that fails this is dropped whole and
// the connection is made again.
TEST(ReceiverPullSessionThreads, MismatchedSessionPacksDiscardTheSession) {
  struct TCase {
    Int64 EndLenDelta;
    Cardinal EndKey;
  };
  // The begin pack says key 5 and 60 + l. The end pack is one byte short, one byte long, or right
  // in length but with key 6, so each field is tested alone.
  for (const TCase c : {TCase{-1, 5}, TCase{+1, 5}, TCase{0, 6}}) {
    SCOPED_TRACE(testing::Message() << "delta " << c.EndLenDelta << " key " << c.EndKey);
    TScriptedPeer peer([&](int s, int index) {
      Bytes req;
      if (!RecvAll(s, req, 25)) return false;
      const Bytes packet = MakePacket(TPacketDesc{}, Of(index == 0 ? "bad session" : "good session"));
      const Int64 l = static_cast<Int64>(packet.size());
      // Only the first connection gets the damaged end pack. The second gets a matching one, which
      // shows that the receiver recovers by connecting again.
      const Int64 endLen = index == 0 ? 60 + l + c.EndLenDelta : 60 + l;
      const Cardinal endKey = index == 0 ? c.EndKey : 5;
      SendAll(s, Cat({SessionPack("hmSB", 5, 60 + l), HeaderPackBytes(l), packet,
                      SessionPack("hmSE", endKey, endLen)}));
      while (RecvAll(s, req, 25)) SendAll(s, SessionPack("hmSN", 5, 0));
      return index == 0;
    });
    TReceiverHostDouble host;
    TKoReceiverThread thread{&host};
    host.Targets = {{"127.0.0.1", peer.Port}};
    thread.TCPConnectionType = kotcpReceiverToSender;
    thread.SetReceiveMediaTypes({komtVideo});
    // EXPECT and not ASSERT, because returning here would skip the DestroyThread call below.
    EXPECT_TRUE(SpinUntil([&] { return host.CopiedCount() >= 1; }, std::chrono::seconds(30)));
    EXPECT_EQ(peer.Accepted.load(), 2);
    const auto copied = host.CopiedSnapshot();
    thread.DestroyThread();
    // Exactly one packet: the body of the bad session arrived complete, but it was never handed
    // over.
    ASSERT_EQ(copied.size(), 1u);
    EXPECT_EQ(copied[0].Data, Of("good session"));
  }
}

TEST_F(ReceiverPullThreads, EndOfRunDropsTheKeyPacketsWereStoredUnder) {
  TScriptedPeer peer([&](int s, int) {
    Bytes req;
    if (!RecvAll(s, req, 25)) return false;
    const Bytes packet = MakePacket(TPacketDesc{}, Of("frame"));
    const Int64 l = static_cast<Int64>(packet.size());
    SendAll(
        s, Cat({SessionPack("hmSB", 5, 60 + l), HeaderPackBytes(l), packet, SessionPack("hmSE", 5, 60 + l)}));
    RecvAll(s, req, 25);
    // Sent as the answer to the second request, after the frame has been stored, so that there is
    // a key to drop when the run ends.
    SendAll(s, Bytes(16, 'x'));  // a reply that is no reply: a protocol error ends the run
    return false;
  });
  StartPull(peer.Port);
  // The drop follows the closing messages.
  ASSERT_TRUE(SpinUntil([&] {
    std::lock_guard<std::mutex> l(Host.M);
    return !Host.DeletedKeys.empty();
  }));
  const auto got = Host.CopiedSnapshot();
  ASSERT_EQ(got.size(), 1u);
  std::lock_guard<std::mutex> l(Host.M);
  ASSERT_EQ(Host.DeletedKeys.size(), 1u);
  // The key dropped is the very one the frame was copied under; with a different key the stored
  // frame would be left behind.
  EXPECT_EQ(Host.DeletedKeys[0], got[0].Key);
}

TEST_F(ReceiverPullThreads, SessionStopEndsAConnectionWaitingBetweenPolls) {
  std::atomic<int> answered{0};
  TScriptedPeer peer([&](int s, int) {
    Bytes req;
    while (RecvAll(s, req, 25)) {
      if (!SendAll(s, SessionPack("hmSN", 77, 0))) break;
      ++answered;
    }
    return false;
  });
  // Files: a second's pause after each empty reply.
  StartPull(peer.Port, {komtFileData});
  ASSERT_TRUE(SpinUntil([&] { return answered.load() >= 1; }));
  // Only the session thread is told to stop. The connection has to notice this by itself during
  // its pause, which is why its own Terminated is still false below.
  Thread.Terminate();
  ASSERT_TRUE(SpinUntil([&] { return Closed(); }));
  const auto list = Thread.Connections(KO_DATA_FILE);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]->Status.load(), 3);
  EXPECT_FALSE(list[0]->Terminated());  // it stopped with its session
  EXPECT_EQ(Host.PostedIds().back(), 1030u);
}

TEST_F(ReceiverPullThreads, PacingAfterAHundredEmptyReplies) {
  TRecvConnect c;
  struct Case {
    Word Type;
    Integer Idle, Interval;
  };
  // The counter decides at 100: type 2 with 99 still gives 100, while type 1 with exactly 100
  // gives 1000. Below that the interval depends on the type, and type 16 has 1000 from the start.
  const Case cases[] = {{1, 0, 100},   {2, 99, 100},   {4, 0, 500},   {8, 0, 500},
                        {16, 0, 1000}, {1, 100, 1000}, {4, 150, 1000}};
  for (const Case& k : cases) {
    c.DataType = k.Type;
    c.IdleModeCounter = k.Idle;
    EXPECT_EQ(c.GetWaitInterval(), k.Interval) << k.Type << " " << k.Idle;
  }
}

TEST_F(ReceiverPullThreads, ProxyTunnelRefusedAndAccepted) {
  std::mutex m;
  std::vector<std::string> heads, names;  // guarded by m
  TScriptedPeer proxy([&](int s, int index) {
    std::string head;
    char ch;
    // Reads one byte at a time so that nothing beyond the blank line is consumed; the bytes after
    // it belong to the first 25-byte request. The size limit ends the loop if no blank line comes.
    while (head.size() < 4096 && head.find("\r\n\r\n") == std::string::npos && ::recv(s, &ch, 1, 0) == 1)
      head += ch;
    {
      std::lock_guard<std::mutex> l(m);
      heads.push_back(head);
    }
    if (index == 0) {
      SendAll(s, Of("HTTP/1.1 403 Forbidden\r\n\r\n"));
      // Keeps the proxy accepting, so the refused receiver can come back with a new CONNECT on a
      // second connection.
      return true;
    }
    SendAll(s, Of("HTTP/1.1 200 Connection established\r\n\r\n"));
    Bytes req;
    while (RecvAll(s, req, 25)) {
      {
        std::lock_guard<std::mutex> l(m);
        names.push_back(RequestName(req));
      }
      SendAll(s, SessionPack("hmSN", 5, 0));
    }
    return false;
  });
  Host.ProxyPort = proxy.Port;
  Host.Retry = 5;
  // Nothing is set up on port 4321. The number shows up in the CONNECT text alone, because the
  // receiver talks to the proxy's port.
  StartPull(4321);
  ASSERT_TRUE(SpinUntil([&] {
    std::lock_guard<std::mutex> l(m);
    return names.size() >= 2;
  }));
  std::lock_guard<std::mutex> l(m);
  EXPECT_EQ(heads[0], "CONNECT 127.0.0.1:4321 HTTP/1.1\r\nHost: 127.0.0.1:4321\r\n\r\n");
  // The refused attempt has not used up the clear request: it is still the first one sent once a
  // tunnel stands.
  EXPECT_EQ(names[0], "CLRVD");
  EXPECT_EQ(names[1], "VDGET");
}

TEST_F(ReceiverPullThreads, ToggleUserDataOnlyTouchesItsConnections) {
  TScriptedPeer peer([&](int s, int) {
    Bytes req;
    while (RecvAll(s, req, 25)) SendAll(s, SessionPack("hmSN", 5, 0));
    return true;
  });
  StartPull(peer.Port, {komtVideo, komtUserData});
  // Kept to compare addresses later: switching user data off must leave this very object in place,
  // not replace it with a new video connection.
  TRecvConnect* video = Connection();
  ASSERT_NE(video, nullptr);
  // The peer serves one connection at a time, so the other waits in the listen queue. The checks
  // here count listed connections and do not depend on an answer.
  ASSERT_EQ(Thread.Connections(4).size(), 1u);
  Thread.SetReceiveMediaTypes({komtVideo});
  EXPECT_TRUE(Thread.Connections(4).empty());
  EXPECT_EQ(Connection(), video);
  Thread.SetReceiveMediaTypes({komtVideo, komtUserData});
  EXPECT_EQ(Thread.Connections(4).size(), 1u);
}

// ---- the session thread in push mode ----

class ReceiverSessionThreads : public ::testing::Test {
protected:
  // Port 0 lets the system choose, and the real number is read back once message 1025 shows that
  // the socket is open. A failed ASSERT in here leaves this helper but not the calling test.
  void Start(TKoProtocol P) {
    Thread.FProtocol = P;
    Thread.wPort = 0;
    StartThread(&Thread);
    ASSERT_TRUE(SpinUntil([&] {
      auto ids = Host.PostedIds();
      return std::find(ids.begin(), ids.end(), 1025u) != ids.end();
    }));
    sockaddr_in a{};
    socklen_t len = sizeof(a);
    ::getsockname(Thread.hReceiver, reinterpret_cast<sockaddr*>(&a), &len);
    Port = ntohs(a.sin_port);
  }
  // Terminate comes before SetEvent, so a thread woken from its wait already finds the flag set.
  // DestroyThread follows when the thread has ended.
  void TearDown() override {
    for (int c : Clients) ::close(c);
    Thread.Terminate();
    Thread.Event->SetEvent();
    Thread.WaitFor();
    Thread.DestroyThread();
  }
  TReceiverHostDouble Host;
  TKoReceiverThread Thread{&Host};
  Word Port = 0;
  std::vector<int> Clients;
};

TEST_F(ReceiverSessionThreads, TcpPacketsReachThePipeline) {
  Start(kopTCP);
  const int c = ConnectLoopback(Port);
  Clients.push_back(c);
  const Bytes a = Pattern(100000, 1), b = Pattern(10, 2);
  const Bytes all = Cat({Of(CreateHeader("r", "r", "", "POST")), MakePacket(TPacketDesc{}, a), Of("CON_NULL"),
                         MakePacket(TPacketDesc{}, b)});
  // Steps of 777 bytes cut the stream without regard to its structure, so packets have to be put
  // together from many reads. The last step is clamped to the bytes left.
  for (size_t at = 0; at < all.size(); at += 777)
    ASSERT_TRUE(SendAll(c, Bytes(all.begin() + static_cast<long>(at),
                                 all.begin() + static_cast<long>(std::min(all.size(), at + 777)))));
  ASSERT_TRUE(PumpUntil([&] { return Host.CopiedCount() == 2; }));
  const auto got = Host.CopiedSnapshot();
  EXPECT_EQ(got[0].Data, a);
  EXPECT_EQ(got[1].Data, b);
  std::lock_guard<std::mutex> l(Host.M);
  // Exactly two states: neither the keep-alive between the packets nor the second packet changes
  // the state again.
  EXPECT_EQ(Host.States, (std::vector<TKoxState>{komsConnecting, komsConnect}));
}

TEST_F(ReceiverSessionThreads, UdpDatagramsReachThePipeline) {
  Start(kopUDP);
  const TDatagramTo to(Port);
  TKoInfo info;
  Bytes head(64);
  const Bytes payload = Pattern(3000);
  const Integer h =
      FillHeader(head.data(), 8192, 4, kotcNone, 0, 3000, TGUID{}, TGUID{}, TGUID{}, info, 0, true, kopUDP);
  // Trims the 64-byte buffer to the h bytes written; otherwise the unused rest would sit between
  // header and payload in the datagram.
  head.resize(static_cast<size_t>(h));
  const Bytes d = Cat({head, payload});
  // An empty datagram goes first: it must be passed over without ending the session, since the
  // next one has to arrive.
  ASSERT_TRUE(to.Send({}));
  ASSERT_TRUE(to.Send(d));
  ASSERT_TRUE(SpinUntil([&] { return Host.CopiedCount() == 1; }));
  EXPECT_EQ(Host.CopiedSnapshot()[0].Data, payload);
}

TEST(ReceiverSessionOpenThreads, BindFailurePostsErrorAndFails) {
  Word port = 0;
  const int busy = ListenLoopback(port);
  TReceiverHostDouble host;
  TKoReceiverThread t(&host);
  t.FProtocol = kopTCP;
  t.wPort = port;
  // Another socket listens on the port on 127.0.0.1; binding all addresses fails.
  StartThread(&t);
  // The thread ends by itself after the failed bind, without Terminate. The busy socket stays open
  // until then, so the port cannot become free in between.
  ASSERT_TRUE(SpinUntil([&] { return t.IsFinished(); }));
  t.WaitFor();
  ::close(busy);
  // The error, and the notice with the port and the socket's reason.
  EXPECT_EQ(host.PostedIds(), (std::vector<uint32_t>{1027u, 1034u}));
  std::lock_guard<std::mutex> l(host.M);
  EXPECT_EQ(host.OpenFailed, 1);
}

}  // namespace
}  // namespace kelvora

namespace kelvora {
namespace {

using namespace kelvora::test;

TEST_F(ReceiverSessionThreads, HttpTunnelledStreamReachesThePipeline) {
  Start(kopHTTP);
  const int c = ConnectLoopback(Port);
  Clients.push_back(c);
  // Header and packet go out in one send, so the bytes that follow the POST header in the same
  // read must reach the packet reader.
  ASSERT_TRUE(SendAll(
      c, Cat({Of(CreateHeader("recv", "recv", "", "POST")), MakePacket(TPacketDesc{}, Of("frame"))})));
  ASSERT_TRUE(PumpUntil([&] { return Host.CopiedCount() == 1; }));
  EXPECT_EQ(Host.CopiedSnapshot()[0].Data, Of("frame"));
}

// While the pipeline holds more than it may of a source's file data, the
// reader that handed file data over waits (holding the pipeline lock).
TEST(ReceiverThrottleThreads, FileDataWaitsWhileThePipelineIsFull) {
  TReceiverHostDouble host;
  host.TooLarge = true;
  TKoReceiverThread t(&host);
  TPacketDesc s;
  s.Type = KO_DATA_FILE;
  s.Info.FileInfo.FileName = "a.bin";
  const Bytes packet = MakePacket(s, Pattern(100));
  std::atomic<bool> done{false};
  // Feed blocks while the pipeline is full, so it runs on its own thread and done tells when it
  // has returned.
  std::thread reader([&] {
    Feed(t, packet);
    done = true;
  });
  ASSERT_TRUE(SpinUntil([&] { return host.CopiedCount() == 1; }));
  // The packet has been copied but Feed has not returned: the wait comes after the handover, not
  // before it.
  EXPECT_FALSE(done.load());
  // The wait reads the suite's clock: moving it on ends the wait.
  KoxAddTickCountOffset(1000);
  ASSERT_TRUE(SpinUntil([&] { return done.load(); }));
  reader.join();
  // The offset is shared by the whole suite, so it is taken back for later tests, after the join,
  // when the reader no longer needs it.
  KoxAddTickCountOffset(-1000);
}

}  // namespace
}  // namespace kelvora
