/*
 * Runs the RTSP client against a scripted loopback server and checks both ends of the exchange:
 * the fields the client fills in its handle and the exact request text the server received. Answer
 * plays the server and picks a reply by request method, so one connection can pass through the
 * whole handshake. The order of commands matters: DESCRIBE yields the channels and base URL that
 * SETUP uses, and SETUP yields the session number that PLAY sends. The SDP parser and the channel
 * URL builder are also tested alone, and the URL probes run against answering servers and a closed
 * port.
 */
#include "net/fmxZkoInetRtsp.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/fmxZkoInetHttp.h"
#include "net/scripted_server.h"

namespace kelvora {
namespace {

using test::ScriptedServer;

// The session description the GStreamer RTSP server sends for a video and
// an audio stream: its control values hold "m=" inside other lines.
const std::string kSdp =
    "v=0\r\n"
    "o=- 1188340656180883 1 IN IP4 127.0.0.1\r\n"
    "s=Session streamed with GStreamer\r\n"
    "t=0 0\r\n"
    "a=tool:GStreamer\r\n"
    "a=type:broadcast\r\n"
    "m=video 0 RTP/AVP 26\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "a=rtpmap:26 JPEG/90000\r\n"
    "a=control:stream=0\r\n"
    "m=audio 0 RTP/AVP 0\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "a=rtpmap:0 PCMU/8000\r\n"
    "a=control:stream=1\r\n";

std::string CSeqOf(const std::string& Head) { return KoHeaderValue(Head, "CSeq"); }

// Replies echo the CSeq of the request, so each answer can be matched to its command. Any method
// without a branch of its own, such as GET_PARAMETER, falls through to the 401 at the end.
bool Answer(test::ScriptedServer::Conn& c, const std::string& head, const std::string& sdp) {
  const std::string cseq = "CSeq: " + CSeqOf(head) + "\r\n";
  if (head.starts_with("OPTIONS"))
    return c.Send("RTSP/1.0 200 OK\r\n" + cseq + "Public: OPTIONS, DESCRIBE, SETUP, PLAY, TEARDOWN\r\n\r\n");
  if (head.starts_with("DESCRIBE")) {
    // The body follows the head in a later segment.
    c.Send("RTSP/1.0 200 OK\r\n" + cseq +
           "Content-Base: rtsp://127.0.0.1/test/\r\nContent-Type: application/sdp\r\n" +
           "Content-Length: " + std::to_string(sdp.size()) + "\r\n\r\n");
    // The pause lets the head leave on its own, so a client that expects head and body in one read
    // would miss the SDP.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return c.Send(sdp);
  }
  if (head.starts_with("SETUP"))
    return c.Send("RTSP/1.0 200 OK\r\n" + cseq + "Session: 12345678;timeout=60\r\n" +
                  "Transport: RTP/AVP;unicast;client_port=5000-5001;server_port=6970-6971;ssrc=1\r\n\r\n");
  if (head.starts_with("PLAY"))
    return c.Send("RTSP/1.0 200 OK\r\n" + cseq + "Session: 12345678;timeout=60\r\n\r\n");
  // A body nobody asked for: it must not be read as the next reply.
  return c.Send("RTSP/1.0 401 Unauthorized\r\n" + cseq +
                "WWW-Authenticate: Basic realm=\"x\"\r\nContent-Length: 5\r\n\r\nnope!");
}

// The reset on both sides of each test keeps shared client state from passing from one test to the
// next.
class InetRtsp : public ::testing::Test {
protected:
  void SetUp() override { KoInetResetForTests(); }
  void TearDown() override { KoInetResetForTests(); }
};

TEST_F(InetRtsp, HandshakeLinesChannelsAndSession) {
  ScriptedServer server([](auto& c, const std::string& head, int) { return Answer(c, head, kSdp); });
  PInet h = InternetOpen(nullptr, 0, nullptr, nullptr, 0);
  SetInetTimeOut(h, kotHuge);
  // These values must come after SetInetTimeOut, which writes WaitRecv and WaitSend itself.
  h->WaitRecv = h->WaitSend = 10000;
  ASSERT_TRUE(RtspInternetConnect(h, "127.0.0.1", server.Port(), "/test", "user", "pa ss"));
  const std::string url = "rtsp://user:pa ss@127.0.0.1:" + std::to_string(server.Port()) + "/test";
  EXPECT_EQ(h->URL, url);

  EXPECT_TRUE(SendRTSPCmd(h, "OPTIONS"));
  EXPECT_TRUE(SendRTSPCmd(h, "DESCRIBE"));
  ASSERT_EQ(h->ChannelCount, 2);
  EXPECT_EQ(h->ChannelRTSP[0].TypeMedia, "video");
  EXPECT_EQ(h->ChannelRTSP[0].Control, "stream=0");
  EXPECT_EQ(h->ChannelRTSP[1].TypeMedia, "audio");
  EXPECT_EQ(h->ChannelRTSP[1].Control, "stream=1");
  EXPECT_EQ(h->ContentBase, "rtsp://127.0.0.1/test/");
  // A second DESCRIBE gives the same two channels, not four.
  EXPECT_TRUE(SendRTSPCmd(h, "DESCRIBE"));
  // The count is replaced by each DESCRIBE, not added to.
  EXPECT_EQ(h->ChannelCount, 2);

  h->CurChannel = 0;
  // ClientPort must be set before SETUP, because the Transport header is built from it: 5000 gives
  // client_port=5000-5001.
  h->ChannelRTSP[0].ClientPort = 5000;
  EXPECT_TRUE(SendRTSPCmd(h, "SETUP"));
  EXPECT_EQ(h->ChannelRTSP[0].ClientPort, 5000);
  // From server_port=6970-6971 in the reply only the first port is kept, and Transport keeps the
  // text before the first semicolon.
  EXPECT_EQ(h->ChannelRTSP[0].ServerPort, 6970);
  EXPECT_EQ(h->ChannelRTSP[0].Transport, "RTP/AVP");
  EXPECT_EQ(h->SessionNum, "12345678;timeout=60");
  EXPECT_TRUE(SendRTSPCmd(h, "PLAY"));
  EXPECT_TRUE(SendRTSPCmd(h, "GET_PARAMETER"));  // a 401 counts as answered
  // This OPTIONS follows the 401 with its five-byte body. If "nope!" were left unread, it would
  // stand in front of this reply's status line.
  EXPECT_TRUE(SendRTSPCmd(h, "OPTIONS"));

  const auto reqs = server.Requests();
  // Seven requests: OPTIONS, DESCRIBE twice, SETUP, PLAY, GET_PARAMETER and OPTIONS, numbered by
  // CSeq from 1 without gaps.
  ASSERT_EQ(reqs.size(), 7u);
  for (size_t i = 0; i < reqs.size(); ++i) EXPECT_EQ(CSeqOf(reqs[i].head), std::to_string(i + 1));
  EXPECT_EQ(reqs[0].head, "OPTIONS " + url + " RTSP/1.0\r\nCSeq: 1\r\nUser-Agent: KELVORA\r\n\r\n");
  EXPECT_EQ(
      reqs[1].head,
      "DESCRIBE " + url + " RTSP/1.0\r\nCSeq: 2\r\nAccept: application/sdp\r\nUser-Agent: KELVORA\r\n\r\n");
  // The second DESCRIBE is reqs[2], so SETUP is reqs[3]. Its URL is the Content-Base followed by
  // the control value of CurChannel, not the URL the client connected with.
  EXPECT_EQ(reqs[3].head,
            "SETUP rtsp://127.0.0.1/test/stream=0 RTSP/1.0\r\nCSeq: 4\r\n"
            "Transport: RTP/AVP;unicast;client_port=5000-5001\r\nUser-Agent: KELVORA\r\n\r\n");
  // PLAY addresses the whole presentation through the Content-Base. The handle stores
  // "12345678;timeout=60", but the Session header carries only the part before the semicolon.
  EXPECT_EQ(reqs[4].head,
            "PLAY rtsp://127.0.0.1/test/ RTSP/1.0\r\nCSeq: 5\r\nSession: 12345678\r\nRange: npt=0.000-\r\n"
            "User-Agent: KELVORA\r\n\r\n");
  for (const auto& r : reqs) EXPECT_EQ(r.conn, reqs[0].conn);  // one connection throughout
  // Connecting adds a step to the handle, so up to two closes are allowed for; the loop stops as
  // soon as h becomes null.
  for (int i = 0; i < 2 && h; ++i) InternetCloseHandle(h);
}

TEST_F(InetRtsp, UrlWithoutUserName) {
  ScriptedServer server([](auto& c, const std::string& head, int) { return Answer(c, head, kSdp); });
  PInet h = InternetOpen(nullptr, 0, nullptr, nullptr, 0);
  // With a null user name the URL has no "user:password@" part at all.
  ASSERT_TRUE(RtspInternetConnect(h, "127.0.0.1", server.Port(), "/live.sdp", nullptr, nullptr));
  EXPECT_EQ(h->URL, "rtsp://127.0.0.1:" + std::to_string(server.Port()) + "/live.sdp");
  for (int i = 0; i < 2 && h; ++i) InternetCloseHandle(h);
}

TEST(InetSdp, SectionsStartOnlyAtLinesBeginningWithM) {
  std::vector<TKoxChannelRTSP> channels(2);
  Integer count = 0;
  KoParseSDP(kSdp, channels, count);
  // A plain search for "m=" would hit four places in kSdp, since "stream=0" and "stream=1" contain
  // it too.
  EXPECT_EQ(count, 2);
  // Many sections grow the array; a description without sections gives none.
  std::string many = "v=0\n";
  for (int i = 0; i < 5; ++i) many += "m=video 0 RTP/AVP 96\na=control:track" + std::to_string(i) + "\n";
  KoParseSDP(many, channels, count);
  // Five sections do not fit the two channels the array began with. The assert must stop the test
  // here if the count is wrong, as channels[4] is indexed next.
  ASSERT_EQ(count, 5);
  EXPECT_EQ(channels[4].Control, "track4");
  EXPECT_EQ(channels[4].Index, -1);
  // The only "m=" here is in the middle of a line, so the count drops from 5 to 0.
  KoParseSDP("v=0\r\na=control:m=video\r\n", channels, count);
  EXPECT_EQ(count, 0);
}

// The base and a relative control value are joined by exactly one slash, an absolute control URL
// replaces the base, and "*" stands for the base itself.
TEST(InetSdp, ChannelUrls) {
  EXPECT_EQ(KoRTSPChannelURL("rtsp://h/a/", "stream=0"), "rtsp://h/a/stream=0");
  EXPECT_EQ(KoRTSPChannelURL("rtsp://h/a", "trackID=1"), "rtsp://h/a/trackID=1");
  EXPECT_EQ(KoRTSPChannelURL("rtsp://h/a/", "rtsp://h/b/track"), "rtsp://h/b/track");
  EXPECT_EQ(KoRTSPChannelURL("rtsp://h/a/", "*"), "rtsp://h/a/");
}

TEST_F(InetRtsp, ProbesAgainstScriptedServers) {
  ScriptedServer rtsp([](auto& c, const std::string& head, int) { return Answer(c, head, kSdp); });
  const std::string base = "127.0.0.1:" + std::to_string(rtsp.Port());
  EXPECT_TRUE(CheckRTSP_URL("", "rtsp://" + base + "/test", "", "", kotHuge, 0));
  EXPECT_FALSE(CheckRTSP_URL("", "", "", "", kotHuge, 0));

  ScriptedServer http([](auto& c, const std::string& head, int) {
    if (head.find("Authorization:") == std::string::npos)
      return c.Send(test::Reply("HTTP/1.1 401 Unauthorized", "WWW-Authenticate: Basic realm=\"x\"\r\n", ""));
    return c.Send(test::Reply("HTTP/1.1 200 OK", "", "ok"));
  });
  const std::string hbase = "http://127.0.0.1:" + std::to_string(http.Port());
  EXPECT_TRUE(CheckHTTP_URL("", hbase + "/snap.jpg", "admin", "pw", kotHuge, 0));
  // No credentials are given here, so the server's 401 still counts as a successful connection.
  EXPECT_TRUE(CheckConnect("", hbase + "/", "", "", kotHuge, 0));
  bool sawHead = false;
  for (const auto& r : http.Requests()) sawHead = sawHead || r.head.starts_with("HEAD / HTTP/1.1");
  EXPECT_TRUE(sawHead);

  // The port is taken from a listener that is gone when its block ends, which gives a number that
  // was just valid but that nobody listens on.
  uint16_t closedPort;
  {
    test::Listener gone;
    closedPort = gone.port;
  }
  EXPECT_FALSE(CheckConnect("", "http://127.0.0.1:" + std::to_string(closedPort) + "/", "", "", kotShort, 0));
  EXPECT_FALSE(
      CheckRTSP_URL("", "rtsp://127.0.0.1:" + std::to_string(closedPort) + "/", "", "", kotShort, 0));
}

}  // namespace
}  // namespace kelvora
