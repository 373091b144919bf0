// The camera's stream threads: the HTTP reader (its own MJPEG reader or the
// FFmpeg engine), the RTSP handshake (or FFmpeg), and the MJPEG file player.
// The camera creates one per start, suspended, with its end handler; each
// frees itself when it ends and the camera learns the end on the main thread.
//
// Abort may come from the main thread at any time: it sets the thread's own
// flags (atomic), raises the abort signal of its connection and terminates it,
// which cuts short every wait of the body (connect, send, read, a pause).
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "camera/fmxZkoCamEngines.h"
#include "camera/fmxZkoCamera.h"
#include "foundation/fmxZkoType_Threads.h"
#include "net/fmxZkoInetTypes.h"
#include "rtl/Mutex.h"
#include "rtl/Streams.h"

namespace kelvora {

// The seventh decode error when each came within 60000 ms of the one before
// asks the HTTP reader to reconnect. Times are the caller's clock (ms).
class TKoDecodeErrorCounter {
public:
  // One decode error at Now; True when the reader should reconnect.
  bool Add(Int64 Now);
  void Reset() {
    FCount = 0;
    FLast = 0;
    FAny = false;
  }
  Integer Count() const { return FCount; }

private:
  Integer FCount = 0;
  Int64 FLast = 0;
  bool FAny = false;
};

// The clock of the HTTP reader's decode-error window: KoxGetTickCount unless
// a test put another in (nil restores it). Any thread.
void KoxSetDecodeErrorClock(Int64 (*AClock)());

// Where the first complete image of Data[From..Size) lies: the first start
// marker FF D8 from From, walked through its segments to its end marker FF D9
// (an EXIF thumbnail's does not end it; a damaged image ends at the first
// FF D9 after its start). True with Start at the FF D8 and Length through the
// FF D9.
bool KoxGetFirstJpegSize(const Byte* Data, int64_t Size, int64_t From, int64_t& Start, int64_t& Length);

// Statuses of the HTTP reader: what it reads, what ends the stream.
enum class TKoStreamStatusAction { Read, Login, ProxyLogin, End };

// Why a stream thread failed: written on its thread, read by the camera once
// the thread has ended; "" when no road said.
class TKoStreamFailure {
public:
  void Set(const std::string& Reason) {
    TKoxMutexLock lock(FLock);
    FReason = Reason;
  }
  std::string Get() const {
    TKoxMutexLock lock(FLock);
    return FReason;
  }

private:
  mutable TKoxMutex FLock;
  std::string FReason KOX_GUARDED_BY(FLock);
};
TKoStreamStatusAction KoxStreamStatusAction(Cardinal Status);

// Why no connection to Host:Port was made, from the socket error of the
// attempt (a Winsock number, 0 unknown): "unknown host" when the name has no
// address. Host is a name, an IPv4 address or an IPv6 literal ("[::1]").
std::string KoxConnectFailureText(const std::string& Host, Word Port, Integer WinsockError);
// The same found out by trying, for a road whose library does not say: a
// look-up of Host, then one connect to Port within TimeOutMs (closed at
// once). Empty when the port takes connections.
std::string KoxDiagnoseConnection(const std::string& Host, Word Port, Integer TimeOutMs);

class TKoCamThreadWithFFMPEG : public TKoStageThread {
public:
  TKoCamThreadWithFFMPEG(TKoCamera* ACamera, const std::string& AAgent, const std::string& AURL,
                         Word AHTTPPort, Word ARTSPPort, const std::string& AUserName,
                         const std::string& APassword, TKoCamProgressEvent AOnProgress, Double AFramePerSec);
  ~TKoCamThreadWithFFMPEG() override;

  // Pause := Round(1000 / the clamped rate); from the next pause on.
  void SetFramePerSec(Double Value);
  Integer Pause() const { return FPause.load(); }
  void Abort() override;
  // The camera's Abort: the end is reported as a success.
  void AbortBySource();

