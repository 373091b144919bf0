// Build-time tool: draws the package's animation images (our own artwork,
// made here from shapes) and writes them as PNG data into a C++ source that
// holds the package's resource table.
//
//   kelvora_make_resources OUT.cpp [PNG_FOLDER]
//
// With PNG_FOLDER the images are also written there as files, to look at.
// --help prints this usage.
#include <zlib.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace {

struct Image {
  int W = 0, H = 0;
  std::vector<uint32_t> Px;  // 0xAARRGGBB, straight alpha
  Image(int w, int h) : W(w), H(h), Px(size_t(w) * size_t(h), 0) {}

  // Blends Color over the image wherever Inside holds, with 4 x 4 samples a
  // pixel for soft edges.
  void Paint(uint32_t Color, const std::function<bool(double, double)>& Inside) {
    for (int y = 0; y < H; ++y)
      for (int x = 0; x < W; ++x) {
        int hits = 0;
        for (int sy = 0; sy < 4; ++sy)
          for (int sx = 0; sx < 4; ++sx)
            if (Inside(x + (sx + 0.5) / 4, y + (sy + 0.5) / 4)) ++hits;
        if (hits) Over(x, y, Color, hits / 16.0);
      }
  }

  void Over(int x, int y, uint32_t c, double cover) {
    uint32_t& d = Px[size_t(y) * W + x];
    const double sa = ((c >> 24) & 255) / 255.0 * cover, da = ((d >> 24) & 255) / 255.0;
    const double oa = sa + da * (1 - sa);
    if (oa <= 0) return;
    auto ch = [&](int shift) {
      const double s = (c >> shift) & 255, t = (d >> shift) & 255;
      return uint32_t(std::lround((s * sa + t * da * (1 - sa)) / oa)) << shift;
    };
    d = (uint32_t(std::lround(oa * 255)) << 24) | ch(16) | ch(8) | ch(0);
  }
};

bool InRect(double x, double y, double l, double t, double r, double b) {
  return x >= l && x < r && y >= t && y < b;
}
bool InDisc(double x, double y, double cx, double cy, double r) {
  return (x - cx) * (x - cx) + (y - cy) * (y - cy) < r * r;
}

void PutBE32(std::vector<uint8_t>& v, uint32_t n) {
  for (int s = 24; s >= 0; s -= 8) v.push_back(uint8_t(n >> s));
}

void Chunk(std::vector<uint8_t>& png, const char* type, const std::vector<uint8_t>& data) {
  PutBE32(png, uint32_t(data.size()));
  std::vector<uint8_t> body(type, type + 4);
  body.insert(body.end(), data.begin(), data.end());
  png.insert(png.end(), body.begin(), body.end());
  PutBE32(png, uint32_t(crc32(0, body.data(), uInt(body.size()))));
}

// An 8-bit RGBA PNG of the image.
std::vector<uint8_t> EncodePng(const Image& img) {
  std::vector<uint8_t> raw;
  for (int y = 0; y < img.H; ++y) {
    raw.push_back(0);  // no filter
    for (int x = 0; x < img.W; ++x) {
      const uint32_t p = img.Px[size_t(y) * img.W + x];
      raw.push_back(uint8_t(p >> 16));
      raw.push_back(uint8_t(p >> 8));
      raw.push_back(uint8_t(p));
      raw.push_back(uint8_t(p >> 24));
    }
  }
  uLongf zlen = compressBound(uLong(raw.size()));
  std::vector<uint8_t> z(zlen);
  if (compress2(z.data(), &zlen, raw.data(), uLong(raw.size()), 9) != Z_OK) return {};
  z.resize(zlen);

  std::vector<uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  std::vector<uint8_t> ihdr;
  PutBE32(ihdr, uint32_t(img.W));
  PutBE32(ihdr, uint32_t(img.H));
  ihdr.insert(ihdr.end(), {8, 6, 0, 0, 0});
  Chunk(png, "IHDR", ihdr);
  Chunk(png, "IDAT", z);
  Chunk(png, "IEND", {});
  return png;
}

// Classic search, 52 x 32: a grey camera looking right, with up to three
// waves in front of it; step k lights (k div 2) mod 4 waves.
Image ClassicSearch(int k) {
  Image img(52, 32);
  const uint32_t body = 0xFF505862, lens = 0xFFB8D0E8, wave = 0xFF2F6FB0;
  img.Paint(body, [](double x, double y) { return InRect(x, y, 3, 10, 23, 25); });
  img.Paint(body, [](double x, double y) { return InRect(x, y, 6, 7, 13, 10); });
  img.Paint(body, [](double x, double y) { return InRect(x, y, 23, 13, 28, 22); });
  img.Paint(lens, [](double x, double y) { return InDisc(x, y, 13, 17.5, 4.5); });
  const int lit = (k / 2) % 4;
  for (int i = 0; i < lit; ++i) {
    const double r = 7 + 7 * i;
    img.Paint(wave, [r](double x, double y) {
      const double dx = x - 28, dy = y - 17.5, d = std::sqrt(dx * dx + dy * dy);
      return dx > 0 && std::fabs(dy) < dx * 0.9 && d >= r && d < r + 2.5;
    });
  }
  return img;
}

