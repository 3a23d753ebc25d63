// The demo road, as far as the tree goes today:
//  1. an event loop with file-job threads, and coroutines that migrate to
//     those threads to write and sync their part of a file;
//  2. an RPC server of the metadata/data family and a pooled client
//     connection to it, authenticated with a cluster key, carrying calls;
//     a peer with another key is refused;
//  3. the stand-in key-value service of the storage cluster, and that RPC
//     server registered, found and unregistered through service
//     discovery.
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>

#include "discovery/discov.h"
#include "discovery/discov_svc.h"
#include "devcluster/kvstore/kv_daemon.h"
#include "qov_auth/auth.h"
#include "qov_io/alloc.h"
#include "qov_io/co_file.h"
#include "qov_io/co_sync.h"
#include "qov_io/coroutine.h"
#include "qov_io/filejob.h"
#include "qov_io/process.h"
#include "qov_io/time.h"
#include "common/tuvo_conn.h"

namespace {

// The programs the demo runs are built beside it, in the same directory.
std::string program_path(const char *name) {
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return (ec ? std::filesystem::path(".") : self.parent_path()) / name;
}

constexpr int kWriters = 4;
constexpr size_t kChunk = 64 * 1024;

struct demo {
  qov_process *p;
  int fd;
  qov_co_mutex print_mu;
};

struct writer {
  demo *d;
  int index;
};

std::string thread_name() {
  char name[16];
  return qov_thread_name(name);
}

int writer_co(void *arg) {
  auto *w = static_cast<writer *>(arg);
  demo *d = w->d;
  std::string start = thread_name();

  qov_co_migrate_to_thread(nullptr);
  std::string worker = thread_name();
  std::string buf(kChunk, char('a' + w->index));
  ssize_t n = qov_pwrite_all(d->fd, buf.data(), buf.size(), off_t(w->index * kChunk));
  int rc = n < 0 ? int(n) : qov_fdatasync(d->fd);
  qov_co_migrate_from_thread();

  qov_co_mutex_lock(&d->print_mu);
  printf("  writer %d: started on %s, wrote %zu bytes at %zu and synced on %s, back on %s: %s\n", w->index,
         start.c_str(), kChunk, w->index * kChunk, worker.c_str(), thread_name().c_str(),
         rc < 0 ? strerror(-rc) : "ok");
  qov_co_mutex_unlock(&d->print_mu);
  return rc;
}


// ---- The RPC road -------------------------------------------------------------

constexpr uint32_t kNoop = 0x1000;

const qov_rpc_params kParams = {24, 1 << 20, 1000, 50, 5000, 1, 0};
const qov_rpc_ops kClientOps = {};

int echo_demux(qov_rpc_ep *, qov_rpc_msg *req) {
  qov_rpc_respond(qov_alloc_response(req, req->size));
  qov_free_msg(req);
  return 0;
}
const qov_rpc_ops kServerOps = {echo_demux, nullptr, nullptr, nullptr, nullptr,
                                nullptr,    nullptr, nullptr, nullptr, nullptr};

struct call_wait {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
};

void call_done(qov_rpc_msg *m) {
  auto *w = static_cast<call_wait *>(m->priv);
  std::lock_guard lk(w->mu);
  w->done = true;
  w->cv.notify_all();
}

// Sends one call from this (foreign) thread through `c` and waits for it.
uint32_t blocking_call(tuvo_conn *c) {
  qov_rpc_msg *req = qov_rpc_alloc_output_msg(32);
  memcpy(static_cast<char *>(req->buf) + 4, &kNoop, 4);
  call_wait w;
  req->priv = &w;
  req->complete = call_done;
  tuvo_conn_send_call(c, req);
  std::unique_lock lk(w.mu);
  w.cv.wait(lk, [&] { return w.done; });
  uint32_t err = req->error;
  qov_free_msg(req);
  return err;
}

// ---- The discovery road -------------------------------------------------------

void print_map(const discov_svc_map *m) {
  printf("  services under tuvo/mds at store generation %lu:\n", (unsigned long)m->generation);
  for (uint32_t i = 0; i < m->count; i++) {
    const discov_svc &r = m->records[i];
    printf("    %s %s host %016lx at %s:%u, tags:", r.name, r.instance_id, (unsigned long)r.host_id, r.addr,
           unsigned(r.port));
    for (uint32_t t = 0; t < r.tag_count; t++) printf(" %s", r.tags[t]);
    printf("\n");
  }
}

// Starts the stand-in store of a cluster "demo", registers the RPC server
// of the RPC road as the metadata server of a share, finds it and removes
// it again.
int discovery_road(qov_process *p, const std::string &dir, uint16_t port) {
  KvDaemon kv(program_path("tuvo-kvstore"), dir, "demo");
  if (kv.Start(false) < 0) {
    printf("stand-in key-value service did not start\n");
    return 1;
  }
  kv.Use();
  printf("stand-in key-value service of cluster \"demo\" on 127.0.0.1:%u\n", unsigned(kv.port()));

  discov_svc s;
  discov_svc_init(&s);
  s.name = qov_strdup("tuvo-mds");
  s.instance_id = qov_strdup("share1");
  s.host_id = 0xa1;
  s.tag_count = 2;
  s.tags = static_cast<char **>(qov_calloc(2, sizeof(char *)));
  s.tags[0] = qov_strdup("fsname:share1");
  s.tags[1] = qov_strdup("fsid:000000000000002a");
  s.addr = qov_strdup("127.0.0.1");
  s.port = port;

  int rc;
  discov *root = nullptr;
  qov_move_to_coroutine(p);
  discov_create("demo", "tuvo", 1, p, &root);
  discov *mds = discov_narrow_namespace(root, "mds");
  rc = discov_co_register_svc(mds, &s);
  printf("  register tuvo/mds/share1: %s\n", rc < 0 ? strerror(-rc) : "ok");
  discov_svc_map *m = nullptr;
  int found = 0;
  if (rc == 0 && (rc = discov_co_get_svc_map(mds, &m)) == 0) {
    print_map(m);
    found = int(m->count);
    discov_svc_map_put(m);
  }
  qov_move_from_coroutine();
  // The same record through the operators' tool, as the control plane
  // reads it.
  std::string cmd = "TUVO_CLUSTER_CONF_DIR='" + kv.conf_dir() + "' TUVO_CLUSTER_KEY_FILE='" + kv.key_file() +
                    "' '" + program_path("svcdirctl") + "' -c demo -N tuvo/mds find --json";
  printf("  svcdirctl -c demo -N tuvo/mds find --json:\n");
  fflush(stdout);
  int tool = system(cmd.c_str());
  qov_move_to_coroutine(p);
  int un = discov_co_unregister_svc(mds, "share1", nullptr);
  printf("  unregister tuvo/mds/share1: %s\n", un < 0 ? strerror(-un) : "ok");
  discov_destroy(mds);
  discov_destroy(root);
  qov_move_from_coroutine();
  discov_svc_fini(&s);
  kv.Stop();
  KvDaemon::Unuse();
  return rc < 0 || un < 0 || found != 1 || tool != 0;
}

int rpc_road(qov_process *p, const std::string &dir) {
  std::string key = dir + "/cluster.key", other = dir + "/other.key";
  if (qov_auth_write_key_file(key.c_str()) < 0 || qov_auth_write_key_file(other.c_str()) < 0) return 1;
  qov_auth_set_key_file(key.c_str());

  // The server: the family's identity, listening on an ephemeral port.
  qov_rpc srv{};
  qov_auth_domain *auth = nullptr;
  qov_netaddr at{};
  qov_move_to_coroutine(p);
  qov_rpc_init(&srv, p, QOV_RPC_KIND_SERVER);
  qov_rpc_set_cluster_id(&srv, tuvo_family_cluster_id);
  qov_auth_create_domain(&auth);
  int rc = qov_auth_init_domain(auth, TUVO_FAMILY_AUTH_WORD);
  qov_rpc_set_auth_domain(&srv, auth);
  qov_rpc_ep *lep = qov_rpc_create(&srv, &kParams, &kServerOps);
  qov_parse_netaddr("127.0.0.1:0", 0, &at);
  if (rc == 0) rc = qov_rpc_listen_ext(lep, &at, 0);
  if (rc == 0) rc = qov_rpc_get_local_addr(lep, &at);
  qov_move_from_coroutine();
  if (rc < 0) return 1;
  printf("RPC server of the family listening on 127.0.0.1:%u\n", at.port);

  // The client: a factory and a pool, as the services use them.
  tuvo_conn_factory *f = nullptr;
  tuvo_conn_pool *pool = nullptr;
  if (tuvo_conn_factory_create(0xc11e47, p, &f) < 0) return 1;
  tuvo_conn_pool_create(1, f, create_rpc_conn, &pool);
  tuvo_rpc_addr peer{1, 0x7f000001, at.port, {}};
  const tuvo_conn_ep_desc desc{&kParams, &kClientOps};
  tuvo_conn *c = nullptr;
  uint32_t key_word = 1;
  tuvo_conn_pool_get_conn(pool, &peer, &key_word, sizeof(key_word), &desc, &c);
  constexpr int kCalls = 2000;
  int failed = 0;
  uint64_t t0 = qov_time_mono_us();
  for (int i = 0; i < kCalls; i++) failed += blocking_call(c) != 0;
  uint64_t t1 = qov_time_mono_us();
  printf("  %d calls through the pooled connection: %d failed, %.1f us per round trip\n", kCalls, failed,
         double(t1 - t0) / kCalls);
  tuvo_conn_pool_put_conn(c);

  // A client holding another cluster's key is refused before any request.
  qov_auth_set_key_file(other.c_str());
  tuvo_conn_factory *stranger = nullptr;
  tuvo_conn *sc = nullptr;
  uint32_t refused = 0;
  if (tuvo_conn_factory_create(0x5748, p, &stranger) == 0) {
    tuvo_conn_create(stranger, &peer, &desc, &sc);
    refused = blocking_call(sc);
    tuvo_conn_unref(sc);
  }
  printf("  a peer with another cluster key: %s (%s)\n", refused ? "refused" : "ACCEPTED",
         qov_strerror(refused));

  tuvo_conn_pool_destroy(pool);
  tuvo_conn_factory_destroy(stranger);
  tuvo_conn_factory_destroy(f);
  qov_auth_set_key_file(nullptr);
  failed += discovery_road(p, dir, at.port);
  qov_move_to_coroutine(p);
  qov_rpc_fini(&srv);
  qov_move_from_coroutine();
  qov_auth_destroy_domain(auth);
  qov_auth_set_key_file(nullptr);
  return failed || !refused;
}

}  // namespace

