// The data path of the public interface against the scripted metadata
// server and two stand-in data servers (devcluster/fakeds): data between
// the caller's buffers and the data server of the file's vDisk, requests
// routed by the handle, what is refused before sending, and a vDisk that a
// data server does not serve. Against the real data server:
// tuvo_client_ds_test.cc.
#include "client/tuvo_client.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <string.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "client/testing/client_test_env.h"
#include "common/tuvo_ds_proto.h"
#include "devcluster/fakeds/fake_ds.h"
#include "qov_io/netaddr.h"

namespace {

constexpr uint64_t kVdisk = 0x70;  // data vDisk index 0
constexpr uint64_t kFileSize = 16u << 20;

template <typename T>
T get_at(const std::vector<uint8_t> &m, size_t off) {
  return fake_mds_get<T>(m, off);
}

class DataTest : public ClientTest {
 protected:
  void SetUp() override {
    open_fs_ = false;
    time_scale_ = kFastTime;
    ClientTest::SetUp();
    if (HasFatalFailure()) return;
    InLoop([&] {
      for (int i = 0; i < 2; i++) {
        fake_ds_config cfg;
        ASSERT_EQ(qov_parse_netaddr("127.0.0.1:0", 0, &cfg.listen), 0);
        cfg.host_id = 0xd1 + i;
        ASSERT_EQ(fake_ds_create(p_, cfg, &ds_[i]), 0);
      }
    });
    if (HasFatalFailure()) return;
    MapTo(0);
    mds_fh file = FakeMds::HandleOf("file", MDS_TYPE_REG);
    ino_ = file.ino;
    on_mds_fh_ = opaque_handle(file, MDS_TYPE_REG, TUVO_NO_VDISK);  // attributes with the metadata server
    file.flags = MDS_FH_FLAG_DS_XATTRS;
    fh_ = opaque_handle(file, MDS_TYPE_REG, 0);  // data and attributes on vDisk 0
    for (fake_ds *ds : ds_) AddFile(ds);
    ASSERT_EQ(tuvo_client_open_fs(client_, "share1", &fs_), 0);
    ctx_.fs = fs_;
    // The first request to each server registers the client and is sent
    // again; after these, every request goes out once.
    tuvo_fs_info info;
    ASSERT_EQ(tuvo_client_get_fs_info(&ctx_, &info, nullptr), TUVO_OK);
    std::vector<uint8_t> buf(16);
    uint32_t n;
    uint8_t eof;
    ASSERT_EQ(Read(0, &buf, &n, &eof), TUVO_OK);
  }

  void TearDown() override {
    tuvo_client_close_fs(fs_);
    fs_ = nullptr;
    tuvo_client_destroy(client_);
    client_ = nullptr;
    InLoop([&] {
      for (fake_ds *ds : ds_) fake_ds_destroy(ds);
    });
    ClientTest::TearDown();
  }

  static mds_vdisk_map_entry Entry(fake_ds *ds) {
    tuvo_rpc_addr a = fake_ds_addr(ds);
    return {kVdisk, a.host_id, a.ip, a.port, 0};
  }
  // The metadata server's map: vDisk 0 on data server `i`.
  void MapTo(int i) {
    mds_vdisk_map_entry e = Entry(ds_[i]);
    fake_->Set([&](FakeMds::content &c) { c.vdisk_map = {e}; });
  }
  // The vDisk mounted on `ds`, the file on it with an extended attribute.
  void AddFile(fake_ds *ds) {
    fake_ds_with(ds, [&](fake_ds_model &m) {
      m.mount(kVdisk);
      fake_ds_file f;
      f.ino = ino_;
      f.mode = 0640;
      f.uid = 7;
      f.size = kFileSize;
      f.used = kFileSize;
      f.mtime = {1234, 5, 0};
      f.xattrs = {{"user.b", "second"}, {"user.a", "twelve bytes"}};
      m.vdisk(kVdisk).files[ino_] = f;
    });
  }
  // Requests of `type` that `ds` received.
  std::vector<std::vector<uint8_t>> Got(fake_ds *ds, uint32_t type) {
    std::vector<std::vector<uint8_t>> v;
    fake_ds_with(ds, [&](fake_ds_model &m) {
      for (const fake_ds_request &r : m.requests)
        if (r.type == type) v.push_back(r.bytes);
    });
    return v;
  }
  uint64_t CountAll(fake_ds *ds) {
    uint64_t n = 0;
    fake_ds_with(ds, [&](fake_ds_model &m) { n = m.requests.size(); });
    return n;
  }
  fake_ds_file File(fake_ds *ds) {
    fake_ds_file f;
    fake_ds_with(ds, [&](fake_ds_model &m) { f = m.vdisk(kVdisk).files[ino_]; });
    return f;
  }