  // Success: the stream delivered data, or it was stopped by its camera.
  bool Result() const { return FAbortedBySource.load() || FResult.load(); }
  // Why the stream failed ("" when no road said); read when it has ended.
  std::string FailureReason() const;
  bool Aborted() const { return FAbortFlag.load(); }
  Integer TotalBytesRead() const { return FTotalBytes.load(); }
  TKoxFFMPEG* Engine() const { return FEngine.get(); }
  // The debug-data event is set on the camera; the thread only posts.
  void SetDebugDataAssigned(bool Value) { FDebugAssigned = Value; }
  const std::string& URL() const { return FURL; }

protected:
  // The whole stream is one pass: the engine, then (or else) the reader.
  bool Pass() override;
  // A stream thread reports its end through its result: it ends.
  bool PassFailed(const std::string&) override { return false; }
  // Cuts the connection's and the engine's waits short.
  void TerminatedSet() override;
  // The thread's own reader.
  virtual void Run() = 0;
  void RunFFmpeg();
  void PrepareEngineSettings();
  void PrepareRunFFmpeg();
  void CreateFFmpegObject();
  // The reader gives up on its own (an answer that ends the stream): the end
  // counts as aborted, and the thread stops as it would for Abort.
  void GiveUp();
  // Why the stream fails (the camera hands it to its host). Notify: say it
  // in a debug notice too, for a road that has not said it already.
  void Fail(const std::string& Reason, bool Notify);
  // A connection ended on a frame too large, or brought bytes and no frame
  // (Reason says which): true while the stream may connect again (LastError
  // says why meanwhile), false for the last of kKoStreamTries in a row,
  // which fails the stream with Reason.
  bool FailedTry(const std::string& Reason);
  // Whether the thread's own reader may play what the engine could not: a
  // reply the engine cannot read, or a stream that broke off after it
  // opened; never after a failed connection, login or error status.
  virtual bool OwnReaderTakesOver() const { return false; }
  // The connection whose waits Abort cuts short.
  void SetAbortRef(TKoInetAbortRef Ref);
  // A notice for the camera's debug event (main thread): why the stream
  // waits or ends, prefixed with the host (never the URL's credentials).
  void Notice(Int64 Value, const std::string& Text);
  void Progress();
  void DoGetLogin(TObject* Sender, const std::string& ARealm, std::string& AUserName, std::string& APassword,
                  bool& Proceed);
  void ffMPEG_ChangeState(TObject* Sender, TKoFFMState State);
  void ffMPEG_NewImage(TObject* Sender, TKoxBitmap* Bmp);
  bool ffMPEG_ConvertImage(TObject* Sender, Integer Width, Integer Height,
                           const std::function<void(TKoxBitmap*)>& Convert);
  void SetImageEvents();
  void FrameDelivered();

  TKoCamera* const FCamera;
  std::unique_ptr<TKoxFFMPEG> FEngine;
  std::atomic<bool> FFFmpegRunning{false};
  const std::string FAgent;
  const std::string FURL;
  std::string FHostName;  // this thread
  const TKoCamProgressEvent FOnProgress;
  std::atomic<Integer> FTotalBytes{0};
  std::atomic<Integer> FTotalFrames{0};
  std::string FProxy;  // "host:port" of the camera's proxy, empty without
  Word FHTTPPort;
  Word FRTSPPort;
  std::atomic<Integer> FPause{40};
  const Int64 FMaxFrameSize;                   // the camera's, when the stream started
  Integer FFailedTries = 0;                    // this thread: FailedTry's count in a row
  std::string FUserName, FPassword;            // this thread (and the synchronised login)
  TKoxFProxyMode FProxyMode = koxNoProxy;      // set at construction
  std::string FProxyHost;                      // set at construction
  Integer FProxyPort = 0;                      // set at construction
  std::string FProxyUserName, FProxyPassword;  // this thread after construction
  std::atomic<bool> FAbortFlag{false};
  std::atomic<bool> FAbortedBySource{false};
  std::atomic<bool> FResult{false};
  std::atomic<bool> FDebugAssigned{false};
  TKoxMutex FAbortLock;
  TKoInetAbortRef FAbortRef KOX_GUARDED_BY(FAbortLock);
  TKoStreamFailure FFailure;
};

class TKoCamHTTPGetThread : public TKoCamThreadWithFFMPEG {
public:
  TKoCamHTTPGetThread(TKoCamera* ACamera, const std::string& AAgent, const std::string& AURL, Word APort,
                      const std::string& AUserName, const std::string& APassword,
                      TKoCamProgressEvent AOnProgress, Double AFramePerSec, bool ACycleVideoImages);
  void Abort() override;

