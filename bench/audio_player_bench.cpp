// CPU per second of sound of the audio player: a 44100 Hz 16-bit stereo WAV
// file read by the microphone's WAV source (a chunk a second) and played
// through the player bound to it as its output, into a PulseAudio null sink
// through ALSA's "pulse" device; beside a plain blocking snd_pcm_writei loop
// of the same samples in the same chunks to the same device. The player's
// processing is off (its defaults). Both run in real time; the figure is this
// process's CPU (user + system, all threads) per second of sound.
// KELVORA_SOUND_BENCH_SECONDS sets the length of each run (default 20).
#include <alsa/asoundlib.h>
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <numbers>
#include <vector>

#include "audio/fmxZkoAudioPlayer.h"
#include "audio/fmxZkoMicrophone.h"
#include "audio/fmxZkoWavFile.h"
#include "rtl/Thread.h"
#include "sound_support.h"
#include "wave/Wave.h"

namespace kelvora {
namespace {

using bench::CpuSeconds;
using bench::Seconds;
using TClock = std::chrono::steady_clock;

constexpr int kRate = 44100;

int16_t Sample(Integer I) {
  return int16_t(std::lround(8000 * std::sin(2 * std::numbers::pi * 440 * double(I) / kRate)));
}

const std::string& WavPath() {
  static const std::string path = [] {
    const std::string p = (std::filesystem::temp_directory_path() /
                           ("kelvora-player-bench-" + std::to_string(getpid()) + ".wav"))
                              .string();
    TFileStream f(p, fmCreate);
    SaveSound(&f, Seconds() * kRate, kRate, 16, 2, [](int16_t, Integer I, void* D) {
      const int16_t v = Sample(I);
      std::memcpy(D, &v, 2);
    });
    return p;
  }();
  return path;
}

void BM_PlainWritei(benchmark::State& State) {
  std::vector<int16_t> second(size_t(kRate) * 2);
  for (auto _ : State) {
    snd_pcm_t* pcm = nullptr;
    if (snd_pcm_open(&pcm, "pulse", SND_PCM_STREAM_PLAYBACK, 0) < 0 ||
        snd_pcm_set_params(pcm, SND_PCM_FORMAT_S16_LE, SND_PCM_ACCESS_RW_INTERLEAVED, 2, kRate, 1, 200000) <
            0) {
      State.SkipWithError("cannot open the pulse device");
      return;
    }
    // From the first second written on, as for the player.
    double cpu0 = 0;
    TClock::time_point t0;
    for (int s = 0; s < Seconds(); ++s) {
      if (s == 1) {
        cpu0 = CpuSeconds();
        t0 = TClock::now();
      }
      // The same samples the file holds, a second at a time.
      for (int i = 0; i < kRate; ++i)
        second[size_t(2 * i)] = second[size_t(2 * i + 1)] = Sample(s * kRate + i);
      for (snd_pcm_uframes_t done = 0; done < snd_pcm_uframes_t(kRate);) {
        const snd_pcm_sframes_t n = snd_pcm_writei(pcm, second.data() + 2 * done, kRate - done);
        if (n < 0)
          snd_pcm_recover(pcm, int(n), 1);
        else
          done += snd_pcm_uframes_t(n);
      }
    }
    snd_pcm_drain(pcm);
    const double cpu = CpuSeconds() - cpu0;
    State.SetIterationTime(std::chrono::duration<double>(TClock::now() - t0).count());
    snd_pcm_close(pcm);
    State.counters["cpu_ms_per_s_of_sound"] = cpu * 1000 / (Seconds() - 1);
  }
}

void BM_AudioPlayer(benchmark::State& State) {
  const std::string& path = WavPath();
  Integer index = -1;
  const auto list = KoxAlsaWaveSystem()->Devices(wdOut);
  for (size_t i = 0; i < list.size(); ++i)
    if (list[i].Name == "pulse") index = Integer(i);
  for (auto _ : State) {
    auto* player = new TKoAudioPlayer(nullptr);
    player->SetAudioOutputDeviceIndex(index);
    player->SetActive(true);
    auto* mic = new TKoMicrophone(nullptr);
    mic->SetSourceType(kosstWav);
    mic->SetWavFileName(path);
    mic->SetAudioOutput(player);
    TGUID g{};  // the microphone's chunks carry the zero GUID
    bool closed = false;
    mic->OnCloseWavFile = [&](TObject*, Integer, Integer) { closed = true; };
    mic->SetActive(true);
    // Measured from the first sound played on: opening the device is not
    // part of the figure. The main thread serves the WAV source's timer.
    const auto limit = TClock::now() + std::chrono::seconds(Seconds() * 3 + 10);
    while (player->GetPosition(g, 0) <= 0 && TClock::now() < limit) CheckSynchronize(100);
    const int64_t start = player->GetPosition(g, 0);
    const double cpu0 = CpuSeconds();
    const auto t0 = TClock::now();
    const int64_t total = int64_t(Seconds()) * kRate;
    while (!(closed && player->GetPosition(g, 0) >= total) && TClock::now() < limit) CheckSynchronize(100);
    const double cpu = CpuSeconds() - cpu0;
    State.SetIterationTime(std::chrono::duration<double>(TClock::now() - t0).count());
    const int64_t played = player->GetPosition(g, 0);
    const double seconds = double(played - start) / kRate;
    mic->Free();
    player->Free();
    if (played < total) State.SkipWithError("playback did not finish");
    State.counters["cpu_ms_per_s_of_sound"] = cpu * 1000 / seconds;
  }
}

BENCHMARK(BM_PlainWritei)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_AudioPlayer)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
}  // namespace kelvora

int main(int argc, char** argv) {
  const int rc = kelvora::bench::RunWithPulse(argc, argv, "audio_player_bench");
  std::filesystem::remove(kelvora::WavPath());
  return rc;
}
