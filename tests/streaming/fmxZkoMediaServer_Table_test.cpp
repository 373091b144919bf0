/*
 * Exercises TKoListGUID, which finds entries by 16-byte GUID through a trie and keeps them in
 * numbered slots, and the counted list in TKoMediaServerGUIDItem. Each test builds its own object,
 * so no state passes between tests. GetGUID finds an entry or, when its last argument is true, may
 * create one, and reports a creation through isNew; FreeGUID removes it. NewItem and FreeItem work
 * on the slots directly, and TrieBytes lets memory be checked along with results.
 */
#include "streaming/fmxZkoMediaServer_Table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <set>

namespace kelvora {
namespace {

// Only bytes 0, 7 and 15 are set, so the arguments choose where two keys part: G(1, 1) and G(1, 2)
// agree for 15 bytes, G(5, 1, 1) and G(5, 1, 2) for seven.
TGUID G(uint8_t First, uint8_t Last, uint8_t Mid = 0) {
  uint8_t b[16] = {};
  b[0] = First;
  b[7] = Mid;
  b[15] = Last;
  return TGUID::FromBytes(b);
}

TEST(MediaServerTable, GuidsDifferingInTheLastByteSurviveEachOthersRemoval) {
  TKoListGUID t;
  bool isNew = false;
  void* a = t.GetGUID(G(1, 1), isNew, true);
  ASSERT_TRUE(a && isNew);
  void* b = t.GetGUID(G(1, 2), isNew, true);
  ASSERT_TRUE(b && isNew);
  EXPECT_NE(a, b);
  EXPECT_EQ(t.GetGUID(G(1, 1), isNew, false), a);
  EXPECT_FALSE(isNew);
  t.FreeGUID(G(1, 1));
  // The lookup must pass false: with true it would create the GUID again, and the count could not
  // reach 0 below.
  EXPECT_EQ(t.GetGUID(G(1, 1), isNew, false), nullptr);
  EXPECT_EQ(t.GetGUID(G(1, 2), isNew, false), b);
  t.FreeGUID(G(1, 2));
  EXPECT_EQ(t.CountItem(), 0);
  EXPECT_EQ(t.GetGUID(G(1, 2), isNew, false), nullptr);
}

TEST(MediaServerTable, SharedFirstByteOnlyAndNodesGoBackWhenEmpty) {
  TKoListGUID t;
  bool isNew;
  // Measured on a fresh table, so the final comparison holds whatever an empty table itself takes
  // up.
  const size_t empty = t.TrieBytes();
  t.GetGUID(G(5, 1, 1), isNew, true);
  t.GetGUID(G(5, 1, 2), isNew, true);
  t.GetGUID(G(6, 9), isNew, true);
  EXPECT_GT(t.TrieBytes(), empty);
  t.FreeGUID(G(5, 1, 1));
  EXPECT_NE(t.GetGUID(G(5, 1, 2), isNew, false), nullptr);
  EXPECT_NE(t.GetGUID(G(6, 9), isNew, false), nullptr);
  t.FreeGUID(G(5, 1, 2));
  t.FreeGUID(G(6, 9));
  EXPECT_EQ(t.TrieBytes(), empty);
}

TEST(MediaServerTable, LookupWithoutCreateAllocatesNothing) {
  TKoListGUID t;
  bool isNew = true;
  const size_t before = t.TrieBytes();
  EXPECT_EQ(t.GetGUID(G(3, 3), isNew, false), nullptr);
  EXPECT_FALSE(isNew);
  EXPECT_EQ(t.TrieBytes(), before);
  EXPECT_EQ(t.Count(), 0);
  t.FreeGUID(G(3, 3));  // absent: nothing
  EXPECT_EQ(t.CountItem(), 0);
}

TEST(MediaServerTable, MaxGuidsRefusesUntilOneIsFreedOrCleared) {
  TKoListGUID t;
  t.MaxGUIDs = 2;
  bool isNew;
  ASSERT_NE(t.GetGUID(G(1, 1), isNew, true), nullptr);
  ASSERT_NE(t.GetGUID(G(2, 2), isNew, true), nullptr);
  // Set beforehand so that the false below can only come from the refused call.
  isNew = true;
  EXPECT_EQ(t.GetGUID(G(3, 3), isNew, true), nullptr);
  EXPECT_FALSE(isNew);
  EXPECT_NE(t.GetGUID(G(1, 1), isNew, true), nullptr);  // existing ones still found
  t.FreeGUID(G(1, 1));
  EXPECT_NE(t.GetGUID(G(3, 3), isNew, true), nullptr);
  EXPECT_TRUE(isNew);
  t.WaitClients();
  EXPECT_EQ(t.CountItem(), 0);
  // The limit applies to entries now held, so after the clearing two new ones fit again.
  EXPECT_NE(t.GetGUID(G(4, 4), isNew, true), nullptr);
  EXPECT_NE(t.GetGUID(G(5, 5), isNew, true), nullptr);
}

TEST(MediaServerTable, SlotsAreReusedMostRecentlyFreedFirst) {
  TKoListGUID t;
  bool isNew;
  for (int i = 0; i < 4; ++i) t.GetGUID(G(static_cast<uint8_t>(i), 0), isNew, true);
  EXPECT_EQ(t.Count(), 4);
  t.FreeItem(3);  // the highest slot lowers Count
  EXPECT_EQ(t.Count(), 3);
  // Slot 2 is still in use, so Count stays at 3 and these two slots go on the free list instead.
  t.FreeItem(0);
  t.FreeItem(1);
  EXPECT_EQ(t.FreeCount(), 2);
  EXPECT_EQ(t.NewItem(), 2);  // slot 1, handle 2
  EXPECT_EQ(t.NewItem(), 1);
  EXPECT_EQ(t.FreeCount(), 0);
}

TEST(MediaServerTable, FreeListGrowsPastItsFirstLength) {
  TKoListGUID t;
  std::vector<Integer> handles;
  for (int i = 0; i < 2500; ++i) handles.push_back(t.NewItem());
  // FreeItem takes a slot, which is the handle less one. Every other slot from 0 to 2398 is freed,
  // so the handles to come back are 1, 3 and so on up to 2399.
  for (int i = 0; i < 2400; i += 2) t.FreeItem(handles[static_cast<size_t>(i)] - 1);
  EXPECT_EQ(t.FreeCount(), 1200);
  std::set<Integer> again;
  for (int i = 0; i < 1200; ++i) again.insert(t.NewItem());
  EXPECT_EQ(again.size(), 1200u);
  EXPECT_EQ(*again.rbegin(), 2399);  // every freed slot came back, none beyond
  t.DestroyBlock();                  // frees the slots that have no GUID as well
  EXPECT_EQ(t.Count(), 0);
}

TEST(MediaServerTable, NewUserItemDefaults) {
  TKoListGUID t;
  t.ItemSize = KO_ITEM_USER;
  bool isNew;
  TKoMediaServerSenderItem* u = t.GetSender(G(9, 9), isNew, true);
  ASSERT_TRUE(u);
  EXPECT_EQ(u->Mask, 0x201F);
  EXPECT_FALSE(u->Connected);
  EXPECT_FALSE(u->Permanent);
  EXPECT_EQ(u->Receivers.Count, 0);
  EXPECT_EQ(u->Groups.Count, 0);
  for (IRelay* r : u->ClientRedirect) EXPECT_EQ(r, nullptr);
  EXPECT_EQ(t.GetGroup(G(9, 9), isNew, true), nullptr);  // wrong kind
}

TEST(MediaServerTable, ListingIsInByteOrder) {
  TKoListGUID t;
  bool isNew;
  std::vector<TGUID> in = {G(200, 1), G(3, 7, 9), G(3, 7, 1), G(0, 255), G(3, 6, 9), G(0, 0, 1)};
  for (const TGUID& g : in) t.GetGUID(g, isNew, true);
  std::vector<TGUID> out;
  t.ForEach([&out](const TGUID& g, void*) { out.push_back(g); });
  // memcmp compares unsigned bytes from the front, so 200 sorts after 3, and G(0, 255) comes
  // before G(0, 0, 1) because byte 7 decides before byte 15.
  auto bytesLess = [](const TGUID& a, const TGUID& b) { return std::memcmp(&a, &b, 16) < 0; };
  std::sort(in.begin(), in.end(), bytesLess);
  EXPECT_EQ(out, in);
}

TEST(MediaServerTable, SixteenBitListCountRefusesThe65536thEntry) {
  TKoMediaServerGUIDItem list;
  for (uint32_t i = 0; i < 65535; ++i) {
    TGUID g{};
    g.D1 = i;
    ASSERT_TRUE(list.Add(g));
  }
  TGUID extra{};
  // D1 is 0 here as in the first GUID added, so this byte is what makes the extra one distinct.
  extra.D4[7] = 1;
  EXPECT_FALSE(list.Add(extra));
  EXPECT_EQ(list.Count, 65535);
  EXPECT_TRUE(list.Remove(list.GUIDs[5]));
  EXPECT_TRUE(list.Add(extra));
  EXPECT_EQ(list.Count, 65535);
}

// 10^5 random GUIDs stay within the documented memory (the trie of the
// former layout cost about 30 KB per random GUID).
TEST(MediaServerTable, HundredThousandRandomGuidsStayWithinTheMemoryBound) {
  TKoListGUID t;
  t.ItemSize = KO_ITEM_USER;
  // The fixed seed gives the same keys on every run, so a failure can be repeated.
  std::mt19937_64 rng(12345);
  std::vector<TGUID> keys(100000);
  bool isNew;
  for (TGUID& g : keys) {
    uint8_t b[16];
    const uint64_t x = rng(), y = rng();
    std::memcpy(b, &x, 8);
    std::memcpy(b + 8, &y, 8);
    g = TGUID::FromBytes(b);
    ASSERT_NE(t.GetGUID(g, isNew, true), nullptr);
  }
  EXPECT_EQ(t.CountItem(), 100000);
  // The division drops the remainder, so the trie must stay below 20,000,000 bytes in total.
  EXPECT_LT(t.TrieBytes() / 100000, 200u);
  for (size_t i = 0; i < keys.size(); i += 2) t.FreeGUID(keys[i]);
  for (size_t i = 1; i < keys.size(); i += 2) EXPECT_NE(t.GetGUID(keys[i], isNew, false), nullptr);
  EXPECT_EQ(t.CountItem(), 50000);
}

// The worst case for the trie: every GUID shares 15 bytes with another.
TEST(MediaServerTable, AdversarialPrefixesStayBoundedPerEntry) {
  TKoListGUID t;
  bool isNew;
  for (int i = 0; i < 2000; ++i) {
    uint8_t b[16];
    std::memset(b, i & 0xFF, 15);
    // The fill repeats every 256 rounds; this byte keeps rounds 5 and 261 apart, with 0 and 1.
    b[0] = static_cast<uint8_t>(i >> 8);
    b[15] = static_cast<uint8_t>(i & 1);
    t.GetGUID(TGUID::FromBytes(b), isNew, true);
  }
  EXPECT_LT(t.TrieBytes() / static_cast<size_t>(t.CountItem()), 1200u);
}

}  // namespace
}  // namespace kelvora
