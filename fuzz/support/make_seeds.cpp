// Writes the seed corpora of the fuzz targets with the suite's own writers:
//   kelvora-fuzz-seeds OUTPUT_DIR      (scripts/fuzz.sh --seeds writes fuzz/corpus)
// Each seed is a small valid input of its reader, so fuzzing starts from the
// shapes real peers and files have. The package has started when it runs.
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fmx/Graphics.h"
#include "foundation/fmxZkoBitmap.h"
#include "foundation/fmxZkoCustomBitmap.h"
#include "foundation/fmxZkoType.h"
#include "foundation/fmxZkoType_Packets.h"
#include "imaging/fmxZkoGraphicFuncs.h"
#include "imaging/fmxZkoHWLStream.h"
#include "imaging/fmxZkoJpegMarkers.h"
#include "imaging/fmxZkoWavelet.h"
#include "imaging/fmxZkoYUV.h"
#include "imaging/fmxZko_IJL.h"
#include "imaging/fmxZko_libJPEG_IO.h"
#include "net/fmxZkoInetHttp.h"
#include "net/fmxZkoURL.h"
#include "streaming/fmxZkoCmd.h"

using namespace kelvora;

namespace {

namespace fs = std::filesystem;

fs::path gOut;

void Put(const std::string& Target, const std::string& Name, const std::vector<uint8_t>& Bytes) {
  const fs::path dir = gOut / Target;
  fs::create_directories(dir);
  std::ofstream(dir / Name, std::ios::binary)
      .write(reinterpret_cast<const char*>(Bytes.data()), std::streamsize(Bytes.size()));
}

void Put(const std::string& Target, const std::string& Name, const std::string& Text) {
  Put(Target, Name, std::vector<uint8_t>(Text.begin(), Text.end()));
}

std::vector<uint8_t> BytesOf(TCustomMemoryStream& S) {
  const auto* p = static_cast<const uint8_t*>(S.Memory());
  return std::vector<uint8_t>(p, p + S.Size());
}

// A few colours with an edge in each direction, so coders produce every kind
// of block.
uint32_t Pattern(int X, int Y) {
  static const uint32_t kColours[] = {0xFFD02020, 0xFF20C040, 0xFF3040E0, 0xFFF0F0F0, 0xFF101010};
  return kColours[(X / 3 + 2 * (Y / 2)) % 5] ^ uint32_t((X * 7 + Y * 13) & 0x0F);
}

void Fill(TBitmap& B) {
  TBitmapData d;
  if (!B.Map(TMapAccess::Write, d)) return;
  for (int y = 0; y < B.Height(); ++y)
    for (int x = 0; x < B.Width(); ++x) d.SetPixel(x, y, Pattern(x, y));
  B.Unmap(d);
}

TKoxPixels PatternPixels(int W, int H) {
  TKoxPixels px(size_t(W) * H);
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) px[size_t(y) * W + x] = Pattern(x, y);
  return px;
}

std::vector<uint8_t> LibJpeg(int W, int H, int Quality, const std::string& Comment = "") {
  const auto px = PatternPixels(W, H);
  TMemoryStream s;
  if (!WriteJpegStreamFromPixels(reinterpret_cast<const uint8_t*>(px.data()), W, H, ptrdiff_t(W) * 4, &s,
                                 Quality, Comment))
    std::fprintf(stderr, "seeds: libjpeg write failed\n");
  return BytesOf(s);
}

std::vector<uint8_t> Ijl(int W, int H, int Quality) {
  TKoxBitmap frame;
  frame.SetSize(W, H);
  frame.Data = PatternPixels(W, H);
  frame.ModifiedData = true;
  TMemoryStream s;
  try {
    (void)SaveBmpToJpegStream(&frame, &s, Quality);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "seeds: IJL write failed: %s\n", e.what());
  }
  return BytesOf(s);
}

