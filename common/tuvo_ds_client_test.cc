// The data-server call engine against the stand-in data server
// (devcluster/fakeds) on loopback: the real RPC engine with real
// cluster-key authentication, a status sequence per request type, delays,
// short or long replies and dropped connections. The requests are checked
// here at their literal offsets, apart from the layout names both sides
// share.
#include <arpa/inet.h>
#include <errno.h>
#include <string.h>

#include <deque>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "qov_auth/auth.h"
#include "qov_io/cctx.h"
#include "qov_io/crc.h"
#include "qov_rpc/rpc.h"
#include "platform/qov_io/testing/qov_test_keyed_loop.h"
#include "platform/qov_io/testing/qov_test_tmpdir.h"
#include "common/tuvo_ds_client.h"
#include "common/tuvo_test_util.h"
#include "devcluster/fakeds/fake_ds.h"

namespace {

// The fake's host id: reports carry it, and the failure text prints it as 16 hex digits,
// 0000000000000001.
constexpr uint64_t kHostId = 1;
// vDisk 9 holds the data files of the tests; 0xabc serves the usage, replication and recovery
// requests.
constexpr uint64_t kVdisk = 9, kReplVdisk = 0xabc;
// The epoch the fake reports for vDisk 9; WRITE and COMMIT replies hand it back, so those tests
// expect 77.
constexpr uint32_t kVdiskEpoch = 77;

// File 42's attributes. The GETATTR and CREATE tests compare replies with this value byte for byte
// through memcmp, so every field, the times included, must come back unchanged.
const ds_wire_attrs kAttrs = {42, 0640, 1, 7, 8, 4096, 8192, {1, 2, 0}, {3, 4, 0}, {5, 6, 0}};

// The fake's data files: 42 with kAttrs and one attribute, 43 with three
// attribute names.
void seed(fake_ds_model &m) {
  // Called through fake_ds_with on the fake's model before any request arrives. File 43 starts as
  // a copy of file 42, attributes included, and only its attribute names are replaced.
  m.mount(kVdisk);
  m.mount(kReplVdisk);
  m.vdisk(kVdisk).epoch = kVdiskEpoch;
  fake_ds_file f = fake_ds_file::of(kAttrs);
  f.xattrs["color"] = "value!";
  m.vdisk(kVdisk).files[42] = f;
  f.xattrs = {{"alpha", "1"}, {"be", "2"}, {"gamma", "3"}};
  m.vdisk(kVdisk).files[43] = f;
  // The usage test reads 100 back as blocks and 4096 as frsize, and expects no limits set yet.
  m.vdisk(kReplVdisk).usage = {100, 50, 40, 10, 5, 4, 4096, 4096, 4194304, 4194304, 1000000000};
}

// A script step that only sets a status. A scripted status 0 is a success the script answers;
// where no step is queued, the model answers.
fake_ds_step st(uint32_t status) {
  fake_ds_step s;
  s.status = status;
  return s;
}

// The fake as the tests read it: what it received, in order, and its
// script.
class fake_view {
 public:
  // The requests received so far.
  class requests {
   public:
    // Holds the address of the view's fake pointer, not its value, because the fake is created in
    // SetUp after this object exists.
    explicit requests(fake_ds **ds) : ds_(ds) {}
    size_t size() const { return all().size(); }
    bool empty() const { return size() == 0; }
    // Each access copies the fake's whole request list again through fake_ds_with; `at` throws on
    // an index past the end.
    std::vector<uint8_t> operator[](size_t i) const { return all().at(i).bytes; }
    std::vector<uint8_t> back() const { return all().back().bytes; }
    void clear() {
      fake_ds_with(*ds_, [](fake_ds_model &m) { m.requests.clear(); });
    }

   private:
    // Takes the copy inside the fake_ds_with callback and returns it, so the caller never touches
    // the model directly.
    std::vector<fake_ds_request> all() const {
      std::vector<fake_ds_request> r;
      fake_ds_with(*ds_, [&](fake_ds_model &m) { r = m.requests; });
      return r;
    }
    fake_ds **ds_;
  };

  fake_ds *ds = nullptr;
  requests got{&ds};

