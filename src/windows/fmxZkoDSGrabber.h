// The graph layer over GStreamer: TKoFilterGraph is a pipeline with its own
// filter components, TKoFilter an element made from a stored device
// description, TKoSampleGrabber an appsink whose media type is its caps.
// Graphs and filters are built and driven on their owner's thread; the
// grabber's OnSample and OnBuffer run on GStreamer's streaming thread. Graph
// events are the pipeline's bus, drained on the owner's thread. Left out of
// the DirectShow original: COM, the running object table (GraphEdit only keeps
// its value), the 72-byte media-type stream form and quartz.dll's texts.
// TKoPersistentMemory keeps its bytes but has no stream form: the framework
// streams no components.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/fmxZkoType.h"
#include "rtl/Mutex.h"
#include "rtl/SyncObjs.h"
#include "windows/fmxZkoDX.h"

typedef struct _GstElement GstElement;
typedef struct _GstDevice GstDevice;
typedef struct _GstCaps GstCaps;
typedef struct _GstPad GstPad;

namespace kelvora {

enum TKoFilterOperation { kofoAdding, kofoAdded, kofoRemoving, kofoRemoved, kofoRefresh };

// A filter component the graph adds and removes with its own notifications.
class IKoFilter {
public:
  virtual GstElement* GetFilter() = 0;
  virtual std::string GetName() = 0;
  virtual void NotifyFilter(TKoFilterOperation Operation, Integer Param = 0) = 0;

protected:
  ~IKoFilter() = default;
};

// One frame as the grabber hands it on: the mapped bytes of a buffer and its
// caps, both valid only during the call.
struct TKoMediaSample {
  const uint8_t* Data = nullptr;
  size_t Size = 0;
  GstCaps* Caps = nullptr;
};

using TKoOnSampleEvent =
    std::function<HRESULT(TObject* Sender, Double SampleTime, const TKoMediaSample& Sample)>;
using TKoOnBufferEvent =
    std::function<void(TObject* Sender, Double SampleTime, const uint8_t* pBuffer, Integer BufferLen)>;

// The text of a result code; empty when this layer has none for it.
std::string GetErrorString(HRESULT hr);
// hr when it succeeded (>= 0); otherwise raises EKoMediaError with the text
// (empty for a code without one) followed by " ($XXXXXXXX).".
HRESULT CheckDSError(HRESULT hr);
// A GStreamer state-change result: SUCCESS and NO_PREROLL S_OK, ASYNC
// S_FALSE, FAILURE E_FAIL.
HRESULT KoxStateChangeToHResult(int Result);
// GStreamer is loaded (by the engine's loader) with every entry this layer uses.
bool KoxGraphLayerAvailable();
// A new element from one element in gst-launch form ("fakesink sync=false"),
// with a reference the caller drops by KoxReleaseElement; nil when it cannot be made.
GstElement* KoxMakeElement(const std::string& Description);
void KoxReleaseElement(GstElement* Element);

class TKoFilterGraph : public TComponent {
public:
  explicit TKoFilterGraph(TComponent* AOwner);
  ~TKoFilterGraph() override;

  bool Active() const { return FActive; }
  // Builds the pipeline and adds the own filters, or removes them and drops it.
  void SetActive(bool Value);
  bool GraphEdit() const { return FGraphEdit; }
  void SetGraphEdit(bool Value) { FGraphEdit = Value; }
  // The pipeline while active, else nil.
  GstElement* GraphBuilder() const { return FPipeline; }

  void InsertFilter(IKoFilter* Filter);
  void RemoveFilter(IKoFilter* Filter);

  // The state the pipeline is in or moving to.
  TFilterState State();
  // Through CheckDSError; true when it succeeded, false without a pipeline.
  bool Play();
  // Through CheckDSError; true only for S_OK (S_FALSE while it prerolls).
  bool Pause();
  // Never raises; true only for S_OK.
  bool Stop();
  // Unlinks every pad of every element in the pipeline.
  void DisconnectFilters();
  // Stops and removes every element that is not an own filter.
  void ClearGraph();

