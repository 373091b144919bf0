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
  bool ToldPlaying = false;  // Playing raised for this Play
};

TMediaPlayer::TMediaPlayer() : FImpl(std::make_unique<TImpl>()) {
  QMediaPlayer* player = &FImpl->Player;
#if KELVORA_QT_MAJOR >= 6
  player->setAudioOutput(&FImpl->Audio);
  player->setVideoOutput(&FImpl->Sink);
#else
  player->setVideoOutput(&FImpl->Surface);
  // Qt 5 tells the position once a second by default: a play would count as
  // begun only then.
  player->setNotifyInterval(100);
#endif
  // The handler may reset OnEvent: it runs from a copy.
  const auto tell = [this](TMediaEvent Event) {
    if (const auto handler = OnEvent) handler(Event);
  };
  // Qt's signals come on the player's (main) thread.
  QObject::connect(player, &QMediaPlayer::mediaStatusChanged, player,
                   [this, tell](QMediaPlayer::MediaStatus Status) {
                     if (Status != QMediaPlayer::EndOfMedia) return;
                     FImpl->ToldPlaying = false;
                     tell(TMediaEvent::Ended);
                   });
  // The state reads playing as soon as play is asked for, also for media that
  // then fails: a position that moves says that it really plays.
  QObject::connect(player, &QMediaPlayer::positionChanged, player, [this, tell](qint64 Position) {
    if (Position <= 0 || FImpl->ToldPlaying || State() != TMediaState::Playing) return;
    FImpl->ToldPlaying = true;
    tell(TMediaEvent::Playing);
  });
#if KELVORA_QT_MAJOR >= 6
  QObject::connect(player, &QMediaPlayer::errorOccurred, player,
                   [tell](QMediaPlayer::Error, const QString&) { tell(TMediaEvent::Failed); });
#else
  QObject::connect(player, QOverload<QMediaPlayer::Error>::of(&QMediaPlayer::error), player,
                   [tell](QMediaPlayer::Error) { tell(TMediaEvent::Failed); });
#endif
}

TMediaPlayer::~TMediaPlayer() {
  OnEvent = nullptr;
  FImpl->Player.stop();
}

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
  FImpl->ToldPlaying = false;
  if (FImpl->HasMedia) FImpl->Player.play();
}

void TMediaPlayer::Stop() {
  FImpl->ToldPlaying = false;
  FImpl->Player.stop();
}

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

bool TMediaPlayer::Available() const { return FImpl->Player.isAvailable(); }

}  // namespace kelvora
