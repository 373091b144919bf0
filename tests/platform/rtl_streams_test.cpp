// Streams: positions and sizes after writes, seeks and truncation, the same
// table run over the memory, mapped-memory, byte-vector and file streams.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "rtl/Classes.h"
#include "support/pump.h"

using namespace kelvora;

namespace {

std::string TempPath(const std::string& Name) {
  return (std::filesystem::temp_directory_path() / ("kelvora_" + std::to_string(getpid()) + "_" + Name))
      .string();
}

// A temporary file removed at the end of the test.
struct TTempFile {
  explicit TTempFile(const std::string& Name) : Path(TempPath(Name)) {}
  ~TTempFile() { std::filesystem::remove(Path); }
  std::string Path;
};

std::string ReadAll(TStream& S) {
  S.SetPosition(0);
  std::string r(static_cast<size_t>(S.Size()), '\0');
  S.ReadBuffer(r.data(), static_cast<int64_t>(r.size()));
  return r;
}

struct TStreamKind {
  const char* Name;
  std::function<std::unique_ptr<TStream>(const std::string& Path)> Make;
};

// Names the kind in test listings instead of dumping its bytes.
void PrintTo(const TStreamKind& Kind, std::ostream* Out) { *Out << Kind.Name; }

const TStreamKind kKinds[] = {
    {"memory", [](const std::string&) { return std::make_unique<TMemoryStream>(); }},
    {"mapped", [](const std::string&) { return std::make_unique<TMappedMemoryStream>(); }},
    {"bytes", [](const std::string&) { return std::make_unique<TBytesStream>(); }},
    {"file", [](const std::string& p) { return std::make_unique<TFileStream>(p, fmCreate); }},
};

class StreamKindTest : public testing::TestWithParam<TStreamKind> {};

// One step on a stream and the position and size expected after it.
struct TStep {
  enum { Write, Seek, SetSize, Read } Op;
  int64_t Arg;
  TSeekOrigin Origin;
  int64_t Position, Size;
};

TEST_P(StreamKindTest, PositionAndSizeFollowWritesSeeksAndTruncation) {
  TTempFile file("steps.bin");
  auto s = GetParam().Make(file.Path);
  const TStep steps[] = {
      {TStep::Write, 10, soBeginning, 10, 10},
      {TStep::Seek, -4, soCurrent, 6, 10},
      {TStep::Write, 6, soBeginning, 12, 12},  // overwrites 4, grows by 2
      {TStep::Seek, 0, soEnd, 12, 12},
      {TStep::Seek, 8, soEnd, 20, 12},         // past the end is allowed
      {TStep::Read, 4, soBeginning, 20, 12},   // reads nothing there
      {TStep::Write, 2, soBeginning, 22, 22},  // the gap becomes part of the stream
      {TStep::SetSize, 5, soBeginning, 5, 5},  // truncation pulls the position back
      {TStep::Seek, 2, soBeginning, 2, 5},
      {TStep::SetSize, 9, soBeginning, 2, 9},  // extension keeps the position
      {TStep::Read, 100, soBeginning, 9, 9},   // a short read stops at the end
      {TStep::SetSize, 0, soBeginning, 0, 0},
  };
  char data[100];
  std::memset(data, 'x', sizeof data);
  int n = 0;
  for (const auto& st : steps) {
    SCOPED_TRACE("step " + std::to_string(n++));
    switch (st.Op) {
      case TStep::Write:
        EXPECT_EQ(s->Write(data, st.Arg), st.Arg);
        break;
      case TStep::Seek:
        s->Seek(st.Arg, st.Origin);
        break;
      case TStep::SetSize:
        s->SetSize(st.Arg);
        break;
      case TStep::Read:
        s->Read(data, st.Arg);
        break;
    }
    EXPECT_EQ(s->Position(), st.Position);
    EXPECT_EQ(s->Size(), st.Size);
  }
}

TEST_P(StreamKindTest, GapLeftBySeekingPastTheEndReadsAsZeros) {
  TTempFile file("gap.bin");
  auto s = GetParam().Make(file.Path);
  s->WriteBuffer("ab", 2);
  s->SetPosition(5);
  s->WriteBuffer("c", 1);
  EXPECT_EQ(ReadAll(*s), std::string("ab\0\0\0c", 6));
  s->SetSize(2);
  s->SetSize(4);
  EXPECT_EQ(ReadAll(*s), std::string("ab\0\0", 4));
  // Cut back over written bytes, a gap then a write past the old end: the
  // gap is zeros, not the earlier bytes, and the write lands whole.
  s->SetPosition(0);
  s->WriteBuffer("abcdefgh", 8);
  s->SetSize(2);
  s->SetPosition(4);
  s->WriteBuffer("XY", 2);
  EXPECT_EQ(ReadAll(*s), std::string("ab\0\0XY", 6));
  s->SetPosition(5);
  s->WriteBuffer("123", 3);
  EXPECT_EQ(ReadAll(*s), std::string("ab\0\0X123", 8));
}

TEST_P(StreamKindTest, ReadBufferPastTheEndRaisesAndNegativePositionsAreRefused) {
  TTempFile file("short.bin");
  auto s = GetParam().Make(file.Path);
  s->WriteBuffer("abc", 3);
  s->SetPosition(1);
  char buf[8];
  EXPECT_THROW(s->ReadBuffer(buf, 3), EReadError);
  EXPECT_THROW(s->Seek(-1, soBeginning), EStreamError);
}

TEST_P(StreamKindTest, CopyFromZeroCopiesTheWholeSourceFromItsStart) {
  TTempFile file("copy.bin");
  auto dest = GetParam().Make(file.Path);
  TMemoryStream source;
  source.WriteBuffer("0123456789", 10);  // position left at the end
  EXPECT_EQ(dest->CopyFrom(&source, 0), 10);
  EXPECT_EQ(ReadAll(*dest), "0123456789");

  source.SetPosition(3);
  dest->SetSize(0);
  EXPECT_EQ(dest->CopyFrom(&source, 4), 4);
  EXPECT_EQ(ReadAll(*dest), "3456");
  EXPECT_EQ(source.Position(), 7);

  source.SetPosition(8);
  EXPECT_THROW(dest->CopyFrom(&source, 5), EReadError);
}

INSTANTIATE_TEST_SUITE_P(Kinds, StreamKindTest, testing::ValuesIn(kKinds),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST(MemoryStream, ManySmallWritesGrowCapacityGeometrically) {
  TMemoryStream s;
  int reallocs = 0;
  int64_t last = s.Capacity();
  for (int i = 0; i < 100000; ++i) {
    uint8_t b = static_cast<uint8_t>(i);
    s.WriteData(b);
    if (s.Capacity() != last) {
      ++reallocs;
      last = s.Capacity();
    }
  }
  EXPECT_EQ(s.Size(), 100000);
  EXPECT_LT(reallocs, 20);
  EXPECT_EQ(static_cast<uint8_t*>(s.Memory())[99999], static_cast<uint8_t>(99999));
}

TEST(MemoryStream, ClearReleasesAndLoadSaveRoundTrip) {
  TTempFile file("roundtrip.bin");
  TMemoryStream a;
  a.WriteBuffer("hello, file", 11);
  a.SaveToFile(file.Path);
  a.Clear();
  EXPECT_EQ(a.Size(), 0);
  EXPECT_EQ(a.Position(), 0);
  EXPECT_EQ(a.Memory(), nullptr);

  TMemoryStream b;
  b.LoadFromFile(file.Path);
  EXPECT_EQ(b.Position(), 0);
  EXPECT_EQ(ReadAll(b), "hello, file");

  TMemoryStream c;
  c.WriteBuffer("old contents that are longer", 28);
  b.SetPosition(6);
  c.LoadFromStream(&b);  // whole source, from its start
  EXPECT_EQ(ReadAll(c), "hello, file");
}

// A mapped stream keeps its bytes as it moves between the allocator's small
// blocks and mappings of its own, growing and shrinking.
TEST(MappedMemoryStream, BytesSurviveEveryMoveAcrossTheMappingThreshold) {
  const int64_t from = TMappedMemoryStream::MapFrom;
  struct TMove {
    const char* Name;
    int64_t Size;      // the stream is cut or grown to this
    int64_t Capacity;  // then given this capacity (0: left)
    bool Mapped;
  } moves[] = {
      {"small", 1000, 0, false},
      {"grown past the threshold", 3 * from, 0, true},
      {"grown within the mapping", 3 * from + 10, 0, true},
      {"cut, capacity kept", 100, 0, true},
      {"shrunk below the threshold", 100, 1000, false},
      {"grown to megabytes", 40 * from, 0, true},
      {"shrunk within mappings", from + 5, from + 5, true},
      {"cleared", 0, 0, false},
  };
  TMappedMemoryStream s;
  auto byteAt = [](int64_t I) { return static_cast<uint8_t>(I * 7 + 3); };
  int64_t written = 0;
  for (const TMove& m : moves) {
    if (m.Name == std::string("cleared")) {
      s.Clear();
      EXPECT_EQ(s.Memory(), nullptr);
    } else {
      s.SetSize(m.Size);
      if (m.Capacity > 0) s.SetCapacity(m.Capacity);
      auto* p = static_cast<uint8_t*>(s.Memory());
      // What was written before the move reads back; the rest is written now.
      for (int64_t i = 0; i < std::min(written, m.Size); i += 997) ASSERT_EQ(p[i], byteAt(i)) << m.Name;
      for (int64_t i = 0; i < m.Size; ++i) p[i] = byteAt(i);
      written = m.Size;
      EXPECT_GE(s.Capacity(), m.Size) << m.Name;
    }
    EXPECT_EQ(s.Mapped(), m.Mapped) << m.Name;
  }
}

// Resident pages of the process, in bytes.
int64_t ResidentBytes() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return int64_t(resident) * ::sysconf(_SC_PAGESIZE);
}

// The memory of a large mapped stream leaves the process as the stream
// shrinks and as it goes, whatever the allocator keeps.
TEST(MappedMemoryStream, LargeMemoryLeavesTheProcessWhenLetGo) {
  constexpr int64_t kBig = int64_t(64) << 20, kSeen = int64_t(48) << 20;
  auto s = std::make_unique<TMappedMemoryStream>();
  const int64_t before = ResidentBytes();
  s->SetSize(kBig);
  std::memset(s->Memory(), 1, size_t(kBig));  // every page resident
  const int64_t held = ResidentBytes();
  EXPECT_GE(held - before, kSeen);
  s->SetSize(0);
  s->SetCapacity(0);
  EXPECT_GE(held - ResidentBytes(), kSeen) << "shrunk";
  s->SetSize(kBig);
  std::memset(s->Memory(), 2, size_t(kBig));
  const int64_t again = ResidentBytes();
  s.reset();
  EXPECT_GE(again - ResidentBytes(), kSeen) << "freed";
}

// Buffers let go are kept for reuse only a little while and a few megabytes
// in all: most of what many streams held leaves at once, the rest once a
// second has passed and the next buffer is made.
TEST(MappedMemoryStream, MemoryKeptForReuseIsBoundedAndBrief) {
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
  GTEST_SKIP() << "the thread sanitizer keeps the shadow of unmapped memory resident for a while";
#endif
#endif
  constexpr int kStreams = 80;
  constexpr int64_t kEach = int64_t(1) << 20, kMiB = int64_t(1) << 20;
  const int64_t before = ResidentBytes();
  {
    std::vector<std::unique_ptr<TMappedMemoryStream>> streams;
    for (int i = 0; i < kStreams; ++i) {
      streams.push_back(std::make_unique<TMappedMemoryStream>());
      streams.back()->SetSize(kEach);
      std::memset(streams.back()->Memory(), i, size_t(kEach));
    }
    EXPECT_GE(ResidentBytes() - before, kStreams * kEach * 3 / 4);
  }
  // At most 32 MiB kept; besides, an address sanitizer's shadow of what was
  // mapped (an eighth) may stay, and a margin for the rest of the process.
  const int64_t besides = kStreams * kEach / 8 + 4 * kMiB;
  EXPECT_LE(ResidentBytes() - before, 32 * kMiB + besides);
  // A kept buffer serves the next stream of its size.
  {
    TMappedMemoryStream again;
    again.SetSize(kEach);
    EXPECT_TRUE(again.Mapped());
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  {
    TMappedMemoryStream next;
    next.SetSize(TMappedMemoryStream::MapFrom);
  }
  EXPECT_LE(ResidentBytes() - before, besides);
}

// The reuse cache's clock, which the test moves.
std::atomic<int64_t> gKeptNowMs{1'000'000};

// Memory kept for reuse goes back to the system a second after it was let
// go although no stream is used after it: the cache's own timer lets it go,
// the younger block staying until its second is up too.
TEST(MappedMemoryStream, MemoryKeptForReuseGoesBackWhenTheProcessIsIdle) {
  struct TTestClock {
    TTestClock() {
      TMappedMemoryStream::SetKeptClock([] { return gKeptNowMs.load(); });
    }
    ~TTestClock() { TMappedMemoryStream::SetKeptClock(nullptr); }
  } clock;
  constexpr int64_t kMiB = int64_t(1) << 20;
  auto older = std::make_unique<TMappedMemoryStream>();
  auto younger = std::make_unique<TMappedMemoryStream>();
  // Sizes that do not serve each other, so neither takes the other's block.
  older->SetSize(kMiB);
  younger->SetSize(3 * kMiB);
  ASSERT_TRUE(older->Mapped() && younger->Mapped());
  const int64_t olderBytes = older->Capacity(), youngerBytes = younger->Capacity();
  EXPECT_EQ(TMappedMemoryStream::KeptBytes(), 0);

  older.reset();
  EXPECT_EQ(TMappedMemoryStream::KeptBytes(), olderBytes);
  gKeptNowMs += 800;
  younger.reset();  // the last use
  EXPECT_EQ(TMappedMemoryStream::KeptBytes(), olderBytes + youngerBytes);

  gKeptNowMs += 700;
  TMappedMemoryStream::KeptClockMoved();
  EXPECT_TRUE(SpinUntil([&] { return TMappedMemoryStream::KeptBytes() == youngerBytes; }))
      << TMappedMemoryStream::KeptBytes();
  gKeptNowMs += 300;  // a second after the last use
  TMappedMemoryStream::KeptClockMoved();
  EXPECT_TRUE(SpinUntil([] { return TMappedMemoryStream::KeptBytes() == 0; }))
      << TMappedMemoryStream::KeptBytes();
}

TEST(BytesStream, FollowsItsVectorBothWays) {
  TBytesStream s({1, 2, 3});
  EXPECT_EQ(s.Size(), 3);
  EXPECT_EQ(s.Position(), 0);
  s.Seek(0, soEnd);
  uint8_t four = 4;
  s.WriteData(four);
  EXPECT_EQ(s.Bytes(), (std::vector<uint8_t>{1, 2, 3, 4}));
  s.Bytes().push_back(5);
  EXPECT_EQ(s.Size(), 5);
  uint8_t b = 0;
  s.ReadData(b);
  EXPECT_EQ(b, 5);
  s.SetSize(2);
  EXPECT_EQ(s.Bytes().size(), 2u);
  EXPECT_EQ(s.Position(), 2);
}

TEST(FileStream, OpenModesAndErrorsNameTheFile) {
  TTempFile file("modes.bin");
  try {
    TFileStream missing(file.Path, fmOpenRead);
    FAIL() << "opened a missing file";
  } catch (const EFOpenError& e) {
    EXPECT_NE(std::string(e.what()).find(file.Path), std::string::npos) << e.what();
  }
  EXPECT_THROW(TFileStream("/nonexistent-dir/x.bin", fmCreate), EFCreateError);

  { TFileStream(file.Path, fmCreate).WriteBuffer("abcdef", 6); }
  {
    TFileStream ro(file.Path, fmOpenRead | fmShareDenyNone);
    EXPECT_EQ(ro.Size(), 6);
    EXPECT_EQ(ro.Write("z", 1), -1);  // not open for writing
    EXPECT_THROW(ro.WriteBuffer("z", 1), EWriteError);
  }
  {
    TFileStream rw(file.Path, fmOpenReadWrite | fmShareExclusive);
    rw.Seek(2, soBeginning);
    rw.WriteBuffer("XY", 2);
  }
  {
    TFileStream wo(file.Path, fmOpenWrite);
    wo.Seek(0, soEnd);
    wo.WriteBuffer("!", 1);
  }
  TFileStream check(file.Path, fmOpenRead);
  EXPECT_EQ(ReadAll(check), "abXYef!");
  { TFileStream(file.Path, fmCreate); }  // fmCreate truncates
  EXPECT_EQ(std::filesystem::file_size(file.Path), 0u);
}

TEST(FileStream, SizesAndPositionsBeyond4GiBAreNotCut) {
  TTempFile file("big.bin");
  TFileStream s(file.Path, fmCreate);
  const int64_t big = (int64_t{5} << 30) + 7;  // sparse, costs no disk
  s.SetSize(big);
  EXPECT_EQ(s.Size(), big);
  EXPECT_EQ(s.Seek(-1, soEnd), big - 1);
  s.WriteBuffer("q", 1);
  EXPECT_EQ(s.Position(), big);
  s.SetPosition(big - 1);
  char c = 0;
  s.ReadBuffer(&c, 1);
  EXPECT_EQ(c, 'q');
}

}  // namespace
