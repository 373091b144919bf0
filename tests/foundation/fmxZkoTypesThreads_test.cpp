#include "foundation/fmxZkoTypesThreads.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <limits>
#include <thread>
#include <vector>

#include "foundation/fmxZkoBitmap.h"
#include "support/forged_guid.h"
#include "support/pump.h"

namespace kelvora {
namespace {

constexpr int64_t kMiB = 1024 * 1024;

// The timing table's clock, moved by hand.
std::atomic<Int64> gNow{0};
Int64 TestClock() { return gNow.load(); }

// Every test starts with an empty timing table on the test clock.
class TypesThreads : public testing::Test {
protected:
  void SetUp() override {
    gNow = 1'000'000;
    KoxSetGUIDInfoClock(TestClock);
    ClearAllGUID();
  }
  void TearDown() override {
    ClearAllGUID();
    KoxSetGUIDInfoClock(nullptr);
  }
};

TKoHeaderPack Header(uint8_t Source) {
  TKoHeaderPack h{};
  h.GUIDFrom.D4[7] = Source;
  return h;
}

TGUID Guid(uint8_t Source) { return Header(Source).GUIDFrom; }

// Bytes that tell block and offset apart: the tag everywhere, and every 8th
// byte the low byte of its offset, every 4 KiB the offset itself.
std::vector<uint8_t> Pattern(int64_t Size, uint8_t Tag) {
  std::vector<uint8_t> v(static_cast<size_t>(Size), Tag);
  for (size_t i = 0; i < v.size(); i += 8) v[i] = static_cast<uint8_t>(i >> 3);
  for (size_t i = 0; i + 8 <= v.size(); i += 4096) {
    const uint64_t stamp = (uint64_t{i} << 8) | Tag;
    std::memcpy(&v[i], &stamp, 8);
  }
  return v;
}

void Fill(TMemoryStream& S, const std::vector<uint8_t>& Bytes) {
  S.Clear();
  S.WriteBuffer(Bytes.data(), static_cast<int64_t>(Bytes.size()));
}

std::vector<uint8_t> Bytes(TMemoryStream& S) {
  const auto* p = static_cast<const uint8_t*>(S.Memory());
  return std::vector<uint8_t>(p, p + S.Size());
}

TKoInfo VideoInfo(TKoEncodingType Encoding, Word MediaIndex = 0) {
  TKoInfo info;
  info.MediaIndex = MediaIndex;
  info.VideoInfo.Encoding = Encoding;
  return info;
}

TKoInfo AudioInfo(Integer Rate, TKoBitsPerSample Bits, Integer Channels) {
  TKoInfo info;
  info.AudioInfo = {Rate, Bits, Channels};
  return info;
}

std::unique_ptr<TKoxBitmap> Frame(uint32_t Pixel, Integer W = 4, Integer H = 3) {
  auto b = std::make_unique<TKoxBitmap>();
  b->SetSize(W, H);
  std::fill(b->Data.begin(), b->Data.end(), Pixel);
  return b;
}

// ---- received blocks ----

TEST_F(TypesThreads, VideoSubItemKeepsTheNewestEightMiB) {
  struct Case {
    const char* Name;
    Byte Type;
    int64_t First, Second;
    int64_t Held;  // bytes held after both blocks
  } cases[] = {
      {"two blocks over the cap keep the newest 8 MiB", 1, 5 * kMiB, 4 * kMiB, 8 * kMiB},
      {"one 9 MiB block replaces everything", 1, 1 * kMiB, 9 * kMiB, 9 * kMiB},
      {"exactly 8 MiB is kept whole", 1, 6 * kMiB, 2 * kMiB, 8 * kMiB},
      {"audio has no cap", 2, 5 * kMiB, 4 * kMiB, 9 * kMiB},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TKoDataList list;
    const TKoInfo info = c.Type == 1 ? VideoInfo(koetJPEG) : AudioInfo(8000, kobps8, 1);
    const auto first = Pattern(c.First, 1), second = Pattern(c.Second, 2);
    TMemoryStream s;
    Fill(s, first);
    list.AddDataGUID(Header(1), &s, 0, c.Type | (5 << 8), info);
    Fill(s, second);
    TKoBaseDataItem* sub = list.AddDataGUID(Header(1), &s, 0, c.Type | (5 << 8), info);
    ASSERT_NE(sub, nullptr);
    ASSERT_EQ(list.Count(), 1);

    std::vector<uint8_t> expected(first.begin(), first.end());
    expected.insert(expected.end(), second.begin(), second.end());
    expected.erase(expected.begin(), expected.end() - c.Held);
    ASSERT_EQ(sub->Data.Size(), c.Held);
    EXPECT_TRUE(Bytes(sub->Data) == expected);
  }
}

TEST_F(TypesThreads, FormatChangeClearsTheSubItemBeforeTheAppend) {
  const auto a = Pattern(1000, 1), b = Pattern(300, 2);
  TMemoryStream s;

  // Audio: same format appends, a new rate, depth or channel count clears.
  struct Case {
    const char* Name;
    TKoInfo Next;
    bool Cleared;
  } cases[] = {
      {"same format", AudioInfo(22050, kobps16, 2), false},
      {"new rate", AudioInfo(44100, kobps16, 2), true},
      {"new depth", AudioInfo(22050, kobps8, 2), true},
      {"new channel count", AudioInfo(22050, kobps16, 1), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TKoDataList list;
    Fill(s, a);
    list.AddDataGUID(Header(1), &s, 0, 2, AudioInfo(22050, kobps16, 2));
    Fill(s, b);
    auto* sub = dynamic_cast<TKoAudioDataItem*>(list.AddDataGUID(Header(1), &s, 0, 2, c.Next));
    ASSERT_NE(sub, nullptr);
    EXPECT_EQ(sub->Data.Size(), c.Cleared ? 300 : 1300);
    EXPECT_EQ(sub->AudioInfo.SamplesPerSec, c.Next.AudioInfo.SamplesPerSec);
    EXPECT_EQ(sub->AudioInfo.BitsPerSample, c.Next.AudioInfo.BitsPerSample);
    EXPECT_EQ(sub->AudioInfo.Channels, c.Next.AudioInfo.Channels);
  }

  // Video: a new encoding drops the bytes, the canvas and the counters.
  TKoDataList list;
  Fill(s, a);
  auto* v = dynamic_cast<TKoVideoDataItem*>(list.AddDataGUID(Header(1), &s, 0, 1, VideoInfo(koetJPEGChange)));
  ASSERT_NE(v, nullptr);
  v->GetLastImg()->SetSize(8, 8);
  v->ChangedImg = 7;
  v->NumFrame = 3;
  Fill(s, b);
  EXPECT_EQ(list.AddDataGUID(Header(1), &s, 0, 1, VideoInfo(koetJPEGChange)), v);
  EXPECT_EQ(v->Data.Size(), 1300);
  EXPECT_EQ(v->ChangedImg, 7);
  list.AddDataGUID(Header(1), &s, 0, 1, VideoInfo(koetHWLChange));
  EXPECT_EQ(v->Data.Size(), 300);
  EXPECT_EQ(v->VideoInfo.Encoding, koetHWLChange);
  EXPECT_EQ(v->LastImg, nullptr);
  EXPECT_EQ(v->ChangedImg, 0);
  EXPECT_EQ(v->NumFrame, 0);
}

TEST_F(TypesThreads, SourceSizeTakesBytesFromThePositionAndAShortStreamAddsNothing) {
  TKoDataItem item(1, Header(1));
  TMemoryStream s;
  Fill(s, Pattern(100, 3));
  s.SetPosition(40);
  TKoBaseDataItem* sub = item.AddDataStream(&s, 25, VideoInfo(koetJPEG));
  ASSERT_NE(sub, nullptr);
  const auto all = Pattern(100, 3);
  EXPECT_TRUE(Bytes(sub->Data) == std::vector<uint8_t>(all.begin() + 40, all.begin() + 65));

  // 61 bytes from position 40 of a 100-byte stream: not there, nothing changes.
  item.AddDataStream(&s, 61, VideoInfo(koetJPEG));
  EXPECT_EQ(sub->Data.Size(), 25);
  // Nor is a negative count taken.
  item.AddDataStream(&s, -5, VideoInfo(koetJPEG));
  EXPECT_EQ(sub->Data.Size(), 25);
  // A full video item is not trimmed for a block that is not there.
  const auto big = Pattern(kKoMaxVideoDataSize - 25, 4);
  EXPECT_EQ(item.AddDataBuffer(big.data(), static_cast<Integer>(big.size()), VideoInfo(koetJPEG)), sub);
  ASSERT_EQ(sub->Data.Size(), kKoMaxVideoDataSize);
  s.SetPosition(90);
  item.AddDataStream(&s, 20, VideoInfo(koetJPEG));
  EXPECT_EQ(sub->Data.Size(), kKoMaxVideoDataSize);
  EXPECT_EQ(static_cast<const uint8_t*>(sub->Data.Memory())[0], all[40]);
}

TEST_F(TypesThreads, DataListMatchesSourceAndKeyAndCarriesTheFormatOn) {
  TKoDataList tmp, data;
  TMemoryStream s;
  Fill(s, Pattern(64, 5));
  const Integer videoKey = 1 | (7 << 8), audioKey = 2 | (7 << 8);
  tmp.AddDataGUID(Header(1), &s, 0, videoKey, VideoInfo(koetHWL, 3));
  tmp.AddDataGUID(Header(1), &s, 0, audioKey, AudioInfo(48000, kobps16, 2));
  tmp.AddDataGUID(Header(2), &s, 0, videoKey, VideoInfo(koetJPEG));
  ASSERT_EQ(tmp.Count(), 3);

  // Key 0 matches any key of the source; another key, only that item.
  EXPECT_EQ(tmp.GetGUID(Header(1), 0), tmp.Items(0));
  EXPECT_EQ(tmp.GetGUID(Header(1), audioKey), tmp.Items(1));
  EXPECT_EQ(tmp.GetGUID(Header(3), 0), nullptr);
  EXPECT_EQ(tmp.GetItemByGUID(Header(3), videoKey, 0), nullptr);
  // An existing item gets the sub-item of a new media index made.
  TKoBaseDataItem* fresh = tmp.GetItemByGUID(Header(2), videoKey, 4);
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(fresh->MediaIndex, 4);
  EXPECT_EQ(fresh->Data.Size(), 0);

  // Handing sub-items on keeps media index, encoding and audio format.
  for (Integer i = 0; i < tmp.Count(); ++i)
    for (Integer j = 0; j < tmp.Items(i)->Count(); ++j)
      data.AddDataGUIDByItem(tmp.Items(i)->HeaderPack, tmp.Items(i)->Key, tmp.Items(i)->Items(j));
  auto* v = dynamic_cast<TKoVideoDataItem*>(data.GetItemByGUID(Header(1), videoKey, 3));
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->VideoInfo.Encoding, koetHWL);
  EXPECT_EQ(v->Data.Size(), 64);
  auto* a = dynamic_cast<TKoAudioDataItem*>(data.GetItemByGUID(Header(1), audioKey, 0));
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->AudioInfo.SamplesPerSec, 48000);
  EXPECT_EQ(a->AudioInfo.Channels, 2);
  EXPECT_EQ(a->Data.Size(), 64);

