#include "foundation/fmxZkoType.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "fmx/Graphics.h"
#include "foundation/fmxZkoMessages.h"
#include "foundation/fmxZkoType_Packets.h"
#include "support/pump.h"

namespace kelvora {
namespace {

// Ordinals travel on the wire and in streams: a reordering must not compile.
static_assert(koetMixFormatChange == 9 && kobps16 == 1 && kosfDouble == 4);
static_assert(komtFileData == 3 && komtCmdData == 4);
static_assert(koctVivotek == 13 && koctUnknown == 14);
static_assert(kocp_Parameters == 99 && kocm_ResetImageSettings == 15 && kocpUsers == 14);
static_assert(kocmdFocusDist == 23 && ko1900_1280 == 6 && koacAMR == 16 && kovcHEVC == 12);
static_assert(kobltLimitMemory == 2 && koptBoolean == 6 && koavvNone == 5 && brt115200 == 8);

TEST(TypesRecords, HeaderPackIsByteExact) {
  TKoHeaderPack pack{};
  std::memcpy(pack.MARKER, "hmHT", 4);
  pack.LenPack = 0x0102030405060708;
  pack.GUIDTo.D1 = 0xA1A2A3A4;
  pack.GUIDFrom.D4[7] = 0xBB;
  pack.GUIDGroup.D2 = 0xC1C2;
  uint8_t bytes[60];
  std::memcpy(bytes, &pack, sizeof bytes);
  EXPECT_EQ(0, std::memcmp(bytes, "hmHT", 4));
  EXPECT_EQ(bytes[4], 0x08);  // little-endian Int64
  EXPECT_EQ(bytes[11], 0x01);
  EXPECT_EQ(bytes[12], 0xA4);
  EXPECT_EQ(bytes[28 + 15], 0xBB);
  EXPECT_EQ(bytes[44 + 4], 0xC2);
}

TEST(TypesSets, SmallAndLargeSets) {
  TKoCamProperties props{kocp_DateTimeParameter, kocp_dmID, kocp_Parameters};
  EXPECT_TRUE(props.Contains(kocp_Parameters));  // ordinal 99, in the second word
  EXPECT_TRUE(props.Contains(kocp_DateTimeParameter));
  EXPECT_FALSE(props.Contains(kocp_Users));
  props = props - TKoCamProperties{kocp_dmID};
  EXPECT_FALSE(props.Contains(kocp_dmID));
  EXPECT_EQ(props * TKoCamProperties({kocp_Parameters, kocp_Hue}), TKoCamProperties{kocp_Parameters});
  EXPECT_TRUE((props - props).Empty());
  props.Include(static_cast<TKoCamProperty>(200));  // not a member: ignored
  EXPECT_EQ(props, (TKoCamProperties{kocp_DateTimeParameter, kocp_Parameters}));

  EXPECT_EQ(TKoCameraTypes{koctAxis}.Bits(), 64u);  // bit n for ordinal n
  EXPECT_TRUE(TKoCameraTypes::FromBits(1u << 14).Contains(koctUnknown));
  EXPECT_EQ(TKoxAnchors::FromBits(0xFF).Bits(), 15u);
  EXPECT_EQ((TKoxAnchors{komaLeft, komaTop} + TKoxAnchors{komaBottom}).Bits(), 11u);
}

TEST(TypesMediaTypes, WireBitsToSets) {
  struct Case {
    Integer Bits;
    TKoMediaTypes Expected;
  };
  const Case cases[] = {
      {1, {komtVideo}},
      {2, {komtAudio}},
      {4, {komtUserData}},
      {8, {komtCmdData}},
      {16, {komtFileData}},
      {0, {}},
      {3, {}},
      {24, {}},
      {33, {komtVideo}},
      {0x1008, {komtCmdData}},
      {31, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ConvertToMediaTypes(c.Bits), c.Expected) << "bits " << c.Bits;
}

TEST(TypesMediaTypes, SetHoldsWireBits) {
  EXPECT_EQ(TKoMediaTypes({komtCmdData}).Bits(), 8);
  EXPECT_EQ(TKoMediaTypes({komtFileData}).Bits(), 16);
  EXPECT_EQ(TKoMediaTypes({komtVideo, komtAudio, komtUserData}).Bits(), 7);
  TKoMediaTypes s = TKoMediaTypes::FromBits(0xFF);
  EXPECT_EQ(s.Bits(), 31);
  s.Exclude(komtAudio);
  EXPECT_FALSE(s.Contains(komtAudio));
  EXPECT_TRUE(s.Contains(komtCmdData));
  for (TKoMediaType t : {komtVideo, komtAudio, komtUserData, komtFileData, komtCmdData})
    EXPECT_EQ(ConvertToMediaType(ConvertToDataType(t)), t);
  EXPECT_EQ(ConvertToMediaType(3), komtVideo);
}

TEST(TypesMediaTypes, NamesAndFirstMember) {
  EXPECT_EQ(ConvertMediaTypesToStr({komtVideo, komtUserData, komtCmdData}), "Video / CmdData / UserData");
  EXPECT_EQ(ConvertMediaTypesToStr({}), "");
  EXPECT_EQ(ConvertMediaTypesToStr({komtFileData}), "FileData");
  EXPECT_EQ(ConvertMediaTypeToStr(komtCmdData), "CmdData");
  EXPECT_EQ(ConvertSetToMediaType({}), komtVideo);
  EXPECT_EQ(ConvertSetToMediaType({komtFileData, komtUserData, komtCmdData}), komtCmdData);
  EXPECT_EQ(ConvertSetToMediaType({komtFileData, komtUserData}), komtUserData);
}

TEST(TypesCameraBrands, DeviceNames) {
  struct Case {
    const char* Name;
    TKoCameraTypes Expected;
  };
  const Case cases[] = {
      {" d-link dcs ", {}},
      {" Axis 211 ", {koctAxis}},
      {"Foscam FI8918W", {koctFoscam}},
      {"\tTRENDnet tv-ip110\n", {koctTrendnet}},
      {"Interactive camera", {koctACTi}},  // "ACTI" inside a longer word
      {"Samsung by Vivotek", {koctSamsung, koctVivotek}},
      {"Smartec", {}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ConvertDeviceNameToCameraTypes(c.Name), c.Expected) << c.Name;
  EXPECT_TRUE(IsCamRange({koctPanasonic, koctAxis}, " axis "));
  EXPECT_FALSE(IsCamRange({koctPanasonic}, "axis"));
  EXPECT_FALSE(IsCamRange({koctSmartec, koctUnknown}, "smartec unknown"));
  EXPECT_FALSE(IsCamRange({}, "axis"));
}

TEST(TypesGUID, TextRoundTripAndErrors) {
  const TGUID g = StringToGUIDA("{6B29FC40-CA47-1067-B31D-00DD010662DA}");
  EXPECT_EQ(g.D1, 0x6B29FC40u);
  EXPECT_EQ(g.D4[7], 0xDA);
  EXPECT_EQ(GUIDToStringA(g), "{6B29FC40-CA47-1067-B31D-00DD010662DA}");
  EXPECT_EQ(ConvertGUIDToStr(ConvertGUID("{6b29fc40-ca47-1067-b31d-00dd010662da}")),
            "{6B29FC40-CA47-1067-B31D-00DD010662DA}");
  EXPECT_FALSE(IsNull(g));
  EXPECT_TRUE(CompareGUID(g, StringToGUIDA(GUIDToStringA(g))));

  const TGUID empty = StringToGUIDA("");
  EXPECT_TRUE(IsNull(empty));
  EXPECT_EQ(GUIDToStringA(empty), "{00000000-0000-0000-0000-000000000000}");
  EXPECT_EQ(GUIDToStringA(empty).size(), 38u);
  TGUID cleared = g;
  EmptyGUID(cleared);
  EXPECT_TRUE(IsNull(cleared));
  EXPECT_TRUE(CompareGUID(EmptyGUID(), empty));

  for (const char* bad : {"6B29FC40-CA47-1067-B31D-00DD010662DA", "{6B29FC40-CA47-1067-B31D-00DD010662D}",
                          "{6B29FC40-CA47-1067-B31D-00DD010662DX}", " ", "{}"})
    EXPECT_THROW(StringToGUIDA(bad), EConvertError) << bad;
}

TEST(TypesStrings, EightBitConversions) {
  EXPECT_EQ(KoUnicodeStringToAnsiString7(u"A\u00E9\u0141\u20AC"), std::string("A\xE9\x41\xAC", 4));
  EXPECT_EQ(KoStringToAnsiString7("A\u00E9\u0141"), std::string("A\xE9\x41", 3));
  EXPECT_EQ(KoAnsiStringToUnicodeString7(std::string("a\0\xFF", 3)), std::u16string(u"a\0\u00FF", 3));
  EXPECT_EQ(KoAnsiStringToString7("caf\xE9"), "caf\u00E9");
  EXPECT_EQ(ConvertToString("ab\0cd", 5), std::string("ab\0cd", 5));
  EXPECT_EQ(ConvertToString("abcdef", 3), "abc");
  EXPECT_EQ(KoLowerCase("ABC xyZ \xC3\x89"), "abc xyz \xC3\x89");
}

TEST(TypesStrings, Utf8) {
  const std::string text = "Gr\u00FC\u00DFe \u4E2D\u6587 \U0001F600";
  EXPECT_EQ(KoUtf8ToString(StringToUtf8(text)), text);
  EXPECT_EQ(KoxUtf16ToUtf8(KoxUtf8ToUtf16(text)), text);
  EXPECT_EQ(KoxUtf8ToUtf16("\U0001F600"), u"\U0001F600");
  // Ill-formed input decodes to U+FFFD, never to raw bytes.
  EXPECT_EQ(KoUtf8ToString("a\xFF"
                           "b"),
            "a\uFFFDb");
  EXPECT_EQ(KoUtf8ToString("\xE4\xB8"), "\uFFFD");                  // truncated
  EXPECT_EQ(KoUtf8ToString("\xED\xA0\x80"), "\uFFFD\uFFFD\uFFFD");  // surrogate
  EXPECT_EQ(KoUtf8ToString("\xC0\xAF"), "\uFFFD\uFFFD");            // overlong
  EXPECT_EQ(KoxUtf16ToUtf8(std::u16string(1, char16_t(0xD800))), "\uFFFD");
}

TEST(TypesStrings, NumbersAndPositions) {
  EXPECT_EQ(KoIntToStr(-2147483647 - 1), "-2147483648");
  struct Case {
    double Value;
    const char* Text;
  };
  const Case floats[] = {{0.5, "0.5"},
                         {-1.25, "-1.25"},
                         {1e20, "1E20"},
                         {1.5e-7, "1.5E-7"},
                         {123456789012345.0, "123456789012345"},
                         {0.1, "0.1"},
                         {0.0, "0"},
                         {1e15, "1E15"}};
  for (const auto& c : floats) EXPECT_EQ(KoFloatToStr(c.Value), c.Text) << c.Value;
  EXPECT_EQ(KoBoolToStr(true), "True");
  EXPECT_EQ(KoBoolToStr(false), "False");

  EXPECT_EQ(KoPos("lo", "hello"), 4);
  EXPECT_EQ(KoPos("x", "hello"), 0);
  EXPECT_EQ(KoPos("", "hello"), 0);
  EXPECT_EQ(KoPos("cd", std::string("ab\0cd", 5)), 0);  // stops at the zero byte
}

TEST(TypesTime, ClockIsMonotonicAndOffsetForTests) {
  constexpr Int64 kDay = Int64{24} * 3600 * 1000;
  const Int64 a = KoxGetTickCount();
  const Int64 b = KoxGetTickCount();
  EXPECT_LE(a, b);
  const Int64 since = KoxGetTickCountSinceStart();
  EXPECT_GE(since, 0);
  KoxAddTickCountOffset(60 * kDay);  // far beyond the 49.7 days of a 32-bit tick
  EXPECT_GE(KoxGetTickCount() - b, 60 * kDay);
  EXPECT_GE(KoxGetTickCountSinceStart() - since, 60 * kDay);
  // A clock that goes back behind the start re-bases the start on now.
  KoxAddTickCountOffset(-120 * kDay);
  EXPECT_EQ(KoxGetTickCountSinceStart(), 0);
  KoxAddTickCountOffset(60 * kDay);
  EXPECT_GE(KoxGetTickCountSinceStart(), 60 * kDay);
}

TEST(TypesTime, FramesPerSecond) {
  TKoFPS fps;
  KoInitFPS(fps);
  for (int i = 0; i < 30; ++i) EXPECT_EQ(KoRecalcFPS(1, fps), 0.0);
  KoxAddTickCountOffset(1001);
  EXPECT_EQ(KoRecalcFPS(1, fps), 30.0);
  EXPECT_EQ(fps.nCount, 1);

  fps.LastFPS = 3;
  fps.nCount = 2;
  const Int64 before = KoxGetTickCount();
  EXPECT_EQ(KoRecalcFPS(-5, fps), 0.0);
  EXPECT_EQ(fps.nCount, 0);
  EXPECT_GE(fps.LastUpdate, before);
  KoxAddTickCountOffset(-1001);
}

TEST(TypesMemory, MoveHandlesOverlap) {
  char buf[] = "abcdefgh";
  copymemory(buf + 2, buf, 5);
  EXPECT_STREQ(buf, "ababcdeh");
  movememory(buf, buf + 2, 5);
  EXPECT_STREQ(buf, "abcdedeh");
  zeromemory(buf + 4, 4);
  EXPECT_EQ(std::string(buf, 8), std::string("abcd\0\0\0\0", 8));
  zeromemory(nullptr, 0);
}

TEST(TypesBitmaps, CompareAndAssign) {
  TBitmap a(3, 2), b(3, 2), empty1, empty2;
  TBitmapData data;
  ASSERT_TRUE(a.Map(TMapAccess::Write, data));
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 3; ++x) data.SetPixel(x, y, 0xFF000000u | Cardinal(x * 40 + y * 7));
  a.Unmap(data);
  EXPECT_FALSE(EqualBitmap(&a, &b));
  EXPECT_TRUE(EqualBitmap(&empty1, &empty2));
  EXPECT_FALSE(EqualBitmap(&a, &empty1));

  TBitmap dest(5, 5);
  dest.Clear(0xFF00FF00);
  AssignImageToImage(&a, &dest);
  EXPECT_EQ(dest.Width(), 3);
  EXPECT_EQ(dest.Height(), 2);
  EXPECT_TRUE(EqualBitmap(&a, &dest));

  ASSERT_TRUE(dest.Map(TMapAccess::ReadWrite, data));
  data.SetPixel(2, 1, 0xFF123456);
  dest.Unmap(data);
  EXPECT_FALSE(EqualBitmap(&a, &dest));
  AssignImageToImage(&a, &dest);  // same size: drawn over
  EXPECT_TRUE(EqualBitmap(&a, &dest));
}

TEST(TypesNotices, DebugAndErrorMessages) {
  ASSERT_NE(KoMessages, nullptr);
  TObject target;
  struct Got {
    uint32_t Msg;
    intptr_t WParam;
    intptr_t LParam;
    std::string Text;
  };
  std::vector<Got> got;
  KoMessages->RegisterMessageHandler2(&target, KO_MSG_DEBUG, [&](TMessage& m) {
    got.push_back({m.Msg, m.WParam, 0, KoTakeDebugText(m.LParam)});
  });
  KoMessages->RegisterMessageHandler2(&target, KO_MSG_CONNECT_ERROR, [&](TMessage& m) {
    got.push_back({m.Msg, m.WParam, m.LParam, ""});
  });
  const TGUID g = StringToGUIDA("{6B29FC40-CA47-1067-B31D-00DD010662DA}");
  KoPostMessageDebug(&target, (Int64{7} << 32) | 1500, "h\u00F6st 10.0.0.1");
  KoDebug(&target, -1, g);
  KoErrorConnectedEvent(&target, 8);
  KoPostMessageDebug(nullptr, 1, "nobody");  // nothing to post to
  KoDebug(nullptr, 1, g);
  KoErrorConnectedEvent(nullptr, 1);
  ASSERT_TRUE(PumpUntil([&] { return got.size() == 3; }));
  EXPECT_EQ(got[0].Msg, 1034u);
  EXPECT_EQ(got[0].WParam, 1500);  // the low 32 bits
  EXPECT_EQ(got[0].Text, "h\u00F6st 10.0.0.1");
  EXPECT_EQ(got[1].WParam, intptr_t{0xFFFFFFFF});
  EXPECT_EQ(got[1].Text, "{6B29FC40-CA47-1067-B31D-00DD010662DA}");
  EXPECT_EQ(got[2].Msg, 1027u);
  EXPECT_EQ(got[2].WParam, 8);
  EXPECT_EQ(got[2].LParam, 0);

  // Undelivered (the object unregistered first): the text is freed, not leaked.
  KoPostMessageDebug(&target, 1, "dropped");
  KoMessages->UnRegister2(&target);
  EXPECT_EQ(KoTakeDebugText(0), "");
}

class TypesPath : public ::testing::Test {
protected:
  void SetUp() override {
    const char* p = std::getenv("PATH");
    FSaved = p ? p : "";
  }
  void TearDown() override { setenv("PATH", FSaved.c_str(), 1); }
  std::string FSaved;
};

TEST_F(TypesPath, FolderGoesInFrontOnce) {
  setenv("PATH", "/usr/bin:/bin", 1);
  KoxAddToPathEnvironmentVar("/opt/kelvora/lib/");
  KoxAddToPathEnvironmentVar("/opt/kelvora/lib/");
  KoxAddToPathEnvironmentVar("/opt/kelvora/lib");
  EXPECT_STREQ(std::getenv("PATH"), "/opt/kelvora/lib:/usr/bin:/bin");

  // Listed already, with a trailing separator: nothing changes.
  setenv("PATH", "/usr/bin/:/bin", 1);
  KoxAddToPathEnvironmentVar("/usr/bin");
  EXPECT_STREQ(std::getenv("PATH"), "/usr/bin/:/bin");

  // Case matters on this file system; a prefix of an entry is not the entry.
  KoxAddToPathEnvironmentVar("/USR/BIN");
  KoxAddToPathEnvironmentVar("/usr");
  EXPECT_STREQ(std::getenv("PATH"), "/usr:/USR/BIN:/usr/bin/:/bin");

  KoxAddToPathEnvironmentVar("");
  EXPECT_STREQ(std::getenv("PATH"), "/usr:/USR/BIN:/usr/bin/:/bin");

  unsetenv("PATH");
  KoxAddToPathEnvironmentVar("/x");
  EXPECT_STREQ(std::getenv("PATH"), "/x");
}

TEST(TypesLibraries, FileNameTable) {
  struct Case {
    const char* Windows;
    const char* Linux;
  };
  const Case cases[] = {
      {"jpeg62_32.dll", "libjpeg.so.62"},
      {"IJL15.DLL", "libijl15.so"},
      {"avformat-59.dll", "libavformat.so.59"},
      {"/opt/ff/avcodec-60.dll", "/opt/ff/libavcodec.so.60"},
      {"libgstreamer-1.0-0.dll", "libgstreamer-1.0.so.0"},
      {"gstreamer-1.0-0.dll", "libgstreamer-1.0.so.0"},
      {"/g/lib/libgobject-2.0-0.dll", "/g/lib/libgobject-2.0.so.0"},
      {"avformat--ffmpeg60.dll", "avformat--ffmpeg60.dll"},  // no such file here
      {"libz.so.1", "libz.so.1"},
      {"quartz.dll", "quartz.dll"},
  };
  for (const auto& c : cases) EXPECT_EQ(KoxLibraryFileName(c.Windows), c.Linux) << c.Windows;
}

TEST(TypesLibraries, LoadResolveFree) {
  HMODULE jpeg = KoxLoadLibrary("jpeg62_32.dll");
  ASSERT_NE(jpeg, nullptr) << "libjpeg62-turbo is installed by the set-up script";
  EXPECT_NE(KoxGetProcAddress(jpeg, "jpeg_std_error"), nullptr);
  EXPECT_EQ(KoxGetProcAddress(jpeg, "no_such_entry_point"), nullptr);
  EXPECT_TRUE(KoxFreeLibrary(jpeg));

  EXPECT_EQ(KoxLoadLibrary("no-such-library-77.dll"), nullptr);
  EXPECT_EQ(KoxLoadLibrary(""), nullptr);
  EXPECT_EQ(KoxGetProcAddress(nullptr, "x"), nullptr);
  EXPECT_FALSE(KoxFreeLibrary(nullptr));
  EXPECT_NE(GetHInstance(), nullptr);
}

TEST(TypesFiles, SizesBeyond32Bits) {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("kelvora-types-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string big = (dir / "big.bin").string();
  const int fd = open(big.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  const Int64 size = Int64{3} << 30;  // sparse: no disk space taken
  ASSERT_EQ(ftruncate(fd, size), 0);
  close(fd);
  {
    FILE* f = std::fopen((dir / "small.txt").string().c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("12345", f);
    std::fclose(f);
  }

  EXPECT_EQ(GetFileSize(big), size);
  EXPECT_EQ(GetFileSize((dir / "small.txt").string()), 5);
  EXPECT_EQ(GetFileSize((dir / "sm?ll.*").string()), 5);
  EXPECT_EQ(GetFileSize((dir / "b*").string()), size);
  EXPECT_EQ(GetFileSize((dir / "none*").string()), -1);
  EXPECT_EQ(GetFileSize((dir / "missing.bin").string()), -1);
  EXPECT_EQ(GetFileSize(""), -1);
  EXPECT_EQ(GetFileSize(dir.string()), 0);
  std::filesystem::remove_all(dir);
}

TEST(TypesNetwork, HostLookup) {
  EXPECT_EQ(LookupName("127.0.0.1"), htonl(0x7F000001));
  EXPECT_EQ(ntohl(LookupName("localhost")) >> 24, 127u);
  EXPECT_EQ(LookupName(""), 0u);
  const std::string local = GetLocalHostAddress();
  in_addr parsed{};
  if (!local.empty()) {
    EXPECT_EQ(inet_pton(AF_INET, local.c_str(), &parsed), 1) << local;
  }
}

}  // namespace
}  // namespace kelvora
