// The traffic meter bound to the real sender, receiver and camera: binding
// takes each one's traffic notice, unbinding gives it back, and a notice the
// source raises is counted by the meter.
#include <gtest/gtest.h>

#include "camera/fmxZkoCamera.h"
#include "fmx/Forms.h"
#include "streaming/fmxZkoReceiver.h"
#include "streaming/fmxZkoSender.h"
#include "streaming/fmxZkoTrafficMeter.h"
#include "support/app.h"
#include "support/pump.h"

namespace kelvora {
namespace {

// Raises the receiver's notice the way its readers do.
class TNoticeReceiver : public TKoCamReceiver {
public:
  using TKoCamReceiver::TKoCamReceiver;
  void Raise(Int64 Bytes) { F_DebugDataRead.Raise(static_cast<TObject*>(this), Bytes, std::string("read")); }
};

class TrafficMeterSources : public testing::Test {
protected:
  void SetUp() override {
    test::EnsureApplication();
    Form = new TForm(nullptr);
    Meter = new TKoTrafficMeter(Form);
    Meter->SetParent(Form);
    Meter->SetBounds(0, 0, 200, 300);
  }
  void TearDown() override { Form->Free(); }
  TForm* Form = nullptr;
  TKoTrafficMeter* Meter = nullptr;
};

TEST_F(TrafficMeterSources, SenderNoticesAreCounted) {
  auto* sender = new TKoCamSender(nullptr);
  Meter->SetSender(sender);
  ASSERT_TRUE(static_cast<bool>(sender->DebugDataSend()));
  sender->DebugDataSend()(sender, 1500, "sent");
  EXPECT_TRUE(PumpUntil([&] { return Meter->GetTotalSizeSend() == 1500; }));
  Meter->SetSender(nullptr);
  EXPECT_FALSE(static_cast<bool>(sender->DebugDataSend()));
  sender->Free();
}

TEST_F(TrafficMeterSources, ReceiverNoticesAreCounted) {
  auto* receiver = new TNoticeReceiver(nullptr);
  Meter->SetReceiver(receiver);
  receiver->Raise(700);
  EXPECT_TRUE(PumpUntil([&] { return Meter->GetTotalSizeRecv() == 700; }));
  Meter->SetReceiver(nullptr);  // clears the panel
  receiver->Raise(300);           // no longer bound: not counted
  PumpUntil([] { return false; }, std::chrono::milliseconds(50));
  EXPECT_EQ(Meter->GetTotalSizeRecv(), 0);
  receiver->Free();
}

TEST_F(TrafficMeterSources, CameraGivesItsReadNotice) {
  auto* camera = new TKoCamera(nullptr);
  Meter->SetCamera(camera);
  EXPECT_TRUE(camera->DebugDataReadAssigned());
  Meter->SetCamera(nullptr);
  EXPECT_FALSE(camera->DebugDataReadAssigned());
  // Freed while bound: the meter lets go through the free notification.
  Meter->SetCamera(camera);
  camera->Free();
  EXPECT_EQ(Meter->Camera(), nullptr);
}

}  // namespace
}  // namespace kelvora
