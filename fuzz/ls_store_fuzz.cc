// The lock store (ls/bt_stor/ls_bt_stor.h) from damaged files: the index
// file and the log (control block, two journals) opened as the lock server
// opens them (ls_init_bt_storage_files, then the start-up commit), on the
// storage engine's in-memory files, then asked through the request
// handlers as the RPC server calls them: a TEST of a byte range and a
// SEARCH walk of every byte-range lock, page after page.
//
// Input: u8 flags (bit 0: make the journals' checksums right, fuzz_stor.h;
// bit 1: the store is complete, its data path links to the index; without
// it, or without an index, the server makes a new store),
// then pieces of the files one after the other, each a u8 tag (kNames), a
// u32 offset and a u32 length, then the bytes at that offset of the file;
// a file is as long as its furthest piece (a piece of no bytes sets the
// size) and zero where no piece lies: the store's files are sparse.
// Checks: the open either fails (-1, nothing left open) or gives a store
// whose start-up ends, done or failed; on a ready store both requests are
// answered, with a status, and a SEARCH reply's entries, names and cookie
// lie inside the reply; the walk ends.
//
// Links: tuvo_ls GTest::gtest
#include <algorithm>
#include <map>
#include <stdexcept>

#include "common/testing/ls_test_msgs.h"
#include "fuzz/fuzz_stor.h"
#include "ls/bt_stor/ls_bt_stor.h"
#include "ls/ls.h"
#include "ls/ls_config.h"
#include "ls/ls_rpc.h"
#include "qov_io/co_sync.h"
#include "qov_io/coroutine.h"
#include "qov_rpc/rpc.h"

