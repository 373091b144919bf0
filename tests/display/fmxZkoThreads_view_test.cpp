// The camera pipeline feeding the real view control: a decoded MJPEG frame
// reaches a registered TKoCamView from the drawing thread and is painted.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "display/fmxZkoCamView.h"
#include "display/pipeline_support.h"
#include "fmx/Forms.h"
#include "support/app.h"

using namespace kelvora;
using namespace kelvora::pipetest;

namespace {

// Window events and queued main-thread calls until Cond holds or Bound passes.
bool PumpWindow(const std::function<bool()>& Cond,
                std::chrono::milliseconds Bound = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + Bound;
  while (!Cond()) {
    if (std::chrono::steady_clock::now() >= deadline) return Cond();
    Application->ProcessMessages();
    CheckSynchronize(5);
  }
  return true;
}

TEST(PipelineViewThreads, DecodedFramesReachTheViewControl) {
  test::EnsureApplication();
  Application->Initialize();
  TForm* form = new TForm(nullptr);
  form->SetClientWidth(320);
  form->SetClientHeight(240);
  auto* view = new TKoCamView(form);
  view->SetParent(form);
  view->SetBounds(0, 0, 320, 240);
  form->Show();
  ASSERT_TRUE(PumpWindow([&] { return view->ViewerHandleAllocated(); }));
  TTestSource source;
  {
    TPipeline p(source);
    view->SetVideoSource(&source);
    p.Get->Run();
    p.Feed(SolidJpeg(2, 64, 48));
    bool has = false;
    Integer n = 0, inFlight = 0, w = 0, h = 0;
    ASSERT_TRUE(PumpWindow([&] {
      view->GetLastImageInfo(has, n, inFlight, w, h);
      return has && n >= 1 && inFlight == 0;
    }));
    EXPECT_EQ(w, 64);
    EXPECT_EQ(h, 48);
    EXPECT_EQ(ColourIndex(view->GetLastFrame()->ScanLine(24)[32]), 2);
    view->SetVideoSource(nullptr);
  }
  form->Free();
}

}  // namespace
