// Wave devices over ALSA. Each open device has one thread that moves blocks
// into the PCM (non-blocking writes, poll on the PCM's descriptors and a wake
// descriptor, so a stop takes milliseconds); one lock guards the queue and
// every call on the PCM handle, and is never held across a poll or a
// callback.
#include <alsa/asoundlib.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <deque>
#include <mutex>
#include <thread>

#include "rtl/Mutex.h"
#include "wave/Wave.h"

namespace kelvora {

std::unique_ptr<IWaveTimerQueue> KoxCreateRtlWaveTimerQueue();

namespace {

// The PCM's own buffer: enough to ride out a busy machine, small enough that
// a block reported played is close to being heard.
constexpr unsigned kLatencyUs = 200000;
// Longest sleep of a device thread without a wake-up. A played block is
// reported on time from the PCM's delay; this only bounds the damage of a
// PCM that stops reporting.
constexpr int kMaxPollMs = 250;

std::string AlsaError(const char* What, int Err) { return std::string(What) + ": " + snd_strerror(Err); }

std::atomic<TWaveLibraryNotice> gLibraryNotice{nullptr};

// The library's header declares this one outside its extern "C" block, so
// the C++ name would not link.
extern "C" snd_local_error_handler_t AlsaSetLocalErrorHandler(snd_local_error_handler_t Func) __asm__(
    "snd_lib_error_set_local");

// The library's messages of this package's own calls, handed to the sink as
// one line each.
void AlsaLibraryMessage(const char* File, int Line, const char* Function, int Err, const char* Fmt,
                        va_list Args) {
  const TWaveLibraryNotice sink = gLibraryNotice.load();
  if (!sink || !Fmt) return;
  // Longer messages are cut; the library's are one short line.
  char text[1024];
  std::vsnprintf(text, sizeof text, Fmt, Args);
  std::string line = std::string(File ? File : "?") + ":" + std::to_string(Line) + ":(" +
                     (Function ? Function : "?") + ") " + text;
  if (Err != 0) line += std::string(": ") + snd_strerror(Err);
  sink(Err, line);
}

// While it lives, the library's messages on this thread go to the sink. The
// handler is the calling thread's own and the previous one comes back after,
// so a host's own use of the library keeps its messages and its handler (a
// handler the host set for the whole process still takes precedence, as the
// library decides).
class TAlsaNotices {
public:
  TAlsaNotices() : FPrevious(AlsaSetLocalErrorHandler(&AlsaLibraryMessage)) {}
  ~TAlsaNotices() { AlsaSetLocalErrorHandler(FPrevious); }
  TAlsaNotices(const TAlsaNotices&) = delete;
  TAlsaNotices& operator=(const TAlsaNotices&) = delete;

private:
  const snd_local_error_handler_t FPrevious;
};

snd_pcm_t* OpenPcm(const std::string& Device, snd_pcm_stream_t Stream, const TWaveFormat& F,
                   std::string& Error) {
  if (!F.Valid()) {
    Error = "unsupported sound format";
    return nullptr;
  }
  snd_pcm_t* pcm = nullptr;
  int err = snd_pcm_open(&pcm, Device.c_str(), Stream, SND_PCM_NONBLOCK);
  if (err < 0) {
    Error = AlsaError(("cannot open sound device \"" + Device + "\"").c_str(), err);
    return nullptr;
  }
  err = snd_pcm_set_params(pcm, F.BitsPerSample == 16 ? SND_PCM_FORMAT_S16_LE : SND_PCM_FORMAT_U8,
                           SND_PCM_ACCESS_RW_INTERLEAVED, unsigned(F.Channels), unsigned(F.SamplesPerSec), 1,
                           kLatencyUs);
  if (err < 0) {
    Error = AlsaError("sound format not accepted", err);
    snd_pcm_close(pcm);
    return nullptr;
  }
  return pcm;
}

// A wake descriptor and the PCM's poll descriptors.
class TPoller {
public:
  TPoller() : FWake(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
  ~TPoller() {
    if (FWake >= 0) close(FWake);
  }
  void Wake() {
    const uint64_t one = 1;
    if (FWake >= 0) (void)!write(FWake, &one, sizeof one);
  }
  // Waits for the PCM or a wake; Fds come back with their events (the wake
  // descriptor taken off again).
  void Wait(std::vector<pollfd>& Fds, int TimeoutMs) {
    Fds.push_back({FWake, POLLIN, 0});
    (void)poll(Fds.data(), Fds.size(), TimeoutMs);
    const bool woken = Fds.back().revents & POLLIN;
    Fds.pop_back();
    uint64_t v;
    if (woken) (void)!read(FWake, &v, sizeof v);
  }
  bool Ok() const { return FWake >= 0; }

private:
  int FWake;
};

std::vector<pollfd> PcmFds(snd_pcm_t* Pcm) {
  const int n = snd_pcm_poll_descriptors_count(Pcm);
  std::vector<pollfd> fds(size_t(std::max(n, 0)));
  if (n > 0) snd_pcm_poll_descriptors(Pcm, fds.data(), unsigned(n));
  return fds;
}

class TAlsaWaveOut final : public IWaveOut {
public:
  TAlsaWaveOut(snd_pcm_t* Pcm, const TWaveFormat& F, TWaveDoneCallback OnDone)
      : FPcm(Pcm), FFormat(F), FOnDone(std::move(OnDone)), FFds(PcmFds(Pcm)) {
    FThread = std::thread([this] { Run(); });
  }

