// The viewer's video source: a short clip drawn and JPEG-coded at start-up
// with the suite's own coder, fed as an MJPEG byte stream through the camera
// pipeline (collecting, decoding, drawing stages) to the registered views,
// as a camera's stream thread would feed it. No camera or network needed.
// Made, started and freed on the main thread; the feeding thread only
// appends bytes to the pipeline.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "display/fmxZkoThreads.h"
#include "foundation/fmxZkoMediaSource.h"

namespace kelvora {

class TClipSource : public TKoVideoSource {
public:
  // Draws and codes Frames frames of Width x Height.
  TClipSource(Integer Width, Integer Height, Integer Frames);
  ~TClipSource() override;

  // Starts the pipeline and the feeding thread (looping the clip at the
  // source's frame rate); false when no frame could be coded.
  bool Start();
  // Stops feeding and frees the pipeline; then no view gets frames.
  void Stop();
  void Abort() override { Stop(); }
  Integer FrameCount() const { return Integer(FJpegs.size()); }
  // The coded frames, one JPEG file each.
  const std::vector<std::vector<uint8_t>>& Jpegs() const { return FJpegs; }

private:
  void Feed();

  std::vector<std::vector<uint8_t>> FJpegs;  // read-only once made
  TKoGetData* FPipeline = nullptr;           // main thread
  std::thread FFeeder;
  std::mutex FStopLock;
  std::condition_variable FStopCond;
  bool FStop = false;  // guarded by FStopLock
};

}  // namespace kelvora
