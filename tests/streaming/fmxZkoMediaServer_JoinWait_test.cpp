// Joins that wait for their group's password check, tried as strangers would:
// a member's join by datagram to its own group beside floods of other groups,
// guessers that close or reset while their joins wait, a member beside a
// hundred guessing addresses, a group whose only member leaves while guesses
// wait, and what a reader that waits holds of the port's unfinished budget.
#include <dirent.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "fmxZkoMediaServer_support.h"
#include "foundation/fmxZkoMessages.h"
#include "net/loopback.h"
#include "stream_support.h"
#include "streaming/fmxZkoMediaServer.h"

namespace kelvora::test {
namespace {

constexpr Int64 kSlot = 1000 / KO_JOIN_CHECKS_PER_SEC;

// A packet of one join to Group with Password from U.
Bytes JoinPacket(const TGUID& Group, const std::string& Password, const TGUID& U) {
  return CmdPacket(*MakeCmd("KoS_GROUP_JOIN", {{"GUIDGroup", GUIDToStringA(Group)}, {"Password", Password}}),
                   U);
}

// Count packets of wrong joins to Group, each from a made-up GUID, in one run.
Bytes Guesses(const TGUID& Group, int Count) {
  Bytes all;
  for (int i = 0; i < Count; ++i) {
    const Bytes p = JoinPacket(Group, "0000", CreateGUID());
    all.insert(all.end(), p.begin(), p.end());
  }
  return all;
}

// Descriptors of this process now.
int OpenDescriptors() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') ++n;
    ::closedir(d);
  }
  return n;
}

std::string Loopback(int I) {
  return "127.0." + std::to_string(1 + I / 200) + "." + std::to_string(10 + I % 200);
}

// A group with a password, made by its owner (who polls its command channel)
// on a server whose clock the test holds.
class MediaServerJoinWaitThreads : public MediaServerFixture {
protected:
  void SetUp() override {
    MediaServerFixture::SetUp();
    RaiseDescriptorLimit(4096);
    // The ledger takes the port's budget as the port starts.
    if (Budget > 0) Server->SetMaxUnfinishedBytes(Budget);
    Now = HoldClock();
    Server->SetMaxReplyBytesPerSec(0);
    Server->SetClientIdleTime(0);
    UdpPort = StartWithDatagrams();
    ASSERT_NE(UdpPort, 0);
    OwnerCmd = std::make_unique<TPoller>(Port, Owner, "127.0.0.5");
    ASSERT_EQ(OwnerCmd->Poll("CDGET").Marker, "hmSN");
    TWriter w(Port, "127.0.0.5");
    ASSERT_TRUE(w.Send(JoinPacket(Group, kRight, Owner)));
    ASSERT_TRUE(PumpUntil([&] { return IsMember(Owner); }));
  }
  void TearDown() override {
    Now->fetch_add(600000);  // readers holding replies back see them due, and go
    OwnerCmd.reset();
    Spenders.clear();
    MediaServerFixture::TearDown();
  }
  bool IsMember(const TGUID& U) {
    if (Server->GroupCount() == 0) return false;
    bool isNew = false;
    return Server->GetGroupGUID(Group, isNew).Contains(U);
  }
  // Spends the group's burst on wrong guesses of as many addresses, so that
  // the next join waits while the clock stands still.
  void SpendBurst() {
    const Int64 from = Server->PasswordChecks();
    for (int i = 0; i < int(KO_JOIN_CHECK_BURST); ++i) {
      const std::string at = "127.0.2." + std::to_string(10 + i);
      Spenders.push_back(std::make_unique<TWriter>(Port, at.c_str()));
      ASSERT_TRUE(Spenders.back()->Send(JoinPacket(Group, "0000", CreateGUID())));
    }
    ASSERT_TRUE(PumpUntil([&] { return Server->PasswordChecks() >= from + KO_JOIN_CHECK_BURST; }));
  }
  // True once Readers connections each have a join waiting for its check (a
  // reader holds one at a time). The clock moves only then: a second of
  // slots that finds fewer waiting is partly lost, and on a loaded machine
  // the readers may take many seconds to get there.
  bool ReadersWaiting(int Readers) {
    return PumpUntil([&] { return Server->JoinsWaitingForCheck() >= size_t(Readers); },
                     std::chrono::seconds(60));
  }
  // Moves the clock on in steps of Step ms until Done, at most Bound ms;
  // returns the ms it moved.
  Int64 MoveClockUntil(const std::function<bool()>& Done, Int64 Step, Int64 Bound) {
    Int64 moved = 0;
    while (!Done() && moved < Bound) {
      Now->fetch_add(Step);
      moved += Step;
      PumpUntil(Done, std::chrono::milliseconds(20));
    }
    return moved;
  }

