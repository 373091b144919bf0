// Helpers of the microphone, output and player tests: a WAV file on disk
// written by the suite's own writer, chunk collectors for the data thread,
// and a level viewer double that only records levels.
#pragma once

#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "audio/fmxZkoWavFile.h"
#include "foundation/fmxZkoMediaSource.h"
#include "support/audio_viewer_double.h"

namespace kelvora::test {

// A file in the temporary folder, removed with the object.
class TTempFile {
public:
  explicit TTempFile(const std::string& Name)
      : FPath(
            (std::filesystem::temp_directory_path() / ("kelvora-" + std::to_string(::getpid()) + "-" + Name))
                .string()) {}
  ~TTempFile() {
    std::error_code ec;
    std::filesystem::remove(FPath, ec);
  }
  const std::string& Path() const { return FPath; }

private:
  std::string FPath;
};

// Frames of a WAV file: Fn(channel, frame) gives each sample.
inline void WriteWav(const std::string& Path, Integer Frames, Integer Rate, int16_t Bits, int16_t Channels,
                     const std::function<int(int16_t, Integer)>& Fn) {
  TFileStream f(Path, fmCreate);
  SaveSound(&f, Frames, Rate, Bits, Channels, [&](int16_t Ch, Integer I, void* Data) {
    const int v = Fn(Ch, I);
    if (Bits == 16) {
      const auto s = int16_t(v);
      std::memcpy(Data, &s, 2);
    } else {
      *static_cast<uint8_t*>(Data) = uint8_t(v);
    }
  });
}

// What reached a source's OnGetAudio, on its delivery thread.
struct TChunkLog {
  struct TChunk {
    std::vector<uint8_t> Bytes;
    Integer Rate;
    TKoBitsPerSample Bits;
    Integer Channels;
  };
  mutable std::mutex Lock;
  std::vector<TChunk> Chunks;  // guarded by Lock

  TKoAudioEvent Handler() {
    return [this](TObject*, TMemoryStream* S, Integer& Size, Word, Int64&, Cardinal&, Integer& Rate,
                  TKoBitsPerSample& Bits, Integer& Channels) {
      const auto* p = static_cast<const uint8_t*>(S->Memory());
      std::lock_guard<std::mutex> l(Lock);
      Chunks.push_back({std::vector<uint8_t>(p, p + Size), Rate, Bits, Channels});
    };
  }
  size_t Count() const {
    std::lock_guard<std::mutex> l(Lock);
    return Chunks.size();
  }
  std::vector<TChunk> Copy() const {
    std::lock_guard<std::mutex> l(Lock);
    return Chunks;
  }
};

// Records the levels it is given; nothing else.
class TLevelViewer : public TNullAudioViewer {
public:
  void GetViewerAudio(TObject*, Word ALevel) override {
    std::lock_guard<std::mutex> l(FLock);
    FLevels.push_back(ALevel);
  }
  std::vector<Word> Levels() const {
    std::lock_guard<std::mutex> l(FLock);
    return FLevels;
  }

private:
  mutable std::mutex FLock;
  std::vector<Word> FLevels;  // guarded by FLock
};

}  // namespace kelvora::test
