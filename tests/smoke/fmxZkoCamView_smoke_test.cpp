// The Qt 5 package (Kelvorapack): a video view placed in a Qt 5 host's own
// widget.
#include <gtest/gtest.h>

#include "support/camview_host.h"

namespace kelvora {
namespace {

TEST(FmxQt5Smoke, VideoViewInAHostWidget) { test::CheckViewPaintsInHostWidget(); }

}  // namespace
}  // namespace kelvora
