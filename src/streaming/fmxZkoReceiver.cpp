#include "streaming/fmxZkoReceiver.h"

namespace kelvora {

namespace {

TKoSenderCollection* ListOwner(TCollection* C) { return dynamic_cast<TKoSenderCollection*>(C); }
TKoSenderCollectionEx* ListOwnerEx(TCollection* C) { return dynamic_cast<TKoSenderCollectionEx*>(C); }

// Parses a sender GUID setting: the text is kept whatever happens; a bad
// text leaves the GUID as it was and raises the suite's error.
void ParseSetting(const std::string& Value, TGUID& Guid) {
  if (Value.empty()) {
    Guid = TGUID{};
    return;
  }
  TGUID parsed;
  if (!TryStringToGUID(Value, parsed)) throw EKoMediaError("Invalid GUID value");
  Guid = parsed;
}

Word KindOf(TKoMediaType T) { return ConvertToDataType(T); }

}  // namespace

// ---- TKoSenderItem ----

TKoSenderItem::TKoSenderItem(TCollection* Collection) : TCollectionItem(Collection) {
  if (TKoSenderCollection* c = ListOwner(Collection); c && c->OnAdd) c->OnAdd(this);
}

TKoSenderItem::~TKoSenderItem() {
  if (TKoSenderCollection* c = ListOwner(Collection()); c && c->OnRemove) c->OnRemove(this);
}

void TKoSenderItem::SetGUIDFrom(const std::string& Value) {
  FGUIDFrom = Value;
  ParseSetting(Value, FnGUIDFrom);
  if (TKoSenderCollection* c = ListOwner(Collection()); c && c->OnModify) c->OnModify(this);
}

void TKoSenderItem::Assign(TPersistent* Source) {
  if (auto* s = dynamic_cast<TKoSenderItem*>(Source)) {
    FGUIDFrom = s->FGUIDFrom;
    FnGUIDFrom = s->FnGUIDFrom;
    return;
  }
  TCollectionItem::Assign(Source);
}

// ---- TKoSenderCollection ----

TKoSenderCollection::TKoSenderCollection(TPersistent* AOwner)
    : TCollection(CollectionItemClass<TKoSenderItem>()), FOwner(AOwner) {}

int TKoSenderCollection::FindGUID(const std::string& AGUID) const {
  const TGUID g = StringToGUIDA(AGUID);
  for (int i = 0; i < Count(); ++i) {
    const TGUID& own = Items(i)->nGUIDFrom();
    if (IsNull(own) || own == g) return i;
  }
  return -1;
}

bool TKoSenderCollection::AddGUID(const std::string& AGUID) {
  if (FindGUID(AGUID) != -1) return false;
  static_cast<TKoSenderItem*>(Add())->SetGUIDFrom(AGUID);
  return true;
}

bool TKoSenderCollection::DeleteGUID(const std::string& AGUID) {
  const int i = FindGUID(AGUID);
  if (i < 0) return false;
  Delete(i);
  return true;
}

std::vector<std::string> TKoSenderCollection::GUIDTexts() const {
  std::vector<std::string> out;
  for (int i = 0; i < Count(); ++i) out.push_back(GUIDToStringA(Items(i)->nGUIDFrom()));
  return out;
}

// ---- TKoSenderItemEx ----

TKoSenderItemEx::TKoSenderItemEx(TCollection* Collection) : TCollectionItem(Collection) {
  for (auto& list : FLists) {
    list = std::make_unique<TKoSenderCollection>(this);
    CopyHooks(list.get());
  }
  if (TKoSenderCollectionEx* c = ListOwnerEx(Collection); c && c->OnAdd) c->OnAdd(this);
}

TKoSenderItemEx::~TKoSenderItemEx() {
  if (TKoSenderCollectionEx* c = ListOwnerEx(Collection()); c && c->OnRemove) c->OnRemove(this);
}

void TKoSenderItemEx::CopyHooks(TKoSenderCollection* List) const {
  if (TKoSenderCollectionEx* c = ListOwnerEx(Collection())) {
    List->OnAdd = c->OnAdd;
    List->OnModify = c->OnModify;
    List->OnRemove = c->OnRemove;
  }
}

void TKoSenderItemEx::SetGUIDFrom(const std::string& Value) {
  FGUIDFrom = Value;
  ParseSetting(Value, FnGUIDFrom);
  if (TKoSenderCollectionEx* c = ListOwnerEx(Collection()); c && c->OnModify) c->OnModify(this);
}

TKoSenderCollection* TKoSenderItemEx::ListOf(Word ADataType) const {
  switch (ADataType) {
    case 1:
      return VideoSenders();
    case 2:
      return AudioSenders();
    case 4:
      return UserDataSenders();
    case 16:
      return FileSenders();
    default:
      return CmdSenders();
  }
}

bool TKoSenderItemEx::AcceptAllOf(Word ADataType) const {
  switch (ADataType) {
    case 1:
      return VideoDefaultAcceptAll;
    case 2:
      return AudioDefaultAcceptAll;
    case 4:
      return UserDefaultAcceptAll;
    case 16:
      return FileDefaultAcceptAll;
    default:
      return CmdDefaultAcceptAll;
  }
}

void TKoSenderItemEx::SetSenders(Word ADataType, TKoSenderCollection* Value) {
  if (!Value) return;
  TKoSenderCollection* list = ListOf(ADataType);
  list->Assign(Value);
  CopyHooks(list);
}

void TKoSenderItemEx::Assign(TPersistent* Source) {
  auto* s = dynamic_cast<TKoSenderItemEx*>(Source);
  if (!s) {
    TCollectionItem::Assign(Source);
    return;
  }
  FGUIDFrom = s->FGUIDFrom;
  FnGUIDFrom = s->FnGUIDFrom;
  SenderHost = s->SenderHost;
  SenderPort = s->SenderPort;
  VideoDefaultAcceptAll = s->VideoDefaultAcceptAll;
  AudioDefaultAcceptAll = s->AudioDefaultAcceptAll;
  UserDefaultAcceptAll = s->UserDefaultAcceptAll;
  FileDefaultAcceptAll = s->FileDefaultAcceptAll;
  CmdDefaultAcceptAll = s->CmdDefaultAcceptAll;
  for (Word t : {1, 2, 4, 16, 8}) SetSenders(t, s->ListOf(t));
}

// ---- TKoSenderCollectionEx ----

TKoSenderCollectionEx::TKoSenderCollectionEx(TPersistent* AOwner)
    : TCollection(CollectionItemClass<TKoSenderItemEx>()), FOwner(AOwner) {}

// ---- the filter ----

bool KoIsSenderAccepted(const TKoSenderCollectionEx& Senders, Word ADataType, const TGUID& AGUIDFrom) {
  if (Senders.Count() == 0) return true;
  for (int i = 0; i < Senders.Count(); ++i) {
    const TKoSenderItemEx* item = Senders.Items(i);
    if (!IsNull(item->nGUIDFrom())) {
      if (item->nGUIDFrom() == AGUIDFrom) return true;
      continue;
    }
    const TKoSenderCollection* list = item->ListOf(ADataType);
    if (list->Count() == 0) {
      if (item->AcceptAllOf(ADataType)) return true;
      continue;
    }
    for (int j = 0; j < list->Count(); ++j) {
      const TGUID& g = list->Items(j)->nGUIDFrom();
      if (IsNull(g) || g == AGUIDFrom) return true;
    }
  }
  return false;
}

bool KoAddSender(TKoSenderCollectionEx& Senders, TKoMediaType AMediaType, const std::string& AGUIDFrom) {
  const TGUID g = StringToGUIDA(AGUIDFrom);
  bool applied = false;
  for (int i = 0; i < Senders.Count(); ++i) {
    TKoSenderItemEx* item = Senders.Items(i);
    if (!IsNull(item->nGUIDFrom()) && !(item->nGUIDFrom() == g)) continue;
    applied = true;
    TKoSenderCollection* list = item->ListOf(KindOf(AMediaType));
    if (list->FindGUID(AGUIDFrom) != -1) return true;
    static_cast<TKoSenderItem*>(list->Add())->SetGUIDFrom(AGUIDFrom);
  }
  return applied;
}

bool KoRemoveSender(TKoSenderCollectionEx& Senders, TKoMediaType AMediaType, const std::string& AGUIDFrom) {
  const TGUID g = StringToGUIDA(AGUIDFrom);
  bool deleted = false;
  for (int i = 0; i < Senders.Count(); ++i) {
    TKoSenderItemEx* item = Senders.Items(i);
    if (!IsNull(item->nGUIDFrom()) && !(item->nGUIDFrom() == g)) continue;
    TKoSenderCollection* list = item->ListOf(KindOf(AMediaType));
    for (int j = 0; j < list->Count(); ++j) {
      if (list->Items(j)->nGUIDFrom() == g) {
        list->Delete(j);
        deleted = true;
        break;
      }
    }
  }
  return deleted;
}

}  // namespace kelvora
