// Test helper: the GUI application object that fonts, painting and controls
// need, created on first use on the main thread with Qt's offscreen platform
// (unless the environment names another). Call it on the main thread only.
#pragma once

namespace kelvora::test {

void EnsureApplication();

}  // namespace kelvora::test
