// Temporary folders of a test process.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

namespace kelvora::test {

// A new folder /tmp/PREFIX-XXXXXX, removed with all it holds when the
// process ends; empty when none could be made.
inline std::string ProcessTempDir(const std::string& Prefix) {
  std::string name = "/tmp/" + Prefix + "-XXXXXX";
  if (!::mkdtemp(name.data())) return {};
  static struct TRemove {
    std::mutex Lock;
    std::vector<std::string> Dirs;  // guarded by Lock
    ~TRemove() {
      for (const std::string& d : Dirs) {
        std::error_code ec;
        std::filesystem::remove_all(d, ec);
      }
    }
  } remove;
  std::lock_guard<std::mutex> l(remove.Lock);
  remove.Dirs.push_back(name);
  return name;
}

}  // namespace kelvora::test
