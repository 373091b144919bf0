// A video view placed in a Qt host's own widget takes a frame from a worker
// thread and paints it there. Shared by the suites of both packages, which
// link the same source against Qt 6 and Qt 5.
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QWidget>
#include <thread>

#include "display/fmxZkoCamView.h"
#include "fmx/Forms.h"
#include "fmx/qt/FmxQt.h"
#include "support/app.h"
#include "support/pump.h"

namespace kelvora::test {

inline void CheckViewPaintsInHostWidget() {
  test::EnsureApplication();
  Application->Initialize();
  QWidget host;
  host.resize(200, 170);
  auto* view = new TKoCamView(nullptr);
  view->SetBounds(0, 0, 200, 170);
  view->SetShowFrameRect(false);
  KoxEmbedControl(view, &host);
  host.show();
  ASSERT_TRUE(view->ViewerHandleAllocated());

  auto* source = new TKoVideoSource(nullptr);
  view->SetVideoSource(source);
  TKoxBitmap frame(40, 30);
  frame.FillRect(TRectF(0, 0, 40, 30), 0xFF00A000);
  std::thread worker([&] { view->ViewerGetImageBMP(source, &frame, TGUID{}, 0, true); });
  worker.join();
  ASSERT_TRUE(PumpUntil([&] {
    QApplication::processEvents();
    bool has;
    Integer n, inFlight, w, h;
    view->GetLastImageInfo(has, n, inFlight, w, h);
    return has && inFlight == 0;
  }));
  const QImage shot = host.grab().toImage();
  EXPECT_EQ(shot.pixel(100, 95), 0xFF00A000u);  // the frame, fitted below the caption
  EXPECT_EQ(shot.pixel(100, 5), 0xFF4F7EA7u);   // the caption strip
  view->Free();
  source->Free();
}

}  // namespace kelvora::test
