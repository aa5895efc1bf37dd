// The server's key pair in its data folder.
#include "server/server_key.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

namespace orv {
namespace {

namespace fs = std::filesystem;

class ServerKeyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/orv-key-test-XXXXXX";
    root_ = mkdtemp(pattern);
    setenv("ORVALLINE_ROOT", root_.c_str(), 1);
    data_ = root_ + "/data/";
    fs::create_directories(data_);
  }
  void TearDown() override {
    fs::remove_all(root_);
    unsetenv("ORVALLINE_ROOT");
  }
  std::string root_;
  std::string data_;
};

TEST_F(ServerKeyTest, MadeOnceThenKeptAndPublishedBesideIt) {
  SecretKey first{};
  ASSERT_TRUE(LoadOrCreateServerKey(data_, &first));
  struct stat st {};
  ASSERT_EQ(stat((data_ + kServerSecretKeyFile).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  PublicKey published{};
  ASSERT_TRUE(ReadServerPublicKey(data_, &published));
  EXPECT_EQ(published, PublicKeyOf(first));

  // A later start reads the same key, and puts back a public file that went astray.
  fs::remove(data_ + kServerPublicKeyFile);
  SecretKey second{};
  ASSERT_TRUE(LoadOrCreateServerKey(data_, &second));
  EXPECT_EQ(second, first);
  ASSERT_TRUE(ReadServerPublicKey(data_, &published));
  EXPECT_EQ(published, PublicKeyOf(first));
  const std::string message = "chain";
  EXPECT_TRUE(VerifySignature(message, SignMessage(message, second), published));
}

TEST_F(ServerKeyTest, ADamagedSecretKeyIsRefusedAndLeftAlone) {
  std::ofstream(data_ + kServerSecretKeyFile) << "not a key\n";
  SecretKey key{};
  EXPECT_FALSE(LoadOrCreateServerKey(data_, &key));
  std::ifstream in(data_ + kServerSecretKeyFile);
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, "not a key");
  EXPECT_FALSE(fs::exists(data_ + kServerPublicKeyFile));
}

}  // namespace
}  // namespace orv
