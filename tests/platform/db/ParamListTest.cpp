#include <gtest/gtest.h>

#include "platform/db/ParamList.h"

namespace ostrel::db {
namespace {

TEST(ParamListTest, KeysIgnoreCaseKeepOrderAndFirstMatchWins) {
  ParamList p{{"Database", "/a.fdb"}, {"User_Name", "sysdba"}};
  p.set("user_name", "SYSDBA");
  p.set("Password", "x");
  ASSERT_EQ(p.entries().size(), 3u);
  EXPECT_EQ(p.entries()[1], (ParamList::Entry{"User_Name", "SYSDBA"}));
  EXPECT_EQ(p.value("DATABASE"), "/a.fdb");
  EXPECT_EQ(p.value("RoleName", "none"), "none");
  EXPECT_TRUE(p.has("password"));
  p.remove("PASSWORD");
  EXPECT_FALSE(p.has("Password"));
}

TEST(ParamListTest, TypedValues) {
  ParamList p{{"WaitOnLocks", "False"}, {"TrimChar", "TRUE"}, {"SQLDialect", "3"}, {"BlobSize", "-1x"}};
  EXPECT_FALSE(p.boolValue("WaitOnLocks", true));
  EXPECT_TRUE(p.boolValue("TrimChar", false));
  EXPECT_TRUE(p.boolValue("Missing", true));
  EXPECT_EQ(p.intValue("SQLDialect", 1), 3);
  EXPECT_EQ(p.intValue("BlobSize", 7), 7);
}

}  // namespace
}  // namespace ostrel::db