  // Adds an element that is not a component of the graph (a renderer, a tee).
  HRESULT AddFilter(GstElement* Filter, const std::string& Name);
  // Links Source to Grabber; with a Renderer, through a tee and a queue per
  // branch, the renderer on the second branch.
  HRESULT RenderStream(GstElement* Source, GstElement* Grabber, GstElement* Renderer);
  // The names of the pipeline's elements, in the bin's order.
  std::vector<std::string> FilterNames() const;

  // What a graph builder asks while it renders: every filter is taken
  // (S_OK), and a pin it cannot render is left as it is (S_FALSE).
  HRESULT SelectedFilter(GstElement*) { return S_OK; }
  HRESULT CreatedFilter(GstElement*) { return S_OK; }
  HRESULT UnableToRender(Integer, Integer, GstPad*) { return S_FALSE; }

  // Drains the bus; an error message's text is kept in LastError.
  void DrainEvents();
  std::string LastError() const { return FLastError; }

private:
  void AddOwnFilter(IKoFilter* Filter);
  void RemoveOwnFilter(IKoFilter* Filter);
  HRESULT SetPipelineState(int State);

  bool FActive = false;
  bool FGraphEdit = false;
  GstElement* FPipeline = nullptr;
  std::vector<IKoFilter*> FFilters;
  std::string FLastError;
};

// A filter component that belongs to at most one graph: setting the graph
// leaves the old one and joins the new one; the graph's destruction clears it.
// A derived class leaves its graph in its own destructor, while it is whole.
class TKoGraphFilter : public TComponent, public IKoFilter {
public:
  explicit TKoGraphFilter(TComponent* AOwner) : TComponent(AOwner) {}
  TKoFilterGraph* FilterGraph() const { return FFilterGraph; }
  void SetFilterGraph(TKoFilterGraph* Value);

protected:
  void Notification(TComponent* AComponent, TOperation Operation) override;

  TKoFilterGraph* FFilterGraph = nullptr;
};

// An element made from a stored device description.
class TKoFilter : public TKoGraphFilter {
public:
  explicit TKoFilter(TComponent* AOwner);
  ~TKoFilter() override;
  // The description: a device (a reference is kept), or one element in
  // gst-launch form ("videotestsrc is-live=true"); SetDevice(nil) and an
  // empty text clear it.
  void SetDevice(GstDevice* Device);
  void SetDescription(const std::string& Description);
  bool HasDescription() const;
  // A new element from the description, or nil.
  GstElement* CreateFilter();

  GstElement* GetFilter() override { return FFilter; }
  std::string GetName() override { return Name().empty() ? std::string("Capture") : Name(); }
  void NotifyFilter(TKoFilterOperation Operation, Integer Param = 0) override;

private:
  GstDevice* FDevice = nullptr;
  std::string FDescription;
  GstElement* FFilter = nullptr;
};

// The grabber's media type: a major type ("video/x-raw", "image/jpeg") with
// an optional subtype (a DirectShow subtype name: "RGB24", "YUY2", "MJPG"),
// size and frame rate. Empty fields leave the caps open.
struct TKoDSMediaType {
  std::string MajorType = "video/x-raw";
  std::string SubType = "RGB24";
  Integer Width = 0, Height = 0;
  Integer RateNum = 0, RateDen = 0;
  std::string GstFormat;  // GStreamer's raw format where SubType names none ("GRAY8")
  std::string ToCaps() const;
  // Same types and the same format (size and rate).
  bool Equal(const TKoDSMediaType& Other) const { return *this == Other; }
  // Clears the format (size and rate), keeping the types.
  void ResetFormatBuffer() { Width = Height = RateNum = RateDen = 0; }
  friend bool operator==(const TKoDSMediaType&, const TKoDSMediaType&) = default;
};

// A deep copy; the format dropped. Kept for callers written against the
// record-based media types.
inline void CopyMediaType(TKoDSMediaType& Target, const TKoDSMediaType& Source) { Target = Source; }
inline void FreeMediaType(TKoDSMediaType& MediaType) { MediaType.ResetFormatBuffer(); }

// GStreamer's raw format of a DirectShow subtype name ("RGB24" -> "BGR"), and
// back; empty when there is none.
std::string KoxSubTypeToGstFormat(const std::string& SubType);
std::string KoxGstFormatToSubType(const std::string& Format);

class TKoSampleGrabber : public TKoGraphFilter {
public:
  explicit TKoSampleGrabber(TComponent* AOwner);
  ~TKoSampleGrabber() override;
  TKoDSMediaType& MediaType() { return FMediaType; }
  // Sets the appsink's caps from MediaType (only while in a graph).
  void UpdateMediaType();
  // An RGB media type: the source's subtype when it is an RGB one, else by
  // the bit count (SetDefault, or the source's when given).
  void SetBMPCompatible(const TKoDSMediaType* Source, Integer SetDefault, Integer SourceBitCount = 0);
  // The appsink element can be made.
  static bool CheckFilter();

