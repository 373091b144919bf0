/*
 * Checks how bytes arriving on sockets are gathered into items kept by socket and GUID, and how an
 * item turns them into plain content. Stream data is appended to an item's RecvStream, from which
 * UnPackPackage or UnPack takes the packed parts, while AddBlock places datagram blocks by a
 * 16-bit index that wraps. A pointer to an item is good until a deletion or an eviction removes
 * it, and a raised LockCount holds the item back from both. Positions matter: data is taken from
 * the source's position onward, and RecvStream is rewound before UnPackPackage reads it.
 */
#include "net/fmxZkoSocketList.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "foundation/fmxZkoType_Packets.h"
#include "rtl/Streams.h"

namespace kelvora {
namespace {

// Copies the buffer from its start whatever the stream's position, so checking the content does
// not disturb the state under test.
std::string Bytes(TMemoryStream* S) {
  return std::string(static_cast<const char*>(S->Memory()), static_cast<size_t>(S->Size()));
}

// A stream holding Text with its position at Pos.
struct Data : TMemoryStream {
  explicit Data(const std::string& Text, Int64 Pos = 0) {
    // Write leaves the position at the end of the text, where AddData would find nothing to take,
    // so the position is set afterwards.
    Write(Text.data(), static_cast<int64_t>(Text.size()));
    SetPosition(Pos);
  }
};

// Two calls with the same Last have to compare equal, which relies on a default-constructed TGUID
// having fixed contents.
TGUID Guid(uint8_t Last) {
  TGUID g;
  g.D4[7] = Last;
  return g;
}

// A compression block with raw (negative length) content.
std::string RawBlock(const std::string& Content) {
  // The layout is marker, 16-bit length, content, end marker: "hello" gives a length of -5 and 4 +
  // 2 + 5 + 4 = 15 bytes. Content must stay within what an int16_t can negate, 32768 bytes at
  // most.
  std::string b = "mcBD";
  int16_t L = static_cast<int16_t>(-static_cast<int>(Content.size()));
  b.append(reinterpret_cast<const char*>(&L), 2);
  return b + Content + "mcED";
}

TEST(TKoSocketList, AddDataAppendsPerSocketAndGUID) {
  TKoSocketList list;
  Data first("abc", 1), second("XYZ");
  TKoSocketItem* a = list.AddData(5, &first);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(first.Position(), 1);  // the source's position does not move
  EXPECT_EQ(list.AddData(5, &second), a);
  EXPECT_EQ(Bytes(a->RecvStream), "bcXYZ");
  // The same source can be added again and again because its position stays at 0. Another socket
  // number gets an item of its own.
  EXPECT_NE(list.AddData(6, &second), a);
  EXPECT_EQ(list.Count(), 2);

  // The position equals the size, so there is nothing to take: the result is null and no empty
  // item is left behind for socket 7.
  Data empty("abc", 3);
  EXPECT_EQ(list.AddData(7, &empty), nullptr);
  EXPECT_EQ(list.Count(), 2);

  TKoSocketItem* g1 = list.AddDataGUID(9, Guid(1), &second);
  TKoSocketItem* g2 = list.AddDataGUID(9, Guid(2), &second);
  EXPECT_NE(g1, g2);
  EXPECT_EQ(list.AddDataGUID(9, Guid(1), &second), g1);
  EXPECT_EQ(Bytes(g1->RecvStream), "XYZXYZ");
  EXPECT_EQ(list.GetSocketGUID(9, Guid(2)), g2);
  // CreateGUID hands back the item that already stands under this socket and GUID instead of
  // adding a duplicate.
  EXPECT_EQ(list.CreateGUID(9, Guid(2)), g2);
}

TEST(TKoSocketList, DeletionsLeaveLockedItemsAlone) {
  TKoSocketList list;
  Data d("x");
  TKoSocketItem* a = list.AddData(1, &d);
  list.AddDataGUID(1, Guid(1), &d);
  list.AddDataGUID(1, Guid(2), &d);
  a->LockCount = 1;
  // Deleting by socket number reaches its items under every GUID, so two of the three go and the
  // locked one stays.
  list.DeleteSocket(1);
  ASSERT_EQ(list.Count(), 1);
  EXPECT_EQ(list.Items(0), a);
  a->LockCount = 0;
  // Both calls land in one item, so removing that GUID brings the count back to the single item
  // without a GUID.
  list.AddDataGUID(1, Guid(3), &d);
  list.AddDataGUID(1, Guid(3), &d);
  list.DeleteSocketGUID(1, Guid(3));
  EXPECT_EQ(list.Count(), 1);
  EXPECT_EQ(list.GetSocketGUID(1, Guid(3)), nullptr);
}

TEST(TKoSocketList, TheTenThousandthItemCutsTheOldestUnlocked) {
  TKoSocketList list;
  for (int i = 0; i < TKoSocketList::MaxItems; ++i) list.CreateGUID(i, GUID_NULL);
  TKoSocketItem* oldest = list.Items(0);
  // The list is full, so adding one more removes the item at the front, socket 0. The old pointer
  // is compared below but must not be dereferenced.
  list.CreateGUID(100000, GUID_NULL);
  EXPECT_EQ(list.Count(), TKoSocketList::MaxItems);
  EXPECT_EQ(list.GetSocket(0), nullptr);
  EXPECT_NE(list.Items(0), oldest);

  // Socket 1 is now at the front. While it is locked, nothing behind it is removed in its place,
  // so the list grows one past MaxItems.
  list.Items(0)->LockCount = 1;
  list.CreateGUID(100001, GUID_NULL);
  EXPECT_EQ(list.Count(), TKoSocketList::MaxItems + 1);  // the locked oldest stays
  EXPECT_NE(list.GetSocket(1), nullptr);
  list.Items(0)->LockCount = 0;
}

TEST(TKoSocketItem, ClearStripsOnlyLeadingKeepAlives) {
  struct Case {
    std::string buffer, expected;
  } cases[] = {
      {"CON_NULLCON_NULLmdBDdata", "mdBDdata"},
      {"CON_NUL", "CON_NUL"},            // 7 bytes: not a marker yet
      {"mdBDCON_NULL", "mdBDCON_NULL"},  // only at the very start
      {"CON_NULLCON_NULL", ""},
  };
  for (const Case& c : cases) {
    TKoSocketItem item(3);
    item.RecvStream->Write(c.buffer.data(), static_cast<int64_t>(c.buffer.size()));
    // Nonzero values make the reset visible. Clear(false) zeroes DataLen and tData but has to
    // leave the group GUID as it was.
    item.DataLen = 10;
    item.tData = 1;
    item.vGUIDGroup = Guid(4);
    item.Clear(false);
    EXPECT_EQ(Bytes(item.RecvStream), c.expected) << c.buffer;
    EXPECT_EQ(item.DataLen, 0);
    EXPECT_EQ(item.tData, 0);
    EXPECT_EQ(item.vGUIDGroup, Guid(4));
  }
  TKoSocketItem item(3);
  item.RecvStream->Write("CON_NULLabc", 11);
  item.Clear(true);
  EXPECT_EQ(item.RecvStream->Size(), 0);
}

TEST(TKoSocketItem, ClearRecvDropsReadBytes) {
  TKoSocketItem item(3);
  item.RecvStream->Write("0123456789", 10);
  item.RecvStream->SetPosition(4);
  // DataPos is an offset into the same buffer. Dropping the 4 bytes already read shifts the rest
  // down, so 6 must become 2 to keep pointing at the same byte.
  item.DataPos = 6;
  item.ClearRecv(false);
  EXPECT_EQ(Bytes(item.RecvStream), "456789");
  EXPECT_EQ(item.DataPos, 2);
  item.ClearRecv(true);
  EXPECT_EQ(item.RecvStream->Size(), 0);
  EXPECT_EQ(item.DataPos, 0);
}

TEST(TKoSocketItem, UnPackPackageTakesCompleteBlocksAndKeepsTheRest) {
  TKoSocketItem item(3);
  std::string second = RawBlock("second");
  // The cut leaves the marker, the length and the first content byte of the second block, so its
  // size is known but its end has not arrived.
  std::string buf = RawBlock("hello") + second.substr(0, 7);
  item.RecvStream->Write(buf.data(), static_cast<int64_t>(buf.size()));
  item.RecvStream->SetPosition(0);
  // 11 is the unpacked length of "hello" and "second" together, which LoadData reaches only after
  // the second call.
  item.DataLen = 11;
  EXPECT_TRUE(item.UnPackPackage(0));
  EXPECT_EQ(Bytes(item.tmp), "hello");
  EXPECT_EQ(item.LoadData, 5);
  EXPECT_EQ(Bytes(item.RecvStream), second.substr(0, 7));

  // The rest arrives: the block is taken whole.
  item.RecvStream->Seek(0, TSeekOrigin::soEnd);
  // The missing 9 bytes, "econd" and the end marker, must go to the end of the buffer. The
  // position is then rewound so that the block is read from its first byte.
  item.RecvStream->Write(second.data() + 7, static_cast<int64_t>(second.size() - 7));
  item.RecvStream->SetPosition(0);
  EXPECT_TRUE(item.UnPackPackage(0));
  EXPECT_EQ(Bytes(item.tmp), "hellosecond");
  EXPECT_EQ(item.LoadData, 11);
  EXPECT_EQ(item.RecvStream->Size(), 0);
}

TEST(TKoSocketItem, UnPackPackageKeepsBlocksWhosePayloadHoldsTheEndMarker) {
  TKoSocketItem item(3);
  // Both markers occur inside the content, so the block's end has to come from its length. A
  // search for the end marker would cut the content after "ab".
  std::string payload = "abmcEDcdmcBDef";
  std::string buf = RawBlock(payload) + RawBlock("tail");
  item.RecvStream->Write(buf.data(), static_cast<int64_t>(buf.size()));
  item.RecvStream->SetPosition(0);
  item.DataLen = static_cast<Int64>(payload.size() + 4);
  EXPECT_TRUE(item.UnPackPackage(0));
  EXPECT_EQ(Bytes(item.tmp), payload + "tail");
}

TEST(TKoSocketItem, UnPackPackageInflatesAndSurvivesADamagedBlock) {
  std::string content(3000, 'k');
  std::vector<uint8_t> block(content.size() + 64);
  Int64 end = WriteCompressionBlock(block.data(), static_cast<Int64>(block.size()), 0,
                                    reinterpret_cast<const uint8_t*>(content.data()),
                                    static_cast<Integer>(content.size()));
  ASSERT_GT(end, 0);
  std::string good(reinterpret_cast<const char*>(block.data()), static_cast<size_t>(end));
  // The sign of the length tells the two kinds of block apart: positive is compressed, negative is
  // raw. The two bytes after the marker are read low byte first.
  ASSERT_GT(static_cast<int16_t>(good[4] | (good[5] << 8)), 0) << "expected a compressed block";
  std::string damaged = good;
  // Markers and length stay intact, so the end of the damaged block can still be found although
  // its content cannot be inflated.
  for (size_t i = 6; i < damaged.size() - 4; ++i) damaged[i] = static_cast<char>(0xA5);

  TKoSocketItem item(3);
  std::string buf = damaged + good + RawBlock("z");
  item.RecvStream->Write(buf.data(), static_cast<int64_t>(buf.size()));
  item.RecvStream->SetPosition(0);
  item.DataLen = 1 << 20;
  // The result reports the damage, yet the two blocks after it are still unpacked and the whole
  // buffer is used up.
  EXPECT_FALSE(item.UnPackPackage(0));
  EXPECT_EQ(Bytes(item.tmp), content + "z");
  EXPECT_EQ(item.RecvStream->Size(), 0);
}

TEST(TKoSocketItem, UnPackInflatesInPlace) {
  std::string content(5000, 'q');
  TMemoryStream packed;
  packed.Write(content.data(), static_cast<int64_t>(content.size()));
  ASSERT_TRUE(PackStream(&packed));
  TKoSocketItem item(3);
  item.RecvStream->Write("HEAD", 4);
  packed.SaveToStream(item.RecvStream);
  // The offset 4 skips "HEAD", which must survive while the packed bytes behind it are replaced by
  // their 5000 inflated ones.
  EXPECT_TRUE(item.UnPack(4, packed.Size()));
  EXPECT_EQ(item.LoadData, 5000);
  EXPECT_EQ(Bytes(item.RecvStream), "HEAD" + content);
  EXPECT_FALSE(item.UnPack(4, 3));  // not a zlib stream
  // An offset far past the 5004 bytes held is answered with false.
  EXPECT_FALSE(item.UnPack(1 << 20, 3));
}

// ---- datagram blocks ----

struct BlockCase {
  std::vector<int> indices;
  // Across the wrap the minimum is the larger number: for 65534, 65535, 0, 1 it is 65534 and the
  // maximum is 1.
  int expectedMin, expectedMax;
  // Expected buffer: the index whose block stands in each slot (-1: empty).
  std::vector<int> slots;
};

void RunBlocks(const BlockCase& c, int BlockSize) {
  TKoSocketList list;
  TKoSocketItem* item = nullptr;
  for (int i : c.indices) {
    std::string block(static_cast<size_t>(BlockSize), static_cast<char>('A' + i % 26));
    // The index is stored low byte first at the front of the block, so each slot shows which block
    // landed there. This needs a BlockSize of at least 2.
    block[0] = static_cast<char>(i & 0xFF);
    block[1] = static_cast<char>(i >> 8);
    Data d(block);
    item = list.AddBlock(4, Guid(1), &d, static_cast<Word>(i), BlockSize);
    ASSERT_NE(item, nullptr);
  }
  EXPECT_EQ(item->MinIndex, c.expectedMin);
  EXPECT_EQ(item->MaxIndex, c.expectedMax);
  ASSERT_EQ(item->RecvStream->Size(), static_cast<Int64>(c.slots.size()) * BlockSize);
  const auto* mem = static_cast<const uint8_t*>(item->RecvStream->Memory());
  for (size_t s = 0; s < c.slots.size(); ++s) {
    // What a slot holds while its block is missing is left unchecked; only its room counts,
    // through the size above.
    if (c.slots[s] < 0) continue;
    int got = mem[s * BlockSize] | (mem[s * BlockSize + 1] << 8);
    EXPECT_EQ(got, c.slots[s]) << "slot " << s;
  }
}

TEST(TKoSocketList, AddBlockPlacesBlocksInTheirSlots) {
  // For 12 then 10, the minimum drops to 10, block 12 moves to the third slot and the second stays
  // reserved. A repeated 5 lands in the slot it already has.
  const BlockCase cases[] = {
      {{10, 11, 12}, 10, 12, {10, 11, 12}},
      {{10, 11, 12, 9}, 9, 12, {9, 10, 11, 12}},  // a late block goes first
      {{10, 11, 12, 9, 200}, 200, 200, {200}},    // far away: a new packet
      {{65534, 65535, 0, 1}, 65534, 1, {65534, 65535, 0, 1}},
      {{12, 10}, 10, 12, {10, -1, 12}},  // a block that never came leaves its slot
      {{0, 65535}, 65535, 0, {65535, 0}},
      {{5, 5}, 5, 5, {5}},
  };
  for (const BlockCase& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.indices));
    RunBlocks(c, 1000);
  }
}

