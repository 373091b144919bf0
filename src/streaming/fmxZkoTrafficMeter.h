// The traffic meter: shows the data rate and the running total of up to three
// sources (a sender, a receiver, a camera), one text line and one bar chart of
// the bytes per 2-second period each, newest at the right.
//
// Sources raise their traffic notices on any thread; the meter's intake only
// posts the byte count to itself (KoMessages), so counting, text and painting
// run on the main thread. A period also ends on a 2-second timer, so silent
// periods show as empty columns and the rate falls to 0.
#pragma once

#include <array>
#include <functional>
#include <string>

#include "fmx/Controls.h"
#include "foundation/fmxZkoLocalize.h"
#include "foundation/fmxZkoMessages.h"
#include "foundation/fmxZkoType.h"
#include "foundation/fmxZkoType_Settings.h"  // ITrafficSource
#include "rtl/Timers.h"

namespace kelvora {

inline constexpr uint32_t KO_MSG_METER_CAMERA = 1024;
inline constexpr uint32_t KO_MSG_METER_SENDER = 1025;
inline constexpr uint32_t KO_MSG_METER_RECEIVER = 1026;

// The periods of one panel (a ring of 1000) and its totals.
struct TKoTraficInfo {
  static constexpr Integer RingSize = 1000;
  static constexpr Int64 MinScale = 60000;
  std::array<Int64, RingSize> DataSize{};
  Integer ChartSize = 0;
  Integer ChartIndex = 0;
  Int64 MaxDataSize = MinScale;
  Integer BPS = 0;
  Int64 UpdateTime = 0;
  bool Started = false;  // the first notice begins the first period
  Int64 TotalSize = 0;
  TAlphaColor Color = 0;
  std::string Caption;
  std::string Line;  // the panel's text line
  TRectF LabelRect, ChartRect;
  bool Visible = false;

  void Clear();
};

class TKoTrafficMeter : public TTextControl {
public:
  enum TKind { kSender = 0, kReceiver = 1, kCamera = 2 };
  static constexpr Int64 PeriodMs = 2000;

  explicit TKoTrafficMeter(TComponent* AOwner);
  ~TKoTrafficMeter() override;

  TAlphaColor Color() const { return FColor; }
  void SetColor(TAlphaColor V);
  TKoxLanguage Language() const { return FLanguage; }
  void SetLanguage(TKoxLanguage V);
  ITrafficSource* Sender() const { return FSources[kSender]; }
  void SetSender(ITrafficSource* V) { Bind(kSender, V); }
  ITrafficSource* Receiver() const { return FSources[kReceiver]; }
  void SetReceiver(ITrafficSource* V) { Bind(kReceiver, V); }
  ITrafficSource* Camera() const { return FSources[kCamera]; }
  void SetCamera(ITrafficSource* V) { Bind(kCamera, V); }

  Int64 GetTotalSizeSend() const { return FInfo[kSender].TotalSize; }
  Int64 GetTotalSizeRecv() const { return FInfo[kReceiver].TotalSize; }
  Int64 GetTotalSizeCamera() const { return FInfo[kCamera].TotalSize; }
  Integer GetBPSSend() const { return FInfo[kSender].BPS; }
  Integer GetBPSRecv() const { return FInfo[kReceiver].BPS; }
  Integer GetBPSCamera() const { return FInfo[kCamera].BPS; }
  const TKoTraficInfo& Info(TKind K) const { return FInfo[K]; }

  // Counts Bytes for a panel (main thread); the posted notices end here.
  void ProcData(TKind K, Int64 Bytes);
  // Ends the periods that have passed (the timer calls it).
  void UpdatePeriods();
  // Time source of the periods (tests inject one).
  void SetTickSource(std::function<Int64()> V) { FTick = std::move(V); }
  void DoPostMessage(uint32_t uMsg, intptr_t WParam, intptr_t LParam);

protected:
  void Paint() override;
  void Resize() override;
  void Notification(TComponent* AComponent, TOperation Operation) override;
  void BeforeDestruction() override;

private:
  void Bind(TKind K, ITrafficSource* V);
  void SetCaptions();
  void UpdateLine(TKind K);
  void ResizePaintbox(bool UpdateFont);
  void PaintChart(TKind K);
  bool Advance(TKoTraficInfo& I, Int64 Now);
  Int64 Now() const { return FTick ? FTick() : KoxGetTickCount(); }

  TKoxLanguage FLanguage = komlEnglish;
  TAlphaColor FColor = 0xFFD3D3D3;
  std::array<TKoTraficInfo, 3> FInfo;
  std::array<ITrafficSource*, 3> FSources{};
  TRectF FPanelRect;
  TTimer* FTimer = nullptr;  // owned
  std::function<Int64()> FTick;
  bool FUnbound = false;
};

}  // namespace kelvora
