// What the receiver pipeline hands to the receiver itself: user data, file
// chunks and command blocks, directly on the pipeline's thread or as messages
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
    FHost->DoReceiveUserData(FHost->SessionKey(), &sub->Data, socket, item->HeaderPack,
                             Word(sub->MediaIndex));
  } catch (...) {
    // A handler that fails loses this block only.
  }
}

void TKoMultiDecode::DecodeFile(TKoDataItem* item, TKoFileDataItem* sub) {
  const Integer socket = KoxKeySocket(item->Key);
  const Word index = Word(sub->MediaIndex);
  TMemoryStream& data = sub->Data;
  TMemoryStream chunk;
  data.SetPosition(0);
  while (data.Position() < data.Size()) {
    TKoFileInfo header;
    Cardinal consumed = 0;
    if (!LoadFileInfo(header, &data, consumed)) break;
    Int64 c = 0;
    if (data.Size() - data.Position() < 8) break;
    data.ReadBuffer(&c, 8);
    // The chunk length came from the wire: it must lie within what is here.
    if (c < 0 || c > data.Size() - data.Position()) break;
    chunk.SetSize(0);
    if (c > 0) chunk.CopyFrom(&data, c);
    chunk.SetPosition(0);
    if (!(header.FileGUID == sub->FileInfo.FileGUID)) {
      sub->FileInfo = header;
      if (FHost->HasReceivingFile()) {
        auto* record = new TKoFileRecord{FHost->SessionKey(), socket, sub->FileInfo.FileName,
                                         sub->FileInfo.TotalFileSize, item->HeaderPack};
        FHost->DoPostMessage(KO_MSG_RECEIVE_FILE, reinterpret_cast<intptr_t>(record), 0, KoxDeleteFileRecord);
      }
    }
    if (FHost->HasReceiveFileData()) {
      try {
        FHost->DoReceiveFileData(FHost->GetSessionKey(), header.FileName, sub->FileInfo.FileOffs,
                                 header.TotalFileSize, &chunk, socket, item->HeaderPack, index);
      } catch (...) {
        // A handler that fails loses this chunk only.
      }
    }
    // Offsets come from the peer: wrap rather than overflow.
    sub->FileInfo.FileOffs = Int64(uint64_t(sub->FileInfo.FileOffs) + uint64_t(c));
    if (FHost->HasReceivedFile() && sub->FileInfo.FileOffs == header.TotalFileSize) {
      auto* record = new TKoFileRecord{FHost->SessionKey(), socket, sub->FileInfo.FileName,
                                       sub->FileInfo.TotalFileSize, item->HeaderPack};
      FHost->DoPostMessage(KO_MSG_RECEIVE_FILE, reinterpret_cast<intptr_t>(record), 1, KoxDeleteFileRecord);
    }
  }
}

void TKoMultiGetData::DecodeCmd(Integer AKey, TMemoryStream* AStream, const TKoHeaderPack& AHeaderPack,
                                Word AMediaIndex) {
  // Command objects belong to the streaming layer: the receiver decodes them.
  FHost->DoReceiveCmdBlock(KoxKeySocket(AKey), AStream, AHeaderPack, AMediaIndex);
}

}  // namespace kelvora
