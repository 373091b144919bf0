// Run-time library stand-in: persistent objects, components with owners and
// free notification, and collections; also brings in the streams, lists and
// GUIDs. Components and collections belong to the main thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "rtl/Collections.h"
#include "rtl/Guid.h"
#include "rtl/Persistent.h"
#include "rtl/Streams.h"
#include "rtl/System.h"

namespace kelvora {

class EComponentError : public Exception {
public:
  using Exception::Exception;
};

enum class TComponentStateItem {
  csLoading,
  csReading,
  csWriting,
  csDestroying,
  csDesigning,
  csFreeNotification
};
using enum TComponentStateItem;
using TComponentState = TSet<TComponentStateItem>;

enum class TOperation { opInsert, opRemove };
using enum TOperation;

// A component with an owner that frees it, a name, a tag and free
// notification. Destroy it with Free() (or its owner's destruction): Free
// calls BeforeDestruction while the object is whole, which sets csDestroying
// and tells observers and the owner (opRemove); overrides of BeforeDestruction
// stop threads and unregister, then call the inherited one. The destructor
// frees the owned components and leaves the owner's list. A plain delete
// still notifies, from the base destructor, but derived overrides no longer run.
class TComponent : public TPersistent {
public:
  explicit TComponent(TComponent* AOwner);
  ~TComponent() override;

  TComponent* Owner() const { return FOwner; }
  int ComponentCount() const { return static_cast<int>(FComponents.size()); }
  // Raises EListError for an index out of range.
  TComponent* Components(int Index) const;
  int ComponentIndex() const;
  // The owned component of that name (case-insensitive), or nil.
  TComponent* FindComponent(const std::string& AName) const;
  void InsertComponent(TComponent* AComponent);
  void RemoveComponent(TComponent* AComponent);

  const std::string& Name() const { return FName; }
  // Raises EComponentError when a sibling already has that name.
  virtual void SetName(const std::string& NewName);
  NativeInt Tag() const { return FTag; }
  void SetTag(NativeInt Value) { FTag = Value; }

  TComponentState ComponentState() const {
    return TComponentState::FromBits(FComponentState.load(std::memory_order_acquire));
  }
  // For tests and streaming code: set or clear design and loading state.
  void SetDesigning(bool Value, bool SetChildren = true);
  void SetLoading(bool Value) {
    if (Value)
      IncludeState(csLoading);
    else
      ExcludeState(csLoading);
  }
  // Called when loading has finished; clears csLoading.
  virtual void Loaded();

  // Asks that AComponent be told (Notification opRemove) when this component
  // is destroyed; the link is two-way, so this component also hears of
  // AComponent's destruction.
  void FreeNotification(TComponent* AComponent);
  void RemoveFreeNotification(TComponent* AComponent);

protected:
  // Told of components inserted into or removed from the owner and of the
  // destruction of components linked by FreeNotification. The default drops
  // the free-notification link of a removed component and passes the call on
  // to every owned component.
  virtual void Notification(TComponent* AComponent, TOperation Operation);
  void BeforeDestruction() override;

private:
  void Destroying();
  void RemoveFreeNotifications();
  void Insert(TComponent* AComponent);
  void Remove(TComponent* AComponent);

  TComponent* FOwner = nullptr;
  std::vector<TComponent*> FComponents;    // owned, in insertion order
  std::vector<TComponent*> FFreeNotifies;  // two-way links
  std::string FName;
  NativeInt FTag = 0;
  void IncludeState(TComponentStateItem Item) {
    FComponentState.fetch_or(TComponentState{Item}.Bits(), std::memory_order_acq_rel);
  }
  void ExcludeState(TComponentStateItem Item) {
    FComponentState.fetch_and(~TComponentState{Item}.Bits(), std::memory_order_acq_rel);
  }

  // Atomic: frame consumers ask on worker threads whether they are being
  // destroyed or designed while the main thread frees them.
  std::atomic<uint64_t> FComponentState{0};
  bool FBeforeDestructionDone = false;
};

class TCollection;

// An item of a TCollection. Constructing it with a collection appends it
// there; destroying it (delete, Free or the collection's Delete) removes it.
class TCollectionItem : public TPersistent {
public:
  explicit TCollectionItem(TCollection* Collection);
  ~TCollectionItem() override;

  TCollection* Collection() const { return FCollection; }
  // Moves the item to another collection (nil: out of any collection).
  void SetCollection(TCollection* Value);
  int ID() const { return FID; }
  int Index() const;
  // Moves the item within its collection.
  virtual void SetIndex(int Value);
  // The name shown for the item; the class name when none was set.
  virtual std::string DisplayName() const;
  virtual void SetDisplayName(const std::string& Value);
  TPersistent* GetOwner() override;

protected:
  // Tells the collection this item changed (AllItems: the whole collection).
  void Changed(bool AllItems);

private:
  friend class TCollection;
  TCollection* FCollection = nullptr;
  int FID = 0;
  std::string FDisplayName;
};

// Makes the items a collection's Add creates.
using TCollectionItemClass = std::function<TCollectionItem*(TCollection*)>;

template <class T>
TCollectionItemClass CollectionItemClass() {
  return [](TCollection* c) -> TCollectionItem* { return new T(c); };
}

enum class TCollectionNotification { cnAdded, cnExtracting, cnDeleting };
using enum TCollectionNotification;

// An owned, ordered list of items of one item class.
class TCollection : public TPersistent {
public:
  explicit TCollection(TCollectionItemClass ItemClass);
  ~TCollection() override;

  // A new item of the item class, appended.
  TCollectionItem* Add();
  // A new item, moved to Index.
  TCollectionItem* Insert(int Index);
  int Count() const { return static_cast<int>(FItems.size()); }
  // Raises EListError for an index out of range.
  TCollectionItem* Items(int Index) const;
  void Delete(int Index);
  void Clear();
  // The item with that ID, or nil.
  TCollectionItem* FindItemID(int ID) const;
  // Replaces the items with copies of Source's (a TCollection): one new item
  // per source item, each given the source item through Assign.
  void Assign(TPersistent* Source) override;

  // Update notifications are held back between BeginUpdate and the matching
  // EndUpdate, which then sends one Update(nullptr).
  void BeginUpdate();
  void EndUpdate();
  int UpdateCount() const { return FUpdateCount; }
  const TCollectionItemClass& ItemClass() const { return FItemClass; }

protected:
  // Called for each change: Item is the changed item, nil for the whole
  // collection. Not called while updates are held back.
  virtual void Update(TCollectionItem* Item) { (void)Item; }
  // Called after an item joins and before one leaves.
  virtual void Notify(TCollectionItem* Item, TCollectionNotification Action) {
    (void)Item;
    (void)Action;
  }
  void Changed();

private:
  friend class TCollectionItem;
  void InsertItem(TCollectionItem* Item);
  void RemoveItem(TCollectionItem* Item);
  void ItemChanged(TCollectionItem* Item);

  TCollectionItemClass FItemClass;
  std::vector<TCollectionItem*> FItems;  // owned
  int FNextID = 0;
  int FUpdateCount = 0;
};

// A collection that reports an owner (GetOwner), as published collections of
// components do.
class TOwnedCollection : public TCollection {
public:
  TOwnedCollection(TPersistent* AOwner, TCollectionItemClass ItemClass)
      : TCollection(std::move(ItemClass)), FOwner(AOwner) {}
  TPersistent* GetOwner() override { return FOwner; }

private:
  TPersistent* FOwner;
};

}  // namespace kelvora
