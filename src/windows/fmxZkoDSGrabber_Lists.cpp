// Snapshots of a graph's elements and pads, and the small helpers around
// them. Main thread, like the graph they look at.
#include <algorithm>

#include "engines/fmxZkoGStreamer_Api.h"
#include "windows/fmxZkoDSGrabber.h"

namespace kelvora {

using gst::KoGst;

namespace {

template <typename T>
T* Ref(T* Object) {
  if (Object) KoGst().gst_object_ref(Object);
  return Object;
}

void Unref(void* Object) {
  if (Object) KoGst().gst_object_unref(Object);
}

// Swaps one slot and moves the list's reference with it: the new item gains one, the old item
// loses its own. An index outside 0..size-1 throws before either count changes.
template <typename T>
void Put(std::vector<T*>& Items, Integer Index, T* Item) {
  if (Index < 0 || Index >= Integer(Items.size()))
    throw EListError("List index out of bounds (" + std::to_string(Index) + ")");
  // The new item is referenced before the old one is released. If both are the same object and the
  // list holds its last reference, the other order would destroy it before it is stored again.
  Ref(Item);
  Unref(Items[Index]);
  Items[Index] = Item;
}

// Hands out the stored pointer without adding a reference, so the caller must not unref it and may
// use it only while the list or another owner holds the object.
template <typename T>
T* Get(const std::vector<T*>& Items, Integer Index) {
  if (Index < 0 || Index >= Integer(Items.size()))
    throw EListError("List index out of bounds (" + std::to_string(Index) + ")");
  return Items[Index];
}

}  // namespace

// Returns the first pad of the wanted direction with a reference added, which the caller gives
// back through KoxReleasePin. Null when there is no filter or no such pad.
GstPad* GetPin(GstElement* Filter, TPinDirection Direction) {
  if (!Filter) return nullptr;
  const GstPadDirection want = Direction == PINDIR_INPUT ? GST_PAD_SINK : GST_PAD_SRC;
  for (GList* l = GST_ELEMENT_CAST(Filter)->pads; l; l = l->next) {
    GstPad* pad = static_cast<GstPad*>(l->data);
    if (GST_PAD_DIRECTION(pad) == want) return Ref(pad);
  }
  return nullptr;
}

void KoxReleasePin(GstPad* Pin) { Unref(Pin); }

bool IsEqualObject(const void* A, const void* B) {
  if (!A || !B) throw EKoMediaError("IsEqualObject needs two objects");
  return A == B;
}

// ---- TKoFilterList ----

TKoFilterList::TKoFilterList(GstElement* AGraph) { Assign(AGraph); }
TKoFilterList::~TKoFilterList() { Clear(); }

void TKoFilterList::Clear() {
  for (GstElement* e : FItems) Unref(e);
  FItems.clear();
}

void TKoFilterList::Assign(GstElement* AGraph) {
  Clear();
  Graph = AGraph;
  Update();
}

void TKoFilterList::Update() {
  if (!Graph) return;
  for (GList* l = GST_BIN_CAST(Graph)->children; l; l = l->next)
    FItems.push_back(Ref(static_cast<GstElement*>(l->data)));
}

GstElement* TKoFilterList::GetFilter(Integer Index) const { return Get(FItems, Index); }
void TKoFilterList::PutFilter(Integer Index, GstElement* Filter) { Put(FItems, Index, Filter); }

// ---- TKoPinList ----

TKoPinList::TKoPinList(GstElement* AFilter) { Assign(AFilter); }
TKoPinList::~TKoPinList() { Clear(); }

void TKoPinList::Clear() {
  for (GstPad* p : FItems) Unref(p);
  FItems.clear();
}

void TKoPinList::Assign(GstElement* AFilter) {
  Filter = AFilter;
  Update();
}

void TKoPinList::Update() {
  // The earlier snapshot goes first, so a repeated Update replaces it and a null filter leaves the
  // list empty.
  Clear();
  if (!Filter) return;
  for (GList* l = GST_ELEMENT_CAST(Filter)->pads; l; l = l->next)
    FItems.push_back(Ref(static_cast<GstPad*>(l->data)));
}

GstPad* TKoPinList::GetPin(Integer Index) const { return Get(FItems, Index); }
void TKoPinList::PutPin(Integer Index, GstPad* Pin) { Put(FItems, Index, Pin); }

// ---- TKoPersistentMemory ----

void TKoPersistentMemory::AllocateMemory(Integer Size) {
  // clear alone keeps the capacity; shrink_to_fit asks for the old block back before the new,
  // zero-filled one is taken. A size of zero or less leaves the memory empty.
  FData.clear();
  FData.shrink_to_fit();
  if (Size > 0) FData.assign(static_cast<size_t>(Size), 0);
}

void TKoPersistentMemory::Assign(TPersistent* Source) {
  if (auto* m = dynamic_cast<TKoPersistentMemory*>(Source)) {
    if (m != this) FData = m->FData;
    return;
  }
  TPersistent::Assign(Source);
}

// Only into its own kind: handing any other target back to its Assign would
// bounce between the two for ever.
void TKoPersistentMemory::AssignTo(TPersistent* Dest) {
  if (auto* m = dynamic_cast<TKoPersistentMemory*>(Dest)) {
    m->Assign(this);
    return;
  }
  TPersistent::AssignTo(Dest);
}

// Empty memory equals nothing, not even another empty one or itself.
bool TKoPersistentMemory::Equal(const TKoPersistentMemory& Other) const {
  return !FData.empty() && FData == Other.FData;
}

}  // namespace kelvora
