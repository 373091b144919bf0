// A camera pipeline with its decoding stage unpaced and counting what it
// decodes: the benchmarks feed it and wait on the count.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

#include "display/fmxZkoThreads.h"
#include "foundation/fmxZkoMediaSource.h"

namespace kelvora::bench {

class TDecodeRig {
public:
  explicit TDecodeRig(TKoVideoSource& Source)
      : Pipeline(new TKoGetData(&Source, &Source.CamViews(), &Source.CamSenders(), &Source.CamRecorders(),
                                TGUID{}, 8912)) {
    TKoDecodeImage* decode = Pipeline->Decode();
    decode->SetFramePerSec(0);  // unpaced: as fast as frames come
    decode->isStartVideo.store(true);
    decode->SetOnFPS([this](TObject*) {
      {
        std::lock_guard<std::mutex> g(FLock);
        ++FDecoded;
      }
      FCond.notify_one();
    });
    Pipeline->Run();
  }
  ~TDecodeRig() { KoxFreeThread(Pipeline); }
  TDecodeRig(const TDecodeRig&) = delete;
  TDecodeRig& operator=(const TDecodeRig&) = delete;

  // Waits up to ten seconds until Done(decoded) holds; false when it did not.
  bool WaitDecoded(const std::function<bool(uint64_t)>& Done) {
    std::unique_lock<std::mutex> g(FLock);
    return FCond.wait_for(g, std::chrono::seconds(10), [&] { return Done(FDecoded); });
  }
  uint64_t Decoded() {
    std::lock_guard<std::mutex> g(FLock);
    return FDecoded;
  }

  TKoGetData* Pipeline;

private:
  std::mutex FLock;
  std::condition_variable FCond;
  uint64_t FDecoded = 0;  // guarded by FLock
};

}  // namespace kelvora::bench
