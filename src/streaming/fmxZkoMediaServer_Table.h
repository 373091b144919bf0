// The media server's keyed tables: users (with their accept lists, groups and
// relay threads), the receiver lists of senders, and groups, each keyed by a
// 16-byte GUID. A lookup walks the GUID's bytes in memory order through a
// trie, so listings come out in the GUIDs' byte order.
//
// Memory: a GUID costs only the nodes its prefix shares with another GUID.
// A child slot holds either an inner node or, as long as no other GUID shares
// the path below it, the leaf itself with its whole key; nodes are sparse
// (sorted byte/child pairs) until they hold more than 48 children. So one
// entry costs at most 15 small nodes (about 100 bytes each) in the worst
// case and well under 200 bytes on average for random GUIDs, where the
// plain 256-way trie cost about 30 KB for each. MaxGUIDs bounds the count.
//
// Not thread-safe: the owner serialises every call under its one table lock
// (OwnerLock, which WaitItem and WaitClients take only briefly while they
// poll, never across a wait).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "foundation/fmxZkoType.h"
#include "rtl/Guid.h"
#include "rtl/SyncObjs.h"

namespace kelvora {

// What the table needs of a relay thread (the media server's per-user,
// per-data-type relay): it can start a never-started relay, ask it to end,
// wake it, and tell whether its destruction has begun.
class IRelay {
public:
  virtual void RelayStart() = 0;
  virtual void RelayTerminate() = 0;
  virtual void RelaySignal() = 0;
  virtual bool RelayIsDestroying() const = 0;

protected:
  ~IRelay() = default;
};

// The entries the lists of one address's clients hold, counted against the
// budget's ShareMax: a peer with many GUIDs still holds one share. A list is
// charged to the address of the command that first added to it over a
// connection.
struct TKoListShare {
  size_t Used = 0;
};

// The GUIDs all the lists of one server may hold together (accept lists,
// receiver lists, group members and users' groups), so that no client can
// grow them without bound. Guarded by the owner's table lock.
struct TKoListBudget {
  size_t Max = 0;  // 0: no bound
  size_t Used = 0;
  // What the clients of one address may hold of it together (0: no share).
  size_t ShareMax = 0;
  // The entries added by datagram, in whichever list: a datagram's source
  // address is whatever its sender wrote, so all of them hold one share.
  TKoListShare Datagrams;
  bool HasRoom(size_t N = 1) const { return Max == 0 || Used + N <= Max; }
};

// A list of GUIDs with a 16-bit count: the 65536th entry is refused. Kept in
// the order added, with a sorted index so that a lookup or an add never
// scans the list (a set, not a hash: GUIDs come from peers and could be
// chosen to collide).
struct TKoMediaServerGUIDItem {
  static constexpr size_t MaxCount = 65535;
  Word Count = 0;
  bool Connected = false;
  std::vector<TGUID> GUIDs;  // size() == Count; changed only through Add, Remove and Clear
  // Where the entries are counted; a copy counts nowhere.
  TKoListBudget* Budget = nullptr;
  // The address share the entries added over a connection count against too
  // (none: only the budget); those added by datagram count against the
  // budget's Datagrams. Each entry weighs ShareWeight (a user's group entry
  // stands for its member entry too).
  std::shared_ptr<TKoListShare> Share;
  uint8_t ShareWeight = 1;

  TKoMediaServerGUIDItem() = default;
  TKoMediaServerGUIDItem(const TKoMediaServerGUIDItem& O);
  TKoMediaServerGUIDItem& operator=(const TKoMediaServerGUIDItem& O);
  ~TKoMediaServerGUIDItem();

  bool Contains(const TGUID& G) const { return FIndex.count(G) != 0; }
  // Appends G unless present; false when it was present, the list is full
  // or the budget or the share has no room. ByDatagram: the datagrams'
  // share is charged, not the list's.
  bool Add(const TGUID& G, bool ByDatagram = false);
  // Charges the list's entries added over a connection to S from now on;
  // only a list without such entries changes its share (entries held stay
  // counted where they were).
  void ChargeTo(const std::shared_ptr<TKoListShare>& S);
  // The share an add (over a connection, or by datagram) is charged to has
  // room for N more entries.
  bool ShareHasRoom(size_t N = 1, bool ByDatagram = false) const;
  // Removes G; false when it was absent.
  bool Remove(const TGUID& G);
  void Clear();

private:
  // Counts N entries, ByDatagram of them added by datagram, in (Charge) or
  // out (Uncount).
  void Uncount(size_t N, size_t ByDatagram);
  void Charge(size_t N, size_t ByDatagram);
  // Each entry, and whether it was added by datagram.
  std::map<TGUID, bool> FIndex;
  size_t FByDatagram = 0;
};

struct TKoMediaServerGroupItem : TKoMediaServerGUIDItem {
  std::unique_ptr<TGUID> Owner;           // the user who created the group
  std::unique_ptr<std::string> Password;  // nil: no password
  std::vector<std::string> Values;        // the group's user data
};

// Accept mask bits of a user entry.
inline constexpr Word KO_MASK_ANY_SENDER = 0x2000;
inline constexpr Word KO_MASK_NOTHING = 0x4000;
inline constexpr Word KO_MASK_NEW_USER = 0x201F;

struct TKoMediaServerSenderItem {
  TKoMediaServerSenderItem() { Groups.ShareWeight = 2; }
  Word Mask = KO_MASK_NEW_USER;
  bool Connected = false;
  bool Permanent = false;
  TKoMediaServerGUIDItem Receivers;  // the senders this user accepts
  TKoMediaServerGUIDItem Groups;     // the groups this user joined
  // By data type: 0 video, 1 audio, 2 user data, 3 commands, 4 files.
  std::array<IRelay*, 5> ClientRedirect{};
};

// The item kinds, by their original record sizes.
inline constexpr Word KO_ITEM_GUID_LIST = 7;
inline constexpr Word KO_ITEM_GROUP = 19;
inline constexpr Word KO_ITEM_USER = 38;

// The clients of a server by their last activity, least recent first: a
// touch and a lookup cost log time, the oldest is found at once.
class TKoRecencyList {
public:
  // Adds G, or moves it to the most recent end, stamped with Tick.
  void Touch(const TGUID& G, Int64 Tick);
  // Moves G to the most recent end when it is listed; false when it is not.
  bool TouchIfListed(const TGUID& G, Int64 Tick);
  void Forget(const TGUID& G);
  // The least recently active GUID and its stamp; false when empty.
  bool Oldest(TGUID& G, Int64& Tick) const;
  size_t Size() const { return FMarks.size(); }
  void Clear();

private:
  struct Mark {
    std::list<TGUID>::iterator Pos;
    Int64 Tick;
  };
  std::list<TGUID> FOrder;  // least recent first
  std::map<TGUID, Mark> FMarks;
};

class TKoListGUID {
public:
  TKoListGUID();
  ~TKoListGUID();
  TKoListGUID(const TKoListGUID&) = delete;
  TKoListGUID& operator=(const TKoListGUID&) = delete;