  uint32_t Read(uint64_t off, std::vector<uint8_t> *buf, uint32_t *n, uint8_t *eof, tuvo_post_op_attr *attr = nullptr) {
    return tuvo_client_read(&ctx_, fh_.data(), fh_.size(), off, buf->data(), uint32_t(buf->size()), n, eof, attr);
  }

  fake_ds *ds_[2] = {};
  uint64_t ino_ = 0;
  std::vector<uint8_t> fh_, on_mds_fh_;
};

bool is_pattern(const std::vector<uint8_t> &b, size_t n, uint64_t off) {
  for (size_t i = 0; i < n; i++)
    if (b[i] != fake_ds_pattern(off + i)) return false;
  return true;
}

}  // namespace

// Data arrives in the caller's buffer and leaves from it; a short read is
// the end of the file whether or not the server said so; reads and writes
// stay within one message.
TEST_F(DataTest, ReadsAndWritesUseTheCallersBuffers) {
  size_t mds_before = fake_->Count(0);
  std::vector<uint8_t> buf(8192);
  uint32_t n = 0;
  uint8_t eof = 9;
  tuvo_post_op_attr attr;
  memset(&attr, 0xff, sizeof attr);
  ASSERT_EQ(Read(4096, &buf, &n, &eof, &attr), TUVO_OK);
  EXPECT_EQ(n, 8192u);
  EXPECT_EQ(eof, 0);
  EXPECT_TRUE(is_pattern(buf, n, 4096));
  EXPECT_EQ(attr.valid, 0) << "the data server sends no attributes with a read";
  std::vector<uint8_t> req = Got(ds_[0], DS_READ).back();
  EXPECT_EQ(get_at<uint64_t>(req, DS_OFF_VDISK), kVdisk) << "the vDisk id of the map";
  EXPECT_EQ(get_at<uint64_t>(req, DS_OFF_FILE), ino_) << "the handle's file id";

  ASSERT_EQ(Read(kFileSize - 1000, &buf, &n, &eof), TUVO_OK);
  EXPECT_EQ(n, 1000u);
  EXPECT_EQ(eof, 1);
  EXPECT_TRUE(is_pattern(buf, n, kFileSize - 1000));

  // Fewer bytes than asked, no end flag from the server: the end all the same.
  fake_ds_step short_read;
  short_read.count = 100;
  fake_ds_push(ds_[0], DS_READ, short_read);
  ASSERT_EQ(Read(0, &buf, &n, &eof), TUVO_OK);
  EXPECT_EQ(n, 100u);
  EXPECT_EQ(eof, 1);

  // More than one reply holds: a short read of the largest one.
  std::vector<uint8_t> big(2 * TUVO_MAX_IO);
  ASSERT_EQ(Read(0, &big, &n, &eof), TUVO_OK);
  EXPECT_EQ(n, TUVO_MAX_IO);
  EXPECT_EQ(eof, 0);
  EXPECT_EQ(get_at<uint32_t>(Got(ds_[0], DS_READ).back(), DS_READ_OFF_LENGTH), TUVO_MAX_IO);
  EXPECT_TRUE(is_pattern(big, n, 0));

  std::vector<uint8_t> data(5000);
  for (size_t i = 0; i < data.size(); i++) data[i] = uint8_t(i * 31 + 7);
  uint64_t verifier = 0;
  tuvo_wcc_data wcc{};
  struct {
    uint32_t stable;
    uint32_t flags;  // sent
  } writes[] = {{0, 0}, {1, DS_WRITE_FLAG_SYNC}, {0x100, DS_WRITE_FLAG_SYNC}};
  for (const auto &w : writes) {
    SCOPED_TRACE(w.stable);
    ASSERT_EQ(tuvo_client_write(&ctx_, fh_.data(), fh_.size(), kFileSize, data.data(), uint32_t(data.size()), w.stable,
                                &n, &verifier, &wcc),
              TUVO_OK);
    EXPECT_EQ(n, data.size());
    req = Got(ds_[0], DS_WRITE).back();
    EXPECT_EQ(get_at<uint32_t>(req, DS_WRITE_OFF_FLAGS), w.flags) << "a stable write is stable, whatever its bits";
    EXPECT_EQ(get_at<uint64_t>(req, DS_WRITE_OFF_OFFSET), kFileSize);
    ASSERT_EQ(req.size(), ds_req_padded_size(DS_WRITE_HDR_SIZE + data.size()));
    EXPECT_EQ(memcmp(req.data() + DS_WRITE_OFF_DATA, data.data(), data.size()), 0);
  }
  EXPECT_EQ(verifier, 1u) << "the vDisk's epoch on the fake";
  EXPECT_EQ(File(ds_[0]).size, kFileSize + data.size());

  // The largest write goes out; one byte more is refused unsent.
  ASSERT_EQ(tuvo_client_write(&ctx_, fh_.data(), fh_.size(), 0, big.data(), TUVO_MAX_IO, 0, &n, nullptr, nullptr),
            TUVO_OK);
  EXPECT_EQ(n, TUVO_MAX_IO);
  size_t writes_sent = Got(ds_[0], DS_WRITE).size();
  EXPECT_EQ(tuvo_client_write(&ctx_, fh_.data(), fh_.size(), 0, big.data(), TUVO_MAX_IO + 1, 0, &n, nullptr, &wcc),
            TUVO_ERR_INVAL);
  EXPECT_EQ(Got(ds_[0], DS_WRITE).size(), writes_sent);

  verifier = 0;
  ASSERT_EQ(tuvo_client_sync(&ctx_, fh_.data(), fh_.size(), &verifier, &wcc), TUVO_OK);
  EXPECT_EQ(verifier, 1u);
  EXPECT_EQ(Got(ds_[0], DS_COMMIT).size(), 1u);
  EXPECT_EQ(fake_->Count(0), mds_before) << "data goes to the data server alone";
}

