/*
 * Holds a named command and its list of typed parameters, turns both into a length-prefixed byte
 * format and back, and posts received commands as messages. Each parameter keeps its value as raw
 * bytes; the setters fix the byte count, and the readers use that count to decide how to interpret
 * them. Saving builds the bytes in memory before writing, and loading parses into temporaries
 * before changing the command. A payload is a count byte followed by that many commands; the
 * receiving side reads such a block and hands each command to the host as heap objects with a
 * matching delete function.
 */
#include "streaming/fmxZkoCmd.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

namespace kelvora {

namespace {

// Copies through memcpy because P may be unaligned for T. The caller must make sure that sizeof(T)
// bytes are present, so the As... methods check the length first.
template <class T>
T Get(const uint8_t* P) {
  T v;
  std::memcpy(&v, P, sizeof v);
  return v;
}

// Resizes to exactly sizeof(T), dropping any older value. The length matters later: the readers
// pick their interpretation from it.
template <class T>
void PutValue(std::vector<uint8_t>& V, T Value) {
  V.resize(sizeof Value);
  std::memcpy(V.data(), &Value, sizeof Value);
}

// A name or a count that fits its one-byte length.
constexpr size_t kMaxByteLength = 255;

}  // namespace

// ---- fixed texts ----

std::string KoCmdFloatToStr(double Value) {
  if (std::isnan(Value)) return "NAN";
  if (std::isinf(Value)) return Value > 0 ? "INF" : "-INF";
  // Also catches negative zero, which to_chars would print as "-0".
  if (Value == 0) return "0";
  char buf[64];
  // Fifteen significant digits hide binary rounding noise: 0.1 + 0.2 gives "0.3". The longest
  // result fits easily in 64 bytes, so the error code is not checked.
  const auto r = std::to_chars(buf, buf + sizeof buf, Value, std::chars_format::general, 15);
  std::string text(buf, r.ptr);
  // "1.5e-07" is written "1.5E-7", "1e+20" is "1E20".
  const size_t e = text.find('e');
  if (e == std::string::npos) return text;
  std::string exponent = text.substr(e + 1);
  const bool negative = !exponent.empty() && exponent[0] == '-';
  if (!exponent.empty() && (exponent[0] == '-' || exponent[0] == '+')) exponent.erase(0, 1);
  while (exponent.size() > 1 && exponent[0] == '0') exponent.erase(0, 1);
  return text.substr(0, e) + "E" + (negative ? "-" : "") + exponent;
}

// Formats the day part as yyyy-mm-dd and drops the time of day. NaN and days outside the years 1
// to 9999 give an empty string.
std::string KoCmdDateToStr(TDateTime Value) {
  // 0001-01-01 and 9999-12-31 in days since 1899-12-30.
  constexpr double kMin = -693593, kMax = 2958465;
  // Tested separately because both range comparisons below are false for NaN, which would then
  // reach the integer cast.
  if (std::isnan(Value)) return "";
  const double day = std::trunc(Value);
  if (day < kMin || day > kMax) return "";
  // Civil date from days since 1970-01-01 (H. Hinnant's algorithm).
  int64_t z = static_cast<int64_t>(day) - 25569 + 719468;
  // Years are counted from March here, so the leap day falls at the end of a year and January and
  // February belong to the next civil year. Example: 25569 gives z = 719468, era 4, doe 135080,
  // yoe 369, y 1969, doy 306, mp 10, d 1, m 1; the final step raises y, for 1970-01-01.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t y = yoe + era * 400;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const int64_t m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", static_cast<int>(y), static_cast<int>(m),
                static_cast<int>(d));
  return buf;
}

// ---- TKoCmdParamItem ----

TKoCmdParamItem::TKoCmdParamItem(TCollection* Collection) : TCollectionItem(Collection) {}

// A source of another type is ignored silently, unlike in the two Assign methods further down,
// which pass it to their base class.
void TKoCmdParamItem::Assign(TPersistent* Source) {
  auto* src = dynamic_cast<TKoCmdParamItem*>(Source);
  if (!src || src == this) return;
  FParamType = src->FParamType;
  FName = src->FName;
  FValue = src->FValue;
}

// The setters store bytes and leave FParamType alone, so the type has to be set separately for
// AsString to format the value properly.
void TKoCmdParamItem::SetString(const std::string& Value) { FValue.assign(Value.begin(), Value.end()); }
void TKoCmdParamItem::SetBoolean(bool Value) { FValue.assign(1, Value ? 1 : 0); }
void TKoCmdParamItem::SetInteger(Int64 Value) { PutValue<int64_t>(FValue, Value); }
void TKoCmdParamItem::SetFloat(double Value) { PutValue<double>(FValue, Value); }
void TKoCmdParamItem::SetDateTime(TDateTime Value) { PutValue<double>(FValue, Value); }

