// The camera's configuration tree and its user accounts. The root
// (TKoCameraParameters) owns nine group nodes; a node stands for one
// configuration group of the camera. A setter stores a changed value and
// writes the node's whole group through the camera's property queue; an
// unchanged one reports success at once; Init and DoSet... only store.
// Changes of items inside a node (networks, WEP keys, receivers) climb to
// their node through their collections.
//
// Threads: setters, applies and the users' hooks run on the main thread.
// The control layer's parsers store into the tree from worker threads inside
// the camera's store bracket while the main thread reads it, so every string
// is read and written under the root's lock (getters return copies) and
// every number is atomic. Collections change on the thread that owns the
// bracket; read them after the camera reports the read as done.
#pragma once

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "foundation/fmxZkoType.h"
#include "rtl/Classes.h"
#include "rtl/Mutex.h"

namespace kelvora {

class TKoCamera;
class TKoBaseThread;
class TKoCameraParameters;
class TKoCamUserCollection;

// Days since 30 December 1899; the fraction is the time of day.
using TDateTime = double;

using TKoMPicQuality = TKoxPicQuality;
using TKoMSaveLocation = TKoxSaveLocation;

// What a change climbs through on its way to the camera: ApplyProperties
// writes the group, EndApplyProperties reports an outcome without writing.
class IKoApplyLink {
public:
  virtual bool ApplyProperties() = 0;
  virtual void EndApplyProperties(bool Success) = 0;

protected:
  ~IKoApplyLink() = default;
};

// The lock that guards the strings of the tree P belongs to: its root's, or
// one shared by every object that is in no tree.
TKoxMutex& KoParamsLock(const TPersistent* P);

// The source of an Assign when it is another T; nil for Self itself and for
// any other class, which goes to TBase's Assign.
template <class TBase, class T>
T* KoAssignSource(T* Self, TPersistent* Source) {
  auto* other = dynamic_cast<T*>(Source);
  if (!other) {
    Self->TBase::Assign(Source);
    return nullptr;
  }
  return other == Self ? nullptr : other;
}

// The setter rule: an equal value reports success through Link, a changed
// one is stored and Link applies.
template <class T>
void KoSetValue(IKoApplyLink& Link, std::atomic<T>& Field, T Value) {
  if (Field.load() == Value) {
    Link.EndApplyProperties(true);
    return;
  }
  Field.store(Value);
  Link.ApplyProperties();
}
// The same for a string under Lock (compared case-sensitively). The lock is
// not held while Link runs: the write reads the tree again.
void KoSetString(IKoApplyLink& Link, TKoxMutex& Lock, std::string& Field, const std::string& Value);
std::string KoGetString(TKoxMutex& Lock, const std::string& Field);
void KoStoreString(TKoxMutex& Lock, std::string& Field, const std::string& Value);

// The base of every node of the configuration tree. Parent is the camera for
// the root, the root for the group nodes.
class TKoBaseProperty : public TPersistent, public IKoApplyLink {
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
  // Capability sets of the node's group: what the brand supports and what
  // the current user may use. Empty without an IP camera.
  virtual TKoCamProperties GetAvailableCamProperties();
  virtual TKoCamMethods GetAvailableCamMethods();
  virtual TKoCamProperties GetAccessibleCamProperties();
  virtual TKoCamMethods GetAccessibleCamMethods();
  // Writes the node's group: one queued write per URL the control layer
  // gives; without any, OnSetProperty reports status 1. Silent inside the
  // camera's store bracket.
  bool ApplyProperties() override { return DoApplyProperties(GetIPCamPropertyGroup()); }
  // The camera's OnSetProperty report (nothing without a camera).
  void EndApplyProperties(bool Success) override;

  // The owning camera, or nil.
  TKoCamera* GetCamera() const;
  bool DoGetProperties(TKoCamPropertyGroup Group);
  bool DoApplyProperties(TKoCamPropertyGroup Group);
  // A camera method through the control layer; False (and Res empty)
  // without an IP camera or when the brand has no such method.
  bool CallMethodRes(TKoCamMethod M, std::string& Res, const std::string& Param1);
  bool CallMethod(TKoCamMethod M, const std::string& Param1);

  TPersistent* const Parent;

protected:
  // The lock of this node's strings.
  TKoxMutex& ValueLock() const { return KoParamsLock(this); }
  template <class T>
  void SetValue(std::atomic<T>& Field, T Value) {
    KoSetValue(*this, Field, Value);
  }
  void SetString(std::string& Field, const std::string& Value) {
    KoSetString(*this, ValueLock(), Field, Value);
  }
  std::string GetString(const std::string& Field) const { return KoGetString(ValueLock(), Field); }
  void StoreString(std::string& Field, const std::string& Value) { KoStoreString(ValueLock(), Field, Value); }
};

// The base of the items of the collections inside nodes: both operations go
// to the item's collection (nothing while the item is in none).
class TKoBaseItem : public TCollectionItem, public IKoApplyLink {
public:
  explicit TKoBaseItem(TCollection* Collection) : TCollectionItem(Collection) {}
  bool ApplyProperties() override;
  void EndApplyProperties(bool Success) override;

protected:
  TKoxMutex& ValueLock() const { return KoParamsLock(this); }
};

// A collection of items inside a node: owned by Owner, changes go to Link
// (nothing without one).
template <class TItem>
class TKoItemCollection : public TCollection, public IKoApplyLink {
public:
  TKoItemCollection(TPersistent* Owner, IKoApplyLink* Link)
      : TCollection(CollectionItemClass<TItem>()), FOwner(Owner), FLink(Link) {}
  TPersistent* GetOwner() override { return FOwner; }
  TItem* Items(int Index) const { return static_cast<TItem*>(TCollection::Items(Index)); }
  TItem* Add() { return static_cast<TItem*>(TCollection::Add()); }
  bool ApplyProperties() override { return FLink ? FLink->ApplyProperties() : false; }
  void EndApplyProperties(bool Success) override {
    if (FLink) FLink->EndApplyProperties(Success);
  }

private:
  TPersistent* const FOwner;
  IKoApplyLink* const FLink;
};

// ---- network ----

class TKoCamNetworkProperties : public TKoBaseProperty {
public:
  explicit TKoCamNetworkProperties(TPersistent* Owner) : TKoBaseProperty(Owner) {}
  TKoCamPropertyGroup GetIPCamPropertyGroup() const override { return kocpNetwork; }

