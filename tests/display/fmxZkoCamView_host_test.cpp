// A video view placed in a Qt host's own widget (Qt 6 package).
#include <gtest/gtest.h>

#include "support/camview_host.h"

namespace kelvora {
namespace {

TEST(CamViewHost, PaintsInAQtHostWidget) { test::CheckViewPaintsInHostWidget(); }

}  // namespace
}  // namespace kelvora