  static inline const std::string kRight = "4711";
  std::shared_ptr<std::atomic<Int64>> Now;
  Word UdpPort = 0;
  const TGUID Group = CreateGUID(), Owner = CreateGUID();
  std::unique_ptr<TPoller> OwnerCmd;
  std::vector<std::unique_ptr<TWriter>> Spenders;
  Int64 Budget = 0;  // the port's unfinished bytes (0: the default)
};

// ---- a member's datagram join beside a stranger's floods ----

struct TFloodRow {
  const char* Name;
  int Groups;    // the stranger's own groups, each made by its first join
  int PerGroup;  // wrong joins by datagram to each
};
void PrintTo(const TFloodRow& R, std::ostream* Os) { *Os << R.Name; }

class MediaServerJoinWaitFloodThreads : public MediaServerJoinWaitThreads,
                                        public ::testing::WithParamInterface<TFloodRow> {};

// The stranger's groups fill whatever room their joins may wait in; the
// member's group has its slots free, so its join by datagram is carried out
// at once, with the clock standing still.
TEST_P(MediaServerJoinWaitFloodThreads, MembersDatagramJoinGetsInBesideAStrangersGroups) {
  const TFloodRow& row = GetParam();
  const TGUID stranger = CreateGUID(), member = CreateGUID(), r = CreateGUID();
  TPoller memberCmd(Port, member, "127.0.0.7"), rv(Port, r, "127.0.0.7");
  ASSERT_EQ(memberCmd.Poll("CDGET").Marker, "hmSN");
  ASSERT_EQ(rv.Poll("VDGET").Marker, "hmSN");
  TDatagramTo datagrams(UdpPort);
  std::vector<TGUID> groups(size_t(row.Groups));
  for (TGUID& g : groups) {
    g = CreateGUID();
    ASSERT_TRUE(datagrams.Send(JoinPacket(g, "secret", stranger)));
  }
  // The port reads in order: once a mark is through, so is all before it.
  auto mark = [&] {
    TPacketDesc d;
    d.From = stranger;
    d.To = r;
    return datagrams.Send(MakePacket(d, Of("mark"))) && rv.PollUntilData("VDGET").size() == 1;
  };
  ASSERT_TRUE(mark());
  ASSERT_TRUE(PumpUntil([&] { return Server->GroupCount() == row.Groups + 1; }));
  for (int k = 0; k < row.PerGroup; k += 8) {
    for (const TGUID& g : groups)
      for (int i = k; i < std::min(k + 8, row.PerGroup); ++i)
        ASSERT_TRUE(datagrams.Send(JoinPacket(g, "0000", CreateGUID())));
    ASSERT_TRUE(mark()) << k;
  }
  ASSERT_GT(Server->DatagramJoinsWaiting(), size_t(64)) << "the stranger's joins wait";

  ASSERT_TRUE(datagrams.Send(JoinPacket(Group, kRight, member)));
  ASSERT_TRUE(mark());
  EXPECT_TRUE(IsMember(member)) << "carried out at once, the clock standing still";
  bool let = false;
  PumpUntil(
      [&] {
        for (const auto& c : AllCmds(memberCmd.Poll("CDGET").Entries))
          if (c->Cmd() == "KoS_RESULT_GROUP_JOIN") let = c->GetAsBooleanSafe("Access", false);
        return let;
      },
      std::chrono::seconds(1));
  EXPECT_TRUE(let) << "its answer within a second";
  EXPECT_LE(Server->DatagramJoinBytesWaiting(), KO_MAX_WAITING_DATAGRAM_JOIN_BYTES);
}