// Attributes follow the vDisk index of the handle, extended attributes its
// data flag; the data server's answers come back in the client's forms.
TEST_F(DataTest, AttributeRequestsGoWhereTheHandleSays) {
  tuvo_attr attr{};
  tuvo_sattr set = {TUVO_SET_MODE | TUVO_SET_MTIME_NOW, 0700, 0, 0, 0, 0, 0};
  tuvo_wcc_data wcc{};
  char v[32];
  tuvo_buf value = {v, 0, sizeof(v)};
  std::vector<std::string> names;
  std::thread::id caller = std::this_thread::get_id(), seen;
  auto collect = [](const char *name, void *arg) {
    auto *t = static_cast<std::pair<std::vector<std::string> *, std::thread::id *> *>(arg);
    t->first->push_back(name);
    *t->second = std::this_thread::get_id();
    return true;
  };
  std::pair<std::vector<std::string> *, std::thread::id *> names_ctx = {&names, &seen};
  struct {
    const char *what;
    std::function<uint32_t(const std::vector<uint8_t> &)> call;
    uint32_t mds_type, ds_type;
  } cases[] = {
      {"get attributes",
       [&](const std::vector<uint8_t> &fh) { return tuvo_client_get_attr(&ctx_, fh.data(), fh.size(), &attr); },
       MDS_GET_ATTR_REQ, DS_GETATTR},
      {"set attributes",
       [&](const std::vector<uint8_t> &fh) { return tuvo_client_set_attr(&ctx_, fh.data(), fh.size(), &set, 0, &wcc); },
       MDS_SET_ATTR_REQ, DS_SETATTR},
      {"list extended attributes",
       [&](const std::vector<uint8_t> &fh) {
         names.clear();
         return tuvo_client_list_xattrs(&ctx_, fh.data(), fh.size(), collect, &names_ctx);
       },
       MDS_LIST_XATTRS_REQ, DS_LISTXATTRS},
      {"get an extended attribute",
       [&](const std::vector<uint8_t> &fh) {
         return tuvo_client_get_xattr(&ctx_, fh.data(), fh.size(), "user.a", &value, nullptr);
       },
       MDS_GET_XATTR_REQ, DS_GETXATTR},
      {"set an extended attribute",
       [&](const std::vector<uint8_t> &fh) {
         return tuvo_client_set_xattr(&ctx_, fh.data(), fh.size(), "user.c", "v", 1, TUVO_XATTR_CREATE);
       },
       MDS_SET_XATTR_REQ, DS_SETXATTR},
      {"remove an extended attribute",
       [&](const std::vector<uint8_t> &fh) { return tuvo_client_remove_xattr(&ctx_, fh.data(), fh.size(), "user.c"); },
       MDS_RM_XATTR_REQ, DS_REMOVEXATTR},
  };
  for (const auto &k : cases) {
    SCOPED_TRACE(k.what);
    size_t mds_before = fake_->Count(k.mds_type);
    size_t ds_before = Got(ds_[0], k.ds_type).size();
    EXPECT_EQ(k.call(on_mds_fh_), TUVO_OK);
    EXPECT_EQ(fake_->Count(k.mds_type), mds_before + 1) << "to the metadata server";
    EXPECT_EQ(k.call(fh_), TUVO_OK);
    EXPECT_EQ(fake_->Count(k.mds_type), mds_before + 1) << "not to the metadata server";
    EXPECT_EQ(Got(ds_[0], k.ds_type).size(), ds_before + 1) << "to the data server";
  }
  // The last answers are the data server's.
  EXPECT_EQ(attr.type, TUVO_TYPE_REG);
  EXPECT_EQ(attr.file_id, ino_);
  EXPECT_EQ(attr.mode, 0640u);
  EXPECT_EQ(attr.uid, 7u);
  EXPECT_EQ(attr.size, kFileSize);
  EXPECT_EQ(attr.mtime, 1234u);
  EXPECT_EQ(attr.dev_major, 0u);
  ds_wire_set_attrs sent;
  ds_wire_set_attrs_decode(Got(ds_[0], DS_SETATTR).back().data() + DS_SETATTR_OFF_ATTRS, &sent);
  EXPECT_EQ(sent.mask, DS_SET_MODE | DS_SET_MTIME_NOW);
  EXPECT_EQ(sent.mode, 0700u);
  EXPECT_EQ(File(ds_[0]).mode, 0700u);
  EXPECT_EQ(wcc.before_valid, 1);
  EXPECT_EQ(wcc.after.valid, 1);
  EXPECT_EQ(wcc.after.size, kFileSize);
  EXPECT_EQ(names, (std::vector<std::string>{"user.a", "user.b"}));
  EXPECT_EQ(seen, caller) << "the callback runs on the caller's thread";
  EXPECT_EQ(std::string(v, value.len), "twelve bytes");
  EXPECT_EQ(get_at<uint16_t>(Got(ds_[0], DS_SETXATTR).back(), DS_SETXATTR_OFF_FLAGS), DS_XATTR_CREATE);
  EXPECT_EQ(File(ds_[0]).xattrs.count("user.c"), 0u) << "set, then removed";
}

