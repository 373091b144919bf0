// Test helpers for the camera pipeline: frames made with the real libjpeg,
// and consumer doubles that record what reached them (views, senders and
// recorders are built by later subsystems; these implement the interfaces a
// drawing stage calls).
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "display/fmxZkoThreads.h"
#include "foundation/fmxZkoBitmap.h"
#include "foundation/fmxZkoMediaSource.h"
#include "imaging/fmxZko_libJPEG_IO.h"
#include "rtl/Classes.h"
#include "support/pump.h"

namespace kelvora::pipetest {

using Bytes = std::vector<uint8_t>;

// Well separated colours that survive JPEG coding of flat areas.
inline uint32_t FrameColour(int K) {
  static const uint32_t kPalette[] = {0xFFD02020, 0xFF20C040, 0xFF3040E0, 0xFFF0F0F0,
                                      0xFF101010, 0xFFE0E020, 0xFF20D0D0, 0xFFC020C0};
  return kPalette[K % 8];
}

inline bool Near(uint32_t A, uint32_t B, int Tolerance = 16) {
  for (int shift : {0, 8, 16})
    if (std::abs(int((A >> shift) & 0xFF) - int((B >> shift) & 0xFF)) > Tolerance) return false;
  return true;
}

// The index of the palette colour nearest to C (-1 when none is near).
inline int ColourIndex(uint32_t C) {
  for (int k = 0; k < 8; ++k)
    if (Near(C, FrameColour(k))) return k;
  return -1;
}

inline Bytes EncodeJpeg(const std::vector<uint32_t>& Pixels, int W, int H, int Quality = 90) {
  TMemoryStream out;
  if (!WriteJpegStreamFromPixels(reinterpret_cast<const uint8_t*>(Pixels.data()), W, H, ptrdiff_t(W) * 4,
                                 &out, Quality, ""))
    ADD_FAILURE() << "libjpeg could not encode a test frame";
  const auto* p = static_cast<const uint8_t*>(out.Memory());
  return Bytes(p, p + out.Size());
}

// A W x H frame of palette colour K.
inline Bytes SolidJpeg(int K, int W = 64, int H = 48) {
  return EncodeJpeg(std::vector<uint32_t>(size_t(W) * H, FrameColour(K)), W, H);
}

// The frame's JPEG with an EXIF segment holding a complete thumbnail JPEG,
// as cameras send them.
inline Bytes WithThumbnail(const Bytes& Frame, const Bytes& Thumb) {
  Bytes out = {0xFF, 0xD8, 0xFF, 0xE1};
  const size_t len = 2 + 6 + Thumb.size();
  out.push_back(uint8_t(len >> 8));
  out.push_back(uint8_t(len & 0xFF));
  for (char c : std::string("Exif\0\0", 6)) out.push_back(uint8_t(c));
  out.insert(out.end(), Thumb.begin(), Thumb.end());
  out.insert(out.end(), Frame.begin() + 2, Frame.end());
  return out;
}

inline Bytes Concat(std::initializer_list<Bytes> Parts) {
  Bytes out;
  for (const Bytes& p : Parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// What one consumer saw of one frame.
struct TSeen {
  std::string Who;
  int Width = 0, Height = 0;
  uint32_t Centre = 0;
  int Colour = -1;
  TObject* Sender = nullptr;
  TGUID GUID;
  Word VideoIndex = 0xFFFF;
  const void* Frame = nullptr;  // the bitmap object handed over
  std::chrono::steady_clock::time_point At;
};

// One log for every consumer, so the order of calls shows.
class TSeenLog {
public:
  void Add(const std::string& Who, TObject* Sender, const TKoxCustomBitmap* Bmp, const TGUID& GUID,
           Word Index) {
    TSeen s;
    s.Who = Who;
    s.Sender = Sender;
    s.Width = Bmp->Width();
    s.Height = Bmp->Height();
    if (!Bmp->IsEmpty()) s.Centre = Bmp->Data[size_t(Bmp->Height() / 2) * Bmp->Width() + Bmp->Width() / 2];
    s.Colour = ColourIndex(s.Centre);
    s.GUID = GUID;
    s.VideoIndex = Index;
    s.Frame = Bmp;
    s.At = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> lock(FLock);
    FSeen.push_back(s);
  }
  std::vector<TSeen> Of(const std::string& Who) const {
    std::lock_guard<std::mutex> lock(FLock);
    std::vector<TSeen> r;
    for (const TSeen& s : FSeen)
      if (Who.empty() || s.Who == Who) r.push_back(s);
    return r;
  }
  size_t Count(const std::string& Who) const { return Of(Who).size(); }
  std::vector<int> Colours(const std::string& Who) const {
    std::vector<int> r;
    for (const TSeen& s : Of(Who)) r.push_back(s.Colour);
    return r;
  }

private:
  mutable std::mutex FLock;
  std::vector<TSeen> FSeen;  // guarded by FLock
};

// Counts the frames a view is given.
class FrameCounter : public IKoCamViewer {
public:
  void ViewerGetImageBMP(TObject*, TKoxBitmap*, const TGUID&, Word, bool) override { ++Frames; }
  bool IsFullScreen() const override { return false; }
  std::atomic<int> Frames{0};
};

class TTestView : public IKoCamViewer {
public:
  TTestView(std::string Name, TSeenLog* Log) : FName(std::move(Name)), FLog(Log) {}
  void ViewerGetImageBMP(TObject* Sender, TKoxBitmap* Bmp, const TGUID& AGUID, Word AVideoIndex,
                         bool IsCamera) override {
    EXPECT_TRUE(IsCamera);
    FLog->Add(FName, Sender, Bmp, AGUID, AVideoIndex);
  }
  bool IsFullScreen() const override { return FullScreen.load(); }
  std::atomic<bool> FullScreen{false};

private:
  std::string FName;
  TSeenLog* FLog;
};

class TTestSender : public IKoCamSender {
public:
  TTestSender(std::string Name, TSeenLog* Log) : FName(std::move(Name)), FLog(Log) {}
  void SenderGetImage(TObject* Sender, TKoImageWrapper* img, const TGUID& AGUID, Word AVideoIndex) override {
    FLog->Add(FName, Sender, img->GetBitmap(), AGUID, AVideoIndex);
    // A sender may change the image it was given (resize, draw on it).
    if (Scribble) img->GetBitmap()->FillData(0);
  }
  void SenderGetAudio(TObject*, TMemoryStream*, Integer, const TGUID&, Word, Int64, Cardinal, Integer,
                      TKoBitsPerSample, Integer) override {}
  Int64 GetTickCountSinceStart() override { return 0; }
  void SenderBeginVideoStream(TObject*) override {}
  void SenderDoneVideoStream(TObject*, Integer) override {}
  void SenderDoneControl(TObject*, Integer) override {}
  void SenderSearchCamera(TObject*) override {}
  void SenderDoneSearchCamera(TObject*, Integer) override {}
  bool Scribble = false;

private:
  std::string FName;
  TSeenLog* FLog;
};

class TTestRecorder : public IKoCamRecorder {
public:
  TTestRecorder(std::string Name, TSeenLog* Log) : FName(std::move(Name)), FLog(Log) {}
  void RecorderGetImage(TObject* Sender, TKoxBitmap* img, const TGUID& AGUID, Word AVideoIndex) override {
    FLog->Add(FName, Sender, img, AGUID, AVideoIndex);
  }
  void RecorderGetAudio(TObject*, TMemoryStream*, Integer, const TGUID&, Word, Int64, Cardinal, Integer,
                        TKoBitsPerSample, Integer) override {}

private:
  std::string FName;
  TSeenLog* FLog;
};

// A video source standing in for the camera, with its real registration lists.
class TTestSource : public TKoVideoSource {
public:
  TTestSource() : TKoVideoSource(nullptr) {}
};

// The pipeline made the way the camera makes it, stopped and freed on scope exit.
struct TPipeline {
  explicit TPipeline(TTestSource& Source, Integer StreamSize = 8912)
      : Get(new TKoGetData(&Source, &Source.CamViews(), &Source.CamSenders(), &Source.CamRecorders(), TGUID{},
                           StreamSize)) {
    // Tests that are not about pacing run unpaced and without the start
    // event (it would wait for the main thread).
    Decode()->SetFramePerSec(0);
    Decode()->isStartVideo.store(true);
  }
  ~TPipeline() { KoxFreeThread(Get); }
  TKoDecodeImage* Decode() const { return Get->Decode(); }
  TKoDrawImage* Draw() const { return Get->Decode()->paint(); }
  void Feed(const Bytes& B) { Get->CopyFromBuffer(B.data(), Integer(B.size())); }

  TKoGetData* Get;
};

}  // namespace kelvora::pipetest
