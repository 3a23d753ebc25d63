// Cluster key file checks and the proofs of the handshake.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "qov_auth/auth.h"
#include "platform/qov_io/testing/qov_test_tmpdir.h"

namespace {

// The file is created 0600 and chmod then sets the case's mode. An ASSERT failure here returns
// only from this helper.
void put_file(const std::string &path, const std::string &text, mode_t mode) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, text.data(), text.size()), ssize_t(text.size()));
  close(fd);
  chmod(path.c_str(), mode);
}

// The domain is created even when init fails, so callers destroy it either way. Resetting the key
// file afterwards restores the environment-or-default order for whatever runs next.
int init_with(const std::string &path, const char *name, qov_auth_domain **d) {
  qov_auth_set_key_file(path.c_str());
  EXPECT_EQ(qov_auth_create_domain(d), 0);
  int rc = qov_auth_init_domain(*d, name);
  qov_auth_set_key_file(nullptr);
  return rc;
}

}  // namespace

TEST(AuthKeyFile, OnlyAPrivateWellFormedKeyIsAccepted) {
  QovTmpDir dir;
  const std::string hex64(64, 'a');
  struct {
    const char *what;
    const char *text;  // nullptr: no file
    mode_t mode;
    int rc;
  } cases[] = {
      {"missing", nullptr, 0600, -ENOENT},
      {"readable by others", "", 0644, -EPERM},
      {"readable by group", "", 0640, -EPERM},
      {"too short", "abcd\n", 0600, -EINVAL},
      {"not hex", "zz", 0600, -EINVAL},
      {"good with newline", "", 0600, 0},
      {"good, read-only", "", 0400, 0},
  };
  for (const auto &c : cases) {
    std::string path = dir.path("cluster.key");
    // Removing the file first means the missing case sees no file at all.
    unlink(path.c_str());
    if (c.text) {
      std::string text = c.text;
      // An empty text stands for 64 valid digits plus a newline, so those cases differ only in
      // mode.
      if (text.empty()) text = hex64 + "\n";
      // 62 digits and two non-hex letters: the right length but a bad digit.
      if (text == "zz") text = std::string(62, 'a') + "zz";
      put_file(path, text, c.mode);
    }
    qov_auth_domain *d;
    EXPECT_EQ(init_with(path, "word", &d), c.rc) << c.what;
    qov_auth_destroy_domain(d);
  }
}

TEST(AuthProof, BindsSecretNameClusterRoleAndNonces) {
  QovTmpDir dir;
  std::string k1 = dir.path("k1"), k2 = dir.path("k2");
  ASSERT_EQ(qov_auth_write_key_file(k1.c_str()), 0);
  ASSERT_EQ(qov_auth_write_key_file(k2.c_str()), 0);
  struct stat st;
  ASSERT_EQ(stat(k1.c_str(), &st), 0);
  // A file from qov_auth_write_key_file must pass load_key's mode check.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  qov_auth_domain *a, *same, *other_name, *other_key;
  ASSERT_EQ(init_with(k1, "family-word1", &a), 0);
  ASSERT_EQ(init_with(k1, "family-word1", &same), 0);
  ASSERT_EQ(init_with(k1, "cluster-name", &other_name), 0);
  ASSERT_EQ(init_with(k2, "family-word1", &other_key), 0);

  // Bytes not listed are zero: cid is 1, 2, 3 then thirteen zeros, and cid2 is 9 then fifteen
  // zeros.
  uint8_t cid[16] = {1, 2, 3}, cid2[16] = {9};
  uint8_t cn[32], sn[32], proof[32];
  qov_auth_new_nonce(cn);
  qov_auth_new_nonce(sn);
  // One client proof from a; each check below changes exactly one input from the accepting case.
  qov_auth_proof(a, 'C', cid, cn, sn, proof);

  EXPECT_TRUE(qov_auth_check(same, 'C', cid, cn, sn, proof));
  EXPECT_FALSE(qov_auth_check(same, 'S', cid, cn, sn, proof)) << "role";
  EXPECT_FALSE(qov_auth_check(same, 'C', cid2, cn, sn, proof)) << "cluster id";
  EXPECT_FALSE(qov_auth_check(same, 'C', cid, sn, cn, proof)) << "nonces swapped";
  EXPECT_FALSE(qov_auth_check(other_name, 'C', cid, cn, sn, proof)) << "domain name";
  EXPECT_FALSE(qov_auth_check(other_key, 'C', cid, cn, sn, proof)) << "secret";

  for (auto *d : {a, same, other_name, other_key}) qov_auth_destroy_domain(d);
}

// The one-line command README.md gives for making a key: what it writes
// is a key file the domain accepts as it stands.
TEST(AuthKeyFile, TheReadmeCommandMakesAnAcceptedKey) {
  QovTmpDir dir;
  std::string path = dir.path("cluster.key");
  // umask 077 in the subshell gives mode 0600. od prints the 32 bytes as hex pairs and tr drops
  // spaces and newlines, leaving exactly 64 digits with no newline.
  std::string cmd = "(umask 077; od -An -N32 -tx1 /dev/urandom | tr -d ' \\n' > " + path + ")";
  ASSERT_EQ(system(cmd.c_str()), 0);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 64);
  qov_auth_domain *d;
  EXPECT_EQ(init_with(path, "word", &d), 0);
  qov_auth_destroy_domain(d);
}
