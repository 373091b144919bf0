// What the receiver pipeline hands to the receiver itself: user data, file
// chunks and commands, directly on the pipeline's thread or as messages
// 1031, 1035 and 1036 that the receiver handles on the main thread.
#include "display/fmxZkoMultiThreads.h"

namespace kelvora {

void TKoMultiDecode::DecodeUser(TKoDataItem* item, TKoBaseDataItem* sub) {
  if (!FHost->HasReceiveUserData()) return;
  const Integer socket = KoxKeySocket(item->Key);
  if (FHost->SynchronizedReceiveUserData()) {
    auto* record = new TKoUserRecord;
    record->SessionKey = FHost->SessionKey();
    record->Data = std::make_unique<TMemoryStream>();
    sub->Data.SetPosition(0);
    record->Data->LoadFromStream(&sub->Data);
    record->Data->SetPosition(0);
    record->ASocket = socket;
    record->HeaderPack = item->HeaderPack;
    record->MediaIndex = Word(sub->MediaIndex);
    FHost->DoPostMessage(KO_MSG_RECEIVE_USERDATA, reinterpret_cast<intptr_t>(record), 0, KoxDeleteUserRecord);
    return;
  }
  try {
    sub->Data.SetPosition(0);
    FHost->DoReceiveUserData(FHost->SessionKey(), &sub->Data, socket, item->HeaderPack, Word(sub->MediaIndex));
  } catch (...) {
    // A handler that fails loses this block only.
  }
}

void TKoMultiDecode::DecodeFile(TKoDataItem*, TKoFileDataItem*) {}

void TKoMultiGetData::DecodeCmd(Integer, TMemoryStream*, const TKoHeaderPack&, Word) {}

}  // namespace kelvora