INSTANTIATE_TEST_SUITE_P(Joins, MediaServerJoinWaitFloodThreads,
                         ::testing::Values(TFloodRow{"AnotherGroup", 1, 400},
                                           TFloodRow{"TwoHundredGroups", 200, 16}),
                         [](const auto& I) { return std::string(I.param.Name); });

// The room is shared by group: joins of a group holding less take the place
// of the newest joins of the group holding the most, and a group's single
// small join is never dropped for another group.
TEST_F(MediaServerJoinWaitThreads, DatagramRoomIsSharedByGroup) {
  KeepNotices();
  const TGUID stranger = CreateGUID(), r = CreateGUID(), small = CreateGUID();
  TPoller rv(Port, r, "127.0.0.7");
  ASSERT_EQ(rv.Poll("VDGET").Marker, "hmSN");
  TDatagramTo datagrams(UdpPort);
  auto mark = [&] {
    TPacketDesc d;
    d.From = stranger;
    d.To = r;
    return datagrams.Send(MakePacket(d, Of("mark"))) && rv.PollUntilData("VDGET").size() == 1;
  };
  // A group of the stranger's and a small one, each with its burst spent.
  const TGUID big = CreateGUID();
  ASSERT_TRUE(datagrams.Send(JoinPacket(big, "secret", stranger)));
  ASSERT_TRUE(datagrams.Send(JoinPacket(small, "secret", stranger)));
  ASSERT_TRUE(mark());
  for (int i = 0; i < int(KO_JOIN_CHECK_BURST); ++i) {
    ASSERT_TRUE(datagrams.Send(JoinPacket(big, "0000", CreateGUID())));
    ASSERT_TRUE(datagrams.Send(JoinPacket(small, "0000", CreateGUID())));
  }
  ASSERT_TRUE(mark());
  // One join of 60,000 bytes to the small group, then the big group's
  // joins fill the room.
  const std::string fat(60000, 'x');
  ASSERT_TRUE(datagrams.Send(JoinPacket(small, fat.substr(0, 100), CreateGUID())));
  const int fill = int(KO_MAX_WAITING_DATAGRAM_JOIN_BYTES / 60000) + 20;
  for (int i = 0; i < fill; ++i) {
    ASSERT_TRUE(datagrams.Send(JoinPacket(big, fat, CreateGUID())));
    if (i % 8 == 7) {
      ASSERT_TRUE(mark()) << i;
    }
  }
  ASSERT_TRUE(mark());
  EXPECT_LE(Server->DatagramJoinBytesWaiting(), KO_MAX_WAITING_DATAGRAM_JOIN_BYTES);
  EXPECT_GT(Server->DatagramJoinBytesWaiting(), KO_MAX_WAITING_DATAGRAM_JOIN_BYTES - 70000)
      << "the room is full";
  EXPECT_TRUE(Noticed("group join(s) that came by datagram"));
  const size_t full = Server->DatagramJoinsWaiting();
  // The small group's joins take the big group's places until they hold
  // as much; the member's group, with slots free, takes none.
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(datagrams.Send(JoinPacket(small, fat, CreateGUID())));
  ASSERT_TRUE(mark());
  EXPECT_EQ(Server->DatagramJoinsWaiting(), full - 10 + 10) << "each took a place";
  EXPECT_LE(Server->DatagramJoinBytesWaiting(), KO_MAX_WAITING_DATAGRAM_JOIN_BYTES);
  // The clock moves: both groups' joins are checked at their pace, the
  // small group's among them (its single join was never dropped).
  const Int64 before = Server->PasswordChecks();
  Now->fetch_add(1000);
  ASSERT_TRUE(PumpUntil([&] { return Server->PasswordChecks() >= before + 2; }));
}

// ---- guessers that go while their joins wait ----

