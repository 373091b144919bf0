// The file player the camera component creates for its file source. It plays
// through the FFmpeg engine when FFmpeg is usable and the camera's FFmpeg
// settings ask for it (frames on the player thread, sound to the camera
// sound), else through a graph of our GStreamer layer: uridecodebin renders
// the file, the sample grabber takes its video as BGRx frames on GStreamer's
// streaming thread, and each audio stream gets its own renderer (volume and
// balance) ending in the audio sink of KoxPlayerGraphOptions.
// Threads: the camera's calls and the properties on the main thread; the play
// on the player thread; graph frames on GStreamer's streaming thread.
// Lock order: FCriticalSection (frame hand-off), then FAudioLock.
// Not carried over from the DirectShow original: COM and hInit, the
// renderer's class id test, the video window, bottom-up rows.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "camera/fmxZkoCamEngines.h"
#include "rtl/Mutex.h"
#include "windows/fmxZkoCustomPlayer.h"
#include "windows/fmxZkoDSGrabber.h"

typedef struct _GstPad GstPad;

namespace kelvora {

// How graph-road players render: the audio sink ending each audio stream
// (gst-launch form), and whether the file plays at its own pace (false: as
// fast as it decodes). Main thread; read when a graph is built.
struct TKoPlayerGraphOptions {
  std::string AudioSink = "autoaudiosink";
  bool Paced = true;
};
TKoPlayerGraphOptions& KoxPlayerGraphOptions();

class TKoPlayer : public TKoCustomPlayer {
public:
  TKoPlayer(bool CreateSuspended, TKoCamera* ACamera, const std::string& AFromFileName);
  ~TKoPlayer() override;

  // ---- IKoPlayer ----
  void SetVideoResolution(TKoVideoResolution Value) override;
  void SetFramePerSec(Double Value) override;
  void CreateVideoDevice() override;
  void DestroyVideoDevice() override;
  bool IsVideoPlaying() override;
  bool SetFlipHorizontallyFlipVertically(bool FlipHorizontally, bool FlipVertically) override;
  void SetBrightness(Integer) override {}
  void SetContrast(Integer) override {}

  // ---- player ----
  Integer GetBalance() override;
  void SetBalance(Integer Value) override;
  void SetVolume(Integer Value) override;
  Integer GetVolume() override;
  Double GetVideoLength() override;
  void SetVideoPosition(Double Value) override;
  Double GetVideoPosition() override;
  void SetVideoSpeed(Double Value) override;
  Double GetVideoSpeed() override;
  Integer VideoWidth() override;
  Integer VideoHeight() override;
  Integer GetSoundStreamsCount() override;
  Integer GetVolumeSoundStream(Integer Index) override;
  void SetSoundStream(Integer Index) override;
  void EnabledSoundStream(Integer Index, bool Enable) override;
  void EnabledAllSoundStream(bool Enable) override;

  // The road taken.
  bool IsFFmpegRoad() const { return static_cast<bool>(ffMPEG); }
  bool HasMediaControl() const { return FMediaControl.load(); }
  TKoxFFMPEG* Engine() const { return ffMPEG.get(); }
  // The gain the renderer of stream Index applies now (1.0 full, 0 silent);
  // -1 without such a renderer.
  Double RendererGain(Integer Index);
  // Frames handed to the camera since creation.
  std::atomic<Int64> FramesDelivered{0};

  // Called by uridecodebin for each stream it found (streaming thread).
  void PadAdded(GstPad* Pad);

protected:
  void PlayVideoStream() override;
  void AbortPlayback() override;

private:
  struct TAudioRenderer {
    GstElement* Bin = nullptr;
    GstElement* Volume = nullptr;
    GstElement* Panorama = nullptr;  // nil when audiopanorama is missing
    Integer Level = 0;               // hundredths of a decibel
  };

  void InitMediaControl();
  void DoneMediaControl();
  void RunMediaControl();
  // Plays the file through FFmpeg; why it could not ("" when it played or
  // was stopped).
  std::string RunFFMPEG();
  void ffMPEG_ChangeState(TKoFFMState State);
  void ffMPEG_NewImage(TKoxBitmap* Bmp);
  HRESULT SampleCB(const TKoMediaSample& Sample);
  // The renderer's level, applied to its element (under FAudioLock).
  void ApplyLevel(TAudioRenderer& R, Integer Level);
  // FVolume to the chosen stream (the others muted), or to every stream.
  void ApplyVolume();
  void SetGraphState(int State);
  bool GraphRunning();

  std::unique_ptr<TKoxFFMPEG> ffMPEG;
  std::atomic<bool> FIsFFmpegRunning{false}, FIsMediaControlRunning{false};
  // The graph: built and torn down on the main thread.
  std::unique_ptr<TKoFilterGraph> GraphBuilder;
  std::unique_ptr<TKoSampleGrabber> FilterSampleGrabber;
  GstElement* FSource = nullptr;
  GstElement* FConvert = nullptr;
  std::atomic<bool> FMediaControl{false};
  std::atomic<bool> FTearingDown{false};  // DoneMediaControl under way
  std::atomic<bool> FVolumeSet{false};    // SetVolume was called
  // Why the graph could not be built: written by CreateVideoDevice before
  // the thread starts, read by the thread.
  std::string FGraphFailure;
  std::atomic<bool> FCallbackAttached{false};
  std::atomic<Double> FRate{1.0};
  std::atomic<Integer> FBalance{0};  // the renderers' balance, -10000..0
  std::atomic<Integer> FWidth{0}, FHeight{0};
  std::string FAudioSink;  // the sink description the graph was built with
  TKoxMutex FAudioLock;
  std::vector<TAudioRenderer> FAudioRenderers KOX_GUARDED_BY(FAudioLock);
};

// Registers the player's creator with the camera; and removes it.
void fmxZkoWinPlayer_Startup();
void fmxZkoWinPlayer_Shutdown();

}  // namespace kelvora
