// Connection and compression properties that the streaming components publish
// as nested groups: per-data-type time-outs and blocking-socket switches, a
// receiver-side variant with longer defaults, and the per-data-type
// compression choice. Values only: no notification, no validation. Set on
// the main thread; streaming threads read them through the three readers.
#pragma once

#include <atomic>

#include "foundation/fmxZkoType.h"
#include "rtl/Persistent.h"

namespace kelvora {

class TKoConnectionProperties : public TPersistent {
public:
  explicit TKoConnectionProperties(TPersistent* AOwner);

  // From another TKoConnectionProperties (or the receiver variant) all six
  // time-outs and six switches; anything else goes to the inherited Assign.
  void Assign(TPersistent* Source) override;
  TPersistent* GetOwner() override { return FOwner; }

  // Times in milliseconds.
  Integer ConnectTimeout() const { return FConnectTimeout; }
  void SetConnectTimeout(Integer Value) { FConnectTimeout = Value; }
  Integer VideoTimeout() const { return FVideoTimeout; }
  void SetVideoTimeout(Integer Value) { FVideoTimeout = Value; }
  Integer AudioTimeout() const { return FAudioTimeout; }
  void SetAudioTimeout(Integer Value) { FAudioTimeout = Value; }
  Integer CmdTimeout() const { return FCmdTimeout; }
  void SetCmdTimeout(Integer Value) { FCmdTimeout = Value; }
  Integer DataTimeout() const { return FDataTimeout; }
  void SetDataTimeout(Integer Value) { FDataTimeout = Value; }
  Integer FileTimeout() const { return FFileTimeout; }
  void SetFileTimeout(Integer Value) { FFileTimeout = Value; }

  bool UseBlockingSocketsForConnect() const { return FUseBlockingSocketsForConnect; }
  void SetUseBlockingSocketsForConnect(bool Value) { FUseBlockingSocketsForConnect = Value; }
  bool UseBlockingSocketsForVideo() const { return FUseBlockingSocketsForVideo; }
  void SetUseBlockingSocketsForVideo(bool Value) { FUseBlockingSocketsForVideo = Value; }
  bool UseBlockingSocketsForAudio() const { return FUseBlockingSocketsForAudio; }
  void SetUseBlockingSocketsForAudio(bool Value) { FUseBlockingSocketsForAudio = Value; }
  bool UseBlockingSocketsForCmd() const { return FUseBlockingSocketsForCmd; }
  void SetUseBlockingSocketsForCmd(bool Value) { FUseBlockingSocketsForCmd = Value; }
  bool UseBlockingSocketsForData() const { return FUseBlockingSocketsForData; }
  void SetUseBlockingSocketsForData(bool Value) { FUseBlockingSocketsForData = Value; }
  bool UseBlockingSocketsForFile() const { return FUseBlockingSocketsForFile; }
  void SetUseBlockingSocketsForFile(bool Value) { FUseBlockingSocketsForFile = Value; }

protected:
  Integer FConnectTimeout = 3000;
  Integer FVideoTimeout = 3000;
  Integer FAudioTimeout = 3000;
  Integer FCmdTimeout = 15000;
  Integer FDataTimeout = 10000;
  Integer FFileTimeout = 10000;
  bool FUseBlockingSocketsForConnect = false;
  bool FUseBlockingSocketsForVideo = false;
  bool FUseBlockingSocketsForAudio = false;
  bool FUseBlockingSocketsForCmd = true;
  bool FUseBlockingSocketsForData = false;
  bool FUseBlockingSocketsForFile = true;

private:
  TPersistent* FOwner;
};

// The media server's receiver side: every data type waits 15000 ms.
class TKoReceiverConnectionProperties : public TKoConnectionProperties {
public:
  explicit TKoReceiverConnectionProperties(TPersistent* AOwner);
};

// The entries are atomic: the application edits them on the main thread
// (through the owner's getter, without a setter call) while the streaming
// threads read them for every block they route.
class TKoCompressionOptions : public TPersistent {
public:
  explicit TKoCompressionOptions(TPersistent* Owner) : FOwner(Owner) {}
  TPersistent* GetOwner() override { return FOwner; }

  TKoCompressionType Video() const { return FVideo.load(std::memory_order_relaxed); }
  void SetVideo(TKoCompressionType Value) { FVideo.store(Value, std::memory_order_relaxed); }
  TKoCompressionType Audio() const { return FAudio.load(std::memory_order_relaxed); }
  void SetAudio(TKoCompressionType Value) { FAudio.store(Value, std::memory_order_relaxed); }
  TKoCompressionType UserData() const { return FUserData.load(std::memory_order_relaxed); }
  void SetUserData(TKoCompressionType Value) { FUserData.store(Value, std::memory_order_relaxed); }
  TKoCompressionType Cmd() const { return FCmd.load(std::memory_order_relaxed); }
  void SetCmd(TKoCompressionType Value) { FCmd.store(Value, std::memory_order_relaxed); }
  TKoCompressionType FileData() const { return FFileData.load(std::memory_order_relaxed); }
  void SetFileData(TKoCompressionType Value) { FFileData.store(Value, std::memory_order_relaxed); }

private:
  TPersistent* FOwner;
  std::atomic<TKoCompressionType> FVideo{kotcNone};
  std::atomic<TKoCompressionType> FAudio{kotcNone};
  std::atomic<TKoCompressionType> FUserData{kotcNone};
  std::atomic<TKoCompressionType> FCmd{kotcNone};
  std::atomic<TKoCompressionType> FFileData{kotcNone};
};

// ConnectTimeout when connecting uses blocking sockets, else 0 (a plain
// connect without time-out, for KoCreateSocket).
Integer GetConnectTimeOut(const TKoConnectionProperties* Properties);
// By the wire data-type bit (1 video, 2 audio, 4 user data, 8 commands, 16
// files): the time-out, 15000 for any other value; the blocking switch,
// True for any other value.
Integer GetTimeOut(const TKoConnectionProperties* Properties, Word DataType);
bool GetUseBlocking(const TKoConnectionProperties* Properties, Word DataType);

}  // namespace kelvora