  ~TAlsaWaveOut() override {
    TAlsaNotices notices;
    {
      TKoxMutexLock lock(FLock);
      FStop = true;
    }
    FPoller.Wake();
    FThread.join();
    snd_pcm_drop(FPcm);
    snd_pcm_close(FPcm);
  }

  bool Write(const void* Data, size_t Size, int Tag) override {
    bool wake;
    {
      TKoxMutexLock lock(FLock);
      if (FFailed || FBlocks.size() >= size_t(kMaxBlocks)) return false;
      // A thread still writing an earlier block waits on the PCM and comes
      // to this one by itself: waking it would only cost a round.
      wake = FBlocks.empty() || FBlocks.back().Done == FBlocks.back().Frames;
      const size_t frame = size_t(FFormat.BlockAlign());
      FBlocks.push_back({static_cast<const uint8_t*>(Data), Size / frame, 0, 0, Tag});
    }
    if (wake) FPoller.Wake();
    return true;
  }

  void Pause() override {
    TAlsaNotices notices;
    TKoxMutexLock lock(FLock);
    FPaused = true;
    if (snd_pcm_state(FPcm) == SND_PCM_STATE_RUNNING) snd_pcm_pause(FPcm, 1);
  }

  void Restart() override {
    TAlsaNotices notices;
    {
      TKoxMutexLock lock(FLock);
      FPaused = false;
      if (snd_pcm_state(FPcm) == SND_PCM_STATE_PAUSED) snd_pcm_pause(FPcm, 0);
    }
    FPoller.Wake();
  }

  void Reset() override {
    TAlsaNotices notices;
    std::deque<TBlock> dropped;
    {
      TKoxMutexLock lock(FLock);
      dropped.swap(FBlocks);
      snd_pcm_drop(FPcm);
      snd_pcm_prepare(FPcm);
      FWritten = 0;
      FPending = 0;
      FPaused = false;
    }
    for (const TBlock& b : dropped)
      if (FOnDone) FOnDone(b.Tag);
  }

  int64_t Position() override {
    TAlsaNotices notices;
    TKoxMutexLock lock(FLock);
    return PlayedLocked();
  }

private:
  struct TBlock {
    const uint8_t* Data;
    snd_pcm_uframes_t Frames;
    snd_pcm_uframes_t Done;  // frames written so far
    int64_t EndFrame;        // FWritten after its last frame; set once written
    int Tag;
  };

  // Frames played: written minus what the PCM still holds.
  int64_t PlayedLocked() KOX_REQUIRES(FLock) {
    const snd_pcm_state_t state = snd_pcm_state(FPcm);
    if (state == SND_PCM_STATE_XRUN || state == SND_PCM_STATE_SETUP) return FWritten;
    if (state == SND_PCM_STATE_PREPARED) return FWritten - FPending;
    snd_pcm_sframes_t delay = 0;
    if (snd_pcm_delay(FPcm, &delay) < 0) return FWritten;
    return std::max<int64_t>(0, FWritten - std::max<snd_pcm_sframes_t>(delay, 0));
  }

