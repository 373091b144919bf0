// Motion detection between consecutive frames: TKoMotionDetector finds the
// rectangles in which a frame differs from a reference, and the property
// objects configure one detector per camera or one per sending source.
// Detection runs on a drawing thread (camera, receiver) or a sender's frame
// thread, one thread per detector at a time; settings change on the main
// thread and reach a detector as one snapshot taken at the start of its next
// detection. Detectors are shared: a drawing thread keeps the one it works
// with alive even when the properties drop or replace it meanwhile.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "fmx/Types.h"
#include "foundation/fmxZkoBitmap.h"
#include "foundation/fmxZkoType.h"
#include "rtl/Classes.h"
#include "rtl/Mutex.h"

namespace kelvora {

enum TKoChangedAreaProcessingMode : uint8_t {
  kocapmOriginalSize,  // the frames as they are
  kocapmAuto,          // reduced copies, the longer side at most 320
};

// The values the property objects give a detector, all at once.
struct TKoMotionDetectorSettings {
  TKoChangedAreaProcessingMode ChangedAreaProcessingMode = kocapmAuto;
  TKoBoundsTestMode TestMode = kostmNone;
  // >= 0: a pixel changed when the mean difference of its three colour bytes
  // is above it; < 0: when any byte differs by more than its own threshold.
  Integer PixelColorThreshold = 8;
  Integer PixelColorThresholdR = 8;  // byte 0 (blue)
  Integer PixelColorThresholdG = 8;  // byte 1 (green)
  Integer PixelColorThresholdB = 8;  // byte 2 (red)
  // Above this many regions the whole image is one region.
  Integer MaxChangeAreaCount = 30;
  // Regions of a smaller area (processing pixels) are dropped.
  Integer MinChangeAreaSize = 10;
  bool operator==(const TKoMotionDetectorSettings&) const = default;
};

class TKoMotionDetector : public TObject {
public:
  TKoMotionDetector();
  ~TKoMotionDetector() override;

  // ---- settings: any thread; they take effect at the next DetectChanges ----
  // The getters answer the latest value set.
  TKoMotionDetectorSettings Settings() const;
  // All values at once, as the property objects apply them; like the mode and
  // test-mode setters it re-creates the reduced copies and forgets the
  // remembered rectangles.
  void SetSettings(const TKoMotionDetectorSettings& Value);
  TKoChangedAreaProcessingMode ChangedAreaProcessingMode() const;
  // Also sets NeedResizeArea.
  void SetChangedAreaProcessingMode(TKoChangedAreaProcessingMode Value);
  TKoBoundsTestMode TestMode() const;
  // Also forgets the remembered rectangles.
  void SetTestMode(TKoBoundsTestMode Value);
  Integer PixelColorThreshold() const;
  void SetPixelColorThreshold(Integer Value);
  Integer PixelColorThresholdR() const;
  void SetPixelColorThresholdR(Integer Value);
  Integer PixelColorThresholdG() const;
  void SetPixelColorThresholdG(Integer Value);
  Integer PixelColorThresholdB() const;
  void SetPixelColorThresholdB(Integer Value);
  Integer MinChangeAreaSize() const;
  void SetMinChangeAreaSize(Integer Value);
  Integer MaxChangeAreaCount() const;
  void SetMaxChangeAreaCount(Integer Value);
  // Outline colour of the test pictures.
  TAlphaColor TestMode_RectangleColor() const;
  void SetTestMode_RectangleColor(TAlphaColor Value);
  // The reduced copies are to be made again before the next detection. A
  // change of processing mode is noticed by the detector itself as well, so a
  // caller that copies a stale False over it does no harm.
  bool NeedResizeArea() const { return FNeedResizeArea.load(); }
  void SetNeedResizeArea(bool Value) { FNeedResizeArea.store(Value); }