int main() {
  demo d{};
  if (qov_process_alloc_(&d.p) < 0) return 1;
  qov_process_set_file_jobs(d.p, 4);
  if (qov_process_start(d.p, "demo-evloop") < 0) return 1;
  printf("event loop \"demo-evloop\" started with 4 file-job threads\n");

  char path[] = "/tmp/tuvo-io-demo-XXXXXX";
  d.fd = mkstemp(path);
  if (d.fd < 0) return 1;

  uint64_t t0 = qov_time_mono_us();
  qov_move_to_coroutine(d.p);  // the main thread now runs on the loop's context
  qov_co_mutex_init(&d.print_mu);
  writer ws[kWriters];
  qov_co *cos[kWriters];
  for (int i = 0; i < kWriters; i++) {
    ws[i] = {&d, i};
    qov_co_create(d.p, writer_co, &ws[i], nullptr, &cos[i]);
  }
  int failed = 0;
  for (int i = 0; i < kWriters; i++) failed += qov_co_join(cos[i]) < 0;
  qov_co_mutex_fini(&d.print_mu);
  qov_move_from_coroutine();
  uint64_t t1 = qov_time_mono_us();

  struct stat st;
  fstat(d.fd, &st);
  printf("file %s: %lld bytes, %d writers failed, %.1f ms\n", path, (long long)st.st_size, failed,
         (t1 - t0) / 1000.0);
  close(d.fd);
  unlink(path);

  char dir[] = "/tmp/tuvo-demo-XXXXXX";
  if (!mkdtemp(dir)) return 1;
  failed += rpc_road(d.p, dir);
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);

  qov_process_free(d.p);
  printf("event loop stopped\n");
  return failed ? 1 : 0;
}
