// A camera's picture settings, mirror bits and bit rate for an RTSP or HTTP
// source go to its GStreamer engine: here the real engine of this package,
// made by the camera itself, and read back from the engine's settings.
#include <gtest/gtest.h>

#include <climits>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "camera/fmxZkoCamera.h"
#include "engines/fmxZkoGSTObject.h"
#include "engines/fmxZkoGStreamer.h"

namespace kelvora {
namespace {

struct TCameraFree {
  void operator()(TKoCamera* C) const { C->Free(); }
};

// The two device types that play through the engine.
struct TSource {
  TKoDeviceType Type;
  const char* Name;
  friend void PrintTo(const TSource& S, std::ostream* Out) { *Out << S.Name; }
};

class CameraGstPicture : public ::testing::TestWithParam<TSource> {
protected:
  void SetUp() override {
    if (!gst::IsSupportedGStreamer())
      GTEST_SKIP() << "GStreamer 1.0 is not installed: " << gst::LibDynamicDllError();
    gst::fmxZkoGSTObject_Startup();  // the package's engine, whatever another test registered
    Cam.reset(new TKoCamera(nullptr));
    Cam->OnSetProperty = [this](TObject*, Integer Status) { Reports.push_back(Status); };
    Cam->SetVideoFormat(kovfH264);
    Cam->SetDeviceType(GetParam().Type);
    Engine = dynamic_cast<gst::TKoxGstreamer*>(Cam->GStreamerEngine());
    ASSERT_NE(Engine, nullptr);
  }

  std::unique_ptr<TKoCamera, TCameraFree> Cam;
  gst::TKoxGstreamer* Engine = nullptr;
  std::vector<Integer> Reports;
};

TEST_P(CameraGstPicture, BrightnessContrastAndSharpnessAreTheEngines) {
  Cam->SetBrightness(40);
  Cam->SetContrast(-7);
  Cam->SetSharpness(1);
  EXPECT_EQ(Engine->Brightness(), 40);
  EXPECT_EQ(Engine->Contrast(), -7);
  EXPECT_DOUBLE_EQ(Engine->Sharpness(), 1.0);
  EXPECT_EQ(Cam->GetBrightness(), 40);
  EXPECT_EQ(Cam->GetContrast(), -7);
  // The engine's own values are what the camera reads; sharpness rounded
  // half to even.
  const struct {
    Double Engine;
    Integer Camera;
  } sharpness[] = {{1.4, 1}, {1.5, 2}, {2.5, 2}, {0.5, 0}, {-1.6, -2}};
  for (const auto& c : sharpness) {
    Engine->SetSharpness(c.Engine);
    EXPECT_EQ(Cam->GetSharpness(), c.Camera) << c.Engine;
  }
  Engine->SetBrightness(12);
  EXPECT_EQ(Cam->GetBrightness(), 12);
  // The engine has no saturation or hue: nothing to set, 0 to read.
  Cam->SetSaturation(30);
  Cam->SetHue(30);
  EXPECT_EQ(Cam->GetSaturation(), 0);
  EXPECT_EQ(Cam->GetHue(), 0);
  EXPECT_TRUE(Reports.empty());
}

TEST_P(CameraGstPicture, BitrateIsTheEnginesKilobitRate) {
  // The camera's GStreamer options reached the engine when it was made.
  EXPECT_EQ(Engine->KBitrate(), Cam->GStreamerProperty()->KBitrate());
  EXPECT_EQ(Cam->GetBitrate(), Cam->GStreamerProperty()->KBitrate() * 1024);
  const struct {
    Integer Set, KBits, Read;
  } cases[] = {{5000, 4, 4096}, {1023, 0, 0}, {2048, 2, 2048}, {-5, 0, 0}};
  for (const auto& c : cases) {
    Cam->SetBitrate(c.Set);
    EXPECT_EQ(Engine->KBitrate(), c.KBits) << c.Set;
    EXPECT_EQ(Cam->GetBitrate(), c.Read) << c.Set;
  }
  // A rate too large for the camera's Integer is capped, not wrapped.
  Engine->SetKBitrate(4 * 1024 * 1024);
  EXPECT_EQ(Cam->GetBitrate(), INT32_MAX);
  // The decoder node of an IP camera is not this road.
  EXPECT_EQ(Cam->Parameters()->Decoder()->Bitrate(), 0);
}

TEST_P(CameraGstPicture, FlipGoesToTheEngineAndIsStoredOnSuccess) {
  EXPECT_TRUE(Cam->SetFlipHorizontally(true));
  EXPECT_EQ(Cam->Flip(), 2);
  EXPECT_TRUE(Engine->GetFlipHorizontally());
  EXPECT_FALSE(Engine->GetFlipVertically());
  EXPECT_TRUE(Cam->SetFlipVertically(true));
  EXPECT_EQ(Cam->Flip(), 3);
  EXPECT_TRUE(Engine->GetFlipVertically());
  EXPECT_TRUE(Cam->SetFlipHorizontallyFlipVertically(false, false));
  EXPECT_EQ(Cam->Flip(), 0);
  EXPECT_FALSE(Engine->GetFlipHorizontally());
  EXPECT_FALSE(Engine->GetFlipVertically());
  EXPECT_TRUE(Reports.empty());
}

TEST_P(CameraGstPicture, WithoutAnEngineNothingIsSetAndFlipFails) {
  Cam->GStreamerProperty()->SetUseGStreamer(false);
  ASSERT_EQ(Cam->GStreamerEngine(), nullptr);
  Engine = nullptr;
  Cam->SetBrightness(40);
  Cam->SetSharpness(3);
  Cam->SetBitrate(9000);
  EXPECT_EQ(Cam->GetBrightness(), 0);
  EXPECT_EQ(Cam->GetSharpness(), 0);
  EXPECT_EQ(Cam->GetBitrate(), 0);
  EXPECT_TRUE(Reports.empty());
  EXPECT_FALSE(Cam->SetFlipHorizontally(true));
  EXPECT_EQ(Cam->Flip(), 0);
  EXPECT_EQ(Reports, std::vector<Integer>{1});
}

INSTANTIATE_TEST_SUITE_P(RtspAndHttp, CameraGstPicture,
                         ::testing::Values(TSource{kodtRTSP, "Rtsp"}, TSource{kodtHTTP, "Http"}),
                         [](const ::testing::TestParamInfo<TSource>& I) {
                           return std::string(I.param.Name);
                         });

}  // namespace
}  // namespace kelvora