  // ---- detection: the detecting thread only ----
  // Finds the regions of change from oImg to nImg and returns the number of
  // region slots (some may be empty: IsRectValid). In a test mode Mask
  // receives the test picture and the result is 1; otherwise Mask is nil.
  // Frames of different sizes or empty frames produce no new change map.
  Integer DetectChanges(TKoxCustomBitmap* nImg, TKoxCustomBitmap* oImg, std::unique_ptr<TKoxBitmap>& Mask);
  // Region slot Index in nImg's coordinates; empty outside 0..count - 1.
  TRectF GetRect(Integer Index) const;
  bool IsRectValid(Integer Index) const;
  // The reference frame the drawing stages keep here for the detector
  // (owned, empty at first); the detecting thread updates it.
  TKoxBitmap* oImg() const { return FoImg.get(); }
  // Frees the label and region buffers and forgets the remembered rectangles;
  // the next detection sizes them again. Serialised with DetectChanges by
  // the caller.
  void FinalizeRegion();
  // Sizes the buffers for a processing size (only when it changes, then
  // also forgetting the reduced size of the previous call).
  void Init(Integer W, Integer H);
  // Auto mode: makes the reduced copies when they do not exist; original
  // size: frees them.
  void ResizeArea(Integer RWidth, Integer RHeight);
  // The processing size of a W x H frame: in auto mode the longer side is
  // halved while above 320 and the other follows; otherwise, or for a size
  // that is not positive, the size itself.
  static void GetChangedAreaProcessingMode(TKoChangedAreaProcessingMode AMode, Integer AWidth,
                                           Integer AHeight, Integer& RHeight, Integer& RWidth);
  // True when at least MinChangeAreaSize pixels of the bWidth x bHeight block
  // at (offX, offY) pass the pixel test; False for images of different sizes
  // or empty ones. The block is cut to the images.
  bool CompareImage(Integer offX, Integer offY, TKoxCustomBitmap* oImg, TKoxCustomBitmap* nImg,
                    Integer bHeight, Integer bWidth) const;
  // In the block of Mask (cut to it): a pixel that is not black becomes white
  // and its label 0, a black one (255, 204, 204 as red, green, blue) and its
  // label -1; alpha kept. Labels exist only inside the processing size.
  void ColorizeMask(Integer offX, Integer offY, TKoxCustomBitmap* Mask, Integer bHeight, Integer bWidth);

  // Rectangles remembered from the previous detection.
  Integer OldCountRect() const { return Integer(OldRect.size()); }
  // Regions after labelling in the last detection.
  Integer countObj() const { return FcountObj; }
  // The processing size the buffers were last sized for (-1: none).
  Integer OldW() const { return FOldW; }
  Integer OldH() const { return FOldH; }

private:
  void ApplyPendingSettings();
  bool BuildChangeMap(const TKoxCustomBitmap* n, const TKoxCustomBitmap* o, TKoxCustomBitmap* Fragments);
  void LabelRuns(Integer W, Integer FromRow, Integer ToRow);
  void MergeLabels(Integer W);
  Integer SearchRegion(Integer W, Integer H, TKoxCustomBitmap* Mask);
  Integer RememberOldRects();

  // The latest settings, guarded by FSettingsLock; taken over by the
  // detecting thread at the start of each detection.
  mutable TKoxMutex FSettingsLock;
  TKoMotionDetectorSettings FPending;
  TAlphaColor FPendingRectangleColor = 0xFFFF0000;
  bool FForgetOldRects = false;
  std::atomic<bool> FNeedResizeArea{true};

  // Everything below belongs to the detecting thread.
  TKoMotionDetectorSettings FActive;
  TAlphaColor FRectangleColor = 0xFFFF0000;
  Integer FOldW = -1, FOldH = -1;
  Integer OldW_s = -1, OldH_s = -1;
  // nImg's size in the previous detection.
  Integer FFrameW = -1, FFrameH = -1;
  std::unique_ptr<TKoxBitmap> nImgS, oImgS;
  std::unique_ptr<TKoxBitmap> FoImg;
  // One per processing pixel, row-major: -1 unchanged, 0 changed and not yet
  // labelled, n >= 1 its label.
  std::vector<int32_t> Labels;
  // Label n's rectangle at index n; after merging, the regions from index 0.
  std::vector<TRectF> bd;
  Integer FcountObj = 0;
  // The region slots of the last detection, in output order.
  std::vector<TRectF> bd_ext;
  std::vector<TRectF> OldRect, tmpRect;
  std::vector<size_t> FMergeNext, FMergePrev;
};

// What a motion-detector property object copies to its detectors, plus the
// on/off switch the receiver's drawing stage reads (the camera's does not).
// Setters belong to the main thread; the values are read by drawing threads
// too, so they sit under FLock.
class TCustomKoMotionDetectorProperties : public TPersistent {
public:
  explicit TCustomKoMotionDetectorProperties(TPersistent* AOwner);

