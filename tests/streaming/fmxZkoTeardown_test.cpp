// Freeing a source and a consumer of its frames in either order, each by a
// plain delete, by Free() or by its owner, while frames flow: nothing may stay
// registered with something freed. The survivor keeps working afterwards
// (the source feeds its other consumers and aborts; the consumer has let go
// of the source), so a dangling registration shows under AddressSanitizer.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "camera/camera_support.h"
#include "camera/fake_ip_camera.h"
#include "camera/fmxZkoCamera.h"
#include "display/fmxZkoCamMultiView.h"
#include "display/fmxZkoCamView.h"
#include "fmxZkoMediaServer_support.h"
#include "streaming/fmxZkoReceiver.h"
#include "streaming/fmxZkoSender.h"
#include "streaming/fmxZkoTrafficMeter.h"
#include "support/app.h"
#include "support/pump.h"

namespace kelvora {
namespace {

using camtest::TCamViewDouble;

enum class Src { Camera, Receiver };
enum class Con { View, MultiView, Sender };
enum class Way { Delete, Free, Owner };
enum class Order { ConsumerFirst, SourceFirst };

struct TeardownCase {
  Src S;
  Con C;
  Order O;
  Way First, Second;
};

const char* Name(Src V) { return V == Src::Camera ? "Camera" : "Receiver"; }
const char* Name(Con V) {
  switch (V) {
    case Con::View:
      return "View";
    case Con::MultiView:
      return "MultiView";
    case Con::Sender:
      return "Sender";
  }
  return "";
}
const char* Name(Way V) {
  switch (V) {
    case Way::Delete:
      return "Delete";
    case Way::Free:
      return "Free";
    case Way::Owner:
      return "Owner";
  }
  return "";
}

// A component made for one of the ways: with Way::Owner it belongs to an
// owner of its own, which frees it.
template <class T>
T* Make(Way W, TComponent*& Owner) {
  Owner = W == Way::Owner ? new TComponent(nullptr) : nullptr;
  return new T(Owner);
}

void Release(TComponent* C, TComponent* Owner, Way W) {
  switch (W) {
    case Way::Delete:
      delete C;
      return;
    case Way::Free:
      C->Free();
      return;
    case Way::Owner:
      delete Owner;  // a plain delete of the owner: it frees what it owns
      return;
  }
}

class TeardownTest : public ::testing::TestWithParam<TeardownCase> {
protected:
  void SetUp() override {
    Server.SetRoute("/video.mjpg", camtest::StreamRoute({camtest::JpegText(1), camtest::JpegText(2)}));
  }
  void TearDown() override {
    // The chain feeding a receiver goes last, by the book.
    if (ChainSender) ChainSender->Free();
    if (Camera) {
      Camera->Abort();
      Camera->WaitForVideo();
      Camera->Free();
    }
  }

  TKoCamera* StartCamera(TComponent* Owner) {
    auto* c = new TKoCamera(Owner);
    c->SetURL(Server.Url("/video.mjpg"));
    c->PlayVideoStream();
    return c;
  }

  // The source under test, with Probe registered to see its frames flow.
  TKoVideoSource* MakeSource(Src S, Way W) {
    if (S == Src::Camera) {
      auto* c = Make<TKoCamera>(W, SourceOwner);
      c->SetURL(Server.Url("/video.mjpg"));
      c->PlayVideoStream();
      c->RegisterCamView(&Probe);
      return c;
    }
    // camera -> sender -> receiver over TCP on loopback; only the receiver
    // is under test.
    Camera = StartCamera(nullptr);
    const Word port = test::FreeTcpPort();
    auto* r = Make<TKoCamReceiver>(W, SourceOwner);
    r->SetVideoLatency(0);
    r->SetProtocol(kopHTTP);
    r->SetPort(port);
    r->SetActive(true);
    r->RegisterCamView(&Probe);
    ChainSender = new TKoCamSender(nullptr);
    ChainSender->SetProtocol(kopHTTP);
    ChainSender->SetReceiverHost("127.0.0.1");
    ChainSender->SetReceiverPort(port);
    ChainSender->SetVideoSource(Camera);
    ChainSender->SetActive(true);
    return r;
  }