void TKoCmdParamItem::WriteValue(const void* Buffer, Integer Count) {
  if (Count <= 0 || !Buffer) {
    FValue.clear();
    return;
  }
  const auto* p = static_cast<const uint8_t*>(Buffer);
  FValue.assign(p, p + Count);
}

// Takes the whole stream into the value, from position 0 wherever the stream stood before. The
// names are from the item's side: ReadStream is the one that writes to a stream.
void TKoCmdParamItem::WriteStream(TStream* Stream) {
  FValue.clear();
  if (!Stream) return;
  const Int64 size = Stream->Size();
  FValue.resize(static_cast<size_t>(size));
  Stream->SetPosition(0);
  if (size > 0) Stream->ReadBuffer(FValue.data(), size);
}

// Copies at most Count bytes and returns the number copied; a longer value is cut without an
// error.
Integer TKoCmdParamItem::ReadValue(void* Buffer, Integer Count) const {
  if (!Buffer || Count <= 0) return 0;
  const size_t n = std::min(static_cast<size_t>(Count), FValue.size());
  if (n > 0) std::memcpy(Buffer, FValue.data(), n);
  return static_cast<Integer>(n);
}

void TKoCmdParamItem::ReadStream(TStream* Stream) const {
  if (Stream && !FValue.empty()) Stream->WriteBuffer(FValue.data(), static_cast<int64_t>(FValue.size()));
}

// The stored length, not FParamType, selects the integer width, and shorter values are
// sign-extended: a single byte 0xFF gives -1.
Int64 TKoCmdParamItem::AsInteger() const {
  switch (FValue.size()) {
    case 8:
      return Get<int64_t>(FValue.data());
    case 4:
      return Get<int32_t>(FValue.data());
    case 2:
      return Get<int16_t>(FValue.data());
    case 1:
      return static_cast<int8_t>(FValue[0]);
    default: {
      const double f = std::nearbyint(AsFloat());
      // Out of range (or NaN) has no integer value: 0, as for a wrong size.
      if (!(f >= -9.2233720368547758e18 && f < 9.2233720368547758e18)) return 0;
      return static_cast<Int64>(f);
    }
  }
}

double TKoCmdParamItem::AsFloat() const {
  if (FValue.size() == 4) return Get<float>(FValue.data());
  if (FValue.size() == 8) return Get<double>(FValue.data());
  return 0;
}

// Any length other than 8 gives 0, which AsString prints as 1899-12-30.
TDateTime TKoCmdParamItem::AsDateTime() const { return FValue.size() == 8 ? Get<double>(FValue.data()) : 0; }

// Needs exactly one byte: a 1 stored with SetInteger takes eight bytes and reads as false.
bool TKoCmdParamItem::AsBoolean() const { return FValue.size() == 1 && FValue[0] != 0; }

std::string TKoCmdParamItem::AsString() const {
  switch (FParamType) {
    case koptNone:
      return "Unknown";
    case koptInteger:
      // The whole 64-bit value: cutting it to 32 bits would print a wrong number.
      return std::to_string(AsInteger());
    case koptFloat:
      return KoCmdFloatToStr(AsFloat());
    case koptDateTime:
      return KoCmdDateToStr(AsDateTime());
    case koptBin:
      return "[Binary data]";
    case koptBoolean:
      return AsBoolean() ? "True" : "False";
    case koptString:
    // LoadFromStream casts the type byte without checking it, so values outside the enum can
    // arrive here; they are shown as plain text bytes.
    default:
      return std::string(FValue.begin(), FValue.end());
  }
}

// ---- TKoCmdParamCollection ----

TKoCmdParamCollection::TKoCmdParamCollection(TPersistent* AOwner)
    : TOwnedCollection(AOwner, CollectionItemClass<TKoCmdParamItem>()) {}

// Appends copies after the items already present instead of replacing them. Clear the target first
// if an exact copy is wanted.
void TKoCmdParamCollection::Assign(TPersistent* Source) {
  auto* src = dynamic_cast<TKoCmdParamCollection*>(Source);
  if (!src) {
    TOwnedCollection::Assign(Source);
    return;
  }
  if (src == this) return;
  const int n = src->Count();  // fixed first: appending to ourselves is excluded above
  for (int i = 0; i < n; ++i) Add()->Assign(src->Items(i));
}

// ---- TKoCmd ----

TKoCmd::TKoCmd() : FParams(std::make_unique<TKoCmdParamCollection>(this)) {}
TKoCmd::~TKoCmd() = default;

