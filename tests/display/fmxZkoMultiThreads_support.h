// Test support for the receiver pipeline: a receiver double behind the
// pipeline's host interface, consumer doubles, and writers of the blocks a
// sender produces (made with the real codecs).
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "display/fmxZkoMultiThreads.h"
#include "imaging/fmxZkoFuncImg.h"
#include "imaging/fmxZkoImg.h"
#include "imaging/fmxZkoWavelet.h"
#include "streaming/fmxZkoCmd.h"
#include "support/audio_viewer_double.h"

namespace kelvora::test::multi {

// ---- block writers ----

inline void PutU16(std::vector<uint8_t>& b, uint16_t v) {
  // Low byte first: 0x1234 goes out as 34 12.
  b.push_back(uint8_t(v));
  b.push_back(uint8_t(v >> 8));
}
inline void PutU32(std::vector<uint8_t>& b, uint32_t v) {
  for (int k = 0; k < 4; ++k) b.push_back(uint8_t(v >> (8 * k)));
}
inline void PutI64(std::vector<uint8_t>& b, int64_t v) {
  // The cast to unsigned makes the shift well defined for negative times; -1 comes out as eight FF
  // bytes.
  for (int k = 0; k < 8; ++k) b.push_back(uint8_t(uint64_t(v) >> (8 * k)));
}
// strlen leaves out the terminating zero, so "JGB" adds exactly three bytes.
inline void PutTag(std::vector<uint8_t>& b, const char* t) { b.insert(b.end(), t, t + std::strlen(t)); }
// more must be a different vector from b, since insert may not take its range from the vector it
// grows.
inline void Append(std::vector<uint8_t>& b, const std::vector<uint8_t>& more) {
  b.insert(b.end(), more.begin(), more.end());
}

// With three-letter tags the header is 3 + 4 + 8 + 8 = 23 bytes, which is the payload offset the
// tests expect. The payload size is written again behind the payload, so it starts 7 bytes before
// the end of the block; tests break a block by changing the byte there.
inline std::vector<uint8_t> FrameBlock(const char* Begin, const char* End,
                                       const std::vector<uint8_t>& Payload, int64_t Start, int64_t Diff) {
  std::vector<uint8_t> b;
  PutTag(b, Begin);
  PutU32(b, uint32_t(Payload.size()));
  PutI64(b, Start);
  PutI64(b, Diff);
  Append(b, Payload);
  PutU32(b, uint32_t(Payload.size()));
  PutTag(b, End);
  return b;
}

// Unlike a frame block, the duration takes 4 bytes, so samples start at 3 + 4 + 8 + 4 = 19 and an
// empty block is 26 bytes long. Empty samples are written like any others, which gives tests the
// size-0 block that the scanner skips.
inline std::vector<uint8_t> AudioBlock(const std::vector<uint8_t>& Samples, int64_t Start,
                                       uint32_t Duration) {
  std::vector<uint8_t> b;
  PutTag(b, "AUB");
  PutU32(b, uint32_t(Samples.size()));
  PutI64(b, Start);
  PutU32(b, Duration);
  Append(b, Samples);
  PutU32(b, uint32_t(Samples.size()));
  PutTag(b, "AUE");
  return b;
}

// One changed rectangle of a difference frame. image holds encoded bytes in the given format,
// using the codes of EncodePicture. Nothing here checks that it decodes or matches w and h, so
// tests can build broken areas. In the tests counter 0 goes with a full picture and residuals
// count up from 1.
struct TDiffArea {
  uint16_t x, y, w, h;
  uint8_t format;
  uint16_t counter;
  std::vector<uint8_t> image;
};

// A block without areas is 4 + 4 + 4 + 2 + 2 + 8 + 8 + 1 + 4 = 37 bytes; each area adds 15 bytes
// plus its picture.
inline std::vector<uint8_t> DiffBlock(uint16_t W, uint16_t H, int64_t Start, int64_t Diff, uint8_t FrameNo,
                                      const std::vector<TDiffArea>& Areas) {
  std::vector<uint8_t> b;
  PutTag(b, "DMIB");
  PutU32(b, 0);
  // Placeholder for the total length, filled in at the end; the word before it stays 0.
  PutU32(b, 0);
  PutU16(b, W);
  PutU16(b, H);
  PutI64(b, Start);
  PutI64(b, Diff);
  b.push_back(FrameNo);
  for (const TDiffArea& a : Areas) {
    PutU16(b, a.x);
    PutU16(b, a.y);
    PutU16(b, a.w);
    PutU16(b, a.h);
    b.push_back(a.format);
    PutU16(b, a.counter);
    PutU32(b, uint32_t(a.image.size()));
    Append(b, a.image);
  }
  PutTag(b, "DMIE");
  // Taken after the end tag is written, so the length counts the whole block, both tags included.
  const uint32_t len = uint32_t(b.size());
  // Offset 8 skips the 4-byte tag and the first zero word.
  std::memcpy(b.data() + 8, &len, 4);
  return b;
}

// ---- pictures ----

inline std::unique_ptr<TKoxBitmap> SolidBitmap(int W, int H, TAlphaColor Color) {
  auto bmp = std::make_unique<TKoxBitmap>(W, H);
  std::fill(bmp->Data.begin(), bmp->Data.end(), Color);
  // The pixels were written straight into Data, so the flag that marks them as changed is set by
  // hand.
  bmp->ModifiedData = true;
  return bmp;
}

// Copies the stream from its first byte whatever its position, and leaves the position alone. The
// result stays valid after the stream is changed or freed.
inline std::vector<uint8_t> Bytes(TMemoryStream& S) {
  const auto* p = static_cast<const uint8_t*>(S.Memory());
  return std::vector<uint8_t>(p, p + S.Size());
}

// Format codes: 1 JPEG, 2 HWL, 3 BMP, 4 PNG, written as the sender writes them.
inline std::vector<uint8_t> EncodePicture(int Format, const TKoxBitmap* Bmp) {
  TMemoryStream s;
  TKoxBitmap copy(Bmp);
  // A code outside 1 to 4 matches no case, so nothing is written and an empty vector comes back.
  switch (Format) {
    case 1: {
      TKoImageWrapper w;
      w.GetBitmap()->AssignKoxBitmap(Bmp);
      // A failed expectation is recorded but does not stop the function, so the caller still gets
      // whatever bytes were written. JPEG loses detail, which is why tests compare decoded colours
      // within a tolerance.
      EXPECT_TRUE(w.SaveToStream(&s, nullptr, 95));
      break;
    }
    case 2: {
      TWavelet wl;
      wl.SetSourceImage(copy.GetBitmap());
      wl.SetBest();
      EXPECT_TRUE(wl.WriteHWLToStream(&s));
      break;
    }
    case 3:
      copy.GetBitmap()->SaveToStream(&s, ".bmp");
      break;
    case 4:
      copy.GetBitmap()->SaveToStream(&s, ".png");
      break;
  }
  return Bytes(s);
}

// ---- consumer doubles ----

struct TSeenFrame {
  // Plain values copied during the call, so a record does not depend on the bitmap afterwards.
  TGUID guid;
  Word index;
  int width, height;
  TAlphaColor pixel;  // at (0, 0)
};

class TViewDouble : public IKoCamViewer {
public:
  void ViewerGetImageBMP(TObject*, TKoxBitmap* Bmp, const TGUID& AGUID, Word AVideoIndex, bool) override {
    std::lock_guard lock(Lock);
    // Thrown before anything is recorded, so a failing view keeps no frame; unwinding releases the
    // lock.
    if (Throw) throw std::runtime_error("view failed");
    // An empty bitmap has no first row to read, so its pixel is recorded as 0.
    Frames.push_back(
        {AGUID, AVideoIndex, Bmp->Width(), Bmp->Height(), Bmp->IsEmpty() ? 0 : Bmp->ScanLine(0)[0]});
  }
  bool IsFullScreen() const override { return FullScreen; }
  // Takes the lock so that a test can poll while the drawing thread delivers. Reading Frames
  // directly suits tests that run the passes on their own thread.
  size_t Count() {
    std::lock_guard lock(Lock);
    return Frames.size();
  }
  std::mutex Lock;
  std::vector<TSeenFrame> Frames;  // guarded by Lock
  // Read without the lock, so set it before frames are delivered.
  bool FullScreen = false;
  bool Throw = false;
};

// dataSize is what the caller announced and streamSize what the stream really holds; they differ
// if bytes of a longer earlier block are left in a reused stream. Only the sender double fills
// bytes.
struct TSeenAudio {
  Integer dataSize;
  int64_t streamSize;
  int64_t start;
  std::vector<uint8_t> bytes;
};

// Audio has no lock, so this double suits tests that call the passes themselves; Images is atomic.
class TSenderDouble : public IKoCamSender {
public:
  void SenderGetImage(TObject*, TKoImageWrapper* img, const TGUID&, Word) override {
    ++Images;
    (void)img;
  }
  void SenderGetAudio(TObject*, TMemoryStream* AStream, Integer ADataSize, const TGUID&, Word,
                      Int64 AStartTime, Cardinal, Integer, TKoBitsPerSample, Integer) override {
    Audio.push_back({ADataSize, AStream->Size(), AStartTime, Bytes(*AStream)});
  }
  Int64 GetTickCountSinceStart() override { return 0; }
  void SenderBeginVideoStream(TObject*) override {}
  void SenderDoneVideoStream(TObject*, Integer) override {}
  void SenderDoneControl(TObject*, Integer) override {}
  void SenderSearchCamera(TObject*) override {}
  void SenderDoneSearchCamera(TObject*, Integer) override {}
  std::atomic<int> Images{0};
  std::vector<TSeenAudio> Audio;
};

class TRecorderDouble : public IKoCamRecorder {
public:
  void RecorderGetImage(TObject*, TKoxBitmap*, const TGUID&, Word) override { ++Images; }
  void RecorderGetAudio(TObject*, TMemoryStream* AStream, Integer ADataSize, const TGUID&, Word,
                        Int64 AStartTime, Cardinal, Integer, TKoBitsPerSample, Integer) override {
    Audio.push_back({ADataSize, AStream->Size(), AStartTime, {}});
  }
  std::atomic<int> Images{0};
  std::vector<TSeenAudio> Audio;
};

class TPlaySoundDouble : public IKoPlaySound {
public:
  // Played and Items grow under one lock, so the same index in both describes the same block.
  void PlayAudio(const TGUID& AGUID, Word, TMemoryStream* AStream, Integer ADataSize, Int64 AStartTime,
                 Cardinal, Integer, TKoBitsPerSample, Integer, bool, bool) override {
    std::lock_guard lock(Lock);
    Played.push_back({ADataSize, AStream->Size(), AStartTime, {}});
    Items.push_back(AGUID);
  }
  void DeleteGUID(const TGUID& AGUID, Word) override {
    std::lock_guard lock(Lock);
    Deleted.push_back(AGUID);
  }
  void SetMute(bool) override {}
  void ClearBuffer(const TGUID&) override {}
  void SetAudioLatency(Word) override {}
  void SetBufferDuration(Word) override {}
  Word GetOutputVolume() override { return 0; }
  void SetOutputVolume(Word) override {}
  std::mutex Lock;
  std::vector<TSeenAudio> Played;  // guarded by Lock
  std::vector<TGUID> Items;        // guarded by Lock
  std::vector<TGUID> Deleted;      // guarded by Lock
};

// A test sets Guid to the GUID of the source it wants levels for. Samples 128, 160, 128, 96 have a
// peak of 32 and arrive as level 160, silence as 128.
class TAudioViewerDouble : public TNullAudioViewer {
public:
  void GetViewerAudio(TObject*, Word ALevel) override { Levels.push_back(ALevel); }
  TGUID ViewerGUID() const override { return Guid; }
  TGUID Guid{};
  std::vector<Word> Levels;
};

// ---- the receiver double ----

struct TPosted {
  // The entry owns the payload behind wparam and lparam until deleter is called on them; deleter
  // may be null.
  uint32_t msg;
  intptr_t wparam, lparam;
  TKoPayloadDeleter deleter;
};

class THostDouble : public IKoReceiverPipelineHost {
public:
  // Payloads a test only looked at are released here. A test that calls the deleters itself must
  // clear Posted afterwards, or they would be freed twice.
  ~THostDouble() { FreePosted(); }
  TObject* PipelineOwner() override { return &Owner; }
  Cardinal SessionKey() override { return 77; }
  Cardinal GetSessionKey() override { return 77; }
  // Keeps the message instead of sending it, so tests can inspect payloads without a message loop.
  void DoPostMessage(uint32_t uMsg, intptr_t WParam, intptr_t LParam, TKoPayloadDeleter Deleter) override {
    std::lock_guard lock(Lock);
    Posted.push_back({uMsg, WParam, LParam, Deleter});
  }
  TKoCriticalSection& RegistrationLock() override { return Reg; }
  const TList<IKoCamViewer*>& CamViews() override { return Views; }
  const TList<IKoCamSender*>& CamSenders() override { return Senders; }
  const TList<IKoCamRecorder*>& CamRecorders() override { return Recorders; }
  const TList<IKoAudioViewer*>& AudioViewers() override { return AudioViewerList; }
  IKoPlaySound* PlaySound() override { return &Play; }
  IKoAudioOutput* AudioOutput() override { return nullptr; }
  bool DoDecodeAudio(TMemoryStream*, Integer&, Word, Int64&, Cardinal&, Integer&, TKoBitsPerSample&, Integer&,
                     bool& DoDefault) override {
    // Returning false leaves DoDefault untouched and the block is played. With SuppressPlayback
    // set, playback is skipped while senders, recorders and audio viewers still get the block.
    if (!SuppressPlayback) return false;
    DoDefault = false;
    return true;
  }
  bool HasDecodeVideo() override { return false; }
  void DoDecodeVideo(TMemoryStream*, Byte&) override {}
  bool HasReceiveUserData() override { return UserData; }
  bool SynchronizedReceiveUserData() override { return SyncUserData; }
  void DoReceiveUserData(Cardinal, TMemoryStream* AData, Integer, const TKoHeaderPack&, Word) override {
    UserBlocks.push_back(Bytes(*AData));
  }
  bool HasReceiveFileData() override { return FileData; }
  void DoReceiveFileData(Cardinal, const std::string& AFileName, Int64 AFileOffs, Int64 ATotalFileSize,
                         TMemoryStream* AChunk, Integer, const TKoHeaderPack&, Word) override {
    FileChunks.push_back({AFileName, AFileOffs, ATotalFileSize, Bytes(*AChunk)});
  }
  bool HasReceivingFile() override { return FileEvents; }
  bool HasReceivedFile() override { return FileEvents; }
  // Setting Motion switches on both the region callback and the detector properties.
  bool HasGetRegions() override { return Motion != nullptr; }
  void DoGetRegions(TKoxBitmap*, Word, const TGUID&, TKoMotionDetector* ADetector) override {
    Detectors.push_back(ADetector);
  }
  TKoMultiMotionDetectorProperties* MotionDetectorProperties() override { return Motion; }
  void DoReceiveCmdBlock(Integer ASocket, TMemoryStream* AStream, const TKoHeaderPack& AHeaderPack,
                         Word AMediaIndex) override {
    // The commands come back through the virtual DoPostMessage, so a derived host can reroute
    // them. Lock must not be held here, because DoPostMessage takes it and std::mutex is not
    // recursive.
    KoxPostCmdBlock(*this, ASocket, AStream, AHeaderPack, AMediaIndex);
  }

