// A fixture that puts the fake wave system and its clock under playback and
// the timing table, so scheduling is tested without a sound card and
// without waiting.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "audio/fmxZkoSound.h"
#include "foundation/fmxZkoTypesThreads.h"
#include "wave/FakeWave.h"

namespace kelvora::test {

class FakeSoundTest : public ::testing::Test {
protected:
  void SetUp() override {
    Fake() = std::make_shared<TWaveFakeSystem>();
    Fake()->SetDevices(wdOut, {{"fake0", "Fake speakers"}, {"fake1", "Fake headphones"}});
    Fake()->SetDevices(wdIn, {{"fakein", "Fake microphone"}});
    KoxSetWaveSystem(Fake());
    KoxSetGUIDInfoClock(&FakeNow);
    ClearAllGUID();
  }
  void TearDown() override {
    ClearAllGUID();
    KoxSetGUIDInfoClock(nullptr);
    KoxSetWaveSystem(nullptr);
    Fake().reset();
  }

  static std::shared_ptr<TWaveFakeSystem>& Fake() {
    static std::shared_ptr<TWaveFakeSystem> fake;
    return fake;
  }
  static Int64 FakeNow() { return Fake()->Now(); }

  // Ms of 8-bit mono at Rate, every byte Value.
  static std::unique_ptr<TMemoryStream> Chunk(Integer Ms, uint8_t Value, Integer Rate = 8000) {
    auto s = std::make_unique<TMemoryStream>();
    s->SetSize(int64_t(Rate) * Ms / 1000);
    std::memset(s->Memory(), Value, size_t(s->Size()));
    return s;
  }

  static TGUID Guid(uint32_t N) {
    TGUID g{};
    g.D1 = N;
    return g;
  }
};

}  // namespace kelvora::test