  // A key whose type is none of the five makes no sub-item.
  TKoDataItem odd(3, Header(1));
  EXPECT_EQ(odd.GetDataByMediaIndex(0, true), nullptr);
  EXPECT_EQ(odd.AddDataStream(&s, 0, TKoInfo{}), nullptr);

  data.DeleteKey(audioKey);
  EXPECT_EQ(data.GetGUID(Header(1), audioKey), nullptr);
  EXPECT_NE(data.GetGUID(Header(1), videoKey), nullptr);
}

// Packs live inside packed records and byte buffers, so one may start at
// any address: matching by source must not bind its GUIDs to references
// (the sanitizer build stops on a misaligned binding).
TEST_F(TypesThreads, ListsMatchAPackAtAnOddAddress) {
  alignas(8) uint8_t buf[2 * sizeof(TKoHeaderPack) + 8] = {};
  const TKoHeaderPack h1 = Header(1), h2 = Header(2);
  std::memcpy(buf + 1, &h1, sizeof h1);
  std::memcpy(buf + 3 + sizeof h1, &h2, sizeof h2);
  const auto& odd1 = *reinterpret_cast<const TKoHeaderPack*>(buf + 1);
  const auto& odd2 = *reinterpret_cast<const TKoHeaderPack*>(buf + 3 + sizeof h1);
  EXPECT_EQ(KoPackGUIDFrom(odd1), Guid(1));
  EXPECT_EQ(KoPackGUIDFrom(odd2), Guid(2));

  TKoDataList data;
  TMemoryStream s;
  Fill(s, Pattern(16, 9));
  data.AddDataGUID(odd1, &s, 0, 1, VideoInfo(koetJPEG));
  data.AddDataGUID(odd2, &s, 0, 1, VideoInfo(koetJPEG));
  ASSERT_EQ(data.Count(), 2);
  EXPECT_EQ(data.GetGUID(odd2, 0), data.Items(1));
  EXPECT_EQ(data.GetGUID(Header(1), 1), data.Items(0));
  data.DeleteGUID(odd1, 0);
  EXPECT_EQ(data.GetGUID(Header(1), 0), nullptr);
  EXPECT_EQ(data.Count(), 1);

  TKoImageList list;
  auto img = Frame(0xFF0000FF);
  list.AddGUID(odd1, 0, img.get(), 0, 0, 0, false);
  list.AddImageGUID(odd2, 0, img.get(), 0, 0, 0, 1, true);
  EXPECT_NE(list.GetGUID(odd2, 0), nullptr);
  EXPECT_NE(list.GetGUID(Header(1), 0), nullptr);
  list.DeleteGUID(odd1);
  EXPECT_EQ(list.GetGUID(Header(1), 0), nullptr);
  EXPECT_EQ(list.GetItemCount(), 1);
}

// ---- the timing table ----

TEST_F(TypesThreads, TimingEntryFollowsTheSourceClock) {
  gNow = 5000;
  TKoGUIDInfoRef e = GetGUIDInfoWithCreate(Guid(1), 1000, true);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->StartTime, 1000);
  EXPECT_EQ(e->ReceiveTime, 5000);
  EXPECT_EQ(e->PlaybackEndTime, 1000);
  EXPECT_EQ(e->LastReceivedTime, 1000);
  EXPECT_EQ(e->LocalTime(1400), 5400);

