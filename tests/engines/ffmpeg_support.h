// Helpers of the FFmpeg binding's tests: running a case in a fresh process
// (the loader's state is process-wide), stub FFmpeg libraries built in a
// temporary folder, sample media made by the ffmpeg program, and FFmpeg
// functions the binding does not bind, taken from the libraries it loaded.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "engines/fmxZkoFFMpeg.h"
#include "support/temp_dir.h"

namespace kelvora::test {

// Runs Body in a new process (the test program started again, running only
// this test: gtest's "threadsafe" death-test style), where nothing of FFmpeg
// is loaded yet. Body answers "" when all held, else what failed.
inline void ExpectInChild(const std::function<std::string()>& Body) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::string failure;
        try {
          failure = Body();
        } catch (const std::exception& e) {
          failure = std::string("exception: ") + e.what();
        }
        if (!failure.empty()) std::fprintf(stderr, "child failed: %s\n", failure.c_str());
        std::fflush(stderr);
        // A normal exit: the sanitizers' exit checks (leaks, races) count too.
        std::exit(failure.empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// Appends "What: expected E, got A" to Failure when they differ.
template <class T, class U>
void Check(std::string& Failure, const char* What, const T& Expected, const U& Actual) {
  if (Expected == Actual) return;
  std::ostringstream text;
  text << What << ": expected " << Expected << ", got " << Actual << "; ";
  Failure += text.str();
}

// A folder of the test run, shared with the child processes (through the
// environment), removed by the process that made it.
inline const std::string& TestFolder() {
  static const std::string folder = [] {
    if (const char* inherited = std::getenv("KELVORA_FFMPEG_TEST_DIR")) return std::string(inherited);
    std::string made = test::ProcessTempDir("kelvora-ffmpeg");
    if (made.empty()) made = "/tmp";
    ::setenv("KELVORA_FFMPEG_TEST_DIR", made.c_str(), 1);
    return made;
  }();
  return folder;
}

// ---- stub libraries ----

// One exported function per name; a name paired with a major answers
// major << 16 (the libraries' *_version()).
struct TStubLibrary {
  std::string File;  // e.g. "libavcodec.so.58"
  std::vector<std::string> Functions;
  std::vector<std::pair<std::string, unsigned>> Versions;
};

inline std::vector<std::string> Without(std::vector<std::string> Names, const std::string& Name) {
  std::erase(Names, Name);
  return Names;
}

inline std::vector<std::string> With(std::vector<std::string> Names, const std::string& Name) {
  Names.push_back(Name);
  return Names;
}

// Required entry points of each library, as a 5.x-like set exports them.
inline std::vector<std::string> StubCodecFunctions() {
  return {"avcodec_find_decoder",
          "avcodec_close",
          "av_init_packet",
          "avcodec_find_encoder",
          "avcodec_alloc_context3",
          "avcodec_free_context",
          "avcodec_get_type",
          "avcodec_get_name",
          "avcodec_is_open",
          "av_codec_is_encoder",
          "av_codec_is_decoder",
          "avcodec_flush_buffers",
          "avcodec_send_packet",
          "avcodec_receive_frame",
          "av_packet_rescale_ts",
          "av_packet_alloc",
          "av_packet_free",
          "avcodec_parameters_to_context",
          "avcodec_parameters_from_context"};
}
inline std::vector<std::string> StubUtilFunctions() {
  return {"av_frame_alloc",
          "av_frame_free",
          "av_frame_is_writable",
          "av_frame_make_writable",
          "av_frame_get_buffer",
          "av_dict_copy",
          "av_dict_free",
          "av_samples_alloc",
          "av_sample_fmt_is_planar",
          "av_get_bytes_per_sample",
          "av_get_channel_layout_nb_channels",
          "av_samples_get_buffer_size",
          "av_image_fill_arrays",
          "av_gettime",
          "av_log_set_callback",
          "av_strerror",
          "av_dict_set",
          "av_opt_set",
          "av_opt_set_int",
          "av_opt_set_sample_fmt",
          "av_opt_set_channel_layout",
          "av_opt_set_video_rate",
          "av_freep",
          "av_rescale_q",
          "av_rescale_rnd",
          "av_compare_ts",
          "av_malloc",
          "av_realloc",
          "av_free"};
}
inline std::vector<std::string> StubFormatFunctions() {
  return {"avio_open",
          "av_guess_format",
          "avformat_new_stream",
          "avformat_write_header",
          "av_write_frame",
          "av_interleaved_write_frame",
          "av_write_uncoded_frame",
          "av_interleaved_write_uncoded_frame",
          "av_write_uncoded_frame_query",
          "av_write_trailer",
          "avio_close",
          "avio_alloc_context",
          "avio_context_free",
          "avio_flush",
          "avformat_free_context",
          "av_guess_codec",
          "av_get_output_timestamp",
          "avformat_alloc_context",
          "avformat_alloc_output_context2",
          "av_read_frame",
          "av_seek_frame",
          "avformat_find_stream_info"};
}
inline std::vector<std::string> StubSwsFunctions() {
  return {"sws_getContext", "sws_getCachedContext", "sws_freeContext", "sws_scale"};
}
inline std::vector<std::string> StubSwrFunctions() {
  return {"swr_alloc",
          "swr_init",
          "swr_is_initialized",
          "swr_alloc_set_opts",
          "swr_free",
          "swr_close",
          "swr_convert",
          "swr_inject_silence",
          "swr_drop_output",
          "swr_get_delay",
          "swresample_configuration",
          "swresample_license"};
}

// Builds the libraries into Folder/Name/ (once per run: a child finds them
// built) and answers that folder, with its trailing '/'.
inline std::string BuildStubFolder(const std::string& Name, const std::vector<TStubLibrary>& Libraries) {
  const std::string folder = TestFolder() + "/" + Name + "/";
  if (std::filesystem::exists(folder + ".done")) return folder;
  std::filesystem::create_directories(folder);
  for (const TStubLibrary& library : Libraries) {
    std::ostringstream source;
    for (const std::string& f : library.Functions) source << "int " << f << "(void) { return 0; }\n";
    for (const auto& [f, major] : library.Versions)
      source << "unsigned " << f << "(void) { return " << major << "u << 16; }\n";
    // Sets share most libraries: each distinct one is compiled once a run.
    const std::string cached =
        TestFolder() + "/cache/" + std::to_string(std::hash<std::string>()(source.str())) + ".so";
    if (!std::filesystem::exists(cached)) {
      std::filesystem::create_directories(TestFolder() + "/cache");
      std::ofstream(cached + ".c") << source.str();
      const std::string command = "cc -shared -fPIC -o '" + cached + "' '" + cached + ".c'";
      if (std::system(command.c_str()) != 0) ADD_FAILURE() << "could not build " << library.File;
    }
    std::error_code ec;
    std::filesystem::copy_file(cached, folder + library.File, ec);
    if (ec) ADD_FAILURE() << "could not place " << library.File << ": " << ec.message();
  }
  std::ofstream(folder + ".done") << "";
  return folder;
}

// The five libraries of a 5.x-like set; Variant adds "-ffmpeg" to the names.
inline std::vector<TStubLibrary> StubSet5(bool Variant = false) {
  const std::string v = Variant ? "-ffmpeg" : "";
  return {
      {"libavformat" + v + ".so.59", StubFormatFunctions(), {{"avformat_version", 59}}},
      {"libavcodec" + v + ".so.59", StubCodecFunctions(), {{"avcodec_version", 59}}},
      {"libavutil" + v + ".so.57", StubUtilFunctions(), {{"avutil_version", 57}}},
      {"libswscale" + v + ".so.6", StubSwsFunctions(), {{"swscale_version", 6}}},
      {"libswresample" + v + ".so.4", StubSwrFunctions(), {{"swresample_version", 4}}},
  };
}

// ---- FFmpeg's own functions the binding leaves unbound ----

// Function Name of the already loaded library File (nil when not loaded).
template <class T>
T LoadedFunction(const char* File, const char* Name) {
  void* handle = ::dlopen(File, RTLD_NOW | RTLD_NOLOAD);
  if (!handle) return nullptr;
  void* address = ::dlsym(handle, Name);
  ::dlclose(handle);
  return reinterpret_cast<T>(address);
}

// ---- sample media ----

// A file made once per run by the ffmpeg program from its arguments
// (input and output options; the output name is appended).
inline std::string MakeMedia(const std::string& Name, const std::string& Arguments) {
  const std::string path = TestFolder() + "/" + Name;
  if (std::filesystem::exists(path)) return path;
  const std::string command = "ffmpeg -nostdin -v error -y " + Arguments + " '" + path + "'";
  if (std::system(command.c_str()) != 0) ADD_FAILURE() << "ffmpeg could not make " << Name;
  return path;
}

// Two video streams (the same picture twice), MPEG-4 in Matroska.
inline std::string TwoVideoStreamsFile() {
  return MakeMedia("two_video.mkv",
                   "-f lavfi -i testsrc=size=64x48:rate=10:duration=1 -map 0:v -map 0:v -c:v mpeg4");
}

}  // namespace kelvora::test