  // Queues the steps one by one, in the order given, behind any steps already queued for `type`.
  void push(uint32_t type, std::initializer_list<fake_ds_step> steps) {
    for (const auto &s : steps) fake_ds_push(ds, type, s);
  }
  // Used after each case, so that no step left in the script answers a later case.
  void clear_script() { fake_ds_clear(ds, 0); }
  // The request type is the 32-bit word at offset 4 of every request.
  uint32_t type_of(size_t i) const { return u32(i, 4); }
  // memcpy reads an unaligned word from the copied bytes, in host byte order with no conversion.
  // The copy from got[i] lives until the end of the statement, which covers the memcpy.
  uint32_t u32(size_t i, size_t off) const {
    uint32_t v;
    memcpy(&v, got[i].data() + off, 4);
    return v;
  }
  uint64_t u64(size_t i, size_t off) const {
    uint64_t v;
    memcpy(&v, got[i].data() + off, 8);
    return v;
  }
};

// The owner's side of a ds_client: locator, reporters, epoch provider.
struct owner {
  tuvo_rpc_addr addr{};
  // Together with locate_fail_times: the first locate_fail_times lookups return this code, and
  // later ones the address.
  int locate_rc = 0;          // returned instead of the address while set
  int locate_fail_times = 0;  // how many lookups fail with locate_rc
  int locates = 0;
  uint32_t epoch = 5;
  int epoch_rc = 0;  // the provider's result
  std::vector<std::pair<uint16_t, uint64_t>> unmounted, unreachable;
};

// Counts every lookup, failed or not. With locate_fail_times 2, lookups 1 and 2 return locate_rc,
// lookup 3 returns the address, and `locates` ends at 3. The index is ignored, so every target
// reaches the one fake.
int owner_locate(void *ctx, uint16_t idx, tuvo_rpc_addr *out) {
  auto *o = static_cast<owner *>(ctx);
  o->locates++;
  if (o->locate_fail_times > 0) {
    o->locate_fail_times--;
    return o->locate_rc;
  }
  *out = o->addr;
  (void)idx;
  return 0;
}
void owner_unmounted(void *ctx, uint16_t idx, uint64_t host) {
  static_cast<owner *>(ctx)->unmounted.emplace_back(idx, host);
}
void owner_unreachable(void *ctx, uint16_t idx, uint64_t host) {
  static_cast<owner *>(ctx)->unreachable.emplace_back(idx, host);
}
// Writes the epoch even when it returns an error; a test sets epoch_rc to make the provider fail
// while the epoch stays 5.
int owner_epoch(void *ctx, uint32_t *e) {
  *e = static_cast<owner *>(ctx)->epoch;
  return static_cast<owner *>(ctx)->epoch_rc;
}

// One supplementary group; the bulk test decodes uid 1000 and groups[0] 10 back from the WRITE
// request.
wire_credentials creds() {
  wire_credentials c{};
  c.uid = 1000;
  c.gid = 100;
  c.ngroups = 1;
  c.groups[0] = 10;
  return c;
}

class DsClientTest : public KeyedLoopTest {
 protected:
  // The fake is created on the loop and listens on port 0, so the system picks a port;
  // fake_ds_addr then gives the real address the locator hands out. The client reads epoch 5 from
  // the owner once here, and every request carries it.
  void SetUp() override {
    KeyedLoopTest::SetUp();
    InLoop([&] {
      fake_ds_config cfg;
      ASSERT_EQ(qov_parse_netaddr("127.0.0.1:0", 0, &cfg.listen), 0);
      cfg.host_id = kHostId;
      // With epoch checks off, statuses 1 and 2 appear only where a test scripts them.
      cfg.check_epochs = false;  // the statuses 1 and 2 come from the script
      ASSERT_EQ(fake_ds_create(p_, cfg, &ds_.ds), 0);
    });
    fake_ds_with(ds_.ds, seed);
    owner_.addr = fake_ds_addr(ds_.ds);
    ASSERT_EQ(tuvo_conn_factory_create(0xc11e47, p_, &factory_), 0);
    ASSERT_EQ(tuvo_conn_pool_create(1, factory_, create_rpc_conn, &pool_), 0);
    ASSERT_EQ(ds_client_create(pool_, 0xc11e47, owner_epoch, &owner_, p_, &client_, &owner_, owner_locate,
                               owner_unmounted, owner_unreachable),
              0);
    // Each real millisecond counts as 100 virtual ones: a logged 4000 ms retry waits about 40 ms
    // of real time.
    client_->time_scale = 100;  // the back-off schedule at 100x speed
  }

  // Everything is torn down on the loop in reverse order of creation. The client goes before the
  // pool it borrows, and the pool before its factory.
  void TearDown() override {
    InLoop([&] {
      ds_client_destroy(client_);
      tuvo_conn_pool_destroy(pool_);
      tuvo_conn_factory_destroy(factory_);
      fake_ds_destroy(ds_.ds);
    });
    KeyedLoopTest::TearDown();
  }

  // Public: coroutine bodies of the tests use them too.
 public:
  // Index 3 by default. The locator ignores the index, so the index shows only in the owner's
  // reports.
  ds_call_target vdisk(uint16_t idx = 3) {
    ds_call_target t{};
    t.kind = DS_TARGET_VDISK;
    t.vdisk_index = idx;
    return t;
  }

  // Runs one GETATTR from the test thread; returns the call's errno.
  int GetAttr(uint32_t retry_ms, ds_wire_attrs *out = nullptr, std::string *err = nullptr) {
    ds_call call;
    ds_call_target t = vdisk();
    ds_call_init(&call, client_, retry_ms, &t);
    ds_wire_attrs a{};
    wire_credentials c = creds();
    ds_get_attrs_async(&call, 9, 42, &c, &a);
    ds_call_wait_for_result(&call);
    int rc = call.state == DS_CALL_DONE ? 0 : ds_call2posix_error(&call.result);
    if (call.state == DS_CALL_FAILED && err) {
      char buf[2048];
      ds_call_format_error(&call, buf, sizeof(buf));
      *err = buf;
    }
    ds_call_fini(&call);
    if (out) *out = a;
    return rc;
  }

  fake_view ds_;
  owner owner_;
  tuvo_conn_factory *factory_ = nullptr;
  tuvo_conn_pool *pool_ = nullptr;
  ds_client *client_ = nullptr;
};

}  // namespace