void JpegSeeds() {
  const auto small = LibJpeg(8, 8, 75);
  const auto odd = LibJpeg(17, 9, 90, "kelvora seed");
  const auto ijl = Ijl(16, 16, 80);
  for (const char* target : {"libjpeg", "ijl_reader", "ijl15", "img_wrapper", "fmx_codec"}) {
    Put(target, "libjpeg_8x8_q75.jpg", small);
    Put(target, "libjpeg_17x9_q90_comment.jpg", odd);
    Put(target, "ijl_16x16_q80.jpg", ijl);
  }
  // Two frames back to back, and one multipart MJPEG part, as cameras send them.
  std::vector<uint8_t> two = small;
  two.insert(two.end(), odd.begin(), odd.end());
  Put("jpeg_integrity", "two_frames.jpg", two);
  TKoxCustomBitmap frame(6, 4);
  frame.Data = PatternPixels(6, 4);
  TMemoryStream part;
  if (SaveToStreamMJPEG_(&part, &frame)) Put("jpeg_integrity", "mjpeg_part.bin", BytesOf(part));
}

// Image A with image B in an APP1 segment after its start marker, as EXIF
// carries a thumbnail.
std::vector<uint8_t> WithThumbnail(const std::vector<uint8_t>& A, const std::vector<uint8_t>& B) {
  std::vector<uint8_t> out = {0xFF, 0xD8, 0xFF, 0xE1};
  const size_t len = 2 + 6 + B.size();
  out.push_back(uint8_t(len >> 8));
  out.push_back(uint8_t(len & 0xFF));
  for (char c : std::string("Exif\0\0", 6)) out.push_back(uint8_t(c));
  out.insert(out.end(), B.begin(), B.end());
  out.insert(out.end(), A.begin() + 2, A.end());
  return out;
}

// Two frames as multipart MJPEG parts, as cameras and recordings hold them.
void PutTwoParts(const std::string& Target) {
  TKoxCustomBitmap f1(16, 8), f2(8, 8);
  f1.Data = PatternPixels(16, 8);
  f2.Data = PatternPixels(8, 8);
  TMemoryStream parts;
  if (SaveToStreamMJPEG_(&parts, &f1) && SaveToStreamMJPEG_(&parts, &f2))
    Put(Target, "multipart_two_parts.mjpeg", BytesOf(parts));
}

// MJPEG bytes as the camera pipeline's scanner meets them: one frame, frames
// back to back ending in half a frame, a frame carrying an EXIF thumbnail, a
// doubled end marker, and multipart parts as cameras and recordings hold them.
void PipelineScanSeeds() {
  const auto a = LibJpeg(16, 8, 75);
  const auto b = LibJpeg(8, 8, 75);
  Put("pipeline_scan", "frame_16x8.jpg", a);
  std::vector<uint8_t> two = a;
  two.insert(two.end(), b.begin(), b.end());
  two.insert(two.end(), a.begin(), a.begin() + std::ptrdiff_t(a.size() / 2));
  Put("pipeline_scan", "two_frames_and_half.mjpeg", two);
  Put("pipeline_scan", "frame_with_thumbnail.jpg", WithThumbnail(a, b));
  std::vector<uint8_t> doubled = a;
  doubled.push_back(0xFF);
  doubled.push_back(0xD9);
  Put("pipeline_scan", "double_end_marker.jpg", doubled);
  PutTwoParts("pipeline_scan");
}

// Images as the marker walker meets them: a baseline frame, one with a
// thumbnail in an APP1 segment, fill bytes before markers and restart
// markers in the data, two frames in multipart parts, and a frame cut inside
// its scan.
void JpegMarkersSeeds() {
  const auto a = LibJpeg(16, 8, 75, "walk");
  const auto b = LibJpeg(8, 8, 75);
  Put("jpeg_markers", "frame_16x8.jpg", a);
  Put("jpeg_markers", "frame_with_thumbnail.jpg", WithThumbnail(a, b));
  // Fill bytes before the first segment and before the end marker; a restart
  // marker (after a fill byte) at the start of the scan's data.
  std::vector<uint8_t> filled = a;
  filled.insert(filled.end() - 2, {0xFF, 0xFF});
  TKoJpegMarkerWalker walk(filled.data(), int64_t(filled.size()), 0);
  TKoJpegSegment seg;
  while (walk.Next(seg) == TKoJpegStep::Marker && seg.Marker != kKoJpegSOS) {
  }
  if (seg.Marker == kKoJpegSOS) filled.insert(filled.begin() + std::ptrdiff_t(seg.End), {0xFF, 0xFF, 0xD0});
  filled.insert(filled.begin() + 2, {0xFF, 0xFF, 0xFF});
  Put("jpeg_markers", "fill_and_restart.jpg", filled);
  PutTwoParts("jpeg_markers");
  Put("jpeg_markers", "cut_in_scan.jpg", std::vector<uint8_t>(a.begin(), a.end() - 9));
}