TEST(TKoSocketList, AddBlockCopiesAtMostOneBlockAndNothingWithoutData) {
  TKoSocketList list;
  Data big(std::string(3000, 'x'));
  TKoSocketItem* item = list.AddBlock(1, GUID_NULL, &big, 7, 1000);
  ASSERT_NE(item, nullptr);
  Data next(std::string(3000, 'y'));
  // Had all 3000 bytes of the first block been copied, the buffer would be larger than the 2000
  // bytes of slots 7 and 8.
  list.AddBlock(1, GUID_NULL, &next, 8, 1000);
  EXPECT_EQ(item->RecvStream->Size(), 2000);
  EXPECT_EQ(static_cast<const char*>(item->RecvStream->Memory())[1000], 'y');

  Data empty("abc", 3);
  EXPECT_EQ(list.AddBlock(1, GUID_NULL, &empty, 9, 1000), nullptr);
  EXPECT_EQ(list.AddBlock(1, GUID_NULL, nullptr, 9, 1000), nullptr);
  Data some("abc");
  EXPECT_EQ(list.AddBlock(1, GUID_NULL, &some, 9, 0), nullptr);
}

// Random walks of indices around the ring: the buffer always spans the
// window and no copy leaves it (the sanitizers watch the copies).
TEST(TKoSocketList, AddBlockKeepsItsWindowOverRandomArrivals) {
  std::mt19937 rng(7);
  for (int round = 0; round < 50; ++round) {
    TKoSocketList list;
    int idx = static_cast<int>(rng() % 65536);
    const int bs = 1 + static_cast<int>(rng() % 64);
    for (int step = 0; step < 2000; ++step) {
      // About 3 in 100 steps jump anywhere on the ring; the others move by -8 to 16, which mixes
      // late blocks, gaps and repeats.
      int jump = static_cast<int>(rng() % 100) < 3 ? static_cast<int>(rng() % 65536)
                                                   : static_cast<int>(rng() % 25) - 8;
      // The second modulo brings negative values back onto the ring: 3 with a jump of -8 gives -5,
      // then 65531.
      idx = ((idx + jump) % 65536 + 65536) % 65536;
      Data d(std::string(static_cast<size_t>(bs + static_cast<int>(rng() % 3)), 'r'));
      TKoSocketItem* item = list.AddBlock(2, GUID_NULL, &d, static_cast<Word>(idx), bs);
      ASSERT_NE(item, nullptr);
      // Below the minimum, the maximum has wrapped and a full ring is added: 1 - 65534 + 1 + 65536
      // = 4 slots.
      Int64 span = item->MaxIndex - item->MinIndex + 1 + (item->MaxIndex < item->MinIndex ? 65536 : 0);
      ASSERT_EQ(item->RecvStream->Size(), span * bs);
      ASSERT_LE(span, TKoSocketList::SpanLimit + 1);
    }
  }
}

