// Frames per second of the HWL codec as the sender (encode: source copy,
// quality 70, stream write) and the receiver (decode into the display bitmap)
// use it, beside libjpeg-turbo encoding and decoding the same frame at the
// same quality (BGRA in and out, baseline 4:2:0, libjpeg called directly).
// Frames of 640 x 480, 1280 x 720 and 1920 x 1080; "fps" is frames a second.
// Compare the ratios of one run: the machine may be shared. For the 1080p
// ratios, BM_WaveletVsJpeg1080 alternates the two in slices.
// Each coder codes one frame before the timing starts: its first frame sizes
// its planes (hundreds of megabytes touched for the first time at 1080p), a
// cost a stream pays once. Timed with it, a size whose first frame outlasts
// the minimum time was measured on that frame alone (702 ms a 1080p frame
// against 21 ms in steady state).
#include <benchmark/benchmark.h>
#include <jpeglib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <vector>

#include "imaging/fmxZkoHWLStream.h"
#include "imaging/fmxZkoWavelet.h"

namespace {

using namespace kelvora;

constexpr int kQuality = 70;

// A synthetic camera-like frame: lit gradients, a few hard-edged shapes, fine
// texture and sensor noise, so both smooth areas and detail are present.
std::unique_ptr<TBitmap> Frame(int w, int h) {
  auto bmp = std::make_unique<TBitmap>(w, h);
  TBitmapData d;
  bmp->Map(TMapAccess::Write, d);
  std::mt19937 rng(12345);
  std::normal_distribution<double> noise(0.0, 2.5);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const double u = double(x) / w, v = double(y) / h;
      double r = 60 + 120 * u + 40 * std::sin(6 * v);
      double g = 90 + 80 * v;
      double b = 150 - 90 * u * v;
      const double cx = u - 0.35, cy = v - 0.45;
      if (cx * cx + cy * cy < 0.04) r = 220, g = 60, b = 40;  // a disc
      if (u > 0.6 && u < 0.85 && v > 0.2 && v < 0.7) {        // a textured box
        const double t = 30 * std::sin(x * 0.7) * std::cos(y * 0.5);
        r = 90 + t, g = 110 + t, b = 70 + t;
      }
      auto clamp = [&](double c) {
        return uint32_t(std::lround(std::fmin(255, std::fmax(0, c + noise(rng)))));
      };
      d.SetPixel(x, y, 0xFF000000u | clamp(r) << 16 | clamp(g) << 8 | clamp(b));
    }
  }
  bmp->Unmap(d);
  return bmp;
}

// libjpeg-turbo with its BGRA input and output, so neither side pays for a
// pixel-format conversion the other does not.
struct TJpegCoder {
  jpeg_compress_struct C{};
  jpeg_decompress_struct D{};
  jpeg_error_mgr E{};
  unsigned char* Out = nullptr;
  unsigned long OutSize = 0;
  TJpegCoder() {
    C.err = jpeg_std_error(&E);
    jpeg_create_compress(&C);
    D.err = jpeg_std_error(&E);
    jpeg_create_decompress(&D);
  }
  ~TJpegCoder() {
    jpeg_destroy_compress(&C);
    jpeg_destroy_decompress(&D);
    std::free(Out);
  }
  // Encodes Pixels (Width x Height, rows of Stride bytes) into Out / OutSize.
  void Encode(const uint8_t* Pixels, int Width, int Height, ptrdiff_t Stride) {
    jpeg_mem_dest(&C, &Out, &OutSize);
    C.image_width = JDIMENSION(Width);
    C.image_height = JDIMENSION(Height);
    C.input_components = 4;
    C.in_color_space = JCS_EXT_BGRA;
    jpeg_set_defaults(&C);
    jpeg_set_quality(&C, kQuality, TRUE);
    jpeg_start_compress(&C, TRUE);
    while (C.next_scanline < C.image_height) {
      JSAMPROW row = const_cast<JSAMPROW>(Pixels + ptrdiff_t(C.next_scanline) * Stride);
      jpeg_write_scanlines(&C, &row, 1);
    }
    jpeg_finish_compress(&C);
  }
  void Decode(const unsigned char* Bytes, unsigned long Size, std::vector<uint8_t>& Pixels) {
    jpeg_mem_src(&D, Bytes, Size);
    jpeg_read_header(&D, TRUE);
    D.out_color_space = JCS_EXT_BGRA;
    jpeg_start_decompress(&D);
    const size_t stride = size_t(D.output_width) * 4;
    Pixels.resize(stride * D.output_height);
    while (D.output_scanline < D.output_height) {
      JSAMPROW row = Pixels.data() + stride * D.output_scanline;
      jpeg_read_scanlines(&D, &row, 1);
    }
    jpeg_finish_decompress(&D);
  }
};