  void Init(bool ADynamicIP, const std::string& AIPAddr, const std::string& ASubnetMask,
            const std::string& AGateway, const std::string& ADNSServer, const std::string& AHttpPort);
  void Assign(TPersistent* Source) override;

  bool DynamicIP() const { return FDynamicIP.load(); }
  // Off while no address is set: the address becomes "192.168.0.1" first.
  void SetDynamicIP(bool Value);
  std::string IPAddr() const { return GetString(FIPAddr); }
  // Also sets DynamicIP: on exactly when the address is empty.
  void SetIPAddr(const std::string& Value);
  std::string SubnetMask() const { return GetString(FSubnetMask); }
  void SetSubnetMask(const std::string& Value) { SetString(FSubnetMask, Value); }
  std::string Gateway() const { return GetString(FGateway); }
  void SetGateway(const std::string& Value) { SetString(FGateway, Value); }
  std::string DNSServer() const { return GetString(FDNSServer); }
  void SetDNSServer(const std::string& Value) { SetString(FDNSServer, Value); }
  std::string HttpPort() const { return GetString(FHttpPort); }
  void SetHttpPort(const std::string& Value) { SetString(FHttpPort, Value); }

private:
  std::atomic<bool> FDynamicIP{false};
  // guarded by the root's lock
  std::string FIPAddr = "192.168.0.1", FSubnetMask = "255.255.255.0", FGateway = "192.168.1.0",
              FDNSServer = "192.168.1.0", FHttpPort = "80";
};

// ---- date and time ----

// The local clock as a TDateTime.
using TKoLocalClock = TDateTime (*)();
TDateTime KoLocalNow();

class TKoDateTimeParameter : public TKoBaseProperty {
public:
  explicit TKoDateTimeParameter(TPersistent* Owner, TKoLocalClock Clock = &KoLocalNow);
  TKoCamPropertyGroup GetIPCamPropertyGroup() const override { return kocpDateTimeParameter; }

  // The camera reported ANowCamera when the local clock read ANowCurr.
  void DoSetNowCam(TDateTime ANowCamera, TDateTime ANowCurr);
  void DoSetTimeZone(Integer Value) { FTimeZone = Value; }
  void DoSetNTPEnabled(bool Value) { FNTPEnabled = Value; }
  void DoSetNTPServer(const std::string& Value) { StoreString(FNTPServer, Value); }
  void Assign(TPersistent* Source) override;

  bool SyncWithPC() const { return FSyncWithPC.load(); }
  void SetSyncWithPC(bool Value) { SetValue(FSyncWithPC, Value); }
  // The camera's clock now: the local clock moved by the camera's offset.
  TDateTime Now() const;
  void SetNow(TDateTime Value);
  // Seconds west of Greenwich.
  Integer TimeZone() const { return FTimeZone.load(); }
  void SetTimeZone(Integer Value) { SetValue(FTimeZone, Value); }
  bool NTPEnabled() const { return FNTPEnabled.load(); }
  void SetNTPEnabled(bool Value) { SetValue(FNTPEnabled, Value); }
  std::string NTPServer() const { return GetString(FNTPServer); }
  void SetNTPServer(const std::string& Value) { SetString(FNTPServer, Value); }
  // "GMT " and the offset in whole hours east (-3600 gives "GMT 1").
  std::string GetTimeZoneStr() const;

  // Seconds from the TDateTime epoch to 1 January 1970. Counts of seconds
  // are 64-bit here, so camera clocks past 2036 do not wrap; cameras send
  // and take Unix seconds.
  static constexpr Int64 Sec1970 = Int64(25569) * 86400;
  // Whole seconds since the epoch (milliseconds dropped).
  static Int64 ConvertDateTimeToSec(TDateTime Value);
  static TDateTime SecondToTime(Int64 Seconds);
  // A camera's Unix time as the tree's reference and back.
  static TDateTime UnixToDateTime(Int64 Unix) { return SecondToTime(Unix + Sec1970); }
  static Int64 DateTimeToUnix(TDateTime Value) { return ConvertDateTimeToSec(Value) - Sec1970; }