// A value's size: the needed-size output, a size query with capacity 0,
// and a capacity beyond 32 bits that must not shrink. What cannot be sent
// is refused before sending.
TEST_F(DataTest, ExtendedAttributeSizesAndLimits) {
  char v[32] = {};
  uint64_t unset = 99;
  struct {
    const char *what;
    uint64_t cap;
    bool want_needed;
    uint32_t status;
    uint64_t len, needed;
  } cases[] = {
      {"a size query", 0, false, TUVO_OK, 12, 99},
      {"capacity 0 with the output", 0, true, TUVO_ERR_BUF_TOO_SMALL, 0, 12},
      {"too small with the output", 11, true, TUVO_ERR_BUF_TOO_SMALL, 0, 12},
      {"too small without it", 11, false, TUVO_ERR_BUF_TOO_SMALL, 0, 99},
      {"exactly the size", 12, false, TUVO_OK, 12, 99},
      {"beyond 32 bits", (1ull << 32) + 11, false, TUVO_OK, 12, 99},
  };
  for (const auto &k : cases) {
    SCOPED_TRACE(k.what);
    tuvo_buf value = {v, 0, k.cap};
    uint64_t needed = unset;
    EXPECT_EQ(tuvo_client_get_xattr(&ctx_, fh_.data(), fh_.size(), "user.a", &value, k.want_needed ? &needed : nullptr),
              k.status);
    EXPECT_EQ(value.len, k.len);
    EXPECT_EQ(needed, k.needed);
  }
  EXPECT_EQ(get_at<uint32_t>(Got(ds_[0], DS_GETXATTR).back(), DS_GETXATTR_OFF_LIMIT), DS_MAX_MSG_SIZE)
      << "the capacity clamped to one reply";

  std::string long_name(DS_XATTR_NAME_MAX, 'n');
  std::vector<uint8_t> huge(DS_MAX_MSG_SIZE);
  tuvo_buf value = {v, 0, sizeof(v)};
  struct {
    const char *what;
    std::function<uint32_t()> call;
    uint32_t status;
  } refused[] = {
      {"get, a name of 256", [&] { return tuvo_client_get_xattr(&ctx_, fh_.data(), fh_.size(), long_name.c_str(), &value, nullptr); },
       TUVO_ERR_INVAL},
      {"set, a name of 256",
       [&] { return tuvo_client_set_xattr(&ctx_, fh_.data(), fh_.size(), long_name.c_str(), "v", 1, 0); },
       TUVO_ERR_INVAL},
      {"remove, a name of 256",
       [&] { return tuvo_client_remove_xattr(&ctx_, fh_.data(), fh_.size(), long_name.c_str()); }, TUVO_ERR_INVAL},
      {"a value beyond one message",
       [&] { return tuvo_client_set_xattr(&ctx_, fh_.data(), fh_.size(), "user.x", huge.data(), huge.size(), 0); },
       TUVO_ERR_TOO_LARGE},
      {"a value of 2^32 + 1 bytes",
       [&] { return tuvo_client_set_xattr(&ctx_, fh_.data(), fh_.size(), "user.x", huge.data(), (1ull << 32) + 1, 0); },
       TUVO_ERR_TOO_LARGE},
      {"set mode 3", [&] { return tuvo_client_set_xattr(&ctx_, fh_.data(), fh_.size(), "user.x", "v", 1, 3); },
       TUVO_ERR_INVAL},
  };
  uint64_t before = CountAll(ds_[0]);
  for (const auto &k : refused) EXPECT_EQ(k.call(), k.status) << k.what;
  EXPECT_EQ(CountAll(ds_[0]), before) << "nothing was sent";
}

