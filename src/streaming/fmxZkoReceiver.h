// The receiver's sender filter: the published Senders collection, whose
// items name the senders or media servers to poll and, per kind of data, the
// sender GUIDs whose packets pass; and the filter decision and edits the
// receiver makes on it. Main thread; the receiver guards the collection
// against its readers with its own lock.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "foundation/fmxZkoType.h"
#include "rtl/Classes.h"
#include "rtl/Guid.h"

namespace kelvora {

using TKoSenderHook = std::function<void(TCollectionItem* Item)>;

// One accepted sender GUID.
class TKoSenderItem : public TCollectionItem {
public:
  explicit TKoSenderItem(TCollection* Collection);
  ~TKoSenderItem() override;

  const std::string& GUIDFrom() const { return FGUIDFrom; }
  // Stores the text; empty gives the null GUID; a text that is not a GUID
  // raises EKoMediaError "Invalid GUID value" and the GUID keeps its value.
  void SetGUIDFrom(const std::string& Value);
  const TGUID& nGUIDFrom() const { return FnGUIDFrom; }
  void Assign(TPersistent* Source) override;
  std::string DisplayName() const override { return GUIDToStringA(FnGUIDFrom); }

private:
  std::string FGUIDFrom;
  TGUID FnGUIDFrom;
};

// A list of accepted sender GUIDs with add, modify and remove hooks.
class TKoSenderCollection : public TCollection {
public:
  explicit TKoSenderCollection(TPersistent* AOwner);
  TPersistent* GetOwner() override { return FOwner; }
  TKoSenderItem* Items(int Index) const { return static_cast<TKoSenderItem*>(TCollection::Items(Index)); }

  // The first entry without a GUID or with this GUID; -1 when none. A
  // malformed text raises EConvertError.
  int FindGUID(const std::string& AGUID) const;
  bool AddGUID(const std::string& AGUID);
  bool DeleteGUID(const std::string& AGUID);
  // The GUID texts in order.
  std::vector<std::string> GUIDTexts() const;

  TKoSenderHook OnAdd, OnModify, OnRemove;

private:
  TPersistent* FOwner;
};

class TKoSenderCollectionEx;

// One sender or media server: where to poll it and whom to accept.
class TKoSenderItemEx : public TCollectionItem {
public:
  explicit TKoSenderItemEx(TCollection* Collection);
  ~TKoSenderItemEx() override;

  const std::string& GUIDFrom() const { return FGUIDFrom; }
  void SetGUIDFrom(const std::string& Value);
  const TGUID& nGUIDFrom() const { return FnGUIDFrom; }
  void Assign(TPersistent* Source) override;

  std::string SenderHost;
  Word SenderPort = 0;
  bool VideoDefaultAcceptAll = true;
  bool AudioDefaultAcceptAll = true;
  bool UserDefaultAcceptAll = true;
  bool FileDefaultAcceptAll = true;
  bool CmdDefaultAcceptAll = true;

  TKoSenderCollection* VideoSenders() const { return FLists[0].get(); }
  TKoSenderCollection* AudioSenders() const { return FLists[1].get(); }
  TKoSenderCollection* UserDataSenders() const { return FLists[2].get(); }
  TKoSenderCollection* FileSenders() const { return FLists[3].get(); }
  TKoSenderCollection* CmdSenders() const { return FLists[4].get(); }
  // The list of a wire data type (1, 2, 4, 16; 8 and any other value the
  // command list), and its accept-all switch.
  TKoSenderCollection* ListOf(Word ADataType) const;
  bool AcceptAllOf(Word ADataType) const;
  // nil does nothing; otherwise the list's items are copied in and the
  // parent collection's hooks set on the list again.
  void SetSenders(Word ADataType, TKoSenderCollection* Value);

private:
  void CopyHooks(TKoSenderCollection* List) const;
  std::string FGUIDFrom;
  TGUID FnGUIDFrom;
  std::unique_ptr<TKoSenderCollection> FLists[5];
};

class TKoSenderCollectionEx : public TCollection {
public:
  explicit TKoSenderCollectionEx(TPersistent* AOwner);
  TPersistent* GetOwner() override { return FOwner; }
  TKoSenderItemEx* Items(int Index) const { return static_cast<TKoSenderItemEx*>(TCollection::Items(Index)); }
  TKoSenderItemEx* Add() { return static_cast<TKoSenderItemEx*>(TCollection::Add()); }

  TKoSenderHook OnAdd, OnModify, OnRemove;

private:
  TPersistent* FOwner;
};

// Whether a packet of that kind from that sender passes the filter: true
// when the collection is empty, else when some item accepts it (an item
// with a GUID accepts exactly that sender for every kind; one without uses
// its per-kind list).
bool KoIsSenderAccepted(const TKoSenderCollectionEx& Senders, Word ADataType, const TGUID& AGUIDFrom);
// The receiver's AddSender and RemoveSender: edit the per-kind lists of the
// items without a GUID or with exactly this one. A malformed text raises
// EConvertError.
bool KoAddSender(TKoSenderCollectionEx& Senders, TKoMediaType AMediaType, const std::string& AGUIDFrom);
bool KoRemoveSender(TKoSenderCollectionEx& Senders, TKoMediaType AMediaType, const std::string& AGUIDFrom);

}  // namespace kelvora
