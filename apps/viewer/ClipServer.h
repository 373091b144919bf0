// The viewer's stand-in camera: serves the generated clip as a multipart
// MJPEG stream over HTTP on 127.0.0.1, as an IP camera serves its stream, so
// the viewer's camera component plays it like any camera's URL.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kelvora {

class TClipServer {
public:
  // The frames (JPEG files) are sent in a loop, FramePerSec a second.
  TClipServer(std::vector<std::vector<uint8_t>> Frames, double FramePerSec);
  ~TClipServer();

  // Listens on an ephemeral loopback port; false when it cannot.
  bool Start();
  void Stop();
  // The stream's URL, "http://127.0.0.1:PORT/clip.mjpg".
  std::string URL() const;

private:
  void AcceptLoop();
  void Serve(int Fd);

  const std::vector<std::vector<uint8_t>> FFrames;
  const int FPauseMs;
  int FListen = -1;
  uint16_t FPort = 0;
  std::atomic<bool> FStop{false};
  std::thread FAccept;
  std::mutex FLock;
  std::vector<int> FClients;          // guarded by FLock
  std::vector<std::thread> FThreads;  // guarded by FLock
};

}  // namespace kelvora