void BmpSeeds() {
  TKoxCustomBitmap frame(5, 3);
  frame.Data = PatternPixels(5, 3);
  TMemoryStream s24, s32;
  frame.SaveToStream(&s24);
  frame.SaveToStream32bit(&s32);
  Put("bmp", "frame_5x3_24bit.bmp", BytesOf(s24));
  Put("bmp", "frame_5x3_32bit.bmp", BytesOf(s32));
  Put("fmx_codec", "frame_5x3_24bit.bmp", BytesOf(s24));

  TBitmap bitmap(6, 4);
  Fill(bitmap);
  for (const char* ext : {"png", "bmp"}) {
    std::vector<uint8_t> bytes;
    if (bitmap.SaveToMemory(bytes, ext)) Put("fmx_codec", std::string("framework_6x4.") + ext, bytes);
  }
}

void HwlSeeds() {
  std::vector<int32_t> y(16), u(16), v(16);
  for (int i = 0; i < 16; ++i) {
    y[i] = (i * 5) % 31 - 15;
    u[i] = (i * 3) % 7 - 3;
    v[i] = -(i % 5);
  }
  const std::vector<double> table = {1.0, 0.5, 0.25};
  TMemoryStream grey, colour;
  if (WriteHWLToStream(&grey, y, {}, {}, 4, 4, 8, 1, table, {}, {}, 6, 6, 6))
    Put("hwl_stream", "grey_4x4.hwl", BytesOf(grey));
  if (WriteHWLToStream(&colour, y, u, v, 4, 4, 24, 1, table, table, table, 6, 4, 4))
    Put("hwl_stream", "colour_4x4.hwl", BytesOf(colour));
  // Depth 0 with runs of zeros across rows and over the middle of a plane,
  // as the row-at-a-time reader meets them.
  std::vector<int32_t> runs(11 * 6, 0);
  for (int i = 0; i < 11 * 6; ++i)
    if (i < 9 || (i > 40 && i % 4 == 0)) runs[i] = i % 2 ? 7 : -3;
  const std::vector<double> table0 = {0.5, 2.0};
  TMemoryStream depth0;
  if (WriteHWLToStream(&depth0, runs, runs, runs, 11, 6, 24, 0, table0, table0, table0, 3,
                       5, 8))
    Put("hwl_stream", "colour_11x6_runs.hwl", BytesOf(depth0));

  for (int quality : {20, 90}) {
    TBitmap image(7, 5);
    Fill(image);
    TWavelet codec;
    codec.SetSourceImage(&image);
    codec.SetCompressionQuality(quality);
    TMemoryStream s;
    if (codec.WriteHWLToStream(&s))
      Put("wavelet", "image_7x5_q" + std::to_string(quality) + ".hwl", BytesOf(s));
  }
}

void YuvSeeds() {
  // Layout, width and height (little-endian, offset by 8 as the target reads
  // them), then exactly the bytes the layout needs.
  struct TCase {
    TKoYUVLayout Layout;
    int W, H;
  };
  for (const TCase c :
       {TCase{koyuvI420, 4, 2}, TCase{koyuvNV12, 6, 4}, TCase{koyuvYUY2, 5, 3}, TCase{koyuvYV16, 3, 3}}) {
    std::vector<uint8_t> in = {uint8_t(c.Layout), uint8_t(c.W + 8), 0, uint8_t(c.H + 8), 0};
    const int64_t n = KoxYUVSourceSize(c.Layout, c.W, c.H);
    for (int64_t i = 0; i < n; ++i) in.push_back(uint8_t(16 + (i * 37) % 224));
    // The per-layout form runs for odd input lengths.
    if (in.size() % 2 == 0) in.push_back(0);
    Put("yuv",
        "layout" + std::to_string(int(c.Layout)) + "_" + std::to_string(c.W) + "x" + std::to_string(c.H), in);
  }
}

