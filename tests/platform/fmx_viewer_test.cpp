// The viewer program: run it with --screenshot (on the X display when there
// is one, as the test command provides with Xvfb; else off screen) and check
// the test card's pixels in the picture it saved.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "fmx/Graphics.h"
#include "support/app.h"

extern char** environ;

namespace kelvora {
namespace {

// Runs the program with the environment given, waiting up to 60 s; the exit
// status, or -1 when it did not finish. Its standard output goes to OutFile
// when one is named.
int RunProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env,
               const std::string& OutFile = "") {
  std::vector<char*> a, e;
  for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
  a.push_back(nullptr);
  for (const auto& s : env) e.push_back(const_cast<char*>(s.c_str()));
  e.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!OutFile.empty())
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, OutFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, a[0], &actions, nullptr, a.data(), e.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// This process's environment for the viewer: as it is, but with Qt's
// platform left to the child when there is an X display; with NoDisplay, no
// display of any kind and no platform named. The child's leak check needs the
// same setting the test programs carry (see support/app.cpp).
std::vector<std::string> ChildEnvironment(bool NoDisplay) {
  const bool haveDisplay = std::getenv("DISPLAY") != nullptr;
  std::vector<std::string> env;
  std::string asan = "intercept_tls_get_addr=0";
  for (char** p = environ; *p; ++p) {
    const std::string v = *p;
    const bool platform = v.rfind("QT_QPA_PLATFORM=", 0) == 0;
    const bool display = v.rfind("DISPLAY=", 0) == 0 || v.rfind("WAYLAND_DISPLAY=", 0) == 0;
    if ((platform && (haveDisplay || NoDisplay)) || (display && NoDisplay)) continue;
    if (v.rfind("ASAN_OPTIONS=", 0) == 0) {
      asan = v.substr(13) + ":" + asan;
      continue;
    }
    env.push_back(v);
  }
  env.push_back("ASAN_OPTIONS=" + asan);
  return env;
}

std::string ViewerPath() { return std::string(KELVORA_TEST_BINARY_DIR) + "/bin/kelvora-viewer"; }

std::string TempFile(const std::string& Name) {
  return (std::filesystem::temp_directory_path() /
          ("kelvora-viewer-" + std::to_string(getpid()) + "-" + Name))
      .string();
}

// Help and the no-display fallback both work before any window exists: the
// program must not abort for want of a display.
TEST(FmxViewer, HelpNeedsNoDisplay) {
  const std::string out = TempFile("help.txt");
  ASSERT_EQ(RunProgram({ViewerPath(), "--help"}, ChildEnvironment(true), out), 0);
  std::ifstream in(out);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::filesystem::remove(out);
  EXPECT_NE(text.find("usage: kelvora-viewer"), std::string::npos) << text;
  EXPECT_NE(text.find("--screenshot"), std::string::npos);
  EXPECT_NE(text.find("--quit-after"), std::string::npos);
  EXPECT_EQ(RunProgram({ViewerPath(), "--no-such-option"}, ChildEnvironment(true)), 2);
}

TEST(FmxViewer, WithoutADisplayDrawsOffScreen) {
  const std::string shot = TempFile("offscreen.png");
  ASSERT_EQ(RunProgram({ViewerPath(), "--screenshot", shot, "--quit-after", "200"}, ChildEnvironment(true)),
            0);
  test::EnsureApplication();
  TBitmap card;
  card.LoadFromFile(shot);
  std::filesystem::remove(shot);
  EXPECT_EQ(card.Width(), 800);
  EXPECT_EQ(card.Height(), 600);
}

TEST(FmxViewer, ShowsTheTestCard) {
  test::EnsureApplication();
  const std::string viewer = ViewerPath();
  ASSERT_TRUE(std::filesystem::exists(viewer)) << viewer;
  const std::string shot =
      (std::filesystem::temp_directory_path() / ("kelvora-viewer-" + std::to_string(getpid()) + ".png"))
          .string();

  // The child draws on the X display when there is one.
  const auto env = ChildEnvironment(false);

  ASSERT_EQ(RunProgram({viewer, "--screenshot", shot, "--quit-after", "300"}, env), 0);
  TBitmap card;
  card.LoadFromFile(shot);
  std::filesystem::remove(shot);
  ASSERT_EQ(card.Width(), 800);
  ASSERT_EQ(card.Height(), 600);

  TBitmapData d;
  ASSERT_TRUE(card.Map(TMapAccess::Read, d));
  // Seven bars across the top, clear of the circle.
  const TAlphaColor bars[7] = {0xFFFFFFFF, 0xFFFFFF00, 0xFF00FFFF, 0xFF00FF00,
                               0xFFFF00FF, 0xFFFF0000, 0xFF0000FF};
  for (int i = 0; i < 7; ++i) EXPECT_EQ(d.GetPixel(800 * (2 * i + 1) / 14, 60), bars[i]) << "bar " << i;
  // The dark ground and a grid line below the bars.
  EXPECT_EQ(d.GetPixel(20, 590), 0xFF202020u);
  EXPECT_EQ(d.GetPixel(40, 590), 0xFF707070u);
  // The circle's outline at its right end; its centre lies on the green bar.
  const TAlphaColor rim = d.GetPixel(580, 300);
  EXPECT_GE(RedOf(rim), 0xF0);
  EXPECT_GE(GreenOf(rim), 0xF0);
  EXPECT_GE(BlueOf(rim), 0xF0);
  EXPECT_EQ(d.GetPixel(400, 300), 0xFF00FF00u);
  // The name, in white, in the bottom fifth.
  int white = 0;
  for (int y = 480; y < 600; ++y)
    for (int x = 240; x < 560; ++x) white += d.GetPixel(x, y) == 0xFFFFFFFFu;
  EXPECT_GT(white, 300);
  card.Unmap(d);
}

}  // namespace
}  // namespace kelvora
