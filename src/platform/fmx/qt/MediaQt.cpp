// The media player over Qt Multimedia. Qt 6 plays into a QAudioOutput and a
// QVideoSink; Qt 5 into its own volume and a video surface that only takes
// the frames' size. On Debian both play through GStreamer.
#include <QMediaPlayer>
#include <QSize>
#include <QUrl>

#include "fmx/Media.h"

#if KELVORA_QT_MAJOR >= 6
#include <QAudioOutput>
#include <QVideoSink>
#else
#include <QAbstractVideoSurface>
#include <QVideoSurfaceFormat>
#endif

namespace kelvora {

#if KELVORA_QT_MAJOR < 6
namespace {
// Takes every frame and keeps the size of the stream's format.
class TSizeSurface : public QAbstractVideoSurface {
public:
  QList<QVideoFrame::PixelFormat> supportedPixelFormats(
      QAbstractVideoBuffer::HandleType Type) const override {
    if (Type != QAbstractVideoBuffer::NoHandle) return {};
    return {QVideoFrame::Format_RGB32, QVideoFrame::Format_ARGB32, QVideoFrame::Format_BGR32,
            QVideoFrame::Format_YUV420P, QVideoFrame::Format_NV12};
  }
  bool start(const QVideoSurfaceFormat& Format) override {
    Size = Format.frameSize();
    return QAbstractVideoSurface::start(Format);
  }
  bool present(const QVideoFrame& Frame) override {
    if (Frame.size().isValid()) Size = Frame.size();
    return true;
  }
  QSize Size;
};
}  // namespace
#endif

struct TMediaPlayer::TImpl {
  QMediaPlayer Player;
#if KELVORA_QT_MAJOR >= 6
  QAudioOutput Audio;
  QVideoSink Sink;
#else
  TSizeSurface Surface;
#endif
  bool HasMedia = false;
};

TMediaPlayer::TMediaPlayer() : FImpl(std::make_unique<TImpl>()) {
#if KELVORA_QT_MAJOR >= 6
  FImpl->Player.setAudioOutput(&FImpl->Audio);
  FImpl->Player.setVideoOutput(&FImpl->Sink);
#else
  FImpl->Player.setVideoOutput(&FImpl->Surface);
#endif
}

TMediaPlayer::~TMediaPlayer() { FImpl->Player.stop(); }

void TMediaPlayer::SetFileName(const std::string& Value) {
  FFileName = Value;
  const QUrl url = Value.empty() ? QUrl() : QUrl::fromLocalFile(QString::fromStdString(Value));
#if KELVORA_QT_MAJOR >= 6
  FImpl->Player.setSource(url);
#else
  FImpl->Player.setMedia(url);
#endif
  FImpl->HasMedia = !Value.empty();
}

void TMediaPlayer::Play() {
  if (FImpl->HasMedia) FImpl->Player.play();
}

void TMediaPlayer::Stop() { FImpl->Player.stop(); }

TMediaState TMediaPlayer::State() const {
  if (!FImpl->HasMedia || FImpl->Player.error() != QMediaPlayer::NoError) return TMediaState::Unavailable;
#if KELVORA_QT_MAJOR >= 6
  const bool playing = FImpl->Player.playbackState() == QMediaPlayer::PlayingState;
#else
  const bool playing = FImpl->Player.state() == QMediaPlayer::PlayingState;
#endif
  return playing ? TMediaState::Playing : TMediaState::Stopped;
}

TSizeF TMediaPlayer::VideoSize() const {
#if KELVORA_QT_MAJOR >= 6
  const QSize s = FImpl->Sink.videoSize();
#else
  const QSize s = FImpl->Surface.Size;
#endif
  return s.isValid() ? TSizeF(Single(s.width()), Single(s.height())) : TSizeF();
}

Single TMediaPlayer::Volume() const {
#if KELVORA_QT_MAJOR >= 6
  return FImpl->Audio.volume();
#else
  return Single(FImpl->Player.volume()) / 100.0f;
#endif
}

void TMediaPlayer::SetVolume(Single Value) {
  const Single v = Value < 0 ? 0 : Value > 1 ? 1 : Value;
#if KELVORA_QT_MAJOR >= 6
  FImpl->Audio.setVolume(v);
#else
  FImpl->Player.setVolume(qRound(v * 100));
#endif
}

std::string TMediaPlayer::ErrorText() const { return FImpl->Player.errorString().toStdString(); }

}  // namespace kelvora