  struct Step {
    const char* Name;
    Int64 Now, Stamp;
    bool Allow;
    Int64 Start, Receive, LastReceived;
  } steps[] = {
      {"later and slower: anchor kept", 6000, 1500, true, 1000, 5000, 1500},
      {"faster delivery moves the receive time back", 6300, 2400, true, 1000, 4900, 2400},
      {"50 ms back: no re-anchor", 6400, 2350, true, 1000, 4900, 2350},
      {"without the update flag nothing moves", 9000, 100, false, 1000, 4900, 2350},
      {"500 ms back: re-anchored at now", 7000, 1850, true, 1850, 7000, 1850},
  };
  for (const auto& st : steps) {
    SCOPED_TRACE(st.Name);
    gNow = st.Now;
    EXPECT_EQ(GetGUIDInfoWithCreate(Guid(1), st.Stamp, st.Allow), nullptr);
    EXPECT_EQ(e->StartTime, st.Start);
    EXPECT_EQ(e->ReceiveTime, st.Receive);
    EXPECT_EQ(e->LastReceivedTime, st.LastReceived);
    EXPECT_EQ(e->LastUpdate, st.Now);
  }

  // Hostile stamps map without overflow.
  GetGUIDInfoWithCreate(Guid(1), std::numeric_limits<Int64>::min(), true);
  GetGUIDInfoWithCreate(Guid(1), std::numeric_limits<Int64>::max(), true);
  (void)e->LocalTime(std::numeric_limits<Int64>::min());

