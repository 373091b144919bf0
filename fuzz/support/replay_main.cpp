// Replays inputs through a fuzz target without libFuzzer, so the sanitizer
// test build runs every kept crash input and seed as an ordinary test:
//   <name>_replay DIR_OR_FILE...
// A folder that does not exist holds nothing to replay. A crash, a sanitizer
// report or a hang fails the test as it would fail the fuzzer.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

namespace {

namespace fs = std::filesystem;

bool Replay(const fs::path& File) {
  std::ifstream in(File, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "replay: cannot read %s\n", File.c_str());
    return false;
  }
  const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::fprintf(stderr, "replay: %s (%zu bytes)\n", File.c_str(), bytes.size());
  // A copy of exactly the file's size, so reads past the end are caught.
  std::vector<uint8_t> data(bytes.begin(), bytes.end());
  LLVMFuzzerTestOneInput(data.empty() ? nullptr : data.data(), data.size());
  return true;
}

// Notes kept beside the inputs (README, *.md) are not inputs.
bool IsInput(const fs::path& File) {
  const std::string name = File.filename().string();
  return !name.empty() && name[0] != '.' && name != "README" && File.extension() != ".md";
}

}  // namespace

int main(int argc, char** argv) {
  if (LLVMFuzzerInitialize) LLVMFuzzerInitialize(&argc, &argv);
  bool ok = true;
  size_t count = 0;
  for (int i = 1; i < argc; ++i) {
    const fs::path arg = argv[i];
    std::error_code error;
    if (fs::is_directory(arg, error)) {
      std::vector<fs::path> files;
      for (const auto& entry : fs::directory_iterator(arg, error))
        if (entry.is_regular_file() && IsInput(entry.path())) files.push_back(entry.path());
      std::sort(files.begin(), files.end());
      for (const auto& f : files) ok = Replay(f) && ok, ++count;
    } else if (fs::exists(arg, error)) {
      ok = Replay(arg) && ok;
      ++count;
    }
  }
  std::fprintf(stderr, "replay: %zu inputs\n", count);
  return ok ? 0 : 1;
}

// As in the test programs (tests/support/app.cpp): the leak checker of this
// compiler misreads the dynamic TLS blocks of the plugins Qt loads and crashes
// while scanning them. Settings in ASAN_OPTIONS still apply on top.
extern "C" const char* __asan_default_options() { return "intercept_tls_get_addr=0"; }
