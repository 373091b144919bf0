// The Qt 5 package (Kelvorapack): controls paint into their form, a worker's
// bounds change lands on the main thread, and a modal loop runs the calls
// queued for the main thread.
#include <gtest/gtest.h>

#include <thread>

#include "fmx/Forms.h"
#include "rtl/Thread.h"
#include "support/app.h"
#include "support/pump.h"

namespace kelvora {
namespace {

class TSwatch : public TControl {
public:
  using TControl::TControl;

protected:
  void Paint() override {
    Canvas()->Fill()->SetColor(TAlphaColors::Blue);
    Canvas()->FillRect(LocalRect(), 1);
  }
};

TEST(FmxQt5Smoke, ControlsFormsAndTheEventLoop) {
  test::EnsureApplication();
  Application->Initialize();
  TForm form(nullptr);
  form.SetBounds(0, 0, 60, 40);
  form.Fill()->SetColor(TAlphaColors::White);
  auto* c = new TSwatch(&form);
  c->SetParent(&form);
  c->SetBounds(0, 0, 10, 10);

  std::thread worker([&] { c->SetBounds(10, 10, 20, 20); });
  worker.join();
  EXPECT_EQ(c->Width(), 10);
  ASSERT_TRUE(PumpUntil([&] { return c->Width() == 20; }));

  auto shot = form.MakeScreenshot();
  TBitmapData d;
  ASSERT_TRUE(shot->Map(TMapAccess::Read, d));
  EXPECT_EQ(d.GetPixel(15, 15), TAlphaColors::Blue);
  EXPECT_EQ(d.GetPixel(5, 5), TAlphaColors::White);
  shot->Unmap(d);

  std::thread closer([&] { TThread::Synchronize(nullptr, [&] { form.SetModalResult(mrYes); }); });
  EXPECT_EQ(form.ShowModal(), mrYes);
  closer.join();
}

}  // namespace
}  // namespace kelvora
