// Command objects: the control channel of the streaming protocol. A command
// is a name with typed parameters; senders, receivers and the media server
// exchange them in the byte form below. A command is built on one thread and
// handed over; it is never changed by two threads at once.
//
// Byte form of one command (little-endian): u8 n, n bytes of the name, u8 k,
// then k times: u8 m, m bytes of the parameter name, u8 type, u32 v, v value
// bytes. Names of more than 255 bytes and more than 255 parameters cannot be
// written and are refused, never cut. A command payload is u8 count, then
// that many commands.
//
// Text of parameters (AsString) is independent of the process locale:
// floats have 15 significant digits with '.' as separator and an upper-case
// exponent without '+' or leading zeros ("0.5", "1E20", "-1.5E-7", "NAN",
// "INF"); dates are "YYYY-MM-DD".
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "display/fmxZkoMultiThreads.h"
#include "foundation/fmxZkoType.h"
#include "rtl/Classes.h"
#include "rtl/Persistent.h"
#include "rtl/Streams.h"

namespace kelvora {

// Days since 1899-12-30; the fraction is the time of day.
using TDateTime = double;

class TKoCmd;

// One parameter: a name, a type tag and the value's raw bytes. The tag and
// the bytes are independent: setters store bytes without touching the tag,
// readers interpret the bytes by their count.
class TKoCmdParamItem : public TCollectionItem {
public:
  explicit TKoCmdParamItem(TCollection* Collection);

  // From another parameter: type, name and value bytes; other sources are ignored.
  void Assign(TPersistent* Source) override;

  const std::string& Name() const { return FName; }
  void SetName(const std::string& Value) { FName = Value; }
  TKoParamType ParamType() const { return FParamType; }
  void SetParamType(TKoParamType Value) { FParamType = Value; }

  Int64 GetValueSize() const { return static_cast<Int64>(FValue.size()); }
  const std::vector<uint8_t>& Value() const { return FValue; }

  // The string's bytes, no terminator.
  void SetString(const std::string& Value);
  // One byte, 1 or 0.
  void SetBoolean(bool Value);
  // Eight bytes, little-endian.
  void SetInteger(Int64 Value);
  // Eight bytes, IEEE 754 double.
  void SetFloat(double Value);
  void SetDateTime(TDateTime Value);
  // Count bytes as given (a negative count stores nothing).
  void WriteValue(const void* Buffer, Integer Count);
  // The whole content of the stream.
  void WriteStream(TStream* Stream);
  // Copies min(Count, value size) bytes from the value's start; returns that number.
  Integer ReadValue(void* Buffer, Integer Count) const;
  // Appends the value bytes to the stream at its position.
  void ReadStream(TStream* Stream) const;

  // 8 bytes Int64, 4 Int32, 2 Int16, 1 Int8; any other count: AsFloat rounded.
  Int64 AsInteger() const;
  // 4 bytes single, 8 bytes double; any other count 0.
  double AsFloat() const;
  // 8 bytes: the double; any other count 0.
  TDateTime AsDateTime() const;
  // 1 byte: not 0; any other count false.
  bool AsBoolean() const;
  // By ParamType: "Unknown", the integer, the float, the date, "[Binary
  // data]", "True"/"False"; the raw bytes for koptString and unknown tags.
  std::string AsString() const;

private:
  std::string FName;
  TKoParamType FParamType = koptNone;
  std::vector<uint8_t> FValue;
};

// The parameters of a command; its owner is the command.
class TKoCmdParamCollection : public TOwnedCollection {
public:
  explicit TKoCmdParamCollection(TPersistent* AOwner);