  e->PlaybackEndTime = 77;
  EXPECT_EQ(ClearGuidInfo(Guid(1)), e);
  EXPECT_EQ(e->StartTime, 0);
  EXPECT_EQ(e->ReceiveTime, 0);
  EXPECT_EQ(e->PlaybackEndTime, 0);
  EXPECT_EQ(e->LastReceivedTime, 0);
  EXPECT_EQ(ClearGuidInfo(Guid(2)), nullptr);
  EXPECT_EQ(GetGUIDInfo(Guid(2)), nullptr);
}

TEST_F(TypesThreads, EntriesIdleForAnHourGoAtTheNextTimerTick) {
  TGUIDTimer* timer = GetGUIDTimer();
  ASSERT_NE(timer, nullptr) << "the package starts the purge timer";
  EXPECT_EQ(timer->Interval(), 60000u);
  EXPECT_TRUE(timer->Enabled());

  const Int64 t0 = gNow;
  GetGUIDInfoWithCreate(Guid(1), 0, true);
  GetGUIDInfoWithCreate(Guid(2), 0, true);
  gNow = t0 + 1'800'000;
  ASSERT_NE(GetGUIDInfo(Guid(2)), nullptr);  // a look-up keeps it alive
  gNow = t0 + 3'600'000;
  timer->UpdateGUIDList(nullptr);
  EXPECT_EQ(GetGUIDInfoCount(), 2) << "exactly an hour idle is not yet too long";

  // The real timer, ticking quickly, does the rest on the main thread.
  gNow = t0 + 3'600'001;
  timer->SetInterval(10);
  const bool purged = PumpUntil([] { return GetGUIDInfoCount() == 1; });
  timer->SetInterval(60000);
  ASSERT_TRUE(purged);
  EXPECT_NE(GetGUIDInfo(Guid(2)), nullptr);
  EXPECT_EQ(GetGUIDInfo(Guid(1)), nullptr);
}

