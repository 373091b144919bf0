// The viewer program: its help and off-screen fallback, and, with two
// --screenshot options (on the X display when there is one, as the test
// command provides with Xvfb; else off screen), the clip it plays through the
// camera pipeline moving in its video view under the caption.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "camera/fmxZkoCamEngines.h"
#include "fmx/Graphics.h"
#include "net/loopback.h"
#include "support/app.h"
#include "support/pixels.h"

extern char** environ;

namespace kelvora {
namespace {

using test::PixelAt;

// Runs the program with the environment given, waiting up to 60 s; the exit
// status, or -1 when it did not finish. Its standard output goes to OutFile
// and its standard error to ErrFile when they are named.
int RunProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env,
               const std::string& OutFile = "", const std::string& ErrFile = "") {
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
  if (!ErrFile.empty())
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, ErrFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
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

// The file's text; the file is removed.
std::string TakeText(const std::string& Path) {
  std::string text;
  {
    std::ifstream in(Path);
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  std::filesystem::remove(Path);
  return text;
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

TEST(FmxViewer, VersionAndArgumentsThatAreNotOptions) {
  const std::string out = TempFile("version.txt"), err = TempFile("args.txt");
  ASSERT_EQ(RunProgram({ViewerPath(), "--version"}, ChildEnvironment(true), out), 0);
  EXPECT_EQ(TakeText(out).rfind("kelvora-viewer 0.", 0), 0u);
  // A word that is not a URL is said to be so, not an unknown option.
  EXPECT_EQ(RunProgram({ViewerPath(), "camera.local/video"}, ChildEnvironment(true), "", err), 2);
  std::string text = TakeText(err);
  EXPECT_NE(text.find("camera.local/video is not a URL"), std::string::npos) << text;
  EXPECT_EQ(text.find("unknown option"), std::string::npos) << text;
  EXPECT_EQ(RunProgram({ViewerPath(), "http://a/1", "http://b/2"}, ChildEnvironment(true), "", err), 2);
  text = TakeText(err);
  EXPECT_NE(text.find("one URL only"), std::string::npos) << text;
}

// An option given without its value, or with one it cannot take, is named
// with what it needs, not taken for an unknown option or a FILE.
TEST(FmxViewer, SaysWhatAnOptionNeeds) {
  const std::string err = TempFile("option.txt");
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"--screenshot"}, "--screenshot needs a FILE"},
      {{"--screenshot", "--quit-after", "100"}, "--screenshot needs a FILE"},
      {{"--quit-after"}, "--quit-after needs a time in milliseconds (MS)"},
      {{"--quit-after", "abc"}, "--quit-after takes milliseconds, 0 or more (abc is not)"},
      {{"--quit-after", "-5"}, "--quit-after takes milliseconds, 0 or more (-5 is not)"},
  };
  for (const auto& [options, said] : cases) {
    std::vector<std::string> argv = {ViewerPath()};
    std::string shown;
    for (const std::string& o : options) {
      argv.push_back(o);
      shown += " " + o;
    }
    SCOPED_TRACE(shown);
    EXPECT_EQ(RunProgram(argv, ChildEnvironment(true), "", err), 2);
    const std::string text = TakeText(err);
    EXPECT_NE(text.find("kelvora-viewer: " + said + "\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("unknown option"), std::string::npos) << text;
    EXPECT_NE(text.find("usage: kelvora-viewer"), std::string::npos) << text;
  }
}

TEST(FmxViewer, SaysWhyAScreenshotWasNotSaved) {
  const std::string err = TempFile("unsaved.txt");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {TempFile("no-such-folder") + "/shot.png", "No such file or directory"},
      {TempFile("shot.xyz"), "no picture format for the extension \"xyz\""},
  };
  for (const auto& [file, why] : cases) {
    SCOPED_TRACE(file);
    EXPECT_EQ(RunProgram({ViewerPath(), "--screenshot", file, "--quit-after", "300"}, ChildEnvironment(true),
                         "", err),
              1);
    const std::string text = TakeText(err);
    EXPECT_NE(text.find("the screenshot was not saved"), std::string::npos) << text;
    EXPECT_NE(text.find(why), std::string::npos) << text;
  }
}

TEST(FmxViewer, WithoutADisplayDrawsOffScreen) {
  const std::string shot = TempFile("offscreen.png");
  // 1 says only that the clip had not started within 200 ms; the picture is
  // what this test is about.
  const int status =
      RunProgram({ViewerPath(), "--screenshot", shot, "--quit-after", "200"}, ChildEnvironment(true));
  ASSERT_TRUE(status == 0 || status == 1) << status;
  test::EnsureApplication();
  TBitmap card;
  card.LoadFromFile(shot);
  std::filesystem::remove(shot);
  EXPECT_EQ(card.Width(), 800);
  EXPECT_EQ(card.Height(), 600);
}

TEST(FmxViewer, ShowsMovingVideoUnderItsCaption) {
  test::EnsureApplication();
  const std::string viewer = ViewerPath();
  ASSERT_TRUE(std::filesystem::exists(viewer)) << viewer;
  const std::string shot1 = TempFile("video-1.png"), shot2 = TempFile("video-2.png");

  // The child draws on the X display when there is one. The first picture
  // after 1.5 s, the second 0.5 s later.
  ASSERT_EQ(RunProgram({viewer, "--screenshot", shot1, "--screenshot", shot2, "--quit-after", "1500"},
                       ChildEnvironment(false)),
            0);
  TBitmap a, b;
  a.LoadFromFile(shot1);
  b.LoadFromFile(shot2);
  std::filesystem::remove(shot1);
  std::filesystem::remove(shot2);
  ASSERT_EQ(a.Width(), 800);
  ASSERT_EQ(a.Height(), 600);
  ASSERT_EQ(b.Width(), 800);
  ASSERT_EQ(b.Height(), 600);

  // The 320 x 240 clip fitted below the 20-pixel caption strip: (14, 20,
  // 787, 600), with margins in the view's colour either side.
  const TRect video(14, 20, 787, 600);
  int changed = 0, dark = 0, total = 0;
  for (int y = video.Top + 2; y < video.Bottom - 2; y += 2)
    for (int x = video.Left + 2; x < video.Right - 2; x += 2) {
      const TAlphaColor pa = PixelAt(a, x, y), pb = PixelAt(b, x, y);
      ++total;
      // The clip's dark ground (JPEG-coded, so only near its colour), not
      // the light background the view shows without video.
      dark += RedOf(pa) < 0x60 && BlueOf(pa) < 0x80;
      const int d = std::abs(int(RedOf(pa)) - int(RedOf(pb))) +
                    std::abs(int(GreenOf(pa)) - int(GreenOf(pb))) +
                    std::abs(int(BlueOf(pa)) - int(BlueOf(pb)));
      changed += d > 48;
    }
  EXPECT_GT(dark, total / 2) << "no video in the view";
  EXPECT_GT(changed, total / 50) << "the video did not move between the two pictures";
  for (int y = 40; y < 600; y += 40) {
    EXPECT_EQ(PixelAt(a, 5, y), 0xFF9FBEE7u) << y;
    EXPECT_EQ(PixelAt(b, 795, y), 0xFF9FBEE7u) << y;
  }
  // The caption strip, with its text at the left.
  EXPECT_EQ(PixelAt(a, 780, 10), 0xFF4F7EA7u);
  int text = 0;
  for (int y = 2; y < 18; ++y)
    for (int x = 8; x < 120; ++x) text += PixelAt(a, x, y) != 0xFF4F7EA7u;
  EXPECT_GT(text, 30);
}

// A camera that refuses the connection, or one that takes the request and
// never answers: the program shows its view without video and still quits
// when asked (the stream is cut short, not waited out).
TEST(FmxViewer, DeadCameraNeverHangsTheProgram) {
  test::EnsureApplication();
  uint16_t refused = 0;
  {
    test::Listener closed;
    refused = closed.port;
  }
  test::Listener mute;
  std::atomic<bool> stop{false};
  std::vector<int> held;  // the accepting thread's, read after the join
  std::thread accepter([&] {
    while (!stop.load()) {
      pollfd p{mute.fd, POLLIN, 0};
      if (::poll(&p, 1, 50) > 0) {
        const int fd = mute.Accept();
        if (fd >= 0) held.push_back(fd);
      }
    }
  });
  for (uint16_t port : {refused, mute.port}) {
    SCOPED_TRACE(port);
    const std::string shot = TempFile("dead.png"), err = TempFile("dead.txt");
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/video.mjpg";
    // No video on the picture: the exit status says so.
    ASSERT_EQ(RunProgram({ViewerPath(), url, "--screenshot", shot, "--quit-after", "1000"},
                         ChildEnvironment(false), "", err),
              1);
    const std::string text = TakeText(err);
    EXPECT_NE(text.find("no video was shown"), std::string::npos) << text;
    // A camera that has not failed may only be slow: the time to give it is named.
    if (port == mute.port) EXPECT_NE(text.find("needs a longer --quit-after"), std::string::npos) << text;
    TBitmap picture;
    picture.LoadFromFile(shot);
    std::filesystem::remove(shot);
    ASSERT_EQ(picture.Width(), 800);
    // The view's own ground where the video would be.
    EXPECT_EQ(PixelAt(picture, 400, 300), 0xFF9FBEE7u);
  }
  stop = true;
  accepter.join();
  for (int fd : held) ::close(fd);
}

// The reasons a person reads on stderr (given 5 s, generous for a loaded
// machine): a refused port and an unknown host
// with the system's words for them, credentials never shown, and RTSP
// without an engine.
TEST(FmxViewer, PrintsAReasonForEachFailure) {
  uint16_t refused = 0;
  {
    test::Listener closed;
    refused = closed.port;
  }
  struct Case {
    std::string URL, Expected;
  };
  std::vector<Case> cases = {
      {"http://user:secret@127.0.0.1:" + std::to_string(refused) + "/video.mjpg",
       "no video from http://127.0.0.1:" + std::to_string(refused) +
           "/video.mjpg (status 1): no connection to 127.0.0.1:" + std::to_string(refused) +
           ": connection refused"},
      {"http://no-such-host.invalid/video.mjpg", "unknown host \"no-such-host.invalid\""},
  };
  if (!IsSupportedFFmpeg() && !IsSupportedGStreamer())
    cases.push_back({"rtsp://127.0.0.1:" + std::to_string(refused) + "/stream",
                     "RTSP needs the FFmpeg or GStreamer engine"});
  for (const Case& k : cases) {
    SCOPED_TRACE(k.URL);
    const std::string err = TempFile("reason.txt");
    EXPECT_EQ(RunProgram({ViewerPath(), k.URL, "--quit-after", "5000"}, ChildEnvironment(true), "", err), 0);
    const std::string text = TakeText(err);
    EXPECT_NE(text.find(k.Expected), std::string::npos) << text;
    EXPECT_EQ(text.find("secret"), std::string::npos) << text;
  }
}

// The clip needs neither engine (they load on first use): with FFmpeg's and
// GStreamer's libraries hidden from the loader, the viewer still plays it,
// through the camera's own HTTP reader. They are hidden by a folder first on
// LD_LIBRARY_PATH holding an unloadable file under each of their names, which
// ends the loader's search for that name.
TEST(FmxViewer, PlaysItsClipWithoutTheEngines) {
  Dl_info libc{};
  ASSERT_NE(dladdr(reinterpret_cast<void*>(&getpid), &libc), 0);
  const std::filesystem::path system = std::filesystem::path(libc.dli_fname).parent_path();
  const std::filesystem::path hide = TempFile("no-engines");
  std::filesystem::create_directories(hide);
  std::vector<std::string> hidden;
  for (const auto& entry : std::filesystem::directory_iterator(system)) {
    const std::string name = entry.path().filename().string();
    const bool engine = name.rfind("libav", 0) == 0 || name.rfind("libsw", 0) == 0 ||
                        name.rfind("libpostproc", 0) == 0 || name.rfind("libgst", 0) == 0;
    if (!engine || name.find(".so.") == std::string::npos) continue;
    std::ofstream(hide / name) << "not a library\n";
    hidden.push_back(name);
  }
  // Both engines are installed here (scripts/install-deps.sh): else this
  // would show nothing.
  const auto has = [&](const std::string& Prefix) {
    return std::any_of(hidden.begin(), hidden.end(),
                       [&](const std::string& n) { return n.rfind(Prefix, 0) == 0; });
  };
  ASSERT_TRUE(has("libavformat.so.") && has("libgstreamer-1.0.so.")) << system;

  std::vector<std::string> env;
  const char* old = std::getenv("LD_LIBRARY_PATH");
  for (const std::string& v : ChildEnvironment(false))
    if (v.rfind("LD_LIBRARY_PATH=", 0) != 0) env.push_back(v);
  env.push_back("LD_LIBRARY_PATH=" + hide.string() + (old && *old ? ":" + std::string(old) : ""));

  // The hiding holds: an RTSP URL finds neither engine.
  const std::string err = TempFile("no-engines.txt");
  EXPECT_EQ(RunProgram({ViewerPath(), "rtsp://127.0.0.1:9/none", "--quit-after", "300"}, env, "", err), 0);
  const std::string text = TakeText(err);
  EXPECT_NE(text.find("RTSP needs the FFmpeg or GStreamer engine"), std::string::npos) << text;

  // The clip plays: 0 says the view showed video when the picture was taken.
  const std::string shot = TempFile("no-engines.png");
  EXPECT_EQ(RunProgram({ViewerPath(), "--screenshot", shot, "--quit-after", "1500"}, env), 0);
  std::filesystem::remove(shot);
  std::filesystem::remove_all(hide);
}

}  // namespace
}  // namespace kelvora
