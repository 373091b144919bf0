/*
 * Feeds a camera with frames from the framework's video capture devices. The worker thread in
 * Execute only waits for run and stop requests and passes them to the main thread, where
 * PlayVideoStream and Stop drive the device. Captured frames arrive in SampleBufferReady, which
 * converts them and has the camera draw them. FCriticalSection keeps frame handling apart from
 * stopping, switching or dropping the device, and FAborting turns frames away during a stop. The
 * device list must be filled by CreateVideoDeviceList before SetVideoDevice can select from it.
 */
#include "windows/fmxZkoWebCameraFM.h"

#include <cmath>
#include <cstring>
#include <thread>
#include <vector>

#include "camera/fmxZkoCamera.h"
#include "fmx/Media.h"
#include "windows/fmxZkoWinWebCamera.h"

namespace kelvora::webcamfm {

namespace {
struct TDeviceEntry {
  std::string Name, Id;
};
// The video devices of the framework's manager, in its order (main thread).
std::vector<TDeviceEntry>& VideoDevices() {
  static std::vector<TDeviceEntry> devices;
  return devices;
}
}  // namespace

TKoWebCam::TKoWebCam(bool CreateSuspended) : TKoCustomWebCam(CreateSuspended) {
  FEvent = std::make_unique<TEvent>(false, false);
  // Event is a plain pointer to what FEvent owns; Execute waits on it and leaves its loop once it
  // is null.
  Event = FEvent.get();
}

TKoWebCam::~TKoWebCam() {
  // The worker first: a device request it still carries out must find the
  // device there.
  TerminateAndWait();
  DestroyVideoDevice();
  TThread::RemoveQueuedEvents(this);
  Event = nullptr;
}

Integer TKoWebCam::GetVideoDeviceCount() { return static_cast<Integer>(VideoDevices().size()); }

std::string TKoWebCam::GetVideoDeviceList(Integer Index) {
  return Index >= 0 && Index < GetVideoDeviceCount() ? VideoDevices()[size_t(Index)].Name : std::string();
}

std::string TKoWebCam::GetVideoDeviceIdList(Integer Index) {
  return Index >= 0 && Index < GetVideoDeviceCount() ? VideoDevices()[size_t(Index)].Id : std::string();
}

void TKoWebCam::FillVideoDeviceList(TStrings* List) {
  for (const TDeviceEntry& d : VideoDevices()) List->Add(d.Name);
}

// Caps the index at the last device: 5 with two devices becomes 1, and an empty list gives -1.
// This stores the number only; SetVideoDevice is what attaches a device.
void TKoWebCam::SetVideoDeviceIndex(Integer Value) {
  FVideoDeviceIndex = std::min(Value, GetVideoDeviceCount() - 1);
}

void TKoWebCam::CreateVideoDeviceList() {
  // Indexes refer to the list being discarded, so the selection is reset with it.
  FVideoDeviceIndex = -1;
  VideoDevices().clear();
  TCaptureDeviceManager& m = TCaptureDeviceManager::Current();
  for (int i = 0; i < m.Count(); ++i)
    if (TCaptureDevice* d = m.Devices(i); d && d->MediaType() == TMediaType::Video)
      VideoDevices().push_back({d->Name(), d->Id()});
}

void TKoWebCam::SetVideoDevice(Integer I) {
  if (I < 0 || I >= GetVideoDeviceCount()) return;
  const bool wasCapturing = FDevice && FDevice->State() == TCaptureDeviceState::Capturing;
  if (wasCapturing) FDevice->StopCapture();
  TCaptureDeviceManager& m = TCaptureDeviceManager::Current();
  TVideoCaptureDevice* found = nullptr;
  for (int i = 0, n = 0; i < m.Count() && !found; ++i)
    if (auto* v = dynamic_cast<TVideoCaptureDevice*>(m.Devices(i)))
      if (n++ == I) found = v;
  if (!found) return;
  {
    TKoxSafeLock lock(FCriticalSection);
    // The handler captures this object, so it is taken off the old device before the pointer moves
    // on; otherwise two devices would deliver frames here.
    if (FDevice && FDevice != found) FDevice->OnSampleBufferReady = nullptr;
    FDevice = found;
    FDevice->OnSampleBufferReady = [this](const TCaptureFrame& Frame) { SampleBufferReady(Frame); };
  }
  FVideoDeviceIndex = I;
  if (wasCapturing) FDevice->StartCapture();
}

void TKoWebCam::DestroyVideoDevice() {
  // Nothing is selected or attached, so a repeated call raises no second end event.
  if (FVideoDeviceIndex.load() == -1 && !FDevice) return;
  TKoxSafeLock lock(FCriticalSection);
  if (FDevice) {
    if (FDevice->State() == TCaptureDeviceState::Capturing) FDevice->StopCapture();
    if (TKoCamera* camera = KoCamera.load()) FEndVideoStream.Raise(static_cast<TObject*>(camera), 0);
    // The device belongs to the framework's manager and outlives this pointer, so the handler must
    // go before FDevice is cleared or it could call into a destroyed object.
    FDevice->OnSampleBufferReady = nullptr;
  }
  FVideoDeviceIndex = -1;
  FDevice = nullptr;
}

bool TKoWebCam::IsVideoPlaying() { return FDevice && FDevice->State() == TCaptureDeviceState::Capturing; }

void TKoWebCam::PlayVideoStream() {
  TKoCamera* camera = KoCamera.load();
  if (!FDevice || FAborting.load()) {
    if (camera) camera->CallClearLastFrame();
    return;
  }
  // The order matters to listeners: this event comes before capture starts, and the begin call and
  // the start event follow it.
  if (camera) FBeginDoneVideo.Raise(static_cast<TObject*>(camera));
  FDevice->StartCapture();
  if (camera) {
    camera->CallBeginVideoStream();
    FStartVideoStream.Raise(static_cast<TObject*>(camera));
  }
}

void TKoWebCam::Stop() {
  // A stop already under way makes this one return, so a handler that calls Stop again from the
  // end event does not repeat it.
  if (FAborting.load()) return;
  TKoxSafeLock lock(FCriticalSection);
  FAborting = true;
  if (FDevice) {
    FDevice->StopCapture();
    if (TKoCamera* camera = KoCamera.load()) FEndVideoStream.Raise(static_cast<TObject*>(camera), 0);
    ViewerDoneVideo();
  }
  FAborting = false;
}

void TKoWebCam::ViewerDoneVideo() {
  if (TKoCamera* camera = KoCamera.load()) camera->CallDoneVideoStream(0);
}

void TKoWebCam::SetFramePerSec(Double Value) {
  // Rates within 0.00001 of each other count as equal. The value is only stored here; the device
  // is not told.
  if (std::fabs(FFramePerSec.load() - Value) <= 0.00001) return;
  FFramePerSec = Value;
}

void TKoWebCam::SetVideoResolution(TKoVideoResolution Value) {
  // Without a device the wish is not remembered, so the resolution has to be set after
  // SetVideoDevice.
  if (Value == FVideoResolution.load() || !FDevice) return;
  // The device's scale runs against the picture size: 0 for the largest of these, 3 for the
  // smallest. Any other resolution leaves both the device and the stored value as they were.
  int quality;
  switch (Value) {
    case ko160_120:
      quality = 3;
      break;
    case ko320_240:
      quality = 2;
      break;
    case ko640_480:
      quality = 1;
      break;
    case ko1024_768:
      quality = 0;
      break;
    default:
      return;
  }
  FDevice->SetQuality(quality);
  FVideoResolution = Value;
}

void TKoWebCam::SetQuality(TKoQualityType Value) {
  if (FDevice) FDevice->SetQuality(Value == qtStandard ? 1 : Value == qtFavorMotion ? 2 : 3);
}

void TKoWebCam::SetFocusType(TKoCamFocus Value) {
  TKoCustomWebCam::SetFocusType(Value);
  // The enum's number goes to the device as it is, so the order of TKoCamFocus has to agree with
  // the device's focus modes.
  if (FDevice) FDevice->SetFocusMode(static_cast<int>(Value));
}

// The framework's device is presented as having a single mode, number 0, which is the only one
// SetCamVideoMode accepts.
Integer TKoWebCam::GetCamVideoModeCount() { return FDevice ? 1 : 0; }

Integer TKoWebCam::GetCamVideoModeIndex() { return FDevice ? 0 : -1; }

bool TKoWebCam::SetCamVideoMode(Integer Index) { return FDevice && Index == 0; }

void TKoWebCam::SampleBufferReady(const TCaptureFrame& Frame) {
  // The section is tried, not waited for: Stop holds it while it calls StopCapture, and a frame
  // waiting here could hold up that stop. Such a frame is counted as dropped. The test for entry
  // comes last, so the early return never leaves the section held.
  if (FAborting.load() || KoxApplicationTerminating() || !FCriticalSection.TryEnter_()) {
    ++FramesDropped;
    return;
  }
  // The frame size is the framework's to tell: checked against its bytes by
  // the conversion, rows repacked when they carry padding.
  const bool ok = Frame.Data && Frame.Width > 0 && Frame.Height > 0 && Frame.Stride >= Frame.Width * 4;
  if (ok) {
    TKoFrameFormat format{"RGB32", Frame.Width, Frame.Height};
    std::vector<uint8_t> packed;
    const uint8_t* data = Frame.Data;
    // The conversion is given tightly packed rows. At a width of 100 and a stride of 448, 400
    // bytes of each row are copied and 48 of padding skipped.
    if (Frame.Stride != Frame.Width * 4) {
      packed.resize(size_t(Frame.Width) * 4 * size_t(Frame.Height));
      for (int32_t y = 0; y < Frame.Height; ++y)
        std::memcpy(packed.data() + size_t(y) * Frame.Width * 4, Frame.Data + int64_t(y) * Frame.Stride,
                    size_t(Frame.Width) * 4);
      data = packed.data();
    }
    TKoCamera* camera = KoCamera.load();
    try {
      if (KoxConvertWebCamFrame(format, data, size_t(Frame.Width) * 4 * size_t(Frame.Height), &Img) ==
          kofrConverted) {
        if (camera) {
          camera->BeforeCamDrawImageFromWebCam();
          camera->CamDrawImage(&Img);
          camera->AfterCamDrawImageFromWebCam();
        }
        ++FramesDrawn;
      } else {
        ++FramesDropped;
      }
    } catch (...) {
      ++FramesDropped;
    }
  } else {
    ++FramesDropped;
  }
  FCriticalSection.Release();
}

void TKoWebCam::Execute() {
  IsState = kotsRun;
  TKoStateFinisher finisher(this);
  while (!Terminated() && Event) {
    // The flags are looked at before waiting, so a request already set is served at once. If both
    // are set, the run goes first and the stop follows on the next pass. A wait that ends in any
    // way but a signal ends the worker.
    if (!vRun.load() && !vStop.load() && Event->WaitFor(INFINITE) != wrSignaled) break;
    if (Terminated()) break;
    // exchange reads and clears the request in one step, so one made while PlayVideoStream runs is
    // kept for the next pass.
    if (vRun.exchange(false)) {
      Synchronize([this] { PlayVideoStream(); });
    } else if (vStop.exchange(false)) {
      Synchronize([this] { Stop(); });
    }
  }
}

}  // namespace kelvora::webcamfm
