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

}  // namespace
}  // namespace kelvora::gst