  void Run() {
    pthread_setname_np(pthread_self(), "KoWaveOut");
    TAlsaNotices notices;
    TKoxUniqueLock lock(FLock);
    while (!FStop) {
      int timeout = kMaxPollMs;
      // Write what the PCM takes of the first unwritten block.
      auto it =
          std::find_if(FBlocks.begin(), FBlocks.end(), [](const TBlock& b) { return b.Done < b.Frames; });
      if (!FPaused && it != FBlocks.end()) {
        const size_t frame = size_t(FFormat.BlockAlign());
        const snd_pcm_uframes_t want = it->Frames - it->Done;
        const snd_pcm_sframes_t n = snd_pcm_writei(FPcm, it->Data + it->Done * frame, want);
        if (n > 0) {
          it->Done += snd_pcm_uframes_t(n);
          FWritten += n;
          if (snd_pcm_state(FPcm) == SND_PCM_STATE_PREPARED) FPending += n;
          if (it->Done == it->Frames) it->EndFrame = FWritten;
          // A short write means the PCM is full: asking again would only
          // hear EAGAIN (a round trip to a plugin's server).
          if (snd_pcm_uframes_t(n) == want) continue;
        } else if (n == -EPIPE || n == -ESTRPIPE || n == -EBADFD) {
          // An underrun (the source paused): start again where we are.
          if (snd_pcm_recover(FPcm, int(n), 1) < 0 && snd_pcm_prepare(FPcm) < 0) FFailed = true;
          FPending = 0;
          continue;
        } else if (n != -EAGAIN) {
          FFailed = true;
        }
      }
      // Nothing more to write now: make sure a short sound starts playing.
      if (!FPaused && snd_pcm_state(FPcm) == SND_PCM_STATE_PREPARED && FPending > 0) {
        snd_pcm_start(FPcm);
        FPending = 0;
      }
      // Report the blocks that have been played, oldest first. The PCM's
      // delay is asked only when the first written block should be over by
      // now (asking a plugin costs a round trip to its server).
      const auto now = std::chrono::steady_clock::now();
      const bool frontWritten = !FBlocks.empty() && FBlocks.front().Done == FBlocks.front().Frames;
      if (frontWritten && now >= FNextCheck) {
        const int64_t played = PlayedLocked();
        std::vector<int> done;
        while (!FBlocks.empty() && FBlocks.front().Done == FBlocks.front().Frames &&
               FBlocks.front().EndFrame <= played) {
          done.push_back(FBlocks.front().Tag);
          FBlocks.pop_front();
        }
        if (!done.empty()) {
          lock.unlock();
          for (int tag : done)
            if (FOnDone) FOnDone(tag);
          lock.lock();
          continue;
        }
        const int64_t ms = (FBlocks.front().EndFrame - played) * 1000 / FFormat.SamplesPerSec;
        FNextCheck = now + std::chrono::milliseconds(std::clamp<int64_t>(ms, 1, kMaxPollMs));
      }
      const bool wantPcm = !FPaused && it != FBlocks.end() && !FFailed;
      // While blocks wait to be written the PCM wakes the thread every
      // period, and the check rides on those wakes; only a thread with
      // nothing to write sleeps until the first block is due to be over.
      if (frontWritten && !wantPcm) {
        const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(FNextCheck - now).count();
        timeout = int(std::clamp<int64_t>(wait, 1, kMaxPollMs));
      }
      std::vector<pollfd> fds = wantPcm ? FFds : std::vector<pollfd>{};
      lock.unlock();
      FPoller.Wait(fds, timeout);
      lock.lock();
      // Plugins (pulse among them) mark their descriptors ready until the
      // events are taken through the PCM.
      unsigned short revents = 0;
      if (!fds.empty()) snd_pcm_poll_descriptors_revents(FPcm, fds.data(), unsigned(fds.size()), &revents);
    }
  }

  snd_pcm_t* const FPcm;
  const TWaveFormat FFormat;
  const TWaveDoneCallback FOnDone;
  const std::vector<pollfd> FFds;
  TPoller FPoller;
  TKoxMutex FLock;
  std::deque<TBlock> FBlocks KOX_GUARDED_BY(FLock);
  int64_t FWritten KOX_GUARDED_BY(FLock) = 0;  // frames since open or reset
  int64_t FPending KOX_GUARDED_BY(FLock) = 0;  // frames written before the PCM started
  bool FPaused KOX_GUARDED_BY(FLock) = false;
  bool FFailed KOX_GUARDED_BY(FLock) = false;
  bool FStop KOX_GUARDED_BY(FLock) = false;
  // When the first written block is next checked for being played; the
  // device thread's own.
  std::chrono::steady_clock::time_point FNextCheck;
  std::thread FThread;
};

class TAlsaWaveIn final : public IWaveIn {
public:
  TAlsaWaveIn(snd_pcm_t* Pcm, const TWaveFormat& F, size_t BufferBytes, TWaveInCallback OnBuffer)
      : FPcm(Pcm), FFormat(F), FOnBuffer(std::move(OnBuffer)), FFds(PcmFds(Pcm)) {
    const size_t frame = size_t(F.BlockAlign());
    const size_t bytes = std::max(frame, BufferBytes / frame * frame);
    for (auto& b : FBuffers) b.resize(bytes);
  }
  ~TAlsaWaveIn() override {
    TAlsaNotices notices;
    Stop();
    snd_pcm_close(FPcm);
  }

