// The GStreamer loader. Its state is process-wide and GStreamer, once
// initialised, stays: every case that loads runs in a child process (a death
// test re-executing this program), the stand-in libraries in a temporary
// folder.
#include "engines/fmxZkoGStreamer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "engines/fmxZkoGSTObject.h"
#include "engines/stubs/gst_stub010.h"
#include "foundation/fmxZkoBitmap.h"

namespace kelvora::gst {
namespace {

namespace fs = std::filesystem;

// A folder P whose P/lib holds copies of the stand-in libraries under the
// given file names.
class StubInstallation {
public:
  StubInstallation() {
    char tmpl[] = "/tmp/kelvora-gst-XXXXXX";
    if (::mkdtemp(tmpl)) FRoot = tmpl;
    fs::create_directories(FRoot + "/lib");
  }
  ~StubInstallation() {
    std::error_code ec;
    fs::remove_all(FRoot, ec);
  }
  void Add(const std::string& FileName, const char* Stub = KELVORA_GST_STUB_FULL) {
    fs::copy_file(Stub, FRoot + "/lib/" + FileName, fs::copy_options::overwrite_existing);
  }
  void AddAll(const std::string& Prefix, const std::string& Gst, bool Interfaces) {
    for (const char* base : {"gstreamer-", "gstapp-", "gstvideo-"}) Add(Prefix + base + Gst + ".so.0");
    if (Interfaces) Add(Prefix + "gstinterfaces-" + Gst + ".so.0");
    Add(Prefix + "glib-2.0.so.0");
    Add(Prefix + "gobject-2.0.so.0");
  }
  const std::string& Root() const { return FRoot; }

private:
  std::string FRoot;
};

// Child side: prints the loader's state and exits 0 when Expect holds.
[[noreturn]] void Report(bool Expect) {
  std::fprintf(stderr, "ver=%s prefix=[%s] start=%d init=%d path=%s error=%s\n", LibGstVer().c_str(),
               LibPrefix().c_str(), StartGStreamer(), IsGSTInit(), LibPath().c_str(),
               LibDynamicDllError().c_str());
  std::fflush(stderr);
  std::_Exit(Expect ? 0 : 1);
}

class GStreamerLoader : public ::testing::Test {
protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST(GStreamerLoaderNames, FolderAndFileNames) {
  struct Case {
    const char* Path;
    const char* Folder;
  } cases[] = {
      {"", ""},
      {"/opt/gst", "/opt/gst/lib/"},
      {"/opt/gst/", "/opt/gst/lib/"},
      {"/opt/gst/lib", "/opt/gst/lib/"},
      {"/opt/gst/LIB/", "/opt/gst/LIB/"},
      {"/opt/glib", "/opt/glib/lib/"},
  };
  for (const auto& c : cases) EXPECT_EQ(GstLibraryFolder(c.Path), c.Folder) << c.Path;
  EXPECT_EQ(GstLibraryFileName("/x/lib/", "lib", "gstreamer-", "1.0"), "/x/lib/libgstreamer-1.0.so.0");
  EXPECT_EQ(GstLibraryFileName("", "", "gobject-", "2.0"), "gobject-2.0.so.0");
}

TEST_F(GStreamerLoader, TheInstalledGStreamerLoadsOnFirstAsk) {
  EXPECT_EXIT(
      {
        if (StartGStreamer() || IsGSTInit()) Report(false);  // nothing loads before the first ask
        const bool ok = IsSupportedGStreamer();
        Report(ok && LibGstVer() == "1.0" && LibPrefix() == "lib" && LibPath().empty() &&
               GSTVersion().rfind("GStreamer 1.", 0) == 0);
      },
      ::testing::ExitedWithCode(0), "ver=1.0");
}

TEST_F(GStreamerLoader, OnceInitialisedAnotherFolderIsRefused) {
  StubInstallation stubs;
  stubs.AddAll("lib", "1.0", false);
  EXPECT_EXIT(
      {
        if (!IsSupportedGStreamer()) Report(false);
        const bool other = LoadGStreamerLibraries(stubs.Root());
        const std::string why = LibDynamicDllError();
        // The same (default) installation still answers.
        const bool same = LoadGStreamerLibraries("");
        Report(!other && why.find("already loaded") != std::string::npos && same && IsSupportedGStreamer());
      },
      ::testing::ExitedWithCode(0), "init=1");
}

TEST_F(GStreamerLoader, AMissingEntryPointIsNamed) {
  StubInstallation stubs;
  stubs.Add("libgstreamer-1.0.so.0", KELVORA_GST_STUB_PARTIAL);
  stubs.Add("libglib-2.0.so.0");
  stubs.Add("libgobject-2.0.so.0");
  EXPECT_EXIT(
      {
        InitializeGStreamer(stubs.Root());
        Report(!IsGSTInit() && !StartGStreamer() &&
               LibDynamicDllError() == "Procedure \"gst_init_check\" not found!");
      },
      ::testing::ExitedWithCode(0), "Procedure \"gst_init_check\" not found!");
}

TEST_F(GStreamerLoader, AnInstallationWithoutThePrefixLoadsWithoutIt) {
  StubInstallation stubs;
  stubs.AddAll("", "1.0", false);
  EXPECT_EXIT(
      {
        InitializeGStreamer(stubs.Root());
        // Every entry point bound (the optional gst_structure_to_string is
        // missing from the stand-ins); only the stand-in's init fails.
        Report(LibPrefix().empty() && LibGstVer() == "1.0" && StartGStreamer() && !IsGSTInit() &&
               LibDynamicDllError() == "gst_init_check failed" && LibPath() == stubs.Root() + "/lib/");
      },
      ::testing::ExitedWithCode(0), "prefix=\\[\\]");
}

TEST_F(GStreamerLoader, GStreamer010NeedsItsInterfacesLibrary) {
  StubInstallation stubs;
  stubs.AddAll("lib", "0.10", false);
  EXPECT_EXIT(
      {
        InitializeGStreamer(stubs.Root());
        Report(LibGstVer() == "0.10" && !StartGStreamer() &&
               LibDynamicDllError().rfind(
                   "Library not found " + stubs.Root() + "/lib/libgstinterfaces-0.10.so.0", 0) == 0);
      },
      ::testing::ExitedWithCode(0), "libgstinterfaces-0.10.so.0");
  stubs.Add("libgstinterfaces-0.10.so.0");
  EXPECT_EXIT(
      {
        InitializeGStreamer(stubs.Root());
        Report(LibGstVer() == "0.10" && StartGStreamer() && LibDynamicDllError() == "gst_init_check failed");
      },
      ::testing::ExitedWithCode(0), "ver=0.10");
}

TEST_F(GStreamerLoader, AnInstallersVariableNamesTheFolder) {
  StubInstallation stubs;
  stubs.AddAll("lib", "1.0", false);
  EXPECT_EXIT(
      {
        ::setenv("GSTREAMER_1_0_ROOT_X86", stubs.Root().c_str(), 1);
        // The stand-ins' init fails, so the answer is no; the folder is the
        // variable's.
        const bool ok = IsSupportedGStreamer();
        Report(!ok && StartGStreamer() && LibPath() == stubs.Root() + "/lib/");
      },
      ::testing::ExitedWithCode(0), "start=1");
}

TEST_F(GStreamerLoader, NoInstallationAnswersNoAndProbesAgain) {
  StubInstallation empty;
  EXPECT_EXIT(
      {
        InitializeGStreamer(empty.Root());
        const bool first = !StartGStreamer() &&
                           LibDynamicDllError().rfind("Library not found " + empty.Root() + "/lib/", 0) == 0;
        Report(first && !IsGSTInit());
      },
      ::testing::ExitedWithCode(0), "Library not found");
}

// Child side: the 0.10 stand-ins in Root deliver frames to an engine.
[[noreturn]] void Frames010(const std::string& Root) {
  InitializeGStreamer(Root);
  if (!IsGSTInit() || LibGstVer() != "0.10") Report(false);
  // A 3 x 2 BGR frame, rows padded to 4 bytes: top row blue, bottom red.
  std::vector<uint8_t> bytes(12 * 2, 0);
  for (int x = 0; x < 3; ++x) {
    bytes[3 * x] = 0xFF;
    bytes[12 + 3 * x + 2] = 0xFF;
  }
  stub010::TCaps caps;
  caps.Width = 3;
  caps.Height = 2;
  caps.Depth = caps.Bpp = 24;
  caps.Red = 0xFF;
  caps.Green = 0xFF00;
  caps.Blue = 0xFF0000;
  GstBuffer010 buffer{};
  buffer.mini_object.refcount = 1;
  buffer.data = bytes.data();
  buffer.size = uint32_t(bytes.size());
  buffer.caps = &caps;
  stub010::TSink sink;
  sink.Buffer = sink.Preroll = &buffer;

  auto* engine = new TKoxGstreamer(true, nullptr);
  std::vector<std::string> logs;
  std::vector<std::vector<int>> data;  // height, width, size
  uint32_t top = 0, bottom = 0;
  int images = 0;
  engine->OnLog = [&](TObject*, const std::string& Text) { logs.push_back(Text); };
  engine->OnNewData = [&](TObject*, const void* P, Integer H, Integer W, Integer Size) {
    data.push_back({H, W, Size, P == bytes.data()});
  };
  engine->OnNewImage = [&](TObject*, TKoxBitmap* Bmp) {
    ++images;
    top = Bmp->ScanLine(0)[1];
    bottom = Bmp->ScanLine(1)[1];
  };
  bool ok = true;
  engine->AttachSink010(reinterpret_cast<_GstElement*>(&sink), kogddGrabber);
  ok &= sink.UserData == engine && sink.Callbacks.new_buffer && sink.Callbacks.new_preroll &&
        sink.Callbacks.new_buffer_list && !sink.Callbacks.eos;
  ok &= sink.Callbacks.new_preroll(&sink, sink.UserData) == 0 &&
        logs == std::vector<std::string>{"video/x-raw-rgb"};
  ok &= sink.Callbacks.new_buffer(&sink, sink.UserData) == 0;
  ok &= images == 1 && top == 0xFF0000FFu && bottom == 0xFFFF0000u;
  ok &= data == std::vector<std::vector<int>>{{2, 3, 24, 1}};
  // Every reference taken was given back.
  ok &= buffer.mini_object.refcount == 1 && caps.RefCount == 1;
  // Caps without a mask: the raw bytes, no image.
  caps.Blue = 0;
  ok &= sink.Callbacks.new_buffer(&sink, sink.UserData) == 0 && images == 1 && data.size() == 2;
  caps.Blue = 0xFF0000;
  // The memory destination stops at the raw bytes.
  engine->AttachSink010(reinterpret_cast<_GstElement*>(&sink), kogddMemory);
  ok &= sink.Callbacks.new_buffer(&sink, sink.UserData) == 0 && images == 1 && data.size() == 3;
  // A buffer without caps, or caps without a structure, is an error.
  buffer.caps = nullptr;
  ok &= sink.Callbacks.new_buffer(&sink, sink.UserData) == -5;
  caps.Name = nullptr;
  buffer.caps = &caps;
  ok &= sink.Callbacks.new_buffer(&sink, sink.UserData) == -5 && caps.RefCount == 1;
  // Without an engine nothing is delivered; the buffer is released.
  ok &= sink.Callbacks.new_buffer(&sink, nullptr) == 0 && sink.Callbacks.new_buffer_list(&sink, engine) == 0;
  ok &= buffer.mini_object.refcount == 1 && data.size() == 3;
  std::fprintf(stderr, "images=%d data=%zu refs=%d/%d\n", images, data.size(), buffer.mini_object.refcount,
               caps.RefCount);
  Report(ok);
}

// GStreamer 0.10 is not installed here: its frame callbacks run against the
// stand-in, which hands out buffers in 0.10's layout and keeps the callback
// record the engine gives the sink.
TEST_F(GStreamerLoader, GStreamer010FramesReachTheEngineEvents) {
  StubInstallation stubs;
  for (const char* base : {"gstreamer-", "gstapp-", "gstvideo-", "gstinterfaces-"})
    stubs.Add(std::string("lib") + base + "0.10.so.0", KELVORA_GST_STUB_FRAMES010);
  stubs.Add("libglib-2.0.so.0", KELVORA_GST_STUB_FRAMES010);
  stubs.Add("libgobject-2.0.so.0", KELVORA_GST_STUB_FRAMES010);
  EXPECT_EXIT(Frames010(stubs.Root()), ::testing::ExitedWithCode(0), "ver=0.10");
}

}  // namespace
}  // namespace kelvora::gst
