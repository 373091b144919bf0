/*
 * Maps GUIDs to the server's items through a trie over the key's bytes, and keeps the GUID lists
 * inside those items within shared limits. GetGUID follows the bytes to a leaf, whose handle names
 * a slot in Items; FreeGUID frees the item and folds the trie back. A list charges its budget and
 * share for each entry and must give back exactly what it charged. A recency list beside them
 * orders GUIDs by last use. At the end, relays are asked to stop and waited for before their
 * records are freed. Only the waiting methods take OwnerLock themselves.
 */
#include "streaming/fmxZkoMediaServer_Table.h"

#include <algorithm>
#include <cstring>

#include "foundation/fmxZkoType_Threads.h"

namespace kelvora {

namespace {
constexpr int kKeyBytes = 16;
// A sparse node turns dense (256 slots) when it would hold more children.
constexpr size_t kSparseMax = 48;

// Level 0 is the first byte in memory, so the trie's order is the same as memcmp's, which the
// bounded walk relies on.
uint8_t KeyByte(const TGUID& G, int Level) { return reinterpret_cast<const uint8_t*>(&G)[Level]; }
}  // namespace

// ---- GUID lists ----

TKoMediaServerGUIDItem::TKoMediaServerGUIDItem(const TKoMediaServerGUIDItem& O)
    : Count(O.Count), Connected(O.Connected), GUIDs(O.GUIDs), FIndex(O.FIndex), FByDatagram(O.FByDatagram) {}

// The target keeps its own Budget and Share: its old entries are given back before the fields
// change, and the new ones charged after. The self-check comes first, as nothing would need
// moving.
TKoMediaServerGUIDItem& TKoMediaServerGUIDItem::operator=(const TKoMediaServerGUIDItem& O) {
  if (this == &O) return *this;
  Uncount(GUIDs.size(), FByDatagram);
  Count = O.Count;
  Connected = O.Connected;
  GUIDs = O.GUIDs;
  FIndex = O.FIndex;
  FByDatagram = O.FByDatagram;
  Charge(GUIDs.size(), FByDatagram);
  return *this;
}

TKoMediaServerGUIDItem::~TKoMediaServerGUIDItem() { Uncount(GUIDs.size(), FByDatagram); }

// Budget->Used counts plain entries, while the two shares count entries times ShareWeight. Three
// entries with one by datagram and a weight of 4 add 3 to the budget, 4 to its datagram share and
// 8 to Share. Uncount must mirror this exactly.
void TKoMediaServerGUIDItem::Charge(size_t N, size_t ByDatagram) {
  if (Budget) {
    Budget->Used += N;
    Budget->Datagrams.Used += ByDatagram * ShareWeight;
  }
  if (Share) Share->Used += (N - ByDatagram) * ShareWeight;
}

void TKoMediaServerGUIDItem::Uncount(size_t N, size_t ByDatagram) {
  if (Budget) {
    Budget->Used -= N;
    Budget->Datagrams.Used -= ByDatagram * ShareWeight;
  }
  if (Share) Share->Used -= (N - ByDatagram) * ShareWeight;
}

// Share may change only while no entry is charged to it, that is when the list is empty or holds
// datagram entries alone. Otherwise Uncount would later take those entries from a share that never
// had them.
void TKoMediaServerGUIDItem::ChargeTo(const std::shared_ptr<TKoListShare>& S) {
  if (GUIDs.size() == FByDatagram) Share = S;
}

// A ShareMax of 0 sets no bound, nor does a missing share. With a ShareMax of 100 and a weight of
// 4, one more entry fits at 96 used but not at 97.
bool TKoMediaServerGUIDItem::ShareHasRoom(size_t N, bool ByDatagram) const {
  if (!Budget || Budget->ShareMax == 0) return true;
  const TKoListShare* charged = ByDatagram ? &Budget->Datagrams : Share.get();
  return !charged || charged->Used + N * ShareWeight <= Budget->ShareMax;
}

bool TKoMediaServerGUIDItem::Add(const TGUID& G, bool ByDatagram) {
  // The insertion into FIndex comes last because it changes state: a list refused for lack of room
  // must not keep an index entry without its GUID. A duplicate also returns false and keeps the
  // payer it was first added with.
  if (GUIDs.size() >= MaxCount || (Budget && !Budget->HasRoom()) || !ShareHasRoom(1, ByDatagram) ||
      !FIndex.emplace(G, ByDatagram).second)
    return false;
  GUIDs.push_back(G);
  Count = static_cast<Word>(GUIDs.size());
  if (ByDatagram) ++FByDatagram;
  Charge(1, ByDatagram ? 1 : 0);
  return true;
}

bool TKoMediaServerGUIDItem::Remove(const TGUID& G) {
  const auto it = FIndex.find(G);
  if (it == FIndex.end()) return false;
  // Read before the erase ends the iterator's life; it tells which share paid for this entry and
  // so gets it back.
  const bool byDatagram = it->second;
  FIndex.erase(it);
  GUIDs.erase(std::find(GUIDs.begin(), GUIDs.end(), G));
  Count = static_cast<Word>(GUIDs.size());
  if (byDatagram) --FByDatagram;
  Uncount(1, byDatagram ? 1 : 0);
  return true;
}

void TKoMediaServerGUIDItem::Clear() {
  // Must come before the fields are reset, since the amount to give back is worked out from them.
  Uncount(GUIDs.size(), FByDatagram);
  GUIDs.clear();
  FIndex.clear();
  FByDatagram = 0;
  Count = 0;
}

// ---- recency ----

void TKoRecencyList::Touch(const TGUID& G, Int64 Tick) {
  if (TouchIfListed(G, Tick)) return;
  FOrder.push_back(G);
  FMarks.emplace(G, Mark{std::prev(FOrder.end()), Tick});
}

// Moves a known GUID to the newest end. The splice relinks the same list node, so the position
// stored in its mark stays valid. Returns false, adding nothing, for an unknown GUID.
bool TKoRecencyList::TouchIfListed(const TGUID& G, Int64 Tick) {
  auto it = FMarks.find(G);
  if (it == FMarks.end()) return false;
  FOrder.splice(FOrder.end(), FOrder, it->second.Pos);
  it->second.Tick = Tick;
  return true;
}

void TKoRecencyList::Forget(const TGUID& G) {
  auto it = FMarks.find(G);
  if (it == FMarks.end()) return;
  FOrder.erase(it->second.Pos);
  FMarks.erase(it);
}

// FOrder and FMarks hold the same GUIDs, so the lookup of the front one needs no check. G and Tick
// are left untouched when the list is empty.
bool TKoRecencyList::Oldest(TGUID& G, Int64& Tick) const {
  if (FOrder.empty()) return false;
  G = FOrder.front();
  Tick = FMarks.find(G)->second.Tick;
  return true;
}

void TKoRecencyList::Clear() {
  FOrder.clear();
  FMarks.clear();
}

// ---- trie ----

struct TKoListGUID::Leaf {
  TGUID Key;
  Integer Handle;  // slot index + 1
};

// One level of the trie, indexed by the key byte at its depth. Children sit in Sparse until Dense
// exists, and from then on in Dense only. A Child of 0 means none, and Used counts the others,
// which FreeGUID needs to decide whether the node can go.
struct TKoListGUID::Node {
  Integer Used = 0;
  std::vector<std::pair<uint8_t, Child>> Sparse;  // sorted by byte
  std::unique_ptr<std::array<Child, 256>> Dense;