// A hundred addresses, each answered wrong once, then each sending many
// joins and closing: every reader, thread and descriptor goes at once (each
// keeps one join, handed on), and a member's join is served first.
TEST_F(MediaServerJoinWaitThreads, GuessersThatCloseLeaveTheirReadersAtOnce) {
  constexpr int kAddresses = 100;
  SpendBurst();
  TKoListenerThread* listener = WaitForListener();
  ASSERT_NE(listener, nullptr);
  const Integer readers = listener->LiveReaders();
  const int threads = ProcessThreadCount(), fds = OpenDescriptors();
  std::vector<std::unique_ptr<TWriter>> guessers;
  for (int a = 0; a < kAddresses; ++a) {
    guessers.push_back(std::make_unique<TWriter>(Port, Loopback(a).c_str()));
    ASSERT_GE(guessers.back()->S, 0);
    ASSERT_TRUE(guessers.back()->Send(Guesses(Group, 3)));
  }
  // Each address is answered wrong once (a second of slots at a time), once
  // every guesser's first join waits (ReadersWaiting says why).
  const size_t owing = size_t(kAddresses) + KO_JOIN_CHECK_BURST;
  ASSERT_TRUE(ReadersWaiting(kAddresses));
  MoveClockUntil([&] { return Server->CheckStrikes() >= owing; }, 1000, 60000);
  ASSERT_GE(Server->CheckStrikes(), owing);
  for (auto& g : guessers) ASSERT_TRUE(g->Send(Guesses(Group, 200)));
  PumpUntil([&] { return Server->JoinsWaitingForCheck() >= size_t(kAddresses); }, std::chrono::seconds(2));
  guessers.clear();
  // The clock stands still: only their peers' leaving lets them go. They go
  // at once (within a second on an idle machine); the bound leaves room for a
  // loaded one, and is still far below the minutes their joins would wait.
  EXPECT_TRUE(PumpUntil([&] { return listener->LiveReaders() <= readers; }, std::chrono::seconds(10)));
  EXPECT_TRUE(PumpUntil([&] { return ProcessThreadCount() <= threads && OpenDescriptors() <= fds; },
                        std::chrono::seconds(10)))
      << ProcessThreadCount() << " threads, " << OpenDescriptors() << " descriptors";
  EXPECT_LE(Server->JoinsWaitingForCheck(), size_t(kAddresses)) << "one join each at most stays";

  const TGUID member = CreateGUID();
  TWriter w(Port, "127.0.0.8");
  ASSERT_TRUE(w.Send(JoinPacket(Group, kRight, member)));
  ASSERT_TRUE(PumpUntil([&] { return Server->JoinsWaitingForCheck() >= 1; }));
  const Int64 waited = MoveClockUntil([&] { return IsMember(member); }, kSlot, 60000);
  EXPECT_TRUE(IsMember(member));
  EXPECT_LE(waited, 1000) << "ms of the server's clock";
}

struct TLeaveRow {
  const char* Name;
  bool Reset;  // else an orderly close
};
void PrintTo(const TLeaveRow& R, std::ostream* Os) { *Os << R.Name; }

class MediaServerJoinWaitLeaveThreads : public MediaServerJoinWaitThreads,
                                        public ::testing::WithParamInterface<TLeaveRow> {};

// A peer that sends a join and closes while it waits keeps that join (it is
// carried out in its slot); one that resets keeps none. Either way its reader
// goes at once, and its later joins are never checked.
TEST_P(MediaServerJoinWaitLeaveThreads, PeerLeavingWhileItsJoinWaits) {
  const TLeaveRow& row = GetParam();
  SpendBurst();
  TKoListenerThread* listener = WaitForListener();
  ASSERT_NE(listener, nullptr);
  const Integer readers = listener->LiveReaders();
  const TGUID member = CreateGUID(), later = CreateGUID();
  {
    TWriter w(Port, "127.0.0.9");
    Bytes both = JoinPacket(Group, kRight, member);
    const Bytes behind = JoinPacket(Group, kRight, later);
    both.insert(both.end(), behind.begin(), behind.end());
    ASSERT_TRUE(w.Send(both));
    ASSERT_TRUE(PumpUntil([&] { return Server->JoinsWaitingForCheck() == 1; }));
    if (row.Reset) {
      const linger abort{1, 0};
      ASSERT_EQ(::setsockopt(w.S, SOL_SOCKET, SO_LINGER, &abort, sizeof abort), 0);
    }
  }
  EXPECT_TRUE(PumpUntil([&] { return listener->LiveReaders() <= readers; }, std::chrono::seconds(2)))
      << "its reader goes while the clock stands still";
  EXPECT_EQ(Server->JoinsWaitingForCheck(), row.Reset ? 0u : 1u);
  const Int64 checks = Server->PasswordChecks();
  MoveClockUntil([&] { return IsMember(member); }, kSlot, 2000);
  PumpUntil([] { return false; }, std::chrono::milliseconds(100));
  EXPECT_EQ(IsMember(member), !row.Reset);
  EXPECT_FALSE(IsMember(later)) << "the join behind it is never checked";
  EXPECT_EQ(Server->PasswordChecks(), checks + (row.Reset ? 0 : 1));
}

