// The web camera properties form and dialog, off screen, on a web camera
// whose properties live in memory.
#include "windows/fmxZkoWebCamDlg.h"

#include <gtest/gtest.h>

#include "camera/camera_support.h"
#include "windows/fmxZkoWinWebCamPropFrmFM.h"
#include "windows/fmxZkoWinWebCamera.h"
#include "windows/webcam_fake.h"

namespace kelvora {
namespace {

using wintest::TFakeWebCam;

class WebCamForm : public ::testing::Test {
protected:
  void SetUp() override {
    // After the range and the step come the default, here 128, and the modes: 3 is automatic and
    // manual, 2 is manual only.
    cam.Offer(kowcpBrightness, 0, 255, 1, 128, 3);
    // The current value differs from the default, 100 against 128, so that a restore on Cancel and
    // a reset to defaults cannot be mistaken for each other.
    cam.Props[kowcpBrightness].Value = 100;
    cam.Props[kowcpBrightness].Auto = true;
    cam.Offer(kowcpContrast, 0, 100, 1, 50, 2);
    cam.Offer(kowcpPan, -180, 180, 10, 0, 2);
    cam.Offer(kowcpExposure, 1, 5000, 1, 300, 3);
    cam.Props[kowcpPan].Value = 40;
    form = new TfrmKoWebCamPropertiesWin(nullptr);
  }
  // The form goes first, while the camera it was given still exists. OnShowing is static and would
  // otherwise carry a handler into the next test.
  void TearDown() override {
    form->Free();
    TKoWebCamDialog::OnShowing = nullptr;
  }
  // Press and release at the same point inside the control make a full click, sent through the
  // control's own mouse handling so that a disabled control can ignore it.
  static void Click(TControl* C) {
    C->KoxMouseDown(TMouseButton::mbLeft, {}, 5, 5, false);
    C->KoxMouseUp(TMouseButton::mbLeft, {}, 5, 5);
  }