  Child Get(uint8_t B) const {
    if (Dense) return (*Dense)[B];
    auto it = std::lower_bound(Sparse.begin(), Sparse.end(), B,
                               [](const std::pair<uint8_t, Child>& p, uint8_t b) { return p.first < b; });
    return it != Sparse.end() && it->first == B ? it->second : 0;
  }
  // Stores C (0 clears); returns the change in bytes held.
  ptrdiff_t Set(uint8_t B, Child C) {
    if (Dense) {
      Child& slot = (*Dense)[B];
      Used += (slot == 0 && C != 0) ? 1 : (slot != 0 && C == 0) ? -1 : 0;
      slot = C;
      return 0;
    }
    auto it = std::lower_bound(Sparse.begin(), Sparse.end(), B,
                               [](const std::pair<uint8_t, Child>& p, uint8_t b) { return p.first < b; });
    // Capacity, not size, is what FreeNode later subtracts, so the change is measured in capacity
    // too: an insertion that causes no growth returns 0.
    const ptrdiff_t before = static_cast<ptrdiff_t>(Sparse.capacity() * sizeof(Sparse[0]));
    if (it != Sparse.end() && it->first == B) {
      if (C) {
        it->second = C;
        return 0;
      }
      Sparse.erase(it);
      --Used;
      if (Sparse.empty()) Sparse.shrink_to_fit();
    } else if (C) {
      // With 48 children held, a new 49th byte turns the node dense. It stays dense even when
      // children are removed later.
      if (Sparse.size() >= kSparseMax) {
        Dense = std::make_unique<std::array<Child, 256>>();
        Dense->fill(0);
        for (const auto& [b, c] : Sparse) (*Dense)[b] = c;
        Sparse.clear();
        Sparse.shrink_to_fit();
        (*Dense)[B] = C;
        ++Used;
        return static_cast<ptrdiff_t>(sizeof(std::array<Child, 256>)) - before;
      }
      Sparse.insert(it, {B, C});
      ++Used;
    }
    return static_cast<ptrdiff_t>(Sparse.capacity() * sizeof(Sparse[0])) - before;
  }
  template <class F>
  void Each(F&& f) const {
    // Both forms visit the children by rising byte, which gives the walks their key order. F must
    // not change this node, as the loop runs over its storage directly.
    if (Dense) {
      for (int b = 0; b < 256; ++b)
        if ((*Dense)[b]) f(static_cast<uint8_t>(b), (*Dense)[b]);
    } else {
      for (const auto& [b, c] : Sparse) f(b, c);
    }
  }
};

TKoListGUID::TKoListGUID() : Items(1000, nullptr), FreeItems(1000, 0), TreeGUID(NewNode()) {}

TKoListGUID::~TKoListGUID() {
  if (!IsFinished) FinishClients();
  DestroyBlock();
  FreeNode(TreeGUID);
}

TKoListGUID::Node* TKoListGUID::NewNode() {
  FTrieBytes += sizeof(Node);
  return new Node();
}

void TKoListGUID::FreeNode(Node* N) {
  FTrieBytes -= sizeof(Node) + (N->Dense ? sizeof(std::array<Child, 256>) : 0) +
                N->Sparse.capacity() * sizeof(N->Sparse[0]);
  delete N;
}

TKoListGUID::Leaf* TKoListGUID::NewLeaf(const TGUID& Key, Integer Handle) {
  FTrieBytes += sizeof(Leaf);
  return new Leaf{Key, Handle};
}

void TKoListGUID::FreeLeaf(Leaf* L) {
  FTrieBytes -= sizeof(Leaf);
  delete L;
}

// Returns the item of AGUID, or null when it is absent and CanCreate is false or there is no room.
// IsNew is true only when this call made the item. Items are allocated singly, so growth of the
// slot array does not move them.
void* TKoListGUID::GetGUID(const TGUID& AGUID, bool& IsNew, bool CanCreate) {
  IsNew = false;
  Node* node = TreeGUID;
  for (int level = 0; level < kKeyBytes; ++level) {
    const uint8_t b = KeyByte(AGUID, level);
    const Child c = node->Get(b);
    if (c && !IsLeaf(c)) {
      node = AsNode(c);
      continue;
    }
    if (c && AsLeaf(c)->Key == AGUID) return Items[static_cast<size_t>(AsLeaf(c)->Handle - 1)];
    if (!CanCreate) return nullptr;
    if (!HasRoom()) return nullptr;
    const Integer handle = NewItem();
    Leaf* leaf = NewLeaf(AGUID, handle);
    if (!c) {
      FTrieBytes += node->Set(b, FromLeaf(leaf));
    } else {
      // Another GUID sits here with its whole key: push both down until
      // their bytes differ (they cannot agree in all 16).
      Leaf* other = AsLeaf(c);
      // For keys that first differ in their fourth byte and meet at the root, this adds nodes for
      // levels 1, 2 and 3, and the last one holds both leaves.
      Node* parent = node;
      uint8_t pb = b;
      int k = level + 1;
      for (;; ++k) {
        Node* n = NewNode();
        FTrieBytes += parent->Set(pb, FromNode(n));
        const uint8_t mine = KeyByte(AGUID, k), theirs = KeyByte(other->Key, k);
        if (mine != theirs) {
          FTrieBytes += n->Set(mine, FromLeaf(leaf));
          FTrieBytes += n->Set(theirs, FromLeaf(other));
          break;
        }
        parent = n;
        pb = mine;
      }
    }
    ++FCountItem;
    IsNew = true;
    return Items[static_cast<size_t>(handle - 1)];
  }
  return nullptr;
}

TKoMediaServerGUIDItem* TKoListGUID::GetGUIDList(const TGUID& AGUID, bool& IsNew, bool CanCreate) {
  return ItemSize == KO_ITEM_GUID_LIST
             ? static_cast<TKoMediaServerGUIDItem*>(GetGUID(AGUID, IsNew, CanCreate))
             : nullptr;
}

TKoMediaServerGroupItem* TKoListGUID::GetGroup(const TGUID& AGUID, bool& IsNew, bool CanCreate) {
  return ItemSize == KO_ITEM_GROUP ? static_cast<TKoMediaServerGroupItem*>(GetGUID(AGUID, IsNew, CanCreate))
                                   : nullptr;
}

TKoMediaServerSenderItem* TKoListGUID::GetSender(const TGUID& AGUID, bool& IsNew, bool CanCreate) {
  return ItemSize == KO_ITEM_USER ? static_cast<TKoMediaServerSenderItem*>(GetGUID(AGUID, IsNew, CanCreate))
                                  : nullptr;
}

void TKoListGUID::FreeGUID(const TGUID& AGUID) {
  Node* path[kKeyBytes];
  uint8_t bytes[kKeyBytes];
  int depth = 0;
  Node* node = TreeGUID;
  for (int level = 0; level < kKeyBytes; ++level) {
    const uint8_t b = KeyByte(AGUID, level);
    const Child c = node->Get(b);
    if (!c) return;
    path[depth] = node;
    bytes[depth] = b;
    ++depth;
    if (IsLeaf(c)) {
      Leaf* leaf = AsLeaf(c);
      // A leaf may sit above the level where its key would differ from AGUID, so reaching it
      // proves only a shared beginning.
      if (leaf->Key != AGUID) return;
      FreeItem(leaf->Handle - 1);
      FreeLeaf(leaf);
      FTrieBytes += node->Set(b, 0);
      --FCountItem;
      break;
    }
    node = AsNode(c);
  }
  // Going back up: an empty node goes; a node left holding one leaf hands
  // the leaf to its parent, so the other GUIDs stay reachable and no chain
  // is kept for a single GUID.
  for (int i = depth - 1; i >= 1; --i) {
    Node* n = path[i];
    Node* parent = path[i - 1];
    if (n->Used == 0) {
      FTrieBytes += parent->Set(bytes[i - 1], 0);
      FreeNode(n);
      continue;
    }
    if (n->Used == 1) {
      Child only = 0;
      n->Each([&only](uint8_t, Child c) { only = c; });
      // Only a leaf can be lifted, because it carries its whole key. A node reads the byte of its
      // own depth and would read the wrong one a level higher.
      if (IsLeaf(only)) {
        FTrieBytes += parent->Set(bytes[i - 1], only);
        FreeNode(n);
        continue;
      }
    }
    break;
  }
}

// Takes the slot freed last, or else the next one past FCount, and returns its index plus 1. The
// budget is set here, before the new lists can take entries.
Integer TKoListGUID::NewItem() {
  size_t index;
  if (FFreeCount > 0) {
    --FFreeCount;
    index = static_cast<size_t>(FreeItems[FFreeCount]);
  } else {
    index = FCount++;
    // Growing as soon as the array is full keeps the next index at FCount valid.
    if (FCount == Items.size()) Items.resize(Items.size() * 2, nullptr);
  }
  switch (ItemSize) {
    case KO_ITEM_GROUP: {
      auto* g = new TKoMediaServerGroupItem();
      g->Budget = Budget;
      Items[index] = g;
      break;
    }
    case KO_ITEM_USER: {
      auto* u = new TKoMediaServerSenderItem();
      u->Receivers.Budget = Budget;
      u->Groups.Budget = Budget;
      Items[index] = u;
      break;
    }
    default: {
      auto* l = new TKoMediaServerGUIDItem();
      l->Budget = Budget;
      Items[index] = l;
      break;
    }
  }
  return static_cast<Integer>(index) + 1;
}

void TKoListGUID::ReleaseItem(Integer Index) {
  void* p = Items[static_cast<size_t>(Index)];
  switch (ItemSize) {
    case KO_ITEM_GROUP:
      delete static_cast<TKoMediaServerGroupItem*>(p);
      break;
    case KO_ITEM_USER:
      delete static_cast<TKoMediaServerSenderItem*>(p);
      break;
    default:
      delete static_cast<TKoMediaServerGUIDItem*>(p);
      break;
  }
}

void TKoListGUID::FreeItem(Integer Index) {
  if (Index < 0 || static_cast<size_t>(Index) >= FCount || !Items[static_cast<size_t>(Index)]) return;
  if (ItemSize == KO_ITEM_USER) {
    // The relays are asked to end; each looks its user up by GUID under the
    // owner's lock, so none can reach this record once it is gone.
    StopItem(Index);
  }
  ReleaseItem(Index);
  // Freeing the top slot lowers FCount instead of recording it, so recorded slots always lie below
  // FCount. With slots 0 to 2 in use, freeing 1 and then 2 leaves FCount at 2, and the next item
  // takes slot 1.
  if (static_cast<size_t>(Index) == FCount - 1) {
    --FCount;
  } else {
    if (FFreeCount == FreeItems.size()) FreeItems.resize(FreeItems.size() * 2, 0);
    FreeItems[FFreeCount++] = Index;
  }
  Items[static_cast<size_t>(Index)] = nullptr;
}

// Only asks the relays to end and returns at once; WaitItem does the waiting.
void TKoListGUID::StopItem(Integer Index) {
  if (ItemSize != KO_ITEM_USER) return;
  auto* item = static_cast<TKoMediaServerSenderItem*>(ItemAt(Index));
  if (!item) return;
  for (IRelay* r : item->ClientRedirect) {
    if (!r) continue;
    r->RelayStart();
    r->RelayTerminate();
    r->RelaySignal();
  }
}

void TKoListGUID::WaitItem(Integer Index) {
  if (ItemSize != KO_ITEM_USER) return;
  // Looks again until every relay entry is null or the item is gone, with no time limit. The lock
  // is released before each pause so that another thread can take it to clear an entry.
  for (;;) {
    bool busy = false;
    if (OwnerLock) OwnerLock->Acquire();
    if (auto* item = static_cast<TKoMediaServerSenderItem*>(ItemAt(Index))) {
      for (IRelay* r : item->ClientRedirect) busy = busy || r != nullptr;
    }
    if (OwnerLock) OwnerLock->Release();
    if (!busy) return;
    KoxWait(50);
  }
}

void TKoListGUID::StopClients() {
  if (ItemSize != KO_ITEM_USER) return;
  for (size_t i = 0; i < FCount; ++i)
    if (Items[i]) StopItem(static_cast<Integer>(i));
}

void TKoListGUID::WaitClients() {
  if (ItemSize == KO_ITEM_USER) {
    if (OwnerLock) OwnerLock->Acquire();
    const size_t n = FCount;
    if (OwnerLock) OwnerLock->Release();
    for (size_t i = 0; i < n; ++i) WaitItem(static_cast<Integer>(i));
  }
  if (OwnerLock) OwnerLock->Acquire();
  DestroyBlock();
  FCount = 0;
  FFreeCount = 0;
  FCountItem = 0;
  if (OwnerLock) OwnerLock->Release();
}

void TKoListGUID::FinishClients() {
  if (IsFinished) return;
  IsFinished = true;
  // Stopping must come first, since the wait ends only when the relays have left their entries.
  StopClients();
  WaitClients();
}

void TKoListGUID::DestroyChild(Child C) {
  if (IsLeaf(C)) {
    Leaf* leaf = AsLeaf(C);
    FreeItem(leaf->Handle - 1);
    FreeLeaf(leaf);
    return;
  }
  Node* n = AsNode(C);
  // The children are freed without clearing their slots here, so the walk is not disturbed; the
  // node itself goes after them.
  n->Each([this](uint8_t, Child c) { DestroyChild(c); });
  FreeNode(n);
}

void TKoListGUID::DestroyBlock() {
  TreeGUID->Each([this](uint8_t, Child c) { DestroyChild(c); });
  FreeNode(TreeGUID);
  TreeGUID = NewNode();
  // Items made by NewItem without a GUID go too.
  for (size_t i = 0; i < FCount; ++i)
    if (Items[i]) FreeItem(static_cast<Integer>(i));
  std::fill(Items.begin(), Items.end(), nullptr);
  FCount = 0;
  FFreeCount = 0;
  FCountItem = 0;
}

// Takes a slot index, which is one less than a leaf's handle. A freed slot gives null, as does an
// index outside the range in use.
void* TKoListGUID::ItemAt(Integer Index) const {
  if (Index < 0 || static_cast<size_t>(Index) >= FCount) return nullptr;
  return Items[static_cast<size_t>(Index)];
}

// Returns a copy, so later changes to the table do not show in it. A wrong item kind or an unused
// index gives an empty item.
TKoMediaServerGUIDItem TKoListGUID::GetGUIDItem(Cardinal Index) const {
  if (ItemSize != KO_ITEM_GUID_LIST && ItemSize != KO_ITEM_GROUP) return {};
  auto* p = static_cast<TKoMediaServerGUIDItem*>(ItemAt(static_cast<Integer>(Index)));
  return p ? *p : TKoMediaServerGUIDItem{};
}

TKoMediaServerSenderItem TKoListGUID::GetSenderItem(Cardinal Index) const {
  if (ItemSize != KO_ITEM_USER) return {};
  auto* p = static_cast<TKoMediaServerSenderItem*>(ItemAt(static_cast<Integer>(Index)));
  return p ? *p : TKoMediaServerSenderItem{};
}

void TKoListGUID::ForEachChild(Child C, const std::function<void(const TGUID&, void*)>& F) const {
  if (IsLeaf(C)) {
    F(AsLeaf(C)->Key, Items[static_cast<size_t>(AsLeaf(C)->Handle - 1)]);
    return;
  }
  AsNode(C)->Each([this, &F](uint8_t, Child c) { ForEachChild(c, F); });
}

void TKoListGUID::ForEach(const std::function<void(const TGUID&, void*)>& F) const {
  TreeGUID->Each([this, &F](uint8_t, Child c) { ForEachChild(c, F); });
}

bool TKoListGUID::ForEachChildFrom(Child C, int Level, const TGUID* From,
                                   const std::function<bool(const TGUID&, void*)>& F) const {
  if (IsLeaf(C)) {
    const Leaf* l = AsLeaf(C);
    // A leaf holds its whole key: below the bound it is passed over.
    if (From && std::memcmp(&l->Key, From, sizeof(TGUID)) < 0) return true;
    return F(l->Key, Items[static_cast<size_t>(l->Handle - 1)]);
  }
  bool go = true;
  // With a bound starting 05 20 and root children 03, 05 and 09, 03 is skipped, 05 is searched
  // against the next byte 20, and 09 is walked whole.
  const int first = From ? KeyByte(*From, Level) : 0;
  AsNode(C)->Each([&](uint8_t b, Child c) {
    // Each cannot be broken off, so once F has returned false the remaining children are passed
    // over here, and the false is handed up through every level.
    if (!go || b < first) return;
    // Only the child on the bound's own path is bounded; later ones are whole.
    go = ForEachChildFrom(c, Level + 1, From && b == first ? From : nullptr, F);
  });
  return go;
}

// Visits the GUIDs from AFrom on, itself included if present, in byte order, until F returns
// false. The result is false if F ended the walk.
bool TKoListGUID::ForEachFrom(const TGUID& AFrom, const std::function<bool(const TGUID&, void*)>& F) const {
  return ForEachChildFrom(FromNode(TreeGUID), 0, &AFrom, F);
}

}  // namespace kelvora
