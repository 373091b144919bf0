// Test helpers for whole streams: frames that carry their number in a
// black-and-white stripe that survives JPEG, a view that records which
// numbers it was shown and when, and a camera thread that feeds a sender at
// a steady rate.
#pragma once

#include <dirent.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "../support/pump.h"
#include "imaging/fmxZkoImg.h"
#include "receiver_port.h"
#include "streaming/fmxZkoReceiver.h"
#include "streaming/fmxZkoSender.h"

namespace kelvora::test {

constexpr int kNumberW = 320, kNumberH = 176;
constexpr int kNumberBits = 16;
constexpr int kNumberCell = kNumberW / kNumberBits;  // 20 pixels a bit
constexpr int kNumberStripe = 16;                    // rows of the stripe

inline void DrawNumber(TKoxBitmap& B, int N) {
  for (int y = 0; y < kNumberH; ++y)
    for (int x = 0; x < kNumberW; ++x) {
      uint32_t v;
      if (y < kNumberStripe)
        v = ((N >> (x / kNumberCell)) & 1) ? 0xFFFFFFFFu : 0xFF000000u;
      else
        v = 0xFF000000u | (uint32_t((x + N) & 0xFF) << 16) | (uint32_t(y & 0xFF) << 8) | 0x40u;
      B.ScanLine(y)[x] = v;
    }
}

// The number of a decoded frame, read at the centre of each bit's cell.
inline int ReadNumber(TKoxBitmap* B) {
  int n = 0;
  for (int b = 0; b < kNumberBits; ++b) {
    const uint32_t p = B->ScanLine(kNumberStripe / 2)[b * kNumberCell + kNumberCell / 2];
    if (((p >> 8) & 0xFF) > 128) n |= 1 << b;
  }
  return n;
}

using TSteady = std::chrono::steady_clock;

// Threads of this process now.
inline int ProcessThreadCount() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') ++n;
    ::closedir(d);
  }
  return n;
}

// Resident memory of this process now, in KiB.
inline int64_t ProcessResidentKiB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6));
  return 0;
}

// Raises this process's limit of open descriptors to Want (or as far as the
// hard limit lets it) for tests that hold many connections.
inline void RaiseDescriptorLimit(rlim_t Want) {
  rlimit l{};
  ::getrlimit(RLIMIT_NOFILE, &l);
  if (l.rlim_cur < Want) {
    l.rlim_cur = std::min(Want, l.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &l);
  }
}

// A view registered with a receiver (called on its drawing thread).
class TNumberView : public IKoCamViewer {
public:
  void ViewerGetImageBMP(TObject*, TKoxBitmap* Bmp, const TGUID&, Word, bool) override {
    if (!Bmp || Bmp->Width() != kNumberW || Bmp->Height() != kNumberH) return;
    const int n = ReadNumber(Bmp);
    std::lock_guard<std::mutex> g(M);
    Seen.insert(n);
    Shown.push_back({n, TSteady::now()});
  }
  bool IsFullScreen() const override { return false; }
  bool Has(int N) {
    std::lock_guard<std::mutex> g(M);
    return Seen.count(N) > 0;
  }
  std::set<int> Numbers() {
    std::lock_guard<std::mutex> g(M);
    return Seen;
  }
  size_t Count() {
    std::lock_guard<std::mutex> g(M);
    return Shown.size();
  }
  // Frames a second shown from From to To: the frames inside, over the time
  // between the first and the last of them.
  double Rate(TSteady::time_point From, TSteady::time_point To) {
    std::lock_guard<std::mutex> g(M);
    std::vector<TSteady::time_point> in;
    for (const auto& s : Shown)
      if (s.At >= From && s.At <= To) in.push_back(s.At);
    if (in.size() < 2) return 0;
    return double(in.size() - 1) / std::chrono::duration<double>(in.back() - in.front()).count();
  }
  // The longest time from From to To without a frame shown: between two
  // frames, or from From to the first, or from the last to To.
  TSteady::duration LongestGap(TSteady::time_point From, TSteady::time_point To) {
    std::lock_guard<std::mutex> g(M);
    TSteady::duration longest{0};
    TSteady::time_point last = From;
    for (const auto& s : Shown) {
      if (s.At < From || s.At > To) continue;
      longest = std::max(longest, s.At - last);
      last = s.At;
    }
    return std::max(longest, To - last);
  }
  // Frames shown from From (included) to To (not).
  size_t CountBetween(TSteady::time_point From, TSteady::time_point To) {
    std::lock_guard<std::mutex> g(M);
    size_t n = 0;
    for (const auto& s : Shown) n += s.At >= From && s.At < To;
    return n;
  }
  // Numbers in the order they were shown.
  std::vector<int> Order() {
    std::lock_guard<std::mutex> g(M);
    std::vector<int> out;
    for (const auto& s : Shown) out.push_back(s.N);
    return out;
  }

private:
  struct TShown {
    int N;
    TSteady::time_point At;
  };
  std::mutex M;
  std::set<int> Seen;         // guarded by M
  std::vector<TShown> Shown;  // guarded by M
};