  TComponent* MakeConsumer(Con C, Way W, TKoVideoSource* Source) {
    switch (C) {
      case Con::View: {
        auto* v = Make<TKoCamView>(W, ConsumerOwner);
        v->SetBounds(0, 0, 160, 120);
        v->SetVideoSource(Source);
        return v;
      }
      case Con::MultiView: {
        auto* m = Make<TKoCamMultiView>(W, ConsumerOwner);
        m->SetBounds(0, 0, 320, 240);
        m->Viewers()->AddItem()->SetVideoSource(Source);
        m->Viewers()->AddItem()->SetVideoSource(Source);
        return m;
      }
      case Con::Sender: {
        // Pull mode: it encodes and holds frames for pollers, and needs no peer.
        auto* s = Make<TKoCamSender>(W, ConsumerOwner);
        s->SetProtocol(kopTCP);
        s->SetTCPConnectionType(kotcpReceiverToSender);
        s->SetVideoSource(Source);
        s->SetActive(true);
        return s;
      }
    }
    return nullptr;
  }

  // The consumer has let go of every source it had.
  static bool LetGo(Con C, TComponent* Consumer) {
    switch (C) {
      case Con::View:
        return static_cast<TKoCamView*>(Consumer)->VideoSource() == nullptr;
      case Con::MultiView: {
        auto* m = static_cast<TKoCamMultiView*>(Consumer);
        for (int i = 0; i < m->Viewers()->Count(); ++i)
          if (m->Viewers()->GetItem(i)->VideoSource()) return false;
        return true;
      }
      case Con::Sender:
        return static_cast<TKoCamSender*>(Consumer)->VideoSource() == nullptr;
    }
    return false;
  }

  bool MoreFrames(int N) {
    const int target = Probe.Frames.load() + N;
    return PumpUntil([&] { return Probe.Frames.load() >= target; }, std::chrono::seconds(20));
  }

