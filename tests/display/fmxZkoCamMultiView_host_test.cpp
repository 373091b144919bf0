// A multi-view placed in a Qt host's own widget: the host's layout sizes the
// control, and its scaled cells follow that size.
#include <gtest/gtest.h>

#include <QApplication>
#include <QVBoxLayout>
#include <QWidget>

#include "display/fmxZkoCamMultiView.h"
#include "fmx/Forms.h"
#include "fmx/qt/FmxQt.h"
#include "support/app.h"
#include "support/pump.h"

namespace kelvora {
namespace {

TEST(CamMultiViewHost, ScaledCellsFollowTheHostLayout) {
  test::EnsureApplication();
  Application->Initialize();
  QWidget host;
  auto* layout = new QVBoxLayout(&host);
  layout->setContentsMargins(0, 0, 0, 0);
  auto* mv = new TKoCamMultiView(nullptr);
  mv->SetBounds(0, 0, 400, 300);
  for (int i = 0; i < 4; ++i)
    mv->Viewers()->AddItem()->SetBounds(
        TRectF((i % 2) * 200, (i / 2) * 150, (i % 2) * 200 + 200, (i / 2) * 150 + 150));
  KoxEmbedControl(mv, &host);
  layout->addWidget(KoxNativeWidget(mv));
  host.resize(800, 600);
  host.show();
  ASSERT_TRUE(PumpUntil([&] {
    QApplication::processEvents();
    return mv->Width() == 800 && mv->Height() == 600;
  }));
  for (int i = 0; i < 4; ++i) {
    const TRectF b = mv->Viewers()->GetItem(i)->GetBounds();
    EXPECT_EQ(b, TRectF((i % 2) * 400, (i / 2) * 300, (i % 2) * 400 + 400, (i / 2) * 300 + 300))
        << "cell " << i;
  }
  mv->Free();
}

}  // namespace
}  // namespace kelvora