  // Tests set a clock of their own.
  void SetClock(TKoLocalClock Clock) { FClock.store(Clock); }

private:
  std::atomic<TKoLocalClock> FClock;
  std::atomic<bool> FSyncWithPC{false};
  TDateTime FNowCamera = 25569, FNowCurr = 0;  // guarded by the root's lock, as a pair
  std::atomic<Integer> FTimeZone{0};
  std::atomic<bool> FNTPEnabled{false};
  std::string FNTPServer;  // guarded by the root's lock
};

// ---- wireless LAN ----

class TKoWirelessLan;
class TKoWirelessNetworkItem;
class TKoWEPKey;

class TKoWEPKeyCollection : public TKoItemCollection<TKoWEPKey> {
public:
  using TKoItemCollection::TKoItemCollection;
  // A new key holding AKey and AKeyBits, then one write of the group.
  TKoWEPKey* AddKey(const std::string& AKey, TKoWiFiEncryptionBits AKeyBits);

protected:
  // Into a TStrings: every Key.
  void AssignTo(TPersistent* Dest) override;
};

class TKoWEPKey : public TKoBaseItem {
public:
  // "Key" and the index, 64 bits; sends nothing.
  explicit TKoWEPKey(TCollection* Collection);
  std::string Key() const { return KoGetString(ValueLock(), FKey); }
  void SetKey(const std::string& Value) { KoSetString(*this, ValueLock(), FKey, Value); }
  TKoWiFiEncryptionBits KeyBits() const { return FKeyBits.load(); }
  void SetKeyBits(TKoWiFiEncryptionBits Value) { KoSetValue(*this, FKeyBits, Value); }
  std::string DisplayName() const override { return Key(); }
  void Assign(TPersistent* Source) override;

private:
  friend class TKoWEPKeyCollection;
  std::string FKey;  // guarded by the root's lock
  std::atomic<TKoWiFiEncryptionBits> FKeyBits{koeb64bits};
};

class TKoWEP : public TPersistent, public IKoApplyLink {
public:
  explicit TKoWEP(TKoWirelessNetworkItem* AParent);
  ~TKoWEP() override;
  TPersistent* GetOwner() override;
  bool ApplyProperties() override;
  void EndApplyProperties(bool Success) override;

  void Init(TKoWiFiAuthenticationEncryption AAuthentication, TKoWiFiEncryptionKeyFormat AKeyFormat,
            Integer ADefaultTXKey);
  void Assign(TPersistent* Source) override;

  TKoWiFiAuthenticationEncryption Authentication() const { return FAuthentication.load(); }
  void SetAuthentication(TKoWiFiAuthenticationEncryption Value) { KoSetValue(*this, FAuthentication, Value); }
  TKoWiFiEncryptionKeyFormat KeyFormat() const { return FKeyFormat.load(); }
  void SetKeyFormat(TKoWiFiEncryptionKeyFormat Value) { KoSetValue(*this, FKeyFormat, Value); }
  // The key used for sending, counted from 1.
  Integer DefaultTXKey() const { return FDefaultTXKey.load(); }
  void SetDefaultTXKey(Integer Value) { KoSetValue(*this, FDefaultTXKey, Value); }
  TKoWEPKeyCollection* Keys() const { return FKeys.get(); }
  // Copies Value's keys (nil ignored), then applies.
  void SetKeys(TKoWEPKeyCollection* Value);

  TKoWirelessNetworkItem* const Parent;

private:
  std::atomic<TKoWiFiAuthenticationEncryption> FAuthentication{koaeOpenSystem};
  std::atomic<TKoWiFiEncryptionKeyFormat> FKeyFormat{koefHex};
  std::atomic<Integer> FDefaultTXKey{1};
  std::unique_ptr<TKoWEPKeyCollection> FKeys;
};

class TKoWPA : public TPersistent, public IKoApplyLink {
public:
  explicit TKoWPA(TKoWirelessNetworkItem* AParent) : Parent(AParent) {}
  TPersistent* GetOwner() override;
  bool ApplyProperties() override;
  void EndApplyProperties(bool Success) override;

  void Init(const std::string& AShareKey) { KoStoreString(KoParamsLock(this), FShareKey, AShareKey); }
  void Assign(TPersistent* Source) override;
  // The pre-shared key; never shown or logged.
  std::string ShareKey() const { return KoGetString(KoParamsLock(this), FShareKey); }
  void SetShareKey(const std::string& Value) { KoSetString(*this, KoParamsLock(this), FShareKey, Value); }

  TKoWirelessNetworkItem* const Parent;

private:
  std::string FShareKey;  // guarded by the root's lock
};

class TKoWirelessNetworkItem : public TKoBaseItem {
public:
  // "SSID" and the index; sends nothing.
  explicit TKoWirelessNetworkItem(TCollection* Collection);
  // Leaves its collection before its WEP and WPA settings go.
  ~TKoWirelessNetworkItem() override;

  void Init(const std::string& ASSID, TKoWiFiEncryption AEncryption, TKoWiFiNetworkType ANetworkType,
            const std::string& AMac, Integer AQuality);
  // SSID, encryption, network type, WEP and WPA; not Mac and Quality.
  void Assign(TPersistent* Source) override;

  std::string SSID() const { return KoGetString(ValueLock(), FSSID); }
  void SetSSID(const std::string& Value) { KoSetString(*this, ValueLock(), FSSID, Value); }
  TKoWiFiEncryption Encryption() const { return FEncryption.load(); }
  void SetEncryption(TKoWiFiEncryption Value) { KoSetValue(*this, FEncryption, Value); }
  TKoWiFiNetworkType NetworkType() const { return FNetworkType.load(); }
  void SetNetworkType(TKoWiFiNetworkType Value) { KoSetValue(*this, FNetworkType, Value); }
  TKoWEP* WEP() const { return FWEP.get(); }
  void SetWEP(TKoWEP* Value);
  TKoWPA* WPA() const { return FWPA.get(); }
  void SetWPA(TKoWPA* Value);
  std::string Mac() const { return KoGetString(ValueLock(), FMac); }
  // Signal quality from a scan; -1 when none was reported.
  Integer Quality() const { return FQuality.load(); }
  std::string DisplayName() const override { return SSID(); }

private:
  std::string FSSID, FMac;  // guarded by the root's lock
  std::atomic<TKoWiFiEncryption> FEncryption{koetNone};
  std::atomic<TKoWiFiNetworkType> FNetworkType{kontInfra};
  std::atomic<Integer> FQuality{-1};
  std::unique_ptr<TKoWEP> FWEP;
  std::unique_ptr<TKoWPA> FWPA;
};

class TKoWirelessNetworkCollection : public TKoItemCollection<TKoWirelessNetworkItem> {
public:
  using TKoItemCollection::TKoItemCollection;

protected:
  // Into a TStrings: every SSID.
  void AssignTo(TPersistent* Dest) override;
};

class TKoWirelessLan : public TKoBaseProperty {
public:
  explicit TKoWirelessLan(TPersistent* Owner);
  ~TKoWirelessLan() override;
  TKoCamPropertyGroup GetIPCamPropertyGroup() const override { return kocpWirelessLan; }

