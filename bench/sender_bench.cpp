// The sender's path for one frame: 720p JPEG full-frame blocks packetized and
// sent over TCP on loopback to a raw reader, beside a plain libjpeg encode
// plus one send of the bytes (the difference encoder has its own bench,
// sender_encode_bench). "bytes" counters are bytes per frame.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <thread>
#include <vector>

#include "foundation/fmxZkoType_Packets.h"
#include "imaging/fmxZkoImg.h"
#include "imaging/fmxZko_libJPEG_IO.h"
#include "streaming/fmxZkoSenderThread.h"
#include "streaming/fmxZkoSender_Encode.h"

namespace kelvora {
namespace {

// Fills B with a repeatable picture: the seed is fixed, so each call with the same size and shift
// draws the same pixels. The square below is written to rows 300 to 379 with no check against h,
// so h must be at least 380.
void CameraLike(TKoxBitmap& B, int w, int h, int shift = 0) {
  B.SetSize(w, h);
  uint32_t seed = 12345;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      seed = seed * 1664525u + 1013904223u;
      // The top two bits of the seed give 0 to 3, so the noise runs from -2 to 1.
      const int noise = int(seed >> 30) - 2;
      const double fx = double(x) / w, fy = double(y) / h;
      const double wave = 40 * std::sin(fx * 18) * std::cos(fy * 11);
      // Clamping before the conversion keeps each channel in 8 bits; a value such as 260 would
      // otherwise spill into the neighbouring channel once shifted.
      auto c = [](double v) { return uint32_t(v < 0 ? 0 : v > 255 ? 255 : v); };
      // Blue is a checkerboard of 160 x 120 tiles: x = 0, y = 0 gives an even sum and 50, x = 160,
      // y = 0 an odd one and 200.
      B.ScanLine(y)[x] = 0xFF000000u | c(60 + 150 * fx + wave + noise) << 16 |
                         c(90 + 100 * fy - wave / 2) << 8 | c(((x / 160 + y / 120) % 2 ? 200 : 50) + noise);
    }
  // A small moving object: the only change between frames.
  for (int y = 300; y < 380; ++y)
    for (int x = 200 + shift; x < 280 + shift && x < w; ++x) B.ScanLine(y)[x] = 0xFFE02020u;
  B.ModifiedData = true;
}

// A connected loopback pair whose far end is drained by a thread.
struct Drain {
  int send = -1, recv = -1;
  std::atomic<bool> stop{false};
  std::atomic<long long> bytes{0};
  std::thread reader;
  Drain() {
    int l = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(l, 1);
    // The port was left at zero, so bind picked a free one; getsockname reads it back into a for
    // the connect below.
    socklen_t len = sizeof a;
    ::getsockname(l, reinterpret_cast<sockaddr*>(&a), &len);
    send = ::socket(AF_INET, SOCK_STREAM, 0);
    ::connect(send, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // One thread can connect first and accept afterwards because the kernel completes the
    // handshake into the listen queue.
    recv = ::accept(l, nullptr, nullptr);
    ::close(l);
    // Without this, Nagle's algorithm could hold back small writes and add waiting time to the
    // measured frames.
    int on = 1;
    ::setsockopt(send, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    // Started last, since the thread reads from recv, which must already hold the accepted socket.
    reader = std::thread([this] {
      std::vector<char> buf(1 << 16);
      for (;;) {
        const ssize_t r = ::recv(recv, buf.data(), buf.size(), 0);
        if (r <= 0) break;
        bytes += r;
      }
    });
  }
  // The shutdown ends the reader's blocking recv, so the join can return; the descriptors are
  // closed only after that, while no thread uses them.
  ~Drain() {
    ::shutdown(send, SHUT_RDWR);
    reader.join();
    ::close(send);
    ::close(recv);
  }
};

struct NullParent : ISendParent {
  TKoSendParam Param;
  TKoSessionKey GetSessionKey() override { return 1; }
  // Hands out the same Param whatever the arguments, so the buffer size set by SocketSink applies
  // to each block.
  TKoSendParam* UpdateSendParam(Word, Word) override { return &Param; }
  bool UseDump() override { return false; }
  void AppendDump(const void*, size_t) override {}
  bool UseDebug() override { return false; }
  void DoSendingFile(TKoSessionKey, const std::string&, Int64, TKoSocket, const TGUID&, const TGUID&,
                     const TGUID&) override {}
  void DoSentFile(TKoSessionKey, const std::string&, Int64, TKoSocket, const TGUID&, const TGUID&,
                  const TGUID&) override {}
  bool HasSendFileData() override { return false; }
  void DoSendFileData(TKoSessionKey, Word, const TKoInfo&, TKoSocket, const TGUID&, const TGUID&,
                      const TGUID&) override {}
  bool GetProxy(std::string&, Word&) override { return false; }
  Integer GetConnectTimeOut() override { return 0; }
  bool IsActive() override { return true; }
  void RecalcFPS(Integer) override {}
  void DoPostMessage(int, intptr_t, intptr_t, TKoPayloadDeleter Deleter) override { (void)Deleter; }
  void DiffFrameLost(Word) override {}
  void BatchLost(Word, Word, Integer, Integer) override {}
};

// The routing sink of a push sender: each block goes out at once.
struct SocketSink : IKoSendRouting {
  NullParent Parent;
  int Socket;
  Word Index = 0;
  long long Bytes = 0;
  explicit SocketSink(int S) : Socket(S) { Parent.Param.BufferSize = 65536; }
  bool SendVideoStream(Word, Byte AInfo, TMemoryStream* S, Int64) override {
    TKoInfo info;
    info.VideoInfo.Encoding = static_cast<TKoEncodingType>(AInfo);
    sockaddr_in none{};
    const Int64 r =
        KoSendStream(&Parent, nullptr, 1, S, KO_DATA_VIDEO, kotcNone, kopTCP, &Parent.Param, false, TGUID(),
                     TGUID(), TGUID(), Socket, none, 0, false, false, info, Index, {});
    // Counts the size of the encoded block, not the result of the send.
    Bytes += S->Size();
    return r > 0;
  }
  bool SendAudioStream(Word, const TKoAudioInfo&, TMemoryStream*, Int64) override { return true; }
  bool IsActive() override { return true; }
  TKoMediaTypes GetSendMediaTypes() override { return TKoMediaTypes{komtVideo}; }
  bool HasVideoSource() override { return false; }
};

void BM_PushJpeg720p(benchmark::State& state) {
  // Declared first and so destroyed last: the sockets outlive the sink and the encoder that use
  // them.
  Drain d;
  SocketSink sink(d.send);
  TKoSenderEncoder enc(nullptr, &sink);
  enc.CompressionQuality = 75;
  TKoImageWrapper img;
  // Drawn once outside the loop, so the timing covers encoding and sending but not the drawing.
  CameraLike(*img.GetBitmap(), 1280, 720);
  for (auto _ : state) enc.SendVideoJPEG(&img, 0);
  state.counters["fps"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["bytes"] = double(sink.Bytes) / double(state.iterations());
}
// Wall-clock time makes the fps rate include time blocked in the socket, which CPU time would
// miss.
BENCHMARK(BM_PushJpeg720p)->Unit(benchmark::kMillisecond)->UseRealTime();

// The reference: libjpeg straight from the pixels, then one send.
void BM_PlainJpegAndSend720p(benchmark::State& state) {
  Drain d;
  TKoxBitmap b;
  CameraLike(b, 1280, 720);
  long long bytes = 0;
  for (auto _ : state) {
    TMemoryStream out;
    // The stride is 1280 * 4 = 5120 bytes, which relies on the rows lying one after another from
    // ScanLine(0).
    if (!WriteJpegStreamFromPixels(reinterpret_cast<const uint8_t*>(b.ScanLine(0)), 1280, 720, 1280 * 4, &out,
                                   75, "")) {
      state.SkipWithError("libjpeg is not available");
      break;
    }
    size_t off = 0;
    // send may take only part of the data, so off advances by what was accepted: after 40000 of
    // 100000 bytes, the next call offers the remaining 60000.
    while (off < size_t(out.Size())) {
      const ssize_t r = ::send(d.send, static_cast<const char*>(out.Memory()) + off, size_t(out.Size()) - off,
                               MSG_NOSIGNAL);
      if (r <= 0) break;
      off += size_t(r);
    }
    bytes += out.Size();
  }
  state.counters["fps"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["bytes"] = double(bytes) / double(state.iterations());
}
BENCHMARK(BM_PlainJpegAndSend720p)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace kelvora

BENCHMARK_MAIN();