void TextSeeds() {
  using namespace std::string_literals;
  Put("url", "rtsp_credentials", "rtsp://admin:pa@ss@cam.local:554/live/ch0?res=high\0admin"s);
  Put("url", "http_backslash", "http://192.168.1.20:8080\\img\\snap.jpg\0snap"s);
  Put("url", "reply_equals", "root.Brand.ProdNbr=\"M1065\";\r\nresolution=1280x720\nport=80\0PORT"s);
  Put("url", "reply_colon", "Content-Type: image/jpeg\r\nContent-Length: 5120\r\n\0Content-Length"s);
  Put("url", "reply_xml", "<Config><Enabled>yes</Enabled><Fps>25</Fps></Config>\0Enabled"s);
  Put("url", "ipv6_port", "http://u:p%40w@[::1]:8080/video.mjpg\0[::1]:8081"s);
  Put("url", "https_default", "https://cam%20user:p%3Aw@cam.local/live\0x"s);
  Put("url", "no_port", "http://u:p%40w@127.0.0.1:99999/video.mjpg\0[::1]:0"s);
  Put("url", "schemeless_query_scheme", "cam.local/cgi?next=http://u:p@other:8/x#frag\0u:p@"s);
  Put("url", "fragment_after_query", "http://127.0.0.1:23100/j?a=1#frag?b=/c\0Key"s);
  Put("url_encoding", "base64_basic", EncodeBase64("admin:secret"));
  Put("url_encoding", "percent", URLEncode("a b+c&d=\xC3\xA9?#%"));
  TGUID g{};
  for (int i = 0; i < 16; ++i) reinterpret_cast<uint8_t*>(&g)[i] = uint8_t(i * 17 + 3);
  Put("guid", "upper", GUIDToString(g));
  Put("guid", "lower", KoLowerCase(GUIDToString(g)));
  Put("utf8", "mixed", "Kelvora \xE2\x80\x94 cam\xC3\xA9ra \xE2\x9C\x93 \xF0\x9F\x98\x80"s);
  Put("utf8", "utf16le", std::string("K\0\xE9\0\x3D\xD8\x00\xDE"s));
}

