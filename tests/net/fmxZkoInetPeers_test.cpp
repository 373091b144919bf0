// The client against real servers from Debian's packages on 127.0.0.1:
// lighttpd with Basic and Digest authentication, tinyproxy with CONNECT and
// proxy Basic authentication, and GStreamer's RTSP server.
#include <gtest/gtest.h>

#include <string>

#include "net/fmxZkoInetHttp.h"
#include "net/fmxZkoInetRtsp.h"
#include "net/inet_support.h"
#include "net/peers.h"

namespace kelvora {
namespace {

using test::Fetch;
using test::PeerProcess;

// Resetting on both sides of a test keeps library state from reaching the next one, even when an
// ASSERT leaves a test early with its handle still open.
class InetPeers : public ::testing::Test {
protected:
  void SetUp() override { KoInetResetForTests(); }
  void TearDown() override { KoInetResetForTests(); }
};

TEST_F(InetPeers, LighttpdBasicAndDigest) {
  PeerProcess web;
  KELVORA_START_PEER(web, "lighttpd.sh", "");
  struct Case {
    const char* path;
    const char* user;
    const char* password;
    Cardinal status;
    const char* body;
  };
  // Only the 200 rows have their body compared, so the empty and null bodies in the 401 rows are
  // never looked at. Each protected area is tried with a right and a wrong password; the last row
  // sends no credentials at all.
  for (Case c : {Case{"/index.txt", nullptr, nullptr, 200, "open page"},
                 Case{"/basic/index.txt", "camuser", "campass", 200, "basic secret page"},
                 Case{"/basic/index.txt", "camuser", "wrong", 401, ""},
                 Case{"/digest/index.txt", "camuser", "campass", 200, "digest secret page"},
                 Case{"/digest/index.txt", "camuser", "wrong", 401, ""},
                 Case{"/digest/index.txt", nullptr, nullptr, 401, nullptr}}) {
    // A null password is shown as "-", because appending a null char pointer to a std::string is
    // undefined.
    SCOPED_TRACE(std::string(c.path) + " " + (c.password ? c.password : "-"));
    const auto f = Fetch("127.0.0.1", web.Port(), c.path, c.user, c.password);
    EXPECT_EQ(f.status, c.status);
    // A 401 counts as a queryable answer only when no login was offered. "/digest/index.txt" with
    // a null user expects true, while "camuser" with "wrong" expects false although the status is
    // still 401.
    EXPECT_EQ(f.queried, c.status == 200 || !c.user);
    if (c.status == 200) {
      EXPECT_EQ(f.body, c.body);
    }
  }
}

TEST_F(InetPeers, LighttpdDigestAnswersAgainOnTheSameHandle) {
  PeerProcess web;
  KELVORA_START_PEER(web, "lighttpd.sh", "");
  PInet h = test::OpenHandle();
  ASSERT_TRUE(InternetConnect(h, "127.0.0.1", web.Port(), "camuser", "campass", 3));
  // The connection is opened once and carries three requests, so the digest login has to succeed
  // anew each time and not just on a fresh handle.
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    HttpOpenRequest(h, "GET", "/digest/index.txt");
    ASSERT_TRUE(HttpSendRequest(h));
    Cardinal status = 0, reserved = 0;
    EXPECT_TRUE(HttpQueryInfo(h, 0, status, reserved));
    EXPECT_EQ(status, 200u);
    bool ok = false;
    EXPECT_EQ(test::ReadAll(h, ok), "digest secret page");
    InternetCloseHandle(h);  // back to level 2 for the next request
  }
  // The connect and open levels are still held here, hence two closes; the test of h stops the
  // loop once the handle is gone.
  for (int i = 0; i < 2 && h; ++i) InternetCloseHandle(h);
}

TEST_F(InetPeers, TinyproxyTunnelWithAndWithoutProxyAuthentication) {
  PeerProcess web, open, guarded;
  KELVORA_START_PEER(web, "lighttpd.sh", "");
  KELVORA_START_PEER(open, "tinyproxy.sh", "");
  KELVORA_START_PEER(guarded, "tinyproxy.sh", "puser ppass");

  const std::string openProxy = "127.0.0.1:" + std::to_string(open.Port());
  const auto f = Fetch("127.0.0.1", web.Port(), "/index.txt", nullptr, nullptr, openProxy.c_str());
  EXPECT_EQ(f.status, 200u);
  EXPECT_EQ(f.body, "open page");
  // Here the login is for the web server behind the proxy, so the digest exchange has to work
  // through the tunnel.
  const auto d = Fetch("127.0.0.1", web.Port(), "/digest/index.txt", "camuser", "campass", openProxy.c_str());
  EXPECT_EQ(d.status, 200u);
  EXPECT_EQ(d.body, "digest secret page");

  const std::string guardedProxy = "127.0.0.1:" + std::to_string(guarded.Port());
  // Both passwords are five characters long, as is "puser", which is why the literal length 5
  // below fits each pass. A password of another length needs that argument changed too.
  for (auto [password, works] : {std::pair<const char*, bool>{"ppass", true}, {"wrong", false}}) {
    SCOPED_TRACE(password);
    // A fresh start per pass keeps anything remembered from "ppass" from helping "wrong" succeed.
    KoInetResetForTests();
    PInet h = test::OpenHandle(guardedProxy.c_str());
    // Connecting is expected to succeed for both passwords, since the proxy login is set only
    // afterwards; a refusal shows up in HttpSendRequest.
    ASSERT_TRUE(InternetConnect(h, "127.0.0.1", web.Port(), nullptr, nullptr, 3));
    InternetSetOption(h, INTERNET_OPTION_PROXY_USERNAME, "puser", 5);
    InternetSetOption(h, INTERNET_OPTION_PROXY_PASSWORD, password, 5);
    HttpOpenRequest(h, "GET", "/index.txt");
    EXPECT_EQ(HttpSendRequest(h), works);
    if (works) {
      Cardinal status = 0, reserved = 0;
      EXPECT_TRUE(HttpQueryInfo(h, 0, status, reserved));
      EXPECT_EQ(status, 200u);
      bool ok = false;
      EXPECT_EQ(test::ReadAll(h, ok), "open page");
    }
    // Open, connect and request make three levels to close, also when the send failed.
    for (int i = 0; i < 3 && h; ++i) InternetCloseHandle(h);
  }
}

TEST_F(InetPeers, GStreamerRtspHandshake) {
  PeerProcess rtsp;
  KELVORA_START_PEER(rtsp, "rtsp.sh", "none");
  PInet h = InternetOpen(nullptr, 0, nullptr, nullptr, 0);
  SetInetTimeOut(h, kotHuge);
  // Set after SetInetTimeOut so that these waits are the ones in force.
  h->WaitRecv = h->WaitSend = 15000;
  ASSERT_TRUE(RtspInternetConnect(h, "127.0.0.1", rtsp.Port(), "/av", nullptr, nullptr));
  EXPECT_TRUE(SendRTSPCmd(h, "OPTIONS"));
  ASSERT_TRUE(SendRTSPCmd(h, "DESCRIBE"));
  // This has to be an ASSERT: the lines below index channels 0 and 1, which DESCRIBE must have
  // filled in.
  ASSERT_EQ(h->ChannelCount, 2);
  EXPECT_EQ(h->ChannelRTSP[0].TypeMedia, "video");
  EXPECT_EQ(h->ChannelRTSP[0].Control, "stream=0");
  EXPECT_EQ(h->ChannelRTSP[1].TypeMedia, "audio");
  EXPECT_EQ(h->ChannelRTSP[1].Control, "stream=1");
  EXPECT_FALSE(h->ContentBase.empty());
  // CurChannel picks the stream that SETUP acts on. The client ports come out as 40000 and 40002,
  // even numbers that leave the odd one above each free for RTCP, as is usual for RTP.
  for (int ch = 0; ch < 2; ++ch) {
    h->CurChannel = ch;
    h->ChannelRTSP[static_cast<size_t>(ch)].ClientPort = 40000 + 2 * ch;
    EXPECT_TRUE(SendRTSPCmd(h, "SETUP")) << ch;
    EXPECT_EQ(h->Status, 200);
    EXPECT_GT(h->ChannelRTSP[static_cast<size_t>(ch)].ServerPort, 0);
    EXPECT_EQ(h->ChannelRTSP[static_cast<size_t>(ch)].Transport, "RTP/AVP");
  }
  // The id has to be there before PLAY and TEARDOWN, which refer to the session that SETUP
  // created.
  EXPECT_FALSE(h->SessionNum.empty());
  EXPECT_TRUE(SendRTSPCmd(h, "PLAY"));
  EXPECT_EQ(h->Status, 200);  // the session is found by its id
  EXPECT_TRUE(SendRTSPCmd(h, "TEARDOWN"));
  EXPECT_EQ(h->Status, 200);
  for (int i = 0; i < 2 && h; ++i) InternetCloseHandle(h);
}

TEST_F(InetPeers, RtspProbes) {
  PeerProcess plain, guarded;
  KELVORA_START_PEER(plain, "rtsp.sh", "none");
  KELVORA_START_PEER(guarded, "rtsp.sh", "digest");
  const std::string p = "rtsp://127.0.0.1:" + std::to_string(plain.Port());
  const std::string g = "rtsp://127.0.0.1:" + std::to_string(guarded.Port());
  EXPECT_TRUE(CheckRTSP_URL("", p + "/mjpeg", "", "", kotHuge, 0));
  EXPECT_TRUE(CheckRTSP_URL("", p + "/h264", "", "", kotHuge, 0));
  // An answering server is not enough for the probe: a path it does not serve must fail.
  EXPECT_FALSE(CheckRTSP_URL("", p + "/nothing-here", "", "", kotHuge, 0));
  // Credentials travel only in the URL: the server's 401 still shows a
  // camera that answers.
  EXPECT_TRUE(CheckRTSP_URL("", g + "/mjpeg", "camuser", "campass", kotHuge, 0));
}

}  // namespace
}  // namespace kelvora
