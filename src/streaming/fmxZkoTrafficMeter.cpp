/*
 * Turns byte counts into a text line and a bar chart for each bound source. Bind gives a source a
 * notice that posts its counts under the meter's address; the handler registered in the
 * constructor passes them to ProcData, which adds them to the current ring slot. ProcData and the
 * timer's UpdatePeriods both close elapsed periods through Advance, so they share each panel's
 * UpdateTime. ResizePaintbox sets the rectangles that Paint and PaintChart use, so it has to run
 * after a change of sources or size.
 */
#include "streaming/fmxZkoTrafficMeter.h"

#include <cmath>

#include "foundation/fmxZkoCore.h"

namespace kelvora {

namespace {
// Both tables are indexed by TKind and must follow its order, not that of the message numbers.
constexpr uint32_t kMsgOf[3] = {KO_MSG_METER_SENDER, KO_MSG_METER_RECEIVER, KO_MSG_METER_CAMERA};
constexpr TAlphaColor kBarColor[3] = {0xFFFF0000, 0xFF008000, 0xFF0000FF};
constexpr TAlphaColor kChartBack = 0xFF000000;

// In the default rounding mode halves go to the even neighbour: font size 11 gives 16.5 and a line
// height of 16, size 13 gives 19.5 and 20.
Single RoundS(double V) { return static_cast<Single>(std::nearbyint(V)); }
}  // namespace

// Leaves Color, Caption and the layout fields alone. MaxDataSize restarts at MinScale, not 0, so
// light traffic draws low bars instead of filling the chart and PaintChart has a nonzero divisor.
void TKoTraficInfo::Clear() {
  DataSize.fill(0);
  ChartSize = 0;
  ChartIndex = 0;
  MaxDataSize = MinScale;
  BPS = 0;
  UpdateTime = 0;
  Started = false;
  TotalSize = 0;
  Line.clear();
}

TKoTrafficMeter::TKoTrafficMeter(TComponent* AOwner) : TTextControl(AOwner) {
  for (int k = 0; k < 3; ++k) {
    FInfo[static_cast<size_t>(k)].Clear();
    FInfo[static_cast<size_t>(k)].Color = kBarColor[k];
  }
  SetCaptions();
  if (!ComponentState().Contains(csDesigning)) {
    if (KoMessages) {
      for (int k = 0; k < 3; ++k) {
        const auto kind = static_cast<TKind>(k);
        KoMessages->RegisterMessageHandler2(this, static_cast<int>(kMsgOf[k]),
                                            [this, kind](TMessage& M) { ProcData(kind, M.WParam); });
      }
    }
    FTimer = new TTimer(nullptr);
    FTimer->SetInterval(static_cast<uint32_t>(PeriodMs));
    FTimer->OnTimer = [this](TObject*) { UpdatePeriods(); };
    FTimer->SetEnabled(true);
  }
  ResizePaintbox(true);
}

void TKoTrafficMeter::BeforeDestruction() {
  if (!FUnbound) {
    // Set before the Bind calls so that they skip the layout of a control that is going away; it
    // also keeps the destructor from repeating this teardown.
    FUnbound = true;
    for (int k = 0; k < 3; ++k) Bind(static_cast<TKind>(k), nullptr);
    if (KoMessages) KoMessages->UnRegister2(this);
    if (FTimer) {
      FTimer->SetEnabled(false);
      TObject::Free(FTimer);
      FTimer = nullptr;
    }
  }
  TTextControl::BeforeDestruction();
}

TKoTrafficMeter::~TKoTrafficMeter() {
  if (!FUnbound) {
    FUnbound = true;
    for (ITrafficSource* s : FSources)
      if (s) s->SetTrafficNotice(nullptr);
    if (KoMessages) KoMessages->UnRegister2(this);
    if (FTimer) TObject::Free(FTimer);
  }
}

void TKoTrafficMeter::SetColor(TAlphaColor V) {
  if (V == FColor) return;
  FColor = V;
  Repaint();
}

void TKoTrafficMeter::SetLanguage(TKoxLanguage V) {
  if (V == FLanguage) return;
  FLanguage = V;
  SetCaptions();
  ResizePaintbox(true);
}

void TKoTrafficMeter::SetCaptions() {
  FInfo[kSender].Caption = KoxGetMessage(FLanguage, kommSenderSent) + " ";
  FInfo[kReceiver].Caption = KoxGetMessage(FLanguage, kommReceiverReceived) + " ";
  FInfo[kCamera].Caption = KoxGetMessage(FLanguage, kommCameraReceived) + " ";
}

void TKoTrafficMeter::Bind(TKind K, ITrafficSource* V) {
  ITrafficSource*& slot = FSources[K];
  // Binding the same source again keeps its chart and totals; any other value, null included,
  // starts the panel afresh.
  if (slot == V) return;
  if (slot) {
    if (TComponent* c = slot->TrafficComponent()) RemoveFreeNotification(c);
    // Unbinding clears the source's handler: an application handler set
    // there before binding is not restored.
    slot->SetTrafficNotice(nullptr);
  }
  slot = V;
  if (V) {
    if (TComponent* c = V->TrafficComponent()) FreeNotification(c);
    // The intake runs on the source's threads: it only posts the count. The
    // meter's address is only a key for the messaging system, which drops
    // the post once the meter has unregistered.
    const TObject* key = this;
    const uint32_t msg = kMsgOf[K];
    V->SetTrafficNotice([key, msg](TObject*, Int64 Bytes, const std::string&) {
      if (KoMessages) KoMessages->PostMessage2(key, static_cast<int>(msg), static_cast<intptr_t>(Bytes), 0);
    });
  }
  const TAlphaColor color = FInfo[K].Color;
  const std::string caption = FInfo[K].Caption;
  FInfo[K].Clear();
  FInfo[K].Color = color;
  FInfo[K].Caption = caption;
  if (!FUnbound) ResizePaintbox(true);
}

void TKoTrafficMeter::Notification(TComponent* AComponent, TOperation Operation) {
  TTextControl::Notification(AComponent, Operation);
  if (Operation != opRemove) return;
  for (int k = 0; k < 3; ++k) {
    ITrafficSource* s = FSources[static_cast<size_t>(k)];
    if (s && s->TrafficComponent() == AComponent) {
      // The source is going: its handler goes with it.
      FSources[static_cast<size_t>(k)] = nullptr;
      FInfo[static_cast<size_t>(k)].Clear();
      if (!FUnbound) ResizePaintbox(false);
    }
  }
}

void TKoTrafficMeter::DoPostMessage(uint32_t uMsg, intptr_t WParam, intptr_t LParam) {
  if (KoMessages) KoMessages->PostMessage2(this, static_cast<int>(uMsg), WParam, LParam);
}

// Closes the periods that have elapsed by At and returns whether there were any. Before the first
// notice there is nothing to close.
bool TKoTrafficMeter::Advance(TKoTraficInfo& I, Int64 At) {
  if (!I.Started) return false;
  // With UpdateTime 0 and At 5100 this gives 2 periods: the first closes with its bytes, the
  // second is empty, BPS ends at 0 and UpdateTime becomes 4000, leaving 1100 ms counted towards
  // the open period.
  const Int64 periods = (At - I.UpdateTime) / PeriodMs;
  if (periods <= 0) return false;
  // One column per period that passed: the first closes with its bytes,
  // the silent ones after it are empty (and the rate falls to 0).
  const Int64 steps = std::min<Int64>(periods, TKoTraficInfo::RingSize);
  for (Int64 k = 0; k < steps; ++k) {
    // The divisor is 2 seconds times 1024 bytes: 409600 bytes in one period read as 200.
    I.BPS = static_cast<Integer>((k == 0 ? I.DataSize[static_cast<size_t>(I.ChartIndex)] : 0) / 2048);
    if (I.ChartSize < TKoTraficInfo::RingSize) ++I.ChartSize;
    // While the ring grows, the index moves to the slot just added; at 1000 slots it wraps to 0
    // and reuses the oldest, which is why the slot is zeroed before it collects bytes.
    ++I.ChartIndex;
    if (I.ChartIndex >= I.ChartSize) I.ChartIndex = 0;
    I.DataSize[static_cast<size_t>(I.ChartIndex)] = 0;
  }
  // Adds all the elapsed periods, not the capped steps, so one call catches up after a long gap.
  // Moving by whole periods instead of to At keeps the boundaries from drifting.
  I.UpdateTime += periods * PeriodMs;
  return true;
}

void TKoTrafficMeter::UpdateLine(TKind K) {
  TKoTraficInfo& I = FInfo[K];
  // Whole units only, fractions dropped: 1048576 bytes read 1024 Kb, one byte more reads 1 Mb, and
  // 3000000 read 2 Mb.
  const Int64 total = I.TotalSize;
  I.Line =
      I.Caption + std::to_string(I.BPS) + " Kb/sec, " + KoxGetMessage(FLanguage, kommTotal) + ": " +
      (total <= 1048576 ? std::to_string(total / 1024) + " Kb" : std::to_string(total / 1048576) + " Mb");
}

void TKoTrafficMeter::ProcData(TKind K, Int64 Bytes) {
  TKoTraficInfo& I = FInfo[K];
  if (!FSources[K]) return;  // a late post for a source that is gone
  const Int64 now = Now();
  bool newPeriod = false;
  if (!I.Started) {
    I.Started = true;
    I.UpdateTime = now;
    I.ChartSize = 1;
    I.ChartIndex = 0;
    I.DataSize[0] = 0;
    newPeriod = true;
  } else {
    // Must come before the slot is chosen below, because Advance moves ChartIndex; otherwise the
    // new bytes would be added to a period that is already over.
    newPeriod = Advance(I, now);
  }
  Int64& slot = I.DataSize[static_cast<size_t>(I.ChartIndex)];
  slot += Bytes;
  if (slot > I.MaxDataSize) I.MaxDataSize = slot;
  I.TotalSize += Bytes;
  UpdateLine(K);
  if (newPeriod) Repaint();
}

void TKoTrafficMeter::UpdatePeriods() {
  const Int64 now = Now();
  bool any = false;
  for (int k = 0; k < 3; ++k) {
    if (!FSources[static_cast<size_t>(k)]) continue;
    if (Advance(FInfo[static_cast<size_t>(k)], now)) {
      UpdateLine(static_cast<TKind>(k));
      any = true;
    }
  }
  if (any) Repaint();
}

void TKoTrafficMeter::Resize() {
  TTextControl::Resize();
  ResizePaintbox(false);
}

void TKoTrafficMeter::ResizePaintbox(bool) {
  if (IsDestroying()) return;
  // Text lines in the order sender, receiver, camera, then the charts of
  // the bound sources stacked below them, sharing the rest of the height.
  const Single lineHeight = RoundS(Font()->Size() * 1.5);
  Single y = 3;
  for (int k = 0; k < 3; ++k) {
    TKoTraficInfo& I = FInfo[static_cast<size_t>(k)];
    I.Visible = FSources[static_cast<size_t>(k)] != nullptr;
    if (!I.Visible) {
      I.LabelRect = TRectF(1, 1, 2, 2);
      I.ChartRect = TRectF(1, 1, 2, 2);
      continue;
    }
    I.LabelRect = TRectF(5, y, Width(), y + lineHeight);
    y = RoundS(y + lineHeight + 3);
  }
  FPanelRect = TRectF(0, 0, Width(), y);
  int n = 0;
  for (const auto& I : FInfo) n += I.Visible ? 1 : 0;
  if (n > 0) {
    // Integer division may leave a remainder, which the last chart takes by ending at Height().
    // With height 300, font size 12 and two sources, the text ends at 45 and the charts run from
    // 45 to 172 and from 172 to 300.
    const Single each = static_cast<Single>(static_cast<int>(RoundS(Height() - FPanelRect.Height())) / n);
    Single top = FPanelRect.Bottom;
    int seen = 0;
    for (auto& I : FInfo) {
      if (!I.Visible) continue;
      ++seen;
      const Single bottom = seen == n ? Height() : top + each;
      I.ChartRect = TRectF(0, top, FPanelRect.Width(), bottom);
      top = bottom;
    }
  }
  Repaint();
}

void TKoTrafficMeter::Paint() {
  TCanvas* c = Canvas();
  if (!c) return;
  KoxSetBrushColor(c, FColor);
  KoxFillRect(c, LocalRect());
  for (int k = 0; k < 3; ++k) {
    const TKoTraficInfo& I = FInfo[static_cast<size_t>(k)];
    if (!I.Visible) continue;
    if (!I.Line.empty()) {
      KoxSetFont(c, Font(), I.Color);
      KoxDrawText(c, I.LabelRect, I.Line, true);
    }
    PaintChart(static_cast<TKind>(k));
  }
}

void TKoTrafficMeter::PaintChart(TKind K) {
  TCanvas* c = Canvas();
  const TKoTraficInfo& I = FInfo[K];
  const TRectF r = I.ChartRect;
  KoxSetBrushColor(c, kChartBack);
  KoxFillRect(c, r);
  KoxSetPenStyle(c, kompsSolid);
  KoxSetPenColor(c, 0xFFFFFFFF);
  KoxSetPenThickness(c, 2);
  KoxDrawLine(c, r.Left, r.Bottom - 3, r.Right, r.Bottom - 3);
  KoxSetPenColor(c, I.Color);
  KoxSetPenThickness(c, 1);
  // Columns are one pixel wide and drawn from the right edge leftwards, starting with the period
  // still open. A chart narrower than the ring shows only the newest periods.
  Single x = RoundS(r.Right - r.Left - 1);
  // The tallest bar possible. In a chart 106 high this is 100, so 30000 bytes against a maximum of
  // 60000 draw a bar of 50.
  const Int64 scale = static_cast<Int64>(RoundS(r.Bottom - r.Top - 4 - 2));
  Integer i = I.ChartIndex;
  for (Integer n = 0; n < I.ChartSize && x >= 0; ++n) {
    const Int64 v = I.DataSize[static_cast<size_t>(i)];
    if (v != 0 && I.MaxDataSize > 0) {
      // 64-bit: a period of many megabytes times the height stays exact.
      const double top = r.Bottom - 4 - static_cast<double>(v * scale / I.MaxDataSize);
      KoxDrawLine(c, r.Left + x + 0.5f, RoundS(top), r.Left + x + 0.5f, r.Bottom - 4);
    }
    x -= 1;
    --i;
    if (i < 0) i = I.ChartSize - 1;
  }
}

}  // namespace kelvora
