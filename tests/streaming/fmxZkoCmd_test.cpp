/*
 * Checks how a TKoCmd and its parameters turn into bytes and text and back, through in-memory
 * streams. Fill builds a command with five kinds of value; Saved and Bytes give a command's byte
 * form as a vector, which tests compare with hand-written bytes or cut short and load again. That
 * form runs: name length, name, parameter count, then per parameter its name length, name, type
 * tag, four-byte value size and value. The tests share no objects, but the one on text forms
 * changes the process's numeric locale and has to set it back.
 */
#include "streaming/fmxZkoCmd.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace kelvora {
namespace {

// Copies from the start of the memory whatever the stream's position, so it works right after a
// save without a rewind.
std::vector<uint8_t> Bytes(TCustomMemoryStream& S) {
  const auto* p = static_cast<const uint8_t*>(S.Memory());
  return {p, p + S.Size()};
}

// Uses EXPECT_TRUE since gtest's ASSERT macros return without a value and so can't stand in a
// function that returns one.
std::vector<uint8_t> Saved(const TKoCmd& C) {
  TMemoryStream s;
  EXPECT_TRUE(C.SaveToStream(&s));
  return Bytes(s);
}

// A command with one parameter of each kind of value.
void Fill(TKoCmd& C) {
  C.SetCmd("Ko_JoinGroup");
  TKoCmdParamItem* p = C.Params()->Add();
  p->SetName("Group");
  p->SetParamType(koptString);
  p->SetString("cams");
  p = C.Params()->Add();
  p->SetName("Limit");
  p->SetParamType(koptInteger);
  // Below the 32-bit minimum of -2147483648, so a value cut to four bytes would not survive a
  // round trip.
  p->SetInteger(-5000000000);
  p = C.Params()->Add();
  p->SetName("Ratio");
  p->SetParamType(koptFloat);
  p->SetFloat(0.25);
  p = C.Params()->Add();
  p->SetName("On");
  p->SetParamType(koptBoolean);
  p->SetBoolean(true);
  p = C.Params()->Add();
  p->SetName("Blob");
  p->SetParamType(koptBin);
  // The leading zero byte would end a C string, so this value survives only if it is carried by
  // its size.
  const uint8_t blob[3] = {0, 0xFF, 7};
  p->WriteValue(blob, 3);
}

TEST(KoCmd, NewCommandAndItsEmptyByteForm) {
  TKoCmd c;
  EXPECT_EQ("", c.Cmd());
  EXPECT_EQ(0u, c.SessionKey());
  EXPECT_EQ(0, c.MediaIndex());
  EXPECT_EQ(0, c.GetParamCount());
  EXPECT_EQ(&c, c.Params()->GetOwner());
  c.SetCmd("Ping");
  EXPECT_EQ((std::vector<uint8_t>{4, 'P', 'i', 'n', 'g', 0}), Saved(c));

  TKoCmdInfo info;
  EXPECT_EQ(0, info.Index);
  EXPECT_EQ(nullptr, info.Cmd);
  EXPECT_TRUE(IsNull(info.GUIDFrom) && IsNull(info.GUIDTo) && IsNull(info.GUIDGroup));
}

TEST(KoCmd, ByteFormOfAParameter) {
  TKoCmd c;
  c.SetCmd("X");
  c.SetSessionKey(99);  // not part of the byte form
  c.SetMediaIndex(3);
  TKoCmdParamItem* p = c.Params()->Add();
  p->SetName("ab");
  p->SetParamType(koptBoolean);
  p->SetBoolean(true);
  // Read in order: name length 1 and X, one parameter, name length 2 and ab, tag 6 for
  // koptBoolean, size 1 as four little-endian bytes, value 1. The media index of 3 appears
  // nowhere.
  EXPECT_EQ((std::vector<uint8_t>{1, 'X', 1, 2, 'a', 'b', 6, 1, 0, 0, 0, 1}), Saved(c));
}

TEST(KoCmd, RoundTripKeepsNamesTypesAndValues) {
  TKoCmd c;
  Fill(c);
  TMemoryStream s;
  ASSERT_TRUE(c.SaveToStream(&s));
  // Loading starts at the stream's position, which the save left behind the last byte.
  s.SetPosition(0);
  TKoCmd back;
  ASSERT_TRUE(back.LoadFromStream(&s));
  // The load must stop exactly at the command's end, or the next command in a payload would be
  // read from the wrong place.
  EXPECT_EQ(s.Size(), s.Position());
  EXPECT_EQ("Ko_JoinGroup", back.Cmd());
  ASSERT_EQ(5, back.GetParamCount());
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(c.Params()->Items(i)->Name(), back.Params()->Items(i)->Name());
    EXPECT_EQ(c.Params()->Items(i)->ParamType(), back.Params()->Items(i)->ParamType());
    EXPECT_EQ(c.Params()->Items(i)->Value(), back.Params()->Items(i)->Value());
  }
  EXPECT_EQ("cams", back.GetAsStringSafe("Group"));
  EXPECT_EQ(-5000000000, back.ParamByName("Limit")->AsInteger());
  EXPECT_EQ("-5000000000", back.GetAsStringSafe("Limit"));
  EXPECT_EQ(0.25, back.ParamByName("Ratio")->AsFloat());
  EXPECT_TRUE(back.GetAsBooleanSafe("On", false));
  EXPECT_EQ("[Binary data]", back.GetAsStringSafe("Blob"));
  uint8_t two[2] = {};
  // ReadValue copies the smaller of the buffer and the value and returns that count: 2 of the 3
  // bytes here, then 3 into a buffer of 8 below.
  EXPECT_EQ(2, back.ParamByName("Blob")->ReadValue(two, 2));
  EXPECT_EQ(0xFF, two[1]);
  uint8_t all[8] = {};
  EXPECT_EQ(3, back.ParamByName("Blob")->ReadValue(all, 8));
}