  TKoCmdParamItem* Add() { return static_cast<TKoCmdParamItem*>(TCollection::Add()); }
  TKoCmdParamItem* Items(int Index) const { return static_cast<TKoCmdParamItem*>(TCollection::Items(Index)); }
  // Assigns Value to the item at Index.
  void SetItems(int Index, TKoCmdParamItem* Value) { Items(Index)->Assign(Value); }
  // Appends a copy of each of the source collection's items; items already
  // present stay.
  void Assign(TPersistent* Source) override;
};

// A named command with typed parameters.
class TKoCmd : public TPersistent {
public:
  TKoCmd();
  ~TKoCmd() override;
  TKoCmd(const TKoCmd&) = delete;
  TKoCmd& operator=(const TKoCmd&) = delete;

  // From another command: name and session key, and copies of its
  // parameters appended (the media index is not copied).
  void Assign(TPersistent* Source) override;

  const std::string& Cmd() const { return FCmd; }
  void SetCmd(const std::string& Value) { FCmd = Value; }
  TKoSessionKey SessionKey() const { return FSessionKey; }
  void SetSessionKey(TKoSessionKey Value) { FSessionKey = Value; }
  Word MediaIndex() const { return FMediaIndex; }
  void SetMediaIndex(Word Value) { FMediaIndex = Value; }
  TKoCmdParamCollection* Params() const { return FParams.get(); }
  // Appends copies of the collection's items (nil does nothing).
  void SetParams(TKoCmdParamCollection* Value);

  Integer GetParamCount() const { return FParams->Count(); }
  // The first parameter of exactly that name (case-sensitive), or nil.
  TKoCmdParamItem* ParamByName(const std::string& Name) const;
  std::string GetAsStringSafe(const std::string& Name) const;
  // The low 32 bits of AsInteger, or Default when there is no such parameter.
  Integer GetAsIntegerSafe(const std::string& Name, Integer Default) const;
  bool GetAsBooleanSafe(const std::string& Name, bool Default) const;

  // Writes the byte form at the stream's position. False, nothing written,
  // when a name is longer than 255 bytes, there are more than 255
  // parameters or a value is 4 GiB or more.
  [[nodiscard]] bool SaveToStream(TStream* Stream) const;
  // Reads one command at the stream's position, replacing the name and the
  // parameters. Truncated input leaves an empty name and no parameters, the
  // position where it was, and returns false.
  bool LoadFromStream(TStream* Stream);

private:
  std::string FCmd;
  TKoSessionKey FSessionKey = 0;
  Word FMediaIndex = 0;
  std::unique_ptr<TKoCmdParamCollection> FParams;
};

// An entry of the sender's command stack.
class TKoCmdInfo : public TPersistent {
public:
  Integer Index = 0;
  std::unique_ptr<TKoCmd> Cmd;  // owned
  TGUID GUIDFrom;
  TGUID GUIDTo;
  TGUID GUIDGroup;
};

// A command payload: u8 count, then the commands. False, nothing written,
// for more than 255 commands or a command that cannot be saved.
[[nodiscard]] bool SaveCmdPayload(TStream* Stream, const std::vector<const TKoCmd*>& Cmds);
// Reads a command payload from the stream's position. Every complete command
// is appended to Cmds; false when the payload is empty or truncated (the
// commands read before the damage are kept).
bool LoadCmdPayload(TStream* Stream, std::vector<std::unique_ptr<TKoCmd>>& Cmds);

// The fixed texts AsString uses (exposed for the tests and for callers that
// print parameters the same way).
std::string KoCmdFloatToStr(double Value);
// "YYYY-MM-DD" of the date part; empty outside years 1 to 9999 or for NaN.
std::string KoCmdDateToStr(TDateTime Value);

// Message 1031's payload deleter: WParam the command, LParam its record.
void KoxDeleteCmdMessage(intptr_t WParam, intptr_t LParam);

// Decodes a command block (u8 count, then that many commands) at AStream's
// position and posts each command to AHost as message 1031 with its record.
// A truncated command is posted with an empty name and ends the block.
void KoxPostCmdBlock(IKoReceiverPipelineHost& AHost, Integer ASocket, TMemoryStream* AStream,
                     const TKoHeaderPack& AHeaderPack, Word AMediaIndex);

}  // namespace kelvora
