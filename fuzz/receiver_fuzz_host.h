// A receiver stand-in for the pipeline's fuzz targets: one view so frames are
// decoded, user data and file events on, posted payloads freed at once.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>

#include "display/fmxZkoMultiThreads.h"
#include "streaming/fmxZkoCmd.h"

namespace kelvora::fuzz {

// Drops every image it is given; what matters is its place in the host's view list, without which
// frames would not be decoded.
class TFuzzView : public IKoCamViewer {
public:
  void ViewerGetImageBMP(TObject*, TKoxBitmap*, const TGUID&, Word, bool) override {}
  bool IsFullScreen() const override { return false; }
};

// Discards all sound and reports volume 0, so audio can be handed over without a device.
class TFuzzPlay : public IKoPlaySound {
public:
  void PlayAudio(const TGUID&, Word, TMemoryStream*, Integer, Int64, Cardinal, Integer, TKoBitsPerSample,
                 Integer, bool, bool) override {}
  void DeleteGUID(const TGUID&, Word) override {}
  void SetMute(bool) override {}
  void ClearBuffer(const TGUID&) override {}
  void SetAudioLatency(Word) override {}
  void SetBufferDuration(Word) override {}
  Word GetOutputVolume() override { return 0; }
  void SetOutputVolume(Word) override {}
};

// The lists, lock, view and player are members handed out by reference or pointer, so the host
// must outlive any pipeline built on it.
class TFuzzHost : public IKoReceiverPipelineHost {
public:
  // Views holds the address of this object's own View, so a copied host would still point at the
  // first one's view.
  TFuzzHost() { Views.Add(&View); }
  TObject* PipelineOwner() override { return &Owner; }
  Cardinal SessionKey() override { return 1; }
  Cardinal GetSessionKey() override { return 1; }
  // The payload is released before the call returns, so the poster must not touch it afterwards.
  // The message number is ignored, and without a deleter nothing is freed.
  void DoPostMessage(uint32_t, intptr_t WParam, intptr_t LParam, TKoPayloadDeleter Deleter) override {
    if (Deleter) Deleter(WParam, LParam);
  }
  TKoCriticalSection& RegistrationLock() override { return Reg; }
  const TList<IKoCamViewer*>& CamViews() override { return Views; }
  const TList<IKoCamSender*>& CamSenders() override { return Senders; }
  const TList<IKoCamRecorder*>& CamRecorders() override { return Recorders; }
  const TList<IKoAudioViewer*>& AudioViewers() override { return AudioViewerList; }
  IKoPlaySound* PlaySound() override { return &Play; }
  IKoAudioOutput* AudioOutput() override { return nullptr; }
  // Returns false and leaves every reference parameter as it was.
  bool DoDecodeAudio(TMemoryStream*, Integer&, Word, Int64&, Cardinal&, Integer&, TKoBitsPerSample&, Integer&,
                     bool&) override {
    return false;
  }
  bool HasDecodeVideo() override { return false; }
  void DoDecodeVideo(TMemoryStream*, Byte&) override {}
  bool HasReceiveUserData() override { return true; }
  bool SynchronizedReceiveUserData() override { return true; }
  void DoReceiveUserData(Cardinal, TMemoryStream*, Integer, const TKoHeaderPack&, Word) override {}
  bool HasReceiveFileData() override { return true; }
  void DoReceiveFileData(Cardinal, const std::string&, Int64, Int64, TMemoryStream*, Integer,
                         const TKoHeaderPack&, Word) override {}
  bool HasReceivingFile() override { return true; }
  bool HasReceivedFile() override { return true; }
  bool HasGetRegions() override { return false; }
  void DoGetRegions(TKoxBitmap*, Word, const TGUID&, TKoMotionDetector*) override {}
  TKoMultiMotionDetectorProperties* MotionDetectorProperties() override { return nullptr; }
  // Unlike the empty callbacks around it, this one passes the block on with the host itself as
  // target, so a payload posted back through DoPostMessage is freed there at once.
  void DoReceiveCmdBlock(Integer ASocket, TMemoryStream* AStream, const TKoHeaderPack& AHeaderPack,
                         Word AMediaIndex) override {
    KoxPostCmdBlock(*this, ASocket, AStream, AHeaderPack, AMediaIndex);
  }

  TObject Owner;
  TKoCriticalSection Reg;
  TFuzzView View;
  TFuzzPlay Play;
  TList<IKoCamViewer*> Views;
  TList<IKoCamSender*> Senders;
  TList<IKoCamRecorder*> Recorders;
  TList<IKoAudioViewer*> AudioViewerList;
};

// Runs bytes of one video encoding through the decoding stage and the
// drawing stage, twice (the second pass sees what the first kept).
inline void FuzzVideo(const uint8_t* Data, size_t Size, TKoEncodingType Encoding) {
  // Declared first and therefore destroyed last, after the decoding stage that holds its address
  // has been freed.
  TFuzzHost host;
  auto* decode = new TKoMultiDecode(&host);
  decode->paint()->VideoLatency = 0;
  TKoHeaderPack header{};
  // Lives outside the loop, so both passes go through the same item and key.
  TKoDataItem item(KO_KEY_VIDEO, header);
  TKoInfo info;
  info.VideoInfo.Encoding = Encoding;
  TMemoryStream s;
  // Empty input leaves the stream empty, and both passes still run.
  if (Size > 0) s.WriteBuffer(Data, int64_t(Size));
  for (int pass = 0; pass < 2; ++pass) {
    TKoBaseDataItem* sub = item.AddDataStream(&s, 0, info);
    decode->Decode(item.Key, header, sub);
    // Decode has already had the block; emptying it here means the stages below work from what
    // Decode kept, not from the item's bytes.
    sub->Data.Clear();
    // Both stages are stepped by hand on the calling thread, decoding before drawing, so a run
    // does not depend on thread timing.
    decode->DoPass();
    decode->paint()->DoRepeat();
  }
  KoxFreeThread(decode);
}

}  // namespace kelvora::fuzz