  std::atomic<Integer> VideoImageIndex{0};
  // Raised on the main thread; assigned before the start.
  TKoxGuardedEvent<TNotifyEvent> OnChangeURLIndex;

protected:
  void Run() override;
  bool OwnReaderTakesOver() const override;

private:
  const bool FCycleVideoImages;
};

// The thread that stands for one playing RTSP video channel: it holds the
// camera and its channel's record and receives nothing (there is no RTP
// receiver); it lives from the channel's PLAY to its TEARDOWN.
class TKoCamRTSPChannelThread : public TKoStageThread {
public:
  TKoCamRTSPChannelThread(TKoCamera* ACamera, const TKoxChannelRTSP& AChannel);
  void SetFramePerSec(Double) {}
  const TKoxChannelRTSP& Channel() const { return FChannel; }
  TKoCamera* Camera() const { return FCamera; }

protected:
  bool Pass() override { return false; }

private:
  TKoCamera* const FCamera;
  const TKoxChannelRTSP FChannel;
};

class TKoCamRTSPGetThread : public TKoCamThreadWithFFMPEG {
public:
  TKoCamRTSPGetThread(TKoCamera* ACamera, const std::string& AAgent, const std::string& AURL, Word APort,
                      const std::string& AUserName, const std::string& APassword,
                      TKoCamProgressEvent AOnProgress, Double AFramePerSec);
  ~TKoCamRTSPGetThread() override;

  // The local ports offered in SETUP and which video and audio channel (by
  // their order in the description) is played. The ports stay 0, and with
  // them no channel is set up, until an RTP receiver gives them; set before
  // the start.
  void SetClientPorts(Integer Video, Integer Audio) {
    FVideoClientPort = Video;
    FAudioClientPort = Audio;
  }
  void SetChannels(Integer Video, Integer Audio) {
    FVideoChannel = Video;
    FAudioChannel = Audio;
  }
  // The channel thread exists (any thread).
  bool ChannelPlaying() const { return FChannelPlaying.load(); }

protected:
  void Run() override;

private:
  // PLAY of channel Index; a video channel gets its channel thread. The
  // channel is marked playing on success; on failure it is torn down.
  bool StartRTSPServer(PInet Handle, Integer Index, TKoRTSPTypeMedia Media);
  // TEARDOWN of channel Index; a video channel's thread is stopped and freed.
  void StopRTSPServer(PInet Handle, Integer Index, TKoRTSPTypeMedia Media);

  Integer FVideoClientPort = 0, FAudioClientPort = 0;  // set before the start
  Integer FVideoChannel = 0, FAudioChannel = 0;        // set before the start
  TKoCamRTSPChannelThread* FChannelThread = nullptr;   // this thread; owned while it plays
  std::atomic<bool> FChannelPlaying{false};
};

// Feeds a file of concatenated JPEG images into the camera's pipeline in file
// mode, a first image's size at a time, Round(800 / rate) ms apart; ends when
// the decoding stage has used up the file's data.
class TKoMJPEGMedia : public TKoStageThread {
public:
  TKoMJPEGMedia(TKoCamera* ACamera, bool CreateSuspended);
  void Abort() override;
  void AbortBySource();

  std::string FileName;  // set before the start
  std::atomic<Double> FramePerSec{25};
  TNotifyEvent OnStartVideoFile;  // set before the start; run on the main thread
  bool Result() const { return FAbortedBySource.load() || FResult.load(); }
  // Why the file failed ("" when it did not); read when the thread has ended.
  std::string FailureReason() const;
  // The pause between pieces: Round(800 / rate) ms.
  Integer Pause() const { return KoxPauseForRate(FramePerSec.load(), 800); }
  // The debug-data event is set on the camera; the thread posts each piece's
  // size with the file name.
  void SetDebugDataAssigned(bool Value) { FDebugAssigned = Value; }

protected:
  // The whole file is one pass.
  bool Pass() override;
  bool PassFailed(const std::string&) override;

private:
  void PlayFile(TStream* Stream);
  void Fail(const std::string& Reason);
  TKoCamera* const FCamera;
  TKoStreamFailure FFailure;
  std::atomic<bool> FAbortFlag{false};
  std::atomic<bool> FAbortedBySource{false};
  std::atomic<bool> FResult{false};
  std::atomic<bool> FDebugAssigned{false};
  // Set by the pipeline's end-of-file callback, which may outlive the thread.
  std::shared_ptr<std::atomic<bool>> FDecodeDone = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace kelvora