INSTANTIATE_TEST_SUITE_P(Joins, MediaServerJoinWaitLeaveThreads,
                         ::testing::Values(TLeaveRow{"Closes", false}, TLeaveRow{"Resets", true}),
                         [](const auto& I) { return std::string(I.param.Name); });

// ---- a member beside guessing addresses ----

// Once each of a hundred guessing addresses has had a wrong answer, each of
// a member's joins is served within a second of the server's clock: the
// holders never answered wrong go first, the guessers' turns come later and
// later, and the group's pace stays ten checks a second.
TEST_F(MediaServerJoinWaitThreads, MemberServedFirstBesideHundredGuessers) {
  constexpr int kAddresses = 100, kJoins = 5;
  std::vector<std::unique_ptr<TWriter>> guessers;
  for (int a = 0; a < kAddresses; ++a) {
    guessers.push_back(std::make_unique<TWriter>(Port, Loopback(a).c_str()));
    ASSERT_TRUE(guessers.back()->Send(Guesses(Group, 50)));
  }
  ASSERT_TRUE(ReadersWaiting(kAddresses));
  MoveClockUntil([&] { return Server->CheckStrikes() >= size_t(kAddresses); }, 1000, 60000);
  ASSERT_GE(Server->CheckStrikes(), size_t(kAddresses));

  const TGUID member = CreateGUID();
  TPoller memberCmd(Port, member, "127.0.0.8");
  ASSERT_EQ(memberCmd.Poll("CDGET").Marker, "hmSN");
  TWriter w(Port, "127.0.0.8");
  const Int64 start = Now->load(), startChecks = Server->PasswordChecks();
  for (int j = 0; j < kJoins; ++j) {
    ASSERT_TRUE(w.Send(JoinPacket(Group, kRight, member)));
    bool answered = false;
    const Int64 waited = MoveClockUntil(
        [&] {
          for (const auto& c : AllCmds(memberCmd.Poll("CDGET").Entries))
            if (c->Cmd() == "KoS_RESULT_GROUP_JOIN") answered = c->GetAsBooleanSafe("Access", false);
          return answered;
        },
        kSlot, 60000);
    EXPECT_TRUE(answered) << j;
    EXPECT_LE(waited, 1000) << "join " << j << ": ms of the server's clock";
  }
  const Int64 span = Now->load() - start;
  EXPECT_LE(Server->PasswordChecks() - startChecks, KO_JOIN_CHECK_BURST + span / kSlot + 1)
      << "the pace stays, right or wrong";
}

// ---- a group whose only member leaves while guesses wait ----

