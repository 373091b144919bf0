// The camera's configuration tree and its user accounts, as far as the
// camera's commands need them today: the node base (read a group back from
// the camera, write it through the camera's property queue), the root with
// its alias and its nine group nodes, and the user collection whose add,
// modify and remove notices become the camera's user hooks. The group nodes
// are plain group holders until their own values are added.
//
// Main thread, apart from the root's alias, which discovery threads store
// (SetAliasFromAPI) while views read it.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "foundation/fmxZkoType.h"
#include "rtl/Classes.h"

namespace kelvora {

class TKoCamera;
class TKoBaseThread;
class TKoCamUserCollection;

// The base of every node of the configuration tree. Parent is the camera for
// the root, the root for the group nodes.
class TKoBaseProperty : public TPersistent {
public:
  explicit TKoBaseProperty(TPersistent* Owner) : Parent(Owner) {}
  TPersistent* GetOwner() override { return Parent; }

  virtual TKoCamPropertyGroup GetIPCamPropertyGroup() const = 0;
  // Reads the node's group from the camera (False without an IP camera or
  // when the camera does not answer).
  virtual bool GetProperties() { return DoGetProperties(GetIPCamPropertyGroup()); }
  // After a write of the node's group by Thread ended (Success: the camera
  // took it): reads the group back. Nothing after a failed write.
  virtual bool GetProperties(TKoBaseThread* Thread, bool Success) {
    (void)Thread;
    return Success && GetProperties();
  }
  // Writes the node's group: one queued write per URL the control layer
  // gives; without any, OnSetProperty reports status 1.
  virtual bool ApplyProperties() { return DoApplyProperties(GetIPCamPropertyGroup()); }

  // The owning camera, or nil.
  TKoCamera* GetCamera() const;
  bool DoGetProperties(TKoCamPropertyGroup Group);
  bool DoApplyProperties(TKoCamPropertyGroup Group);

  TPersistent* const Parent;
};

// A group node that holds only its group (its values come with its own class).
class TKoCamGroupProperty : public TKoBaseProperty {
public:
  TKoCamGroupProperty(TPersistent* Owner, TKoCamPropertyGroup Group) : TKoBaseProperty(Owner), FGroup(Group) {}
  TKoCamPropertyGroup GetIPCamPropertyGroup() const override { return FGroup; }

private:
  const TKoCamPropertyGroup FGroup;
};

// The root of the tree (group kocpParameters), owned by the camera.
class TKoCameraParameters : public TKoBaseProperty {
public:
  explicit TKoCameraParameters(TPersistent* Owner);
  ~TKoCameraParameters() override;

  TKoCamPropertyGroup GetIPCamPropertyGroup() const override { return kocpParameters; }
  // The root's own values are written by their setters; the groups apply
  // themselves.
  bool ApplyProperties() override { return false; }

  // Hands one write URL to the camera's property queue; False without a
  // camera.
  bool Update(const std::string& URL, TKoCamPropertyGroup CameraProperty);

  // The node that reads and writes Group: a group node, the PTZ settings node
  // for both PTZ groups, the root itself for kocpParameters; nil otherwise.
  TKoBaseProperty* Node(TKoCamPropertyGroup Group);

  TKoBaseProperty* Network() const { return FNetwork.get(); }
  TKoBaseProperty* DateTimeParameter() const { return FDateTimeParameter.get(); }
  TKoBaseProperty* WirelessLan() const { return FWirelessLan.get(); }
  TKoBaseProperty* ADSL() const { return FADSL.get(); }
  TKoBaseProperty* MailService() const { return FMailService.get(); }
  TKoBaseProperty* FtpService() const { return FFtpService.get(); }
  TKoBaseProperty* AlarmService() const { return FAlarmService.get(); }
  TKoBaseProperty* Decoder() const { return FDecoder.get(); }
  TKoBaseProperty* PTZSettings() const { return FPTZSettings.get(); }

  std::string Alias() const;
  // Stores the alias the camera reports, unless the alias is a local name
  // (AutoUpdateAlias off). Sends nothing. Any thread.
  void SetAliasFromAPI(const std::string& Value);
  bool AutoUpdateAlias() const { return FAutoUpdateAlias.load(); }
  void SetAutoUpdateAlias(bool Value) { FAutoUpdateAlias = Value; }

private:
  std::unique_ptr<TKoBaseProperty> FNetwork, FDateTimeParameter, FWirelessLan, FADSL, FMailService,
      FFtpService, FAlarmService, FDecoder, FPTZSettings;
  mutable std::mutex FAliasLock;
  std::string FAlias;  // guarded by FAliasLock
  std::atomic<bool> FAutoUpdateAlias{true};
};

// One user account of the camera. A change of a value raises the
// collection's OnModify while the Old value still holds the one the camera
// knows, then the Old value follows.
class TKoCamUser : public TCollectionItem {
public:
  // "User" and the index, no password, uaNone; then OnAppend.
  explicit TKoCamUser(TCollection* Collection);
  // OnRemove while the item is still in its collection.
  ~TKoCamUser() override;

  const std::string& UserName() const { return FUserName; }
  void SetUserName(const std::string& Value);
  // Never shown or logged.
  const std::string& Password() const { return FPassword; }
  void SetPassword(const std::string& Value);
  TKoUserAccess Access() const { return FAccess; }
  void SetAccess(TKoUserAccess Value);
  const std::string& OldUserName() const { return FOldUserName; }
  const std::string& OldPassword() const { return FOldPassword; }
  TKoUserAccess OldAccess() const { return FOldAccess; }

  std::string DisplayName() const override { return FUserName; }
  // From another user: the three values, the Old ones equal to them; no
  // notice.
  void Assign(TPersistent* Source) override;

private:
  friend class TKoCamUserCollection;
  void Notify(void (*Raise)(TKoCamUserCollection&, TKoCamUser*));

  std::string FUserName, FPassword, FOldUserName, FOldPassword;
  TKoUserAccess FAccess = uaNone, FOldAccess = uaNone;
};

// The camera's user accounts. The notices are raised only while no
// BeginUpdate is pending (so filling the list from the camera raises none).
class TKoCamUserCollection : public TCollection {
public:
  explicit TKoCamUserCollection(TPersistent* Owner);
  TPersistent* GetOwner() override { return FOwner; }

  TKoCamUser* Items(int Index) const { return static_cast<TKoCamUser*>(TCollection::Items(Index)); }
  // The first user named exactly AUserName, or -1.
  int FindUser(const std::string& AUserName) const;
  // A new user (OnAppend with its initial values, unless updates are held
  // back), then the given values without OnModify.
  TKoCamUser* AddUser(const std::string& AUserName, const std::string& APassword, TKoUserAccess AAccess);

  TNotifyEvent OnAppend, OnModify, OnRemove;  // main thread

private:
  friend class TKoCamUser;
  static void RaiseAppend(TKoCamUserCollection& C, TKoCamUser* U) {
    if (C.OnAppend) C.OnAppend(U);
  }
  static void RaiseModify(TKoCamUserCollection& C, TKoCamUser* U) {
    if (C.OnModify) C.OnModify(U);
  }
  static void RaiseRemove(TKoCamUserCollection& C, TKoCamUser* U) {
    if (C.OnRemove) C.OnRemove(U);
  }

  TPersistent* const FOwner;
};

}  // namespace kelvora