  // Motion detection on or off, for a receiver only: it tests a source while
  // this is on (or, unless UseGlobalParams, the source's own item's switch)
  // and its OnGetRegions is assigned. The camera does not read it: it tests
  // every frame while its OnGetRegions is assigned. Not copied to detectors.
  bool SearchRegion() const;
  void SetSearchRegion(bool Value);
  Integer MinChangeAreaSize() const;
  void SetMinChangeAreaSize(Integer Value);
  Integer MaxChangeAreaCount() const;
  void SetMaxChangeAreaCount(Integer Value);
  TKoChangedAreaProcessingMode ChangedAreaProcessingMode() const;
  // Only a change is stored; it also sets NeedResizeArea.
  void SetChangedAreaProcessingMode(TKoChangedAreaProcessingMode Value);
  Integer PixelColorThreshold() const;
  void SetPixelColorThreshold(Integer Value);
  Integer PixelColorThresholdR() const;
  void SetPixelColorThresholdR(Integer Value);
  Integer PixelColorThresholdG() const;
  void SetPixelColorThresholdG(Integer Value);
  Integer PixelColorThresholdB() const;
  void SetPixelColorThresholdB(Integer Value);
  TKoBoundsTestMode TestMode() const;
  void SetTestMode(TKoBoundsTestMode Value);
  // The eight values a detector takes.
  TKoMotionDetectorSettings DetectorSettings() const;

  TPersistent* Parent() const { return FParent; }
  TPersistent* GetOwner() override { return FParent; }
  // Set at creation and by a change of processing mode; a drawing stage
  // copies it to its detector and clears it.
  bool NeedResizeArea() const { return FNeedResizeArea.load(); }
  void SetNeedResizeArea(bool Value) { FNeedResizeArea.store(Value); }

  // From another motion-detector property object: the nine values, then
  // Update so that detectors already made follow them.
  void Assign(TPersistent* Source) override;
  // Pushes the settings into the detectors already made (main thread).
  virtual void Update() {}
  // Copies the settings into Detector (nil: nothing).
  void UpdateMotionDetector(TKoMotionDetector* Detector) const;

protected:
  // Guards the settings here and the detector lists of the derived classes;
  // taken before a detector's own settings lock.
  mutable TKoxMutex FLock;
  TKoMotionDetectorSettings FSettings KOX_GUARDED_BY(FLock);
  bool FSearchRegion KOX_GUARDED_BY(FLock) = false;
  std::atomic<bool> FNeedResizeArea{true};

private:
  TPersistent* FParent;
};

// One detector for a single video source (the camera's).
class TKoGlobalMotionDetectorProperties : public TCustomKoMotionDetectorProperties {
public:
  using TCustomKoMotionDetectorProperties::TCustomKoMotionDetectorProperties;

  // The detector, made with the current settings on first use. Any thread.
  std::shared_ptr<TKoMotionDetector> GetMotionDetector();
  void Update() override;

private:
  std::shared_ptr<TKoMotionDetector> FMotionDetector KOX_GUARDED_BY(FLock);
};

// What a camera gives its drawing stage to reach its motion-detector settings.
class IGlobalMotionDetectorProperties {
public:
  virtual TKoGlobalMotionDetectorProperties* GetMotionDetectorProperties() = 0;

protected:
  ~IGlobalMotionDetectorProperties() = default;
};

class TKoDetectionRegionCollection;

// Settings of one source, named by its GUID as text (GUIDToStringA's form).
// Main thread only; drawing threads see items through the properties'
// snapshot (TKoMultiMotionDetectorProperties::AcquireMotionDetector).
class TKoDetectionRegionItem : public TCollectionItem {
public:
  explicit TKoDetectionRegionItem(TCollection* Collection);
  ~TKoDetectionRegionItem() override;

  const std::string& GUIDFrom() const { return FGUIDFrom; }
  void SetGUIDFrom(const std::string& Value);
  bool SearchRegion() const { return FSearchRegion; }
  void SetSearchRegion(bool Value);
  Integer MinChangeAreaSize() const { return FSettings.MinChangeAreaSize; }
  void SetMinChangeAreaSize(Integer Value);
  Integer MaxChangeAreaCount() const { return FSettings.MaxChangeAreaCount; }
  void SetMaxChangeAreaCount(Integer Value);
  TKoChangedAreaProcessingMode ChangedAreaProcessingMode() const {
    return FSettings.ChangedAreaProcessingMode;
  }
  // Only a change is stored; it also sets NeedResizeArea.
  void SetChangedAreaProcessingMode(TKoChangedAreaProcessingMode Value);
  Integer PixelColorThreshold() const { return FSettings.PixelColorThreshold; }
  void SetPixelColorThreshold(Integer Value);
  Integer PixelColorThresholdR() const { return FSettings.PixelColorThresholdR; }
  void SetPixelColorThresholdR(Integer Value);
  Integer PixelColorThresholdG() const { return FSettings.PixelColorThresholdG; }
  void SetPixelColorThresholdG(Integer Value);
  Integer PixelColorThresholdB() const { return FSettings.PixelColorThresholdB; }
  void SetPixelColorThresholdB(Integer Value);
  TKoBoundsTestMode TestMode() const { return FSettings.TestMode; }
  void SetTestMode(TKoBoundsTestMode Value);
  const TKoMotionDetectorSettings& DetectorSettings() const { return FSettings; }
  // True at creation and after a change of processing mode.
  bool NeedResizeArea = true;

