// Test helpers for the camera: consumer doubles that record frames and the
// camera's notices, and a camera made and freed per test.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "camera/fake_ip_camera.h"
#include "camera/fmxZkoCamEngines.h"
#include "camera/fmxZkoCamera.h"
#include "display/pipeline_support.h"
#include "support/pump.h"

namespace kelvora::camtest {

// The package registers the real GStreamer engine (and FFmpeg's probe) when it
// starts; this suite's cameras take their roads through the engine doubles a
// test registers, or through none. The real engines meet the camera in the
// engines suite.
class TEnginesOffEnvironment : public ::testing::Environment {
public:
  void SetUp() override {
    KoxRegisterGstreamerCreator(nullptr);
    KoxRegisterGstreamerSupportProbe({});
    KoxRegisterFFmpegCreator(nullptr);
    KoxRegisterFFmpegSupportProbe({});
  }
};
inline ::testing::Environment* const kEnginesOff = ::testing::AddGlobalTestEnvironment(new TEnginesOffEnvironment);

using pipetest::SolidJpeg;

inline std::string JpegText(int K, int W = 64, int H = 48) {
  const auto b = SolidJpeg(K, W, H);
  return std::string(b.begin(), b.end());
}

// A fake camera's MJPEG stream of Frames in a loop, IntervalMs apart, closed
// after CloseAfter frames (-1: never).
inline test::FakeIpCamera::Route StreamRoute(std::vector<std::string> Frames, int CloseAfter = -1,
                                             int IntervalMs = 20) {
  test::FakeIpCamera::Route r;
  r.Stream = true;
  r.CloseAfterFrames = CloseAfter;
  r.AutoIntervalMs = IntervalMs;
  r.AutoFrames = std::move(Frames);
  return r;
}

// What a consumer was told, in order ("begin", "done:0", "clear").
class TNotices {
public:
  void Add(const std::string& S) {
    std::lock_guard<std::mutex> lock(FLock);
    FList.push_back(S);
  }
  std::vector<std::string> List() const {
    std::lock_guard<std::mutex> lock(FLock);
    return FList;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(FLock);
    FList.clear();
  }
  int Count(const std::string& S) const {
    int n = 0;
    for (const auto& x : List()) n += x == S;
    return n;
  }

private:
  mutable std::mutex FLock;
  std::vector<std::string> FList;  // guarded by FLock
};

class TCamViewDouble : public IKoCamViewer {
public:
  void ViewerGetImageBMP(TObject*, TKoxBitmap* Bmp, const TGUID&, Word, bool) override {
    Width = Bmp->Width();
    Height = Bmp->Height();
    ++Frames;
  }
  bool IsFullScreen() const override { return false; }
  void ViewerBeginVideoStream(TObject*) override { Notices.Add("begin"); }
  void ViewerDoneVideoStream(TObject*, Integer Status) override {
    Notices.Add("done:" + std::to_string(Status));
  }
  void ClearLastFrame(bool) override { Notices.Add("clear"); }
  void ViewerDoneControl(TObject*, Integer Status) override {
    Notices.Add("control:" + std::to_string(Status));
  }
  std::atomic<int> Frames{0}, Width{0}, Height{0};
  TNotices Notices;
};

class TCamSenderDouble : public IKoCamSender {
public:
  void SenderGetImage(TObject*, TKoImageWrapper*, const TGUID&, Word) override { ++Frames; }
  void SenderGetAudio(TObject*, TMemoryStream*, Integer, const TGUID&, Word, Int64, Cardinal, Integer,
                      TKoBitsPerSample, Integer) override {}
  Int64 GetTickCountSinceStart() override { return 0; }
  void SenderBeginVideoStream(TObject*) override { Notices.Add("begin"); }
  void SenderDoneVideoStream(TObject*, Integer Status) override {
    Notices.Add("done:" + std::to_string(Status));
  }
  void SenderDoneControl(TObject*, Integer) override {}
  void SenderSearchCamera(TObject*) override {}
  void SenderDoneSearchCamera(TObject*, Integer) override {}
  std::atomic<int> Frames{0};
  TNotices Notices;
};

class TCamRecorderDouble : public IKoCamRecorder {
public:
  void RecorderGetImage(TObject*, TKoxBitmap* img, const TGUID&, Word) override {
    Width = img->Width();
    ++Frames;
  }
  void RecorderGetAudio(TObject*, TMemoryStream*, Integer, const TGUID&, Word, Int64, Cardinal, Integer,
                        TKoBitsPerSample, Integer) override {}
  std::atomic<int> Frames{0}, Width{0};
};

struct TCameraFree {
  void operator()(TKoCamera* C) const { C->Free(); }
};
using TCameraPtr = std::unique_ptr<TKoCamera, TCameraFree>;

// A camera with its end events counted.
struct TCameraRig {
  TCameraRig() : Camera(new TKoCamera(nullptr)) {
    Camera->OnEndVideoStream = [this](TObject*, Integer Status) { StreamEnds.push_back(Status); };
    Camera->OnEndVideoFile = [this](TObject*, Integer Status) { FileEnds.push_back(Status); };
  }
  ~TCameraRig() {
    if (Camera) {
      Camera->Abort();
      Camera->WaitForVideo();
      for (IKoCamViewer* v : Views) Camera->UnRegisterCamView(v);
      for (IKoCamSender* s : Senders) Camera->UnRegisterCamSender(s);
      for (IKoCamRecorder* r : Recorders) Camera->UnRegisterCamRecorder(r);
    }
  }
  void Add(IKoCamViewer* V) {
    Camera->RegisterCamView(V);
    Views.push_back(V);
  }
  void Add(IKoCamSender* S) {
    Camera->RegisterCamSender(S);
    Senders.push_back(S);
  }
  void Add(IKoCamRecorder* R) {
    Camera->RegisterCamRecorder(R);
    Recorders.push_back(R);
  }
  TCameraPtr Camera;
  std::vector<Integer> StreamEnds;  // main thread
  std::vector<Integer> FileEnds;    // main thread
  std::vector<IKoCamViewer*> Views;
  std::vector<IKoCamSender*> Senders;
  std::vector<IKoCamRecorder*> Recorders;
};

// A discovery thread double: ends once its gate opens (when it has one) or
// it is stopped; a stopped double fails. URL, Models and Devices are what a
// URL-table probe reports.
class TDiscoveryDouble : public TKoBaseThread {
public:
  TDiscoveryDouble(bool Outcome, const std::atomic<bool>* Gate)
      : TKoBaseThread(true), FOutcome(Outcome), FGate(Gate) {}
  std::atomic<bool> FTResult{false};
  std::atomic<bool> Aborted{false};
  std::string URL = "http://10.1.1.1/video.cgi", Models = "Zap";
  TKoCameraTypes Devices{koctAxis, koctVivotek};
  void Abort() override {
    Aborted.store(true);
    TKoBaseThread::Abort();
  }
  static TDiscoveryDouble* Of(TKoBaseThread* T) { return static_cast<TDiscoveryDouble*>(T); }

protected:
  void Execute() override {
    TKoStateFinisher finisher(this);
    IsState.store(kotsRun);
    if (FGate) KoxWaitUntil([this] { return FGate->load() || Terminated(); }, 60000);
    FTResult.store(FOutcome && !Terminated());
  }

private:
  const bool FOutcome;
  const std::atomic<bool>* FGate;
};

}  // namespace kelvora::camtest
