// The arrow pad: zones, moves and stops it asks of its cameras (a camera
// that records them and can move every way), keys, links both ways with
// cameras, and its pixels painted offscreen.
#include "camera/fmxZkoCamControl.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "camera/fmxZkoCamera.h"
#include "display/fmxZkoCamMultiView.h"
#include "fmx/Forms.h"
#include "support/pixels.h"
#include "support/pump.h"

namespace kelvora {
namespace {

const char* const kDir[] = {"home", "hpatrol", "vpatrol", "left",     "up",       "right",
                            "down", "upleft",  "upright", "downleft", "downright"};

// A camera that moves every way and records what it is asked.
class TMovingCamera : public TKoCamera {
public:
  TMovingCamera() : TKoCamera(nullptr) {}
  bool Move(TKoCamMovementEx D) override {
    Calls.push_back(std::string("move:") + kDir[D]);
    return true;
  }
  bool MoveStop(TKoCamMovementEx D) override {
    Calls.push_back(std::string("stop:") + kDir[D]);
    return true;
  }
  bool CanMove(TKoCamMovementEx D) override { return !Refused || D != kodLeft; }
  std::vector<std::string> Calls;
  bool Refused = false;  // left is refused
};

class CamControl : public testing::Test {
protected:
  void SetUp() override {
    Form = new TForm(nullptr);
    Form->SetClientWidth(120);
    Form->SetClientHeight(120);
    Pad = new TKoCamControl(Form);
    Pad->SetParent(Form);
    Pad->SetBounds(10, 10, 50, 50);
    Form->Show();
    Cam = new TMovingCamera();
    Pad->RegisterCamera(Cam);
  }
  void TearDown() override {
    if (Cam) Cam->Free();
    Form->Free();
  }
  void Press(Single X, Single Y) { Pad->KoxMouseDown(TMouseButton::mbLeft, {}, X, Y, false); }
  void Release(Single X, Single Y) { Pad->KoxMouseUp(TMouseButton::mbLeft, {}, X, Y); }
  void Key(Word K) {
    Pad->KoxKeyDown(K, 0, {});
    Pad->KoxKeyUp(K, 0, {});
  }
  std::vector<TAlphaColor> Arrows() {
    auto shot = Pad->MakeScreenshot();
    return {test::PixelAt(*shot, 25, 10), test::PixelAt(*shot, 40, 25), test::PixelAt(*shot, 25, 40),
            test::PixelAt(*shot, 10, 25)};
  }
  TForm* Form = nullptr;
  TKoCamControl* Pad = nullptr;
  TMovingCamera* Cam = nullptr;
};

TEST_F(CamControl, PressesMoveByZone) {
  struct Case {
    Single X, Y;
    const char* Move;
  } cases[] = {
      {25, 25, "move:home"},      {25, 14, "move:home"},  {36, 25, "move:home"},    {25, 3, "move:up"},
      {3, 25, "move:left"},       {37, 25, "move:right"}, {8, 8, "move:upleft"},    {45, 12, "move:upright"},
      {42, 42, "move:downright"}, {25, 47, "move:down"},  {8, 42, "move:downleft"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Move + std::string(" at ") + std::to_string(int(c.X)) + "," + std::to_string(int(c.Y)));
    Cam->Calls.clear();
    Press(c.X, c.Y);
    ASSERT_FALSE(Cam->Calls.empty());
    EXPECT_EQ(Cam->Calls.front(), c.Move);
    Release(c.X, c.Y);
  }
}

TEST_F(CamControl, ReleaseStopsEachHeldDirectionEvenOutside) {
  std::vector<TObject*> began;
  Pad->OnBeginMove = [&](TObject* Sender) { began.push_back(Sender); };
  Press(37, 25);
  Release(-20, 90);
  EXPECT_EQ(Cam->Calls, (std::vector<std::string>{"move:right", "stop:right"}));
  EXPECT_EQ(began, std::vector<TObject*>{Cam});
  Cam->Calls.clear();
  Press(42, 42);
  Release(42, 42);
  EXPECT_EQ(Cam->Calls, (std::vector<std::string>{"move:downright", "stop:right", "stop:down"}));
  // Home has no stop.
  Cam->Calls.clear();
  Press(25, 25);
  Release(25, 25);
  EXPECT_EQ(Cam->Calls, std::vector<std::string>{"move:home"});
}

TEST_F(CamControl, ZonesNoCameraCanMoveStayDark) {
  Cam->Refused = true;
  Press(3, 25);
  Release(3, 25);
  EXPECT_TRUE(Cam->Calls.empty());
  Pad->UnRegisterCamera(Cam);
  Press(37, 25);
  EXPECT_TRUE(Cam->Calls.empty());
}

TEST_F(CamControl, KeysStartAMoveThatRunsUntilTheNextKey) {
  Key(vkRight);
  EXPECT_EQ(Cam->Calls, std::vector<std::string>{"move:right"});
  // The camera finishing its command sends the held move again.
  Pad->HookDoneControl(Cam, 0);
  EXPECT_EQ(Cam->Calls, (std::vector<std::string>{"move:right", "move:right"}));
  Cam->Calls.clear();
  Pad->KoxKeyDown(vkA, 0, {});
  EXPECT_EQ(Cam->Calls, std::vector<std::string>{"stop:right"});
  Pad->KoxKeyUp(vkA, 0, {});
  EXPECT_EQ(Cam->Calls, std::vector<std::string>{"stop:right"});
}

TEST_F(CamControl, SpaceSendsHomeOnce) {
  std::vector<Integer> ends;
  Pad->OnEndMove = [&](TObject*, Integer Status) { ends.push_back(Status); };
  Key(vkSpace);
  for (int i = 0; i < 3; ++i) Pad->HookDoneControl(Cam, 0);
  EXPECT_EQ(Cam->Calls, std::vector<std::string>{"move:home"});
  EXPECT_EQ(ends, (std::vector<Integer>{0, 0, 0}));
  // A mouse press held on the centre is not repeated either.
  Cam->Calls.clear();
  Press(25, 25);
  Pad->HookDoneControl(Cam, 0);
  Release(25, 25);
  EXPECT_EQ(Cam->Calls, std::vector<std::string>{"move:home"});
}

// ---- links with cameras ----

TEST_F(CamControl, TheLastPadToRegisterKeepsTheDoneHook) {
  auto* other = new TKoCamControl(Form);
  other->RegisterCamera(Cam);
  EXPECT_EQ(Cam->CtrlDoneControlPad(), other);
  // The first pad lets go: the hook stays the second's.
  Pad->UnRegisterCamera(Cam);
  EXPECT_EQ(Cam->CtrlDoneControlPad(), other);
  EXPECT_TRUE(Pad->Cams().empty());
  other->UnRegisterCamera(Cam);
  EXPECT_EQ(Cam->CtrlDoneControlPad(), nullptr);
  // Registering twice lists it twice; unregistering clears both.
  Pad->RegisterCamera(Cam);
  Pad->RegisterCamera(Cam);
  EXPECT_EQ(Pad->Cams().size(), 2u);
  Pad->UnRegisterCamera(Cam);
  EXPECT_TRUE(Pad->Cams().empty());
  other->Free();
}

TEST_F(CamControl, AFreedCameraLeavesNoEntry) {
  auto* second = new TMovingCamera();
  second->SetCameraControl(Pad);
  EXPECT_EQ(Pad->Cams(), (std::vector<TKoCamera*>{Cam, second}));
  second->Free();
  EXPECT_EQ(Pad->Cams(), std::vector<TKoCamera*>{Cam});
  Cam->Free();
  Cam = nullptr;
  EXPECT_TRUE(Pad->Cams().empty());
  Press(37, 25);  // nothing to reach
  Release(37, 25);
}

TEST_F(CamControl, AFreedPadLeavesTheCameraUnlinked) {
  Pad->UnRegisterCamera(Cam);
  Cam->SetCameraControl(Pad);
  EXPECT_EQ(Cam->GetCameraControl(), Pad);
  EXPECT_EQ(Cam->CtrlDoneControlPad(), Pad);
  Pad->Free();
  Pad = nullptr;
  EXPECT_EQ(Cam->GetCameraControl(), nullptr);
  EXPECT_EQ(Cam->CtrlDoneControlPad(), nullptr);
  Cam->SetCameraControl(nullptr);
}

TEST(CamControlPackage, TheMultiViewReachesThePadAsAComponent) {
  // The package start-up registered the pad's component hook; a pad freed
  // while a multi-view holds it unlinks the multi-view.
  auto* form = new TForm(nullptr);
  auto* pad = new TKoCamControl(form);
  auto* mv = new TKoCamMultiView(form);
  mv->SetCameraControl(pad);
  pad->Free();
  EXPECT_EQ(mv->CameraControl(), nullptr);
  form->Free();
}

// ---- painting ----

TEST_F(CamControl, ArrowColoursAtRestPressedHotAndDisabled) {
  const std::vector<TAlphaColor> rest(4, 0xFF35619D);
  EXPECT_EQ(Arrows(), rest);
  EXPECT_EQ(test::PixelAt(*Pad->MakeScreenshot(), 0, 0), Pad->Color());

  Press(40, 25);
  EXPECT_EQ(Arrows(), (std::vector<TAlphaColor>{0xFF35619D, 0xFFDC940E, 0xFF35619D, 0xFF35619D}));
  Release(40, 25);

  Pad->KoxMouseEnter();
  Pad->KoxMouseMove({}, 25, 40);
  EXPECT_EQ(Arrows(), (std::vector<TAlphaColor>{0xFF35619D, 0xFF35619D, 0xFF7DA6DD, 0xFF35619D}));
  Pad->KoxMouseLeave();
  EXPECT_EQ(Arrows(), rest);

  Pad->SetEnabledAndRepaint(false);
  EXPECT_EQ(Arrows(), std::vector<TAlphaColor>(4, 0xFFA9A9A9));
  Cam->Calls.clear();
  Press(40, 25);
  Release(40, 25);
  EXPECT_TRUE(std::find(Cam->Calls.begin(), Cam->Calls.end(), "move:right") == Cam->Calls.end());
  Pad->SetEnabledAndRepaint(true);

  Pad->SetColor(0xFF102030);
  EXPECT_EQ(test::PixelAt(*Pad->MakeScreenshot(), 0, 0), 0xFF102030u);
  Pad->SetArrowColor(0xFF00FF00);
  EXPECT_EQ(Arrows(), std::vector<TAlphaColor>(4, 0xFF00FF00));
}

}  // namespace
}  // namespace kelvora