TEST_F(TypesThreads, TimingTableStaysWithinItsCapUnderAFloodOfNewSources) {
  // A live source looked up now and then while forged ones pour in, each
  // a tick later than the last.
  const TGUID live = Guid(1);
  TKoGUIDInfoRef held = GetGUIDInfoWithCreate(live, 0, true);
  ASSERT_NE(held, nullptr);
  Integer most = 0;
  const uint32_t flood = static_cast<uint32_t>(kKoGUIDInfoLimit) * 4;
  for (uint32_t n = 0; n < flood; ++n) {
    ++gNow;
    ASSERT_NE(GetGUIDInfoWithCreate(ForgedGuid(n), 0, true), nullptr);
    if (n % 97 == 0) ASSERT_NE(GetGUIDInfo(live), nullptr) << "a recently used entry survives the trims";
    most = std::max(most, GetGUIDInfoCount());
  }
  EXPECT_LE(most, kKoGUIDInfoLimit);
  EXPECT_GE(GetGUIDInfoCount(), kKoGUIDInfoLimit - kKoGUIDInfoLimit / 8);
  // The newest forged sources are still known, the oldest went first.
  EXPECT_NE(GetGUIDInfo(ForgedGuid(flood - 1)), nullptr);
  EXPECT_EQ(GetGUIDInfo(ForgedGuid(0)), nullptr);

  // A dropped entry stays valid for whoever holds it; the source comes
  // back as a new entry.
  TKoGUIDInfoRef dropped = GetGUIDInfoWithCreate(ForgedGuid(flood), 7, true);
  ASSERT_NE(dropped, nullptr);
  for (uint32_t n = flood + 1; n <= flood + static_cast<uint32_t>(kKoGUIDInfoLimit); ++n) {
    ++gNow;
    GetGUIDInfoWithCreate(ForgedGuid(n), 0, true);
    if (n % 97 == 0) ASSERT_NE(GetGUIDInfo(live), nullptr);
  }
  EXPECT_EQ(dropped->StartTime, 7);
  TKoGUIDInfoRef again = GetGUIDInfoWithCreate(ForgedGuid(flood), 9, true);
  ASSERT_NE(again, nullptr) << "created anew";
  EXPECT_NE(again, dropped);
  EXPECT_EQ(again->StartTime, 9);

  // After the flood the idle purge brings the table back down to the
  // sources still in use.
  gNow += 3'600'000;
  ASSERT_NE(GetGUIDInfo(live), nullptr);
  ++gNow;
  GetGUIDTimer()->UpdateGUIDList(nullptr);
  EXPECT_EQ(GetGUIDInfoCount(), 1);
  EXPECT_EQ(GetGUIDInfo(live), held);
}