// The HTTP/RTSP client's readers: the request head it writes (as a stream
// connection's first bytes), and reply heads, chunked bodies, challenges and
// a session description in the shapes real cameras and servers send.
void InetSeeds() {
  PInet h = InternetOpen(nullptr, 0, nullptr, nullptr, 0);
  h->VersionProtocol = "HTTP/1.1";
  h->ReceiverHost = "127.0.0.1";
  h->ReceiverPort = 7777;
  HttpOpenRequest(h, "GET", "/stream");
  // The first byte tells the target how much of the head is already read.
  Put("http_request_head", "get_split", "\x05" + h->req + "mdBD");
  h->Query = "POST";
  Put("http_request_head", "post", std::string(1, '\0') + CreateHeaderHTTP(h));
  InternetCloseHandle(h);
  Put("http_request_head", "connect", std::string(1, '\x07') + "CONNECT 127.0.0.1:7777 HTTP/1.1\r\n\r\n");

  Put("inet_reply_head", "mjpeg_200",
      "HTTP/1.1 200 OK\r\nContent-Type: multipart/x-mixed-replace;boundary=frame\r\n"
      "Connection: Keep-Alive\r\n\r\n--frame\r\n");
  Put("inet_reply_head", "redirect", "HTTP/1.0 302 Found\r\nLocation: http://cam.lan:8080/video.cgi\r\n\r\n");
  Put("inet_reply_head", "rtsp_describe",
      "RTSP/1.0 200 OK\r\nCSeq: 2\r\nContent-Base: rtsp://127.0.0.1/test/\r\nContent-Length: 10\r\n\r\n");
  Put("inet_reply_head", "cut_short", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n");
  Put("inet_reply_head", "headless", std::string("\xFF\xD8\xFF\xE0\x00\x10JFIF\r\n\r\n", 14));
  Put("gst_error_text", "not_found",
      "../ext/soup/gstsouphttpsrc.c(1524): gst_soup_http_src_parse_status (): "
      "/GstPipeline:pipeline0/GstSoupHTTPSrc:source:\nNot Found (404), URL: http://127.0.0.1:8080/v, "
      "Redirect to: (NULL)");
  Put("gst_error_text", "engine_note", "Internal Server Error (HTTP 500)");
  // The first byte is the length of the blocks the body is cut into.
  Put("inet_chunked", "split7",
      std::string(1, '\x07') +
          "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1A\r\nabcdefghijklmnopqrstuvwxyz\r\n"
          "3;x=1\r\nabc\r\n0\r\nTrailer: 1\r\n\r\n");
  Put("inet_chunked", "overlong",
      std::string("\x00"
                  "FFFFFFFF\r\n",
                  11));
  // Byte 0: the read size less one; byte 1: the body bytes that come with
  // the head.
  const std::string chunkedHead = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string oneChunk = "1A\r\nabcdefghijklmnopqrstuvwxyz\r\n0\r\n\r\n";
  Put("inet_body", "chunked_read1_one_receive", std::string("\x00\xFF", 2) + chunkedHead + oneChunk);
  Put("inet_body", "chunked_read3_split2", std::string("\x02\x02", 2) + chunkedHead + oneChunk);
  Put("inet_body", "length_read7",
      std::string("\x06\x03", 2) + "HTTP/1.0 200 OK\r\nContent-Length: 10\r\n\r\n0123456789");
  Put("inet_body", "multipart_chunked_cut",
      std::string("\x3F\x05", 2) +
          "HTTP/1.1 200 OK\r\nContent-Type: multipart/x-mixed-replace;boundary=frame\r\n"
          "Transfer-Encoding: chunked\r\n\r\n9\r\n--frame\r\n\r\n4;x\r\nabcd");
  Put("inet_auth_challenge", "digest",
      "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Digest realm=\"testrealm@host.com\", "
      "qop=\"auth,auth-int\", nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", "
      "opaque=\"5ccc069c403ebaf9f0171e9517f40e41\", algorithm=\"MD5-sess\"\r\n\r\n");
  Put("inet_auth_challenge", "proxy_basic",
      "HTTP/1.0 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"Tinyproxy\"\r\n\r\n");
  Put("rtsp_sdp", "two_streams",
      "v=0\r\ns=Session streamed with GStreamer\r\nm=video 0 RTP/AVP 26\r\na=control:stream=0\r\n"
      "m=audio 0 RTP/AVP 0\r\na=control:stream=1\r\n");
}

// ---- streaming packets, written with the packet routines ----

std::vector<uint8_t> Packet(Word Type, TKoCompressionType C, const std::vector<uint8_t>& Payload,
                            TKoProtocol Protocol = kopTCP, const TKoInfo& Info = TKoInfo()) {
  std::vector<uint8_t> body = Payload;
  if (C == kotcFully) {
    TMemoryStream m;
    m.WriteBuffer(Payload.data(), static_cast<Int64>(Payload.size()));
    if (PackStream(&m)) body = BytesOf(m);
  } else if (C == kotcParts) {
    body.assign(Payload.size() + 64, 0);
    const Int64 end = WriteCompressionBlock(body.data(), static_cast<Int64>(body.size()), 0, Payload.data(),
                                            static_cast<Integer>(Payload.size()));
    body.resize(static_cast<size_t>(end < 0 ? 0 : end));
  }
  std::vector<uint8_t> out(512);
  TGUID from{};
  from.D1 = 0x1234;
  const Int64 len = C == kotcParts ? Int64(Payload.size()) : Int64(body.size());
  const Integer h = FillHeader(out.data(), 8192, Type, C, 0, len, from, TGUID{}, TGUID{}, Info, 0, true, Protocol);
  out.resize(static_cast<size_t>(h < 0 ? 0 : h));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

std::vector<uint8_t> Join(std::initializer_list<std::vector<uint8_t>> Parts) {
  std::vector<uint8_t> out;
  for (const auto& p : Parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

std::vector<uint8_t> Pack16(const char* Marker, Int64 Len) {
  const TKoSessionPack p = MakeSessionPack(Marker, 5, Len);
  const auto* b = reinterpret_cast<const uint8_t*>(&p);
  return std::vector<uint8_t>(b, b + 16);
}

void ReceiverSeeds() {
  std::vector<uint8_t> text(3000);
  for (size_t i = 0; i < text.size(); ++i) text[i] = uint8_t("hmSEmdBD0123"[i % 12]);
  TKoInfo audio;
  audio.AudioInfo.SamplesPerSec = 8000;
  audio.AudioInfo.Channels = 1;
  TKoInfo file;
  file.FileInfo.FileName = "dir/report.txt";
  file.FileInfo.TotalFileSize = 3000;
  const std::string head = CreateHeader("recv", "recv", "", "POST");
  Put("receiver_stream", "mixed",
      Join({{0x0E}, std::vector<uint8_t>(head.begin(), head.end()), Packet(1, kotcNone, text),
            {'C', 'O', 'N', '_', 'N', 'U', 'L', 'L'}, Packet(2, kotcParts, text, kopTCP, audio),
            Packet(4, kotcFully, text), Packet(16, kotcNone, text, kopTCP, file)}));
  Put("receiver_stream", "bytewise", Join({{0x00}, Packet(8, kotcParts, text)}));
  Put("receiver_datagram", "three_parts",
      Join({Packet(1, kotcParts, std::vector<uint8_t>(text.begin(), text.begin() + 900), kopUDP),
            Packet(1, kotcParts, std::vector<uint8_t>(text.begin() + 900, text.begin() + 1800), kopUDP),
            Packet(1, kotcParts, std::vector<uint8_t>(text.begin() + 1800, text.end()), kopUDP)}));
  Put("receiver_datagram", "plain_audio", Packet(2, kotcNone, text, kopUDP, audio));
  {
    // Records of many sources: kind, source, media index, length mode, u16
    // length, payload. Frames that start and never finish, from ever new
    // sources, with the clock jumping now and then, and one length no sender
    // writes.
    std::vector<uint8_t> records;
    const std::vector<uint8_t> start = {'J', 'G', 'B', 0x40, 0x42, 0x0F, 0x00};
    for (uint8_t i = 0; i < 24; ++i) {
      const uint8_t mode = i == 20 ? 0x03 : (i % 8 == 7 ? 0x81 : 0x01);
      records.insert(records.end(), {0x00, i, uint8_t(i / 3), mode, uint8_t(start.size() + 60), 0x00});
      records.insert(records.end(), start.begin(), start.end());
      records.insert(records.end(), text.begin(), text.begin() + 60);
    }
    Put("receiver_sources", "unfinished_frames", records);
  }
  {
    // One audio block each from ever new sources, the clock jumping now and
    // then: the playback they reach keeps a bounded number of them.
    std::vector<uint8_t> records;
    std::vector<uint8_t> block = {'A', 'U', 'B', 16, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0};
    block.insert(block.end(), 16, 0x80);
    block.insert(block.end(), {16, 0, 0, 0, 'A', 'U', 'E'});
    for (uint8_t i = 0; i < 40; ++i) {
      const uint8_t mode = i % 16 == 15 ? 0x80 : 0x00;
      records.insert(records.end(), {0x01, i, 0x00, mode, uint8_t(block.size()), 0x00});
      records.insert(records.end(), block.begin(), block.end());
    }
    Put("receiver_sources", "audio_sources", records);
  }
  const std::vector<uint8_t> p = Packet(1, kotcNone, text);
  const Int64 l = static_cast<Int64>(p.size());
  std::vector<uint8_t> hp(60, 0);
  std::memcpy(hp.data(), "hmHT", 4);
  std::memcpy(hp.data() + 4, &l, 8);
  Put("receiver_pull_reply", "nodata", Pack16("hmSN", 0));
  Put("receiver_pull_reply", "session", Join({Pack16("hmSB", 60 + l), hp, p, Pack16("hmSE", 60 + l)}));
  const std::vector<uint8_t> q = Packet(1, kotcParts, text);
  const Int64 lq = 19 + 16 + static_cast<Int64>(text.size());
  std::memcpy(hp.data() + 4, &lq, 8);
  Put("receiver_pull_reply", "blocks", Join({Pack16("hmSB", 60 + lq), hp, q, Pack16("hmSE", 60 + lq)}));
  {
    // Two datagram parts of one frame as a media server relays them: each
    // header counts what is still to come, each header pack what it holds.
    std::vector<uint8_t> body;
    const size_t half = text.size() / 2;
    for (size_t from : {size_t(0), half}) {
      std::vector<uint8_t> part(512);
      TGUID sender{};
      sender.D1 = 0x1234;
      const Integer h = FillHeader(part.data(), 8192, 1, kotcNone, Word(from ? 1 : 0),
                                   static_cast<Int64>(text.size() - from), sender, TGUID{}, TGUID{}, TKoInfo(), 0,
                                   true, kopUDP);
      part.resize(static_cast<size_t>(h < 0 ? 0 : h));
      part.insert(part.end(), text.begin() + static_cast<std::ptrdiff_t>(from),
                  from ? text.end() : text.begin() + static_cast<std::ptrdiff_t>(half));
      std::vector<uint8_t> pack(60, 0);
      std::memcpy(pack.data(), "hmHU", 4);
      const Int64 n = static_cast<Int64>(part.size());
      std::memcpy(pack.data() + 4, &n, 8);
      body.insert(body.end(), pack.begin(), pack.end());
      body.insert(body.end(), part.begin(), part.end());
    }
    const Int64 lb = static_cast<Int64>(body.size());
    Put("receiver_pull_reply", "relayed_datagrams", Join({Pack16("hmSB", lb), body, Pack16("hmSE", lb)}));
  }

  // System commands behind a header pack addressed to the receiver.
  std::vector<uint8_t> pack(60, 0);
  std::memcpy(pack.data(), "hmHT", 4);
  pack[12] = 0x0A;  // GUIDTo = the receiver's own
  pack[12 + 15] = 0x0A;
  auto command = [&](const std::string& Name, std::initializer_list<std::pair<std::string, std::string>> Params,
                     Int64 Number) {
    TKoCmd c;
    c.SetCmd(Name);
    for (const auto& [n, v] : Params) {
      TKoCmdParamItem* p = c.Params()->Add();
      p->SetName(n);
      p->SetParamType(koptString);
      p->SetString(v);
    }
    TKoCmdParamItem* p = c.Params()->Add();
    p->SetName(Name == "KoS_RESULT_LIST_USER_GROUP" ? "USER_COUNT" : "FILE_SIZE");
    p->SetParamType(koptInteger);
    p->SetInteger(Number);
    TMemoryStream m;
    (void)c.SaveToStream(&m);
    return BytesOf(m);
  };
  Put("receiver_command", "user_list",
      Join({pack, {1}, command("KoS_RESULT_LIST_USER_GROUP", {{"GUID1", "{0000000B-0000-0000-0000-00000000000B}"}}, 2)}));
  Put("receiver_command", "getting_file",
      Join({pack, {2}, command("KoS_GETTING_FILE", {{"FILE_NAME", "../x.bin"}}, Int64(1) << 40),
            command("KoS_SENDER_DISCONNECT", {}, 0)}));
}

// ---- the media server: pull requests, command packets, routed packets ----

std::vector<uint8_t> ServerCmd(const std::string& Name, std::initializer_list<std::pair<std::string, std::string>> P) {
  TKoCmd c;
  c.SetCmd(Name);
  for (const auto& [n, v] : P) {
    TKoCmdParamItem* i = c.Params()->Add();
    i->SetName(n);
    i->SetParamType(koptString);
    i->SetString(v);
  }
  TMemoryStream m;
  if (!SaveCmdPayload(&m, {&c})) return {};
  return BytesOf(m);
}

std::vector<uint8_t> Poll(const char* Name, uint8_t Id) {
  std::vector<uint8_t> r(Name, Name + 5);
  r.resize(25, 0);
  r[5] = Id;
  return r;
}

void MediaServerSeeds() {
  const std::string group = "{00000009-0000-0000-0000-000000000000}";
  const auto join = ServerCmd("KoS_GROUP_JOIN", {{"GUIDGroup", group}, {"Password", "pw"}, {"USERDATA1", "x"}});
  const auto list = ServerCmd("KoS_LIST_USER_GROUP_ONLINE", {{"GUIDGroup", group}});
  const auto users = ServerCmd("KoS_ADD_RECV_USERS", {{"GUIDCount", "2"},
                                                      {"GUIDUser1", "{00000002-0000-0000-0000-000000000000}"},
                                                      {"GUIDUser2", "bad"}});
  Put("media_server_cmd", "join", Join({{0}, join}));
  Put("media_server_cmd", "list", Join({{3}, list}));
  Put("media_server_cmd", "users", Join({{1}, users}));
  Put("media_server_cmd", "all_online", Join({{0}, ServerCmd("KoS_GET_ALL_ONLINE", {})}));
  const auto cmdPacket = Packet(8, kotcNone, join);
  const auto video = Packet(1, kotcNone, std::vector<uint8_t>(300, 0x6D));
  // The first byte picks the read size.
  Put("media_server_stream", "polls_and_packets",
      Join({{0x00}, Poll("CDGET", 1), cmdPacket, std::vector<uint8_t>(MARKER_NULL.begin(), MARKER_NULL.end()),
            video, Poll("CLRVD", 1)}));
  Put("media_server_stream", "split", Join({{0x0A}, video, cmdPacket, video}));
  // A receiver's command on its polling connection, before and after a poll.
  Put("media_server_stream", "command_around_polls",
      Join({{0x00}, Poll("CDGET", 1), cmdPacket, Poll("CDGET", 1), cmdPacket}));
  Put("media_server_datagram", "video", Packet(1, kotcParts, std::vector<uint8_t>(200, 1), kopUDP));
  Put("media_server_datagram", "cmd", Packet(8, kotcNone, list, kopUDP));
  // Relay buffer entries (source, sender GUID, size): a flood from one
  // address under two entries a made-up GUID beside a stream on a connection,
  // entries from ever new sources, and a flood with two entries a forged
  // address beside a stream.
  std::vector<uint8_t> flood, spread, forged;
  for (int i = 0; i < 400; ++i) {
    const bool frame = i % 41 == 40;
    flood.insert(flood.end(), {static_cast<uint8_t>(frame ? 1 : 9), static_cast<uint8_t>(frame ? 0 : i / 2),
                               static_cast<uint8_t>(frame ? 211 : 15)});
    spread.insert(spread.end(),
                  {static_cast<uint8_t>(i % 16), static_cast<uint8_t>(i % 7), static_cast<uint8_t>(i)});
    forged.insert(forged.end(), {static_cast<uint8_t>(frame ? 1 : 8 + (i / 2) % 248),
                                 static_cast<uint8_t>(frame ? 0 : i), static_cast<uint8_t>(frame ? 211 : 15)});
  }
  Put("relay_buffer_trim", "flood_two_per_guid", flood);
  Put("relay_buffer_trim", "spread", spread);
  Put("relay_buffer_trim", "forged_two_per_address", forged);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: kelvora-fuzz-seeds OUTPUT_DIR\n");
    return 2;
  }
  gOut = argv[1];
  JpegSeeds();
  PipelineScanSeeds();
  JpegMarkersSeeds();
  BmpSeeds();
  HwlSeeds();
  YuvSeeds();
  TextSeeds();
  InetSeeds();
  ReceiverSeeds();
  MediaServerSeeds();
  return 0;
}
