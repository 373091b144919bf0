// The sender filter collections and the filter decision.
#include "streaming/fmxZkoReceiver.h"

#include <gtest/gtest.h>

namespace kelvora {
namespace {

const std::string kX = "{11111111-0000-0000-0000-000000000001}";
const std::string kY = "{22222222-0000-0000-0000-000000000002}";
const std::string kNull = "{00000000-0000-0000-0000-000000000000}";

TGUID G(const std::string& S) { return StringToGUIDA(S); }

TEST(ReceiverSenderFilter, EmptyCollectionAcceptsEveryone) {
  TKoSenderCollectionEx senders(nullptr);
  EXPECT_TRUE(KoIsSenderAccepted(senders, 1, G(kX)));
}

// An item bound to a GUID decides alone: the loop runs five single-bit media masks, and for each
// one kX passes and kY fails, so the match does not depend on the kind.
TEST(ReceiverSenderFilter, ItemWithGUIDAcceptsExactlyThatSender) {
  TKoSenderCollectionEx senders(nullptr);
  senders.Add()->SetGUIDFrom(kX);
  for (Word t : {1, 2, 4, 8, 16}) {
    EXPECT_TRUE(KoIsSenderAccepted(senders, t, G(kX))) << t;
    EXPECT_FALSE(KoIsSenderAccepted(senders, t, G(kY))) << t;
  }
}

TEST(ReceiverSenderFilter, NullGUIDTextBehavesAsNone) {
  TKoSenderCollectionEx senders(nullptr);
  senders.Add()->SetGUIDFrom(kNull);
  EXPECT_TRUE(KoIsSenderAccepted(senders, 1, G(kY)));
}

TEST(ReceiverSenderFilter, PerKindListsAndSwitches) {
  TKoSenderCollectionEx senders(nullptr);
  TKoSenderItemEx* item = senders.Add();
  // Only the audio switch goes off, so the checks below can tell an empty list that refuses (mask
  // 2) from an empty list that accepts (mask 4).
  item->AudioDefaultAcceptAll = false;
  ASSERT_TRUE(KoAddSender(senders, komtVideo, kX));
  // A filled list outranks its accept-all switch: with kX listed for video, kY is refused, yet kY
  // passes again at the end, once kX is removed and the list is empty.
  EXPECT_TRUE(KoIsSenderAccepted(senders, 1, G(kX)));
  EXPECT_FALSE(KoIsSenderAccepted(senders, 1, G(kY)));
  EXPECT_FALSE(KoIsSenderAccepted(senders, 2, G(kX)));  // empty list, switch off
  EXPECT_TRUE(KoIsSenderAccepted(senders, 4, G(kY)));   // empty list, switch on
  EXPECT_TRUE(KoAddSender(senders, komtVideo, kX));     // already there
  EXPECT_EQ(item->VideoSenders()->Count(), 1);
  EXPECT_TRUE(KoRemoveSender(senders, komtVideo, kX));
  EXPECT_FALSE(KoRemoveSender(senders, komtVideo, kX));
  EXPECT_TRUE(KoIsSenderAccepted(senders, 1, G(kY)));
}

TEST(ReceiverSenderFilter, AddSenderSkipsItemsOfOtherSenders) {
  TKoSenderCollectionEx senders(nullptr);
  senders.Add()->SetGUIDFrom(kY);
  // The one item is bound to kY, so no item can take kX and the call returns false. Text that is
  // no GUID throws instead.
  EXPECT_FALSE(KoAddSender(senders, komtAudio, kX));
  EXPECT_THROW(KoAddSender(senders, komtAudio, "not a guid"), Exception);
}

TEST(ReceiverSenderFilter, GUIDListsAndBadText) {
  TKoSenderCollection list(nullptr);
  EXPECT_TRUE(list.AddGUID(kX));
  EXPECT_FALSE(list.AddGUID(kX));
  EXPECT_EQ(list.Count(), 1);
  auto* item = static_cast<TKoSenderItem*>(list.Items(0));
  EXPECT_THROW(item->SetGUIDFrom("bad"), EKoMediaError);
  // After the failed set the two getters disagree: the text is already "bad", while the parsed
  // value is still kX.
  EXPECT_EQ(item->GUIDFrom(), "bad");
  EXPECT_EQ(item->nGUIDFrom(), G(kX));
  TKoSenderCollection open(nullptr);
  static_cast<TKoSenderItem*>(open.Add())->SetGUIDFrom("");
  EXPECT_FALSE(open.AddGUID(kY));
  // True is returned and the item goes, although kX was never added to this list.
  EXPECT_TRUE(open.DeleteGUID(kX));
  EXPECT_EQ(open.Count(), 0);
}

TEST(ReceiverSenderFilter, AssignCopiesListsAndKeepsOwnHooks) {
  TKoSenderCollectionEx a(nullptr), b(nullptr);
  int added = 0;
  // The hook belongs to b alone. Assign must not replace it with a's unset one, or the AddGUID on
  // the copied list below would no longer be counted.
  b.OnAdd = [&](TCollectionItem*) { ++added; };
  TKoSenderItemEx* src = a.Add();
  src->SenderHost = "cam";
  src->SenderPort = 7000;
  src->FileDefaultAcceptAll = false;
  ASSERT_TRUE(KoAddSender(a, komtFileData, kX));
  TKoSenderItemEx* copy = b.Add();
  EXPECT_EQ(added, 1);
  copy->Assign(src);
  EXPECT_EQ(copy->SenderHost, "cam");
  EXPECT_EQ(copy->SenderPort, 7000);
  EXPECT_FALSE(copy->FileDefaultAcceptAll);
  EXPECT_EQ(copy->FileSenders()->GUIDTexts(), std::vector<std::string>{kX});
  // Reset so that the final count of 1 comes from AddGUID alone and not from Add or Assign.
  added = 0;
  copy->FileSenders()->AddGUID(kY);
  EXPECT_EQ(added, 1);
}

}  // namespace
}  // namespace kelvora
