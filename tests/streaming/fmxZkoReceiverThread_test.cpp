// The shared receiving threads on real loopback sockets: the listener, the
// TCP readers, keep-alives, the buffer-limit commands, datagram counting and
// the connection count reports.
#include "streaming/fmxZkoReceiverThread.h"

#include <gtest/gtest.h>

#include <atomic>

#include "fmxZkoReceiver_support.h"
#include "foundation/fmxZkoType_Packets.h"
#include "streaming/fmxZkoCmd.h"
#include "support/pump.h"

namespace kelvora {
namespace {

using namespace kelvora::test;

// How far into its stream a read began and how large the stream was, taken on entry to DoRead,
// before the double moves the position.
struct TReadSeen {
  Int64 Position;
  Int64 Size;
};

// A session thread that records what its readers hand it.
class TRecordingSession : public TKoReceiverCustomThread {
public:
  // Runs on the thread that calls it and stands in for packet parsing: whatever the bytes are,
  // they are reported as video from Guid(3) to Guid(4), which later shows where a reader addresses
  // its commands.
  bool DoRead(TMemoryStream* AData, TKoSocket, TKoHeaderPack& AHeaderPack, TKoProtocol, Word& ADataType,
              Integer& AClientError) override {
    std::lock_guard<std::mutex> l(M);
    Reads.push_back({AData->Position(), AData->Size()});
    // Taken inside the call, so it shows whether the caller had already counted this packet as
    // being processed.
    InProcess.push_back(PacketCount());
    ADataType = KO_DATA_VIDEO;
    AHeaderPack.GUIDFrom = Guid(3);
    AHeaderPack.GUIDTo = Guid(4);
    // Bit 1 of AClientError asks the reader to limit its buffer. With LimitFor = 3 the first three
    // reads raise it and the fourth does not.
    if (LimitFor > 0) {
      --LimitFor;
      AClientError |= 1;
    }
    AData->SetPosition(AData->Size());
    return true;
  }
  // Records the command instead of sending it. ACmd is owned here and destroyed on return, so its
  // fields are copied out; the default of -1 makes a missing DATA_TYPE visible.
  bool SendCommandToGUID(std::unique_ptr<TKoCmd> ACmd, const TGUID& AGUIDFrom, const TGUID&,
                         const TGUID& AGUIDTo) override {
    std::lock_guard<std::mutex> l(M);
    Cmds.push_back(ACmd->Cmd());
    CmdTypes.push_back(ACmd->GetAsIntegerSafe("DATA_TYPE", -1));
    CmdGUIDTo.push_back(ACmd->GetAsStringSafe("GUIDTo"));
    CmdFrom.push_back(AGUIDFrom);
    CmdTo.push_back(AGUIDTo);
    return true;
  }
  TGUID GetGUIDMy() override { return Guid(9); }

  // Returns a copy made under M, so a test can poll and compare while the readers go on appending.
  std::vector<TReadSeen> ReadsSnapshot() {
    std::lock_guard<std::mutex> l(M);
    return Reads;
  }
  std::vector<std::string> CmdsSnapshot() {
    std::lock_guard<std::mutex> l(M);
    return Cmds;
  }

  std::mutex M;
  std::vector<TReadSeen> Reads;        // guarded by M
  std::vector<Integer> InProcess;      // guarded by M
  int LimitFor = 0;                    // guarded by M
  std::vector<std::string> Cmds;       // guarded by M
  std::vector<Integer> CmdTypes;       // guarded by M
  std::vector<std::string> CmdGUIDTo;  // guarded by M
  std::vector<TGUID> CmdFrom, CmdTo;   // guarded by M
};

// Runs one listener on a loopback socket. The listener keeps plain pointers to Host and Session,
// so TearDown must delete it before the fixture's members go.
class ReceiverListenerThreads : public ::testing::Test {
protected:
  void Start(int Type = SOCK_STREAM) {
    Socket = ListenLoopback(Port, Type);
    ASSERT_GE(Socket, 0);
    Listener = new TKoListenerThread();
    Listener->hReceiver = Socket;
    Listener->FReceiver = &Session;
    Listener->Protocol = Type == SOCK_STREAM ? kopTCP : kopUDP;
    Listener->Parent = &Host;
    // Both directions share one set of properties, so the choice between them plays no part in
    // these tests.
    Listener->SenderConnectionProperties = &Host.Props;
    Listener->ReceiverConnectionProperties = &Host.Props;
    // Started last: the new thread may read any of the fields above at once.
    StartThread(Listener);
  }
  // The order matters: closing the clients ends the connections their readers wait on, then the
  // listener goes, and only then the socket it was using. Listener stays null in a test that never
  // calls Start, and deleting null does nothing.
  void TearDown() override {
    for (int c : ClientSockets) ::close(c);
    delete Listener;  // waits for its clients, serving the main thread
    if (Socket >= 0) ::close(Socket);
  }
  int Connect() {
    const int c = ConnectLoopback(Port);
    ClientSockets.push_back(c);
    return c;
  }