  // Inside the camera's store bracket: off, index 0, no networks. Sends
  // nothing.
  void Clear();
  // Asks the camera to scan; GetScanResults reads what it found into
  // Networks.
  bool Scan() { return CallMethod(kocm_wlScan, ""); }
  bool GetScanResults() { return CallMethod(kocm_wlScanResults, ""); }
  void DoSetIsUsed(bool Value) { FIsUsed = Value; }
  void DoSetCurrentConnectionIndex(Integer Value) { FCurrentConnectionIndex = Value; }
  void Assign(TPersistent* Source) override;

  bool IsUsed() const { return FIsUsed.load(); }
  void SetIsUsed(bool Value) { SetValue(FIsUsed, Value); }
  Integer CurrentConnectionIndex() const { return FCurrentConnectionIndex.load(); }
  // A changed index is limited to the networks there are (-1 with none),
  // then the group is applied.
  void SetCurrentConnectionIndex(Integer Value);
  TKoWirelessNetworkCollection* Networks() const { return FNetworks.get(); }
  // Copies Value's networks (nil ignored), then applies.
  void SetNetworks(TKoWirelessNetworkCollection* Value);
  // The network at CurrentConnectionIndex; on an empty list a new one
  // becomes current, unsent (store bracket); nil for an index out of range
  // or a node without owner.
  TKoWirelessNetworkItem* CurrentConnection();

private:
  std::atomic<bool> FIsUsed{false};
  std::atomic<Integer> FCurrentConnectionIndex{-1};
  std::unique_ptr<TKoWirelessNetworkCollection> FNetworks;
};

// ---- ADSL ----

class TKoADSL : public TKoBaseProperty {
public:
  explicit TKoADSL(TPersistent* Owner) : TKoBaseProperty(Owner) {}
  TKoCamPropertyGroup GetIPCamPropertyGroup() const override { return kocpADSL; }

  void Init(bool AIsUsed, const std::string& AUser, const std::string& APassword);
  void Assign(TPersistent* Source) override;

  bool IsUsed() const { return FIsUsed.load(); }
  void SetIsUsed(bool Value) { SetValue(FIsUsed, Value); }
  std::string User() const { return GetString(FUser); }
  void SetUser(const std::string& Value) { SetString(FUser, Value); }
  // Never shown or logged.
  std::string Password() const { return GetString(FPassword); }
  void SetPassword(const std::string& Value) { SetString(FPassword, Value); }

private:
  std::atomic<bool> FIsUsed{false};
  std::string FUser, FPassword;  // guarded by the root's lock
};

// ---- mail ----

class TKoMailService;
class TKoMailReceiver;

class TKoMailAuthentication : public TPersistent, public IKoApplyLink {
public:
  explicit TKoMailAuthentication(TKoMailService* AParent) : Parent(AParent) {}
  TPersistent* GetOwner() override;
  bool ApplyProperties() override;
  void EndApplyProperties(bool Success) override;

  void Init(bool ANeedAuthentication, const std::string& ASMTPUser, const std::string& ASMTPPassword,
            TKoTLS ASMTPTLS);
  void Assign(TPersistent* Source) override;

  bool NeedAuthentication() const { return FNeedAuthentication.load(); }
  void SetNeedAuthentication(bool Value) { KoSetValue(*this, FNeedAuthentication, Value); }
  std::string SMTPUser() const { return KoGetString(KoParamsLock(this), FSMTPUser); }
  void SetSMTPUser(const std::string& Value) { KoSetString(*this, KoParamsLock(this), FSMTPUser, Value); }
  // Never shown or logged.
  std::string SMTPPassword() const { return KoGetString(KoParamsLock(this), FSMTPPassword); }
  void SetSMTPPassword(const std::string& Value) {
    KoSetString(*this, KoParamsLock(this), FSMTPPassword, Value);
  }
  TKoTLS SMTPTLS() const { return FSMTPTLS.load(); }
  void SetSMTPTLS(TKoTLS Value) { KoSetValue(*this, FSMTPTLS, Value); }

  TKoMailService* const Parent;

private:
  std::atomic<bool> FNeedAuthentication{false};
  std::string FSMTPUser, FSMTPPassword;  // guarded by the root's lock
  std::atomic<TKoTLS> FSMTPTLS{kotlsNone};
};

// The receivers. A receiver deleted (one by one or by Clear) writes the
// group once it has left the list; copying the list writes nothing.
class TKoMailReceiverCollection : public TKoItemCollection<TKoMailReceiver> {
public:
  using TKoItemCollection::TKoItemCollection;
  // The items go without writing anything.
  ~TKoMailReceiverCollection() override;
  // A new receiver holding AReceiver, then one write of the group.
  TKoMailReceiver* AddReceiver(const std::string& AReceiver);
  // All receivers out, then one write of the group (none for an empty list).
  void Clear();
  void Assign(TPersistent* Source) override;

protected:
  // Into a TStrings: every Receiver.
  void AssignTo(TPersistent* Dest) override;

private:
  friend class TKoMailReceiver;
  Integer FQuiet = 0;  // above 0: removals write nothing
};

class TKoMailReceiver : public TKoBaseItem {
public:
  // "Receiver" and the index; sends nothing.
  explicit TKoMailReceiver(TCollection* Collection);
  // Leaves the list, then the list without it is written.
  ~TKoMailReceiver() override;
  std::string Receiver() const { return KoGetString(ValueLock(), FReceiver); }
  void SetReceiver(const std::string& Value) { KoSetString(*this, ValueLock(), FReceiver, Value); }
  std::string DisplayName() const override { return Receiver(); }
  void Assign(TPersistent* Source) override;

private:
  friend class TKoMailReceiverCollection;
  std::string FReceiver;  // guarded by the root's lock
};

class TKoMailService : public TKoBaseProperty {
public:
  explicit TKoMailService(TPersistent* Owner);
  ~TKoMailService() override;
  TKoCamPropertyGroup GetIPCamPropertyGroup() const override { return kocpMailService; }

