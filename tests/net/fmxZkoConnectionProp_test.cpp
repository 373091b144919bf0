/*
 * Pins the timeouts and blocking choices that connection properties report for each connection
 * type, for the plain and the receiver defaults, and checks what Assign copies or refuses.
 */
#include "net/fmxZkoConnectionProp.h"

#include <gtest/gtest.h>

#include "rtl/System.h"

namespace kelvora {
namespace {

TEST(TKoConnectionProperties, DefaultsAndReaders) {
  TKoConnectionProperties p(nullptr);
  EXPECT_EQ(GetConnectTimeOut(&p), 0);
  struct Case {
    Word type;
    Integer timeout;
    bool blocking;
  };
  // The type is matched as a whole word, not bit by bit: 3 gets the 15000 and blocking of an
  // unlisted type such as 0 or 32, not the values of 1 or 2.
  for (Case c : {Case{1, 3000, false}, Case{2, 3000, false}, Case{4, 10000, false}, Case{8, 15000, true},
                 Case{16, 10000, true}, Case{3, 15000, true}, Case{0, 15000, true}, Case{32, 15000, true}}) {
    EXPECT_EQ(GetTimeOut(&p, c.type), c.timeout) << c.type;
    EXPECT_EQ(GetUseBlocking(&p, c.type), c.blocking) << c.type;
  }
  // Until blocking connects are switched on the reader gives 0; after that it gives the property's
  // own value, 3000 by default.
  p.SetUseBlockingSocketsForConnect(true);
  EXPECT_EQ(GetConnectTimeOut(&p), 3000);
  p.SetConnectTimeout(1234);
  EXPECT_EQ(GetConnectTimeOut(&p), 1234);
}

TEST(TKoReceiverConnectionProperties, LongerDefaultsAndAssignment) {
  TKoReceiverConnectionProperties r(nullptr);
  for (Word t : {1, 2, 4, 8, 16}) EXPECT_EQ(GetTimeOut(&r, t), 15000) << t;
  EXPECT_EQ(r.ConnectTimeout(), 3000);
  EXPECT_TRUE(GetUseBlocking(&r, 8));
  EXPECT_FALSE(GetUseBlocking(&r, 1));

  TKoConnectionProperties p(nullptr);
  r.SetUseBlockingSocketsForVideo(true);
  p.Assign(&r);
  EXPECT_EQ(p.VideoTimeout(), 15000);
  EXPECT_EQ(p.DataTimeout(), 15000);
  EXPECT_TRUE(p.UseBlockingSocketsForVideo());
}

TEST(TKoConnectionProperties, OwnerAndForeignAssignment) {
  TKoConnectionProperties owner(nullptr);
  TKoConnectionProperties p(&owner);
  EXPECT_EQ(p.GetOwner(), &owner);
  TKoCompressionOptions c(&owner);
  EXPECT_EQ(c.GetOwner(), &owner);
  EXPECT_THROW(p.Assign(&c), Exception);  // the framework cannot assign it
  for (TKoCompressionType t : {c.Video(), c.Audio(), c.UserData(), c.Cmd(), c.FileData()})
    EXPECT_EQ(t, kotcNone);
}

}  // namespace
}  // namespace kelvora