// ---- frame queues ----

std::vector<Int64> StartTimes(TKoImageList& L) {
  std::vector<Int64> v;
  L.Lock();
  for (Integer i = 0; i < L.Count(); ++i) v.push_back(L.Items(i)->StartTime);
  L.Unlock();
  return v;
}

TEST_F(TypesThreads, ClearAllDataDropsFramesOlderThanTheLatencyWindow) {
  TKoImageList list;
  auto img = Frame(0xFF102030);
  // Source 1 anchored at (0, now); its frames every 100 ms of its clock.
  const Int64 t0 = gNow;
  for (Int64 st = 0; st <= 1000; st += 100) list.AddImageGUID(Header(1), 0, img.get(), 0, st, 100, 50, false);
  ASSERT_EQ(list.GetItemCount(), 11);

  // Latency 200 at t0 + 1000: frames mapped before t0 + 700 go.
  list.ClearAllData(200, t0 + 1000);
  EXPECT_EQ(StartTimes(list), (std::vector<Int64>{700, 800, 900, 1000}));
  // The current time defaults to the clock.
  gNow = t0 + 1200;
  list.ClearAllData(200, 0);
  EXPECT_EQ(StartTimes(list), (std::vector<Int64>{900, 1000}));

  list.ClearAllData(0, 0);
  EXPECT_EQ(list.GetItemCount(), 0);
}

TEST_F(TypesThreads, ClearAllDataStopsAtASourceWithoutTimingEntry) {
  TKoImageList list;
  auto img = Frame(1);
  list.AddGUID(Header(2), 0, img.get(), 0, 0, 0, false);
  ClearAllGUID();  // source 2 is no longer known
  const Int64 t0 = gNow;
  list.AddGUID(Header(1), 0, img.get(), 0, 0, 0, false);  // anchors source 1 at (0, t0)
  list.AddGUID(Header(1), 0, img.get(), 0, 100, 0, false);
  list.AddGUID(Header(1), 0, img.get(), 0, 900, 0, false);
  // Before: [2@0, 1@0, 1@100, 1@900]. Walking back from the newest, source 2
  // ends the walk, so its frame and everything older stay.
  list.ClearAllData(200, t0 + 1000);
  EXPECT_EQ(StartTimes(list), (std::vector<Int64>{0, 900}));
  list.Lock();
  EXPECT_EQ(list.Items(0)->HeaderPack.GUIDFrom, Guid(2));
  list.Unlock();
}

TEST_F(TypesThreads, AddImageGUIDOverwritesOrCapsPerSource) {
  TKoImageList list;
  auto a = Frame(0xFF0000FF), b = Frame(0xFF00FF00, 2, 2);

  // One frame per source and video index: overwritten in place, the timing
  // table untouched.
  TKoImageItem* first = list.AddImageGUID(Header(1), 0, a.get(), 3, 10, 40, 1, true);
  ClearAllGUID();
  TKoImageItem* second = list.AddImageGUID(Header(1), 0, b.get(), 4, 50, 40, 1, true);
  EXPECT_EQ(second, first);
  EXPECT_EQ(list.GetItemCount(), 1);
  EXPECT_EQ(second->hClient, 4);
  EXPECT_EQ(second->StartTime, 50);
  EXPECT_EQ(second->Image->Width(), 2);
  EXPECT_EQ(second->Image->Data[0], 0xFF00FF00u);
  EXPECT_EQ(GetGUIDInfoCount(), 0);
  // Another video index of the same source is a frame of its own.
  list.AddImageGUID(Header(1), 1, a.get(), 0, 60, 0, 1, true);
  EXPECT_EQ(list.GetItemCount(), 2);
  EXPECT_EQ(GetGUIDInfoCount(), 1);

  // With 50, a source keeps at most 51 frames, its oldest going first; other
  // sources are not touched.
  TKoImageList queue;
  queue.AddImageGUID(Header(2), 0, a.get(), 0, -1, 0, 50, true);
  for (Int64 st = 0; st < 60; ++st) queue.AddImageGUID(Header(1), 0, a.get(), 0, st, 40, 50, true);
  const auto times = StartTimes(queue);
  ASSERT_EQ(times.size(), 52u);
  EXPECT_EQ(times.front(), -1);
  EXPECT_EQ(times[1], 9);
  EXPECT_EQ(times.back(), 59);

  // The queue holds copies: the producer may reuse its bitmap.
  std::fill(a->Data.begin(), a->Data.end(), 0u);
  EXPECT_EQ(queue.GetGUID(Header(2), 0)->Image->Data[0], 0xFF0000FFu);

  // ClearData restarts the source's first frame at now, white.
  queue.ClearData(Header(2));
  TKoImageItem* cleared = queue.GetGUID(Header(2), 0);
  EXPECT_EQ(cleared->StartTime, gNow.load());
  EXPECT_EQ(cleared->DiffTime, 0);
  EXPECT_EQ(cleared->Image->Data[0], 0xFFFFFFFFu);
  queue.DeleteGUID(Header(2));
  EXPECT_EQ(queue.GetGUID(Header(2), 0), nullptr);
}

