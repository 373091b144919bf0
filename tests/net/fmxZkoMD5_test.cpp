/*
 * Checks the MD5 code against known digests through each way in: string, buffer, stream, file, and
 * the Init, Update and Final calls beneath. Cases supplies short inputs and LargeInput one that
 * needs several stream reads. Other tests cover what happens around the hash: the stream position
 * is put back even when a read raises, a file that cannot be read gives false and a reset digest,
 * and Final wipes the context. The last ones fix the byte order, the comparison and the hex forms.
 */
#include "net/fmxZkoMD5.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "rtl/Classes.h"

namespace kelvora {
namespace {

struct DigestCase {
  std::string input;
  const char* hex;
};

// The RFC 1321 test suite, the lengths around the padding boundary (one or
// two final blocks), and UTF-8 text.
const std::vector<DigestCase>& Cases() {
  // Padding adds at least one byte and an 8-byte length: 55 + 9 fills one 64-byte block exactly,
  // while 56 + 9 spills into a second.
  static const std::vector<DigestCase> cases = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
      {std::string(55, 'a'), "ef1772b6dff9a122358552954ad0df65"},
      {std::string(56, 'a'), "3b0c8ac703f828b04c6c197006d17218"},
      {std::string(63, 'a'), "b06521f39153d618550606be297466d5"},
      {std::string(64, 'a'), "014842d480b571495a4a0363793f7367"},
      {std::string(65, 'a'), "c743a45e0d2e6a95cb859adae0248435"},
      {"Grüße, 東京", "9ce6fce9f86269efc266f723781243ed"},
  };
  return cases;
}

TEST(MD5, KnownDigestsThroughStringAndBuffer) {
  for (const auto& c : Cases()) {
    // The trace names the length, since the digests alone would not show which case failed.
    SCOPED_TRACE("length " + std::to_string(c.input.size()));
    EXPECT_EQ(MD5Print(MD5String(c.input)), c.hex);
    EXPECT_EQ(MD5Print(MD5Buffer(c.input.data(), c.input.size())), c.hex);
  }
}

TEST(MD5, KnownDigestsThroughStreams) {
  for (const auto& c : Cases()) {
    SCOPED_TRACE("length " + std::to_string(c.input.size()));
    TMemoryStream stream;
    stream.WriteBuffer(c.input.data(), static_cast<int64_t>(c.input.size()));
    // Writing leaves the position at the end, so these digests come out right only if MD5Stream
    // goes back to the start.
    EXPECT_EQ(MD5Print(MD5Stream(stream)), c.hex);
  }
}

// 10240 bytes: two whole 4096-byte reads and a short one.
std::string LargeInput() {
  std::string data;
  // Each round holds every byte value, zero and those above 127 included, so text handling of the
  // data would change the digest.
  for (int i = 0; i < 40; ++i)
    for (int b = 0; b < 256; ++b) data += static_cast<char>(b);
  return data;
}
// Belongs to the exact bytes of LargeInput and has to be worked out again if that function
// changes.
constexpr char kLargeInputMD5[] = "c3cd26e07e555c0116db237fbc06d99c";

TEST(MD5, StreamIsHashedFromItsStartAndKeepsItsPosition) {
  const std::string data = LargeInput();
  TMemoryStream stream;
  stream.WriteBuffer(data.data(), static_cast<int64_t>(data.size()));
  // Hashing from here would take in only 5240 of the 10240 bytes and give another digest.
  stream.SetPosition(5000);
  EXPECT_EQ(MD5Print(MD5Stream(stream)), kLargeInputMD5);
  EXPECT_EQ(stream.Position(), 5000);
}

// A memory stream whose reads fail after the first block.
class FailingStream : public TMemoryStream {
public:
  int64_t Read(void* Buffer, int64_t Count) override {
    // The first read succeeds, so the failure comes when the position has already moved and part
    // of the data is hashed.
    if (++reads > 1) throw EReadError("read failed");
    return TMemoryStream::Read(Buffer, Count);
  }
  int reads = 0;
};

TEST(MD5, StreamPositionIsRestoredWhenAReadRaises) {
  const std::string data = LargeInput();
  FailingStream stream;
  stream.WriteBuffer(data.data(), static_cast<int64_t>(data.size()));
  stream.SetPosition(123);
  // The error must reach the caller, unlike in MD5File, which turns failures into false.
  EXPECT_THROW(MD5Stream(stream), EReadError);
  EXPECT_EQ(stream.Position(), 123);
}

class MD5FileTest : public ::testing::Test {
protected:
  void SetUp() override {
    // The process id in the name keeps test programs running at the same time out of each other's
    // directory.
    dir_ = std::filesystem::path(::testing::TempDir()) / ("kelvora_md5_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string Write(const std::string& name, const std::string& data) {
    const auto path = dir_ / name;
    // The temporary stream is closed at the end of this statement, so the data is written out
    // before the path is returned. Binary mode keeps the bytes unchanged.
    std::ofstream(path, std::ios::binary) << data;
    return path.string();
  }
  std::filesystem::path dir_;
};

TEST_F(MD5FileTest, DigestsTheWholeFile) {
  TMD5Digest d;
  ASSERT_TRUE(MD5File(Write("large.bin", LargeInput()), d));
  EXPECT_EQ(MD5Print(d), kLargeInputMD5);
  ASSERT_TRUE(MD5File(Write("empty.bin", ""), d));
  EXPECT_EQ(MD5Print(d), "d41d8cd98f00b204e9800998ecf8427e");
}

TEST_F(MD5FileTest, FailsWithoutRaisingWhenTheFileCannotBeRead) {
  // The digest starts with a real value, so the comparison below shows that a failure resets it
  // instead of leaving the old one.
  TMD5Digest d = MD5String("abc");
  EXPECT_FALSE(MD5File((dir_ / "missing.bin").string(), d));
  EXPECT_TRUE(MD5DigestCompare(d, TMD5Digest{}));
  d = MD5String("abc");
  // A directory exists but cannot be read as a file, which is a different failure from a missing
  // path.
  EXPECT_FALSE(MD5File(dir_.string(), d));
  EXPECT_TRUE(MD5DigestCompare(d, TMD5Digest{}));
}

// Feeding the same bytes in two pieces split anywhere must not change the
// digest: this walks every way the pending buffer can be part-filled.
TEST(MD5, UpdateInPiecesMatchesOneShot) {
  std::string data;
  // 37 is odd, so the 200 bytes all differ and a byte lost or put in the wrong place changes the
  // digest.
  for (int i = 0; i < 200; ++i) data += static_cast<char>(i * 37 + 11);
  const TMD5Digest whole = MD5Buffer(data.data(), data.size());
  for (size_t first = 0; first <= data.size(); ++first) {
    // The sizes lie around the 64-byte block. With first = 60 and second = 63, four bytes complete
    // the pending block and 59 stay pending for the third call.
    for (size_t second : {size_t{0}, size_t{1}, size_t{63}, size_t{64}, size_t{65}}) {
      // Without this check the size of the third piece, an unsigned subtraction, would wrap round
      // to a huge number.
      if (first + second > data.size()) continue;
      TMD5Context ctx;
      MD5Init(ctx);
      MD5Update(ctx, data.data(), first);
      MD5Update(ctx, data.data() + first, second);
      MD5Update(ctx, data.data() + first + second, data.size() - first - second);
      TMD5Digest d;
      MD5Final(ctx, d);
      ASSERT_TRUE(MD5DigestCompare(d, whole)) << first << "+" << second;
    }
  }
}

TEST(MD5, FinalClearsTheContext) {
  TMD5Context ctx;
  MD5Init(ctx);
  MD5Update(ctx, "abc", 3);
  TMD5Digest d;
  MD5Final(ctx, d);
  TMD5Context zero;
  // The comparison covers the whole object, so memset is used to make any padding bytes zero too.
  std::memset(&zero, 0, sizeof(zero));
  EXPECT_EQ(std::memcmp(&ctx, &zero, sizeof(ctx)), 0);
}

TEST(MD5, WordsReadTheBytesLittleEndian) {
  const TMD5Digest d = MD5String("");  // d4 1d 8c d9 | 8f 00 b2 04 | e9 80 09 98 | ec f8 42 7e
  EXPECT_EQ(d.v[0], 0xd4);
  // The first byte is the lowest: d4 1d 8c d9 reads as 0xd98c1dd4.
  EXPECT_EQ(d.A(), 0xd98c1dd4u);
  EXPECT_EQ(d.B(), 0x04b2008fu);
  EXPECT_EQ(d.C(), 0x980980e9u);
  EXPECT_EQ(d.D(), 0x7e42f8ecu);
}

TEST(MD5, CompareLooksAtEveryWord) {
  const TMD5Digest d = MD5String("abc");
  EXPECT_TRUE(MD5DigestCompare(d, MD5String("abc")));
  // Divided by 4, these indexes fall in words 0, 1, 2 and 3, each at a different byte within its
  // word, so a comparison that skips a word fails.
  for (int i : {0, 5, 10, 15}) {
    TMD5Digest other = d;
    other.v[i] ^= 1;
    EXPECT_FALSE(MD5DigestCompare(d, other)) << "byte " << i;
  }
}

TEST(MD5, HexFormsDifferOnlyInCaseAndKeepLeadingZeros) {
  const TMD5Digest d = MD5String("");
  EXPECT_EQ(MD5DigestToStr(d), "D41D8CD98F00B204E9800998ECF8427E");
  EXPECT_EQ(MD5Print(d), "d41d8cd98f00b204e9800998ecf8427e");
  TMD5Digest small;
  // A value below 16 must still print as two digits, "0a" and not "a", or the text would be
  // shorter than 32 characters.
  small.v[0] = 0x0a;
  EXPECT_EQ(MD5Print(small).substr(0, 4), "0a00");
}

}  // namespace
}  // namespace kelvora
