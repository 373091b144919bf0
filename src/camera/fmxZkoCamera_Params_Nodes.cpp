// The nine group nodes of the configuration tree and the items inside them
// (networks, WEP keys, mail receivers).
#include <chrono>
#include <cmath>
#include <ctime>

#include "camera/fmxZkoCamera.h"
#include "camera/fmxZkoCamera_Params.h"
#include "rtl/Mutex.h"

namespace kelvora {

namespace {

// Copies every string of a list item class into Dest when it is a TStrings.
template <class TCol, class Fn>
bool AssignNames(TCol& Collection, TPersistent* Dest, Fn Name) {
  // A Dest that is null or no TStrings gives false, which tells the AssignTo callers below to fall
  // back to TCollection::AssignTo.
  auto* strings = dynamic_cast<TStrings*>(Dest);
  if (!strings) return false;
  // Clearing first makes the strings a replacement, so line i of Dest matches item i of the list.
  strings->Clear();
  for (int i = 0; i < Collection.Count(); ++i) strings->Add(Name(Collection.Items(i)));
  return true;
}

// The camera's store bracket around Fn; Fn alone without a camera.
template <class Fn>
void InStoreBracket(TKoCamera* Camera, Fn&& F) {
  // Without a camera there is no bracket to open, yet the change still has to happen, so F runs in
  // both cases.
  if (!Camera) {
    F();
    return;
  }
  // The bracket is a local object, so it closes when this function ends, also when F throws.
  TKoStoreBracket bracket(*Camera);
  F();
}

}  // namespace

// ---- TKoCamNetworkProperties ----

void TKoCamNetworkProperties::Init(bool ADynamicIP, const std::string& AIPAddr,
                                   const std::string& ASubnetMask, const std::string& AGateway,
                                   const std::string& ADNSServer, const std::string& AHttpPort) {
  FDynamicIP = ADynamicIP;
  // The five strings change under one lock, so a reader holding it never sees the address of one
  // call with the gateway of another.
  TKoxMutexLock lock(ValueLock());
  FIPAddr = AIPAddr;
  FSubnetMask = ASubnetMask;
  FGateway = AGateway;
  FDNSServer = ADNSServer;
  FHttpPort = AHttpPort;
}

// The getters of the source run before Init takes this node's lock. When KoAssignSource yields
// null, nothing is copied.
void TKoCamNetworkProperties::Assign(TPersistent* Source) {
  auto* o = KoAssignSource<TKoBaseProperty>(this, Source);
  if (!o) return;
  Init(o->DynamicIP(), o->IPAddr(), o->SubnetMask(), o->Gateway(), o->DNSServer(), o->HttpPort());
}

// An unchanged value ends the apply cycle as a success without storing or sending. A real change
// goes out through ApplyProperties, after the address has been filled in if it was empty.
void TKoCamNetworkProperties::SetDynamicIP(bool Value) {
  if (FDynamicIP.load() == Value) {
    EndApplyProperties(true);
    return;
  }
  FDynamicIP = Value;
  if (!Value) {
    // A fixed address needs one; the camera's factory default until set.
    TKoxMutexLock lock(ValueLock());
    if (FIPAddr.empty()) FIPAddr = "192.168.0.1";
  }
  ApplyProperties();
}

void TKoCamNetworkProperties::SetIPAddr(const std::string& Value) {
  bool changed = false;
  {
    // Comparing and storing happen under one lock, so no other writer can come between them. The
    // block ends before either apply call, which therefore runs without this lock.
    TKoxMutexLock lock(ValueLock());
    changed = FIPAddr != Value;
    if (changed) FIPAddr = Value;
  }
  if (!changed) {
    EndApplyProperties(true);
    return;
  }
  FDynamicIP = Value.empty();
  ApplyProperties();
}

// ---- TKoDateTimeParameter ----

TDateTime KoLocalNow() {
  using namespace std::chrono;
  // The result is a TDateTime in local time: days since 30 December 1899, with the time of day as
  // the fraction. At epoch millisecond 0 in a zone one hour east, localMs is 3600000 and the
  // result is 25569 + 1/24, which is 01:00 on 1 January 1970.
  const auto now = system_clock::now();
  const Int64 ms = duration_cast<milliseconds>(now.time_since_epoch()).count();
  // Whole seconds are enough here because localtime_r only supplies the zone offset in force at
  // this moment, daylight saving included. The milliseconds stay in ms.
  const time_t secs = static_cast<time_t>(ms / 1000);
  std::tm local{};
  localtime_r(&secs, &local);
  const Int64 localMs = ms + Int64(local.tm_gmtoff) * 1000;
  return 25569.0 + static_cast<double>(localMs) / 86400000.0;
}

// A null Clock is replaced by KoLocalNow, so the node starts with a clock that can be called
// without a check.
TKoDateTimeParameter::TKoDateTimeParameter(TPersistent* Owner, TKoLocalClock Clock)
    : TKoBaseProperty(Owner), FClock(Clock ? Clock : &KoLocalNow) {
  // Until the camera's clock is read: 1 January 1970 plus the time since
  // the node was made.
  FNowCurr = FClock.load()();
}

// The two times are one measurement: what the camera's clock showed and what the local clock
// showed at the same moment. Now uses their difference, so they must change under the same lock.
// Nothing is sent from here.
void TKoDateTimeParameter::DoSetNowCam(TDateTime ANowCamera, TDateTime ANowCurr) {
  TKoxMutexLock lock(ValueLock());
  FNowCamera = ANowCamera;
  FNowCurr = ANowCurr;
}

// The camera's time is extrapolated, not read again. If the camera showed 45000.50 when the local
// clock showed 45000.25, a call at local 45000.30 returns 45000.55.
TDateTime TKoDateTimeParameter::Now() const {
  // The clock is called before the lock is taken, so a clock function supplied from outside does
  // not run while the lock is held.
  const TDateTime local = FClock.load()();
  TKoxMutexLock lock(ValueLock());
  return local + (FNowCamera - FNowCurr);
}

// The new time is paired with the current local clock, so Now continues from Value as local time
// advances. The test is an exact comparison of doubles, so even a tiny difference counts as a
// change and is applied.
void TKoDateTimeParameter::SetNow(TDateTime Value) {
  if (Value == Now()) {
    EndApplyProperties(true);
    return;
  }
  DoSetNowCam(Value, FClock.load()());
  ApplyProperties();
}

// TimeZone counts seconds west of Greenwich, hence the negative divisor. 18000 gives "GMT -5", and
// -3600 gives "GMT 1" without a plus sign.
std::string TKoDateTimeParameter::GetTimeZoneStr() const {
  // Integer division truncates toward zero: -19800 (5:30 east) shows 5.
  return "GMT " + std::to_string(TimeZone() / -3600);
}

// Seconds are counted from day zero of TDateTime, not from 1970. 1.5 gives 86400 + 43200 = 129600;
// -1.25 gives -86400 + 21600 = -64800. NaN and infinities give 0, since they cannot be converted
// to an integer.
Int64 TKoDateTimeParameter::ConvertDateTimeToSec(TDateTime Value) {
  if (!std::isfinite(Value)) return 0;
  // A TDateTime before the epoch counts its days backwards but its time of
  // day forwards (-1.25 is 29 December 1899, 06:00).
  const double days = std::trunc(Value);
  // The absolute value makes the time of day count forwards on both sides of zero: for -1.25, days
  // is -1 and the fraction is 0.25.
  const double fraction = std::fabs(Value - days);
  // The time of day to the millisecond, as the clock fields hold it; a
  // fraction that rounds up to a whole day stays at 23:59:59.999.
  Int64 ms = std::llround(fraction * 86400000.0);
  // Without this limit a fraction just below 1 could round to 86400000 and move the result into
  // the next day.
  if (ms >= 86400000) ms = 86400000 - 1;
  // The division drops the milliseconds instead of rounding them, so 1999 ms counts as 1 second.
  return static_cast<Int64>(days) * 86400 + ms / 1000;
}

// Whole days are split off in integer arithmetic and only the rest becomes a fraction. 129600
// gives 1 day and 43200 seconds, so 1.5, which ConvertDateTimeToSec turns back into 129600.
TDateTime TKoDateTimeParameter::SecondToTime(Int64 Seconds) {
  const Int64 days = Seconds / 86400;
  const Int64 rest = Seconds % 86400;
  return static_cast<double>(days) + static_cast<double>(rest) / 86400.0;
}

// The clock function itself is not copied; this node keeps its own FClock and takes over the
// source's pair of times.
void TKoDateTimeParameter::Assign(TPersistent* Source) {
  auto* o = KoAssignSource<TKoBaseProperty>(this, Source);
  if (!o) return;
  TDateTime camera, curr;
  {
    // Both times are read under the source's lock so that they belong to the same measurement. The
    // lock is released before DoSetNowCam takes this node's lock, so the two are not nested here.
    TKoxMutexLock lock(o->ValueLock());
    camera = o->FNowCamera;
    curr = o->FNowCurr;
  }
  FSyncWithPC = o->SyncWithPC();
  DoSetNowCam(camera, curr);
  FTimeZone = o->TimeZone();
  FNTPEnabled = o->NTPEnabled();
  DoSetNTPServer(o->NTPServer());
}

// ---- Wi-Fi: keys ----

TKoWEPKey::TKoWEPKey(TCollection* Collection) : TKoBaseItem(Collection) {
  // Creating a key sends nothing: the group goes out once it holds the real
  // key (AddKey, or the key's setters).
  FKey = "Key" + std::to_string(Index());
}

// The fields are written directly and this method does not apply anything. TKoWEP::SetKeys, for
// example, applies after the list has been copied.
void TKoWEPKey::Assign(TPersistent* Source) {
  auto* o = KoAssignSource<TKoBaseItem>(this, Source);
  if (!o) return;
  KoStoreString(ValueLock(), FKey, o->Key());
  FKeyBits = o->KeyBits();
}

// The values go into the fields rather than through the key's setters, so the group is applied
// once, with text and bit count both in place. The text is not checked for being empty or already
// listed. The returned key belongs to the collection.
TKoWEPKey* TKoWEPKeyCollection::AddKey(const std::string& AKey, TKoWiFiEncryptionBits AKeyBits) {
  TKoWEPKey* key = Add();
  KoStoreString(key->ValueLock(), key->FKey, AKey);
  key->FKeyBits = AKeyBits;
  ApplyProperties();
  return key;
}

// A TStrings receives the key texts in list order; other destinations take the inherited route.
void TKoWEPKeyCollection::AssignTo(TPersistent* Dest) {
  if (!AssignNames(*this, Dest, [](TKoWEPKey* K) { return K->Key(); })) TCollection::AssignTo(Dest);
}

// ---- Wi-Fi: WEP and WPA ----

TKoWEP::TKoWEP(TKoWirelessNetworkItem* AParent)
    : Parent(AParent), FKeys(std::make_unique<TKoWEPKeyCollection>(this, this)) {}

TKoWEP::~TKoWEP() = default;

TPersistent* TKoWEP::GetOwner() { return Parent; }

// This object has no route to the camera of its own, so a change passes up to the network item
// that holds it. Without a parent nothing can be applied and the result is false.
bool TKoWEP::ApplyProperties() { return Parent ? Parent->ApplyProperties() : false; }

void TKoWEP::EndApplyProperties(bool Success) {
  if (Parent) Parent->EndApplyProperties(Success);
}

// The values are stored as given: the default key index is not checked against the number of keys,
// and nothing is applied.
void TKoWEP::Init(TKoWiFiAuthenticationEncryption AAuthentication, TKoWiFiEncryptionKeyFormat AKeyFormat,
                  Integer ADefaultTXKey) {
  FAuthentication = AAuthentication;
  FKeyFormat = AKeyFormat;
  FDefaultTXKey = ADefaultTXKey;
}

void TKoWEP::Assign(TPersistent* Source) {
  auto* o = KoAssignSource<TPersistent>(this, Source);
  if (!o) return;
  Init(o->Authentication(), o->KeyFormat(), o->DefaultTXKey());
  // The keys are copied into the list this object already owns, so FKeys keeps pointing to the
  // same collection.
  FKeys->Assign(o->Keys());
}

// The contents are copied and the caller keeps ownership of Value. Null or the object's own list
// changes nothing.
void TKoWEP::SetKeys(TKoWEPKeyCollection* Value) {
  if (!Value || Value == FKeys.get()) return;
  FKeys->Assign(Value);
  ApplyProperties();
}

TPersistent* TKoWPA::GetOwner() { return Parent; }

bool TKoWPA::ApplyProperties() { return Parent ? Parent->ApplyProperties() : false; }

void TKoWPA::EndApplyProperties(bool Success) {
  if (Parent) Parent->EndApplyProperties(Success);
}

void TKoWPA::Assign(TPersistent* Source) {
  auto* o = KoAssignSource<TPersistent>(this, Source);
  if (!o) return;
  Init(o->ShareKey());
}

// ---- Wi-Fi: networks ----

TKoWirelessNetworkItem::TKoWirelessNetworkItem(TCollection* Collection)
    : TKoBaseItem(Collection), FWEP(std::make_unique<TKoWEP>(this)), FWPA(std::make_unique<TKoWPA>(this)) {
  // Creating a network sends nothing: its name is a placeholder until set.
  FSSID = "SSID" + std::to_string(Index());
}

TKoWirelessNetworkItem::~TKoWirelessNetworkItem() {
  // Out of the list first, so nothing freed below can reach the node.
  SetCollection(nullptr);
}

void TKoWirelessNetworkItem::Init(const std::string& ASSID, TKoWiFiEncryption AEncryption,
                                  TKoWiFiNetworkType ANetworkType, const std::string& AMac,
                                  Integer AQuality) {
  FEncryption = AEncryption;
  FNetworkType = ANetworkType;
  FQuality = AQuality;
  TKoxMutexLock lock(ValueLock());
  FSSID = ASSID;
  FMac = AMac;
}

// Name, encryption, type and both key groups are taken over. FMac and FQuality are not copied and
// keep this item's values.
void TKoWirelessNetworkItem::Assign(TPersistent* Source) {
  auto* o = KoAssignSource<TKoBaseItem>(this, Source);
  if (!o) return;
  KoStoreString(ValueLock(), FSSID, o->SSID());
  FEncryption = o->Encryption();
  FNetworkType = o->NetworkType();
  FWEP->Assign(o->WEP());
  FWPA->Assign(o->WPA());
}

// The settings are copied into the existing FWEP, whose Parent stays this item; the pointer itself
// is not adopted. SetWPA works the same way.
void TKoWirelessNetworkItem::SetWEP(TKoWEP* Value) {
  if (!Value || Value == FWEP.get()) return;
  FWEP->Assign(Value);
  ApplyProperties();
}

void TKoWirelessNetworkItem::SetWPA(TKoWPA* Value) {
  if (!Value || Value == FWPA.get()) return;
  FWPA->Assign(Value);
  ApplyProperties();
}

void TKoWirelessNetworkCollection::AssignTo(TPersistent* Dest) {
  if (!AssignNames(*this, Dest, [](TKoWirelessNetworkItem* N) { return N->SSID(); }))
    TCollection::AssignTo(Dest);
}

// ---- TKoWirelessLan ----

TKoWirelessLan::TKoWirelessLan(TPersistent* Owner)
    : TKoBaseProperty(Owner), FNetworks(std::make_unique<TKoWirelessNetworkCollection>(this, this)) {}

TKoWirelessLan::~TKoWirelessLan() = default;

// Flag, index and list are reset inside one store bracket. Index 0 with an empty list is a state
// CurrentConnection can handle: it then adds a first network.
void TKoWirelessLan::Clear() {
  InStoreBracket(GetCamera(), [this] {
    FIsUsed = false;
    FCurrentConnectionIndex = 0;
    FNetworks->Clear();
  });
}

void TKoWirelessLan::Assign(TPersistent* Source) {
  auto* o = KoAssignSource<TKoBaseProperty>(this, Source);
  if (!o) return;
  FIsUsed = o->IsUsed();
  // The index is stored directly because SetCurrentConnectionIndex would limit it to the list held
  // before the copy and apply the group too early.
  FCurrentConnectionIndex = o->CurrentConnectionIndex();
  FNetworks->Assign(o->Networks());
}

void TKoWirelessLan::SetCurrentConnectionIndex(Integer Value) {
  if (FCurrentConnectionIndex.load() == Value) {
    EndApplyProperties(true);
    return;
  }
  // The index is limited to the list. With three networks, 7 becomes 2 and -4 becomes 0; with no
  // networks the result is -1, meaning none selected.
  const Integer count = FNetworks->Count();
  Integer index = Value;
  if (index > count - 1) index = count - 1;
  if (index < 0) index = count > 0 ? 0 : -1;
  FCurrentConnectionIndex = index;
  // Applied also when the limited index is the one stored before.
  ApplyProperties();
}

void TKoWirelessLan::SetNetworks(TKoWirelessNetworkCollection* Value) {
  if (!Value || Value == FNetworks.get()) return;
  FNetworks->Assign(Value);
  ApplyProperties();
}

// This getter can change the list: when it is empty, a placeholder network is added and selected.
// The result is null without a Parent, or when the index is outside a list that has items. The
// item belongs to FNetworks, so callers must not keep the pointer beyond its removal.
TKoWirelessNetworkItem* TKoWirelessLan::CurrentConnection() {
  if (!Parent) return nullptr;
  TKoWirelessNetworkItem* result = nullptr;
  InStoreBracket(GetCamera(), [this, &result] {
    const Integer index = FCurrentConnectionIndex.load();
    if (index >= 0 && index < FNetworks->Count()) {
      result = FNetworks->Items(index);
    } else if (FNetworks->Count() == 0) {
      result = FNetworks->Add();
      // Selecting the new item makes the next call find it through the index instead of adding
      // another one.
      FCurrentConnectionIndex = 0;
    }
  });
  return result;
}

// ---- TKoADSL ----

void TKoADSL::Init(bool AIsUsed, const std::string& AUser, const std::string& APassword) {
  FIsUsed = AIsUsed;
  // User and password change under one lock, so a reader holding it sees a matching pair.
  TKoxMutexLock lock(ValueLock());
  FUser = AUser;
  FPassword = APassword;
}

void TKoADSL::Assign(TPersistent* Source) {
  auto* o = KoAssignSource<TKoBaseProperty>(this, Source);
  if (!o) return;
  Init(o->IsUsed(), o->User(), o->Password());
}

// ---- mail ----

TPersistent* TKoMailAuthentication::GetOwner() { return Parent; }

// Changes pass up to the mail service that holds this object; without a parent nothing is applied
// and the result is false.
bool TKoMailAuthentication::ApplyProperties() { return Parent ? Parent->ApplyProperties() : false; }

void TKoMailAuthentication::EndApplyProperties(bool Success) {
  if (Parent) Parent->EndApplyProperties(Success);
}

void TKoMailAuthentication::Init(bool ANeedAuthentication, const std::string& ASMTPUser,
                                 const std::string& ASMTPPassword, TKoTLS ASMTPTLS) {
  FNeedAuthentication = ANeedAuthentication;
  FSMTPTLS = ASMTPTLS;
  TKoxMutexLock lock(KoParamsLock(this));
  FSMTPUser = ASMTPUser;
  FSMTPPassword = ASMTPPassword;
}

void TKoMailAuthentication::Assign(TPersistent* Source) {
  auto* o = KoAssignSource<TPersistent>(this, Source);
  if (!o) return;
  Init(o->NeedAuthentication(), o->SMTPUser(), o->SMTPPassword(), o->SMTPTLS());
}

TKoMailReceiver::TKoMailReceiver(TCollection* Collection) : TKoBaseItem(Collection) {
  // Creating a receiver sends nothing: its address is a placeholder until
  // set (AddReceiver, or the setter).
  FReceiver = "Receiver" + std::to_string(Index());
}

TKoMailReceiver::~TKoMailReceiver() {
  // The list has to be fetched before SetCollection(nullptr), which cuts the link to it. A
  // receiver that belongs to no such list gives null and is destroyed without a write.
  auto* receivers = dynamic_cast<TKoMailReceiverCollection*>(Collection());
  SetCollection(nullptr);
  // The list without this receiver goes to the camera. A destructor must
  // not throw: a failing handler only loses its write.
  if (receivers && receivers->FQuiet == 0) {
    try {
      receivers->ApplyProperties();
    } catch (...) {
    }
  }
}

void TKoMailReceiver::Assign(TPersistent* Source) {
  auto* o = KoAssignSource<TKoBaseItem>(this, Source);
  if (!o) return;
  KoStoreString(ValueLock(), FReceiver, o->Receiver());
}

TKoMailReceiverCollection::~TKoMailReceiverCollection() {
  // The items go here, while this object is still whole, and write nothing.
  ++FQuiet;
  // There is no matching EndUpdate because the object ends here. Each deleted item takes itself
  // out of the list, so Count falls and the loop finishes; going from the end avoids shifting the
  // others.
  BeginUpdate();
  while (Count() > 0) delete Items(Count() - 1);
}

// The address is stored without the setter, so only the call below applies the list, and the
// placeholder name is not sent by this method. Empty or repeated addresses are not filtered.
TKoMailReceiver* TKoMailReceiverCollection::AddReceiver(const std::string& AReceiver) {
  TKoMailReceiver* receiver = Add();
  KoStoreString(receiver->ValueLock(), receiver->FReceiver, AReceiver);
  ApplyProperties();
  return receiver;
}

// Clearing three receivers results in one apply after the last removal instead of one per
// receiver. An already empty list applies nothing.
void TKoMailReceiverCollection::Clear() {
  if (Count() == 0) return;
  ++FQuiet;
  try {
    TCollection::Clear();
  } catch (...) {
    // The count must be restored before the exception moves on; otherwise later deletions would
    // stay silent for good. The final apply is skipped in this case.
    --FQuiet;
    throw;
  }
  --FQuiet;
  ApplyProperties();
}

// Existing receivers may be destroyed while the new ones are copied, so their writes are held
// back. Nothing is applied here afterwards; SetReceivers, for example, does that once the copy is
// complete.
void TKoMailReceiverCollection::Assign(TPersistent* Source) {
  ++FQuiet;
  try {
    TCollection::Assign(Source);
  } catch (...) {
    --FQuiet;
    throw;
  }
  --FQuiet;
}

void TKoMailReceiverCollection::AssignTo(TPersistent* Dest) {
  if (!AssignNames(*this, Dest, [](TKoMailReceiver* R) { return R->Receiver(); }))
    TCollection::AssignTo(Dest);
}

TKoMailService::TKoMailService(TPersistent* Owner)
    : TKoBaseProperty(Owner),
      FAuthentication(std::make_unique<TKoMailAuthentication>(this)),
      FReceivers(std::make_unique<TKoMailReceiverCollection>(this, this)) {}

TKoMailService::~TKoMailService() = default;

void TKoMailService::Init(const std::string& ASender, const std::string& ASMTPServer,
                          const std::string& ASMTPPort, bool AReportInternetIPbyMail) {
  FReportInternetIPbyMail = AReportInternetIPbyMail;
  TKoxMutexLock lock(ValueLock());
  FSender = ASender;
  FSMTPServer = ASMTPServer;
  FSMTPPort = ASMTPPort;
}

void TKoMailService::Assign(TPersistent* Source) {
  auto* o = KoAssignSource<TKoBaseProperty>(this, Source);
  if (!o) return;
  Init(o->Sender(), o->SMTPServer(), o->SMTPPort(), o->ReportInternetIPbyMail());
  // Receivers and authentication are copied into the objects this service already owns, so
  // pointers to them stay valid.
  FReceivers->Assign(o->Receivers());
  FAuthentication->Assign(o->Authentication());
}

// Null or the service's own list counts as no change and ends the apply cycle as a success.
// Otherwise the contents are copied and the caller keeps Value. SetAuthentication follows the same
// rule.
void TKoMailService::SetReceivers(TKoMailReceiverCollection* Value) {
  if (!Value || Value == FReceivers.get()) {
    EndApplyProperties(true);
    return;
  }
  FReceivers->Assign(Value);
  ApplyProperties();
}

void TKoMailService::SetAuthentication(TKoMailAuthentication* Value) {
  if (!Value || Value == FAuthentication.get()) {
    EndApplyProperties(true);
    return;
  }
  FAuthentication->Assign(Value);
  ApplyProperties();
}

// ---- FTP ----

void TKoFtpService::Init(const std::string& AServer, const std::string& APort, const std::string& AUser,
                         const std::string& APassword, const std::string& AUploadFolder, TKoFTPMode AMode,
                         Integer AUploadInterval, bool AUploadImageEnabled) {
  FMode = AMode;
  FUploadInterval = AUploadInterval;
  FUploadImageEnabled = AUploadImageEnabled;
  // The lock covers all five strings, so a reader holding it does not combine a new server with
  // the previous login.
  TKoxMutexLock lock(ValueLock());
  FServer = AServer;
  FPort = APort;
  FUser = AUser;
  FPassword = APassword;
  FUploadFolder = AUploadFolder;
}

void TKoFtpService::Assign(TPersistent* Source) {
  auto* o = KoAssignSource<TKoBaseProperty>(this, Source);
  if (!o) return;
  Init(o->Server(), o->Port(), o->User(), o->Password(), o->UploadFolder(), o->Mode(), o->UploadInterval(),
       o->UploadImageEnabled());
}

// ---- alarm ----

TKoAlarmService::TKoAlarmService(TPersistent* Owner) : TKoBaseProperty(Owner) {
  // With every cell at zero, IsSchedulerSet is false for a new node.
  for (auto& hour : FSchedulerData)
    for (auto& cell : hour) cell = 0;
  // Every cell starts with every bit set.
  for (auto& col : FAreaData)
    for (auto& cell : col) cell = -1;
}

// The two grids are not touched here; Assign copies them separately after this call.
void TKoAlarmService::Init(bool AMotionDetectEnabled, Integer AMotionDetectSensitivity,
                           bool AAlarmInputEnabled, TKoAlarmLevel AAlarmTriggerLevel,
                           Integer AAlarmTriggerInterval, TKoMPicQuality ASchedulerSnapPicQuality,
                           TKoMSaveLocation ASchedulerSaveLocation, TKoAlarmLevel AOutputLevel,
                           bool AIOLinkage, bool ASendMail, bool AUploadImageEnabled,
                           Integer AUploadImageInterval, bool ARing, bool AAlarmRecord, Integer ARecordSecs,
                           bool ASchedulerEnabled) {
  FMotionDetectEnabled = AMotionDetectEnabled;
  FMotionDetectSensitivity = AMotionDetectSensitivity;
  FAlarmInputEnabled = AAlarmInputEnabled;
  FAlarmTriggerLevel = AAlarmTriggerLevel;
  FAlarmTriggerInterval = AAlarmTriggerInterval;
  FSchedulerSnapPicQuality = ASchedulerSnapPicQuality;
  FSchedulerSaveLocation = ASchedulerSaveLocation;
  FOutputLevel = AOutputLevel;
  FIOLinkage = AIOLinkage;
  FSendMail = ASendMail;
  FUploadImageEnabled = AUploadImageEnabled;
  FUploadImageInterval = AUploadImageInterval;
  FRing = ARing;
  FAlarmRecord = AAlarmRecord;
  FRecordSec = ARecordSecs;
  FScheduler = ASchedulerEnabled;
}

void TKoAlarmService::Assign(TPersistent* Source) {
  auto* o = KoAssignSource<TKoBaseProperty>(this, Source);
  if (!o) return;
  Init(o->MotionDetectEnabled(), o->MotionDetectSensitivity(), o->AlarmInputEnabled(), o->AlarmTriggerLevel(),
       o->AlarmTriggerInterval(), o->SchedulerSnapPicQuality(), o->SchedulerSaveLocation(), o->OutputLevel(),
       o->IOLinkage(), o->SendMail(), o->UploadImageEnabled(), o->UploadImageInterval(), o->Ring(),
       o->AlarmRecord(), o->RecordSec(), o->Scheduler());
  // Atomics cannot be assigned from one another, so each value is loaded and stored on its own.
  // The grid is thus not copied as one snapshot: a cell written meanwhile may or may not be
  // included.
  for (Integer h = 0; h < kHours; ++h)
    for (Integer d = 0; d < kDays; ++d) FSchedulerData[h][d] = o->FSchedulerData[h][d].load();
  for (Integer c = 0; c < kAreaSize; ++c)
    for (Integer r = 0; r < kAreaSize; ++r) FAreaData[c][r] = o->FAreaData[c][r].load();
}

// Hours count from 0 and wrap around, so Hour == kHours addresses hour 0. Days count from 1 to
// kDays and do not wrap: day 1 is column 0. A negative hour or a day out of range gives null,
// which every caller has to check.
std::atomic<Integer>* TKoAlarmService::SchedulerCell(Integer Hour, Integer DayOfWeek) {
  if (Hour < 0 || DayOfWeek < 1 || DayOfWeek > kDays) return nullptr;
  return &FSchedulerData[Hour % kHours][DayOfWeek - 1];
}

// Both indexes count from 0 and neither wraps, unlike the hour in SchedulerCell; anything outside
// the grid gives null.
std::atomic<Integer>* TKoAlarmService::AreaCell(Integer Col, Integer Row) {
  if (Col < 0 || Col >= kAreaSize || Row < 0 || Row >= kAreaSize) return nullptr;
  return &FAreaData[Col][Row];
}

void TKoAlarmService::SetCell(std::atomic<Integer>* Cell, Integer Value) {
  if (!Cell) {
    // A position outside the grid ends the apply cycle as a failure, so the caller's mistake is
    // reported rather than silently dropped.
    EndApplyProperties(false);
    return;
  }
  SetValue(*Cell, Value);
}

// One nonzero cell is enough; the search stops there.
bool TKoAlarmService::IsSchedulerSet() const {
  for (const auto& hour : FSchedulerData)
    for (const auto& cell : hour)
      if (cell.load() != 0) return true;
  return false;
}

Integer TKoAlarmService::GetScheduler(Integer Hour, Integer DayOfWeek) const {
  // The const_cast only reuses the index check of the non-const lookup; the cell is read and not
  // written. An invalid position returns 0, the same as an empty cell.
  const auto* cell = const_cast<TKoAlarmService*>(this)->SchedulerCell(Hour, DayOfWeek);
  return cell ? cell->load() : 0;
}

void TKoAlarmService::SetScheduler(Integer Hour, Integer DayOfWeek, Integer Value) {
  SetCell(SchedulerCell(Hour, DayOfWeek), Value);
}

// The value is stored without applying the group, and an invalid position is ignored. SetScheduler
// is the counterpart that applies the change and reports a bad position.
void TKoAlarmService::DoSetScheduler(Integer Hour, Integer DayOfWeek, Integer Value) {
  if (auto* cell = SchedulerCell(Hour, DayOfWeek)) cell->store(Value);
}

// Outside the grid the result is 0, while an untouched cell of a new node reads -1.
Integer TKoAlarmService::GetArea(Integer Col, Integer Row) const {
  const auto* cell = const_cast<TKoAlarmService*>(this)->AreaCell(Col, Row);
  return cell ? cell->load() : 0;
}

void TKoAlarmService::SetArea(Integer Col, Integer Row, Integer Value) { SetCell(AreaCell(Col, Row), Value); }

// As with DoSetScheduler, this stores without applying and ignores positions outside the grid.
void TKoAlarmService::DoSetArea(Integer Col, Integer Row, Integer Value) {
  if (auto* cell = AreaCell(Col, Row)) cell->store(Value);
}

// ---- PTZ settings and decoder ----

void TKoPTZSettings::InitMovement(bool ACenterOnStart, Integer AAutoPatrolInterval,
                                  TKoPatrolType AAutoPatrolType, Integer APatrolHoriz, Integer APatrolVert,
                                  Integer APatrolRate, Integer APatrolUpRate, Integer APatrolDownRate,
                                  Integer APatrolLeftRate, Integer APatrolRightRate) {
  FCenterOnStart = ACenterOnStart;
  FAutoPatrolInterval = AAutoPatrolInterval;
  FAutoPatrolType = AAutoPatrolType;
  FPatrolHoriz = APatrolHoriz;
  FPatrolVert = APatrolVert;
  FPatrolRate = APatrolRate;
  FPatrolUpRate = APatrolUpRate;
  FPatrolDownRate = APatrolDownRate;
  FPatrolLeftRate = APatrolLeftRate;
  FPatrolRightRate = APatrolRightRate;
}

void TKoPTZSettings::InitLed(TKoLedMode ALedMode, bool AAutoLed) {
  FLedMode = ALedMode;
  FAutoLed = AAutoLed;
}

void TKoPTZSettings::Assign(TPersistent* Source) {
  auto* o = KoAssignSource<TKoBaseProperty>(this, Source);
  if (!o) return;
  InitMovement(o->CenterOnStart(), o->AutoPatrolInterval(), o->AutoPatrolType(), o->PatrolHoriz(),
               o->PatrolVert(), o->PatrolRate(), o->PatrolUpRate(), o->PatrolDownRate(), o->PatrolLeftRate(),
               o->PatrolRightRate());
  InitLed(o->LedMode(), o->AutoLed());
}

bool TKoPTZSettings::GetProperties() {
  // Movement and LED settings are two separate requests. If the first fails, the second is not
  // made, and the result is true only when both succeed.
  return DoGetProperties(kocpPTZSettings) && DoGetProperties(kocpPTZSettingsLed);
}

void TKoDecoder::Assign(TPersistent* Source) {
  auto* o = KoAssignSource<TKoBaseProperty>(this, Source);
  if (!o) return;
  // The bitrate is stored directly, so copying a decoder does not apply anything from here.
  FBitrate = o->Bitrate();
}

}  // namespace kelvora
