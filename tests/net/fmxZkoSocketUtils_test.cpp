/*
 * Checks the socket helpers against real connections, and the rules that decide which connections
 * a full listener keeps. The first tests send bytes through a connected pair and look at return
 * values, stream positions and exact wire layouts. The later ones are tables without sockets:
 * KoxPoolAdmit picks who gives way, TKoPoolTurns remembers the place of a closed connection for
 * its reconnect, and the max-min functions divide room among holders. Pool and turn cases pass the
 * time in as a plain number, so they do not depend on the clock.
 */
#include "net/fmxZkoSocketUtils.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "net/loopback.h"
#include "rtl/Streams.h"

namespace kelvora {
namespace {

using test::Pair;

std::string Bytes(TMemoryStream& S) {
  return std::string(static_cast<const char*>(S.Memory()), static_cast<size_t>(S.Size()));
}

// A listener whose process is out of descriptors sees a connection waiting
// that it cannot take: each pass waits a moment instead of spinning on the
// socket that stays readable. In a child, whose descriptor limit is brought
// down to those it holds.
TEST(KoxAcceptWaiting, OutOfDescriptorsWaitsBeforeTheNextPass) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = test::LoopbackAddr(0);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len), 0);
  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // This succeeds although nobody accepts: the system completes the connection into the listener's
  // queue, where it stays and keeps the listener readable.
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // The lowered limit would starve the rest of the test process of descriptors, so it is set in a
  // child, which reports through its exit code.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The lowest free descriptor is the limit: no new one can be had.
    const int lowest = ::dup(listener);
    ::close(lowest);
    // The limit is one above the highest number a new descriptor may get. All numbers below the
    // lowest free one are in use, so a limit equal to it makes accept fail while those already
    // open go on working.
    const rlimit l{rlim_t(lowest), rlim_t(lowest)};
    if (::setrlimit(RLIMIT_NOFILE, &l) != 0) ::_exit(3);
    int served = 0;
    const auto from = std::chrono::steady_clock::now();
    // Three passes have to take at least 250 ms together. Returning at once from the failed accept
    // would finish them in far less and give exit code 1.
    for (int pass = 0; pass < 3; ++pass)
      KoxAcceptWaiting(
          listener, [] { return false; }, [&](TKoSocket, const sockaddr_in&) { ++served; });
    const auto took = std::chrono::steady_clock::now() - from;
    ::_exit(served != 0 ? 2 : took < std::chrono::milliseconds(250) ? 1 : 0);
  }
  int status = 0;
  // The child leaves with _exit, so it never runs the remaining tests or the exit handlers copied
  // from the parent. The parent turns its code into the verdict.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: three passes did not wait; 2: a connection was taken; 3: no limit";
  ::close(client);
  ::close(listener);
}

TEST(KoxRecvNonBlock, WithoutWaitAllReturnsWhatCame) {
  Pair p;
  ASSERT_TRUE(test::SendAll(p.server, "abc"));
  // The zeroed buffer ends the three received letters with a null, which the string comparison
  // below needs.
  char buf[16] = {};
  TKoSocket s = p.client;
  // 16 bytes are asked for with a long time-out, yet the call comes back with the 3 that arrived
  // instead of waiting for the rest.
  EXPECT_EQ(KoxRecvNonBlock(s, buf, 16, 10000, false), 3);
  EXPECT_STREQ(buf, "abc");
  EXPECT_EQ(::fcntl(p.client, F_GETFL) & O_NONBLOCK, 0);  // still blocking
}

TEST(KoxRecvNonBlock, WithWaitAllJoinsPartsInOrder) {
  Pair p;
  std::thread sender([&] {
    test::SendAll(p.server, "0123456789");
    // The pause makes it likely that the first 10 bytes are read alone, so the other 6 must be
    // stored behind them at offset 10 and not over them.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    test::SendAll(p.server, "abcdef");
  });
  char buf[16] = {};
  TKoSocket s = p.client;
  EXPECT_EQ(KoxRecvNonBlock(s, buf, 16, 10000, true), 16);
  sender.join();
  EXPECT_EQ(std::string(buf, 16), "0123456789abcdef");
}

TEST(KoxRecvNonBlock, ClosedPeerGivesZeroAfterTheTimeOutAndBadSocketMinusOne) {
  Pair p;
  ::close(p.server);
  // The number is cleared because the system may give a closed descriptor's number to another file
  // or socket.
  p.server = -1;
  char buf[4];
  TKoSocket s = p.client;
  EXPECT_EQ(KoxRecvNonBlock(s, buf, 4, 100, true), 0);
  // An invalid descriptor is told apart from a connection that ended: the first gives
  // KO_SOCKET_ERROR, the second 0.
  TKoSocket bad = -1;
  EXPECT_EQ(KoxRecvNonBlock(bad, buf, 4, 100, true), KO_SOCKET_ERROR);
}

TEST(KoxRecvNonBlock, SilentPeerGivesZero) {
  Pair p;
  char buf[4];
  TKoSocket s = p.client;
  // An open but silent peer gives 0 just as the closed one does above, so a caller cannot tell the
  // two apart by this result.
  EXPECT_EQ(KoxRecvNonBlock(s, buf, 4, 50, false), 0);
}

