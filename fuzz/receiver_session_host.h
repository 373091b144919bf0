// A receiver stand-in for the session thread's fuzz targets: a pipeline that
// takes and drops every packet, posted payloads freed at once.
#pragma once

#include <mutex>

#include "streaming/fmxZkoCustomReceiver.h"

namespace kelvora::fuzz {

class TFuzzSessionHost : public IReceiverSessionHost, public IKoReceiverIntake {
public:
  void CopyFrom(Integer, const TKoHeaderPack&, TMemoryStream* SourceData, Integer, const TKoInfo&) override {
    Bytes += SourceData ? SourceData->Size() : 0;
  }
  bool IsFileBufferTooLarge(Integer, const TKoHeaderPack&, const TKoInfo&) override { return false; }
  void DeleteKey(Integer) override {}
  void DoPostMessage(uint32_t, intptr_t WParam, intptr_t LParam, TKoPayloadDeleter Deleter) override {
    if (Deleter) Deleter(WParam, LParam);
  }
  void StopVideo(const std::string&) override {}
  IKoReceiverIntake* LockPipeline() override {
    FLock.lock();
    return this;
  }
  void UnlockPipeline() override { FLock.unlock(); }
  void SetSessionState(TKoxState) override {}
  TKoSessionKey SessionKey2() override { return 1; }
  void SessionOpenFailed() override {}
  bool GetProxy(std::string&, Word&) override { return false; }
  const TKoConnectionProperties* ConnectionProperties() override { return &Props; }
  Integer RetryCount() override { return 1; }
  bool UseDump() override { return false; }
  void AppendDump(TMemoryStream*) override {}
  bool IsSenderAccepted(Word, const TGUID& AGUIDFrom) override { return AGUIDFrom.D4[7] != 0xEE; }
  std::vector<TKoPullTarget> PullTargets() override { return {}; }
  bool HasReceiverThread() override { return false; }

  Int64 Bytes = 0;
  TKoReceiverConnectionProperties Props{nullptr};

private:
  std::mutex FLock;
};

}  // namespace kelvora::fuzz
