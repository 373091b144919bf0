// Group joins with a wrong password beside a stream through the media server:
// the delay owed to each refused join holds back its reply only, never a
// reader that serves other peers (the datagram port's one reader above all).
// The server's tick source stands still while the stream runs, so any reader
// that waited for a join's delay would hold the stream up for as long as the
// clock does; once the clock moves on, every refused join gets its answer.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "fmxZkoMediaServer_support.h"
#include "foundation/fmxZkoMessages.h"
#include "streaming/fmxZkoMediaServer.h"

namespace kelvora::test {
namespace {

struct TFloodCase {
  const char* Name;
  bool JoinsByDatagram;   // else over a TCP connection of their own
  bool StreamByDatagram;  // else over another TCP connection
};
void PrintTo(const TFloodCase& C, std::ostream* Os) { *Os << C.Name; }

class MediaServerJoinFloodThreads : public MediaServerFixture, public ::testing::WithParamInterface<TFloodCase> {};

TEST_P(MediaServerJoinFloodThreads, RefusedJoinsHoldBackTheirRepliesOnly) {
  constexpr int kJoins = 50, kFrames = 20;
  // Shared with the server, which reads it until it is freed after the test.
  auto now = std::make_shared<std::atomic<Int64>>(5000);
  Server->SetTickSource([now] { return now->load(); });
  const Word udpPort = StartWithDatagrams();
  ASSERT_NE(udpPort, 0);
  const TGUID owner = CreateGUID(), guesser = CreateGUID(), r = CreateGUID(), s = CreateGUID(),
              group = CreateGUID();

  // The owner makes the group with a password.
  TPoller ownerCmd(Port, owner);
  ASSERT_EQ(ownerCmd.Poll("CDGET").Marker, "hmSN");
  TWriter ownerW(Port);
  ASSERT_TRUE(ownerW.Send(CmdPacket(
      *MakeCmd("KoS_GROUP_JOIN", {{"GUIDGroup", GUIDToStringA(group)}, {"Password", "right"}}), owner)));
  ASSERT_EQ(AllCmds(ownerCmd.PollUntilData("CDGET", 2)).size(), 2u);  // its join and the answer

  TPoller guesserCmd(Port, guesser), rv(Port, r);
  ASSERT_EQ(guesserCmd.Poll("CDGET").Marker, "hmSN");
  ASSERT_EQ(rv.Poll("VDGET").Marker, "hmSN");

  const Bytes guess = CmdPacket(
      *MakeCmd("KoS_GROUP_JOIN", {{"GUIDGroup", GUIDToStringA(group)}, {"Password", "wrong"}}), guesser);
  TDatagramTo datagrams(udpPort);
  TWriter joinW(Port), streamW(Port);
  for (int i = 0; i < kJoins; ++i)
    ASSERT_TRUE(GetParam().JoinsByDatagram ? datagrams.Send(guess) : joinW.Send(guess));

  // The stream goes on while the clock stands still.
  TPacketDesc d;
  d.From = s;
  d.To = r;
  const Bytes frame = MakePacket(d, Of("a frame"));
  size_t frames = 0;
  EXPECT_TRUE(PumpUntil(
      [&] {
        (GetParam().StreamByDatagram ? datagrams.Send(frame) : streamW.Send(frame));
        for (const TEntry& e : rv.Poll("VDGET").Entries) frames += KoPackGUIDFrom(e.Pack) == s ? 1 : 0;
        return frames >= size_t(kFrames);
      },
      std::chrono::seconds(30)))
      << frames << " frames through beside " << kJoins << " refused joins";
  EXPECT_TRUE(guesserCmd.Poll("CDGET").Entries.empty()) << "a refused join was answered before its delay";

  // Every refused join is answered once the delay has passed (a reader that
  // read more joins after the clock moved holds those until it moves again).
  std::vector<std::unique_ptr<TKoCmd>> answers;
  EXPECT_TRUE(PumpUntil(
      [&] {
        now->fetch_add(KO_JOIN_DENY_DELAY_MS);
        for (auto& c : AllCmds(guesserCmd.Poll("CDGET").Entries)) answers.push_back(std::move(c));
        return answers.size() >= size_t(kJoins);
      },
      std::chrono::seconds(30)));
  ASSERT_EQ(answers.size(), size_t(kJoins));
  for (const auto& a : answers) {
    EXPECT_EQ(a->Cmd(), "KoS_RESULT_GROUP_JOIN");
    EXPECT_FALSE(a->GetAsBooleanSafe("Access", true));
    EXPECT_EQ(a->GetAsIntegerSafe("Error", 0), 2);
  }
}

// More refused joins by datagram than replies may wait: the rest get no
// reply, the server says so, and the waiting ones are all answered.
TEST_F(MediaServerFixture, RepliesHeldForDatagramsStayWithinTheirBound) {
  constexpr int kBatch = 64;
  constexpr int kBatches = int(KO_MAX_HELD_DATAGRAM_REPLIES) / kBatch + 2;
  auto now = std::make_shared<std::atomic<Int64>>(5000);
  Server->SetTickSource([now] { return now->load(); });
  Server->SetMaxReplyBytesPerSec(0);
  // Main thread; shared with the handler, which lives as long as the server.
  auto notices = std::make_shared<std::vector<std::string>>();
  KoMessages->RegisterMessageHandler2(
      Server, KO_MSG_DEBUG, [notices](TMessage& M) { notices->push_back(KoTakeDebugText(M.LParam)); });
  const Word udpPort = StartWithDatagrams();
  ASSERT_NE(udpPort, 0);
  const TGUID owner = CreateGUID(), guesser = CreateGUID(), r = CreateGUID(), group = CreateGUID();
  TPoller ownerCmd(Port, owner), guesserCmd(Port, guesser), rv(Port, r);
  ASSERT_EQ(ownerCmd.Poll("CDGET").Marker, "hmSN");
  ASSERT_EQ(guesserCmd.Poll("CDGET").Marker, "hmSN");
  ASSERT_EQ(rv.Poll("VDGET").Marker, "hmSN");
  TWriter ownerW(Port);
  ASSERT_TRUE(ownerW.Send(CmdPacket(
      *MakeCmd("KoS_GROUP_JOIN", {{"GUIDGroup", GUIDToStringA(group)}, {"Password", "right"}}), owner)));
  ASSERT_EQ(AllCmds(ownerCmd.PollUntilData("CDGET", 2)).size(), 2u);

  const Bytes guess = CmdPacket(
      *MakeCmd("KoS_GROUP_JOIN", {{"GUIDGroup", GUIDToStringA(group)}, {"Password", "wrong"}}), guesser);
  TDatagramTo datagrams(udpPort);
  for (int b = 0; b < kBatches; ++b) {
    for (int i = 0; i < kBatch; ++i) ASSERT_TRUE(datagrams.Send(guess));
    // The port reads in order: once this batch's mark is through, so is
    // the batch.
    TPacketDesc d;
    d.From = owner;
    d.To = r;
    const Bytes mark = MakePacket(d, Of("batch " + std::to_string(b)));
    ASSERT_TRUE(datagrams.Send(mark));
    ASSERT_EQ(rv.PollUntilData("VDGET").size(), 1u) << "batch " << b;
  }
  EXPECT_TRUE(PumpUntil([&] {
    for (const auto& n : *notices)
      if (n.find("dropped the replies of") != std::string::npos) return true;
    return false;
  }));

  now->fetch_add(KO_JOIN_DENY_DELAY_MS);
  size_t answers = 0;
  EXPECT_TRUE(PumpUntil(
      [&] {
        answers += AllCmds(guesserCmd.Poll("CDGET").Entries).size();
        return answers >= KO_MAX_HELD_DATAGRAM_REPLIES;
      },
      std::chrono::seconds(30)));
  answers += AllCmds(guesserCmd.Poll("CDGET").Entries).size();
  EXPECT_EQ(answers, KO_MAX_HELD_DATAGRAM_REPLIES);
}

INSTANTIATE_TEST_SUITE_P(Joins, MediaServerJoinFloodThreads,
                         ::testing::Values(TFloodCase{"ByDatagramBesideADatagramStream", true, true},
                                           TFloodCase{"OverTcpBesideADatagramStream", false, true},
                                           TFloodCase{"OverTcpBesideATcpStream", false, false}),
                         [](const auto& I) { return std::string(I.param.Name); });

}  // namespace
}  // namespace kelvora::test