namespace {

// The index, the log's control block and journals, the two data pools.
const char *const kNames[] = {LS_BT_STOR_INDEX,        LS_BT_STOR_LOG ".j",     LS_BT_STOR_LOG ".j0",
                              LS_BT_STOR_LOG ".j1",    LS_BT_STOR_DATA ".0",    LS_BT_STOR_DATA ".1"};
constexpr size_t kNfiles = sizeof kNames / sizeof kNames[0];
constexpr size_t kMaxFile = 8u << 20;
constexpr size_t kPiece = 4096;     // the pieces of the seeds
constexpr uint32_t kPage = 5;  // small pages: the walk goes on by cookie
constexpr uint32_t kWalkPages = 1u << 20;  // more than any store of the inputs fills

std::string dir() { return fuzz_scratch_dir() + "/ls"; }

struct call {
  bool done = false;
  uint32_t error = 0;
  std::string reply;
  qov_co_event ev;
};

void captured(ls_req *req) {
  auto *c = static_cast<call *>(req->msg->priv);
  c->reply.assign(static_cast<const char *>(req->reply->buf), req->reply->size);
  qov_free_msg(req->reply);
  qov_free_msg(req->msg);
  ls_req_release(req);
  c->done = true;
  qov_co_event_set(&c->ev);
}

// One request through its handler, as the RPC server hands it over; in a
// coroutine of the loop. The reply, or "" with *error for a refusal.
std::string ask(ls_srv *srv, const LsBytes &msg, uint32_t *error) {
  call c;
  qov_co_event_init(&c.ev);
  qov_rpc_msg *m = qov_rpc_alloc_input_msg(uint32_t(msg.size()));
  memcpy(m->buf, msg.data(), msg.size());
  m->priv = &c;
  ls_req *req = ls_req_create(srv, m, captured);
  if (!req) fuzz_fail("no request object");
  uint32_t type = reinterpret_cast<const ls_hdr *>(msg.data())->type;
  const ls_handler_desc *h = nullptr;
  for (size_t i = 0; i < ls_bt_stor_nhandlers; i++)
    if (ls_bt_stor_handlers[i].type == type) h = &ls_bt_stor_handlers[i];
  if (!h) fuzz_fail("no handler of type %u", type);
  int rc = h->handler(req);
  if (rc != 0) {
    c.error = uint32_t(rc);
    qov_free_msg(req->reply);
    req->reply = nullptr;
    qov_free_msg(m);
    ls_req_release(req);
  } else if (!c.done) {
    qov_co_event_wait(&c.ev);
  }
  qov_co_event_fini(&c.ev);
  *error = c.error;
  return c.reply;
}

uint32_t status_of(const std::string &reply) { return fuzz_field<uint32_t>(reply, 32); }

bool within(const std::string &reply, uint64_t off, uint64_t len) { return off <= reply.size() && len <= reply.size() - off; }

// The SEARCH walk: pages until one says there is no more, each cookie
// taking it further. Checks every page's layout.
void search_walk(ls_srv *srv) {
  std::string cookie;
  for (uint32_t page = 0; page < kWalkPages; page++) {
    uint32_t error = 0;
    std::string r = ask(srv, LsSearchReq(0, kPage, cookie), &error);
    if (error) return;
    FUZZ_CHECK(r.size() >= LS_SEARCH_REPLY_SIZE || (r.size() >= 36 && status_of(r) != 0),
               "a search reply of %zu bytes", r.size());
    if (status_of(r) != 0) return;
    ls_ctrl_search_reply h;
    memcpy(&h, r.data(), sizeof h);
    FUZZ_CHECK(h.count <= kPage, "%u entries in a page", h.count);
    FUZZ_CHECK(h.entries_size == uint64_t(h.count) * sizeof(ls_ctrl_search_entry), "entries of %u bytes for %u",
               h.entries_size, h.count);
    FUZZ_CHECK(h.count == 0 || within(r, h.entries_off, h.entries_size), "entries outside the reply");
    for (uint32_t i = 0; i < h.count; i++) {
      ls_ctrl_search_entry e;
      memcpy(&e, r.data() + h.entries_off + i * sizeof e, sizeof e);
      FUZZ_CHECK(e.name_len == 0 || within(r, e.name_off, e.name_len), "a name outside the reply");
    }
    FUZZ_CHECK(h.cookie_len == 0 || within(r, h.cookie_off, h.cookie_len), "a cookie outside the reply");
    if (!h.more) return;
    FUZZ_CHECK(h.cookie_len == LS_SEARCH_COOKIE_SIZE, "more to come without a cookie");
    std::string next = r.substr(h.cookie_off, h.cookie_len);
    FUZZ_CHECK(next != cookie, "the walk stays on one page");
    cookie = next;
  }
  fuzz_fail("the search walk does not end after %u pages", kWalkPages);
}

ls_config *config() {
  static ls_config *cfg = [] {
    auto *c = new ls_config;
    ls_config_merge_defaults(c);
    c->stor_dir = dir();
    return c;
  }();
  return cfg;
}

// Opens the store on `fs` and waits for its start-up. 0 when ready.
int open_store(ls_srv *srv, MemFs *fs) {
  srv->p = fuzz_loop();
  srv->cfg = config();
  srv->epoch++;
  if (ls_init_bt_storage_files(srv, fs->files()) < 0) {
    FUZZ_CHECK(srv->stor == nullptr, "a failed open leaves the store open");
    return -1;
  }
  int rc = ls_bt_stor_wait_startup(srv);
  if (rc == 0) srv->state = LS_STATE_READY;
  return rc;
}

void close_store(ls_srv *srv) {
  while (ls_bt_storage_fini(srv) < 0) qov_co_yield();
  FUZZ_CHECK(srv->stor == nullptr, "the store stays open");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz_reader in(data, size);
  uint8_t flags = in.u8();
  std::map<std::string, std::string> files;
  while (in.left()) {
    uint8_t tag = in.u8();
    uint32_t off = in.u32();
    std::string bytes = in.bytes(in.u32());
    if (tag >= kNfiles || off > kMaxFile - bytes.size()) continue;
    std::string &f = files[kNames[tag]];
    if (f.size() < off + bytes.size()) f.resize(off + bytes.size());
    f.replace(off, bytes.size(), bytes);
  }
  if (flags & 1)
    for (auto &[name, bytes] : files)
      fuzz_journal_reseal(&bytes);  // leaves what is no journal
  std::unique_ptr<MemFs> fs = fuzz_memfs(dir(), files);
  if ((flags & 2) && symlink((dir() + "/" LS_BT_STOR_INDEX).c_str(), (dir() + "/" LS_BT_STOR_DATA).c_str()) < 0)
    fuzz_fail("cannot link the data path");
  fuzz_run_co([&] {
    ls_srv srv;
    if (open_store(&srv, fs.get()) == 0) {
      uint32_t error = 0;
      std::string r = ask(&srv, LsTestReq(LS_TEST_REQ, LsLock("client-2.example", 11, 0, 1000, LS_LOCK_WRITE)), &error);
      FUZZ_CHECK(error != 0 || r.size() >= LS_TEST_REPLY_SIZE || (r.size() >= 36 && status_of(r) != 0),
                 "a test reply of %zu bytes", r.size());
      search_walk(&srv);
    }
    close_store(&srv);
    return 0;
  });
  return 0;
}

// Stores as the server leaves them: new, with byte-range locks of both
// semantics and items, checkpointed or not, closed cleanly.
void fuzz_seeds(std::vector<fuzz_seed> *out) {
  for (std::pair<int, bool> kind : {std::pair{0, false}, {3, false}, {24, true}}) {
    const int locks = kind.first;
    const bool checkpoint = kind.second;
    std::unique_ptr<MemFs> fs = fuzz_memfs(dir(), {});
    fuzz_run_co([&] {
      ls_srv srv;
      if (open_store(&srv, fs.get()) < 0) fuzz_fail("seed store does not open");
      for (int i = 0; i < locks; i++) {
        uint32_t error = 0;
        LsLockArgs a = i % 2 ? LsPosixLock("client-1.example", 11 + i % 5, i * 10, 10, LS_LOCK_READ, {"item"})
                             : LsLock("client-3.example", 11 + i % 5, i * 10, 10, LS_LOCK_WRITE, 1 + i);
        std::string r = ask(&srv, LsLockReq(a), &error);
        if (error || status_of(r)) fuzz_fail("seed lock %d: error %u, status %u", i, error, status_of(r));
        if (checkpoint && i == locks / 2) qov_stor_blk_cache_chkpoint(&srv.stor->bts.cache);
      }
      close_store(&srv);
      return 0;
    });
    std::string input(1, '\2');
    for (size_t t = 0; t < kNfiles; t++) {
      std::string p = dir() + "/" + kNames[t];
      const std::vector<uint8_t> *b = nullptr;
      try {
        b = &fs->Bytes(p);
      } catch (const std::out_of_range &) {
        continue;
      }
      auto piece = [&](size_t off, size_t len) {
        input += char(t);
        fuzz_put<uint32_t>(&input, uint32_t(off));
        fuzz_put<uint32_t>(&input, uint32_t(len));
        input.append(reinterpret_cast<const char *>(b->data()) + off, len);
      };
      for (size_t off = 0; off < b->size(); off += kPiece) {
        size_t len = std::min(kPiece, b->size() - off);
        if (std::any_of(b->begin() + ptrdiff_t(off), b->begin() + ptrdiff_t(off + len), [](uint8_t c) { return c; }))
          piece(off, len);
      }
      piece(b->size(), 0);
    }
    out->push_back({"locks-" + std::to_string(locks) + (checkpoint ? "-checkpointed" : ""), input});
  }
}