  TFakeWebCam cam;
  TfrmKoWebCamPropertiesWin* form = nullptr;
};

TEST_F(WebCamForm, ControlsFollowWhatTheDeviceOffers) {
  form->Init(&cam, "Fake camera", komlEnglish);
  EXPECT_EQ(form->Caption(), "Fake camera Properties");
  // Brightness has both modes: its box is enabled and ticked.
  EXPECT_TRUE(form->tbVPA[0]->Enabled());
  EXPECT_EQ(form->tbVPA[0]->Value(), 100);
  EXPECT_EQ(form->tbVPA[0]->Max(), 255);
  EXPECT_EQ(form->lblVPAValue[0]->Text(), "100");
  EXPECT_TRUE(form->cbVPA[0]->Enabled());
  EXPECT_TRUE(form->cbVPA[0]->IsChecked());
  // Contrast is manual only; hue is not offered.
  EXPECT_TRUE(form->tbVPA[1]->Enabled());
  EXPECT_FALSE(form->cbVPA[1]->Enabled());
  EXPECT_FALSE(form->tbVPA[2]->Enabled());
  EXPECT_FALSE(form->cbVPA[2]->Enabled());
  // A property that is not offered shows a single blank, not an empty text or a zero.
  EXPECT_EQ(form->lblVPAValue[2]->Text(), " ");
  EXPECT_FALSE(form->cbColorEnable->Enabled());
  // Pan sits on the fifth camera-control row, exposure on the third.
  EXPECT_EQ(form->FTrackBars[kowcpPan], form->tbCC[4]);
  EXPECT_EQ(form->tbCC[4]->Value(), 40);
  EXPECT_EQ(form->FTrackBars[kowcpExposure], form->tbCC[2]);
  // Colour enable is a check box without a slider, so its entry is null and code that walks
  // FTrackBars must allow for that.
  EXPECT_EQ(form->FTrackBars[kowcpColorEnable], nullptr);
  EXPECT_EQ(cam.Sets, 0);  // showing sets nothing
}

TEST_F(WebCamForm, SliderSetsManualValueAndCancelRestores) {
  form->Init(&cam, "Fake camera", komlEnglish);
  // Moving the slider does four things: it writes the value, switches the property to manual,
  // clears the auto box and updates the label.
  form->tbVPA[0]->SetValue(20);
  EXPECT_EQ(cam.Props[kowcpBrightness].Value, 20);
  EXPECT_FALSE(cam.Props[kowcpBrightness].Auto);
  EXPECT_FALSE(form->cbVPA[0]->IsChecked());
  EXPECT_EQ(form->lblVPAValue[0]->Text(), "20");
  TCloseAction action = TCloseAction::caHide;
  // Closing without OK puts back both the value and the mode the device had at Init, here 100 and
  // automatic.
  form->FormClose(form, action);
  EXPECT_EQ(cam.Props[kowcpBrightness].Value, 100);
  EXPECT_TRUE(cam.Props[kowcpBrightness].Auto);
  // After OK nothing is restored.
  form->tbVPA[1]->SetValue(70);
  // The OK click comes before the close, as it is what makes FormClose keep the new values.
  form->btnOKClick(form);
  form->FormClose(form, action);
  EXPECT_EQ(cam.Props[kowcpContrast].Value, 70);
}

TEST_F(WebCamForm, AutoBoxSwitchesTheModeAndKeepsItOn) {
  // The value 800 is not the default of 300, so the check after the click shows that switching to
  // automatic leaves the value alone.
  cam.Props[kowcpExposure].Value = 800;
  form->Init(&cam, "Fake camera", komlEnglish);
  TCheckBox* box = form->FAutoCheckBoxes[kowcpExposure];
  ASSERT_TRUE(box->Enabled());
  EXPECT_FALSE(box->IsChecked());
  Click(box);
  EXPECT_TRUE(box->IsChecked());
  EXPECT_TRUE(cam.Props[kowcpExposure].Auto);
  EXPECT_EQ(cam.Props[kowcpExposure].Value, 800);
  // A disabled box does nothing.
  Click(form->cbVPA[1]);
  EXPECT_FALSE(cam.Props[kowcpContrast].Auto);
}

TEST_F(WebCamForm, EachDefaultButtonResetsItsOwnPage) {
  // Contrast is moved off its default of 50 to show that the camera control button leaves the
  // other page as it is.
  cam.Props[kowcpContrast].Value = 90;
  form->Init(&cam, "Fake camera", komlEnglish);
  form->btnCCDefaultClick(form);
  EXPECT_EQ(cam.Props[kowcpPan].Value, 0);
  EXPECT_EQ(cam.Props[kowcpExposure].Value, 300);
  // A reset also turns automatic mode on where the device offers it. Contrast is manual only, so
  // it stays manual after its own reset below.
  EXPECT_TRUE(cam.Props[kowcpExposure].Auto);
  EXPECT_EQ(cam.Props[kowcpContrast].Value, 90);  // amplifier untouched
  EXPECT_EQ(form->tbCC[4]->Value(), 0);
  form->btnVPADefaultClick(form);
  EXPECT_EQ(cam.Props[kowcpContrast].Value, 50);
  EXPECT_EQ(cam.Props[kowcpBrightness].Value, 128);
  EXPECT_TRUE(cam.Props[kowcpBrightness].Auto);
  EXPECT_FALSE(cam.Props[kowcpContrast].Auto);
}

TEST_F(WebCamForm, FrenchTexts) {
  form->Init(&cam, "Cam", komlFrench);
  EXPECT_EQ(form->btnCancel->Text(), KoxGetMessage(komlFrench, komm_dlg_Cancel));
  // The comparison above would also hold if the French table returned the English word; this one
  // rules that out.
  EXPECT_NE(form->btnCancel->Text(), "Cancel");
  EXPECT_EQ(form->tsCamControl->Text(), KoxGetMessage(komlFrench, komm_wcd_CameraControl));
  EXPECT_EQ(form->FCaptionLabels[kowcpGain]->Text(), KoxGetMessage(komlFrench, komm_wcd_Gain));
  // Only the camera's name is looked for, since its place in the caption may differ between
  // languages.
  EXPECT_NE(form->Caption().find("Cam"), std::string::npos);
}

TEST_F(WebCamForm, SlidersSpanTheWhole32BitRange) {
  // The property must be offered before Init, which sets up the sliders from the device's ranges.
  // This range spans 4294967295 steps, more than a 32-bit int can hold, while a double holds each
  // 32-bit value exactly.
  cam.Offer(kowcpGain, INT32_MIN, INT32_MAX, 1, 0, 2);
  cam.Props[kowcpGain].Value = INT32_MAX;
  form->Init(&cam, "Fake camera", komlEnglish);
  TTrackBar* tb = form->FTrackBars[kowcpGain];
  EXPECT_EQ(tb->Min(), double(INT32_MIN));
  EXPECT_EQ(tb->Max(), double(INT32_MAX));
  EXPECT_EQ(tb->Value(), double(INT32_MAX));
  tb->SetValue(INT32_MIN);
  EXPECT_EQ(cam.Props[kowcpGain].Value, INT32_MIN);
  EXPECT_EQ(form->lblVPAValue[8]->Text(), std::to_string(INT32_MIN));
}

TEST(WebCamDialog, ExecuteNeedsAWebCameraWithADevice) {
  camtest::TCameraRig rig;
  TKoWebCamDialog dialog(nullptr);
  EXPECT_FALSE(dialog.Execute());
  dialog.SetCamera(rig.Camera.get());
  EXPECT_FALSE(dialog.Execute());  // an IP camera
  KoxRegisterWebCamCreator([](bool) -> IKoWebCam* {
    auto* cam = new TFakeWebCam();
    cam->Offer(kowcpBrightness, 0, 255, 1, 128, 3);
    cam->Props[kowcpBrightness].Value = 60;
    return cam;
  });
  rig.Camera->SetVideoDeviceIndex(0);
  rig.Camera->SetDeviceType(kodtWebCamera);
  // The cast succeeds only if the camera was made by the creator registered above.
  auto* cam = dynamic_cast<TFakeWebCam*>(rig.Camera->WebCam());
  ASSERT_NE(cam, nullptr);
  std::string caption;
  // The handler runs inside Execute and plays the user: it moves brightness from 60 to 5 and
  // clicks Cancel, which lets Execute return.
  TKoWebCamDialog::OnShowing = [&](TfrmKoWebCamPropertiesWin* F) {
    caption = F->Caption();
    F->tbVPA[0]->SetValue(5);
    F->btnCancel->KoxMouseDown(TMouseButton::mbLeft, {}, 5, 5, false);
    F->btnCancel->KoxMouseUp(TMouseButton::mbLeft, {}, 5, 5);
  };
  // True says that the dialog was shown, not that the user accepted it: it is returned here
  // although Cancel was clicked.
  EXPECT_TRUE(dialog.Execute());
  EXPECT_EQ(caption, "Fake camera Properties");
  EXPECT_EQ(cam->Props[kowcpBrightness].Value, 60);  // Cancel restored it
  TKoWebCamDialog::OnShowing = nullptr;
  rig.Camera->SetDeviceType(kodtIPCamera);
  // The creator is registered for the whole process, so one that makes the real TKoWebCam is put
  // back for later tests.
  KoxRegisterWebCamCreator([](bool CreateSuspended) -> IKoWebCam* { return new TKoWebCam(CreateSuspended); });
  // The camera freed first: the dialog forgets it.
  rig.Camera.reset();
  EXPECT_EQ(dialog.Camera(), nullptr);
}

}  // namespace
}  // namespace kelvora
