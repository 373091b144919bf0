// CPU per second of sound of capture: the microphone reading 22050 Hz 16-bit
// mono (the capture rate nearest above 16000 that it offers) from a
// PulseAudio null sink's monitor into a consumer that counts bytes, beside a
// plain blocking snd_pcm_readi loop of the same format, device, buffer size
// and 200 ms device latency. The chain's noise reduction and silence gate
// are off, so both read and hand over the same bytes. Both run in real time; the figure is this
// process's CPU (user + system, all threads) per second of sound.
// KELVORA_SOUND_BENCH_SECONDS sets the length of each run (default 20).
#include <alsa/asoundlib.h>
#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include "audio/fmxZkoMicrophone.h"
#include "rtl/Thread.h"
#include "sound_support.h"

namespace kelvora {
namespace {

using bench::CpuSeconds;
using bench::Seconds;
using TClock = std::chrono::steady_clock;

constexpr int kRate = 22050;

Integer BufferBytes() { return TCustomKoMicrophonePlatform::CaptureBufferBytes(kRate, kobps16, 1000); }

void BM_PlainReadi(benchmark::State& State) {
  const int64_t want = int64_t(Seconds()) * kRate;
  const snd_pcm_uframes_t block = snd_pcm_uframes_t(BufferBytes() / 2);
  std::vector<int16_t> buf(block);
  for (auto _ : State) {
    snd_pcm_t* pcm = nullptr;
    if (snd_pcm_open(&pcm, "pulse", SND_PCM_STREAM_CAPTURE, 0) < 0 ||
        snd_pcm_set_params(pcm, SND_PCM_FORMAT_S16_LE, SND_PCM_ACCESS_RW_INTERLEAVED, 1, kRate, 1, 200000) <
            0) {
      State.SkipWithError("cannot open the pulse capture device");
      return;
    }
    // From the first block on, as for the microphone.
    while (snd_pcm_readi(pcm, buf.data(), block) < 0) snd_pcm_prepare(pcm);
    const double cpu0 = CpuSeconds();
    const auto t0 = TClock::now();
    int64_t got = 0, bytes = 0;
    while (got < want) {
      const snd_pcm_sframes_t n = snd_pcm_readi(pcm, buf.data(), block);
      if (n < 0) {
        snd_pcm_recover(pcm, int(n), 1);
        continue;
      }
      got += n;
      bytes += n * 2;  // the counting consumer
    }
    const double cpu = CpuSeconds() - cpu0;
    State.SetIterationTime(std::chrono::duration<double>(TClock::now() - t0).count());
    snd_pcm_close(pcm);
    benchmark::DoNotOptimize(bytes);
    State.counters["cpu_ms_per_s_of_sound"] = cpu * 1000 / Seconds();
  }
}

void BM_Microphone(benchmark::State& State) {
  const int64_t want = int64_t(Seconds()) * kRate * 2;
  for (auto _ : State) {
    auto* mic = new TKoMicrophone(nullptr);
    Integer index = -1;
    for (Integer i = 0; i < mic->AudioInputDeviceCount(); ++i)
      if (mic->AudioDeviceCollection()->GetAudioDeviceName(i) == "pulse") index = i;
    mic->SetAudioInputDeviceIndex(index);
    mic->SetSamplesPerSec(kosps22050);
    mic->SetBitsPerSample(kobps16);
    mic->SetNoiseReduction(false);
    mic->SetSoundMinLevel(0);
    mic->SetSoundIgnoreInterval(0);
    std::mutex m;
    std::condition_variable enough;
    int64_t bytes = 0;  // guarded by m
    mic->SetOnGetAudio([&](TObject*, TMemoryStream*, Integer& Size, Word, Int64&, Cardinal&, Integer&,
                           TKoBitsPerSample&, Integer&) {
      std::lock_guard<std::mutex> l(m);
      bytes += Size;
      enough.notify_one();
    });
    mic->SetActive(true);
    if (index < 0 || !mic->Active()) {
      mic->Free();
      State.SkipWithError("cannot open the pulse capture device");
      return;
    }
    // Measured from the first chunk on: opening the device (the sound
    // system's first use in the process) is not part of the figure.
    const auto limit = std::chrono::seconds(Seconds() * 3 + 10);
    bool done;
    {
      std::unique_lock<std::mutex> l(m);
      done = enough.wait_for(l, limit, [&] { return bytes > 0; });
      bytes = 0;
    }
    const double cpu0 = CpuSeconds();
    const auto t0 = TClock::now();
    // Capture needs nothing of the main thread: this one only waits.
    {
      std::unique_lock<std::mutex> l(m);
      done = done && enough.wait_for(l, limit, [&] { return bytes >= want; });
    }
    const double cpu = CpuSeconds() - cpu0;
    State.SetIterationTime(std::chrono::duration<double>(TClock::now() - t0).count());
    mic->Free();
    if (!done) State.SkipWithError("capture did not deliver");
    State.counters["cpu_ms_per_s_of_sound"] = cpu * 1000 / Seconds();
  }
}

BENCHMARK(BM_PlainReadi)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_Microphone)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
}  // namespace kelvora

int main(int argc, char** argv) {
  return kelvora::bench::RunWithPulse(argc, argv, "microphone_bench", [](kelvora::bench::TPulse& P) {
    P.Pactl("set-default-source kelvora_null.monitor");
  });
}
