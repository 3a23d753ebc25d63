// Test support: a metadata server on loopback with real authentication,
// serving one volume on ext4, and the test client (devcluster/mdscall)
// that talks to it. Header-only; GoogleTest.
//
// The test binary must run in its own mount and network namespaces
// (MDS_TEST_PRIVATE_MOUNTS(CLONE_NEWNET), mds_test_env.h): the volume may
// sit on a loop-mounted image and the server listens on 127.0.0.1 of the
// test's own network.
//
// Two event loops: the server's (its handlers run on its file-job threads)
// and the client's, so that a test blocked in a call never holds up the
// server.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/tuvo_mds_proto.h"
#include "common/tuvo_utils.h"
#include "devcluster/mdscall/mdscall.h"
#include "mds/handlers/mds_handlers.h"
#include "mds/mds_rpc_server.h"
#include "mds/testing/mds_test_env.h"
#include "mds/volume/tuvo_volume.h"
#include "mds/volume/tuvo_volume_mgr.h"
#include "platform/qov_io/testing/qov_test_loop.h"
#include "platform/qov_io/testing/qov_test_tmpdir.h"
#include "qov_auth/auth.h"
#include "qov_io/coroutine.h"
#include "qov_io/process.h"
#include "qov_rpc/rpc.h"

#define MDS_TEST_FS_ID 0x5eed0000000000f5ull

// The handle as the test client writes it.
inline std::string mds_test_fh_hex(const mds_fh &fh) {
  char text[2 * sizeof(mds_fh) + 1];
  tuvo_bin_to_hex(&fh, sizeof fh, text, sizeof text);
  return text;
}

class MdsServerTest : public LoopTest {
 protected:
  void SetUp() override {
    ASSERT_EQ(mds_test_ns_status(), 0) << "the tests run as root";
    file_jobs_ = 16;
    LoopTest::SetUp();
    ASSERT_GE(keys_.fd(), 0);
    ASSERT_EQ(qov_auth_write_key_file(keys_.path("cluster.key").c_str()), 0);
    qov_auth_set_key_file(keys_.path("cluster.key").c_str());
    ASSERT_EQ(qov_process_alloc_(&client_p_), 0);
    ASSERT_EQ(qov_process_start(client_p_, "test-client"), 0);
  }

  void TearDown() override {
    client_.reset();
    StopServer();
    qov_process_free(client_p_);
    qov_auth_set_key_file(nullptr);
    LoopTest::TearDown();
  }

  // The volume's tree "t" below `dir` (a scratch directory or an image's
  // mount point), registered and serving.
  void StartServer(const std::string &dir, bool case_insensitive = false,
                   const mds_handler_desc *handlers = nullptr, int count = 0) {
    tree_path_ = dir + "/t";
    mkdir(tree_path_.c_str(), 0777);
    ASSERT_EQ(tuvo_volume_mgr_create(&mgr_), 0);
    tuvo_volume_params prm = {"testvol", MDS_TEST_FS_ID, case_insensitive, {0, 0}};
    ASSERT_EQ(tuvo_volume_create(&prm, &vol_), 0);
    vol_->tree_fd = open(tree_path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(vol_->tree_fd, 0);
    struct stat st;
    ASSERT_EQ(fstat(vol_->tree_fd, &st), 0);
    vol_->tree_dev = st.st_dev;
    vol_->tree_ino = st.st_ino;
    tuvo_volume_update_flags(vol_, 0, TUVO_VOLUME_RECOVERY_PENDING);
    ASSERT_EQ(tuvo_volume_mgr_add_volume(mgr_, vol_), 0);
    if (!handlers) mds_get_handlers(&handlers, &count);
    qov_netaddr listen{};
    ASSERT_EQ(qov_parse_netaddr("127.0.0.1:0", 0, &listen), 0);
    mds_rpc_limits limits = {1000, 900};
    ASSERT_EQ(RunCo([&] {
                return mds_rpc_server_co_create(&listen, 0x1001, handlers, count, mgr_, &limits, p_,
                                                metrics_, &server_);
              }),
              0);
    addr_ = listen;
    InLoop([&] { ASSERT_EQ(mds_rpc_service_get_addr(server_, &addr_), 0); });
    ASSERT_NE(addr_.port, 0);
    if (!client_) {
      ASSERT_EQ(mdscall_client::create(client_p_, addr_, &client_), 0);
    }
  }

  // Stops the server and releases the volume (its cache and tree).
  void StopServer() {
    if (server_) RunCo([&] {
        mds_rpc_server_co_destroy(server_);
        return 0;
      });
    server_ = nullptr;
    tuvo_volume_mgr_destroy(mgr_);
    mgr_ = nullptr;
    vol_ = nullptr;
  }

  // A server on the same tree and a new port, as after a restart; the
  // client follows it.
  void RestartServer() {
    bool ci = vol_->case_insensitive;
    client_.reset();
    StopServer();
    StartServer(tree_path_.substr(0, tree_path_.size() - 2), ci);
  }


 public:
  // One request of the test client; the volume's file-system id unless
  // the fields give one. Any thread.
  mdscall_result Call(const std::string &type, std::vector<std::string> fields = {},
                      uint32_t timeout_ms = 20000) {
    bool has_fs = false;
    for (const auto &f : fields) has_fs |= f.rfind("fs_id=", 0) == 0;
    if (!has_fs) fields.push_back("fs_id=" + std::to_string(MDS_TEST_FS_ID));
    std::vector<uint8_t> msg;
    std::string err;
    EXPECT_EQ(mdscall_build(type, fields, &msg, &err), 0) << err;
    return client_->call(msg, timeout_ms);
  }

 protected:
  // LOOKUP of an absolute path; the found handle.
  mds_fh Lookup(const std::string &path) {
    mdscall_result r = Call("lookup", {"path=" + path});
    EXPECT_EQ(r.status(), 0u) << path;
    return r.at<mds_fh>(offsetof(mds_lookup_reply, fh));
  }

  std::string TreePath(const std::string &name = "") const {
    return name.empty() ? tree_path_ : tree_path_ + "/" + name;
  }

  QovTmpDir keys_;
  qov_process *client_p_ = nullptr;
  std::unique_ptr<mdscall_client> client_;
  tuvo_volume_mgr *mgr_ = nullptr;
  tuvo_volume *vol_ = nullptr;
  mds_rpc_server *server_ = nullptr;
  mds_metrics *metrics_ = nullptr;
  qov_netaddr addr_{};
  std::string tree_path_;
};