TEST(KoxReadFromSocket, ReadsAtPositionAndMirrorsIntoCopy) {
  Pair p;
  ASSERT_TRUE(test::SendAll(p.server, "WXYZ"));
  TMemoryStream stream, copy;
  copy.WriteBuffer("old", 3);
  // The copy stands at its start, yet the received bytes must come after "old": mirroring appends
  // at the end wherever the position was.
  copy.SetPosition(0);
  stream.WriteBuffer("ab", 2);
  // The size given is that of the whole stream, not the number of bytes to read: 6 with a position
  // of 2 leaves 6 - 2 = 4 to receive.
  EXPECT_EQ(KoxReadFromSocket(p.client, &stream, true, 2, 0, false, 6, &copy), 4);
  EXPECT_EQ(Bytes(stream), "abWXYZ");
  EXPECT_EQ(Bytes(copy), "oldWXYZ");

  // The stream keeps the size asked for, whatever came.
  ASSERT_TRUE(test::SendAll(p.server, "Q"));
  // Four bytes would fit between position 6 and size 10 but one came. The result counts that byte,
  // while the size alone does not show how much was received.
  EXPECT_EQ(KoxReadFromSocket(p.client, &stream, false, 6, 5000, false, 10, nullptr), 1);
  EXPECT_EQ(stream.Size(), 10);
  EXPECT_EQ(static_cast<const char*>(stream.Memory())[6], 'Q');
}

TEST(KoxReadFromSocket, PositionPastTheSizeReadsNothing) {
  Pair p;
  ASSERT_TRUE(test::SendAll(p.server, "data"));
  TMemoryStream stream;
  // Position 8 lies beyond the 4 bytes asked for, so nothing is left to read and the result is 0,
  // but the stream has already been given its size. A negative position is an error instead.
  // Neither call may take anything off the socket, which the last read proves.
  EXPECT_EQ(KoxReadFromSocket(p.client, &stream, true, 8, 0, false, 4, nullptr), 0);
  EXPECT_EQ(stream.Size(), 4);
  EXPECT_EQ(KoxReadFromSocket(p.client, &stream, true, -1, 0, false, 4, nullptr), KO_SOCKET_ERROR);
  // The bytes are still there for the next read.
  EXPECT_EQ(KoxReadFromSocket(p.client, &stream, true, 0, 0, false, 4, nullptr), 4);
  EXPECT_EQ(Bytes(stream), "data");
}

TEST(KoxSendHeaderPack, SixtyBytesExactlyAsLaidOut) {
  Pair p;
  // The bytes within each GUID all differ, so a swapped field or a wrong byte order shows up in
  // the comparison.
  const TGUID to{0x01020304, 0x0506, 0x0708, {9, 10, 11, 12, 13, 14, 15, 16}};
  const TGUID from{0x11121314, 0x1516, 0x1718, {0x19, 0x1A, 0x1B, 0x1C, 0x1D, 0x1E, 0x1F, 0x20}};
  const TGUID group{0x21222324, 0x2526, 0x2728, {0x29, 0x2A, 0x2B, 0x2C, 0x2D, 0x2E, 0x2F, 0x30}};
  // The layout is a 4-byte tag, an 8-byte number and three GUIDs of 16 bytes: 4 + 8 + 48 = 60. The
  // number and the first three fields of a GUID go low byte first, while the last eight bytes keep
  // their order. So 0x01020304 is sent as 04 03 02 01, but 9, 10, 11 stay as they are.
  EXPECT_EQ(KoxSendHeaderPack(p.client, to, from, group, 0x0102030405060708LL), 60);
  const std::string got = test::RecvN(p.server, 60);
  std::string want = "hmHT";
  want += std::string("\x08\x07\x06\x05\x04\x03\x02\x01", 8);
  want += std::string("\x04\x03\x02\x01\x06\x05\x08\x07\x09\x0a\x0b\x0c\x0d\x0e\x0f\x10", 16);
  want += std::string("\x14\x13\x12\x11\x16\x15\x18\x17\x19\x1a\x1b\x1c\x1d\x1e\x1f\x20", 16);
  want += std::string("\x24\x23\x22\x21\x26\x25\x28\x27\x29\x2a\x2b\x2c\x2d\x2e\x2f\x30", 16);
  EXPECT_EQ(got, want);
}

TEST(KoxSendSessionPack, SixteenBytesExactlyAsLaidOut) {
  Pair p;
  // The tag comes first, then the 32-bit session and the 64-bit number, both low byte first: 4 + 4
  // + 8 = 16 bytes. The peer at the other end relies on this order.
  EXPECT_EQ(KoxSendSessionPack(p.client, 0xA1B2C3D4u, 0x1122334455667788LL, "hmSB"), 16);
  EXPECT_EQ(test::RecvN(p.server, 16),
            std::string("hmSB\xd4\xc3\xb2\xa1\x88\x77\x66\x55\x44\x33\x22\x11", 16));
  // A negative socket has to give the error value, not a count of bytes.
  EXPECT_EQ(KoxSendSessionPack(-1, 1, 0, "hmSN"), KO_SOCKET_ERROR);
}

struct HeadCase {
  const char* name;
  std::string inStream;  // bytes already received
  std::string onSocket;  // bytes the peer sends afterwards
  bool want;
  // A recognised head leaves the position just behind its blank line, where packet bytes may
  // follow. Otherwise it is 0, so that the same bytes can be read again from the start as
  // something else.
  int64_t position;  // where the stream stands afterwards
  // The test framework finds this by its name and prints the case's name instead of the raw bytes
  // of the struct.
  friend void PrintTo(const HeadCase& c, std::ostream* os) { *os << c.name; }
};

class KoxIsHttpRequestTable : public ::testing::TestWithParam<HeadCase> {};

TEST_P(KoxIsHttpRequestTable, RecognisesHeads) {
  const HeadCase& c = GetParam();
  Pair p;
  if (!c.onSocket.empty()) {
    ASSERT_TRUE(test::SendAll(p.server, c.onSocket));
  }
  ::shutdown(p.server, SHUT_WR);  // nothing more will come
  TMemoryStream stream;
  stream.WriteBuffer(c.inStream.data(), static_cast<int64_t>(c.inStream.size()));
  // The stream stands at its end, as it does after receiving, so the function has to go back to
  // the first byte by itself to see the method.
  stream.SetPosition(static_cast<int64_t>(c.inStream.size()));
  EXPECT_EQ(KoxIsHttpRequest(p.client, &stream, true, 5000, nullptr), c.want);
  EXPECT_EQ(stream.Position(), c.position);
}