TEST(KoCmdParam, ReadersGoByByteCountNotByTag) {
  TKoCmd c;
  TKoCmdParamItem* p = c.Params()->Add();
  p->SetParamType(koptString);
  // SetInteger stores eight bytes but leaves the tag at koptString. The low byte 0x48, an H, comes
  // first in memory, hence the reversed letters below.
  p->SetInteger(0x4142434445464748);
  EXPECT_EQ(0x4142434445464748, p->AsInteger());
  EXPECT_EQ(std::string("HGFEDCBA"), p->AsString());  // the 8 raw bytes

  const int32_t minusOne = -1;
  p->WriteValue(&minusOne, 4);
  EXPECT_EQ(-1, p->AsInteger());
  EXPECT_TRUE(std::isnan(p->AsFloat()));  // 0xFFFFFFFF as a single
  const float f = 1.5f;
  p->WriteValue(&f, 4);
  EXPECT_EQ(1.5, p->AsFloat());

  // Integers are sign-extended from the stored width: 0xFE gives -2, and 00 80 is 0x8000, so
  // -32768. Three bytes or none match no width and give 0. Two bytes are no float, and they read
  // as false although one of them is not zero.
  struct Case {
    std::vector<uint8_t> Value;
    Int64 Integer;
    double Float;
    bool Boolean;
  } cases[] = {
      {{0xFE}, -2, 0, true},    {{0x00}, 0, 0, false}, {{0x00, 0x80}, -32768, 0, false},
      {{1, 2, 3}, 0, 0, false}, {{}, 0, 0, false},
  };
  for (const Case& k : cases) {
    // Each write replaces the previous row's bytes. The last row passes size 0, where data() may
    // be null, and must leave an empty value.
    p->WriteValue(k.Value.data(), static_cast<Integer>(k.Value.size()));
    EXPECT_EQ(k.Integer, p->AsInteger()) << k.Value.size();
    EXPECT_EQ(k.Float, p->AsFloat()) << k.Value.size();
    EXPECT_EQ(k.Boolean, p->AsBoolean()) << k.Value.size();
    EXPECT_EQ(0, p->AsDateTime()) << k.Value.size();
  }
  p->SetDateTime(45000.75);
  EXPECT_EQ(45000.75, p->AsDateTime());
}