TEST_F(TypesThreads, ClearOfOneListLeavesEntriesHeldElsewhereValid) {
  // Audio playback holds its source's entry and writes PlaybackEndTime
  // without a lock, while another pipeline keeps adding frames and a third
  // list is cleared again and again (emptying the whole table each time).
  KoxSetGUIDInfoClock(nullptr);
  GetGUIDInfoWithCreate(Guid(9), 0, true);
  std::atomic<bool> stop{false};
  std::atomic<int> rounds{0};

  std::thread audio([&] {
    TKoGUIDInfoRef held;
    for (Int64 k = 0; !stop; ++k) {
      if (!held || k % 64 == 0) {
        GetGUIDInfoWithCreate(Guid(9), k, true);
        held = GetGUIDInfo(Guid(9));
      }
      if (!held) continue;
      held->PlaybackEndTime = k;
      held->PlaybackEndTime.fetch_add(1);
      (void)held->LocalTime(k);
      ++rounds;
    }
  });
  std::thread video([&] {
    TKoImageList frames;
    auto img = Frame(7);
    for (Int64 k = 0; !stop; ++k) {
      frames.AddImageGUID(Header(9), 0, img.get(), 0, k, 40, 50, true);
      frames.ClearAllData(100, 0);
      if (TKoGUIDInfoRef e = GetGUIDInfo(Guid(9))) e->PlaybackEndTime = -k;
    }
  });

  TKoImageList other;
  auto img = Frame(3);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  int clears = 0;
  while ((clears < 2000 || rounds < 2000) && std::chrono::steady_clock::now() < deadline) {
    other.AddImageGUID(Header(4), 0, img.get(), 0, clears, 0, 1, true);
    other.Clear();
    ++clears;
  }
  stop = true;
  audio.join();
  video.join();
  EXPECT_GE(clears, 2000);
  EXPECT_GE(rounds, 2000);
  EXPECT_EQ(other.GetItemCount(), 0);
}

// ---- PCM tracks ----