  // GUIDFrom and the nine values of another item, then Update.
  void Assign(TPersistent* Source) override;
  std::string DisplayName() const override { return FGUIDFrom; }
  // The first item of a GUID wins, so a move is a change too.
  void SetIndex(int Value) override;
  // Tells the collection (OnModify).
  void Update();

private:
  template <class T>
  void Store(T& Field, T Value);
  // The collection the item is in, when it is a region collection.
  TKoDetectionRegionCollection* Owner() const;

  std::string FGUIDFrom;
  bool FSearchRegion = false;
  TKoMotionDetectorSettings FSettings;
};

class TKoDetectionRegionCollection : public TCollection {
public:
  using TItemEvent = std::function<void(TKoDetectionRegionItem*)>;

  explicit TKoDetectionRegionCollection(TPersistent* AOwner);

  TKoDetectionRegionItem* Add() { return static_cast<TKoDetectionRegionItem*>(TCollection::Add()); }
  TKoDetectionRegionItem* Items(int Index) const {
    return static_cast<TKoDetectionRegionItem*>(TCollection::Items(Index));
  }
  TPersistent* GetOwner() override { return FOwner; }

  // Called with an item that joined, changed or is leaving.
  TItemEvent OnAdd;
  TItemEvent OnModify;
  TItemEvent OnRemove;

protected:
  // Into a string list: one line per item, its GUIDFrom.
  void AssignTo(TPersistent* Dest) override;

private:
  TPersistent* FOwner;
};

// One detector per sending source, with optional per-source settings.
class TKoMultiMotionDetectorProperties : public TCustomKoMotionDetectorProperties {
public:
  explicit TKoMultiMotionDetectorProperties(TPersistent* AOwner);
  ~TKoMultiMotionDetectorProperties() override;

  // True: every source follows these properties; False: a source with an
  // item follows its item.
  bool UseGlobalParams() const;
  void SetUseGlobalParams(bool Value);
  TKoDetectionRegionCollection* Items() const { return FItems; }
  void SetItems(TKoDetectionRegionCollection* Value);

  // The detector of a source, made on first use. Any thread.
  std::shared_ptr<TKoMotionDetector> GetMotionDetector(const TGUID& AGUIDFrom);
  std::shared_ptr<TKoMotionDetector> GetMotionDetectorByStr(const std::string& AGUIDFrom);
  // The first item whose GUIDFrom is exactly that text, or nil. Main thread.
  TKoDetectionRegionItem* GetProperty(const std::string& AGUIDFrom) const;
  TKoDetectionRegionItem* GetProperty(const TGUID& AGUIDFrom) const;

  // What a drawing thread needs for one frame of a source, decided in one
  // step under the lock: Detector is nil when detection is off for it; the
  // detector's NeedResizeArea has been given the source's flag (then
  // cleared); TestMode is the source's (its item's, else these properties').
  struct TKoSourceDetection {
    std::shared_ptr<TKoMotionDetector> Detector;
    TKoBoundsTestMode TestMode = kostmNone;
  };
  TKoSourceDetection AcquireMotionDetector(const std::string& AGUIDFrom);
  // Number of per-source detectors made so far.
  Integer MotionDetectorCount() const;

  // From another multi object also UseGlobalParams and the items; the
  // detector list is emptied (detectors in use live on with their users).
  void Assign(TPersistent* Source) override;
  void Update() override;

private:
  struct TSourceSettings {
    std::string GUIDFrom;
    TKoMotionDetectorSettings Settings;
    bool SearchRegion = false;
    bool NeedResizeArea = false;
  };
  void UpdateExcept(const TKoDetectionRegionItem* Leaving);
  // With FLock held.
  TSourceSettings* FindSourceLocked(const std::string& AGUIDFrom) KOX_REQUIRES(FLock);
  TKoMotionDetectorSettings SettingsForLocked(const std::string& AGUIDFrom) KOX_REQUIRES(FLock);
  std::shared_ptr<TKoMotionDetector> DetectorLocked(const std::string& AGUIDFrom) KOX_REQUIRES(FLock);

  TKoDetectionRegionCollection* FItems;  // owned; main thread
  bool FUseGlobalParams KOX_GUARDED_BY(FLock) = true;
  // The items as of the last Update, in collection order; guarded by FLock.
  std::vector<TSourceSettings> FSourceSettings;
  // Source GUID text and its detector; guarded by FLock.
  std::vector<std::pair<std::string, std::shared_ptr<TKoMotionDetector>>> FMotionDetectorList;
};

}  // namespace kelvora
