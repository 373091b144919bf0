#include "camera/fmxZkoCamera_Params.h"

#include "camera/fmxZkoCamera.h"
#include "camera/fmxZkoIPCamAPI.h"

namespace kelvora {

// ---- TKoBaseProperty ----

TKoCamera* TKoBaseProperty::GetCamera() const {
  if (auto* camera = dynamic_cast<TKoCamera*>(Parent)) return camera;
  if (auto* root = dynamic_cast<TKoCameraParameters*>(Parent)) return root->GetCamera();
  return nullptr;
}

bool TKoBaseProperty::DoGetProperties(TKoCamPropertyGroup Group) {
  TKoCamera* camera = GetCamera();
  if (!camera || camera->DeviceType() != kodtIPCamera) return false;
  return TKoIPCameraAPI::GetFromCamera(camera, Group);
}

bool TKoBaseProperty::DoApplyProperties(TKoCamPropertyGroup Group) {
  TKoCamera* camera = GetCamera();
  if (!camera) return false;
  bool result = false;
  if (camera->DeviceType() == kodtIPCamera) {
    // Locked: the tree is being filled from the camera; nothing goes back.
    if (camera->AreCommandsLocked()) return false;
    TKoCameraParameters* root = camera->Parameters();
    // A group has a few write URLs at most; the cap guards against a URL
    // function that never ends its list.
    constexpr Integer kMaxURLs = 16;
    for (Integer i = 0; i < kMaxURLs; ++i) {
      const std::string url = TKoIPCameraAPI::SetToCameraURL(camera, Group, i);
      if (url.empty()) break;
      root->Update(url, Group);
      result = true;
    }
  }
  if (!result) camera->EndApplyProperties(false);
  return result;
}

// ---- TKoCameraParameters ----

TKoCameraParameters::TKoCameraParameters(TPersistent* Owner) : TKoBaseProperty(Owner) {
  FNetwork = std::make_unique<TKoCamGroupProperty>(this, kocpNetwork);
  FDateTimeParameter = std::make_unique<TKoCamGroupProperty>(this, kocpDateTimeParameter);
  FWirelessLan = std::make_unique<TKoCamGroupProperty>(this, kocpWirelessLan);
  FADSL = std::make_unique<TKoCamGroupProperty>(this, kocpADSL);
  FMailService = std::make_unique<TKoCamGroupProperty>(this, kocpMailService);
  FFtpService = std::make_unique<TKoCamGroupProperty>(this, kocpFtpService);
  FAlarmService = std::make_unique<TKoCamGroupProperty>(this, kocpAlarmService);
  FDecoder = std::make_unique<TKoCamGroupProperty>(this, kocpDecoder);
  FPTZSettings = std::make_unique<TKoCamGroupProperty>(this, kocpPTZSettings);
}

TKoCameraParameters::~TKoCameraParameters() = default;

bool TKoCameraParameters::Update(const std::string& URL, TKoCamPropertyGroup CameraProperty) {
  TKoCamera* camera = GetCamera();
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
    case kocpPTZSettings:
    case kocpPTZSettingsLed:
      return FPTZSettings.get();
    case kocpParameters:
      return this;
    default:
      return nullptr;
  }
}

std::string TKoCameraParameters::Alias() const {
  std::lock_guard<std::mutex> lock(FAliasLock);
  return FAlias;
}

void TKoCameraParameters::SetAliasFromAPI(const std::string& Value) {
  if (!FAutoUpdateAlias.load()) return;
  std::lock_guard<std::mutex> lock(FAliasLock);
  FAlias = Value;
}

// ---- TKoCamUser ----

TKoCamUser::TKoCamUser(TCollection* Collection) : TCollectionItem(Collection) {
  FUserName = "User" + std::to_string(Index());
  FOldUserName = FUserName;
  Notify(&TKoCamUserCollection::RaiseAppend);
}

TKoCamUser::~TKoCamUser() {
  // A destructor must not throw: a failing hook only loses its notice.
  try {
    Notify(&TKoCamUserCollection::RaiseRemove);
  } catch (...) {
  }
}

void TKoCamUser::Notify(void (*Raise)(TKoCamUserCollection&, TKoCamUser*)) {
  auto* users = dynamic_cast<TKoCamUserCollection*>(Collection());
  if (users && users->UpdateCount() == 0) Raise(*users, this);
}

void TKoCamUser::SetUserName(const std::string& Value) {
  if (Value == FUserName) return;
  FUserName = Value;
  Notify(&TKoCamUserCollection::RaiseModify);
  FOldUserName = Value;
}

void TKoCamUser::SetPassword(const std::string& Value) {
  if (Value == FPassword) return;
  FPassword = Value;
  Notify(&TKoCamUserCollection::RaiseModify);
  FOldPassword = Value;
}

void TKoCamUser::SetAccess(TKoUserAccess Value) {
  if (Value == FAccess) return;
  FAccess = Value;
  Notify(&TKoCamUserCollection::RaiseModify);
  FOldAccess = Value;
}

void TKoCamUser::Assign(TPersistent* Source) {
  auto* other = dynamic_cast<TKoCamUser*>(Source);
  if (!other) {
    TCollectionItem::Assign(Source);
    return;
  }
  FUserName = FOldUserName = other->FUserName;
  FPassword = FOldPassword = other->FPassword;
  FAccess = FOldAccess = other->FAccess;
}

// ---- TKoCamUserCollection ----

TKoCamUserCollection::TKoCamUserCollection(TPersistent* Owner)
    : TCollection(CollectionItemClass<TKoCamUser>()), FOwner(Owner) {}

int TKoCamUserCollection::FindUser(const std::string& AUserName) const {
  for (int i = 0; i < Count(); ++i)
    if (Items(i)->UserName() == AUserName) return i;
  return -1;
}

TKoCamUser* TKoCamUserCollection::AddUser(const std::string& AUserName, const std::string& APassword,
                                          TKoUserAccess AAccess) {
  auto* user = static_cast<TKoCamUser*>(Add());
  user->FUserName = user->FOldUserName = AUserName;
  user->FPassword = user->FOldPassword = APassword;
  user->FAccess = user->FOldAccess = AAccess;
  return user;
}

}  // namespace kelvora