TEST(KoCmdParam, StreamsInAndOut) {
  TKoCmd c;
  TKoCmdParamItem* p = c.Params()->Add();
  TMemoryStream in;
  in.WriteBuffer("payload", 7);  // position at the end: the whole content is still taken
  p->WriteStream(&in);
  EXPECT_EQ(7, p->GetValueSize());
  TMemoryStream out;
  // The byte already in the stream shows that ReadStream writes at the position instead of
  // replacing the content: 1 + 7 = 8.
  out.WriteBuffer("<", 1);
  p->ReadStream(&out);
  EXPECT_EQ(8, out.Size());
  EXPECT_EQ(0, std::memcmp(static_cast<const char*>(out.Memory()) + 1, "payload", 7));
}

TEST(KoCmdParam, TextFormsAreFixedAndLocaleIndependent) {
  // A locale with a decimal comma, where the machine has one.
  const std::string old = std::setlocale(LC_NUMERIC, nullptr);
  // setlocale returns null and changes nothing for a locale that isn't installed, so the second
  // name is tried only if the first fails.
  const bool comma = std::setlocale(LC_NUMERIC, "de_DE.UTF-8") || std::setlocale(LC_NUMERIC, "fr_FR.UTF-8");
  // At most 15 significant digits are kept, as 1/3 shows, and 1e15 is already written with an
  // exponent.
  struct Case {
    double Value;
    const char* Text;
  } floats[] = {{0.5, "0.5"},       {1e20, "1E20"}, {-1.5e-7, "-1.5E-7"},           {100, "100"},
                {0, "0"},           {1e15, "1E15"}, {1.0 / 3, "0.333333333333333"}, {NAN, "NAN"},
                {-INFINITY, "-INF"}};
  for (const Case& c : floats) EXPECT_EQ(c.Text, KoCmdFloatToStr(c.Value)) << c.Value;
  // Values count days from 1899-12-30. The fraction is cut towards zero, so -1.5 is day -1,
  // 1899-12-29, where rounding down would give the 28th. Day 2958466 would fall in year 10000 and
  // gives an empty text, as NAN does. Days 60 and 61 are neighbours because 1900 had no 29
  // February.
  struct Date {
    double Value;
    const char* Text;
  } dates[] = {{45000.75, "2023-03-15"},
               {0, "1899-12-30"},
               {-1.5, "1899-12-29"},
               {2958465.9, "9999-12-31"},
               {-693593, "0001-01-01"},
               {2958466, ""},
               {NAN, ""},
               {60, "1900-02-28"},
               {61, "1900-03-01"}};
  for (const Date& d : dates) EXPECT_EQ(d.Text, KoCmdDateToStr(d.Value)) << d.Value;

  TKoCmd c;
  TKoCmdParamItem* p = c.Params()->Add();
  p->SetParamType(koptFloat);
  p->SetFloat(2.5);
  EXPECT_EQ("2.5", p->AsString());
  p->SetParamType(koptDateTime);
  p->SetDateTime(45000.75);
  EXPECT_EQ("2023-03-15", p->AsString());  // the date only
  p->SetParamType(koptNone);
  EXPECT_EQ("Unknown", p->AsString());
  p->SetParamType(koptBoolean);
  p->SetBoolean(false);
  EXPECT_EQ("False", p->AsString());
  // The locale belongs to the whole process, so later tests would inherit it. The checks above are
  // EXPECTs, which don't leave the test early, so a failed one still gets here.
  std::setlocale(LC_NUMERIC, old.c_str());
  if (!comma) GTEST_LOG_(INFO) << "no decimal-comma locale installed; checked in the C locale only";
}