// Allocation goes to the data server; a handle without a data vDisk is
// refused at once, without a request to anybody.
TEST_F(DataTest, FallocateAsksTheDataServerOfTheFile) {
  ASSERT_EQ(tuvo_client_fallocate(&ctx_, fh_.data(), fh_.size(), 4096, 1 << 20), TUVO_OK);
  std::vector<uint8_t> req = Got(ds_[0], DS_MODRANGE).back();
  EXPECT_EQ(get_at<uint32_t>(req, DS_MODRANGE_OFF_OP), DS_MODRANGE_ALLOCATE);
  EXPECT_EQ(get_at<uint64_t>(req, DS_MODRANGE_OFF_OFFSET), 4096u);
  EXPECT_EQ(get_at<uint64_t>(req, DS_MODRANGE_OFF_LENGTH), 1u << 20);

  size_t mds_before = fake_->Count(0);
  uint64_t ds_before = CountAll(ds_[0]) + CountAll(ds_[1]);
  EXPECT_EQ(tuvo_client_fallocate(&ctx_, on_mds_fh_.data(), on_mds_fh_.size(), 0, 4096), TUVO_ERR_INVAL);
  EXPECT_EQ(fake_->Count(0), mds_before);
  EXPECT_EQ(CountAll(ds_[0]) + CountAll(ds_[1]), ds_before);
}

// Handles the map has no data server for, and the data server's statuses.
TEST_F(DataTest, StatusesOfTheDataPath) {
  std::vector<uint8_t> buf(4096);
  uint32_t n;
  uint8_t eof;
  std::vector<uint8_t> far = opaque_handle(FakeMds::HandleOf("far", MDS_TYPE_REG), MDS_TYPE_REG, 5);
  auto read_of = [&](const std::vector<uint8_t> &fh) {
    return tuvo_client_read(&ctx_, fh.data(), fh.size(), 0, buf.data(), uint32_t(buf.size()), &n, &eof, nullptr);
  };
  auto write_of = [&](const std::vector<uint8_t> &fh) {
    return tuvo_client_write(&ctx_, fh.data(), fh.size(), 0, buf.data(), uint32_t(buf.size()), 0, &n, nullptr, nullptr);
  };
  struct {
    const char *what;
    int64_t ds_status;  // pushed for the next request of ds_type, or -1
    uint32_t ds_type;
    std::function<uint32_t()> call;
    uint32_t status;
  } cases[] = {
      {"an index the map lacks", -1, 0, [&] { return read_of(far); }, TUVO_ERR_INVAL},
      {"no data vDisk", -1, 0, [&] { return write_of(on_mds_fh_); }, TUVO_ERR_INVAL},
      {"no such data file", DS_ERR_NOENT, DS_READ, [&] { return read_of(fh_); }, TUVO_ERR_NOENT},
      {"no space", DS_ERR_NOSPC, DS_WRITE, [&] { return write_of(fh_); }, TUVO_ERR_NOSPC},
      {"too large", DS_ERR_FBIG, DS_WRITE, [&] { return write_of(fh_); }, TUVO_ERR_FBIG},
      {"no permission", DS_ERR_PERM, DS_GETATTR,
       [&] {
         tuvo_attr a;
         return tuvo_client_get_attr(&ctx_, fh_.data(), fh_.size(), &a);
       },
       TUVO_ERR_PERM},
  };
  for (const auto &k : cases) {
    if (k.ds_status >= 0) {
      fake_ds_step s;
      s.status = k.ds_status;
      fake_ds_push(ds_[0], k.ds_type, s);
    }
    EXPECT_EQ(k.call(), k.status) << k.what;
  }
}

