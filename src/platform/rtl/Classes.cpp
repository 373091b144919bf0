/*
 * Carries out ownership and change reporting for persistent objects, components and collections. A
 * component sits in its owner's list, and Notification carries news of joining, leaving and
 * destruction down the owner's tree; destruction also reaches the observers linked in
 * FFreeNotifies. It has two phases: BeforeDestruction announces it, then the destructor frees the
 * children and unlinks. Collection items join and leave through SetCollection, so the item list
 * and the item's back pointer change together in InsertItem and RemoveItem. FUpdateCount holds
 * back Update calls while a batch of changes runs.
 */
#include "rtl/Classes.h"

#include <strings.h>

#include <algorithm>

namespace kelvora {

namespace {

// A value that is not in the list is no error, so both ends of a link may try to drop it.
template <class T>
void EraseValue(std::vector<T*>& List, T* Value) {
  auto it = std::find(List.begin(), List.end(), Value);
  if (it != List.end()) List.erase(it);
}

}  // namespace

// ---- TPersistent ----

void TPersistent::Assign(TPersistent* Source) {
  // The source gets the first say: its AssignTo may know how to fill this object, and the default
  // one ends in AssignError here.
  if (Source)
    Source->AssignTo(this);
  else
    AssignError(nullptr);
}

void TPersistent::AssignTo(TPersistent* Dest) { Dest->AssignError(this); }

void TPersistent::AssignError(TPersistent* Source) {
  std::string source = Source ? Source->ClassName() : std::string("nil");
  throw EConvertError("Cannot assign a " + source + " to a " + ClassName());
}

// ---- TComponent ----

TComponent::TComponent(TComponent* AOwner) {
  // The new component has no name yet, so the name check in InsertComponent cannot throw from
  // here.
  if (AOwner) AOwner->InsertComponent(this);
}

TComponent::~TComponent() {
  // A plain delete skipped BeforeDestruction: notify now, as far as a base can.
  if (!FBeforeDestructionDone) TComponent::BeforeDestruction();
  // Owned components leave the list before they are freed, so they do not
  // report back to an owner that is going away.
  while (!FComponents.empty()) {
    TComponent* child = FComponents.back();
    FComponents.pop_back();
    // With no owner set, the child's own teardown skips the owner's Notification and the Remove
    // call.
    child->FOwner = nullptr;
    child->Free();
  }
  RemoveFreeNotifications();  // links an owned component's handler may have made
  if (FOwner) FOwner->Remove(this);
}

// The flag goes up first, so a handler that leads back here, and the destructor later, do not
// announce twice. Owned components are marked csDestroying before the first handler runs, and
// FOwner stays set until the destructor, so the owner still has this component in its list when
// told.
void TComponent::BeforeDestruction() {
  if (FBeforeDestructionDone) return;
  FBeforeDestructionDone = true;
  Destroying();
  RemoveFreeNotifications();
  if (FOwner) FOwner->Notification(this, opRemove);
}

void TComponent::Destroying() {
  if (ComponentState().Contains(csDestroying)) return;
  IncludeState(csDestroying);
  for (TComponent* c : FComponents) c->Destroying();
}

void TComponent::RemoveFreeNotifications() {
  // Each observer may act on the notification (even free others), so take
  // them one at a time from the live list.
  while (!FFreeNotifies.empty()) {
    TComponent* other = FFreeNotifies.back();
    FFreeNotifies.pop_back();
    // Both ends of the link are gone before the call, so other cannot reach this object again
    // through its own list.
    EraseValue(other->FFreeNotifies, this);
    other->Notification(this, opRemove);
  }
}

TComponent* TComponent::Components(int Index) const {
  if (Index < 0 || Index >= ComponentCount())
    throw EListError("List index out of bounds (" + std::to_string(Index) + ")");
  return FComponents[static_cast<size_t>(Index)];
}

int TComponent::ComponentIndex() const {
  if (!FOwner) return -1;
  auto& list = FOwner->FComponents;
  auto it = std::find(list.begin(), list.end(), this);
  return it == list.end() ? -1 : static_cast<int>(it - list.begin());
}

TComponent* TComponent::FindComponent(const std::string& AName) const {
  // Several owned components may be unnamed, so an empty name matches none of them.
  if (AName.empty()) return nullptr;
  for (TComponent* c : FComponents)
    if (strcasecmp(c->FName.c_str(), AName.c_str()) == 0) return c;
  return nullptr;
}

void TComponent::Insert(TComponent* AComponent) {
  FComponents.push_back(AComponent);
  AComponent->FOwner = this;
}

void TComponent::Remove(TComponent* AComponent) {
  AComponent->FOwner = nullptr;
  EraseValue(FComponents, AComponent);
}

void TComponent::InsertComponent(TComponent* AComponent) {
  if (!AComponent) return;
  if (AComponent->FOwner) AComponent->FOwner->RemoveComponent(AComponent);
  if (!AComponent->FName.empty() && FindComponent(AComponent->FName))
    throw EComponentError("A component named " + AComponent->FName + " already exists");
  // Listed before opInsert goes out, so handlers find it among the owned components, and the
  // default walk reaches it too.
  Insert(AComponent);
  Notification(AComponent, opInsert);
}

void TComponent::RemoveComponent(TComponent* AComponent) {
  if (!AComponent || AComponent->FOwner != this) return;
  // Sent while the component is still listed, so the default walk tells it of its own removal.
  Notification(AComponent, opRemove);
  Remove(AComponent);
}

void TComponent::SetName(const std::string& NewName) {
  if (NewName == FName) return;
  if (FOwner && !NewName.empty()) {
    TComponent* other = FOwner->FindComponent(NewName);
    // When other is this component, only letter case changes, as from "edit1" to "Edit1". The
    // throw comes before FName is touched.
    if (other && other != this) throw EComponentError("A component named " + NewName + " already exists");
  }
  FName = NewName;
}

void TComponent::SetDesigning(bool Value, bool SetChildren) {
  if (Value)
    IncludeState(csDesigning);
  else
    ExcludeState(csDesigning);
  if (SetChildren)
    for (TComponent* c : FComponents) c->SetDesigning(Value, true);
}

void TComponent::Loaded() { ExcludeState(csLoading); }

void TComponent::FreeNotification(TComponent* AComponent) {
  if (!AComponent || AComponent == this) return;
  // The push must come before the call back. A links B, B links A, and A, called again, finds B
  // already listed and stops; otherwise the two would call each other without end.
  if (std::find(FFreeNotifies.begin(), FFreeNotifies.end(), AComponent) == FFreeNotifies.end()) {
    FFreeNotifies.push_back(AComponent);
    AComponent->FreeNotification(this);
  }
  IncludeState(csFreeNotification);
}

void TComponent::RemoveFreeNotification(TComponent* AComponent) {
  if (!AComponent) return;
  EraseValue(FFreeNotifies, AComponent);
  EraseValue(AComponent->FFreeNotifies, this);
}

// An override that does not call this one keeps the news from the owned components and leaves the
// link in place.
void TComponent::Notification(TComponent* AComponent, TOperation Operation) {
  if (Operation == opRemove && AComponent) RemoveFreeNotification(AComponent);
  // Index loop: a handler may free owned components while we walk.
  for (size_t i = 0; i < FComponents.size(); ++i) FComponents[i]->Notification(AComponent, Operation);
}

// ---- TCollectionItem ----

TCollectionItem::TCollectionItem(TCollection* Collection) { SetCollection(Collection); }

TCollectionItem::~TCollectionItem() { SetCollection(nullptr); }

// RemoveItem and InsertItem set FCollection. An item that moves gets a new ID from the collection
// it joins.
void TCollectionItem::SetCollection(TCollection* Value) {
  if (Value == FCollection) return;
  if (FCollection) FCollection->RemoveItem(this);
  if (Value) Value->InsertItem(this);
}

int TCollectionItem::Index() const {
  if (!FCollection) return -1;
  auto& items = FCollection->FItems;
  auto it = std::find(items.begin(), items.end(), this);
  return it == items.end() ? -1 : static_cast<int>(it - items.begin());
}

void TCollectionItem::SetIndex(int Value) {
  int current = Index();
  if (current < 0 || Value == current) return;
  auto& items = FCollection->FItems;
  if (Value < 0 || Value >= static_cast<int>(items.size()))
    throw EListError("List index out of bounds (" + std::to_string(Value) + ")");
  // Value is the final position, counted after the item is taken out: in A B C D, moving A to 2
  // gives B C D, then B C A D.
  items.erase(items.begin() + current);
  items.insert(items.begin() + Value, this);
  Changed(true);
}

std::string TCollectionItem::DisplayName() const { return FDisplayName.empty() ? ClassName() : FDisplayName; }

void TCollectionItem::SetDisplayName(const std::string& Value) {
  FDisplayName = Value;
  Changed(false);
}

TPersistent* TCollectionItem::GetOwner() { return FCollection; }

void TCollectionItem::Changed(bool AllItems) {
  if (FCollection && FCollection->FUpdateCount == 0) FCollection->ItemChanged(AllItems ? nullptr : this);
}

// ---- TCollection ----

TCollection::TCollection(TCollectionItemClass ItemClass) : FItemClass(std::move(ItemClass)) {}

// The loop ends because each item's destructor calls RemoveItem, which shortens FItems.
TCollection::~TCollection() {
  // Items leave on their own; no Update for a collection that is going away.
  FUpdateCount = 1;
  while (!FItems.empty()) delete FItems.back();
}

TCollectionItem* TCollection::Add() {
  if (!FItemClass) throw EListError(ClassName() + " has no item class");
  TCollectionItem* item = FItemClass(this);
  // An item class whose constructor did not join the collection still joins.
  if (item->FCollection != this) item->SetCollection(this);
  return item;
}

TCollectionItem* TCollection::Insert(int Index) {
  // Checked before Add, so a bad index creates no item. Index may equal Count(), which leaves the
  // new item at the end.
  if (Index < 0 || Index > Count())
    throw EListError("List index out of bounds (" + std::to_string(Index) + ")");
  TCollectionItem* item = Add();
  item->SetIndex(Index);
  return item;
}

TCollectionItem* TCollection::Items(int Index) const {
  if (Index < 0 || Index >= Count())
    throw EListError("List index out of bounds (" + std::to_string(Index) + ")");
  return FItems[static_cast<size_t>(Index)];
}

void TCollection::Delete(int Index) {
  TCollectionItem* item = Items(Index);
  // Goes out while the item is whole; its destructor then causes a second notice, cnExtracting.
  Notify(item, cnDeleting);
  delete item;
}

void TCollection::Clear() {
  if (FItems.empty()) return;
  BeginUpdate();
  try {
    while (!FItems.empty()) Delete(Count() - 1);
  } catch (...) {
    EndUpdate();
    throw;
  }
  EndUpdate();
}

// IDs count up from 0 in order of joining and are not handed out again when an item leaves, so
// they outlast a change of index.
TCollectionItem* TCollection::FindItemID(int ID) const {
  for (TCollectionItem* item : FItems)
    if (item->FID == ID) return item;
  return nullptr;
}

void TCollection::Assign(TPersistent* Source) {
  auto* source = dynamic_cast<TCollection*>(Source);
  if (!source) {
    TPersistent::Assign(Source);
    return;
  }
  // Clear would destroy the very items to be copied.
  if (source == this) return;
  BeginUpdate();
  try {
    // Clear's own BeginUpdate and EndUpdate nest inside this pair (1, 2, 1), so no Update goes out
    // until the copies are in.
    Clear();
    for (TCollectionItem* item : source->FItems) Add()->Assign(item);
  } catch (...) {
    EndUpdate();
    throw;
  }
  EndUpdate();
}

void TCollection::BeginUpdate() { ++FUpdateCount; }

// An unmatched call does nothing, as the count does not drop below zero.
void TCollection::EndUpdate() {
  if (FUpdateCount > 0 && --FUpdateCount == 0) Changed();
}

void TCollection::Changed() {
  if (FUpdateCount == 0) Update(nullptr);
}

void TCollection::ItemChanged(TCollectionItem* Item) {
  if (FUpdateCount == 0) Update(Item);
}

void TCollection::InsertItem(TCollectionItem* Item) {
  FItems.push_back(Item);
  Item->FCollection = this;
  Item->FID = FNextID++;
  // For an item that joins from its base constructor, this runs before the derived part exists, so
  // handlers must not rely on derived members yet.
  Notify(Item, cnAdded);
  Changed();
}

void TCollection::RemoveItem(TCollectionItem* Item) {
  Notify(Item, cnExtracting);
  EraseValue(FItems, Item);
  Item->FCollection = nullptr;
  Changed();
}

}  // namespace kelvora