// Datagram blocks of one packet sent over loopback UDP in an order the test
// shuffles, and placed by their index as they arrive.
TEST(TKoSocketList, ReassemblesShuffledDatagramsFromLoopback) {
  int rx = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int tx = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(rx, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(rx, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // The port was bound as 0, so the system chose one, and it has to be read back before anything
  // can be sent there.
  socklen_t alen = sizeof a;
  ::getsockname(rx, reinterpret_cast<sockaddr*>(&a), &alen);

  const int bs = 1400;
  // 8721 bytes make 7 blocks, the last of 321 bytes, with the indices 65533 to 65535 and then 0 to
  // 3.
  std::string packet(bs * 6 + 321, '\0');
  std::mt19937 rng(11);
  for (char& ch : packet) ch = static_cast<char>(rng());
  const int blocks = static_cast<int>((packet.size() + bs - 1) / bs);
  const int first = 65533;  // the indices cross the wrap
  std::vector<int> order(static_cast<size_t>(blocks));
  for (int i = 0; i < blocks; ++i) order[static_cast<size_t>(i)] = i;
  std::shuffle(order.begin(), order.end(), rng);

  TKoSocketList list;
  TKoSocketItem* item = nullptr;
  for (int n : order) {
    std::string dgram(2, '\0');
    Word index = static_cast<Word>((first + n) % 65536);
    std::memcpy(dgram.data(), &index, 2);
    dgram += packet.substr(static_cast<size_t>(n) * bs, bs);
    ASSERT_EQ(::sendto(tx, dgram.data(), dgram.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a),
              static_cast<ssize_t>(dgram.size()));
    // Each datagram is received before the next is sent, so the arrival order is exactly the
    // shuffled one.
    pollfd p{rx, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 10000), 1);
    char buf[65536];
    ssize_t got = ::recv(rx, buf, sizeof buf, 0);
    ASSERT_GE(got, 2);
    Word gotIndex;
    std::memcpy(&gotIndex, buf, 2);
    // Position 2 skips the index, so that AddBlock copies content alone.
    Data d(std::string(buf, static_cast<size_t>(got)), 2);
    item = list.AddBlock(rx, GUID_NULL, &d, gotIndex, bs);
    ASSERT_NE(item, nullptr);
  }
  ::close(rx);
  ::close(tx);
  // The short last block may still take a full slot, so the buffer can be longer than the packet
  // and only the packet's length is compared.
  ASSERT_GE(item->RecvStream->Size(), static_cast<Int64>(packet.size()));
  EXPECT_EQ(Bytes(item->RecvStream).substr(0, packet.size()), packet);
}

// The pull-mode server hears that its item went.
struct OwnerDouble : TObject, ISocketItemOwner {
  int calls = 0;
  void SocketItemDestroyed() override { ++calls; }
};

TEST(TKoSocketItem, DestructionTellsItsOwner) {
  // Both owners are declared outside the list's scope because items may call them while the list
  // is being destroyed.
  OwnerDouble owner;
  TObject plain;
  {
    TKoSocketList list;
    list.CreateGUID(1, GUID_NULL)->Owner = &owner;
    // This owner does not implement ISocketItemOwner, so destroying its item has to pass it over.
    list.CreateGUID(2, GUID_NULL)->Owner = &plain;
    list.DeleteSocket(1);
    EXPECT_EQ(owner.calls, 1);
  }
  EXPECT_EQ(owner.calls, 1);
}

}  // namespace
}  // namespace kelvora
