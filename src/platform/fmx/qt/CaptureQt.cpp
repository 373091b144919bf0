// Capture devices over Qt Multimedia: Qt 6's QCamera in a capture session
// with a QVideoSink, Qt 5's QCamera with a video surface. Frames become
// 32-bit BGRA images and go to the device's handler on the thread Qt hands
// them on.
#include <QImage>

#include "fmx/Media.h"

#if KELVORA_QT_MAJOR >= 6
#include <QAudioDevice>
#include <QCamera>
#include <QCameraDevice>
#include <QMediaCaptureSession>
#include <QMediaDevices>
#include <QVideoFrame>
#include <QVideoSink>
#else
#include <QAbstractVideoSurface>
#include <QAudioDeviceInfo>
#include <QCamera>
#include <QCameraImageProcessing>
#include <QCameraInfo>
#endif

namespace kelvora {

namespace {

// Runs the handler synchronously on the calling thread. The frame points into bgra, which lives
// only until this function returns, so a handler that needs the pixels later must copy them.
void HandOn(const std::function<void(const TCaptureFrame&)>& Handler, const QImage& Image) {
  if (!Handler || Image.isNull()) return;
  // Both formats already hold 32-bit pixels in B, G, R, A byte order on a little-endian machine,
  // so they go through without a conversion. Other formats are converted into a new image.
  const QImage bgra = Image.format() == QImage::Format_ARGB32 || Image.format() == QImage::Format_RGB32
                          ? Image
                          : Image.convertToFormat(QImage::Format_ARGB32);
  // The last value is the distance in bytes between rows; a reader should step by it and not by a
  // computed width.
  TCaptureFrame f{bgra.constBits(), bgra.width(), bgra.height(), static_cast<int32_t>(bgra.bytesPerLine())};
  Handler(f);
}

// A list entry that identifies an audio input. It keeps its own strings, so it does not depend on
// the Qt object they came from.
class TAudioDevice : public TCaptureDevice {
public:
  TAudioDevice(std::string AName, std::string AId) : FName(std::move(AName)), FId(std::move(AId)) {}
  std::string Name() const override { return FName; }
  std::string Id() const override { return FId; }
  TMediaType MediaType() const override { return TMediaType::Audio; }

private:
  std::string FName, FId;
};

#if KELVORA_QT_MAJOR < 6
// Qt 5 delivers viewfinder frames by calling present on this surface. It borrows the device that
// owns it as a member, so the pointer holds as long as the surface does.
class TFrameSurface : public QAbstractVideoSurface {
public:
  explicit TFrameSurface(TVideoCaptureDevice* ADevice) : FDevice(ADevice) {}
  QList<QVideoFrame::PixelFormat> supportedPixelFormats(
      QAbstractVideoBuffer::HandleType Type) const override {
    // Accepts only frames held in ordinary memory; an empty list tells Qt that frames behind a
    // graphics handle are not supported.
    if (Type != QAbstractVideoBuffer::NoHandle) return {};
    return {QVideoFrame::Format_ARGB32,  QVideoFrame::Format_RGB32, QVideoFrame::Format_YUYV,
            QVideoFrame::Format_YUV420P, QVideoFrame::Format_NV12,  QVideoFrame::Format_Jpeg};
  }
  bool present(const QVideoFrame& Frame) override {
    // The handler is looked up for each frame, so one assigned after capture began is used from
    // the next frame on.
    HandOn(FDevice->OnSampleBufferReady, Frame.image());
    return true;
  }

private:
  TVideoCaptureDevice* FDevice;
};
#endif

// One camera under either Qt version. The constructor keeps just the description, and the QCamera
// is made at the first StartCapture, so listing devices does not open them.
class TQtVideoDevice : public TVideoCaptureDevice {
public:
#if KELVORA_QT_MAJOR >= 6
  explicit TQtVideoDevice(const QCameraDevice& D) : FInfo(D) {}
  std::string Name() const override { return FInfo.description().toStdString(); }
  std::string Id() const override { return FInfo.id().toStdString(); }
  void StartCapture() override {
    // The wiring is done once. Connecting again on a restart would deliver each frame twice.
    if (!FCamera) {
      FCamera = std::make_unique<QCamera>(FInfo);
      FSession.setCamera(FCamera.get());
      FSession.setVideoSink(&FSink);
      QObject::connect(&FSink, &QVideoSink::videoFrameChanged, &FSink,
                       [this](const QVideoFrame& Frame) { HandOn(OnSampleBufferReady, Frame.toImage()); });
    }
    FCamera->start();
  }
  void StopCapture() override {
    // The camera object stays, so a later StartCapture reuses it with its connections.
    if (FCamera) FCamera->stop();
  }
  TCaptureDeviceState State() const override {
    return FCamera && FCamera->isActive() ? TCaptureDeviceState::Capturing : TCaptureDeviceState::Stopped;
  }
  void SetQuality(int) override {}
  void SetFocusMode(int Value) override {
    // Applies to an existing camera, so it has an effect only after the first StartCapture. Zero
    // selects auto focus, any other value manual.
    if (FCamera) FCamera->setFocusMode(Value == 0 ? QCamera::FocusModeAuto : QCamera::FocusModeManual);
  }

private:
  QCameraDevice FInfo;
  QMediaCaptureSession FSession;
  QVideoSink FSink;
  // Declared last and so destroyed first, while the sink and the session it feeds still exist.
  std::unique_ptr<QCamera> FCamera;
#else
  explicit TQtVideoDevice(const QCameraInfo& I) : FInfo(I), FSurface(this) {}
  std::string Name() const override { return FInfo.description().toStdString(); }
  // In Qt 5 deviceName is the system's identifier and description is the readable name.
  std::string Id() const override { return FInfo.deviceName().toStdString(); }
  void StartCapture() override {
    if (!FCamera) {
      FCamera = std::make_unique<QCamera>(FInfo);
      FCamera->setViewfinder(&FSurface);
    }
    FCamera->start();
  }
  void StopCapture() override {
    if (FCamera) FCamera->stop();
  }
  TCaptureDeviceState State() const override {
    return FCamera && FCamera->state() == QCamera::ActiveState ? TCaptureDeviceState::Capturing
                                                               : TCaptureDeviceState::Stopped;
  }
  void SetQuality(int) override {}
  void SetFocusMode(int) override {}

private:
  QCameraInfo FInfo;
  TFrameSurface FSurface;
  // Must stay below FSurface: the camera is then destroyed before the surface it presents to.
  std::unique_ptr<QCamera> FCamera;
#endif
};

}  // namespace

TCaptureDeviceManager& TCaptureDeviceManager::Current() {
  static TCaptureDeviceManager manager;
  // Devices are listed on the first call, not at program start; later calls reuse the list until
  // Refresh.
  if (!manager.FListed) manager.Refresh();
  return manager;
}

// The manager keeps ownership. The pointer is valid until Refresh or SetDevicesForTests replaces
// the list, and an index out of range gives null.
TCaptureDevice* TCaptureDeviceManager::Devices(int Index) const {
  return Index >= 0 && Index < Count() ? FDevices[static_cast<size_t>(Index)].get() : nullptr;
}

void TCaptureDeviceManager::Refresh() {
  // Set even when nothing is found, so a machine without devices is not searched again at each
  // Current call.
  FListed = true;
  // Destroys the old device objects, including one that is capturing; callers must drop their
  // pointers first.
  FDevices.clear();
#if KELVORA_QT_MAJOR >= 6
  for (const QAudioDevice& a : QMediaDevices::audioInputs())
    FDevices.push_back(std::make_unique<TAudioDevice>(a.description().toStdString(), a.id().toStdString()));
  for (const QCameraDevice& c : QMediaDevices::videoInputs())
    FDevices.push_back(std::make_unique<TQtVideoDevice>(c));
#else
  // Qt 5 offers just a name for audio devices, so it serves as the identifier too.
  for (const QAudioDeviceInfo& a : QAudioDeviceInfo::availableDevices(QAudio::AudioInput))
    FDevices.push_back(
        std::make_unique<TAudioDevice>(a.deviceName().toStdString(), a.deviceName().toStdString()));
  for (const QCameraInfo& c : QCameraInfo::availableCameras())
    FDevices.push_back(std::make_unique<TQtVideoDevice>(c));
#endif
}

void TCaptureDeviceManager::SetDevicesForTests(std::vector<std::unique_ptr<TCaptureDevice>> Devices) {
  // An empty list is the way back from test devices to the real ones.
  if (Devices.empty()) {
    Refresh();
    return;
  }
  FListed = true;
  FDevices = std::move(Devices);
}

}  // namespace kelvora
