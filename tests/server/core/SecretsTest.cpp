/*
 * Tests where DatabasePassword and TransportKey take their values. The environment variables come
 * first, then secrets.conf in the app dir, then built-in defaults. The file is used only when its
 * permission bits grant nothing to group or others. A rejected file or a malformed variable prints
 * a warning to stderr that names its source but never the secret itself.
 */
#include "server/core/Secrets.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <optional>
#include <string>

#include "server/core/ServerGlobals.h"
#include "tests/server/methods/ScopedEnv.h"
#include "tests/support/TempDir.h"

namespace ostrel::methods {
namespace {

using test::ScopedEnv;
using test::TempDir;
using test::writeFile;

class SecretsTest : public testing::Test {
 protected:
  void SetUp() override {
    resetServerGlobals();
    setAppDir(dir.dir());
  }
  void TearDown() override { resetServerGlobals(); }

  // chmod runs after writing so each test sets the exact permission bits that the check reads.
  void writeSecrets(const std::string& content, mode_t mode) {
    writeFile(secretsFile, content);
    ASSERT_EQ(::chmod(secretsFile.c_str(), mode), 0);
  }

  TempDir dir;
  std::string secretsFile = dir.dir() + "secrets.conf";
  // Both variables are unset for the fixture's lifetime, so the host environment cannot change
  // what a test sees.
  ScopedEnv noPassword{"OSTREL_SYSDBA_PASSWORD", std::nullopt};
  ScopedEnv noKey{"OSTREL_PC1_KEY", std::nullopt};
};

TEST_F(SecretsTest, DefaultsWithoutSettings) {
  EXPECT_EQ(DatabasePassword(), "masterkey");
  EXPECT_EQ(TransportKey(), "V4ntryL1bS3rv3r!");
}

TEST_F(SecretsTest, OwnerOnlyFileIsUsed) {
  for (mode_t mode : {0600, 0400}) {
    // Key names match without case, and CRLF line ends and '#' comment lines are accepted. Both
    // 0600 and 0400 pass because they set owner bits only.
    writeSecrets("# server secrets\r\nsysdbapassword=Fil3Pass\r\nPc1Key=ABCDEFGHIJKLMNOP\r\n", mode);
    EXPECT_EQ(DatabasePassword(), "Fil3Pass");
    EXPECT_EQ(TransportKey(), "ABCDEFGHIJKLMNOP");
    std::filesystem::remove(secretsFile);
  }
}

TEST_F(SecretsTest, EnvironmentWinsOverTheFile) {
  writeSecrets("SysdbaPassword=Fil3Pass\nPc1Key=ABCDEFGHIJKLMNOP\n", 0600);
  ScopedEnv password("OSTREL_SYSDBA_PASSWORD", "Env1Pass");
  ScopedEnv key("OSTREL_PC1_KEY", "0123456789abcdef");
  EXPECT_EQ(DatabasePassword(), "Env1Pass");
  EXPECT_EQ(TransportKey(), "0123456789abcdef");
}

TEST_F(SecretsTest, FileOthersMayReadIsIgnoredWithoutShowingTheSecret) {
  // Mode 0644 lets others read the file, so the whole file is ignored and the defaults apply.
  writeSecrets("SysdbaPassword=Fil3Pass\nPc1Key=ABCDEFGHIJKLMNOP\n", 0644);
  testing::internal::CaptureStderr();
  EXPECT_EQ(DatabasePassword(), "masterkey");
  EXPECT_EQ(TransportKey(), "V4ntryL1bS3rv3r!");
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("secrets.conf"), std::string::npos);
  EXPECT_EQ(err.find("Fil3Pass"), std::string::npos);
  EXPECT_EQ(err.find("ABCDEFGHIJKLMNOP"), std::string::npos);
}

TEST_F(SecretsTest, MalformedTransportKeyIsSkipped) {
  writeSecrets("Pc1Key=ABCDEFGHIJKLMNOP\n", 0600);
  // A key of 5 characters, one of 17, and one of 16 ending in a control byte are each rejected.
  // The valid key from the file is used instead.
  for (const char* bad : {"short", "0123456789abcdefX", "0123456789abcde\x01"}) {
    ScopedEnv key("OSTREL_PC1_KEY", bad);
    testing::internal::CaptureStderr();
    EXPECT_EQ(TransportKey(), "ABCDEFGHIJKLMNOP") << bad;
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("OSTREL_PC1_KEY"), std::string::npos);
    EXPECT_EQ(err.find(bad), std::string::npos);
  }
}

}  // namespace
}  // namespace ostrel::methods