// The owner's relay ends while guesses wait for the group's check: the group
// keeps its password and owner, no guess makes it anew, and the owner's
// right password is let in again.
TEST_F(MediaServerJoinWaitThreads, GroupKeepsItsPasswordWhileGuessesWait) {
  Server->SetRelayIdleTime(1000);
  SpendBurst();
  std::vector<std::unique_ptr<TWriter>> guessers;
  std::vector<TGUID> guesses;
  for (int a = 0; a < 40; ++a) {
    guessers.push_back(std::make_unique<TWriter>(Port, Loopback(a).c_str()));
    const TGUID g = CreateGUID();
    guesses.push_back(g);
    ASSERT_TRUE(guessers.back()->Send(JoinPacket(Group, "guess", g)));
  }
  ASSERT_TRUE(PumpUntil([&] { return Server->JoinsWaitingForCheck() == guessers.size(); }));
  // The owner's relay ends: the group's only member leaves.
  OwnerCmd.reset();
  Now->fetch_add(Int64(Server->RelayIdleTime()) + 1000);
  ASSERT_TRUE(PumpUntil([&] { return !IsMember(Owner); }, std::chrono::seconds(10)));
  ASSERT_GT(Server->JoinsWaitingForCheck(), 0u) << "guesses still wait";
  auto expectKept = [&](const char* When) {
    ASSERT_GE(Server->GroupCount(), 1) << When;
    bool isNew = false;
    const TKoMediaServerGroupItem g = Server->GetGroupGUID(Group, isNew);
    ASSERT_FALSE(isNew) << When << ": the group went";
    ASSERT_TRUE(g.Password) << When;
    EXPECT_EQ(*g.Password, kRight) << When;
    ASSERT_TRUE(g.Owner) << When;
    EXPECT_EQ(*g.Owner, Owner) << When;
    for (const TGUID& u : guesses) EXPECT_FALSE(g.Contains(u)) << When;
  };
  expectKept("its member gone");
  // A few more guesses are checked: none makes the group anew.
  const Int64 checks = Server->PasswordChecks();
  MoveClockUntil([&] { return Server->PasswordChecks() >= checks + 5; }, kSlot, 5000);
  expectKept("guesses checked");

  // The owner comes back, polling its command channel, and joins again
  // while guesses wait: its right password is let in.
  TPoller ownerCmd(Port, Owner, "127.0.0.5");
  ASSERT_EQ(ownerCmd.Poll("CDGET").Marker, "hmSN");
  TWriter w(Port, "127.0.0.5");
  ASSERT_TRUE(w.Send(JoinPacket(Group, kRight, Owner)));
  // In turn with the guessers not yet answered wrong.
  MoveClockUntil([&] { return IsMember(Owner); }, kSlot, 10000);
  EXPECT_TRUE(IsMember(Owner));
  expectKept("its member back");
}

// ---- what a waiting reader holds of the unfinished budget ----

// A reader's first reads take 16 KiB: the budget is scaled to what such
// reads hold (six of them).
constexpr Int64 kSmallBudget = 6 * 16384;

class MediaServerJoinWaitBudgetThreads : public MediaServerJoinWaitThreads {
protected:
  MediaServerJoinWaitBudgetThreads() { Budget = kSmallBudget; }
};

// Of a packet announced Whole bytes long, its header and the first Part
// bytes of its content.
Bytes PartOfPacket(const TGUID& From, Int64 Whole, Int64 Part, uint8_t Fill) {
  TPacketDesc d;
  d.From = From;
  Bytes p = MakePacket(d, Bytes(size_t(Whole), Fill));
  p.resize(p.size() - size_t(Whole - Part));
  return p;
}

