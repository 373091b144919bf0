// CPU per second of sound of timed playback: 44100 Hz 16-bit stereo in
// 100 ms chunks through TKoPlaySound (queue, timers, device thread) into a
// PulseAudio null sink through ALSA's "pulse" device, beside a plain
// blocking snd_pcm_writei loop of the same buffers to the same device.
// Both run in real time; the figure is this process's CPU time (user +
// system, all threads) per second of sound. A private daemon is started
// from tests/peers/pulseaudio.sh. KELVORA_SOUND_BENCH_SECONDS sets the
// length of each run (default 20; 60 for the full figure).
#include <alsa/asoundlib.h>
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "audio/fmxZkoSound.h"
#include "sound_support.h"
#include "wave/Wave.h"

namespace kelvora {
namespace {

using bench::CpuSeconds;
using bench::Seconds;

using TClock = std::chrono::steady_clock;
constexpr int kRate = 44100;
constexpr int kChunkMs = 100;
constexpr int kChunkFrames = kRate * kChunkMs / 1000;

// The tone both runs play, chunk by chunk.
std::vector<std::vector<int16_t>> Chunks(int Count) {
  std::vector<std::vector<int16_t>> chunks(size_t(Count), std::vector<int16_t>(kChunkFrames * 2));
  int64_t phase = 0;
  for (auto& c : chunks)
    for (int i = 0; i < kChunkFrames; ++i, ++phase)
      c[size_t(2 * i)] = c[size_t(2 * i + 1)] =
          int16_t(std::lround(8000 * std::sin(2 * std::numbers::pi * 440 * double(phase) / kRate)));
  return chunks;
}

void BM_PlainWritei(benchmark::State& State) {
  const int count = Seconds() * 1000 / kChunkMs;
  const auto chunks = Chunks(count);
  for (auto _ : State) {
    snd_pcm_t* pcm = nullptr;
    if (snd_pcm_open(&pcm, "pulse", SND_PCM_STREAM_PLAYBACK, 0) < 0 ||
        snd_pcm_set_params(pcm, SND_PCM_FORMAT_S16_LE, SND_PCM_ACCESS_RW_INTERLEAVED, 2, kRate, 1, 200000) <
            0) {
      State.SkipWithError("cannot open the pulse device");
      return;
    }
    const double cpu0 = CpuSeconds();
    const auto t0 = TClock::now();
    for (const auto& c : chunks) {
      snd_pcm_sframes_t n = snd_pcm_writei(pcm, c.data(), kChunkFrames);
      if (n < 0) snd_pcm_recover(pcm, int(n), 1);
    }
    snd_pcm_drain(pcm);
    const double cpu = CpuSeconds() - cpu0;
    State.SetIterationTime(std::chrono::duration<double>(TClock::now() - t0).count());
    snd_pcm_close(pcm);
    State.counters["cpu_ms_per_s_of_sound"] = cpu * 1000 / Seconds();
  }
}

void BM_TKoPlaySound(benchmark::State& State) {
  const int count = Seconds() * 1000 / kChunkMs;
  const auto chunks = Chunks(count);
  int32_t index = -1;
  const auto list = KoxAlsaWaveSystem()->Devices(wdOut);
  for (size_t i = 0; i < list.size(); ++i)
    if (list[i].Name == "pulse") index = int32_t(i);
  for (auto _ : State) {
    TKoPlaySound ps;
    ps.Items()->SetAudioDeviceId(index);
    TGUID g{};
    g.D1 = 42;
    TMemoryStream stream;
    stream.SetSize(kChunkFrames * 4);
    const double cpu0 = CpuSeconds();
    const auto t0 = TClock::now();
    // Each chunk is handed over 800 ms before it is due, as a receiver with
    // the default latency sees them.
    for (int k = 0; k < count; ++k) {
      std::this_thread::sleep_until(t0 + std::chrono::milliseconds(std::max(0, kChunkMs * k - 800)));
      std::memcpy(stream.Memory(), chunks[size_t(k)].data(), kChunkFrames * 4);
      ps.PlayAudio(g, 0, &stream, kChunkFrames * 4, int64_t(kChunkMs) * k, kChunkMs, kRate, kobps16, 2, false,
                   false);
    }
    const int64_t total = int64_t(count) * kChunkFrames;
    while (ps.GetPosition(g, 0) < total && TClock::now() - t0 < std::chrono::seconds(Seconds() * 3 + 10))
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const double cpu = CpuSeconds() - cpu0;
    State.SetIterationTime(std::chrono::duration<double>(TClock::now() - t0).count());
    if (ps.GetPosition(g, 0) < total) State.SkipWithError("playback did not finish");
    State.counters["cpu_ms_per_s_of_sound"] = cpu * 1000 / Seconds();
  }
}

BENCHMARK(BM_PlainWritei)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_TKoPlaySound)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
}  // namespace kelvora

int main(int argc, char** argv) { return kelvora::bench::RunWithPulse(argc, argv, "sound_bench"); }
