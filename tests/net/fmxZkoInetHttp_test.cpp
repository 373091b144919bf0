/*
 * Runs the HTTP client against scripted loopback servers and feeds its parsers fixed text. A
 * request goes through InternetOpen, InternetConnect, HttpOpenRequest, HttpSendRequest and
 * HttpQueryInfo, then InternetReadFile until the body ends; InternetCloseHandle steps back one
 * level a call, so a handle with a request needs three. Fetch does the whole round where only the
 * result matters, and tests that look at handle fields make the calls themselves. Connections and
 * host limits are kept outside the handles, so the fixtures reset them before their tests. What
 * the client sent is judged from server.Requests(), which holds each head and its connection
 * number.
 */
#include "net/fmxZkoInetHttp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "foundation/fmxZkoType.h"
#include "net/fmxZkoMD5.h"
#include "net/fmxZkoURL.h"
#include "net/inet_support.h"
#include "net/scripted_server.h"

namespace kelvora {
namespace {

using test::Fetch;
using test::Reply;
using test::ScriptedServer;

// Pooled connections and host limits outlive the handle that made them, so both ends of a test
// clear them; otherwise a limit lowered by one test, or an idle connection to a server that has
// gone, could decide the result of the next.
class InetHttp : public ::testing::Test {
protected:
  void SetUp() override { KoInetResetForTests(); }
  void TearDown() override { KoInetResetForTests(); }
};

// Gives the printed digest, the text form in which Digest authentication nests one hash inside the
// next, so the tests can work out the expected response apart from the client's own calculation.
std::string Md5(const std::string& S) { return MD5Print(MD5String(S)); }

// The lines of a request head, without the final blank line.
std::string HeaderLine(const std::string& Head, const std::string& Name) { return KoHeaderValue(Head, Name); }

// A first request to a host carries no Connection line; the server's
// "Connection: Keep-Alive" asks for it on the next one.
TEST_F(InetHttp, RequestHeadIsExact) {
  // The script runs once per request, and its result says whether the connection stays open: true
  // waits for another request, false closes it. Returning c.Send(...) therefore keeps the
  // connection as long as the send worked.
  ScriptedServer server([](auto& c, const std::string&, int) {
    return c.Send(Reply("HTTP/1.1 200 OK", "Connection: Keep-Alive\r\n", "hi"));
  });
  const auto f = Fetch("127.0.0.1", server.Port(), "/cgi/snap.cgi?a=1");
  EXPECT_EQ(f.status, 200u);
  EXPECT_EQ(f.body, "hi");
  ASSERT_EQ(server.Requests().size(), 1u);
  // The head is compared as one string, so a line added, dropped or moved breaks the test.
  // Content-Length and Content-Type are there even though this GET has no body.
  EXPECT_EQ(server.Requests()[0].head,
            "GET /cgi/snap.cgi?a=1 HTTP/1.1\r\n"
            "Host: 127.0.0.1:" +
                std::to_string(server.Port()) +
                "\r\n"
                "User-Agent: KELVORA\r\n"
                "Accept: */*;q=0.1\r\n"
                "Accept-Encoding: identity\r\n"
                "Accept-Language: ru-RU,ru;q=0.9,en;q=0.8\r\n"
                "Accept-Charset: windows-1251,utf-8;q=0.7,*;q=0.7\r\n"
                "Pragma: no-cache\r\n"
                "Cache-Control: no-cache\r\n"
                "Content-Length: 0\r\n"
                "Content-Type: application/x-www-form-urlencoded\r\n"
                "\r\n");
}

TEST_F(InetHttp, HostLineIsLowerCaseAndNamesThePortUnless80) {
  // No connection is needed: CreateHeaderHTTP can build the head from the handle's fields, which
  // are filled by hand here. The handle never reaches the connected level, and KoFreeConnect
  // disposes of it directly.
  PInet h = InternetOpen("Cam/1.0", 0, nullptr, nullptr, 0);
  h->VersionProtocol = "HTTP/1.1";
  h->Query = "GET";
  h->FileName = "/";
  h->ReceiverHost = "Camera.Example";
  // Port 0 is treated like 80 and leaves the port out; 8080 has to be named, or the server would
  // take the host to mean port 80.
  for (auto [port, line] : {std::pair<Word, std::string>{8080, "Host: camera.example:8080"},
                            {80, "Host: camera.example"},
                            {0, "Host: camera.example"}}) {
    h->ReceiverPort = port;
    const std::string head = CreateHeaderHTTP(h);
    EXPECT_NE(head.find(line + "\r\n"), std::string::npos) << head;
    EXPECT_NE(head.find("User-Agent: Cam/1.0\r\n"), std::string::npos);
  }
  KoFreeConnect(h);
}

TEST(InetParsers, StatusIsTheCodeTheServerSent) {
  struct Case {
    const char* head;
    Integer status;
    const char* version;
  };
  // A status must be exactly three digits: 20 and 2000 give 0, though the version before them is
  // still reported. A protocol other than the one asked for, such as ICY, gives 0 and no version.
  // A blank line in front is skipped, and the reason text may be missing, as after 418.
  for (Case c :
       {Case{"HTTP/1.1 200 OK\r\n\r\n", 200, "HTTP/1.1"},
        Case{"HTTP/1.0 502 Bad Gateway\r\n\r\n", 502, "HTTP/1.0"},
        Case{"HTTP/1.1 418\r\n\r\n", 418, "HTTP/1.1"}, Case{"\r\nHTTP/1.1 204 No\r\n", 204, "HTTP/1.1"},
        Case{"HTTP/1.1 20 OK\r\n", 0, "HTTP/1.1"}, Case{"ICY 200 OK\r\n", 0, ""}, Case{"garbage", 0, ""},
        Case{"HTTP/1.1 2000 OK\r\n", 0, "HTTP/1.1"}, Case{"", 0, ""}}) {
    std::string version;
    EXPECT_EQ(KoParseStatusLine(c.head, "HTTP", version), c.status) << c.head;
    EXPECT_EQ(version, c.version) << c.head;
  }
  std::string version;
  // The protocol name is an argument, so the same parser serves RTSP replies.
  EXPECT_EQ(KoParseStatusLine("RTSP/1.0 454 Session Not Found\r\n", "RTSP", version), 454);
}

TEST(InetParsers, HeaderValuesAndHeadEnd) {
  const std::string head = "HTTP/1.1 200 OK\r\ncontent-length:  12 \r\nX-A: b: c\r\n\r\n";
  // Names match in any case, blanks around the value go, and only the first colon separates, so
  // X-A keeps its inner one as b: c.
  EXPECT_EQ(KoHeaderValue(head, "Content-Length"), "12");
  EXPECT_EQ(KoHeaderValue(head, "x-a"), "b: c");
  EXPECT_EQ(KoHeaderValue(head, "Missing"), "");
  EXPECT_EQ(KoFindHeadEnd(head + "body"), head.size());
  // The end is the offset just past the blank line, and bare line feeds count as well: 16 bytes of
  // status line, 5 of header and 1 for the blank line make 22. Without a blank line the result is
  // npos, not the length.
  EXPECT_EQ(KoFindHeadEnd("HTTP/1.0 200 OK\nA: b\n\nbody"), 22u);
  EXPECT_EQ(KoFindHeadEnd("HTTP/1.1 200 OK\r\nA: b\r\n"), std::string::npos);
}

TEST_F(InetHttp, HeadSplitOverManyReceivesIsReadWhole) {
  ScriptedServer server([](auto& c, const std::string&, int) {
    c.SendSplit(Reply("HTTP/1.1 200 OK", "Content-Type: text/plain\r\n", "0123456789"), 3);
    return true;
  });
  // A client that parsed the first receive alone would miss the blank line, so it has to collect
  // bytes until the head is whole and hand on those after it as body.
  const auto f = Fetch("127.0.0.1", server.Port(), "/split");
  EXPECT_TRUE(f.queried);
  EXPECT_EQ(f.status, 200u);
  EXPECT_EQ(f.body, "0123456789");
}

TEST_F(InetHttp, KeepAliveFlagsFollowTheReply) {
  struct Case {
    std::string reply;
    bool keepAlive;
    bool closeSocket;
  };
  // The two flags are independent. A 200 without a Connection line leaves both false, a 404
  // without one still sets keep-alive, HTTP/1.0 with Keep-Alive sets both, and close sets only the
  // flag to close the socket.
  const std::vector<Case> cases = {
      {Reply("HTTP/1.1 200 OK", "", "x"), false, false},
      {Reply("HTTP/1.1 200 OK", "Connection: Keep-Alive\r\n", "x"), true, false},
      {Reply("HTTP/1.1 404 Not Found", "", "x"), true, false},
      {Reply("HTTP/1.0 200 OK", "Connection: Keep-Alive\r\n", "x"), true, true},
      {Reply("HTTP/1.1 200 OK", "Connection: close\r\n", "x"), false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    KoInetResetForTests();
    ScriptedServer server([&](auto& conn, const std::string&, int) { return conn.Send(c.reply); });
    PInet h = test::OpenHandle();
    Cardinal status = 0;
    EXPECT_TRUE(test::Get(h, server.Port(), "/", status));
    EXPECT_EQ(h->isKeepAlive, c.keepAlive);
    EXPECT_EQ(h->IsCloseSocket, c.closeSocket);
    for (int i = 0; i < 3; ++i) InternetCloseHandle(h);
  }
}

TEST_F(InetHttp, BodyEndsAtItsLengthWithoutWaiting) {
  ScriptedServer server([](auto& c, const std::string&, int) {
    return c.Send(Reply("HTTP/1.1 200 OK", "Connection: Keep-Alive\r\n", "abcdef"));
  });
  PInet h = test::OpenHandle();
  h->WaitRecv = 60000;  // a wait for more would show as a hang, not as luck
  ASSERT_TRUE(InternetConnect(h, "127.0.0.1", server.Port(), nullptr, nullptr, 3));
  HttpOpenRequest(h, "GET", "/");
  ASSERT_TRUE(HttpSendRequest(h));
  Cardinal status = 0, reserved = 0;
  ASSERT_TRUE(HttpQueryInfo(h, 0, status, reserved));
  // The clock starts after the head is in, so only the reading of the body is measured. Thirty
  // seconds is half of the 60000 ms the handle would wait, enough room for a slow machine and
  // still short of one full wait.
  const auto start = std::chrono::steady_clock::now();
  bool ok = false;
  // With reads of four bytes the body comes as abcd and ef; the end after that has to come from
  // the length, since the server keeps the connection open.
  EXPECT_EQ(test::ReadAll(h, ok, 4), "abcdef");
  EXPECT_TRUE(ok);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  for (int i = 0; i < 3; ++i) InternetCloseHandle(h);
}

// ---- chunked bodies ----

std::string DecodeInBlocks(const std::string& Wire, const std::vector<size_t>& Cuts, bool& Error) {
  // One decoder goes through all blocks and keeps its place between them, as it must when a
  // receive ends inside a size line. The cuts are offsets into Wire in rising order; equal ones
  // make empty blocks.
  TKoChunkDecoder d;
  std::string out;
  size_t prev = 0;
  std::vector<size_t> cuts = Cuts;
  // The end of the text closes the last block, so an empty Cuts feeds the whole text at once.
  cuts.push_back(Wire.size());
  for (size_t cut : cuts) {
    std::string block = Wire.substr(prev, cut - prev);
    prev = cut;
    // Decoding is done in place: the data ends up at the front of the block and n says how many
    // bytes of it count. If a chunk of size 3 holding abc is cut after the a, the first block is
    // four bytes long (3, CR, LF, a) and gives n = 1.
    const size_t n = KoDecodeChunked(d, block.data(), block.size());
    out.append(block.data(), n);
  }
  Error = d.Error;
  return out;
}

TEST(InetChunked, OneChunkSplitAnywhereGivesExactlyItsData) {
  const std::string data = "abcdefghijklmnopqrstuvwxyz";
  const std::string wire = "1A\r\n" + data + "\r\n0\r\n\r\n";
  // The text is 37 bytes: 4 for the size line, 26 of data (1A in hex), 2 for the line end and 5
  // for the last chunk. Two cuts from 0 to 37 with a <= b make 741 splits, among them empty blocks
  // and cuts between CR and LF.
  for (size_t a = 0; a <= wire.size(); ++a) {
    for (size_t b = a; b <= wire.size(); ++b) {
      // Starts as the wrong answer, so the false checked below has to come from the decoder.
      bool error = true;
      EXPECT_EQ(DecodeInBlocks(wire, {a, b}, error), data) << a << "," << b;
      EXPECT_FALSE(error);
    }
  }
}

TEST(InetChunked, SeveralChunksExtensionsTrailersAndRefusals) {
  struct Case {
    std::string wire;
    std::string want;
    bool error;
  };
  // The size limit counts digits, not value: 000000003 means 3 and is still refused, with no data
  // given out. Bytes after the blank line that ends the trailers are dropped, as leftover is.
  const std::vector<Case> cases = {
      {"3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n", "abcde", false},
      {"3;name=v\r\nabc\r\n0\r\n\r\n", "abc", false},  // an extension is skipped
      {"3\r\nabc\r\n0\r\nX-Trailer: 1\r\n\r\nleftover", "abc", false},
      {"000000003\r\nabc\r\n0\r\n\r\n", "", true},  // nine digits
      {"FFFFFFFFF\r\n", "", true},
      {"<html>not chunked</html>", "<html>not chunked</html>", false},  // passed on as it came
  };
  for (const Case& c : cases) {
    bool error = false;
    EXPECT_EQ(DecodeInBlocks(c.wire, {}, error), c.want) << c.wire;
    EXPECT_EQ(error, c.error) << c.wire;
  }
}

TEST_F(InetHttp, ChunkedBodyOverTheWire) {
  ScriptedServer server([](auto& c, const std::string&, int) {
    // The size lines may be torn apart by the sending in pieces, yet the 26 and 5 bytes of the two
    // chunks have to come out as one body of 31.
    c.SendSplit(
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: "
        "chunked\r\n\r\n1A\r\nabcdefghijklmnopqrstuvwxyz\r\n5\r\n01234\r\n0\r\n\r\n",
        7);
    return true;
  });
  const auto f = Fetch("127.0.0.1", server.Port(), "/chunked");
  EXPECT_EQ(f.status, 200u);
  EXPECT_TRUE(f.readOk);
  EXPECT_EQ(f.body, "abcdefghijklmnopqrstuvwxyz01234");
}

// The head and the first part of a chunked body come in one receive, the
// rest only once the head has been read, then the server closes. Reads
// smaller than a size line must go on through the bytes already received
// instead of waiting on a socket that only closes.
TEST_F(InetHttp, ChunkedBodyReadInSmallPiecesFromEverySplit) {
  const std::string data = "abcdefghijklmnopqrstuvwxyz";
  const std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string body = "1A\r\n" + data + "\r\n0\r\n\r\n";
  // Sizes 1 and 3 are shorter than the four bytes of the size line, 7 ends inside the data, and 64
  // exceeds the whole body of 37. With 38 splits each, the loops make 152 exchanges.
  for (const Cardinal readSize : {1u, 3u, 7u, 64u}) {
    // Split body.size(): the whole body with the head, nothing after it.
    for (size_t split = 0; split <= body.size(); ++split) {
      SCOPED_TRACE("read " + std::to_string(readSize) + ", split at " + std::to_string(split));
      KoInetResetForTests();
      // Made anew for each split, because a promise can be set only once, and declared before the
      // server, whose script uses the future by reference from another thread and so must not
      // outlive it.
      std::promise<void> headRead;
      std::shared_future<void> headReadSeen = headRead.get_future().share();
      ScriptedServer server([&](auto& c, const std::string&, int) {
        if (!c.Send(head + body.substr(0, split))) return false;
        if (split < body.size()) {
          // The test's bound, not a pace: the client says when its head is in.
          if (headReadSeen.wait_for(std::chrono::seconds(60)) != std::future_status::ready) return false;
          c.Send(body.substr(split));
        }
        return false;  // close
      });
      PInet h = test::OpenHandle();
      Cardinal status = 0;
      const bool queried = test::Get(h, server.Port(), "/chunked", status);
      // Set before the assertion: a failed query that left the test first would keep the script
      // waiting its full 60 seconds.
      headRead.set_value();
      ASSERT_TRUE(queried);
      EXPECT_EQ(status, 200u);
      bool ok = false;
      EXPECT_EQ(test::ReadAll(h, ok, readSize), data);
      EXPECT_TRUE(ok);
      EXPECT_TRUE(h->BodyComplete);
      for (int i = 0; i < 3; ++i) InternetCloseHandle(h);
    }
  }
}

TEST_F(InetHttp, OverlongChunkSizeFailsTheRead) {
  ScriptedServer server([](auto& c, const std::string&, int) {
    return c.Send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n123456789\r\nxx");
  });
  const auto f = Fetch("127.0.0.1", server.Port(), "/");
  // The head is sound, so the query succeeds; the nine-digit size fails the read alone, and none
  // of the xx after it is delivered.
  EXPECT_EQ(f.status, 200u);
  EXPECT_FALSE(f.readOk);
  EXPECT_EQ(f.body, "");
}

// ---- redirects ----

TEST_F(InetHttp, ThreeRedirectsAreFollowedAndTheFourthIsNot) {
  // With hops 3 the paths /0, /1 and /2 redirect and /3 answers 200. With hops 4 the reply to /3
  // is a fourth redirect, the query fails and /4 is not requested. Both runs therefore show four
  // requests, and the result of the query tells them apart.
  for (int hops : {3, 4}) {
    SCOPED_TRACE(hops);
    KoInetResetForTests();
    ScriptedServer server([&](auto& c, const std::string& head, int) {
      // Offset 5 is the character after GET, the blank and the slash, so a path must start with a
      // single digit; for /2 this gives 2 and the reply points to /3.
      const int n = head[5] - '0';  // "GET /<n>"
      // Each hop with another redirect status: 301, 303, 307, 302.
      static const char* const kStatus[] = {"301 Moved Permanently", "303 See Other",
                                            "307 Temporary Redirect", "302 Found"};
      if (n < hops)
        return c.Send(Reply(std::string("HTTP/1.1 ") + kStatus[n % 4],
                            "Location: /" + std::to_string(n + 1) + "\r\n", "moved"));
      return c.Send(Reply("HTTP/1.1 200 OK", "", "end"));
    });
    const auto f = Fetch("127.0.0.1", server.Port(), "/0");
    if (hops == 3) {
      EXPECT_TRUE(f.queried);
      EXPECT_EQ(f.status, 200u);
      EXPECT_EQ(f.body, "end");
      EXPECT_EQ(server.Requests().size(), 4u);
    } else {
      EXPECT_FALSE(f.queried);
      EXPECT_EQ(server.Requests().size(), 4u);  // the fourth location is not asked for
    }
  }
}

TEST_F(InetHttp, RedirectToTheSamePlaceIsNotFollowed) {
  ScriptedServer server([](auto& c, const std::string&, int) {
    // Following this would ask for /here again and again. The client sees that the new place
    // equals the one it asked for and hands the 302 back as a successful query, not as the failure
    // that too many redirects give.
    return c.Send(Reply("HTTP/1.1 302 Found", "Location: /here\r\n", ""));
  });
  const auto f = Fetch("127.0.0.1", server.Port(), "/here");
  EXPECT_TRUE(f.queried);
  EXPECT_EQ(f.status, 302u);
  EXPECT_EQ(server.Requests().size(), 1u);
}

// A stream reader leaves redirects unfollowed: it gets the 3xx after one
// request, and the handle still names the place it asked.
TEST_F(InetHttp, ARedirectLeftUnfollowedComesBackToTheCaller) {
  ScriptedServer server([](auto& c, const std::string& head, int) {
    if (head.starts_with("GET /v.mjpg"))
      return c.Send(Reply("HTTP/1.1 302 Found", "Location: /elsewhere\r\n", ""));
    // Reached only if the client follows the redirect after all; the 200 would then show in the
    // status check.
    return c.Send(Reply("HTTP/1.1 200 OK", "", "elsewhere"));
  });
  PInet h = test::OpenHandle();
  h->FollowRedirects = false;
  Cardinal status = 0;
  // The query reports false even though the 302 arrived, unlike the redirect to the same place
  // above, so a caller has to look at the status to tell this from a lost connection.
  EXPECT_FALSE(test::Get(h, server.Port(), "/v.mjpg", status));
  EXPECT_EQ(status, 302u);
  EXPECT_EQ(h->FileName, "/v.mjpg");
  ASSERT_EQ(server.Requests().size(), 1u);
  for (int i = 0; i < 3 && h; ++i) InternetCloseHandle(h);
}

// A connect that fails says why: a refused port, or a name without address.
TEST_F(InetHttp, AFailedConnectKeepsItsCause) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);  // bound, never listening
  // Port 0 in the zeroed address lets the kernel choose a free port, which getsockname then
  // reports. The socket stays open to the end, so no other program can start listening on that
  // port meanwhile.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  PInet h = test::OpenHandle();
  EXPECT_EQ(InternetConnect(h, "127.0.0.1", ntohs(a.sin_port), nullptr, nullptr, 3), nullptr);
  EXPECT_EQ(h->ConnectError, WSAECONNREFUSED);
  // The handle still carries WSAECONNREFUSED from the first attempt, so the 0 below also shows
  // that a new connect clears the old cause. Names under .invalid are reserved and have no
  // address.
  EXPECT_EQ(InternetConnect(h, "no-such-host.invalid", 80, nullptr, nullptr, 3), nullptr);
  EXPECT_EQ(h->ConnectError, 0);  // no address: nothing was tried
  for (int i = 0; i < 3 && h; ++i) InternetCloseHandle(h);
  ::close(fd);
}

TEST_F(InetHttp, CredentialsAreNotSentToAnotherHostAfterARedirect) {
  ScriptedServer other([](auto& c, const std::string&, int) {
    return c.Send(Reply("HTTP/1.1 401 Unauthorized", "WWW-Authenticate: Basic realm=\"x\"\r\n", ""));
  });
  ScriptedServer origin([&](auto& c, const std::string& head, int) {
    if (head.find("Authorization:") == std::string::npos)
      return c.Send(Reply("HTTP/1.1 401 Unauthorized", "WWW-Authenticate: Basic realm=\"cam\"\r\n", ""));
    return c.Send(Reply("HTTP/1.1 302 Found",
                        "Location: http://127.0.0.1:" + std::to_string(other.Port()) + "/elsewhere\r\n", ""));
  });
  const auto f = Fetch("127.0.0.1", origin.Port(), "/", "admin", "secret");
  EXPECT_EQ(f.status, 401u);
  ASSERT_GE(origin.Requests().size(), 2u);
  EXPECT_NE(origin.Requests()[1].head.find("Authorization: Basic " + EncodeBase64("admin:secret")),
            std::string::npos);
  ASSERT_GE(other.Requests().size(), 1u);
  // This server even asks with a Basic challenge of its own, and the client still must not answer
  // it: the credentials belong to the host the caller named.
  for (const auto& r : other.Requests()) EXPECT_EQ(r.head.find("Authorization"), std::string::npos) << r.head;
}

// ---- authentication ----

struct DigestCase {
  // Becomes part of the test's name, where gtest accepts only letters, digits and underscores.
  const char* name;
  std::string challenge;  // the WWW-Authenticate value
  // Chooses the formula the test expects: with qop the answer carries nc and cnonce and hashes
  // them in, without it the older form hashes only the nonce.
  bool withQop;
  bool sess;
  // Has to come back unchanged; empty means that the challenge had none and the answer must not
  // mention it.
  std::string opaque;
};

// Parameterised tests need a base class of their own, so the reset of the shared state is repeated
// here.
class InetDigest : public ::testing::TestWithParam<DigestCase> {
protected:
  void SetUp() override { KoInetResetForTests(); }
};

TEST_P(InetDigest, AnswerIsTheRfc2617Response) {
  const DigestCase& dc = GetParam();
  // The server takes any Authorization line for success, so the 200 proves only that an answer was
  // sent; its content is checked below.
  ScriptedServer server([&](auto& c, const std::string& head, int) {
    if (head.find("Authorization:") == std::string::npos)
      return c.Send(
          Reply("HTTP/1.1 401 Unauthorized", "WWW-Authenticate: " + dc.challenge + "\r\n", "denied"));
    return c.Send(Reply("HTTP/1.1 200 OK", "", "welcome"));
  });
  const auto f = Fetch("127.0.0.1", server.Port(), "/dir/index.html", "Mufasa", "Circle Of Life");
  EXPECT_EQ(f.status, 200u);
  EXPECT_EQ(f.body, "welcome");
  const auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  const std::string auth = HeaderLine(reqs[1].head, "Authorization");
  ASSERT_TRUE(auth.starts_with("Digest ")) << auth;
  // Drops the seven characters of the word Digest and its blank, leaving the parameter list that
  // KoChallengeParam reads.
  const std::string params = auth.substr(7);
  EXPECT_EQ(KoChallengeParam(params, "username"), "Mufasa");
  EXPECT_EQ(KoChallengeParam(params, "realm"), "testrealm@host.com");
  EXPECT_EQ(KoChallengeParam(params, "uri"), "/dir/index.html");
  const std::string nonce = "dcd98b7102dd2f0e8b11d0f600bfb0c093";
  // The client picks this value itself, so it is read from the answer and put into the expected
  // hashes.
  const std::string cnonce = KoChallengeParam(params, "cnonce");
  // HA1 is the hash of user, realm and password. The session variant hashes that result again with
  // the nonce and cnonce, so a challenge with MD5-sess needs the second step or the response
  // differs.
  std::string ha1 = Md5("Mufasa:testrealm@host.com:Circle Of Life");
  if (dc.sess) ha1 = Md5(ha1 + ":" + nonce + ":" + cnonce);
  const std::string ha2 = Md5("GET:/dir/index.html");
  if (dc.withQop) {
    EXPECT_NE(params.find("qop=auth, "), std::string::npos) << params;  // unquoted, "auth" chosen
    EXPECT_EQ(KoChallengeParam(params, "nc"), "00000001");
    EXPECT_FALSE(cnonce.empty());
    EXPECT_EQ(KoChallengeParam(params, "response"),
              Md5(ha1 + ":" + nonce + ":00000001:" + cnonce + ":auth:" + ha2));
  } else {
    // A challenge without qop gets the older form; nc and cnonce may not appear in it, as RFC 2617
    // allows them only when qop was offered.
    EXPECT_EQ(params.find("qop"), std::string::npos) << params;
    EXPECT_EQ(params.find("nc="), std::string::npos) << params;
    EXPECT_EQ(params.find("cnonce"), std::string::npos) << params;
    EXPECT_EQ(KoChallengeParam(params, "response"), Md5(ha1 + ":" + nonce + ":" + ha2));
  }
  // The algorithm is written even when the challenge named none, and without quotes even when the
  // challenge quoted it.
  EXPECT_NE(params.find(std::string("algorithm=") + (dc.sess ? "MD5-sess" : "MD5")), std::string::npos)
      << params;
  EXPECT_EQ(KoChallengeParam(params, "opaque"), dc.opaque);
  if (dc.opaque.empty()) {
    EXPECT_EQ(params.find("opaque"), std::string::npos);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Challenges, InetDigest,
    ::testing::Values(
        DigestCase{"QopAuthWithOpaque",
                   "Digest realm=\"testrealm@host.com\", qop=\"auth\", "
                   "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", "
                   "opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"",
                   true, false, "5ccc069c403ebaf9f0171e9517f40e41"},
        DigestCase{"QopListChoosesAuth",
                   "Digest realm=\"testrealm@host.com\", qop=\"auth,auth-int\", "
                   "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\"",
                   true, false, ""},
        DigestCase{"NoQopLikeOlderServers",
                   "Digest realm=\"testrealm@host.com\", nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\"", false,
                   false, ""},
        DigestCase{"SessWithQuotedAlgorithm",
                   "Digest realm=\"testrealm@host.com\", nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", "
                   "algorithm=\"MD5-sess\", qop=\"auth\"",
                   true, true, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// A scripted Digest server: each request gets the next reply of the script,
// "200" or a 401 whose challenge carries the nonce (and "stale=true" when
// asked).
struct TDigestReply {
  int Status;
  // Ignored for a 200, where the scripts leave it empty.
  std::string Nonce;
  bool Stale = false;
};

std::string DigestReplyBytes(const TDigestReply& R) {
  if (R.Status == 200) return Reply("HTTP/1.1 200 OK", "", "welcome");
  return Reply("HTTP/1.1 401 Unauthorized",
               "WWW-Authenticate: Digest realm=\"cam\", qop=\"auth\", nonce=\"" + R.Nonce + "\"" +
                   (R.Stale ? ", stale=true" : "") + "\r\n",
               "denied");
}

// The nonce a request answered ("" without an answer); its response must be
// right for that nonce.
std::string AnsweredNonce(const std::string& Head, const std::string& Path) {
  // User admin, realm cam and password secret are fixed below, so the calling test must connect
  // with the same pair and use the realm of DigestReplyBytes. The result joins nonce and use
  // count: the first answer to n1 reads n1/00000001.
  const std::string auth = HeaderLine(Head, "Authorization");
  if (auth.empty()) return "";
  const std::string p = auth.substr(7);
  const std::string nonce = KoChallengeParam(p, "nonce"), nc = KoChallengeParam(p, "nc");
  const std::string ha1 = Md5("admin:cam:secret"), ha2 = Md5("GET:" + Path);
  EXPECT_EQ(KoChallengeParam(p, "response"),
            Md5(ha1 + ":" + nonce + ":" + nc + ":" + KoChallengeParam(p, "cnonce") + ":auth:" + ha2));
  return nonce + "/" + nc;
}

struct StaleCase {
  const char* name;
  std::vector<TDigestReply> script;
  Cardinal status;
  bool queried;
  std::vector<std::string> answered;  // per request: nonce/nc
  Integer tries;                      // of the credentials, as counted
};
// gtest finds this by its name and prints the case's name; without it a failure would show the raw
// bytes of the structure.
void PrintTo(const StaleCase& C, std::ostream* Os) { *Os << C.name; }

class InetDigestStale : public ::testing::TestWithParam<StaleCase> {
protected:
  void SetUp() override { KoInetResetForTests(); }
  void TearDown() override { KoInetResetForTests(); }
};

// A stale nonce is answered once with the new one, without counting a try
// of the credentials; a second stale, or a plain refusal after it, fails.
TEST_P(InetDigestStale, StaleNonceIsAnsweredOnce) {
  const StaleCase& sc = GetParam();
  ScriptedServer server([&](auto& c, const std::string&, int Index) {
    // Index counts requests from 1. One beyond the end of the script gets a 500, so a client that
    // repeats too often shows up in the status and in the length of answered.
    if (Index > int(sc.script.size())) return c.Send(Reply("HTTP/1.1 500 Too Many", "", ""));
    return c.Send(DigestReplyBytes(sc.script[size_t(Index - 1)]));
  });
  PInet h = test::OpenHandle();
  ASSERT_TRUE(InternetConnect(h, "127.0.0.1", server.Port(), "admin", "secret", 3));
  HttpOpenRequest(h, "GET", "/v.mjpg");
  ASSERT_TRUE(HttpSendRequest(h));
  Cardinal status = 0, reserved = 0;
  EXPECT_EQ(HttpQueryInfo(h, 0, status, reserved), sc.queried);
  EXPECT_EQ(status, sc.status);
  // In the first case the 401 with n1 is answered, which makes one try; the stale 401 with n2 is
  // answered again, still one; then comes the 200. Where a third 401 follows, it ends the attempts
  // and brings the count to 2, stale or not.
  EXPECT_EQ(h->AuthInfo.TryCount, sc.tries);
  std::vector<std::string> answered;
  for (const auto& r : server.Requests()) answered.push_back(AnsweredNonce(r.head, "/v.mjpg"));
  EXPECT_EQ(answered, sc.answered);
  for (int i = 0; i < 3 && h; ++i) InternetCloseHandle(h);
}

// In the last case stale=true comes before the client has sent any answer, so nothing can have
// gone stale: the 401 counts as the ordinary challenge, and the plain refusal after it is final.
// The first three also show that the use count starts again at 00000001 with a new nonce.
INSTANTIATE_TEST_SUITE_P(Script, InetDigestStale,
                         ::testing::Values(StaleCase{"StaleIsAnsweredWithTheNewNonce",
                                                     {{401, "n1"}, {401, "n2", true}, {200, ""}},
                                                     200,
                                                     true,
                                                     {"", "n1/00000001", "n2/00000001"},
                                                     1},
                                           StaleCase{"SecondStaleFails",
                                                     {{401, "n1"}, {401, "n2", true}, {401, "n3", true}},
                                                     401,
                                                     false,
                                                     {"", "n1/00000001", "n2/00000001"},
                                                     2},
                                           StaleCase{"RefusalAfterStaleFails",
                                                     {{401, "n1"}, {401, "n2", true}, {401, "n3"}},
                                                     401,
                                                     false,
                                                     {"", "n1/00000001", "n2/00000001"},
                                                     2},
                                           StaleCase{"StaleToARequestWithoutAnswerIsTheChallenge",
                                                     {{401, "n1", true}, {401, "n2"}},
                                                     401,
                                                     false,
                                                     {"", "n1/00000001"},
                                                     2}),
                         [](const auto& info) { return std::string(info.param.name); });

// A handle that answered its challenge sends its answer with later requests;
// when the nonce expires, the stale 401 is answered with the new nonce.
TEST_F(InetHttp, LaterRequestWhoseNonceExpiredIsAnsweredAgain) {
  // The first two replies serve /a.jpg: challenge, then success with n1. For /b.jpg the client
  // sends n1 without being asked, meets the stale reply and succeeds with n2, four requests in
  // all.
  const std::vector<TDigestReply> script = {{401, "n1"}, {200, ""}, {401, "n2", true}, {200, ""}};
  ScriptedServer server([&](auto& c, const std::string&, int Index) {
    if (Index > int(script.size())) return c.Send(Reply("HTTP/1.1 500 Too Many", "", ""));
    return c.Send(DigestReplyBytes(script[size_t(Index - 1)]));
  });
  PInet h = test::OpenHandle();
  ASSERT_TRUE(InternetConnect(h, "127.0.0.1", server.Port(), "admin", "secret", 3));
  Cardinal status = 0, reserved = 0;
  for (const char* path : {"/a.jpg", "/b.jpg"}) {
    HttpOpenRequest(h, "GET", path);
    ASSERT_TRUE(HttpSendRequest(h));
    ASSERT_TRUE(HttpQueryInfo(h, 0, status, reserved)) << path;
    EXPECT_EQ(status, 200u) << path;
    bool ok = false;
    EXPECT_EQ(test::ReadAll(h, ok), "welcome");
    InternetCloseHandle(h);  // back to the connected level
  }
  // Still 1 after four requests: neither the reuse of n1 nor the answer to the stale reply counts
  // as a new try.
  EXPECT_EQ(h->AuthInfo.TryCount, 1);
  const auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 4u);
  // The use count belongs to the nonce: the second use of n1 is 00000002, and n2 begins at
  // 00000001 again.
  EXPECT_EQ(AnsweredNonce(reqs[2].head, "/b.jpg"), "n1/00000002");
  EXPECT_EQ(AnsweredNonce(reqs[3].head, "/b.jpg"), "n2/00000001");
  for (int i = 0; i < 3 && h; ++i) InternetCloseHandle(h);
}

TEST_F(InetHttp, BasicIsAnsweredOnceAndASecond401Fails) {
  ScriptedServer server([](auto& c, const std::string&, int) {
    // Every request is refused, so a client that kept answering would loop; it has to stop after
    // one answer, and the query fails with the last 401.
    return c.Send(Reply("HTTP/1.1 401 Unauthorized", "WWW-Authenticate: Basic realm=\"cam\"\r\n", "no"));
  });
  const auto f = Fetch("127.0.0.1", server.Port(), "/", "admin", "wrong");
  EXPECT_FALSE(f.queried);
  EXPECT_EQ(f.status, 401u);
  const auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(HeaderLine(reqs[1].head, "Authorization"), "Basic " + EncodeBase64("admin:wrong"));
  // The 401 body was drained: the answer went on the same connection.
  EXPECT_EQ(reqs[0].conn, reqs[1].conn);
}

TEST_F(InetHttp, WithoutCredentialsThe401IsTheCallers) {
  ScriptedServer server([](auto& c, const std::string&, int) {
    return c.Send(Reply("HTTP/1.1 401 Unauthorized", "WWW-Authenticate: Basic realm=\"cam\"\r\n", ""));
  });
  const auto f = Fetch("127.0.0.1", server.Port(), "/");
  // The same status as in the test before, but here the query succeeds: no credentials were tried,
  // so the 401 is simply the reply.
  EXPECT_TRUE(f.queried);
  EXPECT_EQ(f.status, 401u);
  EXPECT_EQ(server.Requests().size(), 1u);
}

TEST(InetParsers, ChallengesInAnyCaseAndOrder) {
  TKoChallenge c;
  // The comma inside the quoted realm must not end the parameter, an unquoted nonce is accepted,
  // and the qop list is kept whole.
  ASSERT_TRUE(
      KoParseChallenge("HTTP/1.1 401 X\r\nwww-authenticate: Basic realm=\"a\"\r\n"
                       "WWW-Authenticate: digest realm=\"b, c\", nonce=n1, qop=\"auth,auth-int\"\r\n\r\n",
                       c));
  EXPECT_EQ(c.TypeAuth, komtaDigest);  // Digest wins over Basic
  EXPECT_EQ(c.realm, "b, c");
  EXPECT_EQ(c.nonce, "n1");
  EXPECT_EQ(c.qop, "auth,auth-int");
  // The same record is filled again, so the values left from the Digest challenge must give way to
  // Basic and the proxy's realm. A header that offers neither of the two schemes, such as
  // Negotiate below, gives false.
  ASSERT_TRUE(KoParseChallenge("HTTP/1.1 407 X\r\nProxy-Authenticate: Basic realm=\"proxy\"\r\n\r\n", c));
  EXPECT_TRUE(c.Proxy);
  EXPECT_EQ(c.TypeAuth, komtaBasic);
  EXPECT_EQ(c.realm, "proxy");
  EXPECT_FALSE(KoParseChallenge("HTTP/1.1 401 X\r\nWWW-Authenticate: Negotiate\r\n\r\n", c));
}

// ---- proxy tunnel ----

TEST_F(InetHttp, ProxyTunnelWithBasicProxyAuthentication) {
  // One scripted peer plays the proxy (CONNECT) and, inside the tunnel, the
  // camera.
  ScriptedServer proxy([](auto& c, const std::string& head, int) {
    if (head.starts_with("CONNECT ")) {
      if (head.find("Proxy-Authorization:") == std::string::npos) {
        c.Send(Reply("HTTP/1.0 407 Proxy Authentication Required",
                     "Proxy-Authenticate: Basic realm=\"proxy\"\r\n", ""));
        // Closing after the 407 makes the client open a new connection for the CONNECT that
        // carries the credentials.
        return false;
      }
      // Keeps the connection open: what follows the blank line is the tunnel, and the GET inside
      // it reaches this same script.
      return c.Send("HTTP/1.0 200 Connection established\r\n\r\n");
    }
    return c.Send(Reply("HTTP/1.1 200 OK", "Connection: Keep-Alive\r\n", "through"));
  });
  const std::string proxyText = "127.0.0.1:" + std::to_string(proxy.Port());
  for (int round = 0; round < 2; ++round) {
    PInet h = test::OpenHandle(proxyText.c_str());
    // The name has no address, so the connect can work only if the client leaves it to the proxy
    // to look up. The proxy's user and password are set afterwards, before the request is sent;
    // the 5 is the length of each text.
    ASSERT_TRUE(InternetConnect(h, "camera.invalid", 81, nullptr, nullptr, 3));
    ASSERT_TRUE(InternetSetOption(h, INTERNET_OPTION_PROXY_USERNAME, "puser", 5));
    ASSERT_TRUE(InternetSetOption(h, INTERNET_OPTION_PROXY_PASSWORD, "ppass", 5));
    HttpOpenRequest(h, "GET", "/video");
    ASSERT_TRUE(HttpSendRequest(h));
    Cardinal status = 0, reserved = 0;
    ASSERT_TRUE(HttpQueryInfo(h, 0, status, reserved));
    EXPECT_EQ(status, 200u);
    bool ok = false;
    EXPECT_EQ(test::ReadAll(h, ok), "through");
    for (int i = 0; i < 3; ++i) InternetCloseHandle(h);
  }
  const auto reqs = proxy.Requests();
  // The first round makes three requests: a CONNECT refused with 407, a CONNECT with credentials,
  // and the GET. The second round adds only its GET.
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[0].head, "CONNECT camera.invalid:81 HTTP/1.1\r\nHost: camera.invalid:81\r\n\r\n");
  // The standard form: no realm after the credentials, quoted or not.
  EXPECT_EQ(HeaderLine(reqs[1].head, "Proxy-Authorization"), "Basic " + EncodeBase64("puser:ppass"));
  EXPECT_TRUE(reqs[2].head.starts_with("GET /video HTTP/1.1\r\nHost: camera.invalid:81\r\n"));
  // The proxy's credentials end at the proxy; inside the tunnel they would reach the camera.
  EXPECT_EQ(reqs[2].head.find("Proxy-Authorization"), std::string::npos);
  // The second handle reuses the open tunnel: no CONNECT inside it.
  EXPECT_TRUE(reqs[3].head.starts_with("GET /video")) << reqs[3].head;
  EXPECT_EQ(reqs[3].conn, reqs[2].conn);
}

// ---- pool, limits and the sweep ----

TEST_F(InetHttp, IdleConnectionIsReusedWithinTenSecondsAndSweptAfter) {
  ScriptedServer server([](auto& c, const std::string&, int) {
    return c.Send(Reply("HTTP/1.1 200 OK", "Connection: Keep-Alive\r\n", "ok"));
  });
  EXPECT_EQ(Fetch("127.0.0.1", server.Port(), "/a").body, "ok");
  EXPECT_EQ(Fetch("127.0.0.1", server.Port(), "/b").body, "ok");
  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].conn, reqs[1].conn);
  // The client may open more connections than it uses at once, so a new one is recognised by a
  // number above those accepted so far, not by a fixed value.
  const int connections = server.Connections();
  EXPECT_GT(KoPoolCount("127.0.0.1", server.Port(), false), 0);

  // The clock is moved one millisecond past ten seconds instead of waiting, the sweep is run by
  // hand, and the clock is set back so that later time-outs are not affected.
  KoxAddTickCountOffset(10001);
  FreeTimeOutSocketList();
  KoxAddTickCountOffset(-10001);
  EXPECT_EQ(KoPoolCount("127.0.0.1", server.Port(), false), 0);
  EXPECT_EQ(Fetch("127.0.0.1", server.Port(), "/c").body, "ok");
  reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_GT(reqs[2].conn, connections);  // a new connection
}

TEST_F(InetHttp, BodyNotReadToItsEndIsNotPooled) {
  ScriptedServer server([](auto& c, const std::string&, int) {
    return c.Send(Reply("HTTP/1.1 200 OK", "Connection: Keep-Alive\r\n", std::string(100000, 'b')));
  });
  PInet h = test::OpenHandle();
  ASSERT_TRUE(InternetConnect(h, "127.0.0.1", server.Port(), nullptr, nullptr, 3));
  HttpOpenRequest(h, "GET", "/big");
  ASSERT_TRUE(HttpSendRequest(h));
  Cardinal status = 0, reserved = 0;
  ASSERT_TRUE(HttpQueryInfo(h, 0, status, reserved));
  char buf[10];
  Cardinal n = 0;
  // Takes at most 10 of the 100000 bytes. The rest still belongs to this connection, and a next
  // request on it would read that rest as its reply, so the close must not pool it.
  ASSERT_TRUE(InternetReadFile(h, buf, sizeof(buf), n));
  const int sock = h->Socket;
  for (int i = 0; i < 3; ++i) InternetCloseHandle(h);
  EXPECT_EQ(KoPoolCount("127.0.0.1", server.Port(), true), 0);
  const auto f = Fetch("127.0.0.1", server.Port(), "/again");
  EXPECT_EQ(f.body.size(), 100000u);
  (void)sock;
  const auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_NE(reqs[0].conn, reqs[1].conn);
}

TEST_F(InetHttp, PooledConnectionClosedByTheServerIsReplaced) {
  // The server answers one request per connection and then closes it, after
  // reading the next request (the hardest case: the request went out).
  ScriptedServer server([](auto& c, const std::string&, int) {
    // Each connection has a thread of its own in the server, so this counts requests per
    // connection: the first is answered, the next is read and the connection closed without a
    // reply.
    static thread_local int served = 0;
    if (served++ > 0) return false;
    return c.Send(Reply("HTTP/1.1 200 OK", "Connection: Keep-Alive\r\n", "fresh"));
  });
  for (int i = 0; i < 3; ++i) {
    const auto f = Fetch("127.0.0.1", server.Port(), "/r" + std::to_string(i));
    EXPECT_TRUE(f.queried) << i;
    EXPECT_EQ(f.status, 200u) << i;
    EXPECT_EQ(f.body, "fresh") << i;
  }
  EXPECT_GT(server.Requests().size(), 3u);  // requests that met a closing connection went again
}

TEST_F(InetHttp, IdleConnectionTheServerClosedIsNotHandedOut) {
  // Keep-Alive promised, and the connection closed right after the reply.
  ScriptedServer server([](auto& c, const std::string&, int) {
    // Here the close comes while the connection lies idle, so the client can notice it before
    // sending; in the test before it comes only after the next request has gone out.
    c.Send(Reply("HTTP/1.1 200 OK", "Connection: Keep-Alive\r\n", "once"));
    return false;
  });
  EXPECT_EQ(Fetch("127.0.0.1", server.Port(), "/1").body, "once");
  ASSERT_TRUE(server.WaitRequests(1));
  const auto f = Fetch("127.0.0.1", server.Port(), "/2");
  EXPECT_TRUE(f.queried);
  EXPECT_EQ(f.body, "once");
  const auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_NE(reqs[0].conn, reqs[1].conn);
}

TEST_F(InetHttp, LiveConnectionsUpToTheHostLimitThenFailAtOnce) {
  ScriptedServer server([](auto& c, const std::string&, int) {
    return c.Send(Reply("HTTP/1.1 200 OK", "Connection: Keep-Alive\r\n", "x"));
  });
  std::vector<PInet> live;
  // Each handle stays connected and holds its place, which fills the host's limit of 8; only then
  // does the ninth meet the refusal.
  for (int i = 0; i < 8; ++i) {
    PInet h = test::OpenHandle();
    ASSERT_TRUE(InternetConnect(h, "127.0.0.1", server.Port(), nullptr, nullptr, 3)) << i;
    live.push_back(h);
  }
  EXPECT_EQ(KoPoolCount("127.0.0.1", server.Port(), true), 8);
  PInet ninth = test::OpenHandle();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(InternetConnect(ninth, "127.0.0.1", server.Port(), nullptr, nullptr, 3), nullptr);
  EXPECT_LT(std::chrono::steady_clock::now() - start,
            std::chrono::seconds(5));  // no connect attempt waited on
  EXPECT_EQ(GetAllowedNumberConnections(ninth), 0);
  InternetCloseHandle(ninth);
  for (PInet h : live) {
    // Two calls are enough, since these handles were connected but have no request open.
    for (int i = 0; i < 2 && h; ++i) InternetCloseHandle(h);
  }
}

TEST_F(InetHttp, ServiceUnavailableWithManyConnectionsHalvesTheLimit) {
  ScriptedServer server([](auto& c, const std::string&, int) {
    return c.Send(Reply("HTTP/1.1 503 Too many connections", "", ""));
  });
  const auto f = Fetch("127.0.0.1", server.Port(), "/");
  EXPECT_FALSE(f.queried);
  EXPECT_EQ(f.status, 503u);
  // The new limit comes from the connections open at the time, not from the old limit: half of 8
  // would be 4.
  EXPECT_EQ(KoHostMaxConnect("127.0.0.1", server.Port()), 1);  // kotHuge opens 2: max(1, 2 div 2)
}

TEST_F(InetHttp, NothingInTimeGives504) {
  ScriptedServer server([](auto&, const std::string&, int) { return true; });  // never answers
  PInet h = InternetOpen(nullptr, 0, nullptr, nullptr, 0);
  SetInetTimeOut(h, kotShort);
  ASSERT_TRUE(InternetConnect(h, "127.0.0.1", server.Port(), nullptr, nullptr, 3));
  HttpOpenRequest(h, "GET", "/");
  ASSERT_TRUE(HttpSendRequest(h));
  Cardinal status = 0, reserved = 0;
  EXPECT_FALSE(HttpQueryInfo(h, 0, status, reserved));
  // The client itself makes the 504: the server keeps the connection open and sends nothing, so
  // only the time-out ends the wait.
  EXPECT_EQ(status, 504u);
  for (int i = 0; i < 3 && h; ++i) InternetCloseHandle(h);
}

TEST_F(InetHttp, AbortedHandleConnectsToNothing) {
  ScriptedServer server(
      [](auto& c, const std::string&, int) { return c.Send(Reply("HTTP/1.1 200 OK", "", "")); });
  PInet h = test::OpenHandle();
  KoInternetAbort(h);
  // The server is up and would accept, so the null result is due to the abort alone.
  EXPECT_EQ(InternetConnect(h, "127.0.0.1", server.Port(), nullptr, nullptr, 3), nullptr);
  EXPECT_EQ(KoPoolCount("127.0.0.1", server.Port(), true) + KoPoolCount("127.0.0.1", server.Port(), false),
            0);
  EXPECT_TRUE(CheckMaxConnect(h));  // nothing open: below the limit at once
  InternetCloseHandle(h);
}

TEST_F(InetHttp, UnresolvableHostIsAFailure) {
  EXPECT_EQ(KoLookupName("no-such-host.invalid").s_addr, 0u);
  // Asked a second time so that a failure kept from the first call, if there is one, also reads as
  // address 0.
  EXPECT_EQ(KoLookupName("no-such-host.invalid").s_addr, 0u);
  EXPECT_EQ(KoLookupName("127.0.0.1").s_addr, htonl(INADDR_LOOPBACK));
  PInet h = test::OpenHandle();
  EXPECT_EQ(InternetConnect(h, "no-such-host.invalid", 80, nullptr, nullptr, 3), nullptr);
  InternetCloseHandle(h);
  // One call frees a handle that never connected, and InternetCloseHandle clears the caller's
  // pointer when it does; the loops that test h stop for that reason.
  EXPECT_EQ(h, nullptr);
}

TEST_F(InetHttp, ProxyTextGivesHostAndPort) {
  struct Case {
    const char* proxy;
    const char* host;
    Word port;
  };
  // Only a missing port becomes 8080; a port that is there but is no number gives 0 and not the
  // default.
  for (Case c : {Case{"proxy.lan", "proxy.lan", 8080}, Case{"proxy.lan:3128", "proxy.lan", 3128},
                 Case{"proxy.lan:abc", "proxy.lan", 0}}) {
    PInet h = InternetOpen(nullptr, 0, c.proxy, nullptr, 0);
    EXPECT_EQ(h->ProxyHost, c.host);
    EXPECT_EQ(h->ProxyPort, c.port);
    InternetCloseHandle(h);
  }
}

TEST_F(InetHttp, CreateSocketConnectsWithAndWithoutTimeOut) {
  test::Listener l;
  for (Cardinal timeout : {0u, 3000u}) {
    TKoSocket s = KoOpenSocket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = test::LoopbackAddr(l.port);
    EXPECT_TRUE(KoCreateSocket(s, a, timeout));
    // A connect with a time-out needs the socket non-blocking for a while; the caller must get it
    // back blocking either way, or its later receives would return at once.
    EXPECT_EQ(::fcntl(s, F_GETFL) & O_NONBLOCK, 0);  // blocking again
    KoxCloseSocket(s);
  }
  uint16_t closedPort;
  {
    // The listener closes at the end of this block, which leaves the number of a port where nobody
    // listens.
    test::Listener gone;
    closedPort = gone.port;
  }
  TKoSocket s = KoOpenSocket(AF_INET, SOCK_STREAM, 0);
  // A refused connect also makes a non-blocking socket writable, so that sign alone must not pass
  // for success.
  EXPECT_FALSE(KoCreateSocket(s, test::LoopbackAddr(closedPort), 3000));  // refused is no success
  KoxCloseSocket(s);
}

TEST_F(InetHttp, HostTableFloorsWindowsOnUpdate) {
  PInet h = InternetOpen(nullptr, 0, nullptr, nullptr, 0);
  h->OriginHost = "floor.test";
  h->OriginPort = 80;
  // The first save makes the host's entry and the second one updates it, where the floors apply:
  // 200 and 100 become 300, 10 becomes 1000.
  SaveHostProperty(h);
  h->WaitRecv = 200;
  h->WaitSend = 100;
  h->ConnectTimeOut = 10;
  SaveHostProperty(h);
  // Cleared so that the values checked below can come only from the host table.
  h->WaitRecv = h->WaitSend = h->ConnectTimeOut = 0;
  EXPECT_TRUE(LoadHostProperty(h));
  EXPECT_EQ(h->WaitRecv, 300);
  EXPECT_EQ(h->WaitSend, 300);
  EXPECT_EQ(h->ConnectTimeOut, 1000);
  EXPECT_EQ(GetHostMaxConnectCount(h), 8);
  KoFreeConnect(h);
}

// ---- replies cut short ----

// A head the server never finishes is no reply: the query fails and the
// connection is closed, never pooled (its rest would be read as the next
// reply). A reply that does not start with a status line has no head: its
// bytes are the body.
TEST_F(InetHttp, HeadWithoutItsBlankLineIsNoReply) {
  struct Case {
    const char* name;
    std::function<void(ScriptedServer::Conn&)> send;
    bool queried;
    Cardinal status;
    std::string body;
  };
  // Contains a blank line too, to show that one does not make a head unless a status line came
  // first.
  const std::string raw = "\xFF\xD8\xFF\xE0 not a head\r\n\r\nat all";
  const std::vector<Case> cases = {
      {"a header line every 100 ms",
       [](ScriptedServer::Conn& c) {
         c.Send("HTTP/1.1 200 OK\r\n");
         // Each line arrives well within the 1000 ms the handle waits, yet together they take 20
         // seconds: the limit has to cover the whole head, or a slow server could hold the client
         // for as long as it kept sending. The loop ends early once the client has closed and Send
         // fails.
         for (int i = 0; i < 200 && c.Send("X-Line-" + std::to_string(i) + ": x\r\n"); ++i)
           std::this_thread::sleep_for(std::chrono::milliseconds(100));
       },
       false, 504, ""},
      {"nine bytes then silence", [](ScriptedServer::Conn& c) { c.Send("HTTP/1.0 "); }, false, 504, ""},
      {"half a head then the close",
       [](ScriptedServer::Conn& c) {
         // A close before the blank line gives status 0, not 504, because the connection ended and
         // no time ran out.
         c.Send("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n");
         c.Close();
       },
       false, 0, ""},
      {"no status line",
       [&](ScriptedServer::Conn& c) {
         c.Send(raw);
         c.Close();
       },
       true, 0, raw},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    KoInetResetForTests();
    ScriptedServer server([&](auto& c, const std::string&, int) {
      k.send(c);
      return true;
    });
    PInet h = test::OpenHandle();
    h->WaitRecv = 1000;    // the trickle outlasts it
    h->cOPEN_CONNECT = 1;  // no spare connection in the pool
    // A value no case expects, so the 0 and the 504 must have been written by the query.
    Cardinal status = 77;
    EXPECT_EQ(test::Get(h, server.Port(), "/", status), k.queried);
    EXPECT_EQ(status, k.status);
    if (k.queried) {
      bool ok = false;
      // The bytes read while looking for a head have to be given back as body, from the first one
      // on.
      EXPECT_EQ(test::ReadAll(h, ok), k.body);
      EXPECT_TRUE(ok);
    } else {
      EXPECT_EQ(h->Socket, KO_INVALID_SOCKET);
    }
    for (int i = 0; i < 3 && h; ++i) InternetCloseHandle(h);
    EXPECT_EQ(KoPoolCount("127.0.0.1", server.Port(), true) + KoPoolCount("127.0.0.1", server.Port(), false),
              0);
    server.Stop();
  }
}

TEST(InetParsers, ReplyHeadScan) {
  struct Case {
    std::string bytes;
    TKoHeadScan scan;
    size_t end;
  };
  // A scan is Partial as long as more bytes could still make a head, as with HT or nothing at all,
  // and Headless from the first byte that rules it out, as the X in HTTX or the S in HTTPS, where
  // a slash is due. The end is 0 except for Complete: 15 + 4 = 19, and 2 + 14 + 2 = 18 with the
  // leading blank line counted.
  for (const Case& c :
       {Case{"HTTP/1.1 200 OK\r\n\r\nbody", TKoHeadScan::Complete, 19},
        Case{"\r\nHTTP/1.0 404 X\n\n", TKoHeadScan::Complete, 18}, Case{"HTTP/1.0 ", TKoHeadScan::Partial, 0},
        Case{"HT", TKoHeadScan::Partial, 0}, Case{"", TKoHeadScan::Partial, 0},
        Case{"HTTP/1.1 200 OK\r\nA: b\r\n", TKoHeadScan::Partial, 0},
        Case{"\xFF\xD8\xFF", TKoHeadScan::Headless, 0}, Case{"HTTX", TKoHeadScan::Headless, 0},
        Case{"HTTPS", TKoHeadScan::Headless, 0}, Case{"ICY 200 OK\r\n\r\n", TKoHeadScan::Headless, 0}}) {
    size_t end = 99;
    EXPECT_EQ(KoScanReplyHead(c.bytes, "HTTP", end), c.scan) << c.bytes;
    EXPECT_EQ(end, c.end) << c.bytes;
  }
  size_t end = 0;
  // The name asked for decides: a full HTTP head is Headless to an RTSP reader.
  EXPECT_EQ(KoScanReplyHead("HTTP/1.0 200 OK\r\n\r\n", "RTSP", end), TKoHeadScan::Headless);
  EXPECT_EQ(KoScanReplyHead("RTSP/1.0 200 OK\r\nCSeq: 1\r\n", "RTSP", end), TKoHeadScan::Partial);
}

// A connection reset while a body is read: a stream goes on in a new reply
// (whose head is read afresh, not delivered); a body of known length that
// the caller already has part of ends in an error instead of being joined to
// the start of another copy.
TEST_F(InetHttp, ResetInTheMiddleOfABody) {
  struct Case {
    const char* name;
    std::string first;      // head and the bytes before the reset
    std::string firstData;  // what the caller reads of them before the reset
    std::string second;     // the reply to a repeated request
    bool ok;
    std::string body;
    size_t requests;
  };
  // Left without its blank line so that a case can either end the head or add a Transfer-Encoding
  // line first.
  const std::string mp = "HTTP/1.1 200 OK\r\nContent-Type: multipart/x-mixed-replace;boundary=b\r\n";
  // The request is repeated when nothing of a body of known length has been delivered, or when the
  // reply is a stream. The chunked text/html page has no Content-Length but is still one document,
  // so it ends in an error; the image without a length runs to the close and goes on.
  const std::vector<Case> cases = {
      {"length", "HTTP/1.1 200 OK\r\nContent-Length: 20\r\n\r\n0123456789", "0123456789",
       Reply("HTTP/1.1 200 OK", "", "0123456789abcdefghij"), false, "0123456789", 1},
      {"chunked page",
       "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nTransfer-Encoding: chunked\r\n\r\na\r\n0123456789\r\n",
       "0123456789", Reply("HTTP/1.1 200 OK", "", "0123456789abcdefghij"), false, "0123456789", 1},
      {"length, nothing read yet", "HTTP/1.1 200 OK\r\nContent-Length: 20\r\n\r\n", "",
       Reply("HTTP/1.1 200 OK", "", "0123456789abcdefghij"), true, "0123456789abcdefghij", 2},
      {"multipart stream", mp + "\r\n--b\r\nfirst", "--b\r\nfirst", mp + "\r\n--b\r\nsecond", true,
       "--b\r\nfirst--b\r\nsecond", 2},
      {"chunked multipart stream", mp + "Transfer-Encoding: chunked\r\n\r\n5\r\nfirst\r\n", "first",
       mp + "Transfer-Encoding: chunked\r\n\r\n6\r\nsecond\r\n0\r\n\r\n", true, "firstsecond", 2},
      {"body to the close", "HTTP/1.0 200 OK\r\nContent-Type: image/jpeg\r\n\r\nfirst", "first",
       "HTTP/1.0 200 OK\r\nContent-Type: image/jpeg\r\n\r\nsecond", true, "firstsecond", 2},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    KoInetResetForTests();
    std::promise<void> readFirst;
    std::shared_future<void> firstRead = readFirst.get_future().share();
    ScriptedServer server([&](auto& c, const std::string&, int Index) {
      if (Index == 1) {
        c.Send(k.first);
        // The reset has to fall after the caller has read firstData, so the script waits for its
        // signal; the 20 seconds only bound a failed run.
        firstRead.wait_for(std::chrono::seconds(20));
        c.Reset();
      } else {
        c.Send(k.second);
      }
      return false;
    });
    PInet h = test::OpenHandle();
    Cardinal status = 0;
    ASSERT_TRUE(test::Get(h, server.Port(), "/", status));
    std::string body;
    char buf[4096];
    bool ok = true;
    while (ok && body.size() < k.firstData.size()) {
      Cardinal n = 0;
      ok = InternetReadFile(h, buf, sizeof(buf), n);
      // An end of body before firstData is complete would otherwise keep this loop going for ever.
      if (n == 0) break;
      body.append(buf, n);
    }
    ASSERT_TRUE(ok);
    ASSERT_EQ(body, k.firstData);
    readFirst.set_value();
    // This read meets the reset. Where the client asks again, a chunked stream has to be decoded
    // from a fresh start, since the second reply opens with its own size line, and the two parts
    // come out joined as firstsecond.
    body += test::ReadAll(h, ok);
    EXPECT_EQ(ok, k.ok);
    EXPECT_EQ(body, k.body);
    EXPECT_EQ(server.Requests().size(), k.requests);
    for (int i = 0; i < 3 && h; ++i) InternetCloseHandle(h);
    server.Stop();
  }
}

// A body of known length that stops short at the peer's close is cut, not
// complete: the read fails rather than report the end.
TEST_F(InetHttp, BodyCutShortByTheCloseIsAnError) {
  ScriptedServer server([](auto& c, const std::string&, int) {
    c.Send("HTTP/1.1 200 OK\r\nContent-Length: 20\r\n\r\n0123456789");
    return false;
  });
  const auto f = Fetch("127.0.0.1", server.Port(), "/");
  EXPECT_TRUE(f.queried);
  // The ten bytes that came are still handed over; the failed read alone tells the caller that ten
  // of the twenty are lacking.
  EXPECT_EQ(f.body, "0123456789");
  EXPECT_FALSE(f.readOk);
}

// One challenge of each kind per handle: after a Basic 401 answered with
// success the count stays 1, and a later 401 on the handle is not answered.
TEST_F(InetHttp, BasicAnsweredWithSuccessKeepsTheTryCount) {
  ScriptedServer server([](auto& c, const std::string& Head, int Index) {
    const bool authorised = HeaderLine(Head, "Authorization") == "Basic " + EncodeBase64("admin:right");
    // Only the second request is let in; the third is refused even with the right credentials, so
    // the client meets a 401 on a handle that has already succeeded.
    if (authorised && Index == 2) return c.Send(Reply("HTTP/1.1 200 OK", "", "in"));
    return c.Send(Reply("HTTP/1.1 401 Unauthorized", "WWW-Authenticate: Basic realm=\"cam\"\r\n", ""));
  });
  PInet h = test::OpenHandle();
  ASSERT_TRUE(InternetConnect(h, "127.0.0.1", server.Port(), "admin", "right", 3));
  HttpOpenRequest(h, "GET", "/");
  ASSERT_TRUE(HttpSendRequest(h));
  Cardinal status = 0, reserved = 0;
  ASSERT_TRUE(HttpQueryInfo(h, 0, status, reserved));
  EXPECT_EQ(status, 200u);
  // Success does not set the count back to 0; were it reset, the 401 on /again would be answered
  // and a fourth request would follow.
  EXPECT_EQ(h->AuthInfo.TryCount, 1);
  bool ok = false;
  EXPECT_EQ(test::ReadAll(h, ok), "in");
  InternetCloseHandle(h);  // back to the connected level
  HttpOpenRequest(h, "GET", "/again");
  ASSERT_TRUE(HttpSendRequest(h));
  EXPECT_FALSE(HttpQueryInfo(h, 0, status, reserved));
  EXPECT_EQ(status, 401u);
  EXPECT_EQ(server.Requests().size(), 3u);  // the second 401 was not answered
  for (int i = 0; i < 3 && h; ++i) InternetCloseHandle(h);
}

}  // namespace
}  // namespace kelvora