  test::FakeIpCamera Server;
  TCamViewDouble Probe;
  TComponent* SourceOwner = nullptr;
  TComponent* ConsumerOwner = nullptr;
  TKoCamera* Camera = nullptr;          // feeds the receiver under test
  TKoCamSender* ChainSender = nullptr;  // feeds the receiver under test
};

TEST_P(TeardownTest, NothingStaysRegisteredWithWhatWasFreed) {
  const TeardownCase& k = GetParam();
  const Way sourceWay = k.O == Order::SourceFirst ? k.First : k.Second;
  const Way consumerWay = k.O == Order::SourceFirst ? k.Second : k.First;
  TKoVideoSource* source = MakeSource(k.S, sourceWay);
  ASSERT_TRUE(MoreFrames(2)) << "the source shows no frames";
  TComponent* consumer = MakeConsumer(k.C, consumerWay, source);
  ASSERT_TRUE(MoreFrames(3)) << "no frames while the consumer is attached";

  if (k.O == Order::ConsumerFirst) {
    Release(consumer, ConsumerOwner, consumerWay);
    // The source keeps feeding what is still registered, then stops, telling
    // its views to clear their last frame.
    EXPECT_TRUE(MoreFrames(3));
    if (auto* c = dynamic_cast<TKoCamera*>(source)) {
      c->Abort();
      c->WaitForVideo();
    }
    if (auto* r = dynamic_cast<TKoCamReceiver*>(source)) r->SetActive(false);
    source->UnRegisterCamView(&Probe);
    Release(source, SourceOwner, sourceWay);
  } else {
    source->UnRegisterCamView(&Probe);
    Release(source, SourceOwner, sourceWay);
    EXPECT_TRUE(LetGo(k.C, consumer)) << "the consumer still points at the freed source";
    // What was queued for it meanwhile runs without reaching the source.
    CheckSynchronize(0);
    Release(consumer, ConsumerOwner, consumerWay);
  }
}

std::vector<TeardownCase> AllCases() {
  std::vector<TeardownCase> v;
  for (Src s : {Src::Camera, Src::Receiver})
    for (Con c : {Con::View, Con::MultiView, Con::Sender})
      for (Order o : {Order::ConsumerFirst, Order::SourceFirst})
        for (Way a : {Way::Delete, Way::Free, Way::Owner})
          for (Way b : {Way::Delete, Way::Free, Way::Owner}) v.push_back({s, c, o, a, b});
  return v;
}

INSTANTIATE_TEST_SUITE_P(Teardown, TeardownTest, ::testing::ValuesIn(AllCases()), [](const auto& I) {
  const TeardownCase& k = I.param;
  const bool srcFirst = k.O == Order::SourceFirst;
  return std::string(Name(k.S)) + "_" + Name(k.C) + "_" +
         (srcFirst ? std::string("Source") + Name(k.First) + "_Consumer" + Name(k.Second)
                   : std::string("Consumer") + Name(k.First) + "_Source" + Name(k.Second));
});

// The traffic meter takes over a source's traffic notice: freeing either
// first, in any way, leaves the survivor without a link to the other.
enum class Traffic { Camera, Sender, Receiver };

struct MeterCase {
  Traffic S;
  Order O;
  Way First, Second;
};

// Raises the receiver's notice the way its readers do.
class TNoticeReceiver : public TKoCamReceiver {
public:
  using TKoCamReceiver::TKoCamReceiver;
  void Raise(Int64 Bytes) { F_DebugDataRead.Raise(static_cast<TObject*>(this), Bytes, std::string("read")); }
};

class MeterTeardownTest : public ::testing::TestWithParam<MeterCase> {};

TEST_P(MeterTeardownTest, NothingStaysBoundToWhatWasFreed) {
  const MeterCase& k = GetParam();
  test::EnsureApplication();
  const Way sourceWay = k.O == Order::SourceFirst ? k.First : k.Second;
  const Way meterWay = k.O == Order::SourceFirst ? k.Second : k.First;
  TComponent *sourceOwner = nullptr, *meterOwner = nullptr;
  TComponent* source = nullptr;
  ITrafficSource* traffic = nullptr;
  switch (k.S) {
    case Traffic::Camera:
      traffic = Make<TKoCamera>(sourceWay, sourceOwner);
      source = static_cast<TKoCamera*>(traffic);
      break;
    case Traffic::Sender:
      traffic = Make<TKoCamSender>(sourceWay, sourceOwner);
      source = static_cast<TKoCamSender*>(traffic);
      break;
    case Traffic::Receiver:
      traffic = Make<TNoticeReceiver>(sourceWay, sourceOwner);
      source = static_cast<TNoticeReceiver*>(traffic);
      break;
  }
  auto* meter = Make<TKoTrafficMeter>(meterWay, meterOwner);
  meter->SetBounds(0, 0, 200, 300);
  auto bound = [&] {
    switch (k.S) {
      case Traffic::Camera:
        return meter->Camera();
      case Traffic::Sender:
        return meter->Sender();
      case Traffic::Receiver:
        return meter->Receiver();
    }
    return static_cast<ITrafficSource*>(nullptr);
  };
  switch (k.S) {
    case Traffic::Camera:
      meter->SetCamera(traffic);
      break;
    case Traffic::Sender:
      meter->SetSender(traffic);
      break;
    case Traffic::Receiver:
      meter->SetReceiver(traffic);
      break;
  }
  ASSERT_EQ(bound(), traffic);
  if (k.O == Order::SourceFirst) {
    Release(source, sourceOwner, sourceWay);
    EXPECT_EQ(bound(), nullptr) << "the meter still holds the freed source";
    meter->Repaint();
    CheckSynchronize(0);
    Release(meter, meterOwner, meterWay);
  } else {
    Release(meter, meterOwner, meterWay);
    // The source's notice no longer reaches the meter.
    if (auto* c = dynamic_cast<TKoCamera*>(source)) {
      EXPECT_FALSE(c->DebugDataReadAssigned());
    }
    if (auto* s = dynamic_cast<TKoCamSender*>(source)) {
      EXPECT_FALSE(static_cast<bool>(s->DebugDataSend()));
    }
    if (auto* r = dynamic_cast<TNoticeReceiver*>(source)) r->Raise(100);
    CheckSynchronize(0);
    Release(source, sourceOwner, sourceWay);
  }
}

std::vector<MeterCase> AllMeterCases() {
  std::vector<MeterCase> v;
  for (Traffic s : {Traffic::Camera, Traffic::Sender, Traffic::Receiver})
    for (Order o : {Order::ConsumerFirst, Order::SourceFirst})
      for (Way a : {Way::Delete, Way::Free, Way::Owner})
        for (Way b : {Way::Delete, Way::Free, Way::Owner}) v.push_back({s, o, a, b});
  return v;
}

INSTANTIATE_TEST_SUITE_P(
    Teardown, MeterTeardownTest, ::testing::ValuesIn(AllMeterCases()), [](const auto& I) {
      const MeterCase& k = I.param;
      const char* source = k.S == Traffic::Camera ? "Camera" : k.S == Traffic::Sender ? "Sender" : "Receiver";
      return std::string(source) + "_" +
             (k.O == Order::SourceFirst ? std::string("Source") + Name(k.First) + "_Meter" + Name(k.Second)
                                        : std::string("Meter") + Name(k.First) + "_Source" + Name(k.Second));
    });

}  // namespace
}  // namespace kelvora
