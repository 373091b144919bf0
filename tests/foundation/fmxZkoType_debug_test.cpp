// Debug notices on stderr: off unless KELVORA_DEBUG asks for them at package
// start, one line per notice, and never a password.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "foundation/fmxZkoType.h"
#include "rtl/Classes.h"

namespace kelvora {
namespace {

// Restores the switch the package started with.
struct DebugSwitch {
  ~DebugSwitch() {
    unsetenv("KELVORA_DEBUG");
    KoxDebugStartup();
  }
  void Set(const char* Value) {
    if (Value)
      setenv("KELVORA_DEBUG", Value, 1);
    else
      unsetenv("KELVORA_DEBUG");
    KoxDebugStartup();
  }
};

std::string NoticeOutput(const std::string& Text) {
  TComponent owner(nullptr);
  testing::internal::CaptureStderr();
  KoPostMessageDebug(&owner, 42, Text);
  return testing::internal::GetCapturedStderr();
}

TEST(DebugNotices, OnlyWhenTheEnvironmentAsks) {
  DebugSwitch sw;
  for (const char* off : {static_cast<const char*>(nullptr), "", "0"}) {
    sw.Set(off);
    EXPECT_FALSE(KoxDebugToStderr());
    EXPECT_EQ(NoticeOutput("camera.local"), "");
  }
  sw.Set("1");
  EXPECT_TRUE(KoxDebugToStderr());
  EXPECT_EQ(NoticeOutput("camera.local"), "kelvora debug: TComponent: 42 camera.local\n");
}

TEST(DebugNotices, CredentialsAreCutFromEveryURL) {
  const struct {
    const char *In, *Out;
  } cases[] = {
      {"http://user:secret@10.0.0.1/video.mjpg", "http://10.0.0.1/video.mjpg"},
      {"rtsp://a%40b:p@ss@cam:554/s and http://x:y@h", "rtsp://cam:554/s and http://h"},
      {"user:secret@10.0.0.1", "10.0.0.1"},
      {"http://10.0.0.1/path@not-credentials", "http://10.0.0.1/path@not-credentials"},
      {"{6F9619FF-8B86-D011-B42D-00C04FC964FF}", "{6F9619FF-8B86-D011-B42D-00C04FC964FF}"},
      {"", ""},
  };
  for (const auto& k : cases) EXPECT_EQ(KoxStripUserInfo(k.In), k.Out) << k.In;
  DebugSwitch sw;
  sw.Set("1");
  const std::string out = NoticeOutput("http://admin:hunter2@cam/video");
  EXPECT_EQ(out.find("hunter2"), std::string::npos) << out;
  EXPECT_NE(out.find("http://cam/video"), std::string::npos) << out;
}

}  // namespace
}  // namespace kelvora
