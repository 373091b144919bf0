/*
 * Carries settings between a camera and the tree of nodes that mirrors it. A changed value is
 * stored under a lock, then turned into write URLs that go through the root to the camera, or the
 * end is reported at once when there is nothing to send. Nodes find the camera through their
 * parent, while list items hand the work to their collection. Inside a store bracket no write URL
 * is built, so values just read do not travel back. User accounts take a separate path: they keep
 * current and old values and tell the application through hooks of their collection.
 */
#include "camera/fmxZkoCamera_Params.h"

#include <vector>

#include "camera/fmxZkoCamera.h"
#include "camera/fmxZkoIPCamAPI.h"
#include "rtl/Mutex.h"

namespace kelvora {

// ---- shared helpers ----

TKoxMutex& KoParamsLock(const TPersistent* P) {
  // Objects outside any tree (an application's own node to copy from) share
  // one lock.
  static TKoxMutex loose;
  auto* p = const_cast<TPersistent*>(P);
  // Items sit at most six levels below the root (key, keys, WEP, network,
  // networks, node); the bound only stops a cycle of owners.
  for (int depth = 0; p && depth < 16; ++depth) {
    // Everything below one root shares that root's lock, so values in different nodes are guarded
    // together.
    if (auto* root = dynamic_cast<TKoCameraParameters*>(p)) return root->Lock();
    // A camera reached without passing a root has no tree lock to offer, so the shared one is
    // used.
    if (dynamic_cast<TKoCamera*>(p)) break;
    p = p->GetOwner();
  }
  return loose;
}

void KoSetString(IKoApplyLink& Link, TKoxMutex& Lock, std::string& Field, const std::string& Value) {
  // Compares and stores in one locked step, but calls the link only after the lock is released, so
  // URL building and notices do not run under it. An unchanged value sends nothing and still
  // reports success, so the caller gets an end either way.
  bool changed = false;
  {
    TKoxMutexLock lock(Lock);
    changed = Field != Value;
    if (changed) Field = Value;
  }
  if (changed)
    Link.ApplyProperties();
  else
    Link.EndApplyProperties(true);
}

std::string KoGetString(TKoxMutex& Lock, const std::string& Field) {
  // The copy is finished before the lock is released; handing out a reference would let another
  // thread change the text under the reader.
  TKoxMutexLock lock(Lock);
  return Field;
}

void KoStoreString(TKoxMutex& Lock, std::string& Field, const std::string& Value) {
  // Stores without calling the link, so nothing is sent or reported; this suits values that come
  // from the camera.
  TKoxMutexLock lock(Lock);
  Field = Value;
}

// ---- TKoBaseProperty ----

TKoCamera* TKoBaseProperty::GetCamera() const {
  // The parent is either the camera itself, which is the root's case, or the root. Any other
  // parent gives nullptr, and callers must expect that.
  if (auto* camera = dynamic_cast<TKoCamera*>(Parent)) return camera;
  if (auto* root = dynamic_cast<TKoCameraParameters*>(Parent)) return root->GetCamera();
  return nullptr;
}

bool TKoBaseProperty::DoGetProperties(TKoCamPropertyGroup Group) {
  TKoCamera* camera = GetCamera();
  // Only an IP camera can be asked; without one the node keeps its values.
  if (!camera || camera->DeviceType() != kodtIPCamera) return false;
  return TKoIPCameraAPI::GetFromCamera(camera, Group);
}

bool TKoBaseProperty::DoApplyProperties(TKoCamPropertyGroup Group) {
  TKoCamera* camera = GetCamera();
  if (!camera) return false;
  // Inside a store bracket the tree is being filled from the camera:
  // nothing goes back and nothing is reported.
  if (camera->IsStoring()) return false;
  std::vector<std::string> urls;
  if (camera->DeviceType() == kodtIPCamera) {
    // A group has a few write URLs at most; the cap guards against a URL
    // function that never ends its list. All are asked before the first
    // write is queued, so every one is built from the same values.
    constexpr Integer kMaxURLs = 16;
    for (Integer i = 0; i < kMaxURLs; ++i) {
      std::string url = TKoIPCameraAPI::SetToCameraURL(camera, Group, i);
      if (url.empty()) break;
      urls.push_back(std::move(url));
    }
  }
  // Covers other device types as well as a group without write URLs: the caller still gets its end
  // notice, as a failure.
  if (urls.empty()) {
    camera->EndApplyProperties(false);
    return false;
  }
  TKoCameraParameters* root = camera->Parameters();
  // The result true below means the writes were handed over, not that the camera has accepted
  // them.
  for (const std::string& url : urls) root->Update(url, Group);
  return true;
}

void TKoBaseProperty::EndApplyProperties(bool Success) {
  if (TKoCamera* camera = GetCamera()) camera->EndApplyProperties(Success);
}

namespace {

// A capability set of Node's group from the control layer; empty without an
// IP camera.
template <class TSetT>
TSetT NodeSet(const TKoBaseProperty& Node, TSetT (*Ask)(IKoIPCamValues*, TKoCamPropertyGroup)) {
  // Ask is the one control layer function that differs between the four getters; the node only
  // adds its own group.
  TKoCamera* camera = Node.GetCamera();
  if (!camera || camera->DeviceType() != kodtIPCamera) return {};
  return Ask(camera, Node.GetIPCamPropertyGroup());
}

}  // namespace

TKoCamProperties TKoBaseProperty::GetAvailableCamProperties() {
  return NodeSet(*this, &TKoIPCameraAPI::GetAvailableProperties);
}

TKoCamMethods TKoBaseProperty::GetAvailableCamMethods() {
  return NodeSet(*this, &TKoIPCameraAPI::GetAvailableMethods);
}

TKoCamProperties TKoBaseProperty::GetAccessibleCamProperties() {
  return NodeSet(*this, &TKoIPCameraAPI::GetAccessibleProperties);
}

TKoCamMethods TKoBaseProperty::GetAccessibleCamMethods() {
  return NodeSet(*this, &TKoIPCameraAPI::GetAccessibleMethods);
}

bool TKoBaseProperty::CallMethodRes(TKoCamMethod M, std::string& Res, const std::string& Param1) {
  // Cleared first, so a failed call cannot leave an older reply in the caller's string.
  Res.clear();
  TKoCamera* camera = GetCamera();
  if (!camera || camera->DeviceType() != kodtIPCamera) return false;
  return TKoIPCameraAPI::CallMethod(camera, M, Param1, Res);
}

bool TKoBaseProperty::CallMethod(TKoCamMethod M, const std::string& Param1) {
  std::string res;
  return CallMethodRes(M, res, Param1);
}

// ---- TKoBaseItem ----

bool TKoBaseItem::ApplyProperties() {
  // An item has no group of its own: the collection that holds it sends the whole list. Without a
  // collection, or with one that cannot apply, the answer is false and nothing is sent.
  auto* link = dynamic_cast<IKoApplyLink*>(Collection());
  return link ? link->ApplyProperties() : false;
}

void TKoBaseItem::EndApplyProperties(bool Success) {
  if (auto* link = dynamic_cast<IKoApplyLink*>(Collection())) link->EndApplyProperties(Success);
}

// ---- TKoCameraParameters ----

TKoCameraParameters::TKoCameraParameters(TPersistent* Owner) : TKoBaseProperty(Owner) {
  // Each node gets the root as its parent, which is how GetCamera and the tree lock are found
  // later.
  FNetwork = std::make_unique<TKoCamNetworkProperties>(this);
  FDateTimeParameter = std::make_unique<TKoDateTimeParameter>(this);
  FWirelessLan = std::make_unique<TKoWirelessLan>(this);
  FADSL = std::make_unique<TKoADSL>(this);
  FMailService = std::make_unique<TKoMailService>(this);
  FFtpService = std::make_unique<TKoFtpService>(this);
  FAlarmService = std::make_unique<TKoAlarmService>(this);
  FDecoder = std::make_unique<TKoDecoder>(this);
  FPTZSettings = std::make_unique<TKoPTZSettings>(this);
}

TKoCameraParameters::~TKoCameraParameters() = default;

bool TKoCameraParameters::Update(const std::string& URL, TKoCamPropertyGroup CameraProperty) {
  TKoCamera* camera = GetCamera();
  // False only says that there is no camera; what becomes of the write is not known here.
  if (!camera) return false;
  camera->SetProperty(CameraProperty, URL);
  return true;
}

TKoBaseProperty* TKoCameraParameters::Node(TKoCamPropertyGroup Group) {
  switch (Group) {
    case kocpDateTimeParameter:
      return FDateTimeParameter.get();
    case kocpNetwork:
      return FNetwork.get();
    case kocpWirelessLan:
      return FWirelessLan.get();
    case kocpADSL:
      return FADSL.get();
    case kocpMailService:
      return FMailService.get();
    case kocpFtpService:
      return FFtpService.get();
    case kocpAlarmService:
      return FAlarmService.get();
    case kocpDecoder:
      return FDecoder.get();
    // Both PTZ groups live in one node. Groups without a node give nullptr, so check the result
    // before using it.
    case kocpPTZSettings:
    case kocpPTZSettingsLed:
      return FPTZSettings.get();
    case kocpParameters:
      return this;
    default:
      return nullptr;
  }
}

namespace {

// The root's answer: the nine nodes' answers and, for an IP camera, the
// root's own group's.
template <class TSetT>
TSetT RootUnion(TKoCameraParameters& Root, TSetT (TKoBaseProperty::*Op)(), TSetT Own) {
  TSetT result = Own;
  // kocpPTZSettingsLed is left out because it shares a node with kocpPTZSettings, and
  // kocpParameters because that is the root itself, whose share already came in as Own.
  for (TKoCamPropertyGroup g :
       {kocpNetwork, kocpDateTimeParameter, kocpWirelessLan, kocpADSL, kocpMailService, kocpFtpService,
        kocpAlarmService, kocpDecoder, kocpPTZSettings})
    result = result + (Root.Node(g)->*Op)();
  return result;
}

}  // namespace

TKoCamProperties TKoCameraParameters::GetAvailableCamProperties() {
  // The base version is named explicitly for the root's own share; a plain call would enter this
  // function again without end.
  return RootUnion(*this, &TKoBaseProperty::GetAvailableCamProperties,
                   TKoBaseProperty::GetAvailableCamProperties());
}

TKoCamMethods TKoCameraParameters::GetAvailableCamMethods() {
  return RootUnion(*this, &TKoBaseProperty::GetAvailableCamMethods,
                   TKoBaseProperty::GetAvailableCamMethods());
}

TKoCamProperties TKoCameraParameters::GetAccessibleCamProperties() {
  return RootUnion(*this, &TKoBaseProperty::GetAccessibleCamProperties,
                   TKoBaseProperty::GetAccessibleCamProperties());
}

TKoCamMethods TKoCameraParameters::GetAccessibleCamMethods() {
  return RootUnion(*this, &TKoBaseProperty::GetAccessibleCamMethods,
                   TKoBaseProperty::GetAccessibleCamMethods());
}

void TKoCameraParameters::SetAliasFromAPI(const std::string& Value) {
  // With automatic update off, the alias is a local name and a name read from the camera must not
  // replace it.
  if (!FAutoUpdateAlias.load()) return;
  StoreString(FAlias, Value);
}

void TKoCameraParameters::SetAlias(const std::string& Value) {
  if (!FAutoUpdateAlias.load()) {
    // A local name: the camera never hears of it.
    StoreString(FAlias, Value);
    EndApplyProperties(true);
    return;
  }
  bool changed = false;
  {
    TKoxMutexLock lock(FLock);
    // Test and store share one lock, and sending waits until it is released. The new alias stays
    // stored even when it cannot be sent; only the end notice tells of the failure.
    if (FAlias != Value) {
      FAlias = Value;
      changed = true;
    }
  }
  if (!changed) {
    EndApplyProperties(true);
    return;
  }
  SendOwnValue(kocp_dmAlias, Value);
}

void TKoCameraParameters::SetUPnPtoMapPort(bool Value) {
  // exchange stores and returns the old value in one step, so when two threads set the same new
  // value only one of them sends it.
  if (FUPnPtoMapPort.exchange(Value) == Value) {
    EndApplyProperties(true);
    return;
  }
  SendOwnValue(kocp_dmUPnPtoMapPort, Value ? "1" : "0");
}

void TKoCameraParameters::SendOwnValue(TKoCamProperty Prop, const std::string& Value) {
  TKoCamera* camera = GetCamera();
  // Silent while storing, since the value then came from the camera and must not be sent back.
  if (!camera || camera->IsStoring()) return;
  if (camera->DeviceType() != kodtIPCamera) {
    EndApplyProperties(false);
    return;
  }
  const std::string url = TKoIPCameraAPI::SetPropURL(camera, Prop, Value);
  if (url.empty())
    EndApplyProperties(false);
  else
    Update(url, kocpParameters);
}

TKoCameraTypes TKoCameraParameters::IPCameraTypes() const {
  const TKoCamera* camera = GetCamera();
  return camera ? camera->IPCameraTypes() : TKoCameraTypes{};
}

TKoDeviceType TKoCameraParameters::DeviceType() const {
  const TKoCamera* camera = GetCamera();
  // Without a camera the tree counts as that of an IP camera, not as one of no type.
  return camera ? camera->DeviceType() : kodtIPCamera;
}

TKoUserAccess TKoCameraParameters::UserAccess() const {
  const TKoCamera* camera = GetCamera();
  return camera ? camera->UserAccess() : uaNone;
}

std::string TKoCameraParameters::KoIPCameraTypesStr(TKoCameraTypes Types) {
  static constexpr struct {
    TKoCameraType Type;
    const char* Name;
  } kNames[] = {{koctFoscam, "Foscam"}, {koctPanasonic, "Panasonic"}, {koctDLink, "DLink"},
                {koctAxis, "Axis"},     {koctTrendnet, "Trendnet"},   {koctAviosys, "Aviosys"},
                {koctACTi, "Acti"}};
  std::string result;
  // Names come out in table order, separated by a comma and a space, whatever order the set was
  // built in. A set without a listed type gives "NoCamera".
  for (const auto& n : kNames) {
    if (!Types.Contains(n.Type)) continue;
    if (!result.empty()) result += ", ";
    result += n.Name;
  }
  return result.empty() ? "NoCamera" : result;
}

std::string TKoCameraParameters::KoUserAccessStr(TKoUserAccess Access) {
  switch (Access) {
    case uaPresent:
      return "Present";
    case uaVisitor:
      return "Visitor";
    case uaOperator:
      return "Operator";
    case uaAdmin:
      return "Admin";
    default:
      return "None";
  }
}

void TKoCameraParameters::Assign(TPersistent* Source) {
  auto* other = KoAssignSource<TKoBaseProperty>(this, Source);
  // A source that does not fit ends the copy before anything has changed.
  if (!other) return;
  SetID(other->ID());
  SetVersion(other->Version());
  // Stored directly instead of through SetAlias, so copying does not send the alias to the camera;
  // the port flag below is written the same way.
  StoreString(FAlias, other->Alias());
  FNetwork->Assign(other->FNetwork.get());
  FDateTimeParameter->Assign(other->FDateTimeParameter.get());
  FWirelessLan->Assign(other->FWirelessLan.get());
  FADSL->Assign(other->FADSL.get());
  FMailService->Assign(other->FMailService.get());
  FFtpService->Assign(other->FFtpService.get());
  FAlarmService->Assign(other->FAlarmService.get());
  FDecoder->Assign(other->FDecoder.get());
  FPTZSettings->Assign(other->FPTZSettings.get());
  FUPnPtoMapPort = other->UPnPtoMapPort();
  FAutoUpdateAlias = other->AutoUpdateAlias();
}

bool TKoCameraParameters::UpgradeDeviceFirmware(const std::string& Filename) {
  // The reboot follows only when the file was accepted. False can therefore mean either that the
  // upload failed or that the restart did.
  if (!CallMethod(kocm_dmUpgradeDeviceFirmware, Filename)) return false;
  return RebootDevice();
}

bool TKoCameraParameters::Restore(const std::string& Filename) {
  if (!CallMethod(kocm_dmRestore, Filename)) return false;
  return RebootDevice();
}

std::string TKoCameraParameters::Log() {
  std::string res;
  // An empty text stands for a failed call as well as for an empty log.
  if (!CallMethodRes(kocm_dmLog, res, "")) return {};
  return res;
}

// ---- TKoCamUser ----

TKoCamUser::TKoCamUser(TCollection* Collection) : TCollectionItem(Collection) {
  // The base constructor has already placed the item in its collection, so Index() is valid here:
  // the third user becomes "User2". Old and new name start out equal.
  FUserName = FOldUserName = "User" + std::to_string(Index());
  Notify(&TKoCamUserCollection::OnAppend);
}

TKoCamUser::~TKoCamUser() {
  // A destructor must not throw: a failing hook only loses its notice.
  try {
    Notify(&TKoCamUserCollection::OnRemove);
  } catch (...) {
  }
}

bool TKoCamUser::Notify(TNotifyEvent TKoCamUserCollection::*Event) {
  auto* users = dynamic_cast<TKoCamUserCollection*>(Collection());
  // Hooks stay quiet while an update bracket is open. True only means that a hook ran; the setters
  // use it to decide whether the old values may follow.
  if (!users || users->UpdateCount() != 0 || !(users->*Event)) return false;
  (users->*Event)(this);
  return true;
}

std::string TKoCamUser::GetText(const std::string& Field) const {
  // Field must be a member of this same user, since FLock guards no other.
  TKoxMutexLock lock(FLock);
  return Field;
}

std::string TKoCamUser::UserName() const { return GetText(FUserName); }
std::string TKoCamUser::Password() const { return GetText(FPassword); }
std::string TKoCamUser::OldUserName() const { return GetText(FOldUserName); }
std::string TKoCamUser::OldPassword() const { return GetText(FOldPassword); }

void TKoCamUser::SetText(std::string TKoCamUser::*Field, std::string TKoCamUser::*Old,
                         const std::string& Value) {
  {
    // The lock covers only the compare and store: the hook runs without it, because a hook reading
    // UserName() takes FLock itself. Renaming "User0" to "guest" shows the hook UserName "guest"
    // and OldUserName "User0"; afterwards both are "guest".
    TKoxMutexLock lock(FLock);
    if (this->*Field == Value) return;
    this->*Field = Value;
  }
  // The hook finds the camera's account under the Old value; it follows
  // only once the camera was told.
  if (!Notify(&TKoCamUserCollection::OnModify)) return;
  TKoxMutexLock lock(FLock);
  this->*Old = Value;
}

void TKoCamUser::SetUserName(const std::string& Value) {
  SetText(&TKoCamUser::FUserName, &TKoCamUser::FOldUserName, Value);
}

void TKoCamUser::SetPassword(const std::string& Value) {
  SetText(&TKoCamUser::FPassword, &TKoCamUser::FOldPassword, Value);
}

void TKoCamUser::SetAccess(TKoUserAccess Value) {
  // Same order as SetText, with an atomic in place of the lock; setting the same level again calls
  // no hook.
  if (FAccess.exchange(Value) == Value) return;
  if (Notify(&TKoCamUserCollection::OnModify)) FOldAccess = Value;
}

void TKoCamUser::CommitOldValues() {
  // Catches up after changes for which no hook ran, for instance inside an update bracket, so the
  // next hook compares against the current values.
  TKoxMutexLock lock(FLock);
  FOldUserName = FUserName;
  FOldPassword = FPassword;
  FOldAccess = FAccess.load();
}

void TKoCamUser::Assign(TPersistent* Source) {
  auto* other = KoAssignSource<TCollectionItem>(this, Source);
  if (!other) return;
  // The source is read before our own lock is taken, so two users assigned to each other on two
  // threads never hold one lock while waiting for the other. No hook is called.
  const std::string name = other->UserName(), password = other->Password();
  TKoxMutexLock lock(FLock);
  FUserName = FOldUserName = name;
  FPassword = FOldPassword = password;
  FAccess = other->Access();
  FOldAccess = other->Access();
}

// ---- TKoCamUserCollection ----

TKoCamUserCollection::TKoCamUserCollection(TPersistent* Owner)
    : TCollection(CollectionItemClass<TKoCamUser>()), FOwner(Owner) {}

int TKoCamUserCollection::FindUser(const std::string& AUserName) const {
  // The comparison is exact, upper and lower case included, and the first match wins; -1 means not
  // found.
  for (int i = 0; i < Count(); ++i)
    if (Items(i)->UserName() == AUserName) return i;
  return -1;
}

TKoCamUser* TKoCamUserCollection::AddUser(const std::string& AUserName, const std::string& APassword,
                                          TKoUserAccess AAccess) {
  // The cast holds because the collection was created with TKoCamUser as its item class.
  auto* user = static_cast<TKoCamUser*>(Add());
  TKoxMutexLock lock(user->FLock);
  // Writes the fields directly, current and old alike, so the setters' OnModify does not run for a
  // new account.
  user->FUserName = user->FOldUserName = AUserName;
  user->FPassword = user->FOldPassword = APassword;
  user->FAccess = AAccess;
  user->FOldAccess = AAccess;
  return user;
}

void TKoCamUserCollection::AssignTo(TPersistent* Dest) {
  auto* strings = dynamic_cast<TStrings*>(Dest);
  if (!strings) {
    // Destinations other than a string list are left to the base class.
    TCollection::AssignTo(Dest);
    return;
  }
  strings->Clear();
  // Only the names are copied, in collection order; passwords and access levels stay here.
  for (int i = 0; i < Count(); ++i) strings->Add(Items(i)->UserName());
}

}  // namespace kelvora