void TKoCmd::Assign(TPersistent* Source) {
  auto* src = dynamic_cast<TKoCmd*>(Source);
  if (!src) {
    TPersistent::Assign(Source);
    return;
  }
  if (src == this) return;
  FCmd = src->FCmd;
  FSessionKey = src->FSessionKey;
  FParams->Assign(src->FParams.get());
}

// Adds copies of the items to the current list; Value itself is not kept, and null changes
// nothing.
void TKoCmd::SetParams(TKoCmdParamCollection* Value) {
  if (Value) FParams->Assign(Value);
}

// Compares names exactly, including case, and returns the first match when names repeat. The item
// still belongs to FParams.
TKoCmdParamItem* TKoCmd::ParamByName(const std::string& Name) const {
  for (int i = 0; i < FParams->Count(); ++i)
    if (FParams->Items(i)->Name() == Name) return FParams->Items(i);
  return nullptr;
}

std::string TKoCmd::GetAsStringSafe(const std::string& Name) const {
  const TKoCmdParamItem* p = ParamByName(Name);
  return p ? p->AsString() : std::string();
}

// Default covers a missing parameter, not an unreadable value, which gives 0. Larger numbers keep
// their low 32 bits: 4294967297 becomes 1.
Integer TKoCmd::GetAsIntegerSafe(const std::string& Name, Integer Default) const {
  const TKoCmdParamItem* p = ParamByName(Name);
  return p ? static_cast<Integer>(static_cast<uint32_t>(static_cast<uint64_t>(p->AsInteger()))) : Default;
}

bool TKoCmd::GetAsBooleanSafe(const std::string& Name, bool Default) const {
  const TKoCmdParamItem* p = ParamByName(Name);
  return p ? p->AsBoolean() : Default;
}

// Layout: name length, name, parameter count, then for each parameter its name length, name, type
// byte, four-byte value length and value. A command "AB" without parameters is 02 41 42 00.
// Everything is collected in out first, so a refused command writes nothing to the stream.
bool TKoCmd::SaveToStream(TStream* Stream) const {
  if (!Stream) return false;
  const int k = FParams->Count();
  // The one-byte counts would cut these silently and the peer would read garbage.
  if (FCmd.size() > kMaxByteLength || k > static_cast<int>(kMaxByteLength)) return false;
  std::vector<uint8_t> out;
  out.push_back(static_cast<uint8_t>(FCmd.size()));
  out.insert(out.end(), FCmd.begin(), FCmd.end());
  out.push_back(static_cast<uint8_t>(k));
  for (int i = 0; i < k; ++i) {
    const TKoCmdParamItem* p = FParams->Items(i);
    const std::string& name = p->Name();
    const std::vector<uint8_t>& value = p->Value();
    if (name.size() > kMaxByteLength || value.size() > std::numeric_limits<uint32_t>::max()) return false;
    out.push_back(static_cast<uint8_t>(name.size()));
    out.insert(out.end(), name.begin(), name.end());
    out.push_back(static_cast<uint8_t>(p->ParamType()));
    const uint32_t v = static_cast<uint32_t>(value.size());
    uint8_t len[4];
    // The length goes out in the machine's own byte order, and LoadFromStream reads it back the
    // same way.
    std::memcpy(len, &v, 4);
    out.insert(out.end(), len, len + 4);
    out.insert(out.end(), value.begin(), value.end());
  }
  Stream->WriteBuffer(out.data(), static_cast<int64_t>(out.size()));
  return true;
}

