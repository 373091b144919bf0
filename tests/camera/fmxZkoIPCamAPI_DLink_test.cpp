// The D-Link protocol against the D-Link personality of the fake camera on
// 127.0.0.1: model families, stream and snapshot URLs, the parameter read
// and the name write.
#include <gtest/gtest.h>

#include <string>

#include "camera/camera_personalities.h"
#include "camera/fmxZkoCamera_Params.h"
#include "camera/fmxZkoIPCamAPI_Brands.h"
#include "camera/ipcam_values_double.h"

namespace kelvora {
namespace {

using test::CamValues;
using test::DLinkPersonality;
using test::FakeIpCamera;

CamValues::TFields DLinkCam(Word Port, Integer Family = 1) {
  CamValues::TFields f;
  f.CameraPort = Port;
  f.IPCameraTypes = {koctDLink};
  f.DLinkModelIndex = Family;
  return f;
}

TEST(DLinkAPI, ModelFamilies) {
  const struct {
    const char* Name;
    Integer Family;
  } cases[] = {{"dcs-930", 1}, {"DCS-3110", 1}, {"DCS-6620(G)", 5}, {"DCS-6620", 0}, {"DCS-900", 4},
               {"dvs-301", 6}, {"", 0}};
  for (const auto& c : cases) EXPECT_EQ(TKoDLinkAPI::GetModelIndex(c.Name), c.Family) << c.Name;
  EXPECT_EQ(TKoDLinkAPI::GetModelName("<product>DCS-930</product>"), "DCS-930");
  EXPECT_EQ(TKoDLinkAPI::GetModelName("<product>DCS-930"), "");
}

TEST(DLinkAPI, StreamAndSnapshotUrlsByFamily) {
  CamValues cam(DLinkCam(8080, 4));
  EXPECT_EQ(TKoDLinkAPI::GetMJpegURL(&cam), "http://127.0.0.1:8080/video.cgi");
  EXPECT_EQ(TKoDLinkAPI::GetSnapshopCommand(&cam), "http://127.0.0.1:8080/video.jpg?resolution=640x480");
  cam.Edit([](CamValues::TFields& f) {
    f.DLinkModelIndex = 6;
    f.UserName = "ad min";
    f.UserPassword = "p@ss:w/d";
  });
  EXPECT_EQ(TKoDLinkAPI::GetMJpegURL(&cam),
            "http://ad%20min:p%40ss%3Aw%2Fd@127.0.0.1:8080/cgi-bin/video.cgi?cam=1&quality=5&size=5");
  cam.Edit([](CamValues::TFields& f) {
    f.DLinkModelIndex = 0;
    f.UserName.clear();
    f.RTSPPort = 8554;
  });
  EXPECT_EQ(TKoDLinkAPI::GetMJpegURL(&cam), "");
  EXPECT_EQ(TKoDLinkAPI::GetSnapshopCommand(&cam), "");
  EXPECT_EQ(TKoDLinkAPI::GetH264URL(&cam), "rtsp://127.0.0.1:8554/live1.sdp");
}

TEST(DLinkAPI, ParameterReadEndsValuesAtTheLineEnd) {
  FakeIpCamera fake;
  DLinkPersonality dlink(fake);
  // A ";" later in the reply must not stretch the model over the lines.
  dlink.Set("CameraName", "Hi; there");
  CamValues cam(DLinkCam(fake.Port()));
  bool aborted = true;
  ASSERT_TRUE(TKoDLinkAPI::GetCameraParameters(&cam, aborted));
  EXPECT_FALSE(aborted);
  EXPECT_EQ(cam.Parameters()->ID(), "DCS-932L");
  EXPECT_EQ(cam.Parameters()->Version(), "1.02");
  EXPECT_EQ(cam.Parameters()->Alias(), "Hi; there");
  EXPECT_FALSE(cam.AreCommandsLocked());  // the store bracket was closed
}

TEST(DLinkAPI, NameWriteArrivesAsOneValueAndReadsBack) {
  FakeIpCamera fake;
  DLinkPersonality dlink(fake);
  CamValues cam(DLinkCam(fake.Port()));
  const std::string url = TKoDLinkAPI::SetPropURL(&cam, kocp_dmAlias, "a&b=c#d");
  ASSERT_FALSE(url.empty());
  EXPECT_FALSE(KoCamReadReply(cam, url).empty());
  ASSERT_EQ(dlink.LogOf("system.cgi").size(), 1u);
  EXPECT_EQ(dlink.LogOf("system.cgi")[0].Query.size(), 1u);
  EXPECT_EQ(dlink.Get("CameraName"), "a&b=c#d");
  bool aborted;
  ASSERT_TRUE(TKoDLinkAPI::GetCameraParameters(&cam, aborted));
  EXPECT_EQ(cam.Parameters()->Alias(), "a&b=c#d");
  EXPECT_EQ(TKoDLinkAPI::SetPropURL(&cam, kocp_Brightness, "3"), "");
}

TEST(DLinkAPI, EmptyOrForeignReplyChangesNothing) {
  FakeIpCamera fake;
  CamValues cam(DLinkCam(fake.Port()));
  cam.Parameters()->SetID("kept");
  bool aborted;
  EXPECT_FALSE(TKoDLinkAPI::GetCameraParameters(&cam, aborted));  // 404
  FakeIpCamera::Route page;
  page.Body = "<html>no</html>";
  fake.SetRoute("/isystem.cgi", page);
  EXPECT_FALSE(TKoDLinkAPI::GetCameraParameters(&cam, aborted));
  EXPECT_EQ(cam.Parameters()->ID(), "kept");
}

// A camera that only has the second probe page names its model in a
// "system.modelname" line, which must give its family (and so a stream).
TEST(DLinkAPI, ModelOfTheSecondProbePage) {
  FakeIpCamera fake;
  DLinkPersonality dlink(fake, /*OldProbePage=*/false);
  dlink.Set("Model", "DCS-930");
  CamValues cam(DLinkCam(fake.Port(), 0));
  const std::string base = "http://127.0.0.1:" + std::to_string(fake.Port());
  EXPECT_EQ(KoCamReadReply(cam, base + "/eng/admin/st_device.cgi"), "");
  const std::string reply = KoCamReadReply(cam, base + "/cgi-bin/admin/getparam.cgi");
  ASSERT_FALSE(reply.empty());
  EXPECT_EQ(TKoDLinkAPI::GetModelNameOfProbeReply(reply), "DCS-930");
  EXPECT_EQ(TKoDLinkAPI::GetModelIndex(TKoDLinkAPI::GetModelNameOfProbeReply(reply)), 1);
  EXPECT_EQ(TKoDLinkAPI::GetModelNameOfProbeReply("<product>DCS-900</product>"), "DCS-900");
}

TEST(DLinkAPI, CapabilitiesThroughTheDispatcher) {
  const TKoIPCamProtocol* saved = KoIPCamProtocol(kocatDLink);
  KoRegisterIPCamProtocol(kocatDLink, TKoDLinkAPI::Protocol());
  CamValues cam(DLinkCam(0, 2));
  EXPECT_EQ(TKoIPCameraAPI::GetMJpegURL(&cam), "http://127.0.0.1/mjpeg.cgi");
  EXPECT_EQ(TKoIPCameraAPI::GetAvailableProperties(&cam, kocpParameters),
            (TKoCamProperties{kocp_dmID, kocp_dmVersion, kocp_dmAlias}));
  EXPECT_EQ(TKoIPCameraAPI::GetAvailableMethods(&cam, kocpNone),
            (TKoCamMethods{kocm_VideoStream, kocm_SnapShot}));
  std::string res = "x";
  EXPECT_FALSE(TKoIPCameraAPI::CallMethod(&cam, kocm_dmRebootDevice, "", res));
  EXPECT_EQ(res, "");
  EXPECT_EQ(TKoIPCameraAPI::GetGetFunc(&cam, kocpNetwork), nullptr);
  KoRegisterIPCamProtocol(kocatDLink, saved);
}

}  // namespace
}  // namespace kelvora
