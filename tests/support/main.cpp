// Test program entry: the package started itself when the library was loaded
// (on this, the main, thread); main only runs the tests.
#include <gtest/gtest.h>

#include <cstdio>

#include "package.h"
#include "rtl/Thread.h"

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  if (!kelvora::KoxPackageStarted() || !kelvora::TThread::IsMainThread()) {
    std::fprintf(stderr, "the package did not start on the main thread\n");
    return 2;
  }
  return RUN_ALL_TESTS();
}