// Which statuses are retried, how often and how long apart.
TEST_F(DsClientTest, RetriesFollowStatusAndRetryTime) {
  // One status per attempt, a 0 leaving the answer to the model. `requests` is how many reached
  // the fake; `logs` are substrings the debug log must contain.
  struct retry_case {
    const char *name;
    std::vector<uint32_t> statuses;
    uint32_t retry_ms;
    int err;
    size_t requests;
    std::vector<std::string> logs;
  };
  // Retry time 1: the first failure schedules retry #1 in 1000 ms. The deadline is first tested at
  // the second failure, when first retry + 1 ms has passed, so the call gives up with EAGAIN for
  // status 9. After a status 1 resend (0 ms), the next back-off is 2000 ms, not 1000.
  const retry_case cases[] = {
      {"back-off 9, 9, 9, then success", {9, 9, 9, 0}, DS_RETRY_FOREVER, 0, 4,
       {"Scheduled retry #1 in 1000ms", "Scheduled retry #2 in 2000ms", "Scheduled retry #3 in 4000ms"}},
      {"retry time 0 fails at once", {9}, 0, EAGAIN, 1, {}},
      {"retry time 1 still retries once", {9, 9}, 1, EAGAIN, 2,
       {"Scheduled retry #1 in 1000ms", "Still failing after 1 retries, giving up"}},
      {"not found is final", {8}, DS_RETRY_FOREVER, ENOENT, 1, {}},
      {"unmounted vDisk is retried", {7, 0}, DS_RETRY_FOREVER, 0, 2, {"Scheduled retry #1 in 1000ms"}},
      {"unknown epoch: resend at once, even with retry time 0", {1, 0}, 0, 0, 2, {"Scheduled retry #1 in 0ms"}},
      {"re-registration, then back-off from 2000", {1, 9, 0}, DS_RETRY_FOREVER, 0, 3,
       {"Scheduled retry #1 in 0ms", "Scheduled retry #2 in 2000ms"}},
      {"unknown epoch despite the register flag: ordinary retry, flag kept", {1, 1, 0}, DS_RETRY_FOREVER, 0, 3,
       {"Scheduled retry #1 in 0ms", "Scheduled retry #2 in 2000ms"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    TuvoLogCapture log(QOV_LOG_DEBUG);
    ds_.got.clear();
    owner_.unmounted.clear();
    // Only nonzero statuses are queued; the trailing 0 lets the model answer with kAttrs.
    for (uint32_t s : c.statuses)
      if (s) ds_.push(DS_GETATTR, {st(s)});  // 0: the model answers
    ds_wire_attrs a{};
    EXPECT_EQ(GetAttr(c.retry_ms, &a), c.err);
    ds_.clear_script();
    EXPECT_EQ(ds_.got.size(), c.requests);
    for (const auto &l : c.logs) EXPECT_TRUE(log.contains(l)) << l << "\n" << log.all();
    if (c.err == 0) {
      EXPECT_EQ(memcmp(&a, &kAttrs, sizeof(a)), 0);
    }
    // Status 7 must report the vDisk unmounted exactly once, with target index 3 and the fake's
    // host id.
    bool saw_unmounted = std::find(c.statuses.begin(), c.statuses.end(), 7u) != c.statuses.end();
    EXPECT_EQ(owner_.unmounted.size(), saw_unmounted ? 1u : 0u);
    if (saw_unmounted) {
      EXPECT_EQ(owner_.unmounted[0], std::make_pair(uint16_t(3), kHostId));
    }
    // The register flag: set only on the resend after status 1, with our epoch.
    for (size_t i = 0; i < ds_.got.size(); i++) {
      bool want = i > 0 && c.statuses[i - 1] == 1;
      EXPECT_EQ(ds_.u32(i, DS_OFF_FLAGS), want ? DS_REQ_FLAG_REGISTER : 0u) << "request " << i;
      EXPECT_EQ(ds_.u32(i, DS_OFF_EPOCH), 5u);
      EXPECT_EQ(ds_.u64(i, DS_OFF_CLIENT_ID), 0xc11e47u);
      EXPECT_EQ(ds_.u32(i, DS_OFF_CLUSTER_VERSION), 2u);
    }
  }
}

TEST_F(DsClientTest, FailureTextNamesRequestHostAndStatus) {
  // Status 8 is final even with retry time 0 and maps to ENOENT. The text names the writer, the
  // host id and the fake's port.
  ds_.push(DS_GETATTR, {st(8)});
  std::string err;
  ASSERT_EQ(GetAttr(0, nullptr, &err), ENOENT);
  char want[256];
  snprintf(want, sizeof(want),
           "Error from RPC \"ds_get_attrs_async\" to DS 0000000000000001 (127.0.0.1:%u): File not found (rc=8, "
           "remote)",
           unsigned(owner_.addr.port));
  EXPECT_EQ(err, want);

  // A buffer too small for the text: cut, ending in "...".
  ds_.push(DS_GETATTR, {st(8)});
  ds_call call;
  ds_call_target t = vdisk();
  ds_call_init(&call, client_, 0, &t);
  ds_wire_attrs a;
  wire_credentials c = creds();
  ds_get_attrs_async(&call, 9, 42, &c, &a);
  ds_call_wait_for_result(&call);
  // 16 bytes hold 12 characters of the text, "..." and the NUL: "Error from R" is 12 characters.
  char small[16];
  ds_call_format_error(&call, small, sizeof(small));
  EXPECT_STREQ(small, "Error from R...");
  ds_call_fini(&call);
}

TEST_F(DsClientTest, SupersededProcessEndsItself) {
  // The threadsafe style runs each death test in a freshly started process, because the loop
  // thread is already running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Status 2 ends the process with exit code 1.
  ds_.push(DS_GETATTR, {st(2)});
  EXPECT_EXIT(GetAttr(DS_RETRY_FOREVER), testing::ExitedWithCode(1), "DS reported this process is a zombie");
  ds_.clear_script();
  // Status 1 makes the client ask the epoch provider again before resending. Epoch 6 differs from
  // the 5 read at creation, so the process exits.
  ds_.push(DS_GETATTR, {st(1)});
  owner_.epoch = 6;  // another instance raised the epoch meanwhile
  EXPECT_EXIT(GetAttr(DS_RETRY_FOREVER), testing::ExitedWithCode(1), "the client epoch has changed");
  ds_.clear_script();
  ds_.push(DS_GETATTR, {st(1)});
  owner_.epoch = 5;
  // The provider returns -EIO while the epoch still matches: a failed lookup also ends the
  // process.
  owner_.epoch_rc = -EIO;
  EXPECT_EXIT(GetAttr(DS_RETRY_FOREVER), testing::ExitedWithCode(1), "failed to get the current client epoch");
}

// Transport failures: a dropped connection is retried on a new one; a
// timeout reports the host as unreachable.
TEST_F(DsClientTest, TransportFailuresRetryAndReport) {
  // A dropped connection is retried on a new one, so the model answers the second request. A lost
  // connection also reports the host unreachable, at least once.
  fake_ds_step drop;
  drop.drop = true;
  ds_.push(DS_GETATTR, {drop});
  EXPECT_EQ(GetAttr(DS_RETRY_FOREVER), 0);
  EXPECT_EQ(ds_.got.size(), 2u);
  EXPECT_GE(owner_.unreachable.size(), 1u) << "a lost connection is a host-unreachable code";

  owner_.unreachable.clear();
  fake_ds_step silent;
  silent.silent = true;
  // The fake never answers. With a 50 ms call timeout and retry time 0, the timeout is final: a
  // transport ETIMEOUT that still counts as retryable, EAGAIN as errno. The host is reported once,
  // with target index 4.
  ds_.push(DS_GETATTR, {silent});
  ds_call call;
  ds_call_target t = vdisk(4);
  ds_call_init(&call, client_, 0, &t);
  ds_call_set_call_timeout(&call, 50);
  ds_wire_attrs a;
  wire_credentials c = creds();
  ds_get_attrs_async(&call, 9, 42, &c, &a);
  ds_call_wait_for_result(&call);
  ASSERT_EQ(call.state, DS_CALL_FAILED);
  EXPECT_EQ(call.result.kind, DS_RESULT_TRANSPORT);
  EXPECT_EQ(call.result.code, uint32_t(QOV_RPC_ETIMEOUT));
  EXPECT_TRUE(ds_call_is_retryable(&call));
  EXPECT_EQ(ds_call2posix_error(&call.result), EAGAIN);
  ds_call_fini(&call);
  ASSERT_EQ(owner_.unreachable.size(), 1u);
  EXPECT_EQ(owner_.unreachable[0], std::make_pair(uint16_t(4), kHostId));
}

TEST_F(DsClientTest, LocatorErrorsRetryOnlyEagain) {
  // Two -EAGAIN lookups are retried and send nothing, so three lookups produce one request.
  owner_.locate_rc = -EAGAIN;
  owner_.locate_fail_times = 2;
  EXPECT_EQ(GetAttr(DS_RETRY_FOREVER), 0);
  EXPECT_EQ(owner_.locates, 3);
  EXPECT_EQ(ds_.got.size(), 1u);

  // A -ENOENT lookup is final and local, printed as rc=2. No request is sent, so the fake's count
  // stays at the one from the first call.
  owner_.locate_rc = -ENOENT;
  owner_.locate_fail_times = 1;
  std::string err;
  EXPECT_EQ(GetAttr(DS_RETRY_FOREVER, nullptr, &err), ENOENT);
  EXPECT_NE(err.find("(rc=2, local)"), std::string::npos) << err;
  EXPECT_EQ(ds_.got.size(), 1u);
}

// Thread mode: a token cancels an endlessly retried call at the next tick
// of its retry timer, between attempts, not at the next send. At scale 4
// the third retry waits 1000 ms of real time, ticking every 250 ms.
TEST_F(DsClientTest, CancelledTokenEndsEndlessRetry) {
  // Scale 4 turns retry #3's 4000 ms into 1000 ms of real time, with ticks at least every 250 ms
  // real. Ten queued status-9 steps mean no attempt can succeed.
  client_->time_scale = 4;
  for (int i = 0; i < 10; i++) ds_.push(DS_NOOP, {st(9)});
  tuvo_cancel_ctrl *ctrl = tuvo_cancel_ctrl_create();
  TuvoLogCapture log;
  ds_call call;
  ds_call_target t = vdisk();
  ds_call_init(&call, client_, DS_RETRY_FOREVER, &t);
  ds_call_make_cancellable(&call, tuvo_cancel_ctrl_get_token(ctrl));
  ds_noop_async(&call);
  // The third failure has been handled and three requests have arrived. The cancel must end the
  // call at the next tick, before a fourth send.
  ASSERT_TRUE(log.wait_for("Scheduled retry #3 in 4000ms"));
  tuvo_cancel_ctrl_cancel(ctrl);
  ds_call_wait_for_result(&call);
  ASSERT_EQ(call.state, DS_CALL_FAILED);
  EXPECT_TRUE(ds_call_is_cancelled(&call));
  EXPECT_EQ(ds_call2posix_error(&call.result), ECANCELED);
  EXPECT_EQ(ds_.got.size(), 3u) << "cancelled between attempts, before the next send";
  ds_call_fini(&call);
  // The token must outlive the call, so its controller is destroyed only after fini.
  tuvo_cancel_ctrl_destroy(ctrl);
  ds_.clear_script();
}

// Coroutine mode: a retried call wakes its waiter when it succeeds; a
// cancelled context cancels the request in flight, and the call ends with
// ECANCELED without waiting for the reply.
TEST_F(DsClientTest, CoroutineModeRetriesAndCancels) {
  // GETATTR fails once with status 9 and then gets the model's answer. NOOP is never answered, so
  // only the cancel can end it.
  ds_.push(DS_GETATTR, {st(9)});
  fake_ds_step silent;
  silent.silent = true;
  ds_.push(DS_NOOP, {silent});
  struct arg_t {
    DsClientTest *self;
    int getattr = -1, noop = -1;
  } arg{this};
  // The body's coroutine runs on the client's loop, so ds_call_init puts each call in coroutine
  // mode.
  int rc = RunCo([&] {
    qov_cctx *ctx = qov_cctx_create(p_, nullptr);
    qov_co *co = nullptr;
    auto body = [](void *p) -> int {
      auto *x = static_cast<arg_t *>(p);
      ds_call call;
      ds_call_target t = x->self->vdisk();
      ds_call_init(&call, x->self->client_, DS_RETRY_FOREVER, &t);
      EXPECT_TRUE(call.co_mode);
      ds_wire_attrs a{};
      wire_credentials c = creds();
      ds_get_attrs_async(&call, 9, 42, &c, &a);
      ds_call_wait_for_result(&call);
      x->getattr = call.state == DS_CALL_DONE && a.ino == kAttrs.ino ? 0 : -1;
      ds_call_fini(&call);

      // `call` is reused: init zeroes it again after fini released the first call.
      ds_call_init(&call, x->self->client_, DS_RETRY_FOREVER, &t);
      ds_noop_async(&call);
      ds_call_wait_for_result(&call);
      x->noop = ds_call_is_cancelled(&call) ? 0 : -1;
      ds_call_fini(&call);
      return 0;
    };
    if (qov_co_create(p_, body, &arg, ctx, &co) < 0) return -1;
    while (ds_.got.size() < 3) qov_co_yield();  // the NOOP reached the server
    // Cancelling the context cancels the NOOP in flight; the call ends with ECANCELED without any
    // reply.
    qov_cctx_cancel(ctx);
    qov_co_join(co);
    qov_cctx_put(ctx);
    return 0;
  });
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(arg.getattr, 0);
  EXPECT_EQ(arg.noop, 0);
}

// READ lands in the caller's buffer; the reply's declared count is checked
// against the request and against what actually arrived.
TEST_F(DsClientTest, ReadIntoCallerBuffer) {
  struct read_case {
    const char *name;
    fake_ds_step step;
    uint64_t offset;
    int err;
    uint32_t n;
    bool eof;
    const char *log;
  };
  fake_ds_step full, more, cut;
  // Reply count 72 against the 64 asked is rejected as a protocol error, EIO. `cut` declares 64
  // bytes but carries 32, and is rejected as well.
  more.count = 72;  // 8 bytes more than asked
  cut.reply_size = DS_READ_REPLY_HDR + 32;  // says 64, carries 32
  const read_case cases[] = {
      {"full read", full, 1000, 0, 64, false, nullptr},
      {"short read at end of file", full, kAttrs.size - 10, 0, 10, true, nullptr},
      {"more data than asked", more, 1000, EIO, 0, false, "Received more data than expected: 72 > 64"},
      {"reply shorter than its count", cut, 1000, EIO, 0, false, "Response is shorter than its data"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    TuvoLogCapture log;
    ds_.push(DS_READ, {c.step});
    // The reads ask for 64 bytes; the 16 bytes after them stay 0xcc unless something writes past
    // the requested length.
    std::vector<uint8_t> buf(64 + 16, 0xcc);  // 16 guard bytes
    // Preset values show what the client writes: n stays 999 on failure, and post.valid must
    // become 0 on success.
    uint32_t n = 999;
    bool eof = false;
    ds_wcc_post post;
    post.valid = 7;
    ds_call call;
    ds_call_target t = vdisk();
    ds_call_init(&call, client_, 0, &t);
    wire_credentials cr = creds();
    ds_read_async(&call, 9, 42, &cr, c.offset, buf.data(), 64, &n, &eof, &post);
    ds_call_wait_for_result(&call);
    EXPECT_EQ(call.state == DS_CALL_DONE ? 0 : ds_call2posix_error(&call.result), c.err);
    if (c.err == 0) {
      EXPECT_EQ(n, c.n);
      EXPECT_EQ(eof, c.eof);
      EXPECT_EQ(post.valid, 0u);
      for (uint32_t i = 0; i < n; i++) ASSERT_EQ(buf[i], fake_ds_pattern(c.offset + i)) << "byte " << i;
    } else {
      EXPECT_EQ(call.result.kind, DS_RESULT_TRANSPORT);
      EXPECT_EQ(call.result.code, uint32_t(QOV_RPC_EPROTO));
      EXPECT_EQ(n, 999u) << "a failed read reports no count";
      EXPECT_TRUE(log.contains(c.log)) << log.all();
    }
    for (size_t i = 64; i < buf.size(); i++) ASSERT_EQ(buf[i], 0xcc) << "wrote past the buffer at " << i;
    ds_call_fini(&call);
  }
  // The request: offset and length at their places.
  EXPECT_EQ(ds_.u64(0, 144), 1000u);
  EXPECT_EQ(ds_.u32(0, 152), 64u);
  EXPECT_EQ(ds_.got[0].size(), 512u) << "zero fill to 512";
}

// Requests with caller data: what the server receives parses back to what
// the writer was given (head fields, data at its place, zero fill).
TEST_F(DsClientTest, BulkRequestsCarryCallerData) {
  std::vector<uint8_t> data(3000);
  for (size_t i = 0; i < data.size(); i++) data[i] = fake_ds_pattern(i);
  wire_credentials cr = creds();
  ds_call_target t = vdisk();

  ds_call call;
  uint32_t written = 0;
  uint64_t epoch = 0;
  ds_wcc_data wcc;
  // Preset to 9 so the test can see both wcc parts cleared by the reply.
  wcc.pre.valid = wcc.post.valid = 9;
  ds_call_init(&call, client_, 0, &t);
  ds_write_async(&call, 9, 42, &cr, 4096, data.data(), uint32_t(data.size()), 1, &written, &epoch, &wcc);
  ds_call_wait_for_result(&call);
  ASSERT_EQ(call.state, DS_CALL_DONE);
  EXPECT_EQ(written, 3000u);
  EXPECT_EQ(epoch, 77u);
  EXPECT_EQ(wcc.pre.valid | wcc.post.valid, 0u);
  ds_call_fini(&call);
  const auto &w = ds_.got.back();
  // The 512-byte head, then the 3000 caller bytes, then zero fill up to the padded size. Bytes
  // 3512 onward must all be zero.
  ASSERT_EQ(w.size(), ds_req_padded_size(512 + 3000));
  const void *d;
  uint32_t n;
  ASSERT_EQ(ds_req_bulk(w.data(), uint32_t(w.size()), &d, &n), 0);
  ASSERT_EQ(n, 3000u);
  EXPECT_EQ(memcmp(d, data.data(), n), 0);
  // sync 1 becomes the sync flag at offset 144; the write offset sits at 152.
  EXPECT_EQ(ds_.u32(ds_.got.size() - 1, 144), DS_WRITE_FLAG_SYNC);
  EXPECT_EQ(ds_.u64(ds_.got.size() - 1, 152), 4096u);
  for (size_t i = 512 + 3000; i < w.size(); i++) ASSERT_EQ(w[i], 0) << "fill byte " << i;
  wire_credentials back;
  wire_credentials_decode(w.data() + DS_OFF_CREDS, &back);
  EXPECT_EQ(back.uid, 1000u);
  EXPECT_EQ(back.groups[0], 10u);

  // A server that claims more than was sent is not believed.
  {
    TuvoLogCapture log;
    fake_ds_step over;
    // A claimed 3001 bytes written against 3000 sent fails with EIO. epoch and wcc are passed as
    // NULL here, since both are optional.
    over.count = 3001;
    ds_.push(DS_WRITE, {over});
    ds_call_init(&call, client_, 0, &t);
    ds_write_async(&call, 9, 42, &cr, 0, data.data(), uint32_t(data.size()), 0, &written, nullptr, nullptr);
    ds_call_wait_for_result(&call);
    ASSERT_EQ(call.state, DS_CALL_FAILED);
    EXPECT_EQ(ds_call2posix_error(&call.result), EIO);
    EXPECT_TRUE(log.contains("Written more data than expected: 3001 > 3000")) << log.all();
    ds_call_fini(&call);
  }

  ds_call_init(&call, client_, 0, &t);
  // 100 value bytes travel as bulk data; the parsed request gives back flags, name and value, and
  // its size is a multiple of 512.
  ds_set_xattr_async(&call, 9, 42, &cr, "shape", data.data(), 100, DS_XATTR_CREATE);
  ds_call_wait_for_result(&call);
  ASSERT_EQ(call.state, DS_CALL_DONE);
  ds_call_fini(&call);
  const auto &x = ds_.got.back();
  uint16_t fl;
  const char *name;
  const void *val;
  uint32_t vlen;
  ASSERT_EQ(ds_req_setxattr(x.data(), uint32_t(x.size()), &fl, &name, &val, &vlen), 0);
  EXPECT_EQ(fl, DS_XATTR_CREATE);
  EXPECT_STREQ(name, "shape");
  ASSERT_EQ(vlen, 100u);
  EXPECT_EQ(memcmp(val, data.data(), 100), 0);
  EXPECT_EQ(x.size() % 512, 0u);

  // Scripted success: the model itself is not asked to take the recovery data.
  ds_.push(DS_REPL_RECOVERY, {st(0)});  // taken as it comes, out of any recovery
  ds_call_init(&call, client_, 0, &t);
  ds_repl_recovery_async(&call, 0xabc, 17, 1048576, data.data(), 2000, true);
  ds_call_wait_for_result(&call);
  ASSERT_EQ(call.state, DS_CALL_DONE);
  ds_call_fini(&call);
  const auto &rr = ds_.got.back();
  ASSERT_EQ(ds_req_bulk(rr.data(), uint32_t(rr.size()), &d, &n), 0);
  EXPECT_EQ(n, 2000u);
  EXPECT_EQ(memcmp(d, data.data(), n), 0);
  size_t last = ds_.got.size() - 1;
  // vDisk at 48, ticket 17 at 56, end_of_data as 1 at 60, recovery offset at 64.
  EXPECT_EQ(ds_.u64(last, 48), 0xabcu);
  EXPECT_EQ(ds_.u32(last, 56), 17u);
  EXPECT_EQ(ds_.u32(last, 60), 1u);
  EXPECT_EQ(ds_.u64(last, 64), 1048576u);

  // A name over 255 characters never leaves the client.
  size_t before = ds_.got.size();
  // 256 characters is over the 255 limit, so the call fails locally with E2BIG and the fake's
  // request count is unchanged.
  std::string longname(256, 'n');
  ds_call_init(&call, client_, 0, &t);
  ds_set_xattr_async(&call, 9, 42, &cr, longname.c_str(), data.data(), 1, 0);
  ds_call_wait_for_result(&call);
  ASSERT_EQ(call.state, DS_CALL_FAILED);
  EXPECT_EQ(ds_call2posix_error(&call.result), E2BIG);
  ds_call_fini(&call);
  EXPECT_EQ(ds_.got.size(), before);
}

// Extended attributes and replication: the replies' own size rules.
TEST_F(DsClientTest, XattrAndReplicateReplies) {
  wire_credentials cr = creds();
  ds_call_target t = vdisk();
  ds_call call;

  // GETXATTR into a buffer: value lands there; status 15 gives the length needed.
  char buf[16];
  uint32_t len = 0;
  ds_call_init(&call, client_, 0, &t);
  ds_get_xattr_async(&call, 9, 42, &cr, "color", buf, sizeof(buf), &len);
  ds_call_wait_for_result(&call);
  ASSERT_EQ(call.state, DS_CALL_DONE);
  EXPECT_EQ(len, 6u);
  EXPECT_EQ(memcmp(buf, "value!", 6), 0);
  ds_call_fini(&call);
  const auto &g = ds_.got.back();
  // The word at 144 is the buffer size plus 40, 56 here; the name follows at 148.
  EXPECT_EQ(ds_.u32(ds_.got.size() - 1, 144), sizeof(buf) + 40);
  const char *nm;
  ASSERT_EQ(ds_req_xattr_name(g.data(), uint32_t(g.size()), 148, &nm), 0);
  EXPECT_STREQ(nm, "color");

  // Status 15 carries the needed length, 300; the call fails with ERANGE and *value_len gets 300.
  fake_ds_step range = st(15);
  range.needed = 300;
  ds_.push(DS_GETXATTR, {range});
  ds_call_init(&call, client_, 0, &t);
  ds_get_xattr_async(&call, 9, 42, &cr, "color", buf, sizeof(buf), &len);
  ds_call_wait_for_result(&call);
  ASSERT_EQ(call.state, DS_CALL_FAILED);
  EXPECT_EQ(ds_call2posix_error(&call.result), ERANGE);
  EXPECT_EQ(len, 300u);
  ds_call_fini(&call);

  // LISTXATTRS: every complete name, nothing after the last NUL.
  std::vector<std::string> names;
  fake_ds_step tail;
  // "x" after the last NUL is not delivered as a name; only the three complete names reach the
  // callback.
  tail.trailer = "x";  // bytes after the last NUL are no name
  ds_.push(DS_LISTXATTRS, {tail});
  ds_call_init(&call, client_, 0, &t);
  ds_list_xattrs(&call, 9, 43, &cr,
                 [](const char *n, void *ctx) {
                   static_cast<std::vector<std::string> *>(ctx)->push_back(n);
                   return true;
                 },
                 &names);
  ds_call_wait_for_result(&call);
  ASSERT_EQ(call.state, DS_CALL_DONE);
  ds_call_fini(&call);
  EXPECT_EQ(names, (std::vector<std::string>{"alpha", "be", "gamma"}));
  // LISTXATTRS asks for DS_LISTXATTRS_LIMIT at offset 144.
  EXPECT_EQ(ds_.u32(ds_.got.size() - 1, 144), DS_LISTXATTRS_LIMIT);

  // REPLICATE: changes into the buffer; more than fit is a protocol error.
  // Queued at positions 6 and 7 of vDisk epoch 3, with recovery ticket 9.
  fake_ds_with(ds_.ds, [](fake_ds_model &m) {
    fake_ds_vdisk &v = m.vdisk(kReplVdisk);
    v.epoch = 3;
    v.next_pos = 6;
    v.ticket = 9;
    for (uint32_t i = 0; i < 2; i++) {
      ds_replicated_change c{};
      c.ino = 100 + i;
      c.mask = DS_CHG_SIZE;
      c.size = i;
      m.queue_change(kReplVdisk, c);
    }
  });
  // Room for exactly the two queued changes. A change record is 96 bytes, per the later log "288 >
  // 192" for three.
  std::vector<uint8_t> changes(2 * DS_REPLICATED_CHANGE_SIZE);
  uint32_t count = 0, ticket = 0;
  uint64_t cookie = ds_cookie_make(5, 3, true, false);
  ds_call_init(&call, client_, 0, &t);
  ds_replicate_async(&call, 0xabc, 250, changes.data(), changes.size(), &count, &cookie, &ticket);
  ds_call_wait_for_result(&call);
  ASSERT_EQ(call.state, DS_CALL_DONE);
  ds_call_fini(&call);
  size_t last = ds_.got.size() - 1;
  // Offset 64 holds the cookie as sent. The reply replaces it in place, so the caller's variable
  // afterwards holds the returned cookie.
  EXPECT_EQ(ds_.u64(last, 64), ds_cookie_make(5, 3, true, false)) << "the cookie sent";
  // The size word is the buffer size plus 48, 240 here; wait_ms 250 sits at 56.
  EXPECT_EQ(ds_.u32(last, 60), changes.size() + 48);
  EXPECT_EQ(ds_.u32(last, 56), 250u);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(cookie, ds_cookie_make(7, 3, true, true));
  EXPECT_EQ(ticket, 9u);
  ds_replicated_change c1;
  // The second record starts at byte 96 and holds the second queued change, ino 101.
  ds_replicated_change_decode(changes.data() + DS_REPLICATED_CHANGE_SIZE, &c1);
  EXPECT_EQ(c1.ino, 101u);

  TuvoLogCapture log;
  fake_ds_step three;
  // Three records need 288 bytes against a 192-byte buffer, so the reply is rejected with EIO.
  three.count = 3;
  ds_.push(DS_REPLICATE, {three});
  ds_call_init(&call, client_, 0, &t);
  ds_replicate_async(&call, 0xabc, 0, changes.data(), changes.size(), &count, &cookie, &ticket);
  ds_call_wait_for_result(&call);
  ASSERT_EQ(call.state, DS_CALL_FAILED);
  EXPECT_EQ(ds_call2posix_error(&call.result), EIO);
  EXPECT_TRUE(log.contains("Received more data than expected: 288 > 192")) << log.all();
  ds_call_fini(&call);
}

// The other writers: each request's fields where the data server reads
// them, and each reply's fields where the caller gets them.
TEST_F(DsClientTest, SmallRequestsAndReplies) {
  wire_credentials cr = creds();
  ds_call_target t = vdisk();
  ds_call call;
  // Each writer goes through init, send, wait and fini and must succeed. The result is the index
  // of the request it sent, the last one received.
  auto run = [&](auto &&write) {
    ds_call_init(&call, client_, 0, &t);
    write();
    ds_call_wait_for_result(&call);
    EXPECT_EQ(call.state, DS_CALL_DONE);
    ds_call_fini(&call);
    return ds_.got.size() - 1;
  };

  const uint64_t ids[3] = {0x11, 0x22, 0x33};
  size_t i = run([&] { ds_mount_vdisk_async(&call, ids, 3); });
  uint32_t n;
  const uint8_t *p;
  const auto mount = ds_.got[i];
  ASSERT_EQ(ds_req_mount_ids(mount.data(), uint32_t(mount.size()), &n, &p), 0);
  EXPECT_EQ(n, 3u);
  EXPECT_EQ(memcmp(p, ids, sizeof(ids)), 0);
  i = run([&] { ds_unmount_vdisk_async(&call, ids, 1); });
  EXPECT_EQ(ds_.type_of(i), uint32_t(DS_UNMOUNT));
  // An empty list, given as no array at all (an empty vector's data): it
  // goes out with a count of 0, whatever the data server answers to it.
  ds_call_init(&call, client_, 0, &t);
  ds_unmount_vdisk_async(&call, nullptr, 0);
  ds_call_wait_for_result(&call);
  ds_call_fini(&call);
  i = ds_.got.size() - 1;
  ASSERT_EQ(ds_req_mount_ids(ds_.got[i].data(), uint32_t(ds_.got[i].size()), &n, &p), 0);
  EXPECT_EQ(n, 0u);

  ds_wire_set_attrs set{};
  set.mask = DS_SET_MODE | DS_SET_MTIME_NOW;
  set.mode = 0600;
  const uint8_t tail[24] = {1, 2, 3};
  ds_wire_attrs attrs{};
  // md_ino at 144 and the reference tail at 152. The set-attributes block starts at 176 with its
  // mask, and the mode sits 16 bytes in.
  i = run([&] { ds_create_file_async(&call, 9, 42, &cr, 4242, tail, &set, &attrs); });
  EXPECT_EQ(ds_.u64(i, 144), 4242u);
  EXPECT_EQ(ds_.got[i][152], 1);
  EXPECT_EQ(ds_.u32(i, 176), DS_SET_MODE | DS_SET_MTIME_NOW);
  EXPECT_EQ(ds_.u32(i, 176 + 16), 0600u);
  EXPECT_EQ(memcmp(&attrs, &kAttrs, sizeof(attrs)), 0);

  // Only the first guard byte is nonzero; it shows up at offset 240 of the request.
  const uint8_t guard[16] = {9};
  ds_wcc_data wcc;
  ds_.push(DS_SETATTR, {st(0)});  // a data server refuses guards; here it only travels
  i = run([&] { ds_set_attrs_async(&call, 9, 42, &cr, &set, guard, &wcc); });
  EXPECT_EQ(ds_.u32(i, 144), set.mask);
  EXPECT_EQ(ds_.got[i][240], 9);

  uint64_t epoch = 0;
  // wcc is NULL, which is allowed; the returned epoch is vDisk 9's.
  i = run([&] { ds_commit_async(&call, 9, 42, &cr, &epoch, nullptr); });
  EXPECT_EQ(epoch, kVdiskEpoch);
  i = run([&] { ds_remove_async(&call, 9, 43, &cr); });
  EXPECT_EQ(ds_.u64(i, DS_OFF_VDISK), 9u);
  EXPECT_EQ(ds_.u64(i, DS_OFF_FILE), 43u);
  i = run([&] { ds_remove_xattr_async(&call, 9, 42, &cr, "color"); });
  const char *nm;
  const auto rmx = ds_.got[i];
  ASSERT_EQ(ds_req_xattr_name(rmx.data(), uint32_t(rmx.size()), 144, &nm), 0);
  EXPECT_STREQ(nm, "color");
  // No modify-range flag is defined, so `flags` is 0. op, offset and length sit at 144, 152 and
  // 160.
  i = run([&] { ds_modify_range_async(&call, 9, 42, &cr, DS_MODRANGE_ALLOCATE, 4096, 8192, 0); });
  EXPECT_EQ(ds_.u32(i, 144), DS_MODRANGE_ALLOCATE);
  EXPECT_EQ(ds_.u64(i, 152), 4096u);
  EXPECT_EQ(ds_.u64(i, 160), 8192u);

  ds_usage_limits lim{1000, 2000};
  ds_vdisk_usage us{};
  bool no_limits = false;
  // Without limits, the flag word at 72 is 0 and the seeded usage reports no limits yet. With
  // limits, 1000 and 2000 go at 56 and 64 along with the set flag, and no_limits turns false.
  i = run([&] { ds_vdisk_usage_ctl_async(&call, 0xabc, nullptr, &us, &no_limits); });
  EXPECT_EQ(ds_.u32(i, 72), 0u) << "read-only usage request";
  EXPECT_EQ(us.blocks, 100u);
  EXPECT_EQ(us.frsize, 4096u);
  EXPECT_TRUE(no_limits) << "none given yet";
  i = run([&] { ds_vdisk_usage_ctl_async(&call, 0xabc, &lim, &us, &no_limits); });
  EXPECT_EQ(ds_.u64(i, 56), 1000u);
  EXPECT_EQ(ds_.u64(i, 64), 2000u);
  EXPECT_EQ(ds_.u32(i, 72), DS_USAGE_SET_LIMITS);
  EXPECT_FALSE(no_limits) << "the limits just sent";

  i = run([&] { ds_test_async(&call, DS_TEST_DISABLE_REPLICATION); });
  EXPECT_EQ(ds_.u32(i, 48), DS_TEST_DISABLE_REPLICATION);
  // The word at 56 is the CRC32 of the 8 request bytes at 48.
  EXPECT_EQ(ds_.u32(i, 56), qov_crc32(0, ds_.got[i].data() + 48, 8));

  // A reply shorter than its type's layout is a protocol error.
  TuvoLogCapture log;
  fake_ds_step cut;
  // One byte short of the layout: the log shows 119, so the GETATTR reply layout is 120 bytes.
  cut.reply_size = DS_GETATTR_REPLY_SIZE - 1;
  ds_.push(DS_GETATTR, {cut});
  EXPECT_EQ(GetAttr(0), EIO);
  EXPECT_TRUE(log.contains("Response is too short: 119")) << log.all();
}

TEST_F(DsClientTest, FenceRegistersWithEveryVdisk) {
  // Count 0 returns 0 and sends no request.
  EXPECT_EQ(ds_fence(client_, 0, 0, nullptr), 0);
  EXPECT_TRUE(ds_.got.empty()) << "count 0 sends nothing";
  ds_.push(DS_NOOP, {st(9)});  // one of them is retried
  // Three NOOPs plus one retry of the call that got status 9 make four requests. Every index
  // locates to the same fake.
  EXPECT_EQ(ds_fence(client_, 3, DS_RETRY_FOREVER, nullptr), 0);
  EXPECT_EQ(ds_.got.size(), 4u);
  // With retry time 0, one NOOP ends ENOENT and the other EAGAIN. The merge keeps the final error
  // whichever finishes first, so the fence returns -ENOENT.
  ds_.push(DS_NOOP, {st(8), st(9)});
  EXPECT_EQ(ds_fence(client_, 2, 0, nullptr), -ENOENT) << "a final error outweighs a retryable one";
}

// Folding results and turning them into errno values.
TEST(DsCallResultTest, MergeAndPosixError) {
  // Each literal lists code, kind and remote, in that order.
  const ds_call_result none{}, again{9, DS_RESULT_STATUS, 1}, noent{8, DS_RESULT_STATUS, 1},
      cancelled{ECANCELED, DS_RESULT_ERRNO, 0}, timeout{QOV_RPC_ETIMEOUT, DS_RESULT_TRANSPORT, 1},
      auth{QOV_RPC_EAUTH, DS_RESULT_TRANSPORT, 1};
  struct merge_case {
    const char *name;
    ds_call_result agg, call, want;
  };
  const merge_case merges[] = {
      {"empty aggregate takes the error", none, noent, noent},
      {"retryable aggregate is replaced", again, noent, noent},
      {"final error stays over a retryable one", noent, again, noent},
      {"a cancelled call always replaces", noent, cancelled, cancelled},
  };
  for (const auto &c : merges) {
    // A zeroed call in state 3 is enough: merging reads only the call's state and result.
    ds_call call{};
    call.state = DS_CALL_FAILED;
    call.result = c.call;
    ds_call_result agg = c.agg;
    ds_call_merge_result(&call, &agg);
    EXPECT_EQ(memcmp(&agg, &c.want, sizeof(agg)), 0) << c.name;
  }
  // A call in state 2 leaves the aggregate as it was.
  ds_call ok{};
  ok.state = DS_CALL_DONE;
  ds_call_result agg = noent;
  ds_call_merge_result(&ok, &agg);
  EXPECT_EQ(agg.code, 8u) << "a successful call changes nothing";

  struct posix_case {
    ds_call_result r;
    int err;
  };
  // Statuses 9 and 7 and a transport timeout map to EAGAIN; an authentication failure to EIO. A
  // local errno passes through, status 11 gives EREMOTE, and an unlisted status such as 42 gives
  // EIO.
  const posix_case posix[] = {
      {none, 0},    {again, EAGAIN},   {noent, ENOENT}, {{7, DS_RESULT_STATUS, 1}, EAGAIN},
      {timeout, EAGAIN}, {auth, EIO}, {{ENOSPC, DS_RESULT_ERRNO, 0}, ENOSPC},
      {{11, DS_RESULT_STATUS, 1}, EREMOTE}, {{42, DS_RESULT_STATUS, 1}, EIO},
  };
  for (size_t i = 0; i < sizeof(posix) / sizeof(posix[0]); i++)
    EXPECT_EQ(ds_call2posix_error(&posix[i].r), posix[i].err) << "case " << i;
}