  void Init(const std::string& ASender, const std::string& ASMTPServer, const std::string& ASMTPPort,
            bool AReportInternetIPbyMail);
  void Assign(TPersistent* Source) override;

  std::string Sender() const { return GetString(FSender); }
  void SetSender(const std::string& Value) { SetString(FSender, Value); }
  TKoMailReceiverCollection* Receivers() const { return FReceivers.get(); }
  // nil reports success and changes nothing; else copy, then apply.
  void SetReceivers(TKoMailReceiverCollection* Value);
  std::string SMTPServer() const { return GetString(FSMTPServer); }
  void SetSMTPServer(const std::string& Value) { SetString(FSMTPServer, Value); }
  std::string SMTPPort() const { return GetString(FSMTPPort); }
  void SetSMTPPort(const std::string& Value) { SetString(FSMTPPort, Value); }
  TKoMailAuthentication* Authentication() const { return FAuthentication.get(); }
  void SetAuthentication(TKoMailAuthentication* Value);
  bool ReportInternetIPbyMail() const { return FReportInternetIPbyMail.load(); }
  void SetReportInternetIPbyMail(bool Value) { SetValue(FReportInternetIPbyMail, Value); }

private:
  std::string FSender, FSMTPServer, FSMTPPort = "25";  // guarded by the root's lock
  std::atomic<bool> FReportInternetIPbyMail{false};
  std::unique_ptr<TKoMailAuthentication> FAuthentication;
  std::unique_ptr<TKoMailReceiverCollection> FReceivers;
};

// ---- FTP ----

class TKoFtpService : public TKoBaseProperty {
public:
  explicit TKoFtpService(TPersistent* Owner) : TKoBaseProperty(Owner) {}
  TKoCamPropertyGroup GetIPCamPropertyGroup() const override { return kocpFtpService; }

  void Init(const std::string& AServer, const std::string& APort, const std::string& AUser,
            const std::string& APassword, const std::string& AUploadFolder, TKoFTPMode AMode,
            Integer AUploadInterval, bool AUploadImageEnabled);
  void Assign(TPersistent* Source) override;

  std::string Server() const { return GetString(FServer); }
  void SetServer(const std::string& Value) { SetString(FServer, Value); }
  std::string Port() const { return GetString(FPort); }
  void SetPort(const std::string& Value) { SetString(FPort, Value); }
  std::string User() const { return GetString(FUser); }
  void SetUser(const std::string& Value) { SetString(FUser, Value); }
  // Never shown or logged.
  std::string Password() const { return GetString(FPassword); }
  void SetPassword(const std::string& Value) { SetString(FPassword, Value); }
  std::string UploadFolder() const { return GetString(FUploadFolder); }
  void SetUploadFolder(const std::string& Value) { SetString(FUploadFolder, Value); }
  TKoFTPMode Mode() const { return FMode.load(); }
  void SetMode(TKoFTPMode Value) { SetValue(FMode, Value); }
  bool UploadImageEnabled() const { return FUploadImageEnabled.load(); }
  void SetUploadImageEnabled(bool Value) { SetValue(FUploadImageEnabled, Value); }
  Integer UploadInterval() const { return FUploadInterval.load(); }
  void SetUploadInterval(Integer Value) { SetValue(FUploadInterval, Value); }

private:
  std::string FServer, FPort = "21", FUser, FPassword, FUploadFolder;  // guarded by the root's lock
  std::atomic<TKoFTPMode> FMode{ftpmPASV};
  std::atomic<bool> FUploadImageEnabled{false};
  std::atomic<Integer> FUploadInterval{1};
};

// ---- alarm ----

class TKoAlarmService : public TKoBaseProperty {
public:
  static constexpr Integer kHours = 24, kDays = 7, kAreaSize = 10;

  explicit TKoAlarmService(TPersistent* Owner);
  TKoCamPropertyGroup GetIPCamPropertyGroup() const override { return kocpAlarmService; }

  void Init(bool AMotionDetectEnabled, Integer AMotionDetectSensitivity, bool AAlarmInputEnabled,
            TKoAlarmLevel AAlarmTriggerLevel, Integer AAlarmTriggerInterval,
            TKoMPicQuality ASchedulerSnapPicQuality, TKoMSaveLocation ASchedulerSaveLocation,
            TKoAlarmLevel AOutputLevel, bool AIOLinkage, bool ASendMail, bool AUploadImageEnabled,
            Integer AUploadImageInterval, bool ARing, bool AAlarmRecord, Integer ARecordSecs,
            bool ASchedulerEnabled);
  // The sixteen values and both tables.
  void Assign(TPersistent* Source) override;

