// The keyed reassembly list and the string-list form of the sender filters.
#include "streaming/fmxZkoReceiver_KeyList.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "rtl/Collections.h"
#include "streaming/fmxZkoReceiver.h"

namespace kelvora {
namespace {

// Takes the whole buffer from its start, whatever the stream's position, and does not move that
// position.
std::string Bytes(TMemoryStream& S) {
  return std::string(static_cast<const char*>(S.Memory()), size_t(S.Size()));
}

// A source stream holding Text with its position at Pos. The list takes only what lies after the
// position, so Pos stands for bytes already consumed.
struct Piece {
  TMemoryStream S;
  explicit Piece(const std::string& Text, int64_t Pos = 0) {
    S.WriteBuffer(Text.data(), int64_t(Text.size()));
    S.SetPosition(Pos);
  }
};

const TGUID kA = StringToGUIDA("{11111111-0000-0000-0000-000000000001}");
const TGUID kB = StringToGUIDA("{22222222-0000-0000-0000-000000000002}");

TEST(KeyList, AddDataAppendsToOneItemInOrder) {
  TKoKeyList list;
  Piece a("abc"), b("XYdef", 2), c("gh");
  TKoKeyItem* first = list.AddData(5, &a.S);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(list.AddData(5, &b.S), first);
  EXPECT_EQ(list.AddData(5, &c.S), first);
  EXPECT_EQ(list.Count(), 1);
  // "XYdef" starts at position 2 and gives only "def": "abc" + "def" + "gh".
  EXPECT_EQ(Bytes(first->ReceiveStream), "abcdefgh");
  // Appending leaves the item's own position at the start, ready for reading.
  EXPECT_EQ(first->ReceiveStream.Position(), 0);
  EXPECT_TRUE(first->IsFirst);
  EXPECT_TRUE(IsNull(first->nGUIDFrom));
}

TEST(KeyList, NothingLeftInTheStreamAddsNothing) {
  TKoKeyList list;
  Piece spent("abc", 3);
  // Position 3 of 3 bytes leaves nothing to append, so no item is made and null comes back, as it
  // does for a null stream.
  EXPECT_EQ(list.AddData(1, &spent.S), nullptr);
  EXPECT_EQ(list.AddData(1, nullptr), nullptr);
  EXPECT_EQ(list.AddKey(1, nullptr), nullptr);
  EXPECT_EQ(list.Count(), 0);
  // AddKey makes an item even for an exhausted stream.
  ASSERT_NE(list.AddKey(1, &spent.S), nullptr);
  EXPECT_EQ(list.GetKey(1)->ReceiveStream.Size(), 0);
}

TEST(KeyList, TheTenThousandthItemDropsTheOldest) {
  TKoKeyList list;
  Piece p("x");
  for (Int64 k = 0; k < 10000; ++k) {
    // Rewound each time, because a stream already read to its end would give an empty item.
    p.S.SetPosition(0);
    ASSERT_NE(list.AddKey(k, &p.S), nullptr);
  }
  // Adding key 9999 would make 10000 items, so key 0 is dropped and 9999 remain.
  EXPECT_EQ(list.Count(), 9999);
  EXPECT_EQ(list.GetKey(0), nullptr);
  EXPECT_NE(list.GetKey(1), nullptr);
  EXPECT_NE(list.GetKey(9999), nullptr);
}

TEST(KeyList, DeleteKeyTakesAllWhileDeleteKeyGUIDTakesTheFirst) {
  TKoKeyList list;
  Piece p("1");
  // AddKeyGUID makes a new item even when key and sender repeat, so key 9 now has three items, two
  // of them from kA.
  for (const TGUID* g : {&kA, &kA, &kB}) {
    p.S.SetPosition(0);
    list.AddKeyGUID(9, *g, &p.S);
  }
  p.S.SetPosition(0);
  list.AddKey(8, &p.S);
  list.DeleteKeyGUID(9, kA);
  // 4 items less the first match leaves 3. The second kA item is still found, and DeleteKey(9)
  // then takes it together with the kB one.
  EXPECT_EQ(list.Count(), 3);
  EXPECT_NE(list.GetKeyGUID(9, kA), nullptr);
  list.DeleteKey(9);
  EXPECT_EQ(list.Count(), 1);
  EXPECT_EQ(list.GetKey(9), nullptr);
  EXPECT_NE(list.GetKey(8), nullptr);
}

TEST(KeyList, GUIDVariantsMatchKeyAndSenderAndClearKeepsItems) {
  TKoKeyList list;
  Piece a("aa"), b("bb"), more("cc");
  TKoKeyItem* ia = list.AddDataGUID(3, kA, &a.S);
  TKoKeyItem* ib = list.AddDataGUID(3, kB, &b.S);
  EXPECT_NE(ia, ib);
  // Unlike AddKeyGUID, this appends to the item that already has the same key and sender.
  EXPECT_EQ(list.AddDataGUID(3, kB, &more.S), ib);
  EXPECT_EQ(Bytes(ib->ReceiveStream), "bbcc");
  EXPECT_EQ(Bytes(ia->ReceiveStream), "aa");
  // Moved off their defaults so that the reset by ClearDataGUID can be seen.
  ib->IsFirst = false;
  ib->IndexPart = 4;
  list.ClearDataGUID(3, kB);
  EXPECT_TRUE(ib->IsFirst);
  EXPECT_EQ(ib->IndexPart, 0);
  EXPECT_EQ(ib->ReceiveStream.Size(), 0);
  EXPECT_EQ(ia->ReceiveStream.Size(), 2);
  list.Clear();
  // Clear empties the streams but keeps the items, so the pointers ia and ib stay valid.
  EXPECT_EQ(list.Count(), 2);
  EXPECT_EQ(ia->ReceiveStream.Size(), 0);
}

// Only the list is shared; each thread builds its own pieces. Four keys with 200 single-byte
// appends each must give 4 items of 200 equal letters.
TEST(KeyList, ThreadsAppendingToTheirOwnKeysLoseNothing) {
  TKoKeyList list;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&list, t] {
      for (int i = 0; i < 200; ++i) {
        Piece p(std::string(1, char('a' + t)));
        list.AddData(t, &p.S);
      }
    });
  // All threads must have ended before the item streams are read below, since that reading takes
  // no lock.
  for (auto& th : threads) th.join();
  EXPECT_EQ(list.Count(), 4);
  for (int t = 0; t < 4; ++t)
    EXPECT_EQ(Bytes(list.GetKey(t)->ReceiveStream), std::string(200, char('a' + t)));
}

TEST(ReceiverSenderFilter, CollectionsAssignToAStringList) {
  const std::string x = "{11111111-0000-0000-0000-000000000001}";
  const std::string y = "{22222222-0000-0000-0000-000000000002}";
  TKoSenderCollection list(nullptr);
  list.AddGUID(x);
  list.AddGUID(y);
  TStringList out;
  // Shows that Assign replaces the old content instead of adding to it.
  out.Add("stale");
  out.Assign(&list);
  ASSERT_EQ(out.Count(), 2);
  EXPECT_EQ(out[0], x);
  EXPECT_EQ(out[1], y);
  TKoSenderCollectionEx senders(nullptr);
  senders.Add()->SetGUIDFrom(y);
  // An entry whose sender was never set comes out as the all-zero GUID text, not as an empty
  // string.
  senders.Add();
  out.Assign(&senders);
  ASSERT_EQ(out.Count(), 2);
  EXPECT_EQ(out[0], y);
  EXPECT_EQ(out[1], "{00000000-0000-0000-0000-000000000000}");
}

}  // namespace
}  // namespace kelvora