// Ten connections of one address each send a wrong join followed by 600 KB
// of a packet that never completes, while the group's slots are spent: what
// their reads brought beside the joins is counted while they wait, and past
// the budget they are closed for it.
TEST_F(MediaServerJoinWaitBudgetThreads, WaitingReadersCountWhatTheyHold) {
  constexpr int kStrangers = 10;
  KeepNotices();
  TKoListenerThread* listener = WaitForListener();
  ASSERT_NE(listener, nullptr);
  SpendBurst();
  std::vector<std::unique_ptr<TWriter>> strangers;
  for (int i = 0; i < kStrangers; ++i) {
    strangers.push_back(std::make_unique<TWriter>(Port, "127.0.0.20"));
    Bytes b = JoinPacket(Group, "0000", CreateGUID());
    const Bytes rest = PartOfPacket(CreateGUID(), 700000, 600000, uint8_t(i));
    b.insert(b.end(), rest.begin(), rest.end());
    // The rest stays in the socket's buffer: the reader reads no more.
    (void)::send(strangers.back()->S, b.data(), b.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  }
  size_t closed = 0;
  EXPECT_TRUE(PumpUntil([&] {
    closed = 0;
    for (auto& s : strangers) closed += PeerClosed(s->S);
    return closed + Server->JoinsWaitingForCheck() == size_t(kStrangers) && closed >= 1;
  })) << closed
      << " closed, " << Server->JoinsWaitingForCheck() << " waiting";
  EXPECT_GT(listener->UnfinishedBytes(), 0) << "the waiting readers' bytes are counted";
  EXPECT_LE(listener->UnfinishedBytes(), kSmallBudget);
  EXPECT_TRUE(Noticed("bytes of unfinished packets"));
  // They reset (what they still had to send holds back an orderly close):
  // their readers go, and what they held with them.
  // A reader may see the reset after the ledger has let go of its bytes, so
  // both are waited for; the held clock grants no check meanwhile.
  const Int64 checks = Server->PasswordChecks();
  const linger abort{1, 0};
  for (auto& s : strangers) (void)::setsockopt(s->S, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  strangers.clear();
  EXPECT_TRUE(PumpUntil([&] { return listener->UnfinishedBytes() == 0 && Server->JoinsWaitingForCheck() == 0; }))
      << listener->UnfinishedBytes() << " bytes held, " << Server->JoinsWaitingForCheck() << " joins waiting";
  EXPECT_EQ(Server->PasswordChecks(), checks) << "a reset peer's joins go unchecked";
}

// A sender's 40 KB frame completes in the read that also brings its join,
// which then waits. The connection holds nothing: however long it waits, and
// whoever passes the budget meanwhile, it is never closed for it.
TEST_F(MediaServerJoinWaitBudgetThreads, ReaderWaitingAfterAFrameIsNeverClosedForIt) {
  constexpr Int64 kFrame = 40000;
  TKoListenerThread* listener = WaitForListener();
  ASSERT_NE(listener, nullptr);
  SpendBurst();
  const TGUID s = CreateGUID(), r = CreateGUID();
  TPoller rv(Port, r, "127.0.0.22");
  ASSERT_EQ(rv.Poll("VDGET").Marker, "hmSN");
  TWriter sender(Port, "127.0.0.22");
  ASSERT_TRUE(sender.Send(CmdPacket(*MakeCmd("KoS_ADD_SENDER_USER", {{"GUIDUser", GUIDToStringA(r)}}), s)));
  TPacketDesc d;
  d.From = s;
  d.To = r;
  const Bytes frame = MakePacket(d, Pattern(kFrame, 3));
  const size_t cut = frame.size() - 10000;
  ASSERT_TRUE(sender.Send(Bytes(frame.begin(), frame.begin() + ptrdiff_t(cut))));
  ASSERT_TRUE(PumpUntil([&] { return listener->UnfinishedBytes() >= Int64(cut) - 100; }));
  Bytes rest(frame.begin() + ptrdiff_t(cut), frame.end());
  const Bytes join = JoinPacket(Group, kRight, s);
  rest.insert(rest.end(), join.begin(), join.end());
  ASSERT_TRUE(sender.Send(rest));
  ASSERT_EQ(rv.PollUntilData("VDGET").size(), 1u) << "the frame went through";
  ASSERT_TRUE(PumpUntil([&] { return Server->JoinsWaitingForCheck() == 1; }));
  EXPECT_TRUE(PumpUntil([&] { return listener->UnfinishedBytes() == 0; })) << "it holds nothing";
  // Past the pace's window its old report would read as receiving nothing.
  PumpUntil([] { return false; }, std::chrono::milliseconds(2100));
  for (int i = 0; i < 3; ++i) {
    TWriter stranger(Port, "127.0.0.23");
    ASSERT_TRUE(stranger.Send(PartOfPacket(CreateGUID(), 200000, 100000, 1)));
    EXPECT_TRUE(PumpUntil([&] { return PeerClosed(stranger.S); })) << "the stranger passed the budget";
  }
  EXPECT_FALSE(PeerClosed(sender.S));
  MoveClockUntil([&] { return IsMember(s); }, kSlot, 2000);
  EXPECT_TRUE(IsMember(s)) << "its join was carried out";
  EXPECT_FALSE(PeerClosed(sender.S));
}

}  // namespace
}  // namespace kelvora::test
