// The storage engine's store (stor/qov_stor_bts.h) from damaged files: an
// index file (superblock, allocator regions, B-tree nodes) and the log
// (control block, two journals), opened as the lock server opens its store
// (the log replayed into the block cache, the superblock checked, the
// tree's root read), then the tree walked and looked up, a key inserted and
// committed, and the store opened once more.
//
// Input: u8 flags (bit 0: make the checksums right, fuzz_stor.h), then
// files one after the other, each a u8 tag (0 the index file, 1 the control
// block, 2 and 3 the journals) and a 16-bit length; a later file of one tag
// replaces the earlier.
// Checks: an open either fails (-1, everything undone) or gives a store
// whose walk, lookups, insert and commit end without a crash or a broken
// assertion; a key whose commit was acknowledged is found after the store
// is opened again. With the checksums as written, every key the walk finds
// is found by a lookup (a store the checksums accept is a store some run
// wrote).
//
// Links: tuvo_stor GTest::gtest
#include <map>

#include "fuzz/fuzz_stor.h"
#include "qov_io/coroutine.h"
#include "stor/qov_btree.h"
#include "stor/qov_stor_bts.h"
#include "stor/qov_stor_clnt_waiter.h"

namespace {

const char *const kNames[] = {"index", "log.j", "log.j0", "log.j1"};
const char *const kNewKey = "key fuzz: inserted after the open";
constexpr uint32_t kNode = 4096;

std::string dir() { return fuzz_scratch_dir() + "/st"; }
std::string at(const char *name) { return dir() + "/" + name; }

qov_btree_descr descr() {
  qov_btree_descr d{0, 12, 40, 48, 0, 0, 1, 4, QOV_BTREE_VAR | QOV_BTREE_CHKSUM};
  qov_btree_init_descr(&d);
  return d;
}

// The superblock's and every node's checksum made right (qov_stor_bts.h,
// qov_btree_format.h); a block that is neither stays.
void reseal_index(std::string *f) {
  auto *b = reinterpret_cast<uint8_t *>(f->data());
  qov_btree_descr d = descr();
  for (size_t o = 0; o + kNode <= f->size(); o += kNode) {
    uint8_t *p = b + o;
    uint32_t field = 0, crc;
    if (o == 0) {
      uint32_t size;
      memcpy(&size, p + 4, 4);
      if (size < 512 || size > kNode) continue;
      memcpy(p + 112, &field, 4);
      crc = qov_crc32(0, p, size);
      memcpy(p + 112, &crc, 4);
    } else if (memcmp(p, &d, sizeof d) == 0) {
      memcpy(p + QOV_BTREE_OFF_CRC, &field, 4);
      crc = qov_crc32(0, p, kNode);
      memcpy(p + QOV_BTREE_OFF_CRC, &crc, 4);
    }
  }
}

int open_store(qov_stor_bts *s, MemFs *fs) {
  qov_stor_clnt c;
  qov_stor_clnt_init(&c, nullptr, nullptr);
  qov_btree_descr d = descr();
  int rc = qov_stor_bts_open_files(s, fs->files(), at("legacy").c_str(), at("log").c_str(), at("index").c_str(),
                                   nullptr, &d, 1, nullptr, &c, fuzz_loop(), nullptr, 0);
  qov_stor_clnt_fini(&c);
  if (rc < 0) return rc;
  qov_stor_clnt_waiter w;
  if (w.wait(qov_stor_bts_wait_ready(s, &w.cl)) != 0) {
    qov_stor_bts_close(s);
    return -1;
  }
  return 0;
}

void close_store(qov_stor_bts *s) {
  while (qov_stor_bts_stop(s) != 0) qov_co_yield();
  qov_stor_bts_close(s);
}

// The keys of the tree in the order the level-0 walk gives them, at most
// `limit` (a damaged tree may lead the walk in a circle).
std::vector<std::string> walk(qov_stor_bts *s, size_t limit) {
  std::vector<std::string> keys;
  qov_stor_clnt c;
  qov_stor_clnt_init(&c, nullptr, nullptr);
  qov_btree_scan_ops ops{};
  ops.visit = [](const void *pfx, uint32_t plen, const void *key, uint32_t klen, const void *, void *user) {
    auto *v = static_cast<std::vector<std::string> *>(user);
    v->push_back(std::string(static_cast<const char *>(pfx), plen) + std::string(static_cast<const char *>(key), klen));
    return 0;
  };
  ops.user = &keys;
  while (keys.size() < limit) {
    size_t before = keys.size();
    std::string from = keys.empty() ? std::string() : keys.back();
    int rc = qov_btree_next_vkey(&s->trees[0], &c, keys.empty() ? nullptr : from.data(), uint32_t(from.size()), 1,
                                 &ops, 0);
    qov_stor_clnt_release_blks(&c);
    if (rc != 0 || keys.size() == before) break;
  }
  qov_stor_clnt_fini(&c);
  return keys;
}

bool lookup(qov_stor_bts *s, const std::string &key) {
  qov_stor_clnt c;
  qov_stor_clnt_init(&c, nullptr, nullptr);
  bool found = qov_btree_lookup_vkey(&s->trees[0], &c, key.data(), uint32_t(key.size())) != nullptr;
  qov_stor_clnt_release_blks(&c);
  qov_stor_clnt_fini(&c);
  return found;
}

// Inserts (or resizes) kNewKey and commits; true once the commit is
// acknowledged.
bool insert_and_commit(qov_stor_bts *s) {
  const std::string key = kNewKey, val = "value";
  qov_stor_clnt c;
  qov_stor_clnt_init(&c, nullptr, nullptr);
  qov_stor_clnt_waiter w;
  auto *v = static_cast<uint8_t *>(qov_btree_lookup_vkey(&s->trees[0], &c, key.data(), uint32_t(key.size())));
  if (v) {
    uint32_t old = uint32_t(v[0] | v[1] << 8);
    v = static_cast<uint8_t *>(
        qov_btree_modify_vkey(&s->trees[0], &c, key.data(), uint32_t(key.size()), int32_t(val.size()) - int32_t(old)));
  } else {
    qov_stor_clnt_release_blks(&c);
    v = static_cast<uint8_t *>(qov_btree_insert_vkey(&s->trees[0], &c, key.data(), uint32_t(key.size()),
                                                     uint32_t(val.size())));
  }
  if (v) memcpy(v + 2, val.data(), val.size());
  qov_stor_clnt_data_dirty(&w.cl, c.dirty_sn);
  qov_stor_clnt_release_blks(&c);
  qov_stor_clnt_data_ignore_dirty(&c);
  qov_stor_clnt_fini(&c);
  if (!v) return false;
  bool ok = w.wait(qov_stor_blk_cache_commit(&s->cache, &w.cl)) == 0;
  qov_stor_clnt_data_ignore_dirty(&w.cl);
  return ok;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz_reader in(data, size);
  bool reseal = in.u8() & 1;
  std::map<std::string, std::string> files;
  while (in.left()) {
    const char *name = kNames[in.u8() % 4];
    files[name] = in.chunk();
  }
  if (reseal) {
    if (files.count("index")) reseal_index(&files["index"]);
    for (const char *j : {"log.j0", "log.j1"})
      if (files.count(j)) fuzz_journal_reseal(&files[j]);
  }
  std::unique_ptr<MemFs> fs = fuzz_memfs(dir(), files);
  fuzz_run_co([&] {
    qov_stor_bts s;
    if (open_store(&s, fs.get()) < 0) return 0;
    std::vector<std::string> keys = walk(&s, 4096);
    for (const std::string &k : keys) {
      bool found = lookup(&s, k);
      FUZZ_CHECK(found || reseal, "a key the walk finds is not found by a lookup");
    }
    bool committed = insert_and_commit(&s);
    close_store(&s);
    if (!committed) return 0;
    FUZZ_CHECK(open_store(&s, fs.get()) == 0, "the store does not open after an acknowledged commit");
    FUZZ_CHECK(lookup(&s, kNewKey), "an acknowledged insert is lost");
    close_store(&s);
    return 0;
  });
  return 0;
}

// Stores as the engine leaves them: a few keys committed one by one, a
// checkpoint in the middle, the log still holding what came after it.
void fuzz_seeds(std::vector<fuzz_seed> *out) {
  auto snapshot = [](MemFs *fs) {
    std::string s(1, '\0');
    for (uint8_t t = 0; t < 4; t++) {
      if (!fs->Exists(at(kNames[t]))) continue;
      std::vector<uint8_t> &b = fs->Bytes(at(kNames[t]));
      std::string f(b.begin(), b.end());
      if (t >= 2) {  // a journal: its preexpanded zeros, but for one sector
        size_t end = f.find_last_not_of('\0');
        f.resize(std::min(f.size(), end == std::string::npos ? 0 : (end / 512 + 2) * 512));
      }
      s.push_back(char(t));
      fuzz_put_chunk(&s, f);
    }
    return s;
  };
  for (int keys : {0, 6, 120}) {
    std::unique_ptr<MemFs> fs = fuzz_memfs(dir(), {});
    fuzz_run_co([&] {
      qov_stor_bts s;
      qov_stor_clnt c;
      qov_stor_clnt_init(&c, nullptr, nullptr);
      qov_btree_descr d = descr();
      if (qov_stor_bts_open_files(&s, fs->files(), at("legacy").c_str(), at("log").c_str(), at("index").c_str(),
                                  nullptr, &d, 1, nullptr, &c, fuzz_loop(), nullptr, QOV_STOR_BTS_CREATE) < 0)
        return 0;
      qov_stor_clnt_fini(&c);
      qov_stor_clnt_waiter w;
      w.wait(qov_stor_bts_wait_ready(&s, &w.cl));
      for (int i = 0; i < keys; i++) {
        std::string key = "key-" + std::to_string(i * 7919 % 1000);
        qov_stor_clnt k;
        qov_stor_clnt_init(&k, nullptr, nullptr);
        auto *v = static_cast<uint8_t *>(qov_btree_insert_vkey(&s.trees[0], &k, key.data(), uint32_t(key.size()), 8));
        if (v) memcpy(v + 2, "valuevvv", 8);
        qov_stor_clnt_data_dirty(&w.cl, k.dirty_sn);
        qov_stor_clnt_release_blks(&k);
        qov_stor_clnt_data_ignore_dirty(&k);
        qov_stor_clnt_fini(&k);
        w.wait(qov_stor_blk_cache_commit(&s.cache, &w.cl));
        qov_stor_clnt_data_ignore_dirty(&w.cl);
        if (i == keys / 2) qov_stor_blk_cache_chkpoint(&s.cache);
      }
      close_store(&s);
      return 0;
    });
    out->push_back({"keys-" + std::to_string(keys), snapshot(fs.get())});
  }
  unlink(at("legacy").c_str());
}