// This head is 33 bytes long: 22 for the request line, 9 for the host line and 2 for the blank
// line. With packet bytes behind it the position must still be 33.
const std::string kGetHead = "GET /stream HTTP/1.1\r\nHost: a\r\n\r\n";

// The cases cover how much of the head is already in the stream. In the POST case 18 bytes are
// there and 21 more come from the socket, so the position ends at 39 and "mdBD" is no part of the
// head. The last head is complete with its 2118 bytes and is still refused, because its length
// alone passes the limit. Method names count in capitals only.
INSTANTIATE_TEST_SUITE_P(
    Heads, KoxIsHttpRequestTable,
    ::testing::Values(
        HeadCase{"TwoLetters", "GE", "", false, 0},
        HeadCase{"LowerCase", "get / HTTP/1.1\r\n\r\n", "", false, 0},
        HeadCase{"GetWithPacketBytes", kGetHead + "mdBD\x01", "", true,
                 static_cast<int64_t>(kGetHead.size())},
        HeadCase{"PostCompletedFromSocket", "POST /x HTTP/1.1\r\n", "Content-Length: 0\r\n\r\nmdBD", true,
                 static_cast<int64_t>(std::string("POST /x HTTP/1.1\r\nContent-Length: 0\r\n\r\n").size())},
        HeadCase{"Connect", "CONNECT", " host:80 HTTP/1.1\r\n\r\n", true,
                 static_cast<int64_t>(std::string("CONNECT host:80 HTTP/1.1\r\n\r\n").size())},
        HeadCase{"PeerClosesBeforeTheBlankLine", "GET / HTTP/1.1\r\n", "Host: a\r\n", false, 0},
        HeadCase{"HeadLongerThanTheLimit", "GET /" + std::string(2100, 'a') + " HTTP/1.1\r\n\r\n", "", false,
                 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(KoxIsHttpRequest, HeadSplitOverSeveralSends) {
  Pair p;
  std::thread sender([&] {
    // The breaks fall inside the version, between the two characters of a line end and inside the
    // blank line. The search for the end of the head must therefore work across reads and not
    // within one received piece.
    for (const char* part : {" /a HT", "TP/1.1\r", "\nHost: b\r\n", "\r", "\nXYZ"}) {
      test::SendAll(p.server, part);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  TMemoryStream stream, copy;
  stream.WriteBuffer("GET", 3);
  EXPECT_TRUE(KoxIsHttpRequest(p.client, &stream, false, 10000, &copy));
  sender.join();
  // 17 bytes of request line, 9 of host line and 2 of blank line make 28. "XYZ" came in the same
  // send as the final line feed but stays on the socket for the next reader. The copy lacks "GET",
  // since that was in the stream before the call.
  EXPECT_EQ(stream.Position(), 28);
  EXPECT_EQ(Bytes(stream), "GET /a HTTP/1.1\r\nHost: b\r\n\r\n");  // nothing past the head is taken
  EXPECT_EQ(Bytes(copy), " /a HTTP/1.1\r\nHost: b\r\n\r\n");
}

TEST(KoxIsHttpRequest, PeerThatNeverFinishesItsHeadEndsAfterTheTimeOut) {
  // Both modes are run because a plain blocking read would wait without end here: the peer keeps
  // the connection open and sends nothing more. The 200 ms have to end the wait either way.
  for (bool blocking : {true, false}) {
    SCOPED_TRACE(blocking);
    Pair p;
    ASSERT_TRUE(test::SendAll(p.server, "Host: c\r\n"));  // and then silence, connection open
    TMemoryStream stream;
    stream.WriteBuffer("GET / HTTP/1.1\r\n", 16);
    EXPECT_FALSE(KoxIsHttpRequest(p.client, &stream, blocking, 200, nullptr));
    EXPECT_EQ(stream.Position(), 0);
  }
}

// ---- a listener's pool ----

// 127.0.0.N in network order.
uint32_t Peer(uint8_t N) { return htonl(0x7F000000u | N); }

// A member from 127.0.0.N, accepted at Since, its last valid packet at
// LastValid (0: none yet), the longest time-out of its kinds TimeOut (0:
// none set), its place counting from Turn at a tie (-1: Since).
TKoPoolMember Member(uint8_t N, Int64 Since, Int64 LastValid, Int64 TimeOut = 0, Int64 Turn = -1) {
  // Turn falls back to Since, so a connection that inherited nothing has its place from the moment
  // it was accepted. Member(1, 900, 980, 0, 120) was accepted at 900 but holds the place of 120.
  return {Peer(N), Since, LastValid, TimeOut, Turn < 0 ? Since : Turn};
}

struct TPoolCase {
  const char* name;
  // Zero switches a bound off: with both at 0 even the address that already holds three
  // connections gets a fourth.
  Integer max, perAddress;
  // The position in this list is the member's identity; victim below refers to it.
  std::vector<TKoPoolMember> held;
  uint8_t from;  // the newcomer's 127.0.0.N
  TKoPoolVerdict want;
  int victim;       // on Replace: the member asked to go
  const char* why;  // a part of the reason (Replace and Refuse)
  // At 1000 no member can have been silent for the default 15 seconds, so one that has sent
  // something valid counts as serving unless it has a shorter time-out of its own. Cases that need
  // long silences set a later time.
  Int64 now = 1000;
  friend void PrintTo(const TPoolCase& c, std::ostream* os) { *os << c.name; }
};

struct TPoolOwner {
  // Evict only records the request, so the test can see who was asked to go without closing
  // anything.
  bool Asked = false;
  void Evict() { Asked = true; }
};

class KoxPoolVerdictTable : public ::testing::TestWithParam<TPoolCase> {};

TEST_P(KoxPoolVerdictTable, DecidesWhoGivesWay) {
  const TPoolCase& c = GetParam();
  std::vector<TPoolOwner> owners(c.held.size());
  std::vector<TPoolOwner*> who;
  // KoxPoolAdmit matches held[i] with who[i], so both lists need the same order and length. The
  // pointers stay valid because owners has its final size before they are taken.
  for (TPoolOwner& o : owners) who.push_back(&o);
  std::string why;
  // The address's own share is looked at before the pool's bound. An address past its share can
  // replace only one of its own connections, even when the pool is full and others are idler. The
  // call itself asks the chosen one to go and fills in the reason.
  EXPECT_EQ(KoxPoolAdmit(c.held, who, Peer(c.from), c.max, c.perAddress, c.now, why), c.want);
  // Every owner is checked, not just the victim, so asking a second one or asking anyone on a
  // refusal fails too.
  for (size_t i = 0; i < owners.size(); ++i)
    EXPECT_EQ(owners[i].Asked, c.want == TKoPoolVerdict::Replace && int(i) == c.victim) << i;
  if (c.want == TKoPoolVerdict::Take)
    EXPECT_EQ(why, "");
  else
    EXPECT_NE(why.find(c.why), std::string::npos) << why;
}

// A silence equal to the time-out still serves: at 21000 a last packet at 6000 is 15000 old and
// stays, one at 5999 goes. In a full pool an address gives way only if it holds more than the
// newcomer's would with this one, so 3 against 2 refuses and 3 against 1 replaces. When tied
// addresses all serve, the latest turn within each address is compared. With 120, 310 and 305 the
// address at 310 gives way, and of its connections the one with the oldest valid packet goes.
INSTANTIATE_TEST_SUITE_P(
    Pool, KoxPoolVerdictTable,
    ::testing::Values(
        TPoolCase{"RoomLeft", 4, 2, {Member(1, 10, 20), Member(2, 10, 0)}, 3, TKoPoolVerdict::Take, -1, ""},
        TPoolCase{"NoBounds",
                  0,
                  0,
                  {Member(1, 1, 0), Member(1, 2, 0), Member(1, 3, 0)},
                  1,
                  TKoPoolVerdict::Take,
                  -1,
                  ""},
        TPoolCase{
            "BelowItsShare", 10, 3, {Member(1, 1, 0), Member(1, 2, 0)}, 1, TKoPoolVerdict::Take, -1, ""},
        // Past its share the address gives up its own, first one that has
        // delivered nothing, however new, before others' idler ones.
        TPoolCase{"PastItsShareOneThatDeliveredNothingGoesHoweverNew",
                  10,
                  3,
                  {Member(1, 10, 100), Member(1, 20, 500), Member(1, 900, 0), Member(2, 5, 0)},
                  1,
                  TKoPoolVerdict::Replace,
                  2,
                  "127.0.0.1 holds its share of 3 connections"},
        // Of those silent past their time-out (15 s where none is set), the
        // one whose last valid packet is oldest.
        TPoolCase{"PastItsShareOfThoseSilentPastTheirTimeOutTheOldestLastValidGoes",
                  10,
                  3,
                  {Member(1, 10, 300), Member(1, 20, 100), Member(1, 30, 200), Member(2, 5, 0)},
                  1,
                  TKoPoolVerdict::Replace,
                  1,
                  "holds its share",
                  20000},
        // A connection that serves is never pushed out by a newcomer of its
        // own address, however long ago or seldom it sent: the newcomer is
        // refused.
        TPoolCase{"PastItsShareAllServingTheNewcomerIsRefused",
                  10,
                  3,
                  {Member(1, 10, 100), Member(1, 20, 980), Member(1, 30, 990), Member(2, 5, 0)},
                  1,
                  TKoPoolVerdict::Refuse,
                  -1,
                  "127.0.0.1 holds its share of 3 connections and each of them serves",
                  3000},
        TPoolCase{"PastItsShareQuietForItsKindsLongTimeOutStillServes",
                  10,
                  2,
                  {Member(1, 10, 1000, 60000), Member(1, 20, 19000, 1000)},
                  1,
                  TKoPoolVerdict::Replace,
                  1,
                  "it gave up an idle connection (nothing valid within its time-out)",
                  21000},
        TPoolCase{"PastItsShareFifteenSecondsWhereNoTimeOutIsSet",
                  10,
                  2,
                  {Member(1, 10, 6000), Member(1, 20, 5999)},
                  1,
                  TKoPoolVerdict::Replace,
                  1,
                  "holds its share",
                  21000},
        TPoolCase{"PastItsShareServingWithinFifteenSecondsRefuses",
                  10,
                  2,
                  {Member(1, 10, 6000), Member(1, 20, 6001)},
                  1,
                  TKoPoolVerdict::Refuse,
                  -1,
                  "each of them serves",
                  21000},
        TPoolCase{"OfThoseThatDeliveredNothingTheOldestFirst",
                  10,
                  3,
                  {Member(1, 50, 0), Member(1, 20, 0), Member(1, 10, 15)},
                  1,
                  TKoPoolVerdict::Replace,
                  1,
                  "holds its share"},
        TPoolCase{"PastItsShareInAFullPoolStillItsOwn",
                  5,
                  2,
                  {Member(2, 1, 0), Member(2, 2, 0), Member(3, 3, 0), Member(1, 4, 40), Member(1, 5, 30)},
                  1,
                  TKoPoolVerdict::Replace,
                  4,
                  "127.0.0.1 holds its share of 2",
                  16000},
        TPoolCase{"PastItsShareInAFullPoolServingRefusesAndSparesTheOthersIdle",
                  5,
                  2,
                  {Member(2, 1, 0), Member(2, 2, 0), Member(3, 3, 0), Member(1, 4, 40), Member(1, 5, 30)},
                  1,
                  TKoPoolVerdict::Refuse,
                  -1,
                  "127.0.0.1 holds its share of 2 connections and each of them serves"},
        // A full pool gives way only from the address holding the most.
        TPoolCase{"FullPoolTakesFromTheAddressHoldingTheMost",
                  5,
                  0,
                  {Member(1, 1, 5), Member(2, 2, 0), Member(2, 3, 50), Member(2, 4, 40), Member(3, 5, 0)},
                  4,
                  TKoPoolVerdict::Replace,
                  1,
                  "5 clients are connected already and 127.0.0.2 holds the most of them (3)"},
        TPoolCase{"FullPoolSparesAnAddressHoldingLessHoweverIdle",
                  4,
                  0,
                  {Member(1, 1, 1), Member(2, 2, 900), Member(2, 3, 800), Member(3, 4, 0)},
                  4,
                  TKoPoolVerdict::Replace,
                  2,
                  "127.0.0.2 holds the most"},
        TPoolCase{"FullPoolRefusesWhenTheNewcomersAddressHoldsTheMost",
                  3,
                  0,
                  {Member(1, 1, 0), Member(1, 2, 0), Member(2, 3, 0)},
                  1,
                  TKoPoolVerdict::Refuse,
                  -1,
                  "3 clients are connected already and no address holds more than 127.0.0.1 would with this "
                  "one (3)"},
        TPoolCase{"FullPoolRefusesWhenTheMostIsOnlyOneAhead",
                  5,
                  0,
                  {Member(1, 1, 0), Member(1, 2, 0), Member(1, 3, 0), Member(2, 4, 9), Member(2, 5, 9)},
                  2,
                  TKoPoolVerdict::Refuse,
                  -1,
                  "no address holds more than 127.0.0.2"},
        TPoolCase{"FullPoolOfOneEachRefuses",
                  3,
                  16,
                  {Member(1, 1, 0), Member(2, 2, 0), Member(3, 3, 0)},
                  4,
                  TKoPoolVerdict::Refuse,
                  -1,
                  "(1)"},
        TPoolCase{"FullPoolTwoAheadGivesWay",
                  4,
                  0,
                  {Member(1, 1, 70), Member(1, 2, 60), Member(1, 3, 80), Member(2, 4, 0)},
                  2,
                  TKoPoolVerdict::Replace,
                  1,
                  "127.0.0.1 holds the most of them (3)"},
        // Of addresses holding the most alike, the one whose connection goes
        // first gives way.
        TPoolCase{"OfTiedAddressesTheConnectionThatGoesFirst",
                  4,
                  0,
                  {Member(1, 1, 50), Member(1, 2, 60), Member(2, 3, 70), Member(2, 999, 0)},
                  3,
                  TKoPoolVerdict::Replace,
                  3,
                  "127.0.0.2 holds the most of them (2)"},
        // A tied address holding a connection that does not serve gives it up
        // before one that came later and serves with all it holds.
        TPoolCase{"OfTiedAddressesOneNotServingGivesWayBeforeTheLastToCome",
                  4,
                  0,
                  {Member(1, 1, 900), Member(1, 2, 0), Member(2, 100, 990), Member(2, 110, 995)},
                  3,
                  TKoPoolVerdict::Replace,
                  1,
                  "127.0.0.1 holds the most of them (2); it gave up an idle connection"},
        TPoolCase{"OfTiedAddressesOneSilentPastItsTimeOutGivesWayFirst",
                  4,
                  0,
                  {Member(1, 1, 900), Member(1, 2, 500, 200), Member(2, 100, 990), Member(2, 110, 995)},
                  3,
                  TKoPoolVerdict::Replace,
                  1,
                  "127.0.0.1 holds the most of them (2); it gave up an idle connection"},
        // When all serve, the address that reached the count it holds last
        // gives way, however often it sends and however quiet the incumbent
        // was.
        TPoolCase{"OfTiedAddressesAllServingTheLastToReachTheirCountGivesWay",
                  4,
                  0,
                  {Member(1, 1, 1000), Member(1, 2, 1010), Member(2, 100, 2999), Member(2, 110, 2998)},
                  3,
                  TKoPoolVerdict::Replace,
                  3,
                  "127.0.0.2 holds the most of them (2), the last to reach that count of those holding as "
                  "many, all serving; it gave up its idlest connection",
                  3000},
        // One connection placed before the others came dates only itself:
        // the address reached its count with its last connection.
        TPoolCase{"OfTiedAddressesAllServingOnePlacedEarlyDoesNotDateTheRest",
                  9,
                  0,
                  {Member(2, 1, 990), Member(3, 2, 990), Member(1, 100, 990), Member(1, 110, 990),
                   Member(1, 120, 990), Member(2, 300, 990), Member(2, 310, 980), Member(3, 300, 990),
                   Member(3, 305, 990)},
                  4,
                  TKoPoolVerdict::Replace,
                  6,
                  "127.0.0.2 holds the most of them (3), the last to reach that count"},
        // Holders that held all their places before the newcomer's address
        // came still win.
        TPoolCase{"OfTiedAddressesAllServingThoseThatHeldAllTheirPlacesFirstWin",
                  6,
                  0,
                  {Member(2, 1, 990), Member(2, 2, 990), Member(2, 3, 990), Member(1, 100, 990),
                   Member(1, 110, 980), Member(1, 120, 990)},
                  4,
                  TKoPoolVerdict::Replace,
                  4,
                  "127.0.0.1 holds the most of them (3), the last to reach that count"},
        // A reconnect counts from the turn it inherited, not from when it was
        // accepted.
        TPoolCase{"OfTiedAddressesAllServingAReconnectKeepsItsTurn",
                  6,
                  0,
                  {Member(1, 100, 990), Member(1, 110, 990), Member(1, 900, 980, 0, 120), Member(2, 200, 990),
                   Member(2, 210, 990), Member(2, 220, 985)},
                  4,
                  TKoPoolVerdict::Replace,
                  5,
                  "127.0.0.2 holds the most of them (3), the last to reach that count"},
        TPoolCase{"OfTiedAddressesAllServingWithoutItsTurnAReconnectComesLast",
                  6,
                  0,
                  {Member(1, 100, 990), Member(1, 110, 990), Member(1, 900, 980), Member(2, 200, 990),
                   Member(2, 210, 990), Member(2, 220, 985)},
                  4,
                  TKoPoolVerdict::Replace,
                  2,
                  "127.0.0.1 holds the most of them (3), the last to reach that count"},
        // An inherited turn decides only the order of a tie: of those that
        // delivered nothing, the one accepted first still goes first.
        TPoolCase{"OfTiedAddressesAnInheritedTurnDoesNotShieldOneNotServing",
                  4,
                  0,
                  {Member(1, 100, 990), Member(1, 500, 0, 0, 50), Member(2, 300, 0), Member(2, 310, 990)},
                  3,
                  TKoPoolVerdict::Replace,
                  2,
                  "127.0.0.2 holds the most of them (2); it gave up an idle connection"},
        // Reached alike: the higher address gives way, in any order of Held.
        TPoolCase{"OfTiedAddressesReachedAlikeTheHigherAddressGivesWay",
                  4,
                  0,
                  {Member(3, 10, 990), Member(3, 200, 990), Member(2, 100, 990), Member(2, 200, 990)},
                  4,
                  TKoPoolVerdict::Replace,
                  0,
                  "127.0.0.3 holds the most of them (2), the last to reach that count"}),
    [](const auto& info) { return std::string(info.param.name); });

// A listener's memory of the turns of connections that closed: one step
// each, a member closing at Now beside the connections its pool keeps, or a
// connection from 127.0.0.N taken at Now and the turn it gets.
struct TTurnStep {
  // This selects which fields count: a leaving step uses Left, Live and Heir, a taking step uses
  // From and Want. Now is used by both.
  bool Leaves;
  TKoPoolMember Left;  // when Leaves
  uint8_t From;        // when not
  Int64 Now;
  // A value equal to Now means that nothing was remembered for the address; an earlier one is an
  // inherited turn.
  Int64 Want = 0;  // the turn taken
  std::vector<TKoPoolMember> Live = {};
  // An index into Live, or -1 when no open connection qualifies and the turn is kept in memory
  // instead.
  Integer Heir = -1;  // the one of Live that takes the turn that left
};

// With no connections beside it, the turn can only be remembered or dropped, so the expected heir
// stays at -1.
TTurnStep Leaves(const TKoPoolMember& M, Int64 Now) { return {true, M, 0, Now}; }
TTurnStep LeavesBeside(const TKoPoolMember& M, Int64 Now, std::vector<TKoPoolMember> Live, Integer Heir) {
  return {true, M, 0, Now, 0, std::move(Live), Heir};
}
TTurnStep Takes(uint8_t N, Int64 Now, Int64 Want) { return {false, {}, N, Now, Want}; }

struct TTurnsCase {
  const char* name;
  Integer max, perAddress;
  std::vector<TTurnStep> steps;
  // Counted after the last step, so a case also fails when a turn stays behind that should have
  // been handed out, dropped or forgotten.
  size_t left;  // turns remembered at the end
  friend void PrintTo(const TTurnsCase& c, std::ostream* os) { *os << c.name; }
};

class KoxPoolTurnsTable : public ::testing::TestWithParam<TTurnsCase> {};

TEST_P(KoxPoolTurnsTable, AReconnectKeepsOnlyItsOwnTurn) {
  const TTurnsCase& c = GetParam();
  // One memory goes through all the steps of a case, so what each step expects depends on those
  // before it and their order matters.
  TKoPoolTurns turns;
  for (size_t i = 0; i < c.steps.size(); ++i) {
    const TTurnStep& step = c.steps[i];
    // Left first looks for an heir among the open connections of the same address, one with a
    // later turn that was accepted within the closed one's time-out. With turn 100 closing at 1000
    // and candidates from 50, 980 and 990, the one from 990 takes it. The turn is then gone from
    // memory, so a later Take gets its own time. Without an heir the turn is remembered.
    if (step.Leaves)
      EXPECT_EQ(turns.Left(step.Left, step.Live, step.Now, c.max, c.perAddress), step.Heir) << "step " << i;
    else
      EXPECT_EQ(turns.Take(Peer(step.From), step.Now), step.Want) << "step " << i;
    // The bound must hold after every step and not just at the end. A pool bound of zero or less
    // leaves no room at all, so nothing may be remembered then.
    EXPECT_LE(turns.Size(), size_t(std::max<Integer>(c.max, 0))) << "step " << i;
  }
  EXPECT_EQ(turns.Size(), c.left);
}

// Each of Addresses addresses from 127.0.0.First on closes one serving
// connection at Now, whose turn is Now too.
std::vector<TTurnStep> ManyLeave(int Addresses, uint8_t First, Int64 Now) {
  std::vector<TTurnStep> steps;
  // Accepting, last packet and closing share one moment, so each member still serves as it closes
  // and leaves a turn. Addresses and times rise by one per step. First + i has to stay within a
  // byte: 200 addresses from 2 on end at 201, while more than 254 would wrap onto numbers used
  // before.
  for (int i = 0; i < Addresses; ++i)
    steps.push_back(Leaves(Member(uint8_t(First + i), Now + i, Now + i), Now + i));
  return steps;
}

std::vector<TTurnStep> Then(std::vector<TTurnStep> A, const std::vector<TTurnStep>& B) {
  // Steps run in the order they are joined, which lets a generated crowd stand between one that
  // left earlier and the checks that follow.
  A.insert(A.end(), B.begin(), B.end());
  return A;
}

// A turn left at 1000 with a time-out of 500 is still handed out at 1500 and is gone at 1501. With
// a share of 2, turns 100, 300 and 200 leave 100 and 200 remembered. In a full memory of 4,
// address 1 with 100, 200 and 300 loses 300 when address 3 arrives. With 16 places and 201
// leavers, turn 100 and the next 15 survive; taking 100 leaves 15. Expiry reaches other addresses
// too: a Take for 200 at 17000 empties a memory that held different ones.
INSTANTIATE_TEST_SUITE_P(
    Turns, KoxPoolTurnsTable,
    ::testing::Values(
        TTurnsCase{"NothingLeftCountsFromNow", 8, 4, {Takes(1, 1000, 1000)}, 0},
        TTurnsCase{"AReconnectInheritsTheTurnItsAddressLeftOnce",
                   8,
                   4,
                   {Leaves(Member(1, 100, 900), 1000), Takes(1, 1200, 100), Takes(1, 1300, 1300)},
                   0},
        TTurnsCase{"AnotherAddressNeverInheritsIt",
                   8,
                   4,
                   {Leaves(Member(1, 100, 900), 1000), Takes(2, 1100, 1100)},
                   1},
        // Remembered for the time-out of the one that closed (15 s where none
        // is set).
        TTurnsCase{"PastTheTimeOutOfTheOneThatClosedItIsForgotten",
                   8,
                   4,
                   {Leaves(Member(1, 100, 900, 500), 1000), Takes(1, 1501, 1501),
                    Leaves(Member(1, 200, 900, 500), 1000), Takes(1, 1500, 200),
                    Leaves(Member(1, 300, 900), 1000), Takes(1, 16000, 300)},
                   0},
        TTurnsCase{
            "OneThatDidNotServeAsItClosedLeavesNoTurn",
            8,
            4,
            {Leaves(Member(1, 100, 0), 1000), Leaves(Member(1, 110, 500, 200), 1000), Takes(1, 1100, 1100)},
            0},
        TTurnsCase{"TheEarliestTurnFirst",
                   8,
                   4,
                   {Leaves(Member(1, 300, 990), 1000), Leaves(Member(1, 100, 990), 1000),
                    Leaves(Member(1, 200, 990), 1000), Takes(1, 1100, 100), Takes(1, 1100, 200),
                    Takes(1, 1100, 300), Takes(1, 1100, 1100)},
                   0},
        // Closing and reopening hands the same turn on, never more of them.
        TTurnsCase{"AnInheritedTurnPassesOnAgain",
                   8,
                   4,
                   {Leaves(Member(1, 500, 990, 0, 100), 1000), Takes(1, 1100, 100),
                    Leaves(Member(1, 1100, 1150, 0, 100), 1200), Takes(1, 1300, 100), Takes(1, 1300, 1300)},
                   0},
        TTurnsCase{"AnAddressRemembersNoMoreThanItsShare",
                   10,
                   2,
                   {Leaves(Member(1, 100, 990), 1000), Leaves(Member(1, 300, 990), 1000),
                    Leaves(Member(1, 200, 990), 1000), Takes(1, 1100, 100), Takes(1, 1100, 200),
                    Takes(1, 1100, 1100)},
                   0},
        TTurnsCase{"WithoutAShareAnAddressRemembersNoMoreThanThePool",
                   2,
                   0,
                   {Leaves(Member(1, 100, 990), 1000), Leaves(Member(1, 200, 990), 1000),
                    Leaves(Member(1, 300, 990), 1000), Takes(1, 1100, 100), Takes(1, 1100, 200),
                    Takes(1, 1100, 1100)},
                   0},
        // Full: the address remembering the most gives up its latest turn.
        TTurnsCase{"FullTheAddressRememberingTheMostForgetsItsLatest",
                   4,
                   4,
                   {Leaves(Member(1, 100, 990), 1000), Leaves(Member(1, 200, 990), 1000),
                    Leaves(Member(1, 300, 990), 1000), Leaves(Member(2, 150, 990), 1000),
                    Leaves(Member(3, 400, 990), 1000), Takes(3, 1100, 400), Takes(2, 1100, 150),
                    Takes(1, 1100, 100), Takes(1, 1100, 200), Takes(1, 1100, 1100)},
                   0},
        // Many addresses closing one each after a good host's channel closed:
        // the later turns go, the good host's stays.
        TTurnsCase{"ManyAddressesDoNotPushOutAnEarlierTurn", 16, 4,
                   Then(Then({Leaves(Member(1, 100, 990), 1000)}, ManyLeave(200, 2, 1001)),
                        {Takes(1, 1300, 100), Takes(201, 1300, 1300)}),
                   15},
        // A reconnect accepted before the close was seen takes the turn at
        // once: the latest of its address's accepted within the time-out.
        TTurnsCase{
            "AReconnectAcceptedBeforeTheCloseWasSeenTakesTheTurn",
            8,
            4,
            {LeavesBeside(Member(1, 100, 990), 1000,
                          {Member(2, 950, 990), Member(1, 50, 990), Member(1, 980, 0), Member(1, 990, 0)}, 3),
             Takes(1, 1100, 1100)},
            0},
        TTurnsCase{"OnlyALaterTurnOfItsOwnAddressTakesIt",
                   8,
                   4,
                   {LeavesBeside(Member(1, 500, 990), 1000, {Member(2, 900, 990), Member(1, 100, 990)}, -1),
                    Takes(1, 1100, 500)},
                   0},
        TTurnsCase{"OneAcceptedLongerThanTheTimeOutBeforeTheCloseDoesNotTakeIt",
                   8,
                   4,
                   {LeavesBeside(Member(1, 100, 19990, 500), 20000, {Member(1, 19000, 19990)}, -1),
                    Takes(1, 20100, 100)},
                   0},
        TTurnsCase{"OneThatDidNotServeHandsNothingOn",
                   8,
                   4,
                   {LeavesBeside(Member(1, 100, 0), 1000, {Member(1, 990, 0)}, -1), Takes(1, 1100, 1100)},
                   0},
        TTurnsCase{"NoPoolBoundRemembersNothing",
                   0,
                   4,
                   {Leaves(Member(1, 100, 990), 1000), Takes(1, 1100, 1100)},
                   0},
        // Strangers that leave are forgotten within their time-out.
        TTurnsCase{"ThoseThatLeaveAreForgottenInTime", 64, 4,
                   Then(ManyLeave(100, 2, 1000), {Takes(2, 1050, 1000), Takes(200, 17000, 17000)}), 0}),
    [](const auto& info) { return std::string(info.param.name); });

struct TShareCase {
  const char* name;
  // The order matters for the result: shares come back at the same positions, so the holders need
  // not be sorted by size.
  std::vector<Int64> holds;
  Int64 room;
  // The level is the most that one holder gets. A share is the smaller of holding and level, with
  // negative holdings counted as 0. If everything fits, the level is the largest holding, as 30
  // for 10, 20 and 30.
  Int64 level;
  std::vector<Int64> shares;
  friend void PrintTo(const TShareCase& c, std::ostream* os) { *os << c.name; }
};

class KoxMaxMinShareTable : public ::testing::TestWithParam<TShareCase> {};

TEST_P(KoxMaxMinShareTable, DividesTheRoom) {
  const TShareCase& c = GetParam();
  EXPECT_EQ(KoxMaxMinLevel(c.holds, c.room), c.level);
  // The shares are computed from the same input as the level, so each row ties the two functions
  // together and a change to one alone fails.
  const std::vector<Int64> shares = KoxMaxMinShares(c.holds, c.room);
  EXPECT_EQ(shares, c.shares);
  Int64 sum = 0;
  for (Int64 s : shares) sum += s;
  // Rounding must go down, because shares that add up to more than the room would overcommit it. A
  // negative room counts as none, hence the lower bound of 0.
  EXPECT_LE(sum, std::max<Int64>(c.room, 0));
}

// For 10, 1000 and 1000 in a room of 100 the equal part is 33. The 10 is below it and is kept
// whole, and the remaining 90 are split into 45 each. For 33, 33 and 1000 the two small ones fit
// exactly and the third gets 34. Three holders of 100 get 33 each and the last unit stays unused.
INSTANTIATE_TEST_SUITE_P(
    Share, KoxMaxMinShareTable,
    ::testing::Values(TShareCase{"NobodyHoldsAnything", {}, 100, 0, {}},
                      TShareCase{"OneHolderHasTheWholeRoomWhileNobodyElseNeedsIt", {1000}, 100, 100, {100}},
                      TShareCase{"AllFitEachKeepsItsOwn", {10, 20, 30}, 100, 30, {10, 20, 30}},
                      TShareCase{"AllFitExactly", {50, 50}, 100, 50, {50, 50}},
                      TShareCase{"EqualPartsWhenAllAskMore", {90, 80, 70, 60}, 100, 25, {25, 25, 25, 25}},
                      // One holding less than an equal part keeps all of it; the rest is
                      // divided among the others.
                      TShareCase{
                          "TheSmallKeepTheirsTheRestIsDivided", {10, 1000, 1000}, 100, 45, {10, 45, 45}},
                      TShareCase{"SmallInAnyOrder", {1000, 5, 1000, 15}, 100, 40, {40, 5, 40, 15}},
                      TShareCase{"JustUnderAnEqualPartKeepsAll", {33, 33, 1000}, 100, 34, {33, 33, 34}},
                      // 140 holders just under an equal part beside one that wants more.
                      TShareCase{"ManySmallBesideOneLarge",
                                 [] {
                                   // An equal part of the room among 141 holders is 475949, just
                                   // above 475000, so the 140 keep everything they hold. The large
                                   // one wants 716800 and gets the 608864 that remain.
                                   std::vector<Int64> h(140, 475000);
                                   h.push_back(716800);
                                   return h;
                                 }(),
                                 Int64(64) << 20, (Int64(64) << 20) - 140 * 475000,
                                 [] {
                                   std::vector<Int64> s(140, 475000);
                                   // The large holder's share is the room minus what the small
                                   // ones keep, which is also the level expected above.
                                   s.push_back((Int64(64) << 20) - 140 * 475000);
                                   return s;
                                 }()},
                      TShareCase{"NoRoom", {10, 20}, 0, 0, {0, 0}},
                      TShareCase{"NegativeRoomAndHoldingsCountAsNone", {-5, 20}, -1, 0, {0, 0}},
                      TShareCase{"ARemainderIsNotHandedOut", {100, 100, 100}, 100, 33, {33, 33, 33}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kelvora