  // The weekly schedule: hour (taken modulo 24, not negative) and day 1 to
  // 7. GetScheduler is 0 for an invalid address; SetScheduler reports
  // status 1 for one and changes nothing.
  bool IsSchedulerSet() const;
  Integer GetScheduler(Integer Hour, Integer DayOfWeek) const;
  void SetScheduler(Integer Hour, Integer DayOfWeek, Integer Value);
  // Store only, for the control layer's parsers; invalid addresses ignored.
  void DoSetScheduler(Integer Hour, Integer DayOfWeek, Integer Value);
  // The detection area: column and row 0 to 9. GetArea is 0 outside;
  // SetArea reports status 1 there.
  Integer GetArea(Integer Col, Integer Row) const;
  void SetArea(Integer Col, Integer Row, Integer Value);
  void DoSetArea(Integer Col, Integer Row, Integer Value);

#define KO_ALARM_VALUE(Type, Name)             \
  Type Name() const { return F##Name.load(); } \
  void Set##Name(Type Value) { SetValue(F##Name, Value); }
  KO_ALARM_VALUE(bool, MotionDetectEnabled)
  KO_ALARM_VALUE(Integer, MotionDetectSensitivity)
  KO_ALARM_VALUE(bool, AlarmInputEnabled)
  KO_ALARM_VALUE(TKoAlarmLevel, AlarmTriggerLevel)
  KO_ALARM_VALUE(Integer, AlarmTriggerInterval)
  KO_ALARM_VALUE(TKoMPicQuality, SchedulerSnapPicQuality)
  KO_ALARM_VALUE(TKoMSaveLocation, SchedulerSaveLocation)
  KO_ALARM_VALUE(TKoAlarmLevel, OutputLevel)
  KO_ALARM_VALUE(bool, IOLinkage)
  KO_ALARM_VALUE(bool, SendMail)
  KO_ALARM_VALUE(bool, UploadImageEnabled)
  KO_ALARM_VALUE(Integer, UploadImageInterval)
  KO_ALARM_VALUE(bool, Ring)
  KO_ALARM_VALUE(bool, AlarmRecord)
  KO_ALARM_VALUE(Integer, RecordSec)
  // The weekly schedule is in force.
  KO_ALARM_VALUE(bool, Scheduler)
#undef KO_ALARM_VALUE

private:
  std::atomic<Integer>* SchedulerCell(Integer Hour, Integer DayOfWeek);
  std::atomic<Integer>* AreaCell(Integer Col, Integer Row);
  void SetCell(std::atomic<Integer>* Cell, Integer Value);

  std::atomic<bool> FMotionDetectEnabled{false};
  std::atomic<Integer> FMotionDetectSensitivity{5};
  std::atomic<bool> FAlarmInputEnabled{false};
  std::atomic<TKoAlarmLevel> FAlarmTriggerLevel{koalLow};
  std::atomic<Integer> FAlarmTriggerInterval{0};
  std::atomic<TKoMPicQuality> FSchedulerSnapPicQuality{kompqNormal};
  std::atomic<TKoMSaveLocation> FSchedulerSaveLocation{komslNotUse};
  std::atomic<TKoAlarmLevel> FOutputLevel{koalLow};
  std::atomic<bool> FIOLinkage{false};
  std::atomic<bool> FSendMail{false};
  std::atomic<bool> FUploadImageEnabled{false};
  std::atomic<Integer> FUploadImageInterval{1};
  std::atomic<bool> FRing{false};
  std::atomic<bool> FAlarmRecord{false};
  std::atomic<Integer> FRecordSec{30};
  std::atomic<bool> FScheduler{false};
  std::array<std::array<std::atomic<Integer>, kDays>, kHours> FSchedulerData;    // [hour][day - 1]
  std::array<std::array<std::atomic<Integer>, kAreaSize>, kAreaSize> FAreaData;  // [col][row]
};

// ---- pan/tilt/zoom settings and decoder ----

// Spans two groups: the movement values (kocpPTZSettings) and the LED
// values (kocpPTZSettingsLed), written by separate requests.
class TKoPTZSettings : public TKoBaseProperty {
public:
  explicit TKoPTZSettings(TPersistent* Owner) : TKoBaseProperty(Owner) {}
  TKoCamPropertyGroup GetIPCamPropertyGroup() const override { return kocpPTZSettings; }

  void InitMovement(bool ACenterOnStart, Integer AAutoPatrolInterval, TKoPatrolType AAutoPatrolType,
                    Integer APatrolHoriz, Integer APatrolVert, Integer APatrolRate, Integer APatrolUpRate,
                    Integer APatrolDownRate, Integer APatrolLeftRate, Integer APatrolRightRate);
  void InitLed(TKoLedMode ALedMode, bool AAutoLed);
  void Assign(TPersistent* Source) override;
  // The movement group, then (only when that worked) the LED group.
  bool GetProperties() override;
  using TKoBaseProperty::GetProperties;
  bool ApplyLed() { return DoApplyProperties(kocpPTZSettingsLed); }

  TKoLedMode LedMode() const { return FLedMode.load(); }
  void SetLedMode(TKoLedMode Value) { SetLed(FLedMode, Value); }
  bool AutoLed() const { return FAutoLed.load(); }
  void SetAutoLed(bool Value) { SetLed(FAutoLed, Value); }
  bool CenterOnStart() const { return FCenterOnStart.load(); }
  void SetCenterOnStart(bool Value) { SetValue(FCenterOnStart, Value); }
  Integer AutoPatrolInterval() const { return FAutoPatrolInterval.load(); }
  void SetAutoPatrolInterval(Integer Value) { SetValue(FAutoPatrolInterval, Value); }
  TKoPatrolType AutoPatrolType() const { return FAutoPatrolType.load(); }
  void SetAutoPatrolType(TKoPatrolType Value) { SetValue(FAutoPatrolType, Value); }
  Integer PatrolHoriz() const { return FPatrolHoriz.load(); }
  void SetPatrolHoriz(Integer Value) { SetValue(FPatrolHoriz, Value); }
  Integer PatrolVert() const { return FPatrolVert.load(); }
  void SetPatrolVert(Integer Value) { SetValue(FPatrolVert, Value); }
  Integer PatrolRate() const { return FPatrolRate.load(); }
  void SetPatrolRate(Integer Value) { SetValue(FPatrolRate, Value); }
  Integer PatrolUpRate() const { return FPatrolUpRate.load(); }
  void SetPatrolUpRate(Integer Value) { SetValue(FPatrolUpRate, Value); }
  Integer PatrolDownRate() const { return FPatrolDownRate.load(); }
  void SetPatrolDownRate(Integer Value) { SetValue(FPatrolDownRate, Value); }
  Integer PatrolLeftRate() const { return FPatrolLeftRate.load(); }
  void SetPatrolLeftRate(Integer Value) { SetValue(FPatrolLeftRate, Value); }
  Integer PatrolRightRate() const { return FPatrolRightRate.load(); }
  void SetPatrolRightRate(Integer Value) { SetValue(FPatrolRightRate, Value); }

private:
  template <class T>
  void SetLed(std::atomic<T>& Field, T Value) {
    if (Field.load() == Value) {
      EndApplyProperties(true);
      return;
    }
    Field.store(Value);
    ApplyLed();
  }

