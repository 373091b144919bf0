// The camera's pan/tilt moves and picture settings: the held-direction flags,
// the move timer, the end handler of move commands, the flip bits and the
// picture settings of each device type.
//
// Everything here runs on the main thread (the move timer and the command
// end handlers too), so the move flags need no lock; the stored picture
// settings are atomics because the control layer stores them from worker
// threads.
#include <algorithm>
#include <climits>
#include <cmath>

#include "camera/fmxZkoCamControl.h"
#include "camera/fmxZkoCamera.h"
#include "fmx/Forms.h"
#include "rtl/Mutex.h"

namespace kelvora {

namespace {

// Indexed by direction, so the order must follow TKoCamMovementEx: entry 0 has no move command,
// then come the two patrols, the four single directions and the four diagonals. CommandOf and
// MoveOf both read this one table, so the two mappings cannot drift apart.
constexpr TKoCamCommand kMoveCommand[] = {
    kocmdNone,     kocmdMoveHPatrol, kocmdMoveVPatrol, kocmdMoveLeft,     kocmdMoveUp,        kocmdMoveRight,
    kocmdMoveDown, kocmdMoveLeftUp,  kocmdMoveRightUp, kocmdMoveLeftDown, kocmdMoveRightDown,
};
// Stops the build when a direction is added without its command: the table has 11 entries, so
// kodDownRight must be 10. Two swapped entries would still pass.
static_assert(std::size(kMoveCommand) == kodDownRight + 1);

TKoCamCommand CommandOf(TKoCamMovementEx Direction) { return kMoveCommand[Direction]; }

// Searches the table backwards from command to direction. kocmdNone finds entry 0, and a command
// outside the table comes back as kodLeft, so the answer only counts for a real move command;
// ThreadCallMoveDone tests for kocmdNone itself.
TKoCamMovementEx MoveOf(TKoCamCommand Command) {
  for (int d = 0; d <= kodDownRight; ++d)
    if (kMoveCommand[d] == Command) return static_cast<TKoCamMovementEx>(d);
  return kodLeft;
}

// Simple directions are the ones with an entry of their own in FMoveFlags. A diagonal has none and
// is tracked as its horizontal and vertical parts, so test with this before indexing the flags.
bool IsSimple(TKoCamMovementEx D) { return D >= kodHPatrol && D <= kodDown; }
bool IsDiagonal(TKoCamMovementEx D) { return D >= kodUpLeft; }

// The horizontal and vertical components of a diagonal.
void DiagonalParts(TKoCamMovementEx D, TKoCamMovementEx& H, TKoCamMovementEx& V) {
  // Only meaningful for a diagonal: any other direction would fall through to kodRight and
  // kodDown. The callers therefore check IsDiagonal first. Example: kodDownLeft gives H = kodLeft
  // and V = kodDown.
  H = D == kodUpLeft || D == kodDownLeft ? kodLeft : kodRight;
  V = D == kodUpLeft || D == kodUpRight ? kodUp : kodDown;
}

constexpr TKoCamMovementEx kFour[] = {kodLeft, kodUp, kodRight, kodDown};

}  // namespace

// ---- set-up ----

void TKoCamera::InitMoveBlock() {
  // At design time no timer exists and FMoveTicks is not filled here, which is one reason its
  // functions are tested before they are called.
  if (ComponentState().Contains(csDesigning)) return;
  // The timer has no owner, so FMoveTimer alone frees it, through Free rather than a plain delete.
  FMoveTimer = std::unique_ptr<TTimer, void (*)(TTimer*)>(new TTimer(nullptr), [](TTimer* T) { T->Free(); });
  FMoveTimer->SetEnabled(false);
  FMoveTimer->SetInterval(100);
  FMoveTimer->OnTimer = [this](TObject* Sender) { DoTimerMove(Sender); };
  TTimer* timer = FMoveTimer.get();
  // The move code starts, stops and queries the timer through these two functions, so
  // SetMoveTickSource can put another source in its place. They hold a raw pointer and must not be
  // called once FMoveTimer is reset.
  FMoveTicks = {[timer](bool On) { timer->SetEnabled(On); }, [timer] { return timer->Enabled(); }};
}

void TKoCamera::ShutdownMoveBlock() {
  // Goes before the timer because its functions point at it. From here on MoveTimerEnabled answers
  // false and EnableTimerMove does nothing.
  FMoveTicks = {};
  FMoveTimer.reset();  // no tick runs while the rest goes
  SetCameraControl(nullptr);
  FQueuedStops.clear();
}

void TKoCamera::SetMoveTickSource(TKoTickSource Source) {
  // The built-in timer is stopped while it can still be reached: after the swap DisableTimerMove
  // only talks to the new source and would leave the old one ticking.
  if (FMoveTimer) FMoveTimer->SetEnabled(false);
  FMoveTicks = std::move(Source);
}

bool TKoCamera::MoveTimerEnabled() const { return FMoveTicks.Enabled && FMoveTicks.Enabled(); }

TKoCamera::TKoMoveFlags TKoCamera::MoveFlags(TKoCamMovementEx Direction) const {
  // A diagonal or kodHome gets default flags instead of an index outside the tracked entries.
  return IsSimple(Direction) ? FMoveFlags[Direction] : TKoMoveFlags{};
}

// ---- the arrow pad link ----

void TKoCamera::SetCameraControl(TKoCamControl* Value) {
  // Setting the same pad again must not register the camera twice.
  if (FCameraControl == Value) return;
  if (TKoCamControl* old = FCameraControl) {
    // Both fields are cleared before the old pad is told, so a call back into this setter with
    // nullptr during UnRegisterCamera returns at once.
    FCameraControl = nullptr;
    FCameraControlComponent = nullptr;
    old->UnRegisterCamera(this);
    old->RemoveFreeNotification(this);
  }
  FCameraControl = Value;
  // The same pad kept as a plain TComponent, so Notification can compare addresses without
  // converting a pad that is half destroyed.
  FCameraControlComponent = Value;
  if (Value) {
    // Asks for the opRemove notice that makes Notification drop the pointer when the pad is freed
    // before the camera.
    Value->FreeNotification(this);
    Value->RegisterCamera(this);
  }
}

void TKoCamera::SetCtrlDoneControlEvent(TKoCamControl* Pad, TKoCamDoneEvent Event) {
  // The pad is only remembered together with a handler. Event has to be tested here, before the
  // move below leaves it in an unspecified state.
  FCtrlDonePad = Event ? Pad : nullptr;
  FCtrlDonePadComponent = FCtrlDonePad;
  FCtrlDoneControlEvent = std::move(Event);
}

void TKoCamera::Notification(TComponent* AComponent, TOperation Operation) {
  // The base class sees every notice first; the checks below only handle objects this camera
  // points to.
  TKoVideoSource::Notification(AComponent, Operation);
  if (Operation != opRemove || !AComponent) return;
  // Compared as components: the pad may be past its own destructor body.
  if (AComponent == FCameraControlComponent) {
    FCameraControl = nullptr;
    FCameraControlComponent = nullptr;
  }
  if (AComponent == FCtrlDonePadComponent) {
    FCtrlDonePad = nullptr;
    FCtrlDonePadComponent = nullptr;
    // The handler belongs to the pad that is going away, so it must go with it, or the next
    // finished move would call into a dead object.
    FCtrlDoneControlEvent = nullptr;
  }
  if (FDesktopForm && AComponent == static_cast<TComponent*>(FDesktopForm)) {
    FDesktopForm = nullptr;
    // The desktop producer holds the form as well, so it has to let go at the same moment.
    if (FDesktop) FDesktop->SetForm(nullptr);
  }
}

// ---- directions ----

TKoCamMovementEx TKoCamera::GetRealDirection(TKoCamMovementEx D) const {
  // Turns the direction the user sees into the one the camera must drive when its picture is
  // flipped. Bit 2 swaps left and right, bit 1 swaps up and down. With both set, kodUpLeft first
  // becomes kodUpRight and then kodDownRight. Patrols and kodHome pass unchanged. The value is
  // read once so both tests see the same bits.
  const Integer flip = FFlip.load();
  if (flip & 2) {
    switch (D) {
      case kodLeft:
        D = kodRight;
        break;
      case kodRight:
        D = kodLeft;
        break;
      case kodUpLeft:
        D = kodUpRight;
        break;
      case kodUpRight:
        D = kodUpLeft;
        break;
      case kodDownLeft:
        D = kodDownRight;
        break;
      case kodDownRight:
        D = kodDownLeft;
        break;
      default:
        break;
    }
  }
  if (flip & 1) {
    switch (D) {
      case kodUp:
        D = kodDown;
        break;
      case kodDown:
        D = kodUp;
        break;
      case kodUpLeft:
        D = kodDownLeft;
        break;
      case kodDownLeft:
        D = kodUpLeft;
        break;
      case kodUpRight:
        D = kodDownRight;
        break;
      case kodDownRight:
        D = kodUpRight;
        break;
      default:
        break;
    }
  }
  return D;
}

bool TKoCamera::GetMoveDirection(TKoCamMovementEx& Direction) const {
  // Works out one direction from the four held flags; patrols do not count.
  const bool l = FMoveFlags[kodLeft].Held, u = FMoveFlags[kodUp].Held;
  const bool r = FMoveFlags[kodRight].Held, d = FMoveFlags[kodDown].Held;
  // Pairs are tested before single directions, otherwise up and left together would move only up.
  // Up wins over down and left over right: with all four held the result is kodUpLeft. When
  // nothing is held, Direction is left untouched and the caller must not read it.
  if (u && l)
    Direction = kodUpLeft;
  else if (u && r)
    Direction = kodUpRight;
  else if (d && l)
    Direction = kodDownLeft;
  else if (d && r)
    Direction = kodDownRight;
  else if (u)
    Direction = kodUp;
  else if (d)
    Direction = kodDown;
  else if (l)
    Direction = kodLeft;
  else if (r)
    Direction = kodRight;
  else
    return false;
  return true;
}

bool TKoCamera::InitMovement(TKoCamMovementEx Direction, bool IsCommand) {
  // Home has no flags to track, so nothing can refuse it here.
  if (Direction == kodHome) return true;
  // A simple direction fills both slots, so the loops below treat it twice with the same result; a
  // diagonal replaces them with its two parts.
  TKoCamMovementEx parts[2] = {Direction, Direction};
  if (IsDiagonal(Direction)) DiagonalParts(Direction, parts[0], parts[1]);
  // All parts are checked before any is changed, so a refused diagonal does not leave one half
  // marked. A pending stop refuses every move; a running command refuses only another command,
  // since web camera moves pass IsCommand as false.
  for (TKoCamMovementEx p : parts)
    if ((IsCommand && FMoveFlags[p].Executing) || FMoveFlags[p].StopPending) return false;
  for (TKoCamMovementEx p : parts) {
    // Executing is set only for moves that run as a command, because ThreadCallMoveDone is what
    // clears it again.
    FMoveFlags[p].Executing = IsCommand;
    FMoveFlags[p].StopPending = false;
    FMoveFlags[p].Held = true;
  }
  return true;
}

// ---- moves ----

bool TKoCamera::Move(TKoCamMovementEx Direction) {
  switch (FDeviceType.load()) {
    case kodtIPCamera:
      return MoveIPCamera(Direction);
    case kodtWebCamera: {
      if (!FWebCam || !InitMovement(Direction, false) || !FWebCam->Move(Direction)) return false;
      // Directions below kodLeft, the patrols and home, are sent once; the others are repeated by
      // the timer while they stay held.
      if (Direction >= kodLeft) EnableTimerMove();
      return true;
    }
    default:
      return false;
  }
}

bool TKoCamera::MoveIPCamera(TKoCamMovementEx Direction) {
  // One command at a time: while another runs, the move is refused without touching the flags. A
  // timer tick can send it again later if the direction is held.
  if (AreCommandsLocked()) return false;
  // Asked before the command takes the lock: the control layer answers
  // nothing while it is held.
  const bool timer = TKoIPCameraAPI::NeedsMoveTimer(this, Direction);
  bool result = false;
  if (InitMovement(Direction, true)) {
    std::string url1, url2;
    // The URLs are built for the flipped direction, while flags and command keep the direction the
    // user asked for, so the end handler finds the right flags. Two URLs mean the move takes two
    // requests.
    TKoIPCameraAPI::GetMoveURLs(this, GetRealDirection(Direction), url1, url2);
    const TNotifyEvent done = [this](TObject* Sender) { ThreadCallMoveDone(Sender); };
    if (!url2.empty())
      result = MultiExecute2(url1, url2, CommandOf(Direction), done);
    else if (!url1.empty())
      result = MultiExecute(url1, CommandOf(Direction), done);
    // Home is left out because InitMovement set no flags for it.
    if (!result && Direction != kodHome) {
      // Nothing runs for it (no URL, or refused): a direction left marked as
      // executing would refuse every later move and stop.
      TKoCamMovementEx parts[2] = {Direction, Direction};
      if (IsDiagonal(Direction)) DiagonalParts(Direction, parts[0], parts[1]);
      for (TKoCamMovementEx p : parts) FMoveFlags[p].Executing = false;
    }
  }
  // Started even when the send was refused: Held is still set after a refusal below InitMovement,
  // so the next free tick tries again.
  if (timer) EnableTimerMove();
  return result;
}

bool TKoCamera::MoveStop(TKoCamMovementEx Direction) {
  // Diagonals have no flags of their own; stop their two parts instead.
  if (!IsSimple(Direction)) return false;
  switch (FDeviceType.load()) {
    case kodtIPCamera:
      return StopMoveIPCamera(Direction);
    case kodtWebCamera: {
      TKoMoveFlags& f = FMoveFlags[Direction];
      // Held alone is enough to let the stop through, even when Stopped is still set from an
      // earlier one.
      if (!(f.Stopped || f.StopPending) || f.Held) {
        f.Held = false;
        f.StopPending = false;
        f.Stopped = true;
        // Another held direction keeps the timer repeating it.
        TKoCamMovementEx held;
        // Held was cleared above, so this asks only about the other directions. DisableTimerMove
        // resets every flag and may run only when none is left.
        if (!GetMoveDirection(held)) DisableTimerMove();
      }
      return false;
    }
    default:
      return false;
  }
}

bool TKoCamera::StopMoveIPCamera(TKoCamMovementEx Direction) {
  TKoMoveFlags& f = FMoveFlags[Direction];
  // A stop already sent or already waiting is not sent twice. Stopped is cleared again in
  // ThreadCallMoveDone.
  if (f.Stopped || f.StopPending) return false;
  if (f.Executing) {
    // The move itself is still running, so the stop is only noted; ThreadCallMoveDone sends it
    // after a successful end. In kosmWait mode the call also waits for the command thread here.
    f.StopPending = true;
    if (CommandMode() == kosmWait && FCommands.CommandThread()) return WaitThreadExecute();
    return true;
  }
  if (AreCommandsLocked()) {
    // A command of ours runs: the stop goes out from its end, in order.
    const bool queued = std::find(FQueuedStops.begin(), FQueuedStops.end(), Direction) != FQueuedStops.end();
    // Only a held direction is worth a stop, and each one waits in the queue at most once. Without
    // a command thread the stop is not queued here.
    if (!f.Held || queued || !FCommands.CommandThread()) return false;
    FQueuedStops.push_back(Direction);
    return true;
  }
  if (!f.Held) return false;
  // Held goes first, so the timer no longer repeats this direction and the GetMoveDirection call
  // below does not count it.
  f.Held = false;
  f.StopPending = false;
  f.Stopped = true;
  bool result = false;
  // Asked before MultiExecute, since the control layer gives no answer while a command holds the
  // lock.
  const bool timer = TKoIPCameraAPI::NeedsMoveTimer(this, Direction);
  const std::string url = TKoIPCameraAPI::GetStopURL(this, GetRealDirection(Direction));
  if (!url.empty())
    result = MultiExecute(url, CommandOf(Direction), [this](TObject* Sender) { ThreadCallMoveDone(Sender); });
  if (timer) {
    // The timer repeats what stays held; it goes only with the last one.
    TKoCamMovementEx held;
    if (!GetMoveDirection(held)) DisableTimerMove();
  }
  return result;
}

bool TKoCamera::MoveStop() {
  if (AreCommandsLocked()) return false;
  // Marks all four as held so that StopMoveIPCamera does not skip any as idle. For an IP camera
  // the first stop that is sent can take the lock; the later ones then wait in FQueuedStops and go
  // out one by one.
  for (TKoCamMovementEx d : kFour) FMoveFlags[d].Held = true;
  FMoveFlags[kodHPatrol].Held = FMoveFlags[kodVPatrol].Held = false;
  for (TKoCamMovementEx d : kFour) MoveStop(d);
  return true;
}

void TKoCamera::SendQueuedStop() {
  // Sends at most one stop per call, because the command it starts takes the lock again; the end
  // of that command comes back here for the next.
  if (FQueuedStops.empty() || AreCommandsLocked() || FDestroying.load()) return;
  const TKoCamMovementEx d = FQueuedStops.front();
  // Removed before it is sent: the stop may reach DisableTimerMove, which clears the whole queue.
  FQueuedStops.erase(FQueuedStops.begin());
  StopMoveIPCamera(d);
}

bool TKoCamera::CanMove(TKoCamMovementEx Direction) {
  // Needs a playing picture and the move method among those the user may use; a web camera is then
  // asked about the direction itself.
  if (!IsVideoPlaying() || !GetAccessibleCamMethods().Contains(kocm_Move)) return false;
  if (FDeviceType.load() == kodtWebCamera) return FWebCam && FWebCam->CanMove(Direction);
  return true;
}

// ---- the move timer ----

void TKoCamera::EnableTimerMove() {
  const TKoDeviceType type = FDeviceType.load();
  // Every repeated move comes through here, so a source that already runs is left alone.
  if (!FMoveTicks.SetEnabled || MoveTimerEnabled()) return;
  if (type == kodtIPCamera || type == kodtWebCamera) FMoveTicks.SetEnabled(true);
}

void TKoCamera::DisableTimerMove() {
  if (FMoveTicks.SetEnabled) FMoveTicks.SetEnabled(false);
  // Resets the patrols and the four single directions together, and with the queue below leaves
  // nothing waiting. Callers make sure no other direction is still held.
  for (int d = kodHPatrol; d <= kodDown; ++d) FMoveFlags[d] = {false, false, true, false};
  FQueuedStops.clear();
}

void TKoCamera::DoTimerMove(TObject*) {
  const TKoDeviceType type = FDeviceType.load();
  // A tick during a running command is dropped, not saved up; the next one looks at the held flags
  // afresh.
  if (AreCommandsLocked() || (type != kodtIPCamera && type != kodtWebCamera)) return;
  TKoCamMovementEx d;
  // The direction is worked out on every tick, so releasing up while left stays held turns
  // kodUpLeft into kodLeft without a new call to Move.
  if (GetMoveDirection(d)) Move(d);
}

// ---- end of a move command ----

void TKoCamera::ThreadCallMoveDone(TObject* Sender) {
  // The command infrastructure has cleared the slot and unlocked already.
  auto* thread = dynamic_cast<TKoCamCommandThread*>(Sender);
  // A sender that is not a command thread, null included, is ignored, and so is an end that
  // arrives while the camera is being destroyed.
  if (!thread || FDestroying.load()) return;
  const bool ok = thread->Result();
  const TKoCamCommand cmd = thread->Command();
  // Listeners get 0 for success and 1 for failure.
  const Integer status = ok ? 0 : 1;
  if (OnMoved) OnMoved(this, status);
  if (FCtrlDoneControlEvent) {
    // The copy keeps the function alive during the call even when FCtrlDoneControlEvent is cleared
    // inside it.
    const TKoCamDoneEvent hook = FCtrlDoneControlEvent;  // the pad may unregister inside
    hook(this, status);
  }
  ForEachConsumer([this, status](IKoCamViewer* V) { V->ViewerDoneControl(this, status); },
                  [this, status](IKoCamSender* S) { S->SenderDoneControl(this, status); });
  const TKoCamMovementEx move = MoveOf(cmd);
  // Home runs under kocmdNone and has no flags to settle, so only the notices above and the queue
  // below apply to it.
  if (cmd != kocmdNone && IsSimple(move)) {
    // Must be cleared before MoveStop: with Executing still set, StopMoveIPCamera would only note
    // the stop again and send nothing.
    FMoveFlags[move].Executing = false;
    if (ok && FMoveFlags[move].StopPending) {
      FMoveFlags[move].StopPending = false;
      MoveStop(move);
    }
    // Set back last, since the MoveStop above may have set it; this lets a later press and release
    // send its own stop.
    FMoveFlags[move].Stopped = false;
  } else if (cmd != kocmdNone && IsDiagonal(move)) {
    TKoCamMovementEx h, v;
    DiagonalParts(move, h, v);
    // One command drove both parts, so both are released before either stop goes out. If both
    // stops are pending, the first can take the lock and the second then joins the queue.
    FMoveFlags[h].Executing = false;
    FMoveFlags[v].Executing = false;
    for (TKoCamMovementEx p : {h, v}) {
      if (ok && FMoveFlags[p].StopPending) {
        FMoveFlags[p].StopPending = false;
        MoveStop(p);
      }
      FMoveFlags[p].Stopped = false;
    }
  }
  // Runs last, so a stop noted on this very move goes before those queued behind it.
  SendQueuedStop();
}

// ---- flip ----

bool TKoCamera::SetFlipHorizontallyFlipVertically(bool FlipHorizontally, bool FlipVertically) {
  // Bit 2 is the horizontal flip and bit 1 the vertical one, as GetRealDirection reads them. Both
  // true gives 2 | 1 = 3; with 3 stored, false and true gives 3 & ~2 = 1.
  Integer bits = FlipHorizontally ? 2 : (FFlip.load() & ~2);
  bits = FlipVertically ? (bits | 1) : (bits & ~1);
  bool ok = false;
  switch (FDeviceType.load()) {
    case kodtIPCamera: {
      std::string reply;
      ok = TKoIPCameraAPI::CallMethod(this, kocm_Flip, std::to_string(bits), reply);
      break;
    }
    case kodtDesktop:
    case kodtUserData:
      if (TKoCustomBase* p = TimedProducer())
        ok = p->SetFlipHorizontallyFlipVertically(FlipHorizontally, FlipVertically);
      break;
    case kodtFile:
      ok = FPlayer && FPlayer->SetFlipHorizontallyFlipVertically(FlipHorizontally, FlipVertically);
      break;
    case kodtRTSP:
    case kodtHTTP:
      ok = FGstreamer && FGstreamer->SetFlipHorizontallyFlipVertically(FlipHorizontally, FlipVertically);
      break;
    default:
      break;
  }
  // FFlip follows only after the device accepted the change; otherwise moves would be mirrored
  // against a picture that never flipped.
  if (ok)
    FFlip = bits;
  else
    EndApplyProperties(false);
  return ok;
}

// ---- picture settings ----

bool TKoCamera::SendPictureSetting(TKoCamProperty Prop, TKoCamCommand Cmd, Integer Value) {
  // True means a URL existed and the command was accepted for running, not that the camera has
  // already answered.
  const std::string url = TKoIPCameraAPI::SetPropURL(this, Prop, std::to_string(Value));
  return !url.empty() && MultiExecuteVideoProperty(url, Cmd);
}

void TKoCamera::SetPicture(TKoCamProperty Prop, TKoCamCommand Cmd, Integer Value, std::atomic<Integer>& Field,
                           TKoColorControlProperty WebControl) {
  // While a form is designed or loaded, nothing is sent and the value is not stored.
  if (ComponentState().Contains(csDesigning) || ComponentState().Contains(csLoading)) return;
  switch (FDeviceType.load()) {
    case kodtIPCamera:
      // Without a host there is no camera to ask: nothing changes.
      if (CameraHost().empty()) return;
      // Field is the value the getters return for an IP camera, so it changes only when the
      // command was taken. The other device types keep their own value and leave Field alone.
      if (SendPictureSetting(Prop, Cmd, Value))
        Field = Value;
      else
        EndApplyProperties(false);
      return;
    case kodtWebCamera:
      if (FWebCam) FWebCam->SetColorControlProperty(WebControl, Value);
      return;
    case kodtDesktop:
    case kodtUserData:
      if (TKoCustomBase* p = TimedProducer()) {
        // Producers know brightness and contrast only; the other controls are passed over
        // silently, here and for the player below.
        if (WebControl == koccpBrightness) p->SetBrightness(Value);
        if (WebControl == koccpContrast) p->SetContrast(Value);
      }
      return;
    case kodtFile:
      if (!FPlayer) return;
      if (WebControl == koccpBrightness) FPlayer->SetBrightness(Value);
      if (WebControl == koccpContrast) FPlayer->SetContrast(Value);
      return;
    case kodtRTSP:
    case kodtHTTP:
      // The GStreamer engine takes brightness, contrast and sharpness only.
      if (!FGstreamer) return;
      if (WebControl == koccpBrightness) FGstreamer->SetBrightness(Value);
      if (WebControl == koccpContrast) FGstreamer->SetContrast(Value);
      if (WebControl == koccpSharpness) FGstreamer->SetSharpness(Value);
      return;
    default:
      return;
  }
}

void TKoCamera::SetVideoResolution(TKoVideoResolution Value) {
  if (ComponentState().Contains(csDesigning) || ComponentState().Contains(csLoading)) {
    // Unlike the picture values, the resolution is kept while designing or loading, so it survives
    // until a device can take it.
    FVideoResolution = Value;
    return;
  }
  switch (FDeviceType.load()) {
    case kodtIPCamera:
      if (CameraHost().empty()) {
        // Without a host the choice is only remembered, where SetPicture would drop it.
        FVideoResolution = Value;
      } else if (SendPictureSetting(kocp_VideoResolution, kocmdVideoResolution, Value)) {
        FVideoResolution = Value;
      } else {
        EndApplyProperties(false);
      }
      return;
    case kodtWebCamera:
      if (!FWebCam) return;
      FWebCam->SetVideoResolution(Value);
      // Read back, because the web camera may not take the requested resolution; the stored value
      // only follows a match.
      if (FWebCam->VideoResolution() == Value) FVideoResolution = Value;
      return;
    case kodtDesktop:
    case kodtFile:
    case kodtUserData:
      // The producer changes its frames; the camera's own value stays.
      if (FPlayer) FPlayer->SetVideoResolution(Value);
      if (TKoCustomBase* p = TimedProducer()) p->SetVideoResolution(Value);
      EndApplyProperties(false);
      return;
    default:
      EndApplyProperties(false);
      return;
  }
}

void TKoCamera::SetQuality(TKoQualityType) {
  // Only a camera's own reply sets the quality (DoSetQuality).
  EndApplyProperties(false);
}

void TKoCamera::SetFocusType(TKoCamFocus Value) {
  if (ComponentState().Contains(csDesigning) || ComponentState().Contains(csLoading)) return;
  if (FDeviceType.load() == kodtIPCamera && !CameraHost().empty() &&
      SendPictureSetting(kocp_FocusType, kocmdFocusType, Value)) {
    FFocusType = Value;
    return;
  }
  // An IP camera without a host stays silent; every other case that gets this far is reported as
  // failed.
  if (FDeviceType.load() == kodtIPCamera && CameraHost().empty()) return;
  EndApplyProperties(false);
}

Integer TKoCamera::GetFocusDistance() {
  // The stored value speaks for an IP camera, the device itself for a web camera; other types have
  // no focus and give 0.
  switch (FDeviceType.load()) {
    case kodtIPCamera:
      return FFocusDistance.load();
    case kodtWebCamera:
      return FWebCam ? FWebCam->GetFocusDistance() : 0;
    default:
      return 0;
  }
}

void TKoCamera::SetFocusDistance(Integer Value) {
  if (ComponentState().Contains(csDesigning) || ComponentState().Contains(csLoading)) return;
  switch (FDeviceType.load()) {
    case kodtIPCamera:
      if (CameraHost().empty()) return;
      if (SendPictureSetting(kocp_FocusDist, kocmdFocusDist, Value))
        FFocusDistance = Value;
      else
        EndApplyProperties(false);
      return;
    case kodtWebCamera:
      if (FWebCam) FWebCam->SetFocusDistance(Value);
      EndApplyProperties(false);
      return;
    default:
      EndApplyProperties(false);
      return;
  }
}

void TKoCamera::SetVideoMode(TKoVideoMode Value) {
  if (ComponentState().Contains(csDesigning) || ComponentState().Contains(csLoading)) return;
  if (FDeviceType.load() != kodtIPCamera || CameraHost().empty()) return;
  const std::string url = TKoIPCameraAPI::SetPropURL(this, kocp_VideoMode, std::to_string(Value));
  // Sent without an end handler and without a failure report; the stored mode simply stays as it
  // was if the request is refused.
  if (!url.empty() && MultiExecute(url, kocmdNone, nullptr)) FVideoMode = Value;
}

void TKoCamera::SetBrightness(Integer Value) {
  // The five setters share SetPicture and differ in the property, the command, the stored field
  // and the control. Those four must match, or one setting would be sent and another one stored.
  SetPicture(kocp_Brightness, kocmdBrightness, Value, FBrightness, koccpBrightness);
}
void TKoCamera::SetContrast(Integer Value) {
  SetPicture(kocp_Contrast, kocmdContrast, Value, FContrast, koccpContrast);
}
void TKoCamera::SetSaturation(Integer Value) {
  SetPicture(kocp_Saturation, kocmdSaturation, Value, FSaturation, koccpSaturation);
}
void TKoCamera::SetHue(Integer Value) { SetPicture(kocp_Hue, kocmdHue, Value, FHue, koccpHue); }
void TKoCamera::SetSharpness(Integer Value) {
  SetPicture(kocp_Sharpness, kocmdSharpness, Value, FSharpness, koccpSharpness);
}

namespace {

// The getter column of the picture table: the stored value for an IP camera,
// the web camera's control, the producer's or the GStreamer engine's value
// where it has one.
template <class ProducerGet, class EngineGet>
Integer PictureValue(TKoDeviceType Type, Integer Stored, IKoWebCam* WebCam, TKoColorControlProperty Control,
                     ProducerGet FromProducer, TKoxGstreamer* Engine, EngineGet FromEngine) {
  // The two callables run only for the device types that need them, so a getter never touches a
  // producer or engine that does not belong to the current type.
  switch (Type) {
    case kodtIPCamera:
      return Stored;
    case kodtWebCamera:
      return WebCam ? WebCam->GetColorControlProperty(Control) : 0;
    case kodtDesktop:
    case kodtFile:
    case kodtUserData:
      return FromProducer();
    case kodtRTSP:
    case kodtHTTP:
      return Engine ? FromEngine(Engine) : 0;
    default:
      return 0;
  }
}

Integer NoEngineValue(TKoxGstreamer*) { return 0; }

}  // namespace

Integer TKoCamera::GetBrightness() {
  return PictureValue(
      FDeviceType.load(), FBrightness.load(), FWebCam, koccpBrightness,
      [this] {
        // A timed producer goes before the file player; with neither the answer is 0.
        if (TKoCustomBase* p = TimedProducer()) return p->Brightness();
        return FPlayer ? FPlayer->Brightness() : 0;
      },
      FGstreamer, [](TKoxGstreamer* G) { return G->Brightness(); });
}
Integer TKoCamera::GetContrast() {
  return PictureValue(
      FDeviceType.load(), FContrast.load(), FWebCam, koccpContrast,
      [this] {
        if (TKoCustomBase* p = TimedProducer()) return p->Contrast();
        return FPlayer ? FPlayer->Contrast() : 0;
      },
      FGstreamer, [](TKoxGstreamer* G) { return G->Contrast(); });
}
Integer TKoCamera::GetSaturation() {
  return PictureValue(
      FDeviceType.load(), FSaturation.load(), FWebCam, koccpSaturation, [] { return 0; }, FGstreamer,
      NoEngineValue);
}
Integer TKoCamera::GetHue() {
  return PictureValue(
      FDeviceType.load(), FHue.load(), FWebCam, koccpHue, [] { return 0; }, FGstreamer, NoEngineValue);
}
Integer TKoCamera::GetSharpness() {
  return PictureValue(
      FDeviceType.load(), FSharpness.load(), FWebCam, koccpSharpness, [] { return 0; }, FGstreamer,
      [](TKoxGstreamer* G) {
        // Bounded first: a value out of Integer's range would not convert.
        const Double v = std::clamp<Double>(G->Sharpness(), INT32_MIN, INT32_MAX);
        // Rounds to the nearest whole number; in the default rounding mode halves go to the even
        // side, so 2.5 gives 2 and 3.5 gives 4.
        return Integer(std::nearbyint(v));
      });
}

Integer TKoCamera::GetBitrate() {
  // The cap matters from 2097152 kilobits on: times 1024 that is 2147483648, one more than an
  // Integer holds, so 2147483647 is returned.
  switch (FDeviceType.load()) {
    case kodtIPCamera:
      return FParameters->Decoder()->Bitrate();
    case kodtRTSP:
    case kodtHTTP:
      // The engine counts kilobits of 1024 bits; its own setter is not
      // bounded, so the product is capped rather than overflowed.
      return FGstreamer ? Integer(std::clamp<Int64>(Int64(FGstreamer->KBitrate()) * 1024, 0, INT32_MAX)) : 0;
    default:
      return 0;
  }
}

void TKoCamera::SetBitrate(Integer Value) {
  // Negative rates count as 0.
  Value = std::max<Integer>(Value, 0);
  switch (FDeviceType.load()) {
    case kodtIPCamera:
      FParameters->Decoder()->SetBitrate(Value);
      break;
    case kodtRTSP:
    case kodtHTTP:
      // The division drops the remainder, so a value may read back smaller: 500000 becomes 488,
      // which GetBitrate returns as 499712. Anything under 1024 becomes 0.
      if (FGstreamer) FGstreamer->SetKBitrate(Value / 1024);
      break;
    default:
      break;
  }
}

void TKoCamera::SetColorControlProperty(TKoColorControlProperty Prop, Integer Value) {
  // Goes through the public setters, so loading, missing hosts and failures are treated the same
  // as in a direct call.
  switch (Prop) {
    case koccpBrightness:
      SetBrightness(Value);
      break;
    case koccpContrast:
      SetContrast(Value);
      break;
    case koccpSaturation:
      SetSaturation(Value);
      break;
    case koccpHue:
      SetHue(Value);
      break;
    case koccpSharpness:
      SetSharpness(Value);
      break;
  }
}

bool TKoCamera::GetColorControlPropertyRange(TKoColorControlProperty Prop, Integer& MinValue,
                                             Integer& MaxValue, Integer& DefValue, Integer& Step) {
  // Filled first, so the outputs are defined even when the function returns false.
  MinValue = MaxValue = DefValue = 0;
  Step = 1;
  switch (FDeviceType.load()) {
    case kodtWebCamera: {
      TKoWebCamProperty p;
      if (!FWebCam || !ConvertColorControlToWebCamProperty(Prop, p)) return false;
      // The available properties are a bit mask with one bit per TKoWebCamProperty.
      if (!(FWebCam->GetAvailableProperties() & (1 << p))) return false;
      Integer mode = 0;
      FWebCam->GetPropertyRange(p, MinValue, MaxValue, Step, mode);
      DefValue = FWebCam->GetPropertyDefaultValue(p);
      return true;
    }
    case kodtDesktop:
      if (Prop == koccpBrightness || Prop == koccpContrast) {
        MaxValue = 255;
        DefValue = 128;
      }
      return false;
    case kodtIPCamera: {
      // Indexed by Prop, so the order must match TKoColorControlProperty.
      static constexpr TKoCamProperty kProps[] = {kocp_Brightness, kocp_Contrast, kocp_Saturation, kocp_Hue,
                                                  kocp_Sharpness};
      if (CameraHost().empty() || !GetAccessibleCamProperties().Contains(kProps[Prop])) return false;
      return TKoIPCameraAPI::GetColorControlPropertyRange(this, Prop, MinValue, MaxValue, DefValue, Step);
    }
    default:
      return false;
  }
}

bool TKoCamera::ResetColorControlProperty(TKoColorControlProperty Prop) {
  Integer lo, hi, def, step;
  // The default is only written when the device gave a valid range; on false nothing is changed.
  if (!GetColorControlPropertyRange(Prop, lo, hi, def, step)) return false;
  SetColorControlProperty(Prop, def);
  return true;
}

bool TKoCamera::ResetImageSetting() {
  bool done = false;
  if (FDeviceType.load() == kodtIPCamera) {
    // The device's own reset is tried first. Only when that fails or does not exist are the
    // controls set back one at a time below.
    done = CallIPCameraMethod(kocm_ResetImageSettings, std::string());
  } else if (FDeviceType.load() == kodtWebCamera && FWebCam) {
    FWebCam->ResetColorControlProperties();
    done = true;
  }
  if (done) return true;
  bool any = false;
  for (TKoColorControlProperty p :
       {koccpBrightness, koccpContrast, koccpSaturation, koccpHue, koccpSharpness})
    any = ResetColorControlProperty(p) || any;
  return any;
}

std::string TKoCamera::AxisParamScriptName() const {
  // Returns a copy made under the lock, so a store from another thread cannot change the text
  // while it is read.
  TKoxMutexLock lock(FSettingsLock);
  return FAxisParamScriptName;
}

void TKoCamera::DoSetAxisParamScriptName(const std::string& Value) {
  TKoxMutexLock lock(FSettingsLock);
  FAxisParamScriptName = Value;
}

}  // namespace kelvora
