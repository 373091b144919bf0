// Test helper: one camera on a road that plays HTTP and RTSP streams (the
// FFmpeg engine, the GStreamer engine, the camera's own reader), with a view
// of the test's that counts its frames, and what the camera's host hears:
// end statuses, reasons and debug notices (main thread).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "camera/fmxZkoCamera.h"
#include "engines/fmxZkoFFMPEGObject.h"
#include "engines/fmxZkoFFMpeg.h"
#include "engines/fmxZkoGSTObject.h"
#include "engines/fmxZkoGStreamer.h"
#include "ffmpeg_support.h"
#include "net/fmxZkoInet.h"
#include "support/pump.h"

namespace kelvora::test {

struct TCameraFree {
  void operator()(TKoCamera* C) const { C->Free(); }
};

enum class TRoad { FFmpeg, GStreamer, OwnReader };

inline const char* RoadName(TRoad R) {
  switch (R) {
    case TRoad::FFmpeg:
      return "FFmpeg";
    case TRoad::GStreamer:
      return "GStreamer";
    case TRoad::OwnReader:
      return "OwnReader";
  }
  return "";
}

inline std::string RoadParamName(const ::testing::TestParamInfo<TRoad>& Info) { return RoadName(Info.param); }

// TView: a camera view with an atomic Frames count.
template <class TView>
class CameraRoadThreads : public ::testing::TestWithParam<TRoad> {
protected:
  void SetUp() override {
    const TRoad road = GetParam();
    if (road == TRoad::FFmpeg) {
      if (!IsSupportedFFmpeg()) GTEST_SKIP() << "FFmpeg is not installed: " << libFFMPEG_dynamic_dll_error;
      ffm::fmxZkoFFMPEGObject_Startup();
    }
    if (road == TRoad::GStreamer) {
      if (!gst::IsSupportedGStreamer()) GTEST_SKIP() << "GStreamer is not installed";
      gst::fmxZkoGSTObject_Startup();
    }
    KoInetResetForTests();
    NewCamera();
  }
  void TearDown() override { FreeCamera(); }

  void NewCamera() {
    FreeCamera();
    Camera.reset(new TKoCamera(nullptr));
    TKoCamera* cam = Camera.get();
    Ends.clear();
    Reasons.clear();
    Notices.clear();
    View.Frames = 0;
    cam->OnEndVideoStream = [this](TObject*, Integer Status) {
      Ends.push_back(Status);
      Reasons.push_back(Camera->LastError());
    };
    cam->SetDebugDataRead([this](TObject*, Int64, const std::string& Text) { Notices.push_back(Text); });
    cam->FFMpegProperty()->SetUseFFMpeg(GetParam() == TRoad::FFmpeg);
    cam->GStreamerProperty()->SetUseGStreamer(GetParam() == TRoad::GStreamer);
    cam->SetFramePerSec(25);
    cam->RegisterCamView(&View);
  }
  void FreeCamera() {
    if (!Camera) return;
    Camera->Abort();
    Camera->WaitForVideo();
    Camera->SetDebugDataRead(nullptr);
    Camera->UnRegisterCamView(&View);
    Camera.reset();
  }

  void Play(const std::string& URL, TKoVideoFormat Format = kovfMJPEG) {
    Camera->SetVideoFormat(Format);
    Camera->SetDeviceType(URL.rfind("rtsp://", 0) == 0 ? kodtRTSP : kodtHTTP);
    Camera->SetURL(URL);
    Camera->PlayVideoStream();
  }
  // N frames arrived (false as soon as the source ended without them).
  bool Frames(int N = 3) {
    PumpUntil([&] { return View.Frames.load() >= N || !Ends.empty(); }, std::chrono::seconds(60));
    return View.Frames.load() >= N;
  }
  bool Ended() {
    return PumpUntil([&] { return !Ends.empty(); }, std::chrono::seconds(60));
  }
  std::string Told() const {
    std::string all;
    for (const std::string& r : Reasons) all += r + "\n";
    for (const std::string& n : Notices) all += n + "\n";
    return all;
  }

  std::unique_ptr<TKoCamera, TCameraFree> Camera;
  TView View;
  std::vector<Integer> Ends;
  std::vector<std::string> Reasons, Notices;
};

}  // namespace kelvora::test