  std::atomic<TKoLedMode> FLedMode{lmOff};
  std::atomic<bool> FAutoLed{false};
  std::atomic<bool> FCenterOnStart{false};
  std::atomic<Integer> FAutoPatrolInterval{0};
  std::atomic<TKoPatrolType> FAutoPatrolType{ptBoth};
  std::atomic<Integer> FPatrolHoriz{100}, FPatrolVert{100}, FPatrolRate{100}, FPatrolUpRate{100},
      FPatrolDownRate{100}, FPatrolLeftRate{100}, FPatrolRightRate{100};
};

class TKoDecoder : public TKoBaseProperty {
public:
  explicit TKoDecoder(TPersistent* Owner) : TKoBaseProperty(Owner) {}
  TKoCamPropertyGroup GetIPCamPropertyGroup() const override { return kocpDecoder; }
  void Init(Integer ABitrate) { FBitrate = ABitrate; }
  void Assign(TPersistent* Source) override;
  // The decoder line's baud rate as the camera reports it.
  Integer Bitrate() const { return FBitrate.load(); }
  void SetBitrate(Integer Value) { SetValue(FBitrate, Value); }

private:
  std::atomic<Integer> FBitrate{0};
};

// ---- the root ----

// The root of the tree (group kocpParameters), owned by the camera. Its lock
// guards every string of the tree.
class TKoCameraParameters : public TKoBaseProperty {
public:
  explicit TKoCameraParameters(TPersistent* Owner);
  ~TKoCameraParameters() override;

  TKoCamPropertyGroup GetIPCamPropertyGroup() const override { return kocpParameters; }
  // The root's own values are written by their setters; the groups apply
  // themselves.
  bool ApplyProperties() override { return false; }
  // The union of the nine nodes' sets and, for an IP camera, the root's
  // own group's.
  TKoCamProperties GetAvailableCamProperties() override;
  TKoCamMethods GetAvailableCamMethods() override;
  TKoCamProperties GetAccessibleCamProperties() override;
  TKoCamMethods GetAccessibleCamMethods() override;

  // Hands one write URL to the camera's property queue; False without a
  // camera.
  bool Update(const std::string& URL, TKoCamPropertyGroup CameraProperty);

  // The node that reads and writes Group: a group node, the PTZ settings node
  // for both PTZ groups, the root itself for kocpParameters; nil otherwise.
  TKoBaseProperty* Node(TKoCamPropertyGroup Group);

  TKoCamNetworkProperties* Network() const { return FNetwork.get(); }
  TKoDateTimeParameter* DateTimeParameter() const { return FDateTimeParameter.get(); }
  TKoWirelessLan* WirelessLan() const { return FWirelessLan.get(); }
  TKoADSL* ADSL() const { return FADSL.get(); }
  TKoMailService* MailService() const { return FMailService.get(); }
  TKoFtpService* FtpService() const { return FFtpService.get(); }
  TKoAlarmService* AlarmService() const { return FAlarmService.get(); }
  TKoDecoder* Decoder() const { return FDecoder.get(); }
  TKoPTZSettings* PTZSettings() const { return FPTZSettings.get(); }
  // Each copies Value into the root's own node (nil ignored) and applies
  // that group; Value stays the caller's.
  void SetNetwork(TKoCamNetworkProperties* Value) { CopyNode(FNetwork.get(), Value); }
  void SetDateTimeParameter(TKoDateTimeParameter* Value) { CopyNode(FDateTimeParameter.get(), Value); }
  void SetWirelessLan(TKoWirelessLan* Value) { CopyNode(FWirelessLan.get(), Value); }
  void SetADSL(TKoADSL* Value) { CopyNode(FADSL.get(), Value); }
  void SetMailService(TKoMailService* Value) { CopyNode(FMailService.get(), Value); }
  void SetFtpService(TKoFtpService* Value) { CopyNode(FFtpService.get(), Value); }
  void SetAlarmService(TKoAlarmService* Value) { CopyNode(FAlarmService.get(), Value); }
  void SetDecoder(TKoDecoder* Value) { CopyNode(FDecoder.get(), Value); }
  void SetPTZSettings(TKoPTZSettings* Value) { CopyNode(FPTZSettings.get(), Value); }

  // Filled by the control layer; stored only.
  std::string ID() const { return GetString(FID); }
  void SetID(const std::string& Value) { StoreString(FID, Value); }
  std::string Version() const { return GetString(FVersion); }
  void SetVersion(const std::string& Value) { StoreString(FVersion, Value); }

