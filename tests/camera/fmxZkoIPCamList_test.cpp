// The camera URL tables, template expansion and the probes that find the row
// a camera answers, against scripted HTTP and RTSP servers on 127.0.0.1.
#include "camera/fmxZkoIPCamList.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "camera/ipcam_values_double.h"
#include "net/fmxZkoInet.h"
#include "net/fmxZkoInetHttp.h"
#include "net/fmxZkoURL.h"
#include "net/loopback.h"
#include "net/scripted_server.h"
#include "rtl/Collections.h"

namespace kelvora {
namespace {

using test::CamValues;
using test::ScriptedServer;

const std::string kJpeg =
    std::string("\xFF\xD8\xFF\xE0", 4) + "JFIF-ish picture" + std::string("\xFF\xD9", 2);

std::string PathOf(const std::string& Head) {
  const size_t a = Head.find(' ');
  const size_t b = Head.find(' ', a + 1);
  return a == std::string::npos || b == std::string::npos ? std::string() : Head.substr(a + 1, b - a - 1);
}

std::vector<std::string> Items(const TStrings& L) {
  std::vector<std::string> v;
  for (int i = 0; i < L.Count(); ++i) v.push_back(L[i]);
  return v;
}

class IPCamList : public testing::Test {
protected:
  void SetUp() override { KoInetResetForTests(); }
  void TearDown() override { KoInetResetForTests(); }
};

// ---- tables ----

TEST(IPCamListTables, RowsAsPrinted) {
  EXPECT_EQ(std::size(CamAnyMJPEG), 68u);
  EXPECT_EQ(std::size(CamAnyH264), 76u);
  // Templates are stored as printed, never encoded.
  EXPECT_STREQ(
      CamAnyMJPEG[60].URL,
      "http://IPADDRESS/cgi-bin/fwstream.cgi?ServerId=0&AppKey=0x31852907&PortId=0&CameraId=[CHANNEL]"
      "&PauseTime=0&FwCgiVer=0x0001");
  EXPECT_STREQ(CamAnyMJPEG[62].URL,
               "http://IPADDRESS/mjpeg?res=full&x0=0&y0=0&x1=100%&y1=100%&2&doublescan=0");
  EXPECT_STREQ(CamAnyH264[44].URL,
               "rtsp://IPADDRESS/axis-media/media.amp?videocodec=h264&resolution=[WIDTH]%C3%97[HEIGHT]"
               "&streamprofile=Quality&tcp&compression=0");
  EXPECT_STREQ(CamAnyMJPEG[0].URL, "http://IPADDRESS/cgi/mjpg/mjpg.cgi");
  EXPECT_STREQ(CamAnyMJPEG[67].URL, "http://IPADDRESS/webcapture.jpg?command=snap&channel=[CHANNEL]");
  EXPECT_STREQ(CamAnyH264[75].URL,
               "rtsp://IPADDRESS/user=[USERNAME]_password=[PASSWORD]_channel=0_stream=0.sdp?real_stream");
  EXPECT_STREQ(CamAnyH264[13].URL, "http://IPADDRESS/h264");
  // Models given by a count keep their first name only.
  EXPECT_STREQ(CamAnyMJPEG[47].Model, "Zap");
  EXPECT_STREQ(CamAnyH264[50].Model, "yes");
  EXPECT_STREQ(CamAnyMJPEG[61].Model, "SN?-???? Camera, Camera (2)");
  EXPECT_STREQ(CamAnyH264[33].VideoFormat, "VLC");
  EXPECT_STREQ(CamAnyH264[0].VideoFormat, "FFMPEG");
  EXPECT_EQ(CamAnyMJPEG[58].Device, (TKoCameraTypes{koctPanasonic, koctSamsung, koctTrendnet}));
  EXPECT_EQ(CamAnyH264[58].Device, (TKoCameraTypes{koctSmartec, koctACTi, koctSamsung}));
  EXPECT_EQ(CamAnyH264[75].Device, TKoCameraTypes{koctUnknown});
  for (const TKoCamURL& r : CamAnyMJPEG) {
    EXPECT_STREQ(r.VideoFormat, "MJPEG");
    EXPECT_TRUE(std::string(r.URL).starts_with("http://IPADDRESS/")) << r.URL;
    EXPECT_FALSE(r.Device.Empty());
  }
  for (const TKoCamURL& r : CamAnyH264) {
    const std::string u = r.URL;
    EXPECT_TRUE(u.starts_with("http://IPADDRESS/") || u.starts_with("rtsp://IPADDRESS/")) << u;
    EXPECT_FALSE(r.Device.Empty());
  }
}

// ---- expansion ----

struct PrepareCase {
  const char* Name;
  std::string Template;
  CamValues::TFields Fields;
  std::string Expected;
};

CamValues::TFields Fields(std::function<void(CamValues::TFields&)> F) {
  CamValues::TFields f;
  f.CameraHost = "cam.lan";
  F(f);
  return f;
}

TEST(IPCamListPrepare, Table) {
  const PrepareCase cases[] = {
      {"http port", CamAnyMJPEG[39].URL, Fields([](auto& f) { f.CameraPort = 8080; }),
       "http://cam.lan:8080/videostream.cgi"},
      {"http no port", CamAnyMJPEG[39].URL, Fields([](auto&) {}), "http://cam.lan/videostream.cgi"},
      {"rtsp takes RTSPPort", CamAnyH264[5].URL, Fields([](auto& f) {
         f.CameraPort = 8080;
         f.RTSPPort = 8554;
       }),
       "rtsp://cam.lan:8554/Streaming/Channels/1"},
      {"rtsp without RTSPPort", CamAnyH264[5].URL, Fields([](auto& f) { f.CameraPort = 8080; }),
       "rtsp://cam.lan/Streaming/Channels/1"},
      {"default keeps row 13's size", CamAnyMJPEG[13].URL, Fields([](auto& f) { f.CameraChannel = 2; }),
       "http://cam.lan/axis-cgi/mjpg/video.cgi?VideoFormat=mjpeg&resolution=[WIDTH]x[HEIGHT]&camera=2"
       "&compression=25"},
      {"default drops row 8's size", CamAnyMJPEG[8].URL, Fields([](auto&) {}),
       "http://cam.lan/nphMotionJpeg"},
      {"default drops &Size=", CamAnyMJPEG[54].URL, Fields([](auto& f) { f.CameraChannel = 1; }),
       "http://cam.lan/GetData.cgi?CH=1&Codec=jpeg"},
      {"default drops &resolution= with the times sign", CamAnyH264[44].URL, Fields([](auto&) {}),
       "rtsp://cam.lan/axis-media/media.amp?videocodec=h264&streamprofile=Quality&tcp&compression=0"},
      {"size 1280x720 in the times-sign row", CamAnyH264[44].URL,
       Fields([](auto& f) { f.VideoResolution = ko1280_720; }),
       "rtsp://cam.lan/axis-media/media.amp?videocodec=h264&resolution=1280%C3%97720&streamprofile=Quality"
       "&tcp&compression=0"},
      {"size 320x240", CamAnyMJPEG[8].URL, Fields([](auto& f) { f.VideoResolution = ko320_240; }),
       "http://cam.lan/nphMotionJpeg?320x240"},
      {"[AUTH] stays", CamAnyH264[1].URL, Fields([](auto& f) { f.CameraChannel = 3; }),
       "rtsp://cam.lan/cam/realmonitor?channel=3&authbasic=[AUTH]"},
      {"frame rate", CamAnyH264[43].URL, Fields([](auto& f) { f.FramePerSecInt = 12; }),
       "http://cam.lan/control/faststream.jpg?stream=MxPEG&needlength&fps=12"},
      {"credentials encoded", CamAnyMJPEG[33].URL, Fields([](auto& f) {
         f.UserName = "admin";
         f.UserPassword = "a&b#c/d@e";
       }),
       "http://cam.lan/videostream.cgi?usr=admin&pwd=a%26b%23c%2Fd%40e"},
      {"a user name holding [PASSWORD] is not spliced", CamAnyMJPEG[33].URL, Fields([](auto& f) {
         f.UserName = "[PASSWORD]";
         f.UserPassword = "secret";
       }),
       "http://cam.lan/videostream.cgi?usr=%5BPASSWORD%5D&pwd=secret"},
      {"user and password in an RTSP path", CamAnyH264[75].URL, Fields([](auto& f) {
         f.UserName = "u:1";
         f.UserPassword = "p@2";
       }),
       "rtsp://cam.lan/user=u%3A1_password=p%402_channel=0_stream=0.sdp?real_stream"},
      {"placeholders in any case", "HTTP://ipAddress/x?c=[channel]&w=[Width]&u=[username]",
       Fields([](auto& f) {
         f.CameraChannel = 4;
         f.VideoResolution = ko160_120;
         f.UserName = "bob";
       }),
       "HTTP://cam.lan/x?c=4&w=160&u=bob"},
      {"a host holding a placeholder is left as it is", "http://IPADDRESS/[CHANNEL]",
       Fields([](auto& f) { f.CameraHost = "[CHANNEL]"; }), "http://[CHANNEL]/0"},
  };
  for (const PrepareCase& c : cases) {
    CamValues cam(c.Fields);
    EXPECT_EQ(PrepareURL(cam, c.Template), c.Expected) << c.Name;
  }
}

TEST(IPCamListPrepare, EveryResolution) {
  const std::pair<TKoVideoResolution, std::string> sizes[] = {
      {ko160_120, "160x120"},
      {ko320_240, "320x240"},
      {ko640_480, "640x480"},
      {ko1024_768, "1024x768"},
      {ko1280_720, "1280x720"},
      {ko1900_1280, "1900x1280"},
      {static_cast<TKoVideoResolution>(200), "640x480"},
  };
  for (const auto& [res, text] : sizes) {
    CamValues cam(Fields([r = res](auto& f) { f.VideoResolution = r; }));
    EXPECT_EQ(PrepareURL(cam, "http://IPADDRESS/s?[WIDTH]x[HEIGHT]"), "http://cam.lan/s?" + text);
  }
}

TEST(IPCamListPrepare, PasswordSurvivesTheRoundTrip) {
  CamValues cam(Fields([](auto& f) {
    f.UserName = "admin";
    f.UserPassword = "a&b#c/d@e";
  }));
  const std::string url = PrepareURL(cam, CamAnyMJPEG[33].URL);
  const std::string pwd = url.substr(url.find("pwd=") + 4);
  EXPECT_EQ(URLDecode(pwd), "a&b#c/d@e");
  EXPECT_EQ(GetFoscamUserAndPasswordCGI(cam), "&usr=admin&pwd=a%26b%23c%2Fd%40e");
}

TEST(IPCamListFill, FilterByBrand) {
  CamValues cam(Fields([](auto&) {}));
  TStringList list;
  FillCamURLs(cam, list, CamAnyMJPEG, KO_CAM_ANY_MJPEG_LAST, {});
  EXPECT_EQ(list.Count(), 68);
  list.Clear();
  FillCamURLs(cam, list, CamAnyH264, KO_CAM_ANY_H264_LAST, {});
  EXPECT_EQ(list.Count(), 76);

  // koctUnknown matches only the rows that carry it.
  list.Clear();
  FillCamURLs(cam, list, CamAnyMJPEG, KO_CAM_ANY_MJPEG_LAST, {koctUnknown});
  EXPECT_EQ(Items(list), std::vector<std::string>{"http://cam.lan/webcapture.jpg?command=snap&channel=0"});
  list.Clear();
  FillCamURLs(cam, list, CamAnyH264, KO_CAM_ANY_H264_LAST, {koctUnknown});
  EXPECT_EQ(Items(list),
            std::vector<std::string>{"rtsp://cam.lan/user=_password=_channel=0_stream=0.sdp?real_stream"});

  // A shared member is enough; the list is appended to, in row order.
  list.Clear();
  list.Add("kept");
  FillCamURLs(cam, list, CamAnyMJPEG, KO_CAM_ANY_MJPEG_LAST, {koctArcVision, koctGenius});
  EXPECT_EQ(Items(list), (std::vector<std::string>{"kept", "http://cam.lan/image?res=half",
                                                   "http://cam.lan/cgi-bin/net_jpeg.cgi?CH=0",
                                                   "http://cam.lan/video.cgi"}));
  // Only up to the last index given.
  list.Clear();
  FillCamURLs(cam, list, CamAnyMJPEG, 2, {});
  EXPECT_EQ(list.Count(), 3);
}

// ---- the probe's reply check ----

TEST(IPCamListProbeReply, Table) {
  const std::pair<std::string, bool> cases[] = {
      {"", false},
      {kJpeg, true},
      {std::string("xx\xFF\xD9", 4), true},
      {std::string("\xFF", 1), false},
      {std::string("\xD8\xFF", 2), false},
      {"Content-Type: IMAGE/JPEG", true},
      {"<h1>404 Not Found</h1>" + kJpeg, false},
      {"404 FILE NOT FOUND image/jpeg", false},
      {"<html>login</html>", false},
  };
  for (const auto& [data, want] : cases) EXPECT_EQ(KoIsMJPEGProbeReply(data), want) << data;
}

// ---- the probe over the wire ----

struct ProbeCase {
  const char* Name;
  std::function<bool(ScriptedServer::Conn&, const std::string&, int)> Answer;
  bool Expected;
  Cardinal Status;
};

TEST_F(IPCamList, ProbeReplies) {
  const ProbeCase cases[] = {
      {"200 with a JPEG",
       [](auto& c, auto&, int) { return c.Send(test::Reply("HTTP/1.1 200 OK", "", kJpeg)); }, true, 200},
      {"200 page saying 404 Not Found",
       [](auto& c, auto&, int) {
         return c.Send(test::Reply("HTTP/1.1 200 OK", "", "<h1>404 Not Found</h1>" + kJpeg));
       },
       false, 200},
      {"200 without a picture",
       [](auto& c, auto&, int) { return c.Send(test::Reply("HTTP/1.1 200 OK", "", "<html>hi</html>")); },
       false, 200},
      {"404 with a JPEG",
       [](auto& c, auto&, int) { return c.Send(test::Reply("HTTP/1.1 404 Not Found", "", kJpeg)); }, false,
       404},
      {"500 page naming image/jpeg",
       [](auto& c, auto&, int) {
         return c.Send(test::Reply("HTTP/1.1 500 Internal Server Error", "", "expected image/jpeg"));
       },
       false, 500},
      {"401 every time, naming image/jpeg",
       [](auto& c, auto&, int) {
         return c.Send(test::Reply("HTTP/1.1 401 Unauthorized", "WWW-Authenticate: Basic realm=\"cam\"\r\n",
                                   "image/jpeg"));
       },
       false, 401},
      {"401 then 200 for the credentials",
       [](auto& c, const std::string& head, int) {
         if (head.find("Authorization: Basic") == std::string::npos)
           return c.Send(
               test::Reply("HTTP/1.1 401 Unauthorized", "WWW-Authenticate: Basic realm=\"cam\"\r\n", ""));
         return c.Send(test::Reply("HTTP/1.1 200 OK", "Content-Type: image/jpeg\r\n", kJpeg));
       },
       true, 200},
  };
  for (const ProbeCase& pc : cases) {
    KoInetResetForTests();
    ScriptedServer server(pc.Answer);
    CamValues cam(Fields([&](auto& f) {
      f.CameraHost = "127.0.0.1";
      f.CameraPort = server.Port();
      f.UserName = "admin";
      f.UserPassword = "pw";
    }));
    Cardinal status = 0;
    EXPECT_EQ(DoCheckConnectMJPEG(cam, PrepareURL(cam, "http://IPADDRESS/video.cgi"), status), pc.Expected)
        << pc.Name;
    EXPECT_EQ(status, pc.Status) << pc.Name;
  }
}

TEST_F(IPCamList, ProbeSendsTheEncodedPasswordAndDefaultsToCameraPort) {
  ScriptedServer server(
      [](auto& c, auto&, int) { return c.Send(test::Reply("HTTP/1.1 200 OK", "", kJpeg)); });
  CamValues cam(Fields([&](auto& f) {
    f.CameraHost = "127.0.0.1";
    f.CameraPort = server.Port();
    f.UserName = "admin";
    f.UserPassword = "a&b#c/d@e";
  }));
  // A URL without a port goes to CameraPort.
  Cardinal status = 0;
  EXPECT_TRUE(DoCheckConnectMJPEG(cam, "http://127.0.0.1/snap.jpg", status));
  ASSERT_EQ(server.Requests().size(), 1u);
  EXPECT_EQ(PathOf(server.Requests()[0].head), "/snap.jpg");
  // Through PrepareURL the password arrives intact once decoded.
  ASSERT_TRUE(DoCheckConnectMJPEG(cam, PrepareURL(cam, CamAnyMJPEG[33].URL), status));
  const std::string sent = PathOf(server.Requests().back().head);
  EXPECT_EQ(sent, "/videostream.cgi?usr=admin&pwd=a%26b%23c%2Fd%40e");
  EXPECT_EQ(URLDecode(sent.substr(sent.find("pwd=") + 4)), "a&b#c/d@e");
}

TEST_F(IPCamList, ProbeDoesNothingWhileLockedOrForOtherDevices) {
  ScriptedServer server(
      [](auto& c, auto&, int) { return c.Send(test::Reply("HTTP/1.1 200 OK", "", kJpeg)); });
  const std::string url = "http://127.0.0.1:" + std::to_string(server.Port()) + "/v.mjpg";
  Cardinal status = 7;
  CamValues locked(Fields([](auto& f) { f.CommandsLocked = true; }));
  EXPECT_FALSE(DoCheckConnectMJPEG(locked, url, status));
  EXPECT_EQ(status, 0u);
  CamValues web(Fields([](auto& f) { f.DeviceType = kodtWebCamera; }));
  EXPECT_FALSE(DoCheckConnectMJPEG(web, url, status));
  CamValues aborting(Fields([](auto& f) { f.Aborting = true; }));
  EXPECT_FALSE(DoCheckConnectMJPEG(aborting, url, status));
  EXPECT_EQ(server.Connections(), 0);
  CamValues cam(Fields([](auto&) {}));
  EXPECT_FALSE(DoCheckConnectMJPEG(cam, "", status));
  EXPECT_TRUE(DoCheckConnectMJPEG(cam, url, status));
}

TEST_F(IPCamList, ProbePausesAfterA504Only) {
  // A server that accepts and never answers: the client reports 504.
  ScriptedServer silent([](auto&, auto&, int) { return true; });
  ScriptedServer good([](auto& c, auto&, int) { return c.Send(test::Reply("HTTP/1.1 200 OK", "", kJpeg)); });
  CamValues cam(Fields([](auto& f) { f.MJPEGTimeOut = kotShort; }));
  std::vector<Cardinal> sleeps;
  const TKoSleepProc record = [&sleeps](Cardinal Ms) { sleeps.push_back(Ms); };
  EXPECT_FALSE(CheckConnectMJPEG(cam, "http://127.0.0.1:" + std::to_string(silent.Port()) + "/", 8000,
                                 nullptr, record));
  EXPECT_EQ(sleeps, std::vector<Cardinal>{1000});
  EXPECT_TRUE(
      CheckConnectMJPEG(cam, "http://127.0.0.1:" + std::to_string(good.Port()) + "/", 8000, nullptr, record));
  EXPECT_EQ(sleeps.size(), 1u);
}

// ---- CheckURLs ----

TEST_F(IPCamList, CheckURLsFindsTheOneRowTheServerAnswers) {
  // Axis rows in order: 12, 13, 14, 15, 16, 17, 47. Row 12 gives a 200 error
  // page with a picture in it, row 14 a 500 page naming image/jpeg; only row
  // 17 streams.
  ScriptedServer server([](auto& c, const std::string& head, int) {
    const std::string path = PathOf(head);
    if (path.starts_with("/nphMotionJpeg"))
      return c.Send(test::Reply("HTTP/1.1 200 OK", "", "<title>404 Not Found</title>" + kJpeg));
    if (path.starts_with("/cgi-bin/halfsize.jpg"))
      return c.Send(test::Reply("HTTP/1.1 500 Oops", "", "image/jpeg"));
    if (path == "/axis-cgi/mjpg/video.cgi")
      return c.Send(test::Reply("HTTP/1.1 200 OK", "Content-Type: multipart/x-mixed-replace\r\n", kJpeg));
    return c.Send(test::Reply("HTTP/1.1 404 Not Found", "", "nothing"));
  });
  CamValues cam(Fields([&](auto& f) {
    f.CameraHost = "127.0.0.1";
    f.CameraPort = server.Port();
  }));
  TStringList list;
  list.Add("stale");
  const std::string base = "http://127.0.0.1:" + std::to_string(server.Port());
  EXPECT_EQ(CheckURLs(cam, list, {koctAxis}, kovfMJPEG), base + "/axis-cgi/mjpg/video.cgi");
  EXPECT_EQ(list.Count(), 7);
  EXPECT_EQ(list[0], base + "/nphMotionJpeg");
  // Rows after the winner are not probed.
  std::vector<std::string> paths;
  for (const auto& r : server.Requests()) paths.push_back(PathOf(r.head));
  ASSERT_FALSE(paths.empty());
  EXPECT_EQ(paths.back(), "/axis-cgi/mjpg/video.cgi");
  for (const std::string& p : paths) EXPECT_NE(p, "/axis-cgi/mjpg/video.cgi?camera=0");
}

TEST_F(IPCamList, CheckURLsGivesEmptyWhenNoneAnswers) {
  uint16_t closedPort;
  {
    test::Listener gone;
    closedPort = gone.port;
  }
  CamValues cam(Fields([&](auto& f) {
    f.CameraHost = "127.0.0.1";
    f.CameraPort = closedPort;
    f.MJPEGTimeOut = kotShort;
  }));
  TStringList list;
  EXPECT_EQ(CheckURLs(cam, list, {koctPlanet}, kovfMJPEG), "");
  EXPECT_EQ(list.Count(), 6);
}

TEST_F(IPCamList, CheckURLsProbesRtspRowsOnRTSPPort) {
  // Genius has one H.264 row, "rtsp://IPADDRESS/avn=2".
  ScriptedServer rtsp([](auto& c, const std::string& head, int) {
    const std::string cseq = "CSeq: " + KoHeaderValue(head, "CSeq") + "\r\n";
    if (head.starts_with("OPTIONS"))
      return c.Send("RTSP/1.0 200 OK\r\n" + cseq + "Public: OPTIONS, DESCRIBE\r\n\r\n");
    const std::string sdp = "v=0\r\nm=video 0 RTP/AVP 96\r\na=control:track1\r\n";
    return c.Send("RTSP/1.0 200 OK\r\n" + cseq + "Content-Type: application/sdp\r\nContent-Length: " +
                  std::to_string(sdp.size()) + "\r\n\r\n" + sdp);
  });
  CamValues cam(Fields([&](auto& f) {
    f.CameraHost = "127.0.0.1";
    f.CameraPort = 1;  // never used for RTSP rows
    f.RTSPPort = rtsp.Port();
  }));
  TStringList list;
  EXPECT_EQ(CheckURLs(cam, list, {koctGenius}, kovfH264),
            "rtsp://127.0.0.1:" + std::to_string(rtsp.Port()) + "/avn=2");
  ASSERT_FALSE(rtsp.Requests().empty());
  EXPECT_TRUE(rtsp.Requests()[0].head.starts_with("OPTIONS rtsp://127.0.0.1:" + std::to_string(rtsp.Port()) +
                                                  "/avn=2 RTSP/1.0"));
}

}  // namespace
}  // namespace kelvora