  TReceiverHostDouble Host;
  TRecordingSession Session;
  TKoListenerThread* Listener = nullptr;
  int Socket = -1;
  Word Port = 0;
  std::vector<int> ClientSockets;
};

TEST_F(ReceiverListenerThreads, KeepAlivesOnlyNeverReachDoRead) {
  Start();
  const int c = Connect();
  // Three keep-alives of 8 bytes each, 24 bytes with no packet among them.
  ASSERT_TRUE(SendAll(c, Of("CON_NULLCON_NULLCON_NULL")));
  ::shutdown(c, SHUT_WR);
  // Closing the writing side lets the reader reach the end of the stream. Waiting for message 1026
  // keeps the emptiness check below from running before the bytes were read.
  ASSERT_TRUE(PumpUntil([&] {
    auto ids = Host.PostedIds();
    return std::count(ids.begin(), ids.end(), 1026u) == 1;
  }));
  EXPECT_TRUE(Session.ReadsSnapshot().empty());
  EXPECT_EQ(Host.PostedIds().front(), 1028u);
}

TEST_F(ReceiverListenerThreads, TwoKeepAlivesThenAPacket) {
  Start();
  const int c = Connect();
  ASSERT_TRUE(SendAll(c, Cat({Of("CON_NULLCON_NULL"), MakePacket(TPacketDesc{}, Of("x"))})));
  ASSERT_TRUE(PumpUntil([&] { return !Session.ReadsSnapshot().empty(); }));
  // The two keep-alives are stepped over, not cut out: the packet starts at 2 * 8 = 16 in the same
  // stream.
  EXPECT_EQ(Session.ReadsSnapshot()[0].Position, 16);
}

// Trace with LimitFor = 3: reads 0, 1 and 2 raise the bit and read 3 does not. The limit command
// goes out once, after read 0, and is not repeated for reads 1 and 2; read 3 brings the command
// that lifts it.
TEST_F(ReceiverListenerThreads, LimitThenNotLimitWithSmallReadsBetween) {
  {
    std::lock_guard<std::mutex> l(Session.M);
    Session.LimitFor = 3;
  }
  Start();
  const int c = Connect();
  ASSERT_TRUE(SendAll(c, Pattern(100)));
  // The 100 bytes must be read alone, so that read 0 sets the limit before the large block is
  // sent.
  ASSERT_TRUE(PumpUntil([&] { return Session.ReadsSnapshot().size() == 1; }));
  ASSERT_TRUE(SendAll(c, Pattern(60000)));
  ASSERT_TRUE(PumpUntil([&] { return Session.CmdsSnapshot().size() == 2; }));
  const auto reads = Session.ReadsSnapshot();
  ASSERT_GE(reads.size(), 4u);
  // Read 3 is still small, because the limit is lifted only after its result is known.
  for (size_t i = 1; i <= 3; ++i) EXPECT_LE(reads[i].Size, 8192) << i;
  // Held to the end for direct access to the vectors. The snapshot methods take the same
  // non-recursive mutex, so they must not be called from here on.
  std::lock_guard<std::mutex> l(Session.M);
  EXPECT_EQ(Session.Cmds, (std::vector<std::string>{"KoS_LIMIT_BUFFER", "KoS_NOT_LIMIT_BUFFER"}));
  EXPECT_EQ(Session.CmdTypes, (std::vector<Integer>{1, 1}));
  // The command travels against the data: from this session, Guid(9), to the data's sender,
  // Guid(3), naming the data's addressee, Guid(4), in its GUIDTo field.
  EXPECT_EQ(Session.CmdGUIDTo[0], GUIDToStringA(Guid(4)));
  EXPECT_EQ(Session.CmdFrom[0], Guid(9));
  EXPECT_EQ(Session.CmdTo[0], Guid(3));
}

// Calls UDPRead directly on a listener that is never started, so the counts change only on this
// thread.
TEST_F(ReceiverListenerThreads, DatagramTakenAt100DroppedAt101) {
  Socket = -1;
  TKoListenerThread listener;
  listener.FReceiver = &Session;
  Session.IsPacketProcessing = true;
  TMemoryStream d;
  d.WriteBuffer("mdBD", 4);
  for (int i = 0; i < 100; ++i) Session.PacketEnter(false);
  listener.UDPRead(&d, 1);
  EXPECT_EQ(Session.ReadsSnapshot().size(), 1u);
  // 100 packets entered by hand plus the datagram itself, counted before DoRead runs.
  EXPECT_EQ(Session.InProcess[0], 101);
  Session.PacketEnter(false);
  listener.UDPRead(&d, 1);
  EXPECT_EQ(Session.ReadsSnapshot().size(), 1u);
  // The first datagram left the count again (101 back to 100), the manual entry made it 101, and
  // the dropped one did not change it.
  EXPECT_EQ(Session.PacketCount(), 101);
}

TEST_F(ReceiverListenerThreads, CountsReportedOneTwoOne) {
  std::vector<Integer> counts;  // main thread only
  // Set before Start, or the initial report of 0 could be missed.
  Session.ConnectionCountChange = [&](Integer n) { counts.push_back(n); };
  Start();
  ASSERT_TRUE(PumpUntil([&] { return counts.size() == 1; }));
  const int a = Connect();
  // Each change is awaited before the next is caused, so every step gives its own report.
  ASSERT_TRUE(PumpUntil([&] { return counts.size() == 2; }));
  Connect();
  ASSERT_TRUE(PumpUntil([&] { return counts.size() == 3; }));
  ::shutdown(a, SHUT_RDWR);
  ASSERT_TRUE(PumpUntil([&] { return counts.size() == 4; }));
  EXPECT_EQ(counts, (std::vector<Integer>{0, 1, 2, 1}));
  EXPECT_EQ(Listener->ConnectedCount(), 1);
}

// On a datagram socket a read of 0 bytes is an empty datagram, not a closed connection as on TCP,
// so the listener must go on to the next one.
TEST_F(ReceiverListenerThreads, ZeroLengthDatagramStopsNothing) {
  Start(SOCK_DGRAM);
  const TDatagramTo to(Port);
  ASSERT_TRUE(to.Send({}));
  const Bytes p = MakePacket(TPacketDesc{}, Of("x"));
  ASSERT_TRUE(to.Send(p));
  ASSERT_TRUE(SpinUntil([&] { return Session.ReadsSnapshot().size() == 1; }));
  EXPECT_EQ(Session.ReadsSnapshot()[0].Size, static_cast<Int64>(p.size()));
}

// Datagrams that cannot hold a packet (tiny, or without a header's marker)
// are dropped by the listener itself; the packets among them all reach the
// session.
TEST_F(ReceiverListenerThreads, JunkDatagramsDroppedBeforeTheSession) {
  Start(SOCK_DGRAM);
  const TDatagramTo to(Port);
  const Bytes packet = MakePacket(TPacketDesc{}, Of("x"));
  constexpr int kJunk = 60, kGood = 6;
  for (int i = 0; i < kJunk; ++i) {
    ASSERT_TRUE(to.Send(i % 2 ? Pattern(25, i) : Pattern(17, i)));
    // 60 / 6 = 10, so a packet follows the junk at i = 0, 10, 20, 30, 40 and 50.
    if (i % (kJunk / kGood) == 0) ASSERT_TRUE(to.Send(packet));
  }
  // Equality also shows that no real packet was counted as foreign.
  ASSERT_TRUE(SpinUntil([&] { return Listener->ForeignDatagrams() == kJunk; }));
  ASSERT_TRUE(SpinUntil([&] { return Session.ReadsSnapshot().size() == kGood; }));
  for (const auto& r : Session.ReadsSnapshot()) EXPECT_EQ(r.Size, static_cast<Int64>(packet.size()));
}

// Media-server readers of pulling receivers (bit 15) use the receiver-side
// set for their kind of data.
TEST(ReceiverClientThreads, ReadModeOfPullingPeers) {
  TKoConnectionProperties sender(nullptr);
  TKoReceiverConnectionProperties receiver(nullptr);
  sender.SetVideoTimeout(1111);
  receiver.SetVideoTimeout(2222);
  sender.SetUseBlockingSocketsForData(false);
  receiver.SetUseBlockingSocketsForData(true);
  receiver.SetDataTimeout(3333);
  TCPClientThread t;
  t.SenderConnectionProperties = &sender;
  t.ReceiverConnectionProperties = &receiver;
  Integer timeout = 0;
  bool blocking = false;
  t.ChooseReadMode(0x0001, timeout, blocking);
  EXPECT_EQ(timeout, 1111);
  // The low bits choose the kind and bit 15 the side: 0x0001 gives the sender's 1111, 0x8001 the
  // receiver's 2222.
  t.ChooseReadMode(0x8001, timeout, blocking);
  EXPECT_EQ(timeout, 2222);
  t.ChooseReadMode(0x8004, timeout, blocking);
  EXPECT_EQ(timeout, 3333);
  EXPECT_TRUE(blocking);
  // Without bit 15 the sender's setting applies, so blocking must be written back to false after
  // the call above left it true.
  t.ChooseReadMode(0x0004, timeout, blocking);
  EXPECT_FALSE(blocking);
}

}  // namespace
}  // namespace kelvora