  std::string Alias() const { return GetString(FAlias); }
  // With AutoUpdateAlias off the alias is a local name: stored, status 0,
  // nothing sent. Otherwise the setter rule through the alias's own URL.
  void SetAlias(const std::string& Value);
  // Stores the alias the camera reports, unless the alias is a local name
  // (AutoUpdateAlias off). Sends nothing. Any thread.
  void SetAliasFromAPI(const std::string& Value);
  bool AutoUpdateAlias() const { return FAutoUpdateAlias.load(); }
  void SetAutoUpdateAlias(bool Value) { FAutoUpdateAlias = Value; }
  bool UPnPtoMapPort() const { return FUPnPtoMapPort.load(); }
  void SetUPnPtoMapPort(bool Value);
  void DoSetUPnPtoMapPort(bool Value) { FUPnPtoMapPort = Value; }

  // The camera's, or the defaults without one.
  TKoCameraTypes IPCameraTypes() const;
  TKoDeviceType DeviceType() const;
  TKoUserAccess UserAccess() const;
  // "Foscam, Axis"; "NoCamera" when no named brand is among them.
  std::string IPCameraTypesStr() const { return KoIPCameraTypesStr(IPCameraTypes()); }
  static std::string KoIPCameraTypesStr(TKoCameraTypes Types);
  std::string UserAccessStr() const { return KoUserAccessStr(UserAccess()); }
  static std::string KoUserAccessStr(TKoUserAccess Access);

  // ID, Version, Alias, every node, UPnPtoMapPort and AutoUpdateAlias.
  void Assign(TPersistent* Source) override;

  // Device management through the brand's methods. The firmware upgrade and
  // the restore reboot the camera only when the brand reports that its
  // request succeeded, and return the reboot's result.
  bool UpgradeDeviceFirmware(const std::string& Filename);
  // True when the brand saved the configuration to Filename.
  bool Backup(const std::string& Filename) { return CallMethod(kocm_dmBackup, Filename); }
  bool Restore(const std::string& Filename);
  bool RestoreFactorySettings() { return CallMethod(kocm_dmRestoreFactorySettings, ""); }
  bool RebootDevice() { return CallMethod(kocm_dmRebootDevice, ""); }
  // The camera's log text; empty when the brand has none.
  std::string Log();

  TKoxMutex& Lock() const { return FLock; }

private:
  // Writes the root's single value Prop through its own URL.
  void SendOwnValue(TKoCamProperty Prop, const std::string& Value);
  template <class TNode>
  void CopyNode(TNode* Own, TNode* Value) {
    if (!Value || Value == Own) return;
    Own->Assign(Value);
    Own->ApplyProperties();
  }

  mutable TKoxMutex FLock;  // guards the strings of the whole tree; taken last, held briefly
  std::unique_ptr<TKoCamNetworkProperties> FNetwork;
  std::unique_ptr<TKoDateTimeParameter> FDateTimeParameter;
  std::unique_ptr<TKoWirelessLan> FWirelessLan;
  std::unique_ptr<TKoADSL> FADSL;
  std::unique_ptr<TKoMailService> FMailService;
  std::unique_ptr<TKoFtpService> FFtpService;
  std::unique_ptr<TKoAlarmService> FAlarmService;
  std::unique_ptr<TKoDecoder> FDecoder;
  std::unique_ptr<TKoPTZSettings> FPTZSettings;
  // Guarded by FLock; not annotated: the string helpers (KoGetString,
  // KoStoreString) take the lock and the field together, by reference.
  std::string FID, FVersion, FAlias;
  std::atomic<bool> FUPnPtoMapPort{false};
  std::atomic<bool> FAutoUpdateAlias{true};
};

// ---- users ----

// One user account of the camera. A change of a value raises the
// collection's OnModify while the Old value still holds the one the camera
// knows; the Old value follows only once the camera was told (after the
// notice, or by CommitOldValues).
class TKoCamUser : public TCollectionItem {
public:
  // "User" and the index, no password, uaNone; then OnAppend.
  explicit TKoCamUser(TCollection* Collection);
  // OnRemove while the item is still in its collection.
  ~TKoCamUser() override;

  std::string UserName() const;
  void SetUserName(const std::string& Value);
  // Never shown or logged.
  std::string Password() const;
  void SetPassword(const std::string& Value);
  TKoUserAccess Access() const { return FAccess.load(); }
  void SetAccess(TKoUserAccess Value);
  std::string OldUserName() const;
  std::string OldPassword() const;
  TKoUserAccess OldAccess() const { return FOldAccess.load(); }
  // The camera now knows the current values: the Old ones become equal.
  void CommitOldValues();

  std::string DisplayName() const override { return UserName(); }
  // From another user: the three values, the Old ones equal to them; no
  // notice.
  void Assign(TPersistent* Source) override;

private:
  friend class TKoCamUserCollection;
  // Raises the notice unless updates are held back; True when a handler
  // ran.
  bool Notify(TNotifyEvent TKoCamUserCollection::*Event);
  void SetText(std::string TKoCamUser::*Field, std::string TKoCamUser::*Old, const std::string& Value);
  std::string GetText(const std::string& Field) const;

  mutable TKoxMutex FLock;
  // Guarded by FLock; not annotated: the string helpers take the lock and
  // the field together, by reference.
  std::string FUserName, FPassword, FOldUserName, FOldPassword;
  std::atomic<TKoUserAccess> FAccess{uaNone}, FOldAccess{uaNone};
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
  // The camera's number of user slots as last read (0 when unknown).
  Integer MaxUsers() const { return FMaxUsers.load(); }
  void SetMaxUsers(Integer Value) { FMaxUsers.store(Value); }

  TNotifyEvent OnAppend, OnModify, OnRemove;  // main thread

protected:
  // Into a TStrings: every UserName.
  void AssignTo(TPersistent* Dest) override;

private:
  friend class TKoCamUser;

  TPersistent* const FOwner;
  std::atomic<Integer> FMaxUsers{0};
};

}  // namespace kelvora