  // Deleters run with Lock held, so none may post to this host. Clearing the list makes a second
  // call do nothing.
  void FreePosted() {
    std::lock_guard lock(Lock);
    for (TPosted& p : Posted)
      if (p.deleter) p.deleter(p.wparam, p.lparam);
    Posted.clear();
  }

  struct TChunk {
    std::string name;
    int64_t offs, total;
    std::vector<uint8_t> bytes;
  };

  TObject Owner;
  TKoCriticalSection Reg;
  TList<IKoCamViewer*> Views;
  TList<IKoCamSender*> Senders;
  TList<IKoCamRecorder*> Recorders;
  TList<IKoAudioViewer*> AudioViewerList;
  TPlaySoundDouble Play;
  bool SuppressPlayback = false;
  bool UserData = false, SyncUserData = false, FileData = false, FileEvents = false;
  std::vector<std::vector<uint8_t>> UserBlocks;
  std::vector<TChunk> FileChunks;
  TKoMultiMotionDetectorProperties* Motion = nullptr;
  // Bare pointers, not owned here; tests compare them to see that a source keeps its one detector.
  std::vector<TKoMotionDetector*> Detectors;
  std::mutex Lock;
  std::vector<TPosted> Posted;  // guarded by Lock
};

// All 16 bytes get the same value, so different Ids give different GUIDs.
inline TGUID GuidOf(uint8_t Id) {
  uint8_t bytes[16];
  std::memset(bytes, Id, sizeof bytes);
  return TGUID::FromBytes(bytes);
}

inline TKoHeaderPack HeaderFrom(uint8_t Id) {
  TKoHeaderPack h{};
  // Copies the four letters without the string's terminator; the other fields keep the zeros from
  // h{} apart from the GUID set next.
  std::memcpy(h.MARKER, "hmHT", 4);
  h.GUIDFrom = GuidOf(Id);
  return h;
}

inline std::unique_ptr<TMemoryStream> StreamOf(const std::vector<uint8_t>& B) {
  auto s = std::make_unique<TMemoryStream>();
  // An empty vector's data() may be null, so nothing is written then and the stream stays empty.
  if (!B.empty()) s->WriteBuffer(B.data(), int64_t(B.size()));
  // Writing leaves the position at the end; going back to 0 lets a reader start at the first byte.
  s->SetPosition(0);
  return s;
}

}  // namespace kelvora::test::multi