  // Both raised on the streaming thread; OnBuffer under the grabber's lock.
  TKoxGuardedEvent<TKoOnSampleEvent> OnSample;
  TKoxGuardedEvent<TKoOnBufferEvent> OnBuffer;
  // Frames handed on since creation.
  std::atomic<int64_t> Samples{0};

  GstElement* GetFilter() override { return FSink; }
  std::string GetName() override { return Name().empty() ? std::string("SampleGrabber") : Name(); }
  void NotifyFilter(TKoFilterOperation Operation, Integer Param = 0) override;

  // Called by the appsink (streaming thread); public for the C callback.
  int NewSample(GstElement* Sink);

private:
  TKoDSMediaType FMediaType;
  TKoxMutex FCriticalSection;  // held around OnBuffer
  GstElement* FSink = nullptr;
};

// ---- snapshots and small helpers ----

// The first pad of a direction in the element's pad order, with a reference
// the caller drops (KoxReleasePin); nil when there is none.
GstPad* GetPin(GstElement* Filter, TPinDirection Direction);
void KoxReleasePin(GstPad* Pin);
// True when both are the same object. Both must be given (EKoMediaError).
bool IsEqualObject(const void* A, const void* B);

// A snapshot of a graph's elements, each held by a reference; indexed from 0.
class TKoFilterList {
public:
  explicit TKoFilterList(GstElement* AGraph = nullptr);
  ~TKoFilterList();
  TKoFilterList(const TKoFilterList&) = delete;
  TKoFilterList& operator=(const TKoFilterList&) = delete;
  // Empties the list, then takes Graph's elements.
  void Assign(GstElement* AGraph);
  // Appends the graph's elements (the list is not emptied first).
  void Update();
  Integer Count() const { return static_cast<Integer>(FItems.size()); }
  GstElement* GetFilter(Integer Index) const;
  void PutFilter(Integer Index, GstElement* Filter);
  GstElement* Graph = nullptr;

private:
  void Clear();
  std::vector<GstElement*> FItems;
};

// A snapshot of an element's pads, each held by a reference; indexed from 0.
class TKoPinList {
public:
  explicit TKoPinList(GstElement* AFilter = nullptr);
  ~TKoPinList();
  TKoPinList(const TKoPinList&) = delete;
  TKoPinList& operator=(const TKoPinList&) = delete;
  void Assign(GstElement* AFilter);
  // Empties the list, then takes the element's pads.
  void Update();
  Integer Count() const { return static_cast<Integer>(FItems.size()); }
  GstPad* GetPin(Integer Index) const;
  void PutPin(Integer Index, GstPad* Pin);
  GstElement* Filter = nullptr;

private:
  void Clear();
  std::vector<GstPad*> FItems;
};

// A zero-filled byte block the object owns.
class TKoPersistentMemory : public TPersistent {
public:
  TKoPersistentMemory() = default;
  ~TKoPersistentMemory() override = default;
  // Frees the block; with Size > 0 a new zero-filled one.
  void AllocateMemory(Integer Size);
  void Assign(TPersistent* Source) override;
  // Same nonzero length and the same bytes (two empty blocks differ).
  bool Equal(const TKoPersistentMemory& Other) const;
  uint8_t* Data() { return FData.empty() ? nullptr : FData.data(); }
  Integer DataLength() const { return static_cast<Integer>(FData.size()); }

protected:
  void AssignTo(TPersistent* Dest) override;

private:
  std::vector<uint8_t> FData;
};

}  // namespace kelvora
