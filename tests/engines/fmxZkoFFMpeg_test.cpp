// The FFmpeg loader: the real FFmpeg 5.1 of this machine, and the search,
// binding and generation rules against stub libraries built by the test.
// Every loading case runs in a fresh process (ffmpeg_support.h).
#include "engines/fmxZkoFFMpeg.h"

#include <dlfcn.h>
#include <elf.h>
#include <gtest/gtest.h>
#include <link.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

#include "camera/fmxZkoCamEngines.h"
#include "ffmpeg_support.h"

namespace kelvora::test {
namespace {

// Whether a library whose file name starts with Prefix is in the process.
bool Loaded(const std::string& Prefix) {
  struct TSearch {
    std::string Prefix;
    bool Found = false;
  } search{Prefix};
  dl_iterate_phdr(
      [](dl_phdr_info* Info, size_t, void* Data) {
        auto* s = static_cast<TSearch*>(Data);
        const std::string name = Info->dlpi_name ? Info->dlpi_name : "";
        const std::string file = name.substr(name.find_last_of('/') + 1);
        if (file.rfind(s->Prefix, 0) == 0) s->Found = true;
        return 0;
      },
      &search);
  return search.Found;
}

TEST(FFmpegLoader, RealFFmpegLoadsOnFirstUseOnly) {
  ExpectInChild([] {
    std::string failure;
    // The package started and registered its probe; nothing is loaded yet.
    Check(failure, "avformat loaded before first use", false, Loaded("libavformat"));
    Check(failure, "avcodec loaded before first use", false, Loaded("libavcodec"));
    Check(failure, "searches before first use", 0, KoxFFmpegSearchCount());
    // The engine's creator stands in: without one nothing counts as supported.
    KoxRegisterFFmpegCreator([](TObject*, bool) -> TKoxFFMPEG* { return nullptr; });
    Check(failure, "IsSupportedFFmpeg", true, IsSupportedFFmpeg());
    Check(failure, "generation", int(koffmpeg_Ver5), int(koFFMPEG));
    Check(failure, "avformat number", 59, koFFmpegLibAVFormatVersionMajor);
    Check(failure, "avformat file", std::string("libavformat.so.59"), dll_av_format);
    Check(failure, "swresample file", std::string("libswresample.so.4"), dll_swr_lib);
    Check(failure, "avformat loaded", true, Loaded("libavformat.so.59"));
    Check(failure, "swr_convert bound", true, ff::swr_convert != nullptr);
    Check(failure, "searches", 1, KoxFFmpegSearchCount());
    // A second call answers from memory.
    Check(failure, "second answer", true, IsSupportedFFmpegLibs());
    Check(failure, "searches after a second call", 1, KoxFFmpegSearchCount());
    return failure;
  });
}

// The package's own file, read as ELF: no FFmpeg library among its needs and
// no FFmpeg symbol left for the dynamic linker to find.
TEST(FFmpegLoader, PackageNeedsNoFFmpegLibrary) {
  Dl_info info{};
  ASSERT_NE(dladdr(reinterpret_cast<void*>(&IsSupportedFFmpegLibs), &info), 0);
  // Read in one go: the sanitizer builds' library is tens of megabytes,
  // which a byte-wise read in this unoptimised test code takes seconds over.
  std::ifstream in(info.dli_fname, std::ios::binary | std::ios::ate);
  ASSERT_TRUE(in) << info.dli_fname;
  std::vector<char> file(static_cast<size_t>(in.tellg()));
  in.seekg(0);
  ASSERT_TRUE(in.read(file.data(), static_cast<std::streamsize>(file.size()))) << info.dli_fname;
  ASSERT_GT(file.size(), sizeof(Elf64_Ehdr));
  const auto* header = reinterpret_cast<const Elf64_Ehdr*>(file.data());
  ASSERT_EQ(header->e_ident[EI_CLASS], ELFCLASS64);
  const auto* sections = reinterpret_cast<const Elf64_Shdr*>(file.data() + header->e_shoff);
  auto isFFmpeg = [](const std::string& Name) {
    for (const char* prefix : {"libav", "libsw", "av_", "avcodec_", "avformat_", "avio_", "avutil_", "sws_",
                               "swr_", "swscale_", "swresample_"})
      if (Name.rfind(prefix, 0) == 0) return true;
    return false;
  };
  int needed = 0, undefined = 0;
  for (int i = 0; i < header->e_shnum; ++i) {
    const Elf64_Shdr& s = sections[i];
    const char* strings = file.data() + sections[s.sh_link].sh_offset;
    if (s.sh_type == SHT_DYNAMIC) {
      const auto* dyn = reinterpret_cast<const Elf64_Dyn*>(file.data() + s.sh_offset);
      for (size_t k = 0; k < s.sh_size / sizeof(Elf64_Dyn); ++k) {
        if (dyn[k].d_tag != DT_NEEDED) continue;
        ++needed;
        EXPECT_FALSE(isFFmpeg(strings + dyn[k].d_un.d_val)) << strings + dyn[k].d_un.d_val;
      }
    }
    if (s.sh_type == SHT_DYNSYM) {
      const auto* syms = reinterpret_cast<const Elf64_Sym*>(file.data() + s.sh_offset);
      for (size_t k = 0; k < s.sh_size / sizeof(Elf64_Sym); ++k) {
        if (syms[k].st_shndx != SHN_UNDEF || syms[k].st_name == 0) continue;
        ++undefined;
        EXPECT_FALSE(isFFmpeg(strings + syms[k].st_name)) << strings + syms[k].st_name;
      }
    }
  }
  // The walk saw the tables (Qt and the C library are always needed).
  EXPECT_GT(needed, 0);
  EXPECT_GT(undefined, 0);
}

struct TStubCase {
  const char* Name;
  std::vector<TStubLibrary> Libraries;
  bool Variant;  // looked for under the "-ffmpeg" names
  bool Loads;
  TKoVER_FFMPEG Generation;
  Integer AVFormatNumber;
  const char* ErrorPart;  // in libFFMPEG_dynamic_dll_error ("" : not checked)
};

// Test names and messages show the case's name, not its bytes.
void PrintTo(const TStubCase& Case, std::ostream* Out) { *Out << Case.Name; }

// A 5.x-like set changed by Edit.
std::vector<TStubLibrary> Set5(const std::function<void(std::vector<TStubLibrary>&)>& Edit) {
  std::vector<TStubLibrary> set = StubSet5();
  Edit(set);
  return set;
}

enum { kFormat, kCodec, kUtil, kSws, kSwr };

std::vector<TStubCase> StubCases() {
  return {
      {"Ver5", StubSet5(), false, true, koffmpeg_Ver5, 59, ""},
      {"Ffmpeg_names", StubSet5(true), true, true, koffmpeg_Ver5, 59, ""},
      {"Ver4_refused", Set5([](auto& s) {
         s[kFormat].File = "libavformat.so.58";
         s[kFormat].Versions = {{"avformat_version", 58}};
       }),
       false, false, koffmpeg_Ver4, 58, "FFmpeg 4.x (libavformat 58) is not supported by this build"},
      {"Ver2", Set5([](auto& s) {
         s[kFormat].File = "libavformat.so.54";
         s[kCodec].Functions.push_back("avcodec_alloc_frame");
       }),
       false, false, koffmpeg_Ver2, 54, "FFmpeg 0.8 to 2.x"},
      {"Ver1", Set5([](auto& s) {
         s[kFormat].File = "libavformat.so.52";
         s[kFormat].Functions = Without(s[kFormat].Functions, "avformat_find_stream_info");
         s[kCodec].Functions.push_back("avcodec_alloc_frame");
       }),
       false, false, koffmpeg_Ver1, 52, "FFmpeg before 0.8"},
      {"Ver6", Set5([](auto& s) { s[kFormat].File = "libavformat.so.60"; }), false, false, koffmpeg_Ver6, 60,
       "FFmpeg 6.x or later"},
      {"No_swresample", Set5([](auto& s) { s.pop_back(); }), false, true, koffmpeg_Ver5, 59, ""},
      {"Swresample_without_swr_drop_output",
       Set5([](auto& s) { s[kSwr].Functions = Without(s[kSwr].Functions, "swr_drop_output"); }), false, false,
       koffmpeg_Ver1, 59, "Procedure \"swr_drop_output\" not found!"},
      {"Required_entry_missing",
       Set5([](auto& s) { s[kFormat].Functions = Without(s[kFormat].Functions, "av_read_frame"); }), false,
       false, koffmpeg_Ver1, 59, "Procedure \"av_read_frame\" not found!"},
      // Without avcodec's own, the avutil fallback's name is the one reported.
      {"Fallback_reports_avutil_name",
       Set5([](auto& s) { s[kUtil].Functions = Without(s[kUtil].Functions, "av_dict_copy"); }), false, false,
       koffmpeg_Ver1, 59, "Procedure \"av_dict_copy\" not found!"},
      {"Mixed_majors_by_version", Set5([](auto& s) {
         s[kCodec].File = "libavcodec.so.58";
         s[kCodec].Versions = {{"avcodec_version", 58}};
       }),
       false, false, koffmpeg_Ver5, 59, "mixed versions: libavcodec 58 where this build reads 59"},
      {"Missing_avcodec", Set5([](auto& s) { s.erase(s.begin() + kCodec); }), false, false, koffmpeg_Ver1, 59,
       "Library not found avcodec-"},
      {"Missing_swscale", Set5([](auto& s) { s.erase(s.begin() + kSws); }), false, false, koffmpeg_Ver1, 59,
       "Library not found swscale-"},
  };
}

class FFmpegLoaderStubs : public testing::TestWithParam<TStubCase> {};

TEST_P(FFmpegLoaderStubs, SearchBindAndGeneration) {
  const TStubCase& c = GetParam();
  const std::string folder = BuildStubFolder(c.Name, c.Libraries);
  ExpectInChild([&] {
    std::string failure;
    LoadFFMpegLibraries(folder);
    Check(failure, "loads", c.Loads, init_ffmpeg);
    Check(failure, "IsSupportedFFmpegLibs", c.Loads, IsSupportedFFmpegLibs());
    // A refused set never says which generation it would have been.
    if (c.Loads || std::string(c.ErrorPart).find("FFmpeg") != std::string::npos ||
        std::string(c.ErrorPart).find("mixed") != std::string::npos)
      Check(failure, "generation", int(c.Generation), int(koFFMPEG));
    Check(failure, "avformat number", c.AVFormatNumber, koFFmpegLibAVFormatVersionMajor);
    if (*c.ErrorPart && libFFMPEG_dynamic_dll_error.find(c.ErrorPart) == std::string::npos)
      failure += "error text \"" + libFFMPEG_dynamic_dll_error + "\" lacks \"" + c.ErrorPart + "\"; ";
    if (c.Loads) {
      const std::string expected = folder + (c.Variant ? "libavformat-ffmpeg.so.59" : "libavformat.so.59");
      Check(failure, "avformat file", expected, dll_av_format);
      Check(failure, "folder kept", folder, FFMpegDirectory);
      // Every entry point the stubs do not export stays nil.
      Check(failure, "avcodec_open bound", false, ff::avcodec_open != nullptr);
    }
    return failure;
  });
}

INSTANTIATE_TEST_SUITE_P(Cases, FFmpegLoaderStubs, testing::ValuesIn(StubCases()),
                         [](const auto& Info) { return std::string(Info.param.Name); });

TEST(FFmpegLoader, FolderWithoutSeparatorFindsNothing) {
  const std::string folder = BuildStubFolder("Ver5", StubSet5());
  ExpectInChild([&] {
    std::string failure;
    const std::string bare = folder.substr(0, folder.size() - 1);
    const std::string cwd = std::filesystem::current_path();
    const char* path = std::getenv("PATH");
    const std::string pathBefore = path ? path : "";
    LoadFFMpegLibraries(bare);
    Check(failure, "loads", false, init_ffmpeg);
    Check(failure, "error", std::string("Library not found avformat-"), libFFMPEG_dynamic_dll_error);
    // The last name tried is kept: the folder joined unchanged.
    Check(failure, "last name", bare + "libavformat-ffmpeg.so.0", dll_av_format);
    // Neither PATH nor the current directory moved.
    Check(failure, "cwd", cwd, std::string(std::filesystem::current_path()));
    Check(failure, "PATH", pathBefore, std::string(std::getenv("PATH") ? std::getenv("PATH") : ""));
    return failure;
  });
}

TEST(FFmpegLoader, FailureIsNotRetried) {
  ExpectInChild([] {
    std::string failure;
    FFMpegDirectory = "/nonexistent-kelvora/";
    Check(failure, "first", false, IsSupportedFFmpegLibs());
    Check(failure, "searches", 1, KoxFFmpegSearchCount());
    Check(failure, "second", false, IsSupportedFFmpegLibs());
    Check(failure, "searches after second", 1, KoxFFmpegSearchCount());
    Check(failure, "avformat loaded", false, Loaded("libavformat"));
    // An explicit load searches again.
    LoadFFMpegLibraries("");
    Check(failure, "explicit load", true, init_ffmpeg);
    Check(failure, "searches after explicit load", 2, KoxFFmpegSearchCount());
    return failure;
  });
}

TEST(FFmpegLoaderThreads, FirstUseFromManyThreadsLoadsOnce) {
  ExpectInChild([] {
    KoxRegisterFFmpegCreator([](TObject*, bool) -> TKoxFFMPEG* { return nullptr; });
    std::atomic<int> supported{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
      threads.emplace_back([&] {
        if (IsSupportedFFmpeg() && ff::avformat_alloc_context) ++supported;
      });
    for (auto& t : threads) t.join();
    std::string failure;
    Check(failure, "threads that saw FFmpeg", 8, supported.load());
    Check(failure, "searches", 1, KoxFFmpegSearchCount());
    return failure;
  });
}

TEST(FFmpegLockManager, SlotRules) {
  EXPECT_EQ(FFmpegLockManager(nullptr, AV_LOCK_CREATE), -1);
  void* empty = nullptr;
  EXPECT_EQ(FFmpegLockManager(&empty, AV_LOCK_OBTAIN), 1);
  EXPECT_EQ(FFmpegLockManager(&empty, AV_LOCK_RELEASE), 1);
  EXPECT_EQ(FFmpegLockManager(&empty, 7), 0);

  void* slot = nullptr;
  ASSERT_EQ(FFmpegLockManager(&slot, AV_LOCK_CREATE), 0);
  ASSERT_NE(slot, nullptr);
  EXPECT_EQ(FFmpegLockManager(&slot, AV_LOCK_OBTAIN), 0);
  // The lock is recursive, as FFmpeg's own were.
  EXPECT_EQ(FFmpegLockManager(&slot, AV_LOCK_OBTAIN), 0);
  EXPECT_EQ(FFmpegLockManager(&slot, AV_LOCK_RELEASE), 0);
  EXPECT_EQ(FFmpegLockManager(&slot, AV_LOCK_RELEASE), 0);
  EXPECT_EQ(FFmpegLockManager(&slot, AV_LOCK_DESTROY), 0);
  EXPECT_EQ(slot, nullptr);
}

TEST(FFmpegLockManagerThreads, ExcludesOtherThreads) {
  void* slot = nullptr;
  ASSERT_EQ(FFmpegLockManager(&slot, AV_LOCK_CREATE), 0);
  long counter = 0;  // guarded by the managed lock
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&] {
      for (int k = 0; k < 2000; ++k) {
        FFmpegLockManager(&slot, AV_LOCK_OBTAIN);
        ++counter;
        FFmpegLockManager(&slot, AV_LOCK_RELEASE);
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, 8000);
  EXPECT_EQ(FFmpegLockManager(&slot, AV_LOCK_DESTROY), 0);
}

TEST(FFmpegHelpers, TimeStampsAndErrors) {
  char buf[32];
  // All 64 bits, not the low 32.
  EXPECT_STREQ(av_ts_make_string(buf, Int64(1) << 40), "1099511627776");
  EXPECT_STREQ(av_ts_make_string(buf, -5000000000LL), "-5000000000");
  EXPECT_STREQ(av_ts_make_string(buf, KoAV_NOPTS_VALUE), "NOPTS");
  const TAVRational tb{1, 90000};
  EXPECT_STREQ(av_ts_make_time_string(buf, 180000, &tb), "2");
  EXPECT_EQ(av_ts2timestr(45, &tb), "0.0005");
  EXPECT_EQ(av_ts2str(KoAV_NOPTS_VALUE), "NOPTS");
  EXPECT_DOUBLE_EQ(av_q2d(av_make_q(1, 4)), 0.25);
  ASSERT_TRUE(IsSupportedFFmpegLibs());
  EXPECT_EQ(av_err2str(KoAVERROR_EOF), "End of file");
}

}  // namespace
}  // namespace kelvora::test
