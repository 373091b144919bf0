// Group joins with a wrong password beside a stream through the media server:
// the check slot and the delay owed to each refused join hold back its reply
// only, never a reader that serves other peers (the datagram port's one
// reader above all). The server's tick source stands still while the stream
// runs, so any reader that waited for a join's slot or delay would hold the
// stream up for as long as the clock does; once the clock moves on, every
// refused join gets its answer. Then the pace of a group's password checks:
// ten a second and a burst of ten, shared in turn by holder, however the
// guesses come.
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

class MediaServerJoinFloodThreads : public MediaServerFixture,
                                    public ::testing::WithParamInterface<TFloodCase> {};

TEST_P(MediaServerJoinFloodThreads, RefusedJoinsHoldBackTheirRepliesOnly) {
  constexpr int kJoins = 20, kFrames = 20;
  // Shared with the server, which reads it until it is freed after the test.
  auto now = std::make_shared<std::atomic<Int64>>(5000);
  Server->SetTickSource([now] { return now->load(); });
  Server->SetRelayIdleTime(3600000);  // the clock moves by minutes below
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

  // Every refused join is checked in its turn and answered once the delay
  // has passed (a reader that read more joins after the clock moved holds
  // those until it moves again). One holder's turns come later after each
  // wrong answer, a minute apart at most.
  std::vector<std::unique_ptr<TKoCmd>> answers;
  EXPECT_TRUE(PumpUntil(
      [&] {
        now->fetch_add(KO_JOIN_WRONG_WAIT_MAX_MS);  // a turn of the holder, and the delays due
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
// reply, the server says so, and the waiting ones are all answered. The
// guesses go to many groups, one each, so that every one is checked at once
// (its group's slot is free) and its reply held.
TEST_F(MediaServerFixture, RepliesHeldForDatagramsStayWithinTheirBound) {
  constexpr int kPerGroup = 1, kMarkEvery = 32;
  constexpr int kGroups = int(KO_MAX_HELD_DATAGRAM_REPLIES) / kPerGroup + 8;
  auto now = HoldClock();
  Server->SetMaxReplyBytesPerSec(0);
  Server->SetClientIdleTime(0);
  // Main thread; shared with the handler, which lives as long as the server.
  auto notices = std::make_shared<std::vector<std::string>>();
  KoMessages->RegisterMessageHandler2(
      Server, KO_MSG_DEBUG, [notices](TMessage& M) { notices->push_back(KoTakeDebugText(M.LParam)); });
  const Word udpPort = StartWithDatagrams();
  ASSERT_NE(udpPort, 0);
  const TGUID owner = CreateGUID(), guesser = CreateGUID(), r = CreateGUID();
  TPoller guesserCmd(Port, guesser), rv(Port, r);
  ASSERT_EQ(guesserCmd.Poll("CDGET").Marker, "hmSN");
  ASSERT_EQ(rv.Poll("VDGET").Marker, "hmSN");
  std::vector<TGUID> groups(kGroups);
  TWriter ownerW(Port);
  for (TGUID& g : groups) {
    g = CreateGUID();
    ASSERT_TRUE(ownerW.Send(CmdPacket(
        *MakeCmd("KoS_GROUP_JOIN", {{"GUIDGroup", GUIDToStringA(g)}, {"Password", "right"}}), owner)));
  }
  ASSERT_TRUE(PumpUntil([&] { return Server->GroupCount() == kGroups; }));

  TDatagramTo datagrams(udpPort);
  for (int b = 0; b < kGroups; ++b) {
    const Bytes guess = CmdPacket(
        *MakeCmd("KoS_GROUP_JOIN", {{"GUIDGroup", GUIDToStringA(groups[size_t(b)])}, {"Password", "wrong"}}),
        guesser);
    for (int i = 0; i < kPerGroup; ++i) ASSERT_TRUE(datagrams.Send(guess));
    if (b % kMarkEvery != kMarkEvery - 1 && b + 1 != kGroups) continue;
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

// ---- the pace of a group's password checks ----

// The slots of a group go round its holders, and within a holder round its
// waiters in order (a connection has one at most), one slot per tenth of a
// second once the burst is spent.
TEST(CheckPacer, SharesSlotsInTurnByHolderThenByConnection) {
  TKoCheckPacer pacer;
  const TGUID group = CreateGUID();
  TKoCheckHolder a, b, datagrams;
  a.Address.Bytes[15] = 1;
  b.Address.Bytes[15] = 2;
  datagrams.Datagram = true;
  auto waiter = [&](const TKoCheckHolder& H) {
    auto w = std::make_unique<TKoCheckPacer::TWaiter>();
    w->Group = group;
    w->Holder = H;
    return w;
  };
  // The burst goes at once.
  std::vector<std::unique_ptr<TKoCheckPacer::TWaiter>> burst;
  for (int i = 0; i < int(KO_JOIN_CHECK_BURST); ++i) {
    burst.push_back(waiter(b));
    EXPECT_TRUE(pacer.Enter(burst.back().get(), 0));
    EXPECT_TRUE(pacer.Leave(burst.back().get()));
  }
  auto a1 = waiter(a), a2 = waiter(a), a3 = waiter(a), b1 = waiter(b), gone = waiter(b);
  EXPECT_FALSE(pacer.Enter(a1.get(), 0));
  EXPECT_FALSE(pacer.Enter(a2.get(), 0));
  EXPECT_FALSE(pacer.Enter(a3.get(), 0));
  EXPECT_FALSE(pacer.Enter(gone.get(), 0));
  EXPECT_FALSE(pacer.Enter(b1.get(), 0));
  bool granted = true;
  TKoCheckPacer::TWaiter* d[2] = {};
  for (auto*& p : d) {
    auto w = waiter(datagrams);
    p = w.get();
    std::vector<std::unique_ptr<TKoCheckPacer::TWaiter>> dropped;
    ASSERT_TRUE(pacer.EnterDatagram(std::move(w), 0, 0, granted, dropped));
    EXPECT_TRUE(dropped.empty());
    EXPECT_FALSE(granted);
  }
  EXPECT_FALSE(pacer.Leave(gone.get())) << "a waiter that leaves unserved was never granted";

  const std::vector<const TKoCheckPacer::TWaiter*> want = {a1.get(), b1.get(), d[0],
                                                           a2.get(), d[1],     a3.get()};
  std::vector<const TKoCheckPacer::TWaiter*> order;
  std::vector<std::unique_ptr<TKoCheckPacer::TWaiter>> taken;  // the datagrams' granted
  Int64 now = 0;
  EXPECT_EQ(pacer.Grant(now, granted), 100) << "the next slot";
  EXPECT_FALSE(granted) << "the burst is spent";
  for (size_t i = 0; i < want.size(); ++i) {
    now += 1000 / KO_JOIN_CHECKS_PER_SEC;
    pacer.Grant(now, granted);
    EXPECT_TRUE(granted) << i;
    for (const TKoCheckPacer::TWaiter* w : {a1.get(), a2.get(), a3.get(), b1.get()})
      if (pacer.Settled(w) && std::find(order.begin(), order.end(), w) == order.end()) order.push_back(w);
    for (auto& w : pacer.TakeGranted()) {
      order.push_back(w.get());
      taken.push_back(std::move(w));
    }
    ASSERT_EQ(order.size(), i + 1) << "one slot per tenth of a second";
  }
  EXPECT_EQ(order, want);
  for (auto* w : {a1.get(), a2.get(), a3.get(), b1.get()}) EXPECT_TRUE(pacer.Leave(w));
  EXPECT_EQ(pacer.Grant(now + 1000, granted), 0) << "nobody waits";
  EXPECT_FALSE(granted);
}

// However the guesses are spread (holders, connections, datagrams), every
// four-digit PIN takes the burst and then a tenth of a second each.
TEST(CheckPacer, TenThousandGuessesTakeAThousandSeconds) {
  constexpr int kGuesses = 10000;
  TKoCheckPacer pacer;
  const TGUID group = CreateGUID();
  std::vector<TKoCheckPacer::TWaiter> waiters(kGuesses);
  for (int i = 0; i < kGuesses; ++i) {
    waiters[size_t(i)].Group = group;
    waiters[size_t(i)].Holder.Address.Bytes[15] = uint8_t(i % 23);
    pacer.Enter(&waiters[size_t(i)], 0);
  }
  int granted = 0;
  for (int i = 0; i < kGuesses; ++i) granted += pacer.Settled(&waiters[size_t(i)]) ? 1 : 0;
  EXPECT_EQ(granted, int(KO_JOIN_CHECK_BURST));
  Int64 now = 0, last = 0;
  bool any = false;
  for (Int64 next = pacer.Grant(now, any); next != 0; next = pacer.Grant(now, any)) {
    ASSERT_GT(next, now);
    now = next;
    last = now;
  }
  for (auto& w : waiters) EXPECT_TRUE(pacer.Leave(&w));
  EXPECT_GE(last, (kGuesses - KO_JOIN_CHECK_BURST) * 1000 / KO_JOIN_CHECKS_PER_SEC);
}

// A packet of Count joins to Group with Password from U.
Bytes JoinsPacket(const TGUID& Group, const std::string& Password, const TGUID& U, int Count = 1) {
  auto c = MakeCmd("KoS_GROUP_JOIN", {{"GUIDGroup", GUIDToStringA(Group)}, {"Password", Password}});
  TMemoryStream m;
  EXPECT_TRUE(SaveCmdPayload(&m, std::vector<const TKoCmd*>(size_t(Count), c.get())));
  const auto* p = static_cast<const uint8_t*>(m.Memory());
  TPacketDesc d;
  d.Type = KO_DATA_CMD;
  d.From = U;
  return MakePacket(d, Bytes(p, p + m.Size()));
}

// A group with a password, made by its owner on a server whose clock the
// test holds.
class MediaServerJoinPace : public MediaServerFixture {
protected:
  void SetUp() override {
    MediaServerFixture::SetUp();
    Now = HoldClock();
    Server->SetMaxReplyBytesPerSec(0);
    Server->SetClientIdleTime(0);  // the owner keeps the group however the clock moves
    UdpPort = StartWithDatagrams();
    ASSERT_NE(UdpPort, 0);
    TWriter ownerW(Port);
    ASSERT_TRUE(ownerW.Send(JoinsPacket(Group, kRight, CreateGUID())));
    ASSERT_TRUE(PumpUntil([&] { return Server->GroupCount() == 1; }));
  }
  void TearDown() override {
    // Readers holding replies back see them due, and go.
    Now->fetch_add(60000);
    MediaServerFixture::TearDown();
  }
  bool IsMember(const TGUID& U) {
    bool isNew = false;
    return Server->GetGroupGUID(Group, isNew).Contains(U);
  }
  // Moves the clock one slot on and waits until the checks reach Least.
  void NextSlot(Int64 Least) {
    Now->fetch_add(1000 / KO_JOIN_CHECKS_PER_SEC);
    EXPECT_TRUE(PumpUntil([&] { return Server->PasswordChecks() >= Least; })) << Server->PasswordChecks();
  }
  // Sends Count wrong guesses, each a packet, in one write.
  static void Guess(TWriter& W, const TGUID& Group, int Count, int PerPacket = 1) {
    Bytes all;
    for (int i = 0; i < Count; i += PerPacket) {
      const Bytes p = JoinsPacket(Group, "0000", CreateGUID(), std::min(PerPacket, Count - i));
      all.insert(all.end(), p.begin(), p.end());
    }
    ASSERT_TRUE(W.Send(all));
  }

  static inline const std::string kRight = "4711";
  std::shared_ptr<std::atomic<Int64>> Now;
  Word UdpPort = 0;
  const TGUID Group = CreateGUID();
};

struct TCarriers {
  const char* Name;
  int Datagrams;      // one guess a datagram
  int OneConnection;  // one guess a packet, written one by one on one connection
  int OneRead;        // five guesses a packet, all in one write
  int Addresses;      // that many addresses, two connections each, two guesses each
};
void PrintTo(const TCarriers& C, std::ostream* Os) { *Os << C.Name; }

class MediaServerJoinPaceCarriers : public MediaServerJoinPace,
                                    public ::testing::WithParamInterface<TCarriers> {};

// Counted over every span of the run, the group's password is checked at
// most ten times a second plus the burst, however the guesses come.
TEST_P(MediaServerJoinPaceCarriers, ChecksKeepThePace) {
  constexpr int kSteps = 20;
  const TCarriers& c = GetParam();
  TDatagramTo datagrams(UdpPort);
  for (int i = 0; i < c.Datagrams; ++i) ASSERT_TRUE(datagrams.Send(JoinsPacket(Group, "0000", CreateGUID())));
  TWriter one(Port, "127.0.0.2"), read(Port, "127.0.0.3");
  for (int i = 0; i < c.OneConnection; ++i) ASSERT_TRUE(one.Send(JoinsPacket(Group, "0000", CreateGUID())));
  if (c.OneRead > 0) Guess(read, Group, c.OneRead, 5);
  std::vector<std::unique_ptr<TWriter>> many;
  for (int a = 0; a < c.Addresses; ++a)
    for (int k = 0; k < 2; ++k) {
      const std::string from = "127.0.0." + std::to_string(10 + a);
      many.push_back(std::make_unique<TWriter>(Port, from.c_str()));
      Guess(*many.back(), Group, 2);
    }
  const Int64 total = c.Datagrams + c.OneConnection + c.OneRead + 4 * c.Addresses;
  ASSERT_GT(total, KO_JOIN_CHECK_BURST + kSteps) << "someone waits at every slot";

  // checks[k]: the count once the clock had moved k slots on (and any check
  // that came meanwhile).
  std::vector<Int64> checks;
  ASSERT_TRUE(PumpUntil([&] { return Server->PasswordChecks() >= 1; }));
  PumpUntil([] { return false; }, std::chrono::milliseconds(50));
  checks.push_back(Server->PasswordChecks());
  // Many holders keep every slot busy; one holder's turns come later after
  // each wrong answer, so its slots may pass unused.
  const bool busy = c.Addresses >= 10;
  for (int k = 1; k <= kSteps; ++k) {
    if (busy) {
      NextSlot(k);
    } else {
      Now->fetch_add(1000 / KO_JOIN_CHECKS_PER_SEC);
      PumpUntil([] { return false; }, std::chrono::milliseconds(10));
    }
    checks.push_back(Server->PasswordChecks());
  }
  PumpUntil([] { return false; }, std::chrono::milliseconds(50));
  checks.back() = Server->PasswordChecks();
  for (size_t i = 0; i < checks.size(); ++i) {
    EXPECT_LE(checks[i], KO_JOIN_CHECK_BURST + Int64(i)) << "by slot " << i;
    for (size_t j = i + 1; j < checks.size(); ++j)
      EXPECT_LE(checks[j] - checks[i], KO_JOIN_CHECK_BURST + Int64(j - i)) << "slots " << i << " to " << j;
  }
  EXPECT_GE(checks.back(), busy ? kSteps : 2) << "the checks go on";
}

INSTANTIATE_TEST_SUITE_P(Joins, MediaServerJoinPaceCarriers,
                         ::testing::Values(TCarriers{"Datagrams", 40, 0, 0, 0},
                                           TCarriers{"OneConnection", 0, 40, 0, 0},
                                           TCarriers{"ManyInOneRead", 0, 0, 40, 0},
                                           TCarriers{"ManyConnectionsAndAddresses", 0, 0, 0, 10},
                                           TCarriers{"AllAtOnce", 30, 15, 20, 5}),
                         [](const auto& I) { return std::string(I.param.Name); });

// The right password behind 30 wrong ones, each from an address of its own
// and none answered wrong before, is checked 31st: while the clock stands
// still only the burst is checked, and the member is in only once the clock
// has given the 21 slots after it, not before.
TEST_F(MediaServerJoinPace, RightPasswordGetsInNoSoonerThanThePace) {
  constexpr int kWrong = 30;
  const TGUID member = CreateGUID();
  std::vector<std::unique_ptr<TWriter>> guessers;
  for (int i = 0; i < kWrong; ++i) {
    const std::string from = "127.0.0." + std::to_string(10 + i);
    guessers.push_back(std::make_unique<TWriter>(Port, from.c_str()));
    ASSERT_TRUE(guessers.back()->Send(JoinsPacket(Group, "0000", CreateGUID())));
  }
  ASSERT_TRUE(
      PumpUntil([&] { return Server->PasswordChecks() + Int64(Server->JoinsWaitingForCheck()) == kWrong; }));
  TWriter w(Port, "127.0.0.2");
  ASSERT_TRUE(w.Send(JoinsPacket(Group, kRight, member)));
  ASSERT_TRUE(PumpUntil(
      [&] { return Server->PasswordChecks() + Int64(Server->JoinsWaitingForCheck()) == kWrong + 1; }));
  PumpUntil([] { return false; }, std::chrono::milliseconds(100));
  EXPECT_EQ(Server->PasswordChecks(), KO_JOIN_CHECK_BURST) << "the clock stands still";
  EXPECT_FALSE(IsMember(member));

  constexpr int kSlotsToWait = kWrong + 1 - int(KO_JOIN_CHECK_BURST);
  int k = 0;
  while (!IsMember(member) && k < 3 * kSlotsToWait) {
    ++k;
    NextSlot(std::min<Int64>(KO_JOIN_CHECK_BURST + k, kWrong + 1));
    if (IsMember(member)) break;
    PumpUntil([&] { return IsMember(member); }, std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(IsMember(member));
  EXPECT_GE(k, kSlotsToWait) << "the right password got in after " << k << " slots";
  EXPECT_GE(Server->PasswordChecks(), kWrong + 1);
}

// A member that knows the password joins over TCP from its own address while
// 20 other addresses (two connections each) and datagrams guess: served in
// turn, it is in within 5 s of the server's clock.
TEST_F(MediaServerJoinPace, MemberGetsInWhileTwentyAddressesGuess) {
  constexpr int kAddresses = 20;
  constexpr size_t kDatagrams = 84;
  // The datagrams first: the first takes a slot, the rest wait, their
  // holder answered wrong.
  TDatagramTo datagrams(UdpPort);
  for (size_t i = 0; i < kDatagrams; ++i)
    ASSERT_TRUE(datagrams.Send(JoinsPacket(Group, "0000", CreateGUID())));
  ASSERT_TRUE(PumpUntil([&] { return Server->DatagramJoinsWaiting() == kDatagrams - 1; }));
  std::vector<std::unique_ptr<TWriter>> guessers;
  for (int a = 0; a < kAddresses; ++a)
    for (int k = 0; k < 2; ++k) {
      const std::string from = "127.0.0." + std::to_string(10 + a);
      guessers.push_back(std::make_unique<TWriter>(Port, from.c_str()));
      Guess(*guessers.back(), Group, 20);
    }
  // The clock stands still: after the burst every connection waits with its
  // next guess.
  const size_t waiting = guessers.size() + kDatagrams - 1;
  ASSERT_TRUE(PumpUntil([&] { return Server->JoinsWaitingForCheck() == waiting; }))
      << Server->JoinsWaitingForCheck();

  const TGUID member = CreateGUID();
  TWriter w(Port, "127.0.0.99");
  ASSERT_TRUE(w.Send(JoinsPacket(Group, kRight, member)));
  // Its wait is counted from its turn's start, not from how soon this
  // machine's threads read it.
  ASSERT_TRUE(PumpUntil([&] { return Server->JoinsWaitingForCheck() == waiting + 1; }));
  const Int64 from = Now->load();
  const Int64 checks = Server->PasswordChecks();
  // Someone waits at every slot, so each brings one check: the clock moves
  // on only once the last slot's check is done.
  for (int k = 1; !IsMember(member) && k <= 100; ++k) NextSlot(checks + k);
  ASSERT_TRUE(IsMember(member));
  EXPECT_LE(Now->load() - from, 5000) << "ms of the server's clock";
}

struct TStreamBeside {
  const char* Name;
  bool StreamByDatagram;
};
void PrintTo(const TStreamBeside& C, std::ostream* Os) { *Os << C.Name; }

class MediaServerJoinPaceStream : public MediaServerJoinPace,
                                  public ::testing::WithParamInterface<TStreamBeside> {};

// A stream beside a thousand wrong guesses by datagram and a thousand over
// five addresses' connections keeps every frame: nobody's reader waits for
// the checks but the guessing connections' own. The real clock runs.
TEST_P(MediaServerJoinPaceStream, StreamKeepsEveryFrameBesideGuesses) {
  constexpr int kFrames = 100, kGuessesPerFrame = 10;
  Server->SetTickSource(nullptr);
  const TGUID s = CreateGUID(), r = CreateGUID();
  TPoller rv(Port, r);
  ASSERT_EQ(rv.Poll("VDGET").Marker, "hmSN");
  std::vector<std::unique_ptr<TWriter>> guessers;
  for (int a = 0; a < 5; ++a) {
    const std::string from = "127.0.0." + std::to_string(10 + a);
    guessers.push_back(std::make_unique<TWriter>(Port, from.c_str()));
    Guess(*guessers.back(), Group, kFrames * kGuessesPerFrame / 5);
  }
  TDatagramTo datagrams(UdpPort);
  TWriter streamW(Port);
  const Bytes guess = JoinsPacket(Group, "0000", CreateGUID());
  size_t frames = 0;
  for (int f = 0; f < kFrames; ++f) {
    for (int i = 0; i < kGuessesPerFrame; ++i) ASSERT_TRUE(datagrams.Send(guess));
    TPacketDesc d;
    d.From = s;
    d.To = r;
    const Bytes frame = MakePacket(d, Of("frame " + std::to_string(f)));
    ASSERT_TRUE(GetParam().StreamByDatagram ? datagrams.Send(frame) : streamW.Send(frame));
    // Waiting for each frame keeps the datagrams within the socket's buffer:
    // only the server could lose one.
    for (const TEntry& e : rv.PollUntilData("VDGET")) frames += KoPackGUIDFrom(e.Pack) == s ? 1 : 0;
    ASSERT_EQ(frames, size_t(f + 1));
  }
  EXPECT_EQ(frames, size_t(kFrames));
  EXPECT_LE(Server->DatagramJoinBytesWaiting(), KO_MAX_WAITING_DATAGRAM_JOIN_BYTES);
}

INSTANTIATE_TEST_SUITE_P(Joins, MediaServerJoinPaceStream,
                         ::testing::Values(TStreamBeside{"ByDatagram", true},
                                           TStreamBeside{"OverTcp", false}),
                         [](const auto& I) { return std::string(I.param.Name); });

// Datagram joins beyond their room are dropped with a notice and get no
// reply; those that waited are checked and answered as the clock moves, one
// turn of their holder at a time.
TEST_F(MediaServerJoinPace, DatagramJoinsBeyondTheirRoomAreDroppedWithANotice) {
  constexpr size_t kBeyond = 20;
  KeepNotices();
  // The clock moves by minutes below: the guesser's command relay must keep
  // its answers until it polls.
  Server->SetRelayIdleTime(3600000);
  const TGUID guesser = CreateGUID(), r = CreateGUID();
  TPoller guesserCmd(Port, guesser), rv(Port, r);
  ASSERT_EQ(guesserCmd.Poll("CDGET").Marker, "hmSN");
  ASSERT_EQ(rv.Poll("VDGET").Marker, "hmSN");
  TDatagramTo datagrams(UdpPort);
  // Joins of about 60,000 bytes each, so that some hundred fill the room.
  auto guess = JoinsPacket(Group, std::string(60000, '0'), guesser);
  const size_t fit = size_t(KO_MAX_WAITING_DATAGRAM_JOIN_BYTES / 60000);
  const size_t sent = fit + kBeyond;
  for (size_t i = 0; i < sent; ++i) {
    ASSERT_TRUE(datagrams.Send(guess));
    if (i % 8 == 7 || i + 1 == sent) {
      // The port reads in order: once this mark is through, so is the rest.
      TPacketDesc d;
      d.From = guesser;
      d.To = r;
      ASSERT_TRUE(datagrams.Send(MakePacket(d, Of("mark"))));
      ASSERT_EQ(rv.PollUntilData("VDGET").size(), 1u) << i;
    }
  }
  const size_t waiting = Server->DatagramJoinsWaiting();
  EXPECT_LE(Server->DatagramJoinBytesWaiting(), KO_MAX_WAITING_DATAGRAM_JOIN_BYTES);
  EXPECT_GT(Server->DatagramJoinBytesWaiting(), KO_MAX_WAITING_DATAGRAM_JOIN_BYTES - 61000)
      << "the room is full";
  EXPECT_LT(waiting, sent - kBeyond / 2);
  EXPECT_TRUE(Noticed("group join(s) that came by datagram"));

  // The first went at once; the waiting ones come a turn of their holder at
  // a time (a minute apart at most).
  size_t answers = 0;
  EXPECT_TRUE(PumpUntil([&] {
    Now->fetch_add(KO_JOIN_WRONG_WAIT_MAX_MS);
    for (const auto& a : AllCmds(guesserCmd.Poll("CDGET").Entries)) {
      ++answers;
      EXPECT_EQ(a->GetAsIntegerSafe("Error", 0), 2);
    }
    return answers >= 4;
  }));
  // The first was checked at once, the rest as they left the room (once
  // the pacer is done with the one it took last).
  EXPECT_TRUE(PumpUntil([&] {
    return Server->PasswordChecks() == 1 + Int64(waiting - Server->DatagramJoinsWaiting());
  })) << Server->PasswordChecks()
      << " checks, " << waiting - Server->DatagramJoinsWaiting() << " left the room";
}

}  // namespace
}  // namespace kelvora::test
