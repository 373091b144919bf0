// Example 8: sound. A WAV file played on the sound card, and the microphone
// shown on a level meter. TKoMicrophone is the package's audio source: it
// reads a capture device or, as SourceType kosstWav, a WAV file; an audio
// source bound to a TKoAudioPlayer is heard.
//
//   example_audio [WAV] [MS]
//
// Without WAV the program writes a two-second 440 Hz tone with the package's
// WAV writer and plays that. Both use the system's default sound devices.
// With MS the program quits once the WAV has played and the microphone heard
// a sound (exit status 0; a microphone near the speakers hears the WAV), or
// after MS milliseconds (exit status 1). Played means heard: the player's
// position on the device (GetPosition, in samples) has reached the file's
// length. Without any sound device (neither output nor microphone opens) it
// says why and ends at once (exit status 1). The WAV source's OnCloseWavFile comes well before that, once the
// file has been read and its last chunk handed to the player.
#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QTemporaryFile>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <numbers>
#include <string>

#include "audio/fmxZkoAudioFuncs.h"        // GetSoundLevel_S16: the peak of PCM samples
#include "audio/fmxZkoAudioPlayer.h"       // TKoAudioPlayer: plays on an output device
#include "audio/fmxZkoMicrophone.h"        // TKoMicrophone: a capture device or a WAV file
#include "audio/fmxZkoMicrophoneViewer.h"  // TKoMicrophoneView: a level meter
#include "audio/fmxZkoWavFile.h"           // SaveSound: writes a WAV file
#include "example_support.h"
#include "fmx/qt/FmxQt.h"

using namespace kelvora;

// A meter under a caption, bound to a source: it shows the level of every chunk.
TKoMicrophoneView* AddMeter(QWidget* Window, QVBoxLayout* Layout, const char* Caption,
                            TKoAudioSource* Source) {
  Layout->addWidget(new QLabel(Caption));
  auto* meter = new TKoMicrophoneView(nullptr);
  meter->SetOrientation(kompoHorizontal);
  meter->SetAudioSource(Source);
  KoxEmbedControl(meter, Window);
  Layout->addWidget(KoxNativeWidget(meter), 1);
  return meter;
}

int main(int argc, char** argv) {
  example::DrawOffScreenWithoutDisplay(argc, argv);
  QApplication app(argc, argv);
  const char* usage = "usage: example_audio [WAV] [MS]";
  std::string wavFile;
  int quitAfter = -1;
  for (int i = 1; i < argc; ++i) {
    // Digits are MS (refused when too large for a time); anything else names the WAV.
    if (std::string(argv[i]).find_first_not_of("0123456789") != std::string::npos)
      wavFile = argv[i];
    else if (!example::ReadMilliseconds(argv[0], usage, argv[i], quitAfter))
      return 2;
  }
  QTemporaryFile tone(QDir::temp().filePath("kelvora-tone-XXXXXX.wav"));  // removed at the end
  if (wavFile.empty() && tone.open()) {
    // 2 s of 440 Hz at half scale, 16-bit mono at 22050 Hz.
    wavFile = tone.fileName().toStdString();
    TFileStream file(wavFile, fmCreate);
    SaveSound(&file, 44100, 22050, 16, 1, [](int16_t, Integer I, void* Data) {
      *static_cast<int16_t*>(Data) = int16_t(16000 * std::sin(2 * std::numbers::pi * 440 * I / 22050.0));
    });
  }

  // The output: every source bound to it is mixed onto the default device.
  auto* speaker = new TKoAudioPlayer(nullptr);
  speaker->SetActive(true);
  // A device that does not open leaves the player inactive, with the reason.
  if (!speaker->Active()) std::fprintf(stderr, "no sound output: %s\n", speaker->LastError().c_str());

  // The WAV source sends the file in one-second chunks, paced by a timer.
  auto* wav = new TKoMicrophone(nullptr);
  wav->SetSourceType(kosstWav);
  wav->SetWavFileName(wavFile);
  wav->SetAudioOutput(speaker);
  // Main thread, once the file has been read: the samples it held.
  Int64 wavSamples = -1;
  wav->OnCloseWavFile = [&](TObject*, Integer, Integer SampleCount) { wavSamples = SampleCount; };
  // The device's position in the WAV's samples: the source delivers with an
  // empty GUID, audio index 0; -1 while the player has no device.
  const auto wavPlayed = [&] { return speaker->GetPosition(TGUID{}, 0); };
  wav->SetActive(true);
  if (!wav->Active()) std::fprintf(stderr, "the WAV file did not open: %s\n", wav->LastError().c_str());

  // The microphone: 16-bit samples, handed to OnGetAudio on the source's data
  // thread (no controls there). Its silence gate holds back chunks quieter
  // than SoundMinLevel after the first two. mic->SetAudioOutput(speaker)
  // would play it too; mind the feedback.
  auto* mic = new TKoMicrophone(nullptr);
  mic->SetSamplesPerSec(kosps22050);
  mic->SetBitsPerSample(kobps16);
  std::atomic<int> loudest{0};  // peak heard, 0..128
  mic->SetOnGetAudio([&loudest](TObject*, TMemoryStream* Chunk, Integer& Size, Word, Int64&, Cardinal&,
                                Integer&, TKoBitsPerSample&, Integer&) {
    const int peak = GetSoundLevel_S16(Chunk->Memory(), Size / 2);
    if (peak > loudest.load()) loudest = peak;
  });
  mic->SetActive(true);
  if (!mic->Active()) std::fprintf(stderr, "the microphone did not open: %s\n", mic->LastError().c_str());

  QWidget window;
  window.setWindowTitle("Kelvora: sound");
  auto* layout = new QVBoxLayout(&window);
  TKoMicrophoneView* wavMeter = AddMeter(&window, layout, "WAV file:", wav);
  TKoMicrophoneView* micMeter = AddMeter(&window, layout, "Microphone:", mic);
  window.resize(400, 160);
  window.show();

  int status = 0;
  // No sound device at all (no sound card, no sound server): nothing can be
  // played or heard, so the program ends with the reasons given above
  // instead of showing two still meters.
  const bool noDevice = !speaker->Active() && !mic->Active();
  if (noDevice) {
    std::fputs("no sound device opened: nothing to play or hear\n", stderr);
    status = 1;
  } else if (quitAfter >= 0) {
    status = 1;
    QTimer::singleShot(quitAfter, &app, &QApplication::quit);
    auto* poll = new QTimer(&app);
    QObject::connect(poll, &QTimer::timeout, [&] {
      if (wavSamples < 0 || wavPlayed() < wavSamples || loudest.load() < 16) return;
      status = 0;
      app.quit();
    });
    poll->start(50);
  }
  if (!noDevice) app.exec();
  const Int64 played = wavPlayed();
  if (wavSamples >= 0 && played >= wavSamples)
    std::printf("the WAV file played to its end (%lld samples)\n", (long long)wavSamples);
  else
    std::printf("the WAV file did not play to its end (%lld samples played)\n",
                (long long)std::max<Int64>(played, 0));
  std::printf("the loudest sound the microphone heard: %d of 128\n", loudest.load());

  // Sources first (their data threads stop), then the meters and the output.
  mic->Free();
  wav->Free();
  wavMeter->Free();
  micMeter->Free();
  speaker->Free();
  return status;
}