// Reads one command from the current position and leaves the stream just behind it, ready for the
// next. On failure the command ends up with an empty name and no parameters, and the stream
// returns to where it started. FSessionKey is not touched in either case.
bool TKoCmd::LoadFromStream(TStream* Stream) {
  // Parsed into a fresh name and list first, so a truncated command never
  // leaves a half-filled one behind.
  struct Param {
    std::string Name;
    uint8_t Type;
    std::vector<uint8_t> Value;
  };
  std::string name;
  std::vector<Param> params;
  const Int64 start = Stream ? Stream->Position() : 0;
  bool ok = false;
  if (Stream) {
    const Int64 size = Stream->Size();
    Int64 pos = start;
    // Compares with the bytes left rather than adding n to pos, so the test cannot overflow.
    auto need = [&](Int64 n) { return n >= 0 && pos <= size && n <= size - pos; };
    auto readBytes = [&](void* p, Int64 n) {
      if (n > 0) Stream->ReadBuffer(p, n);
      pos += n;
    };
    auto readString = [&](std::string& s, Int64 n) {
      s.resize(static_cast<size_t>(n));
      readBytes(s.data(), n);
    };
    try {
      uint8_t n = 0, k = 0;
      if (need(1)) {
        readBytes(&n, 1);
        if (need(n)) {
          readString(name, n);
          if (need(1)) {
            readBytes(&k, 1);
            ok = true;
            for (int i = 0; i < k && ok; ++i) {
              Param p;
              uint8_t m = 0;
              uint32_t v = 0;
              // Stays false until the whole parameter has been read, so each break below reports
              // failure.
              ok = false;
              if (!need(1)) break;
              readBytes(&m, 1);
              // The 5 covers the type byte and the four length bytes after the name: a
              // three-letter name needs 8 bytes here.
              if (!need(static_cast<Int64>(m) + 5)) break;
              readString(p.Name, m);
              readBytes(&p.Type, 1);
              readBytes(&v, 4);
              // Bounded by the bytes present before anything is allocated.
              if (!need(v)) break;
              p.Value.resize(v);
              readBytes(p.Value.data(), v);
              params.push_back(std::move(p));
              ok = true;
            }
          }
        }
      }
    } catch (...) {
      ok = false;
    }
  }
  FParams->Clear();
  if (!ok) {
    FCmd.clear();
    if (Stream) Stream->SetPosition(start);
    return false;
  }
  FCmd = std::move(name);
  for (Param& p : params) {
    TKoCmdParamItem* item = FParams->Add();
    item->SetName(p.Name);
    item->SetParamType(static_cast<TKoParamType>(p.Type));
    item->WriteValue(p.Value.data(), static_cast<Integer>(p.Value.size()));
  }
  return true;
}

// ---- payloads ----

bool SaveCmdPayload(TStream* Stream, const std::vector<const TKoCmd*>& Cmds) {
  // The commands are gathered in body, so if one of them is null or cannot be saved, Stream
  // receives nothing. An empty list is valid and writes a single zero byte.
  if (!Stream || Cmds.size() > kMaxByteLength) return false;
  TMemoryStream body;
  const uint8_t count = static_cast<uint8_t>(Cmds.size());
  body.WriteBuffer(&count, 1);
  for (const TKoCmd* c : Cmds)
    if (!c || !c->SaveToStream(&body)) return false;
  // Writing left body at its end, and CopyFrom reads from the current position.
  body.SetPosition(0);
  Stream->CopyFrom(&body, body.Size());
  return true;
}

// Appends to Cmds without clearing it. If a command fails to load, those read before it stay in
// the list and the stream stands at the start of the failed one.
bool LoadCmdPayload(TStream* Stream, std::vector<std::unique_ptr<TKoCmd>>& Cmds) {
  if (!Stream || Stream->Size() - Stream->Position() < 1) return false;
  uint8_t count = 0;
  Stream->ReadBuffer(&count, 1);
  for (int i = 0; i < count; ++i) {
    auto cmd = std::make_unique<TKoCmd>();
    if (!cmd->LoadFromStream(Stream)) return false;
    Cmds.push_back(std::move(cmd));
  }
  return true;
}

// The casts must match the order in which KoxPostCmdBlock passes its pointers: command first,
// record second.
void KoxDeleteCmdMessage(intptr_t WParam, intptr_t LParam) {
  delete reinterpret_cast<TKoCmd*>(WParam);
  delete reinterpret_cast<TKoCMDRecord*>(LParam);
}

void KoxPostCmdBlock(IKoReceiverPipelineHost& AHost, Integer ASocket, TMemoryStream* AStream,
                     const TKoHeaderPack& AHeaderPack, Word AMediaIndex) {
  if (!AStream || AStream->Size() - AStream->Position() < 1) return;
  Byte n = 0;
  AStream->ReadBuffer(&n, 1);
  // Fetched once, so every command of the block carries the same key.
  const TKoSessionKey key = AHost.GetSessionKey();
  for (Integer i = 0; i < n; ++i) {
    // A command takes at least its name length and parameter count: the
    // count byte cannot make us post more commands than the bytes hold.
    if (AStream->Size() - AStream->Position() < 2) break;
    TKoCmd reader;
    // Can be set before loading because LoadFromStream leaves the key alone; Assign then copies it
    // to the posted command.
    reader.SetSessionKey(key);
    const bool complete = reader.LoadFromStream(AStream);
    auto* cmd = new TKoCmd;
    cmd->Assign(&reader);
    // Each message gets its own record, since KoxDeleteCmdMessage deletes one record along with
    // each command.
    auto* record = new TKoCMDRecord{ASocket, AHeaderPack, AMediaIndex};
    AHost.DoPostMessage(KO_MSG_RECEIVE_CMD, reinterpret_cast<intptr_t>(cmd),
                        reinterpret_cast<intptr_t>(record), KoxDeleteCmdMessage);
    // A truncated command is posted (its name is empty) and ends the block:
    // nothing after it can be read.
    if (!complete) break;
  }
}

}  // namespace kelvora