TEST(KoCmd, AssignAppendsParameters) {
  TKoCmd src;
  src.SetCmd("A");
  src.SetSessionKey(7);
  src.SetMediaIndex(4);
  src.Params()->Add()->SetName("p1");
  src.Params()->Add()->SetName("p2");
  TKoCmd dst;
  dst.Params()->Add()->SetName("p0");
  // Name and session key are replaced, the media index is left at 0, and the two parameters go
  // behind p0, making three.
  dst.Assign(&src);
  EXPECT_EQ("A", dst.Cmd());
  EXPECT_EQ(7u, dst.SessionKey());
  EXPECT_EQ(0, dst.MediaIndex());
  ASSERT_EQ(3, dst.GetParamCount());
  EXPECT_EQ("p0", dst.Params()->Items(0)->Name());
  EXPECT_EQ("p2", dst.Params()->Items(2)->Name());
  // SetParams appends as well, 3 + 2 = 5, and null adds nothing.
  dst.SetParams(src.Params());
  EXPECT_EQ(5, dst.GetParamCount());
  dst.SetParams(nullptr);
  EXPECT_EQ(5, dst.GetParamCount());
  dst.Assign(&dst);  // no growth from assigning itself
  EXPECT_EQ(5, dst.GetParamCount());
}

TEST(KoCmd, SafeGettersAndLookup) {
  TKoCmd c;
  TKoCmdParamItem* a = c.Params()->Add();
  a->SetName("n");
  // Needs 33 bits: the low 32 hold 5, which is what the 32-bit getter returns below.
  a->SetInteger(0x100000005);
  TKoCmdParamItem* b = c.Params()->Add();
  b->SetName("n");
  b->SetInteger(9);
  EXPECT_EQ(a, c.ParamByName("n"));  // the first of that name
  EXPECT_EQ(nullptr, c.ParamByName("N"));
  EXPECT_EQ(5, c.GetAsIntegerSafe("n", -1));  // low 32 bits
  EXPECT_EQ(-1, c.GetAsIntegerSafe("missing", -1));
  EXPECT_TRUE(c.GetAsBooleanSafe("missing", true));
  EXPECT_EQ("", c.GetAsStringSafe("missing"));
}

TEST(KoCmd, TruncatedInputLeavesAFreshEmptyCommand) {
  TKoCmd full;
  full.SetCmd("Cmd");
  for (const char* n : {"first", "second"}) {
    TKoCmdParamItem* p = full.Params()->Add();
    p->SetName(n);
    p->SetParamType(koptInteger);
    p->SetInteger(42);
  }
  const std::vector<uint8_t> bytes = Saved(full);
  // Every cut, among them a name and a count of 2 with only one complete
  // parameter, and the cut before the name's length.
  for (size_t cut = 0; cut < bytes.size(); ++cut) {
    // Filled anew for each cut, so that a name or parameter surviving a failed load would show.
    TKoCmd reused;
    Fill(reused);
    TBytesStream s(std::vector<uint8_t>(bytes.begin(), bytes.begin() + cut));
    EXPECT_FALSE(reused.LoadFromStream(&s)) << cut;
    EXPECT_EQ("", reused.Cmd()) << cut;
    EXPECT_EQ(0, reused.GetParamCount()) << cut;
    // A failed load also puts the stream back where it started, here 0.
    EXPECT_EQ(0, s.Position()) << cut;
  }
  TKoCmd reused;
  Fill(reused);
  TBytesStream s(bytes);
  // Loading replaces the five parameters from Fill with the two read, unlike Assign, which
  // appends.
  ASSERT_TRUE(reused.LoadFromStream(&s));
  EXPECT_EQ("Cmd", reused.Cmd());
  EXPECT_EQ(2, reused.GetParamCount());
}

TEST(KoCmd, HugeDeclaredValueIsBoundedByTheInput) {
  // The value claims 0xFFFFFFFF bytes, but only x and y follow, so the load has to fail on the
  // bytes really left.
  const std::vector<uint8_t> bytes = {1, 'C', 1, 1, 'v', 5, 0xFF, 0xFF, 0xFF, 0xFF, 'x', 'y'};
  TBytesStream s(bytes);
  TKoCmd c;
  EXPECT_FALSE(c.LoadFromStream(&s));
  EXPECT_EQ("", c.Cmd());
}