  bool IsFinished = false;
  // Limit on the number of GUIDs; 0 = none.
  Integer MaxGUIDs = 0;
  // Set by the owner right after creation, never changed.
  Word ItemSize = KO_ITEM_GUID_LIST;
  // The owner's table lock; WaitItem takes it briefly while polling.
  TCriticalSection* OwnerLock = nullptr;
  // Where the lists of new items count their entries (none: unbounded).
  TKoListBudget* Budget = nullptr;

  Integer CountItem() const { return FCountItem; }
  // A creating lookup of a new GUID would succeed.
  bool HasRoom() const { return MaxGUIDs == 0 || FCountItem < MaxGUIDs; }
  Integer Count() const { return static_cast<Integer>(FCount); }
  Integer FreeCount() const { return static_cast<Integer>(FFreeCount); }

  // The item of AGUID, or nil. IsNew is true only when this call made it.
  // A creating lookup fails (nil, IsNew false) only when MaxGUIDs is reached.
  void* GetGUID(const TGUID& AGUID, bool& IsNew, bool CanCreate);
  TKoMediaServerGUIDItem* GetGUIDList(const TGUID& AGUID, bool& IsNew, bool CanCreate);
  TKoMediaServerGroupItem* GetGroup(const TGUID& AGUID, bool& IsNew, bool CanCreate);
  TKoMediaServerSenderItem* GetSender(const TGUID& AGUID, bool& IsNew, bool CanCreate);
  // Removes AGUID and frees its item; nothing when absent.
  void FreeGUID(const TGUID& AGUID);

  Integer NewItem();
  void FreeItem(Integer Index);
  void StopItem(Integer Index);
  // Waits (serving the main thread's queue) until no relay slot of the user
  // item is set: every relay clears its own slot as it ends.
  // OwnerLock is optional (a table without an owner runs unlocked), which the
  // analysis cannot follow.
  void WaitItem(Integer Index) KOX_NO_THREAD_SAFETY_ANALYSIS;
  void StopClients();
  void WaitClients() KOX_NO_THREAD_SAFETY_ANALYSIS;
  void FinishClients();
  void DestroyBlock();

  // Copies of the record in a slot (empty when free).
  TKoMediaServerGUIDItem GetGUIDItem(Cardinal Index) const;
  TKoMediaServerSenderItem GetSenderItem(Cardinal Index) const;
  void* ItemAt(Integer Index) const;

  // Every GUID with its item, in the GUIDs' byte order.
  void ForEach(const std::function<void(const TGUID&, void*)>& F) const;
  // The same from AFrom on (AFrom included when present) until F answers
  // false; false when F stopped the walk. A walk in pieces resumes here.
  bool ForEachFrom(const TGUID& AFrom, const std::function<bool(const TGUID&, void*)>& F) const;

  // Bytes held by the trie's nodes and leaves (not the items).
  size_t TrieBytes() const { return FTrieBytes; }

private:
  struct Leaf;
  struct Node;
  using Child = uintptr_t;  // 0 empty; low bit set: Leaf*; else Node*

  static bool IsLeaf(Child C) { return (C & 1u) != 0; }
  static Leaf* AsLeaf(Child C) { return reinterpret_cast<Leaf*>(C & ~uintptr_t(1)); }
  static Node* AsNode(Child C) { return reinterpret_cast<Node*>(C); }
  static Child FromLeaf(Leaf* L) { return reinterpret_cast<uintptr_t>(L) | 1u; }
  static Child FromNode(Node* N) { return reinterpret_cast<uintptr_t>(N); }

  Node* NewNode();
  void FreeNode(Node* N);
  Leaf* NewLeaf(const TGUID& Key, Integer Handle);
  void FreeLeaf(Leaf* L);
  void DestroyChild(Child C);
  void ForEachChild(Child C, const std::function<void(const TGUID&, void*)>& F) const;
  bool ForEachChildFrom(Child C, int Level, const TGUID* From,
                        const std::function<bool(const TGUID&, void*)>& F) const;
  void ReleaseItem(Integer Index);

  Integer FCountItem = 0;
  size_t FCount = 0;
  size_t FFreeCount = 0;
  std::vector<void*> Items;
  std::vector<Integer> FreeItems;
  Node* TreeGUID;
  size_t FTrieBytes = 0;
};

}  // namespace kelvora
