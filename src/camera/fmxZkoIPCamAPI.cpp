/*
 * Answers each camera request by first working out which protocol fits the camera, then loading
 * that protocol's table of functions from a shared array of atomic pointers, and finally calling
 * the entry if it is filled. When one of these steps fails, the caller gets an empty result of the
 * fitting kind: false, nil, an empty string or an empty set. A few answers are made here without a
 * table, such as the Trendnet stream address. The accessible sets start from the available sets
 * and narrow them by the user's access level. Tables must be registered before the first request,
 * because until then their slots are nil.
 */
#include "camera/fmxZkoIPCamAPI.h"

#include <array>
#include <atomic>

#include "net/fmxZkoURL.h"

namespace kelvora {

namespace {

// Filled once by the protocol modules, read from any thread.
std::array<std::atomic<const TKoIPCamProtocol*>, kocatTrendnet + 1> glProtocols{};

// The chosen protocol's table, nil for Trendnet or an unregistered protocol.
const TKoIPCamProtocol* Table(TKoIPCamAPIType APIType) { return glProtocols[APIType].load(); }

// Both Foscam generations share the move and stop handling, but ChangeUsers tests them separately
// because their user lists are changed in different ways.
bool IsFoscamType(TKoIPCamAPIType T) { return T == kocatFoscam_ver1 || T == kocatFoscam_ver1_2; }

}  // namespace

void KoRegisterIPCamProtocol(TKoIPCamAPIType APIType, const TKoIPCamProtocol* Protocol) {
  // Keeps the index inside the array, which ends at kocatTrendnet, and leaves the Trendnet slot
  // nil for good.
  if (APIType == kocatTrendnet || APIType > kocatTrendnet) return;
  // The atomic store makes the filled table visible to the thread that loads the pointer. A
  // request that has already loaded the previous pointer goes on using it, so a replaced table
  // must stay alive.
  glProtocols[APIType].store(Protocol);
}

const TKoIPCamProtocol* KoIPCamProtocol(TKoIPCamAPIType APIType) {
  // This function checks the range because its argument comes from outside. Table does not, since
  // its callers pass a type that GetAPIType has just set.
  return APIType <= kocatTrendnet ? glProtocols[APIType].load() : nullptr;
}

std::string GetRTSPUserPart(const IKoIPCamValues& Camera) {
  const std::string user = Camera.UserName();
  if (user.empty()) return {};
  // Encoding keeps a "@" or ":" inside the password from ending the user part early: user "cam"
  // with password "a@b" gives "cam:a%40b@".
  return URLEncodeComponent(user) + ":" + URLEncodeComponent(Camera.UserPassword()) + "@";
}

std::string GetRTSPPortPart(const IKoIPCamValues& Camera) {
  const Word port = Camera.RTSPPort();
  // Without a port in the address, an RTSP client uses the protocol's default, 554.
  if (port == 0) return {};
  // Appended, not `":" + to_string(...)`: gcc 12 warns (-Wrestrict) on the
  // inlined insert at the front of that temporary, though it is sound.
  std::string part(1, ':');
  part += std::to_string(port);
  return part;
}

// APIType is written only when the result is true. The callers below pass an uninitialised
// variable, so they must return at once on false.
bool TKoIPCameraAPI::GetAPIType(const IKoIPCamValues* Camera, TKoIPCamAPIType& APIType) {
  if (!Camera || Camera->DeviceType() != kodtIPCamera || Camera->AreCommandsLocked()) return false;
  const TKoCameraTypes types = Camera->IPCameraTypes();
  // The first match wins, so a camera detected as both Foscam and Axis is driven as Foscam. Every
  // Foscam version other than kopvVer1_2 falls back to the first generation.
  if (types.Contains(koctFoscam))
    APIType = Camera->ProtocolVersion() == kopvVer1_2 ? kocatFoscam_ver1_2 : kocatFoscam_ver1;
  else if (types.Contains(koctPanasonic))
    APIType = kocatPanasonic;
  else if (types.Contains(koctDLink))
    APIType = kocatDLink;
  else if (types.Contains(koctAxis))
    APIType = kocatAxis;
  else if (types.Contains(koctTrendnet))
    APIType = kocatTrendnet;
  else
    return false;
  return true;
}

TKoCamProperties TKoIPCameraAPI::GetAvailableProperties(IKoIPCamValues* Camera, TKoCamPropertyGroup Group) {
  TKoIPCamAPIType t;
  if (!GetAPIType(Camera, t)) return {};
  const TKoIPCamProtocol* p = Table(t);
  return p && p->GetAvailableProperties ? p->GetAvailableProperties(Group) : TKoCamProperties{};
}

TKoCamMethods TKoIPCameraAPI::GetAvailableMethods(IKoIPCamValues* Camera, TKoCamPropertyGroup Group) {
  TKoIPCamAPIType t;
  if (!GetAPIType(Camera, t)) return {};
  TKoCamMethods result;
  const TKoIPCamProtocol* p = Table(t);
  if (p && p->GetAvailableMethods) result = p->GetAvailableMethods(Group);
  // Added even when there is no table, so a Trendnet camera still offers the stream and the
  // snapshot.
  if (Group == kocpNone) result = result + TKoCamMethods{kocm_VideoStream, kocm_SnapShot};
  return result;
}

TKoCamProperties TKoIPCameraAPI::GetAccessibleProperties(IKoIPCamValues* Camera, TKoCamPropertyGroup Group) {
  if (!Camera) return {};
  const TKoUserAccess access = Camera->UserAccess();
  TKoCamProperties result = GetAvailableProperties(Camera, Group);
  switch (Group) {
    // The returns form a ladder in which each lower level loses more. An operator loses the user
    // list, a visitor also the switch, and uaPresent also the flip, resolution, mode, brightness
    // and contrast properties. Moving a return changes what all the levels after it may see.
    case kocpNone:
    case kocpUsers:
      if (access == uaNone) return {};
      if (access == uaAdmin) return result;
      result.Exclude(kocp_Users);
      if (access == uaOperator) return result;
      result.Exclude(kocp_Switch);
      if (access == uaPresent)
        result = result - TKoCamProperties{kocp_FlipHorizontally, kocp_FlipVertically, kocp_VideoResolution,
                                           kocp_VideoMode,        kocp_Brightness,     kocp_Contrast};
      return result;
    case kocpParameters:
      if (access == uaNone) return {};
      if (access != uaAdmin) result.Exclude(kocp_dmUPnPtoMapPort);
      return result;
    // Groups not named above are open to administrators alone.
    default:
      return access == uaAdmin ? result : TKoCamProperties{};
  }
}

TKoCamMethods TKoIPCameraAPI::GetAccessibleMethods(IKoIPCamValues* Camera, TKoCamPropertyGroup Group) {
  if (!Camera) return {};
  const TKoCamMethods available = GetAvailableMethods(Camera, Group);
  switch (Camera->UserAccess()) {
    case uaVisitor:
      // The product of two sets is their intersection, so a visitor sees a method only if the
      // protocol offers it too.
      return available * TKoCamMethods{kocm_VideoStream, kocm_SnapShot};
    case uaOperator:
      return available * TKoCamMethods{kocm_VideoStream, kocm_SnapShot, kocm_Move};
    default:
      return available;
  }
}

TKoCamAPIGetFunction TKoIPCameraAPI::GetGetFunc(IKoIPCamValues* Camera, TKoCamPropertyGroup Group) {
  TKoIPCamAPIType t;
  if (!GetAPIType(Camera, t)) return nullptr;
  const TKoIPCamProtocol* p = Table(t);
  return p && p->GetGetFunc ? p->GetGetFunc(Group) : nullptr;
}

TKoCamAPIURLFunction TKoIPCameraAPI::GetSetURLFunc(IKoIPCamValues* Camera, TKoCamPropertyGroup Group) {
  TKoIPCamAPIType t;
  if (!GetAPIType(Camera, t)) return nullptr;
  const TKoIPCamProtocol* p = Table(t);
  return p && p->GetSetURLFunc ? p->GetSetURLFunc(Group) : nullptr;
}

bool TKoIPCameraAPI::GetFromCamera(IKoIPCamValues* Camera, TKoCamPropertyGroup Group) {
  const TKoCamAPIGetFunction read = GetGetFunc(Camera, Group);
  if (!read) return false;
  // The flag stays here, so a caller of this function sees just success or failure. One that needs
  // the flag takes the reader from GetGetFunc and calls it itself.
  bool aborted = false;
  return read(Camera, aborted);
}

std::string TKoIPCameraAPI::SetToCameraURL(IKoIPCamValues* Camera, TKoCamPropertyGroup Group,
                                           Integer URLIndex) {
  const TKoCamAPIURLFunction url = GetSetURLFunc(Camera, Group);
  // An empty string means either no writer for the group or no further request, so a caller
  // counting URLIndex up from 0 can stop at the first one.
  return url ? url(Camera, URLIndex) : std::string();
}

bool TKoIPCameraAPI::CallMethod(IKoIPCamValues* Camera, TKoCamMethod Method, const std::string& Param1,
                                std::string& Res) {
  // Cleared before the checks so that a failed call leaves no earlier answer behind. Param1 must
  // therefore not refer to the same string as Res.
  Res.clear();
  TKoIPCamAPIType t;
  if (!GetAPIType(Camera, t)) return false;
  const TKoIPCamProtocol* p = Table(t);
  return p && p->CallMethod ? p->CallMethod(Camera, Method, Param1, Res) : false;
}

std::string TKoIPCameraAPI::SetPropURL(IKoIPCamValues* Camera, TKoCamProperty Prop,
                                       const std::string& Value) {
  TKoIPCamAPIType t;
  if (!GetAPIType(Camera, t)) return {};
  const TKoIPCamProtocol* p = Table(t);
  return p && p->SetPropURL ? p->SetPropURL(Camera, Prop, Value) : std::string();
}

std::string TKoIPCameraAPI::GetMJpegURL(IKoIPCamValues* Camera) {
  TKoIPCamAPIType t;
  if (!GetAPIType(Camera, t)) return {};
  const TKoIPCamProtocol* p = Table(t);
  return p && p->GetMJpegURL ? p->GetMJpegURL(Camera) : std::string();
}

std::string TKoIPCameraAPI::GetH264URL(IKoIPCamValues* Camera) {
  TKoIPCamAPIType t;
  if (!GetAPIType(Camera, t)) return {};
  if (t == kocatTrendnet)
    return "rtsp://" + GetRTSPUserPart(*Camera) + Camera->CameraHost() + GetRTSPPortPart(*Camera) +
           "/Streaming/Channels/" + std::to_string(Camera->CameraChannel());
  const TKoIPCamProtocol* p = Table(t);
  return p && p->GetH264URL ? p->GetH264URL(Camera) : std::string();
}

bool TKoIPCameraAPI::GetColorControlPropertyRange(IKoIPCamValues* Camera, TKoColorControlProperty Prop,
                                                  Integer& Min, Integer& Max, Integer& Default,
                                                  Integer& Step) {
  Min = Max = Default = 0;
  TKoIPCamAPIType t;
  if (!GetAPIType(Camera, t)) return false;
  // Refused before the table is consulted, so a range function registered for D-Link would not be
  // called from here.
  if (t == kocatDLink || t == kocatTrendnet) return false;
  const TKoIPCamProtocol* p = Table(t);
  return p && p->GetColorControlPropertyRange
             ? p->GetColorControlPropertyRange(Camera, Prop, Min, Max, Default, Step)
             : false;
}

void TKoIPCameraAPI::GetMoveURLs(IKoIPCamValues* Camera, TKoCamMovementEx Direction, std::string& URL1,
                                 std::string& URL2) {
  URL1.clear();
  URL2.clear();
  TKoIPCamAPIType t;
  if (!GetAPIType(Camera, t)) return;
  const TKoIPCamProtocol* p = Table(t);
  if (!p) return;
  // Foscam and Axis need one request per move and leave URL2 empty, while Panasonic's function may
  // fill both. For D-Link and Trendnet both stay empty.
  if (IsFoscamType(t) || t == kocatAxis) {
    if (p->GetMoveURL) URL1 = p->GetMoveURL(Camera, Direction);
  } else if (t == kocatPanasonic) {
    if (p->GetMoveURLs) p->GetMoveURLs(Camera, Direction, URL1, URL2);
  }
}

std::string TKoIPCameraAPI::GetStopURL(IKoIPCamValues* Camera, TKoCamMovementEx Direction) {
  TKoIPCamAPIType t;
  if (!GetAPIType(Camera, t)) return {};
  // A Panasonic camera gets no stop address, although NeedsMoveTimer is true for it.
  if (!IsFoscamType(t) && t != kocatAxis) return {};
  const TKoIPCamProtocol* p = Table(t);
  return p && p->GetStopURL ? p->GetStopURL(Camera, Direction) : std::string();
}

bool TKoIPCameraAPI::NeedsMoveTimer(IKoIPCamValues* Camera, TKoCamMovementEx Direction) {
  // The direction is tested before the camera: the eight plain directions go on, while home and
  // the patrols give false for every brand.
  switch (Direction) {
    case kodLeft:
    case kodUp:
    case kodRight:
    case kodDown:
    case kodUpLeft:
    case kodUpRight:
    case kodDownLeft:
    case kodDownRight:
      break;
    default:
      return false;
  }
  TKoIPCamAPIType t;
  if (!GetAPIType(Camera, t)) return false;
  return t == kocatPanasonic || t == kocatAxis;
}

bool TKoIPCameraAPI::ChangeUsers(IKoIPCamValues* Camera, TKoCollectionItemOperation Operation,
                                 Integer Index) {
  TKoIPCamAPIType t;
  if (!GetAPIType(Camera, t)) return false;
  const TKoIPCamProtocol* p = Table(t);
  if (!p) return false;
  // This generation has one function for all changes: deleting entry 2 passes 2, while adding or
  // modifying entry 2 passes -1.
  if (t == kocatFoscam_ver1) {
    if (!p->UpdateUsers) return false;
    // Adding or changing rewrites the whole list; only a delete drops a slot.
    return p->UpdateUsers(Camera, Operation == kocioDelete ? Index : -1);
  }
  // These protocols change one account at a time, and Index is the entry's place in the camera's
  // user collection.
  if (t == kocatFoscam_ver1_2 || t == kocatAxis) {
    switch (Operation) {
      case kocioAdd:
        return p->AddUser ? p->AddUser(Camera, Index) : false;
      case kocioDelete:
        return p->DeleteUser ? p->DeleteUser(Camera, Index) : false;
      case kocioModify:
        return p->ModifyUser ? p->ModifyUser(Camera, Index) : false;
    }
  }
  return false;
}

}  // namespace kelvora