void SetFps(benchmark::State& state) {
  state.counters["fps"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
  state.SetLabel(std::to_string(state.range(0)) + "x" + std::to_string(state.range(1)));
}

// One frame coded as the sender codes each of its frames.
bool EncodeAsSender(TWavelet& Codec, TBitmap* Frame, TStream& Stream) {
  Codec.SetSourceImage(Frame);
  Codec.SetDefault();
  Codec.SetCompressionQuality(kQuality);
  return Codec.WriteHWLToStream(&Stream);
}

void BM_WaveletEncode(benchmark::State& state) {
  auto frame = Frame(int(state.range(0)), int(state.range(1)));
  TWavelet codec;
  TMemoryStream stream;
  if (!EncodeAsSender(codec, frame.get(), stream)) state.SkipWithError("not written");
  for (auto _ : state) {
    stream.SetSize(0);
    if (!EncodeAsSender(codec, frame.get(), stream)) state.SkipWithError("not written");
  }
  SetFps(state);
  state.counters["bytes"] = double(stream.Size());
}

void BM_JpegEncode(benchmark::State& state) {
  auto frame = Frame(int(state.range(0)), int(state.range(1)));
  TBitmapData d;
  frame->Map(TMapAccess::Read, d);
  TJpegCoder jpeg;
  for (auto _ : state) {
    jpeg.Encode(static_cast<const uint8_t*>(d.GetScanline(0)), d.Width, d.Height, d.Pitch);
  }
  frame->Unmap(d);
  SetFps(state);
  state.counters["bytes"] = double(jpeg.OutSize);
}

void BM_WaveletDecode(benchmark::State& state) {
  auto frame = Frame(int(state.range(0)), int(state.range(1)));
  TWavelet sender, receiver;
  TMemoryStream stream;
  if (!EncodeAsSender(sender, frame.get(), stream)) state.SkipWithError("not written");
  stream.SetPosition(0);
  if (!receiver.ReadHWLFromStream(&stream)) state.SkipWithError("not decoded");
  for (auto _ : state) {
    stream.SetPosition(0);
    if (!receiver.ReadHWLFromStream(&stream)) state.SkipWithError("not decoded");
  }
  SetFps(state);
  state.counters["bytes"] = double(stream.Size());
}

// The decode's stream side alone, on the same stream: the whole planes as
// ReadHWLFromStream gives them (32-bit), and the rows one by one in the
// order a depth-0 decode asks for them.
std::vector<uint8_t> SenderStream(int w, int h) {
  auto frame = Frame(w, h);
  TWavelet sender;
  TBytesStream stream;
  if (!EncodeAsSender(sender, frame.get(), stream)) return {};
  return stream.Bytes();
}

void BM_HWLReadPlanes(benchmark::State& state) {
  TBytesStream stream(SenderStream(int(state.range(0)), int(state.range(1))));
  const HWL_Header h = HWLHeaderFromBytes(stream.Bytes().data());
  const size_t n = size_t(h.width) * h.height;
  std::vector<int32_t> planes[3];
  std::vector<double> tables[3];
  for (int p = 0; p < 3; ++p) {
    planes[p].resize(n);
    tables[p].resize(HWL_MaxDepth + 2);
  }
  for (auto _ : state) {
    stream.SetPosition(0);
    if (!ReadHWLFromStream(&stream, planes[0], planes[1], planes[2], tables[0], tables[1], tables[2]))
      state.SkipWithError("not read");
  }
  SetFps(state);
}

void BM_HWLReadRows(benchmark::State& state) {
  TBytesStream stream(SenderStream(int(state.range(0)), int(state.range(1))));
  THWLRowDecoder rows;
  int64_t sum = 0;
  for (auto _ : state) {
    stream.SetPosition(0);
    if (!rows.Read(&stream)) state.SkipWithError("not read");
    const int32_t nh = rows.Header().height / 2;
    for (int32_t j = 0; j < nh; ++j)
      for (int p = 0; p < 3; ++p) sum += rows.Row(p, j)[0] + rows.Row(p, nh + j)[0];
  }
  benchmark::DoNotOptimize(sum);
  SetFps(state);
  const HWL_Header& h = rows.Header();
  state.counters["symbols"] = double(h.bitsr) + h.bitsg + h.bitsb;
  state.counters["values"] = double(h.datar) + h.datag + h.datab;
}

void BM_JpegDecode(benchmark::State& state) {
  auto frame = Frame(int(state.range(0)), int(state.range(1)));
  TBitmapData d;
  frame->Map(TMapAccess::Read, d);
  TJpegCoder jpeg;
  jpeg.Encode(static_cast<const uint8_t*>(d.GetScanline(0)), d.Width, d.Height, d.Pitch);
  frame->Unmap(d);
  std::vector<uint8_t> pixels;
  for (auto _ : state) jpeg.Decode(jpeg.Out, jpeg.OutSize, pixels);
  SetFps(state);
  state.counters["bytes"] = double(jpeg.OutSize);
}

// 1080p, ours and the reference taking turns in short slices, so that the
// machine's drift from one second to the next slows both alike. "ratio":
// our frames a second over the reference's, over all slices; "ratio_median":
// the median of the slices' ratios. Arg 0 encodes, arg 1 decodes.
void BM_WaveletVsJpeg1080(benchmark::State& state) {
  using clock = std::chrono::steady_clock;
  constexpr auto kSlice = std::chrono::milliseconds(300);
  constexpr int kSlices = 10;
  const bool decode = state.range(0) == 1;
  auto frame = Frame(1920, 1080);
  TBitmapData d;
  frame->Map(TMapAccess::Read, d);
  const auto* pixels = static_cast<const uint8_t*>(d.GetScanline(0));
  TJpegCoder jpeg;
  jpeg.Encode(pixels, d.Width, d.Height, d.Pitch);
  std::vector<uint8_t> decoded;
  TWavelet sender, receiver;
  TMemoryStream stream;
  auto encode = [&] {
    stream.SetSize(0);
    return EncodeAsSender(sender, frame.get(), stream);
  };
  if (!encode()) state.SkipWithError("not written");
  // Frames done in one slice of At's work.
  auto slice = [&](auto&& At) {
    const auto t0 = clock::now();
    int64_t n = 0;
    while (clock::now() - t0 < kSlice) {
      At();
      ++n;
    }
    return double(n) / std::chrono::duration<double>(clock::now() - t0).count();
  };
  std::vector<double> ratios;
  double ours = 0, theirs = 0;
  for (auto _ : state) {
    ratios.clear();
    ours = theirs = 0;
    for (int k = 0; k < kSlices; ++k) {
      double a, b;
      if (decode) {
        a = slice([&] {
          stream.SetPosition(0);
          benchmark::DoNotOptimize(receiver.ReadHWLFromStream(&stream));
        });
        b = slice([&] { jpeg.Decode(jpeg.Out, jpeg.OutSize, decoded); });
      } else {
        a = slice([&] { benchmark::DoNotOptimize(encode()); });
        b = slice([&] { jpeg.Encode(pixels, d.Width, d.Height, d.Pitch); });
      }
      ours += a;
      theirs += b;
      ratios.push_back(a / b);
    }
  }
  frame->Unmap(d);
  std::sort(ratios.begin(), ratios.end());
  state.counters["ours_fps"] = ours / kSlices;
  state.counters["jpeg_fps"] = theirs / kSlices;
  state.counters["ratio"] = ours / theirs;
  state.counters["ratio_median"] = ratios[ratios.size() / 2];
  state.SetLabel(decode ? "decode" : "encode");
}
BENCHMARK(BM_WaveletVsJpeg1080)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

// Each size runs ours, then the reference, so a ratio compares neighbours.
void Sizes(benchmark::internal::Benchmark* b) {
  b->Args({640, 480})->Args({1280, 720})->Args({1920, 1080})->Unit(benchmark::kMillisecond);
}
BENCHMARK(BM_WaveletEncode)->Apply(Sizes);
BENCHMARK(BM_JpegEncode)->Apply(Sizes);
BENCHMARK(BM_WaveletDecode)->Apply(Sizes);
BENCHMARK(BM_JpegDecode)->Apply(Sizes);
BENCHMARK(BM_HWLReadPlanes)->Apply(Sizes);
BENCHMARK(BM_HWLReadRows)->Apply(Sizes);

}  // namespace

BENCHMARK_MAIN();