// Modern search, 48 x 48: image 0 a white camera symbol; images 1..11 one
// bright segment of a ring of eleven, going round.
Image ModernSearch(int k) {
  Image img(48, 48);
  const double pi = std::acos(-1.0);
  if (k == 0) {
    const uint32_t white = 0xFFFFFFFF;
    img.Paint(white, [](double x, double y) { return InRect(x, y, 13, 19, 35, 33); });
    img.Paint(white, [](double x, double y) { return InRect(x, y, 18, 16, 25, 19); });
    img.Paint(0xFF4581B4, [](double x, double y) { return InDisc(x, y, 24, 26, 4.5); });
    img.Paint(white, [](double x, double y) { return InDisc(x, y, 24, 26, 2.5); });
    return img;
  }
  for (int s = 0; s < 11; ++s) {
    // The bright segment, with two fading ones behind it.
    const int age = ((k - 1) - s + 11) % 11;
    const uint32_t alpha = age == 0 ? 0xFF : age == 1 ? 0xA0 : age == 2 ? 0x60 : 0x28;
    const double a0 = 2 * pi * s / 11 - pi / 2, a1 = a0 + 2 * pi / 11 * 0.8;
    img.Paint((alpha << 24) | 0xFFFFFF, [&](double x, double y) {
      const double dx = x - 24, dy = y - 24, d = std::sqrt(dx * dx + dy * dy);
      double a = std::atan2(dy, dx);
      while (a < a0) a += 2 * pi;
      return d >= 19 && d < 23 && a < a1;
    });
  }
  return img;
}

// Wait, 24 x 24: a blue dot, radius 2 for image 0 up to 11 for image 9.
Image WaitDot(int k) {
  Image img(24, 24);
  const double r = 2 + k;
  img.Paint(0xFF2F5F8F, [r](double x, double y) { return InDisc(x, y, 12, 12, r); });
  return img;
}

}  // namespace

int main(int argc, char** argv) {
  const char* const usage =
      "usage: kelvora_make_resources OUT.cpp [PNG_FOLDER]\n"
      "Draws the package's animation images and writes them as PNG data into\n"
      "OUT.cpp, a C++ source with the package's resource table; with PNG_FOLDER\n"
      "also as PNG files there.\n";
  // No file name starts with '-' here: an option (--help, a mistyped one)
  // must not become the name of the file written.
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::fputs(usage, stdout);
      return 0;
    }
    if (argv[i][0] == '-') {
      std::fprintf(stderr, "kelvora_make_resources: unknown option %s\n%s", argv[i], usage);
      return 2;
    }
  }
  if (argc < 2 || argc > 3) {
    std::fputs(usage, stderr);
    return 2;
  }
  struct Res {
    std::string Name;
    std::vector<uint8_t> Data;
  };
  std::vector<Res> all;
  char name[32];
  for (int k = 0; k < 16; ++k) {
    std::snprintf(name, sizeof name, "KoACAMANI_%02d", k);
    all.push_back({name, EncodePng(ClassicSearch(k))});
  }
  for (int k = 0; k < 12; ++k)
    all.push_back({"KoACAMANI_" + std::to_string(200 + k), EncodePng(ModernSearch(k))});
  for (int k = 0; k < 10; ++k) all.push_back({"KoACAMANI_" + std::to_string(300 + k), EncodePng(WaitDot(k))});

  std::ofstream out(argv[1], std::ios::binary);
  out << "// Generated by resources/make_resources.cpp; do not edit.\n"
         "#include \"rtl/Resources.h\"\n\nnamespace kelvora {\nnamespace {\n";
  for (size_t i = 0; i < all.size(); ++i) {
    if (all[i].Data.empty()) {
      std::fprintf(stderr, "make_resources: %s did not encode\n", all[i].Name.c_str());
      return 1;
    }
    out << "const uint8_t kRes" << i << "[] = {";
    for (size_t j = 0; j < all[i].Data.size(); ++j) out << (j % 20 ? "" : "\n") << int(all[i].Data[j]) << ",";
    out << "};\n";
    if (argc > 2) {
      std::ofstream png(std::string(argv[2]) + "/" + all[i].Name + ".png", std::ios::binary);
      png.write(reinterpret_cast<const char*>(all[i].Data.data()), std::streamsize(all[i].Data.size()));
    }
  }
  out << "}  // namespace\n\nextern const TKoxResource KoxPackageResources[] = {\n";
  for (size_t i = 0; i < all.size(); ++i)
    out << "    {\"" << all[i].Name << "\", RT_RCDATA, kRes" << i << ", sizeof kRes" << i << "},\n";
  out << "};\nextern const size_t KoxPackageResourceCount = " << all.size()
      << ";\n\n}  // namespace kelvora\n";
  return out.good() ? 0 : 1;
}
