// The stand-in key-value store's files (devcluster/kvstore/kv_persist.h):
// an image and change logs, loaded as the store loads them at start, then
// appended to, checkpointed and loaded again.
//
// Input: files one after the other, each a u8 tag (0: the image D, 1 to 3:
// the log D.log.N) and a 16-bit length; a later file of one tag replaces
// the earlier.
// Checks: a load either refuses (-EUCLEAN for damage, -EINVAL) or gives a
// state within the generation rules (floor <= G <= 2^63, every entry from
// 2 up to G); a change appended after it, and a checkpoint after that, load
// back to that state plus the change.
//
// Links: tuvo_kvstore_core
#include <errno.h>
#include <unistd.h>

#include <map>

#include "devcluster/kvstore/kv_persist.h"
#include "fuzz/fuzz_env.h"
#include "fuzz/fuzz_target.h"

namespace {

struct state {
  kv_map map;
  uint64_t gen = 0, floor = 0;
  bool operator==(const state &o) const {
    if (gen != o.gen || floor != o.floor || map.size() != o.map.size()) return false;
    for (auto a = map.begin(), b = o.map.begin(); a != map.end(); ++a, ++b)
      if (a->first != b->first || a->second.value != b->second.value || a->second.gen != b->second.gen ||
          a->second.ttl != b->second.ttl || a->second.flags != b->second.flags ||
          a->second.tombstone != b->second.tombstone)
        return false;
    return true;
  }
};

std::string base() { return fuzz_scratch_dir() + "/kv.db"; }
std::string file_of(uint8_t tag) { return tag % 4 == 0 ? base() : base() + ".log." + std::to_string(tag % 4); }

void clear_files() {
  for (uint8_t t = 0; t < 8; t++) unlink(file_of(t).c_str());
  for (uint64_t s = 4; s < 8; s++) unlink((base() + ".log." + std::to_string(s)).c_str());
  unlink((base() + ".tmp").c_str());
}

int load(kv_persist *p, state *s) { return p->load(&s->map, &s->gen, &s->floor); }

void check_rules(const state &s) {
  FUZZ_CHECK(s.floor <= s.gen && s.gen <= (uint64_t(1) << 63), "floor %lu, generation %lu", (unsigned long)s.floor,
             (unsigned long)s.gen);
  for (const auto &[key, e] : s.map)
    FUZZ_CHECK(e.gen >= 2 && e.gen <= s.gen, "entry at generation %lu of %lu", (unsigned long)e.gen,
               (unsigned long)s.gen);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  clear_files();
  fuzz_reader in(data, size);
  std::map<uint8_t, std::string> files;
  while (in.left()) {
    uint8_t tag = in.u8() % 4;
    files[tag] = in.chunk();
  }
  for (const auto &[tag, bytes] : files)
    if (fuzz_write_file(file_of(tag), bytes) < 0) fuzz_fail("cannot write %s", file_of(tag).c_str());

  state s;
  {
    kv_persist p(base());
    int rc = load(&p, &s);
    FUZZ_CHECK(rc == 0 || rc == -EUCLEAN || rc == -EINVAL, "load returned %d", rc);
    if (rc < 0) return 0;
    check_rules(s);
    if (s.gen == uint64_t(1) << 63) return 0;  // no change can follow the last generation

    // One change after what was loaded.
    kv_entry e;
    e.value = "after the load";
    e.gen = s.gen + 1;
    s.map["fuzz/key"] = e;
    s.gen++;
    FUZZ_CHECK(p.append_changes(s.map, s.gen, {"fuzz/key"}) == 0, "append after a load failed");
  }
  state again;
  kv_persist p(base());
  FUZZ_CHECK(load(&p, &again) == 0, "the files do not load after an append");
  FUZZ_CHECK(again == s, "the loaded state is not the state appended to");

  kv_checkpoint *c = p.begin_checkpoint();
  FUZZ_CHECK(c, "nothing to checkpoint after an append");
  int rc = kv_persist_run_checkpoint(c);
  p.end_checkpoint(c, rc);
  FUZZ_CHECK(rc == 0, "checkpoint of loadable files failed: %d", rc);
  state after;
  kv_persist q(base());
  FUZZ_CHECK(load(&q, &after) == 0 && after == s, "the checkpoint changed the state");
  return 0;
}

// Files as the store leaves them: an image alone, an image with logs, a
// log with a torn record, and the first image format.
void fuzz_seeds(std::vector<fuzz_seed> *out) {
  auto snapshot = [](std::vector<uint8_t> tags) {
    std::string s;
    for (uint8_t t : tags) {
      std::string bytes;
      FILE *f = fopen(file_of(t).c_str(), "rb");
      if (!f) continue;
      char buf[4096];
      size_t n;
      while ((n = fread(buf, 1, sizeof buf, f)) > 0) bytes.append(buf, n);
      fclose(f);
      s.push_back(char(t));
      fuzz_put_chunk(&s, bytes);
    }
    return s;
  };
  auto change = [](kv_persist *p, kv_map *m, uint64_t *g, const std::string &key, bool tomb) {
    kv_entry e;
    e.value = "value of " + key;
    e.gen = ++*g;
    e.tombstone = tomb;
    e.flags = tomb ? 4 : 0;
    (*m)[key] = e;
    p->append_changes(*m, *g, {key});
  };
  clear_files();
  {
    kv_persist p(base());
    kv_map m;
    uint64_t g, fl;
    p.load(&m, &g, &fl);
    change(&p, &m, &g, "/discov/services/tuvo/mds/a", false);
    change(&p, &m, &g, "/discov/services/tuvo/mds/b", false);
    out->push_back({"log", snapshot({1})});
    change(&p, &m, &g, "/discov/services/tuvo/mds/a", true);
    p.append_compaction(g);
    kv_checkpoint *c = p.begin_checkpoint();
    if (c) p.end_checkpoint(c, kv_persist_run_checkpoint(c));
    change(&p, &m, &g, "/discov/services/tuvo/mds/c", false);
    out->push_back({"image-and-log", snapshot({0, 1, 2, 3})});
  }
  std::string torn = snapshot({0, 2});
  out->push_back({"torn", torn.substr(0, torn.size() - 5)});
  clear_files();
}