// A data server that does not serve the vDisk: the client reports it once
// to the metadata server, which places it on the other data server, and
// the read goes on there.
TEST_F(DataTest, AnUnmountedVdiskIsReportedAndServedWhereItMoved) {
  fake_ds_with(ds_[0], [](fake_ds_model &m) { m.unmount(kVdisk); });
  mds_vdisk_map_entry moved = Entry(ds_[1]);
  fake_mds_step remount;
  remount.change = [moved](FakeMds::content &c) { c.vdisk_map = {moved}; };
  fake_->Push(MDS_REPORT_VDISK_REQ, {remount});

  std::vector<uint8_t> buf(4096);
  uint32_t n = 0;
  uint8_t eof;
  ASSERT_EQ(Read(8192, &buf, &n, &eof), TUVO_OK);
  EXPECT_EQ(n, buf.size());
  EXPECT_TRUE(is_pattern(buf, n, 8192));
  EXPECT_GE(Got(ds_[1], DS_READ).size(), 1u) << "its first request also registers the client";
  EXPECT_GE(Got(ds_[0], DS_READ).size(), 2u);
  ASSERT_EQ(fake_->Count(MDS_REPORT_VDISK_REQ), 1u);
  fake_mds_bytes report = fake_->Last(MDS_REPORT_VDISK_REQ);
  EXPECT_EQ(fake_mds_get<uint32_t>(report, offsetof(mds_report_vdisk_req, count)), 1u);
  mds_vdisk_report r = fake_mds_get<mds_vdisk_report>(report, MDS_REPORT_VDISK_ENTRIES_OFF);
  EXPECT_EQ(r.type, MDS_VDISK_REPORT_UNREACHABLE);
  EXPECT_EQ(r.index, 0u);
  EXPECT_EQ(r.host_id, fake_ds_host_id(ds_[0]));
}

// Never placed elsewhere: the request fails with status 8 once the DS
// retry time has passed.
TEST_F(DataTest, AVdiskNeverRemountedFailsWithDelay) {
  fake_ds_with(ds_[0], [](fake_ds_model &m) { m.unmount(kVdisk); });
  std::vector<uint8_t> buf(4096);
  uint32_t n = 0;
  uint8_t eof;
  EXPECT_EQ(Read(0, &buf, &n, &eof), TUVO_ERR_DELAY);
  EXPECT_GE(Got(ds_[0], DS_READ).size(), 2u) << "retried";
  EXPECT_GE(fake_->Count(MDS_REPORT_VDISK_REQ), 1u);
  EXPECT_EQ(CountAll(ds_[1]), 0u);
}

// No vDisk map comes within the MDS retry time: status 8.
class NoMapTest : public ClientTest {
 protected:
  void SetUp() override {
    cfg_.custom_timeouts = 1;
    cfg_.mds_retry_ms = 300;
    cfg_.ds_retry_ms = 300;
    time_scale_ = kFastTime;
    ClientTest::SetUp();
  }
};

TEST_F(NoMapTest, DataRequestsFailWithDelay) {
  fake_->SetDefault(MDS_GET_VDISK_MAP_REQ, fake::status(MDS_ERR_DELAY));
  std::vector<uint8_t> fh = opaque_handle(FakeMds::HandleOf("file", MDS_TYPE_REG), MDS_TYPE_REG, 0);
  char b[16];
  uint32_t n;
  uint8_t eof;
  EXPECT_EQ(tuvo_client_read(&ctx_, fh.data(), fh.size(), 0, b, sizeof(b), &n, &eof, nullptr), TUVO_ERR_DELAY);
}