  bool Start() override {
    if (FThread.joinable()) return true;
    TAlsaNotices notices;
    FStop = false;
    if (snd_pcm_prepare(FPcm) < 0 || snd_pcm_start(FPcm) < 0) return false;
    FThread = std::thread([this] { Run(); });
    return true;
  }

  void Stop() override {
    if (!FThread.joinable()) return;
    TAlsaNotices notices;
    FStop = true;
    FPoller.Wake();
    FThread.join();
    snd_pcm_drop(FPcm);
  }

private:
  void Run() {
    pthread_setname_np(pthread_self(), "KoWaveIn");
    TAlsaNotices notices;
    const size_t frame = size_t(FFormat.BlockAlign());
    int current = 0;
    size_t filled = 0;
    while (!FStop) {
      std::vector<uint8_t>& buf = FBuffers[size_t(current)];
      const snd_pcm_sframes_t n = snd_pcm_readi(FPcm, buf.data() + filled, (buf.size() - filled) / frame);
      if (n > 0) {
        filled += size_t(n) * frame;
        if (filled == buf.size()) {
          if (FOnBuffer) FOnBuffer(buf.data(), buf.size());
          current ^= 1;
          filled = 0;
        }
        continue;
      }
      if (n == -EPIPE || n == -ESTRPIPE) {
        if (snd_pcm_recover(FPcm, int(n), 1) < 0) break;
        snd_pcm_start(FPcm);
        continue;
      }
      if (n != -EAGAIN) break;
      std::vector<pollfd> fds = FFds;
      FPoller.Wait(fds, kMaxPollMs);
      unsigned short revents = 0;
      snd_pcm_poll_descriptors_revents(FPcm, fds.data(), unsigned(fds.size()), &revents);
    }
  }

  snd_pcm_t* const FPcm;
  const TWaveFormat FFormat;
  const TWaveInCallback FOnBuffer;
  const std::vector<pollfd> FFds;
  TPoller FPoller;
  std::vector<uint8_t> FBuffers[2];  // the reader thread's while it runs
  std::atomic<bool> FStop{false};
  std::thread FThread;
};

// The control device of a PCM: its card's for "...CARD=x...", else the
// same name (pulse, default).
std::string CtlName(const std::string& Device) {
  const size_t p = Device.find("CARD=");
  if (p == std::string::npos) return Device;
  const size_t e = Device.find(',', p);
  return "hw:" + Device.substr(p + 5, e == std::string::npos ? std::string::npos : e - p - 5);
}

// Opens the device's simple mixer and runs Fn on its volume element
// ("Master", else "PCM"; "Capture" for input).
template <class F>
bool WithMixer(const std::string& Device, TWaveDirection Direction, F&& Fn) {
  TAlsaNotices notices;
  snd_mixer_t* mixer = nullptr;
  if (snd_mixer_open(&mixer, 0) < 0) return false;
  bool ok = false;
  if (snd_mixer_attach(mixer, CtlName(Device).c_str()) >= 0 &&
      snd_mixer_selem_register(mixer, nullptr, nullptr) >= 0 && snd_mixer_load(mixer) >= 0) {
    static const char* const kOut[] = {"Master", "PCM"};
    static const char* const kIn[] = {"Capture"};
    const bool out = Direction == wdOut;
    for (const char* name :
         out ? std::vector<const char*>(kOut, kOut + 2) : std::vector<const char*>(kIn, kIn + 1)) {
      snd_mixer_selem_id_t* id;
      snd_mixer_selem_id_alloca(&id);
      snd_mixer_selem_id_set_name(id, name);
      snd_mixer_elem_t* elem = snd_mixer_find_selem(mixer, id);
      if (!elem) continue;
      if (out ? !snd_mixer_selem_has_playback_volume(elem) : !snd_mixer_selem_has_capture_volume(elem))
        continue;
      long lo = 0, hi = 0;
      if ((out ? snd_mixer_selem_get_playback_volume_range(elem, &lo, &hi)
               : snd_mixer_selem_get_capture_volume_range(elem, &lo, &hi)) < 0 ||
          hi <= lo)
        continue;
      ok = Fn(elem, out, lo, hi);
      break;
    }
  }
  snd_mixer_close(mixer);
  return ok;
}

// Rounds a / b half to even (a >= 0, b > 0).
int64_t DivRound(int64_t A, int64_t B) {
  int64_t q = A / B;
  const int64_t r = A % B;
  if (2 * r > B || (2 * r == B && (q & 1))) ++q;
  return q;
}

class TAlsaWaveSystem final : public IWaveSystem {
public:
  std::vector<TWaveDeviceInfo> Devices(TWaveDirection Direction) override {
    TAlsaNotices notices;
    std::vector<TWaveDeviceInfo> list;
    void** hints = nullptr;
    if (snd_device_name_hint(-1, "pcm", &hints) < 0) return list;
    for (void** h = hints; *h; ++h) {
      char* name = snd_device_name_get_hint(*h, "NAME");
      char* desc = snd_device_name_get_hint(*h, "DESC");
      char* ioid = snd_device_name_get_hint(*h, "IOID");
      // No IOID: both directions.
      const bool match = !ioid || std::string(ioid) == (Direction == wdOut ? "Output" : "Input");
      if (match && name) {
        std::string d = desc ? desc : name;
        std::replace(d.begin(), d.end(), '\n', ' ');
        list.push_back({name, d});
      }
      free(name);
      free(desc);
      free(ioid);
    }
    snd_device_name_free_hint(hints);
    return list;
  }