TEST_F(TypesThreads, TrackMovesBytesPerChannel) {
  TKoxTrack track(2);
  std::vector<uint8_t> l(100), r(100);
  for (int i = 0; i < 100; ++i) {
    l[i] = static_cast<uint8_t>(i);
    r[i] = static_cast<uint8_t>(200 - i);
  }
  TKoAudioBufferArray in{l.data(), r.data()};
  track.AddAllDataFromBuffers(&in, 60);
  track.AddAllDataFromBuffers(&in, 40);
  EXPECT_EQ(track.DataSize(), 100);

  // Asking for more than is held takes nothing.
  std::vector<uint8_t> outL(200, 0xAA), outR(200, 0xAA);
  TKoAudioBufferArray out{outL.data(), outR.data()};
  EXPECT_FALSE(track.ExtractDataToBuffers(&out, 101));
  EXPECT_EQ(track.DataSize(), 100);
  EXPECT_EQ(outL[0], 0xAA);

  ASSERT_TRUE(track.ExtractDataToBuffers(&out, 70));
  EXPECT_EQ(track.DataSize(), 30);
  EXPECT_TRUE(std::equal(l.begin(), l.begin() + 60, outL.begin()));
  EXPECT_TRUE(std::equal(l.begin(), l.begin() + 10, outL.begin() + 60));
  EXPECT_TRUE(std::equal(r.begin(), r.begin() + 10, outR.begin() + 60));
  // What is left moved to the front of each channel.
  EXPECT_EQ(static_cast<uint8_t*>(track.Channel(0)->Memory())[0], 10);
  EXPECT_EQ(static_cast<uint8_t*>(track.Channel(1)->Memory())[29], r[39]);

  // Another track takes it all, and a copy keeps its own bytes.
  TKoxTrack sum(2), copy(1);
  sum.Add(&track);
  sum.Add(&sum);  // adding itself doubles it
  EXPECT_EQ(sum.DataSize(), 60);
  EXPECT_EQ(static_cast<uint8_t*>(sum.Channel(1)->Memory())[30], r[10]);
  copy.Assign(&sum);
  EXPECT_EQ(copy.DataSize(), 60);
  ASSERT_NE(copy.Channel(1), nullptr);
  sum.Clear();
  EXPECT_EQ(sum.DataSize(), 0);
  EXPECT_EQ(static_cast<uint8_t*>(copy.Channel(1)->Memory())[59], r[39]);
  TKoxTrack mono(1);
  copy.Assign(&mono);
  EXPECT_EQ(copy.Channel(1), nullptr);
}

TEST_F(TypesThreads, TrackAddDataTakesTheWholeStreamWhateverItsPosition) {
  TKoxTrack track(1);
  TMemoryStream s;
  Fill(s, {1, 2, 3, 4, 5});
  s.SetPosition(3);
  track.AddData(&s, 0);
  EXPECT_EQ(s.Position(), 3);
  s.SetPosition(0);
  track.AddData(&s, 0);
  EXPECT_EQ(track.DataSize(), 10);

  uint8_t buf[10] = {};
  track.ExtractData(buf, 7, 0);
  EXPECT_EQ(std::vector<uint8_t>(buf, buf + 7), (std::vector<uint8_t>{1, 2, 3, 4, 5, 1, 2}));
  EXPECT_EQ(track.DataSize(), 3);

  // More than is held, or a channel the track lacks, is the caller's error.
  try {
    track.ExtractData(buf, 4, 0);
    ADD_FAILURE() << "no assertion failure";
  } catch (const EAssertionFailed& e) {
    EXPECT_NE(std::string(e.what()).find("fmxZkoTypesThreads"), std::string::npos);
  }
  EXPECT_THROW(track.ExtractData(buf, 1, 1), EAssertionFailed);
  EXPECT_THROW(track.AddData(&s, 8), EAssertionFailed);
  EXPECT_EQ(track.DataSize(), 3);
}

TEST_F(TypesThreads, TrackDataAssignCopiesFieldsAndTheValidBytes) {
  TKoTrackData src, dst;
  EXPECT_EQ(src.SizeData, 0);
  EXPECT_EQ(src.Data.Size(), 0);
  src.UserGUID = Guid(5);
  src.StartTime = 1234;
  src.MSecTime = 40;
  src.AudioDeviceId = 2;
  src.AudioInfo = {44100, kobps16, 2};
  Fill(src.Data, Pattern(500, 9));
  src.SizeData = 320;
  Fill(dst.Data, Pattern(900, 1));
  dst.Assign(&src);
  EXPECT_EQ(dst.UserGUID, Guid(5));
  EXPECT_EQ(dst.StartTime, 1234);
  EXPECT_EQ(dst.MSecTime, 40u);
  EXPECT_EQ(dst.AudioDeviceId, 2);
  EXPECT_EQ(dst.AudioInfo.SamplesPerSec, 44100);
  EXPECT_EQ(dst.SizeData, 320);
  const auto want = Pattern(500, 9);
  EXPECT_TRUE(Bytes(dst.Data) == std::vector<uint8_t>(want.begin(), want.begin() + 320));
}

}  // namespace
}  // namespace kelvora