// A camera's drawing thread: numbered frames 1, 2, ... at Fps into a sender.
class TCameraFeed {
public:
  TCameraFeed(TKoCamSender* Sender, TKoVideoSource* Source, int Frames, int Fps = 25)
      : FThread([=, this] {
          TKoImageWrapper img;
          TKoxBitmap bmp(kNumberW, kNumberH);
          auto next = TSteady::now();
          for (int i = 1; (Frames <= 0 || i <= Frames) && !FStop; ++i) {
            DrawNumber(bmp, i);
            bmp.ModifiedData = true;
            img.GetBitmap()->AssignKoxBitmap(&bmp);
            Sender->SenderGetImage(Source, &img, TGUID{}, 0);
            FSent = i;
            next += std::chrono::milliseconds(1000 / Fps);
            std::this_thread::sleep_until(next);
          }
        }) {}
  ~TCameraFeed() { Stop(); }
  void Stop() {
    FStop = true;
    if (FThread.joinable()) FThread.join();
  }
  int Sent() const { return FSent.load(); }

private:
  std::atomic<bool> FStop{false};
  std::atomic<int> FSent{0};
  std::thread FThread;
};

struct TSenderFree {
  void operator()(TKoCamSender* S) const { S->Free(); }
};

// A receiver that polls a media server or a pull sender on 127.0.0.1 for
// video (one connection) or every kind of data (five), and shows the video.
class TPollingReceiver {
public:
  TPollingReceiver(Word Port, const std::string& Me, bool AllKinds = false) {
    R.SetTCPConnectionType(kotcpReceiverToSender);
    R.SetProtocol(kopTCP);
    R.SetGUIDMy(Me);
    if (!AllKinds) R.SetReceiveMediaTypes({komtVideo});
    TKoSenderItemEx* item = R.Senders()->Add();
    item->SenderHost = "127.0.0.1";
    item->SenderPort = Port;
    R.RegisterCamView(&View);
    R.OnConnected = [this](TObject*, TKoSessionKey, TKoMediaTypes, TKoSessionKey) { ++Connects; };
    R.OnSessionDisconnected = [this](TObject*, TKoSessionKey) { ++Ends; };
  }
  ~TPollingReceiver() {
    R.SetActive(false);
    R.UnRegisterCamView(&View);
  }
  bool Start() {
    R.SetActive(true);
    return PumpUntil([&] { return R.State() == komsConnect; });
  }

  TNumberView View;
  TKoCamReceiver R{nullptr};
  int Connects = 0, Ends = 0;  // main thread
};

// Points S at 127.0.0.1:Port over Protocol, addressed to the receiver of
// GUID To, sending JPEG frames from Source in buffers of 2048 bytes (a
// datagram carries a frame in several parts), and starts it.
inline void StartAddressedSender(TKoCamSender* S, TKoProtocol Protocol, Word Port, const std::string& To,
                                 TKoVideoSource* Source) {
  S->SetProtocol(Protocol);
  S->SetReceiverHost("127.0.0.1");
  S->SetReceiverPort(Port);
  S->SetUseGUID(true);
  S->SetGUIDTo(To);
  S->SetEncoding(koetJPEG);
  S->SetBufferSize(2048);
  S->SetVideoSource(Source);
  S->SetActive(true);
}

// A receiver on a free port (TCP) and a sender pushing JPEG frames to it
// from a camera thread at 25 frames a second once started.
class TStreamPair {
public:
  TStreamPair() {
    R.SetProtocol(kopTCP);
    R.RegisterCamView(&View);
    S.reset(new TKoCamSender(nullptr));
    S->SetProtocol(kopTCP);
    S->SetReceiverHost("127.0.0.1");
    S->SetEncoding(koetJPEG);
    S->SetVideoSource(&Source);
  }
  ~TStreamPair() {
    Camera.reset();
    S->SetActive(false);
    S->SetVideoSource(nullptr);
    if (R.Active()) R.SetActive(false);
    R.UnRegisterCamView(&View);
  }
  // Activates both, the receiver on a port it then holds; true once ten
  // frames were shown.
  bool Start() {
    Port = ListenOnFreePort(R);
    if (Port == 0) return false;
    S->SetReceiverPort(Port);
    S->SetActive(true);
    Camera = std::make_unique<TCameraFeed>(S.get(), &Source, 0);
    return PumpUntil([&] { return View.Count() >= 10; }, std::chrono::seconds(20));
  }

  Word Port = 0;  // once started
  TNumberView View;
  TKoCamReceiver R{nullptr};
  TKoVideoSource Source{nullptr};
  std::unique_ptr<TKoCamSender, TSenderFree> S;
  std::unique_ptr<TCameraFeed> Camera;
};

}  // namespace kelvora::test