  std::unique_ptr<IWaveOut> OpenOut(const std::string& Device, const TWaveFormat& Format,
                                    TWaveDoneCallback OnDone, std::string& Error) override {
    TAlsaNotices notices;
    snd_pcm_t* pcm = OpenPcm(Device, SND_PCM_STREAM_PLAYBACK, Format, Error);
    if (!pcm) return nullptr;
    return std::make_unique<TAlsaWaveOut>(pcm, Format, std::move(OnDone));
  }

  std::unique_ptr<IWaveIn> OpenIn(const std::string& Device, const TWaveFormat& Format, size_t BufferBytes,
                                  TWaveInCallback OnBuffer, std::string& Error) override {
    TAlsaNotices notices;
    snd_pcm_t* pcm = OpenPcm(Device, SND_PCM_STREAM_CAPTURE, Format, Error);
    if (!pcm) return nullptr;
    return std::make_unique<TAlsaWaveIn>(pcm, Format, BufferBytes, std::move(OnBuffer));
  }

  bool CanOpen(const std::string& Device, TWaveDirection Direction, std::string& Error) override {
    TAlsaNotices notices;
    snd_pcm_t* pcm = nullptr;
    const int err =
        snd_pcm_open(&pcm, Device.c_str(),
                     Direction == wdOut ? SND_PCM_STREAM_PLAYBACK : SND_PCM_STREAM_CAPTURE, SND_PCM_NONBLOCK);
    if (err < 0) {
      Error = AlsaError(("cannot open sound device \"" + Device + "\"").c_str(), err);
      return false;
    }
    snd_pcm_close(pcm);
    return true;
  }

  bool GetVolume(const std::string& Device, TWaveDirection Direction, uint16_t& Value) override {
    return WithMixer(Device, Direction, [&](snd_mixer_elem_t* E, bool Out, long Lo, long Hi) {
      long v = 0;
      if ((Out ? snd_mixer_selem_get_playback_volume(E, SND_MIXER_SCHN_FRONT_LEFT, &v)
               : snd_mixer_selem_get_capture_volume(E, SND_MIXER_SCHN_FRONT_LEFT, &v)) < 0)
        return false;
      Value = uint16_t(std::clamp<int64_t>(DivRound((int64_t(v) - Lo) * 65535, int64_t(Hi) - Lo), 0, 65535));
      return true;
    });
  }

  bool SetVolume(const std::string& Device, TWaveDirection Direction, uint16_t Value) override {
    return WithMixer(Device, Direction, [&](snd_mixer_elem_t* E, bool Out, long Lo, long Hi) {
      const long v = long(Lo + DivRound(int64_t(Value) * (int64_t(Hi) - Lo), 65535));
      return (Out ? snd_mixer_selem_set_playback_volume_all(E, v)
                  : snd_mixer_selem_set_capture_volume_all(E, v)) >= 0;
    });
  }

  std::unique_ptr<IWaveTimerQueue> CreateTimerQueue() override { return KoxCreateRtlWaveTimerQueue(); }
};

}  // namespace

void KoxSetWaveLibraryNotice(TWaveLibraryNotice Sink) { gLibraryNotice = Sink; }

std::shared_ptr<IWaveSystem> KoxAlsaWaveSystem() {
  static const std::shared_ptr<IWaveSystem> system = std::make_shared<TAlsaWaveSystem>();
  return system;
}

}  // namespace kelvora