// Name lengths and the parameter count take one byte each, so 255 is the largest that fits; 256
// would wrap to 0.
TEST(KoCmd, NamesAndCountsBeyondOneByteAreRefused) {
  struct Case {
    const char* What;
    size_t CmdName, ParamName, Params;
    bool Saves;
  } cases[] = {
      {"command name of 255 bytes", 255, 1, 1, true},
      {"command name of 256 bytes", 256, 1, 1, false},
      {"parameter name of 255 bytes", 3, 255, 1, true},
      {"parameter name of 256 bytes", 3, 256, 1, false},
      {"255 parameters", 3, 1, 255, true},
      {"256 parameters", 3, 1, 256, false},
  };
  for (const Case& k : cases) {
    TKoCmd c;
    c.SetCmd(std::string(k.CmdName, 'c'));
    for (size_t i = 0; i < k.Params; ++i) c.Params()->Add()->SetName(std::string(k.ParamName, 'p'));
    TMemoryStream s;
    // Content in front shows that a refused save leaves the stream as it was, and that a load can
    // begin at position 4.
    s.WriteBuffer("keep", 4);
    EXPECT_EQ(k.Saves, c.SaveToStream(&s)) << k.What;
    if (!k.Saves) {
      EXPECT_EQ(4, s.Size()) << k.What;  // nothing written
      continue;
    }
    s.SetPosition(4);
    TKoCmd back;
    ASSERT_TRUE(back.LoadFromStream(&s)) << k.What;
    EXPECT_EQ(c.Cmd(), back.Cmd());
    EXPECT_EQ(static_cast<int>(k.Params), back.GetParamCount());
    EXPECT_EQ(c.Params()->Items(0)->Name(), back.Params()->Items(0)->Name());
  }
}

TEST(KoCmd, PayloadOfSeveralCommands) {
  TKoCmd a, b;
  Fill(a);
  b.SetCmd("Second");
  TMemoryStream s;
  ASSERT_TRUE(SaveCmdPayload(&s, {&a, &b}));
  // A payload opens with one byte for the number of commands.
  EXPECT_EQ(2, static_cast<const uint8_t*>(s.Memory())[0]);
  s.SetPosition(0);
  std::vector<std::unique_ptr<TKoCmd>> cmds;
  ASSERT_TRUE(LoadCmdPayload(&s, cmds));
  ASSERT_EQ(2u, cmds.size());
  EXPECT_EQ("Ko_JoinGroup", cmds[0]->Cmd());
  EXPECT_EQ(5, cmds[0]->GetParamCount());
  EXPECT_EQ("Second", cmds[1]->Cmd());

  // Cut inside the second command: the first is kept, the load fails.
  const std::vector<uint8_t> all = Bytes(s);
  // The second command takes 8 bytes: length 6, six letters and a count of 0. Without the last two
  // it lacks its d and its count.
  TBytesStream cut(std::vector<uint8_t>(all.begin(), all.end() - 2));
  // Drops the two commands loaded above, so the size checked next counts this load alone.
  cmds.clear();
  EXPECT_FALSE(LoadCmdPayload(&cut, cmds));
  ASSERT_EQ(1u, cmds.size());
  EXPECT_EQ("Ko_JoinGroup", cmds[0]->Cmd());

  TKoCmd bad;
  bad.SetCmd(std::string(300, 'x'));
  TMemoryStream t;
  // The valid command comes first, yet the stream stays empty: one command that can't be saved
  // refuses the whole payload.
  EXPECT_FALSE(SaveCmdPayload(&t, {&a, &bad}));
  EXPECT_EQ(0, t.Size());
  // The same valid command 256 times: only the number of commands is too large for its byte.
  std::vector<const TKoCmd*> many(256, &b);
  EXPECT_FALSE(SaveCmdPayload(&t, many));
  EXPECT_EQ(0, t.Size());
}

}  // namespace
}  // namespace kelvora
