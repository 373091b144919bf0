// The web camera logic that does not depend on the capture technique, on a
// web camera whose properties live in memory.
#include "windows/fmxZkoCustomWebCam.h"

#include <gtest/gtest.h>

#include "windows/webcam_fake.h"

namespace kelvora {
namespace {

using wintest::TFakeWebCam;

// These tests drive the web camera logic through a fake device whose properties sit in memory, so
// no hardware is needed. A test typically offers a property with its minimum, maximum, step,
// default and mode flags, may overwrite the current value, calls the camera, then reads the stored
// value back. Start-mode selection is checked separately as a plain function over a list of sizes.
// Each test builds its own camera, so no state carries over between them.
TKoCamVideoMode Mode(Integer W, Integer H) {
  TKoCamVideoMode m;
  m.Width = W;
  m.Height = H;
  return m;
}

TEST(CustomWebCam, ColourControlsMapToTheirProperties) {
  const struct {
    TKoColorControlProperty Control;
    TKoWebCamProperty Property;
  } cases[] = {{koccpBrightness, kowcpBrightness},
               {koccpContrast, kowcpContrast},
               {koccpSaturation, kowcpSaturation},
               {koccpHue, kowcpHue},
               {koccpSharpness, kowcpSharpness}};
  for (const auto& c : cases) {
    // Gain is not an expected result in the table, so a conversion that returned true without
    // writing its output would still fail.
    TKoWebCamProperty p = kowcpGain;
    EXPECT_TRUE(ConvertColorControlToWebCamProperty(c.Control, p));
    EXPECT_EQ(p, c.Property);
  }
  TKoWebCamProperty p = kowcpGain;
  // A value outside the five controls must return false and leave the output argument as the
  // caller set it.
  EXPECT_FALSE(ConvertColorControlToWebCamProperty(static_cast<TKoColorControlProperty>(5), p));
  EXPECT_EQ(p, kowcpGain);
}

TEST(CustomWebCam, ColourControlOfAMissingPropertyLeavesTheDeviceAlone) {
  TFakeWebCam cam;
  cam.Offer(kowcpBrightness, -10, 10, 1, 2, 2);
  EXPECT_EQ(cam.GetColorControlProperty(koccpBrightness), 2);
  // Snapshot taken after one real read, so the later comparison proves that reading or writing the
  // missing hue never reaches the device.
  const int gets = cam.Gets;
  EXPECT_EQ(cam.GetColorControlProperty(koccpHue), 0);
  cam.SetColorControlProperty(koccpHue, 5);
  EXPECT_EQ(cam.Gets, gets);
  EXPECT_EQ(cam.Sets, 0);
  cam.SetColorControlProperty(koccpBrightness, 7);
  EXPECT_EQ(cam.Props[kowcpBrightness].Value, 7);
  // Focus goes through its property only when the device has it.
  EXPECT_EQ(cam.GetFocusDistance(), 0);
  cam.Offer(kowcpFocus, 0, 100, 1, 30, 3);
  cam.SetFocusDistance(45);
  EXPECT_EQ(cam.GetFocusDistance(), 45);
  // The result is a bit mask with one bit per offered property, at the position given by its enum
  // value.
  EXPECT_EQ(cam.GetAvailableProperties(), (1 << kowcpBrightness) | (1 << kowcpFocus));
}

TEST(CustomWebCam, ResetPutsDefaultsBackAndAutoWhereBothModesExist) {
  TFakeWebCam cam;
  // Flags 3 offer both automatic and manual mode, while contrast below has 2 and so must stay
  // manual after the reset.
  cam.Offer(kowcpBrightness, 0, 255, 1, 128, 3);
  cam.Offer(kowcpContrast, 0, 100, 1, 50, 2);
  cam.Props[kowcpBrightness].Value = 10;
  cam.Props[kowcpContrast].Value = 99;
  cam.ResetColorControlProperties();
  EXPECT_EQ(cam.Props[kowcpBrightness].Value, 128);
  EXPECT_TRUE(cam.Props[kowcpBrightness].Auto);
  EXPECT_EQ(cam.Props[kowcpContrast].Value, 50);
  EXPECT_FALSE(cam.Props[kowcpContrast].Auto);
}

// A move adds or subtracts one step per axis and clamps to the range: pan 95 plus 10 stops at 100.
// A move already at its limit still returns true, whereas a missing axis gives false. Horizontal
// flip reverses the pan sign, and home restores the defaults, here 1 and 2.
TEST(CustomWebCam, MovesStepPanAndTiltWithinTheirRanges) {
  struct Case {
    const char* What;
    bool HasPan, HasTilt, FlipH;
    Integer Pan, Tilt;  // start values
    TKoCamMovementEx Dir;
    bool Result;
    Integer PanAfter, TiltAfter;
  };
  const Case cases[] = {
      {"left", true, true, false, 0, 0, kodLeft, true, -10, 0},
      {"up", true, true, false, 0, 0, kodUp, true, 0, 5},
      {"down right", true, true, false, 0, 0, kodDownRight, true, 10, -5},
      {"up without tilt", true, false, false, 0, 0, kodUp, false, 0, 0},
      {"left at the minimum", true, true, false, -100, 0, kodLeft, true, -100, 0},
      {"right near the maximum clamps", true, true, false, 95, 0, kodRight, true, 100, 0},
      {"left with horizontal flip", true, true, true, 0, 0, kodLeft, true, 10, 0},
      {"home", true, true, false, 40, 20, kodHome, true, 1, 2},
      {"home without axes", false, false, false, 0, 0, kodHome, false, 0, 0},
      {"horizontal patrol", true, true, false, 0, 0, kodHPatrol, false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    TFakeWebCam cam;
    if (c.HasPan) cam.Offer(kowcpPan, -100, 100, 10, 1, 2);
    if (c.HasTilt) cam.Offer(kowcpTilt, -50, 50, 5, 2, 2);
    if (c.HasPan) cam.Props[kowcpPan].Value = c.Pan;
    if (c.HasTilt) cam.Props[kowcpTilt].Value = c.Tilt;
    cam.FlipH = c.FlipH;
    EXPECT_EQ(cam.Move(c.Dir), c.Result);
    if (c.HasPan) {
      EXPECT_EQ(cam.Props[kowcpPan].Value, c.PanAfter);
    }
    if (c.HasTilt) {
      EXPECT_EQ(cam.Props[kowcpTilt].Value, c.TiltAfter);
    }
  }
}

TEST(CustomWebCam, CanMoveNeedsEveryAxisOfTheDirection) {
  TFakeWebCam cam;
  EXPECT_FALSE(cam.CanMove(kodHome));
  EXPECT_FALSE(cam.CanMove(kodLeft));  // no camera control at all
  cam.Offer(kowcpPan, -100, 100, 10, 0, 2);
  cam.Offer(kowcpTilt, -50, 50, 5, 0, 2);
  cam.Props[kowcpTilt].Value = 50;  // at its maximum
  EXPECT_TRUE(cam.CanMove(kodHome));
  EXPECT_TRUE(cam.CanMove(kodLeft));
  EXPECT_FALSE(cam.CanMove(kodUp));
  // A diagonal needs room on both axes; pan is free here, but tilt is already at 50.
  EXPECT_FALSE(cam.CanMove(kodUpLeft));
  EXPECT_TRUE(cam.CanMove(kodDownLeft));
  EXPECT_FALSE(cam.CanMove(kodVPatrol));
  cam.FlipV = true;  // up is now down
  // With the vertical flip, up lowers tilt from 50, so there is room again.
  EXPECT_TRUE(cam.CanMove(kodUp));
  cam.Props[kowcpPan].Value = -100;
  cam.FlipV = false;
  EXPECT_FALSE(cam.CanMove(kodLeft));
  // A whole 32-bit range steps without wrapping.
  cam.Offer(kowcpPan, INT32_MIN, INT32_MAX, INT32_MAX, 0, 2);
  // Adding the step of INT32_MAX to this value would overflow a 32-bit integer, so the move has to
  // clamp without computing that sum in 32 bits.
  cam.Props[kowcpPan].Value = INT32_MAX - 1;
  EXPECT_TRUE(cam.Move(kodRight));
  EXPECT_EQ(cam.Props[kowcpPan].Value, INT32_MAX);
}

// The result is an index into the list, or -1 when nothing fits. Both dimensions must stay within
// the limits; at equal width the taller mode wins, at equal height the wider one, and an exact tie
// keeps the earlier entry.
TEST(CustomWebCam, StartModeIsTheLargestThatFits) {
  struct Case {
    const char* What;
    std::vector<TKoCamVideoMode> Modes;
    Integer W, H, Expected;
  };
  const Case cases[] = {
      {"800x600 among smaller and larger", {Mode(640, 480), Mode(320, 240), Mode(1280, 720)}, 800, 600, 0},
      {"800x600 with the exact size listed too",
       {Mode(640, 480), Mode(320, 240), Mode(1280, 720), Mode(800, 600)},
       800,
       600,
       3},
      {"exact match after a narrower one of the same width", {Mode(640, 360), Mode(640, 480)}, 640, 480, 1},
      {"same height, wider", {Mode(320, 240), Mode(352, 240)}, 400, 300, 1},
      {"first of two equal", {Mode(320, 240), Mode(320, 240)}, 640, 480, 0},
      {"none fits", {Mode(1280, 720)}, 640, 480, -1},
      {"no modes", {}, 640, 480, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    EXPECT_EQ(KoxChooseVideoModeOnStart(c.Modes, c.W, c.H), c.Expected);
  }
}

TEST(CustomWebCam, RequestsSetTheirFlagsAndFireTheirEvents) {
  TFakeWebCam cam;
  int stopping = 0;
  cam.OnStoppingDevice = [&](TObject* Sender) {
    EXPECT_EQ(Sender, static_cast<TObject*>(&cam));
    ++stopping;
  };
  cam.RunVideo();
  cam.StopVideo();
  // One event after both calls shows that only stopping raises it, not running.
  EXPECT_EQ(stopping, 1);
  // The handler captures the counter by reference, and the counter is destroyed before the camera,
  // so clearing it rules out a late call touching a dead variable.
  cam.OnStoppingDevice = nullptr;
  EXPECT_EQ(cam.VideoDeviceIndex(), 0);
  EXPECT_EQ(cam.VideoResolution(), koDefault);
}

}  // namespace
}  // namespace kelvora
