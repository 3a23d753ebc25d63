// The metadata protocol's client side for the targets; see fuzz_mds.h.
#include "fuzz/fuzz_mds.h"

#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <vector>

#include "client/testing/fake_mds.h"
#include "client/tuvo_mds_client.h"
#include "client/tuvo_mds_client_ops.h"
#include "client/tuvo_mds_resolver.h"
#include "common/tuvo_conn.h"
#include "common/tuvo_mds_proto.h"
#include "devcluster/kvstore/kv_server.h"
#include "discovery/discov.h"
#include "fuzz/fuzz_env.h"
#include "fuzz/fuzz_target.h"
#include "qov_client/mds_client.h"

namespace {

// The same id goes to the connection factory and to the metadata-server client, so both layers of
// the client present one identity.
constexpr uint64_t kClientId = 0xf022c1;
// Log texts that mark a reply the client refused; refusals() sums their counts, and a call counts
// as refused when any of them grew while it ran.
const char *const kRefusals[] = {"Response is too short", "Malformed response"};

// The whole client stack, built once per process and never released: key-value service, scripted
// metadata server, discovery, resolver, connection factory, a one-connection pool and the client
// on top of them.
struct client_side {
  kv_server *kv = nullptr;
  std::unique_ptr<FakeMds> fake;
  discov *d = nullptr;
  mds_resolver *resolver = nullptr;
  tuvo_conn_factory *factory = nullptr;
  tuvo_conn_pool *pool = nullptr;
  tuvo_mds_client *client = nullptr;

  // The order is needed: the cluster key before anything authenticates, the refusal counters
  // before a refusal can be logged, the key-value service and configuration file before discovery
  // reads them, and the scripted server registered before the resolver looks for it.
  client_side() {
    fuzz_use_cluster_key();
    // Counting each text once here starts its counter now, so a refusal logged by the first input
    // is not missed.
    for (const char *t : kRefusals) fuzz_log_count(t);
    qov_process *p = fuzz_loop();
    // The stand-in key-value service and the configuration that points
    // the metadata-service client at it.
    kv_server_config cfg;
    cfg.cluster = "devc";
    // Port 0 lets the system choose; the address actually bound is read back from the running
    // service below.
    qov_parse_netaddr("127.0.0.1:0", 0, &cfg.listen);
    cfg.host_id_hex = "00000000000000a1";
    if (fuzz_run_co([&] { return kv_server_create(p, cfg, &kv); }) < 0) fuzz_fail("no key-value service");
    qov_netaddr at{};
    fuzz_in_loop([&] { at = kv_server_addr(kv); });
    char addr[QOV_NETADDR_STRLEN];
    qov_format_netaddr(&at, addr, sizeof addr);
    const std::string &dir = fuzz_scratch_dir();
    // The configuration file names the address the key-value service really got; the client's
    // configuration directory is then pointed at the scratch directory that holds it.
    if (fuzz_write_file(dir + "/devc.conf", std::string("kv_address = ") + addr + "\n") < 0) fuzz_fail("conf");
    mds_client_set_conf_dir(dir.c_str());

    FakeMds::options o;
    o.register_clients = false;
    o.record = false;
    fake = std::make_unique<FakeMds>(o);
    // Start and then Register, so the scripted server is known to the key-value service before
    // discovery is created and asked for it.
    if (fake->Start() < 0 || fake->Register() < 0) fuzz_fail("no scripted metadata server");
    fuzz_in_loop([&] { discov_create("devc", nullptr, 0, p, &d); });
    // The epoch callback always reports epoch 1 and success.
    auto epoch = [](void *, uint32_t *e) {
      *e = 1;
      return 0;
    };
    // Each step runs only when the one before it returned 0, because of the short-circuit ||; any
    // failure ends the process.
    if (mds_resolver_create(d, p, &resolver) < 0 || tuvo_conn_factory_create(kClientId, p, &factory) < 0 ||
        tuvo_conn_pool_create(1, factory, create_rpc_conn, &pool) < 0 ||
        mds_client_create("share1", pool, kClientId, epoch, nullptr, resolver, p, &client) < 0)
      fuzz_fail("no metadata-server client");
    uint64_t id = 0;
    // Polls up to 10000 times with 1 ms sleeps, about ten seconds, while discovery fills in on the
    // loop; id stays 0 when "share1" never appears.
    for (int i = 0; i < 10000 && mds_resolver_find_fs(resolver, "share1", &id) < 0; i++) usleep(1000);
    if (id == 0) fuzz_fail("the scripted metadata server is not found");
  }
};

// A function-local static: the stack is built on the first call, and the language makes that
// construction happen once even with several threads.
client_side &side() {
  static client_side s;
  return s;
}

uint64_t refusals() {
  uint64_t n = 0;
  for (const char *t : kRefusals) n += fuzz_log_count(t);
  return n;
}

}  // namespace

// Scripts the fake server to answer the request's type with `reply`, calls the writer that type
// picks with arguments read out of the request, and afterwards compares the outputs to the reply
// bytes.
fuzz_mds_outcome fuzz_mds_call_answered(const std::string &req, const std::string &reply) {
  fuzz_mds_outcome out;
  // Checked before side(), so such an input neither builds the client nor replaces any scripted
  // answer; run stays false.
  if (fuzz_field<uint32_t>(reply, offsetof(mds_resp_hdr, status)) == MDS_ERR_STALE_EPOCH) return out;
  client_side &s = side();
  const uint32_t type = fuzz_field<uint32_t>(req, offsetof(mds_req_hdr, type));
  fake_mds_step step;
  // The closure holds its own copy of the reply; SetDefault replaces the step the previous input
  // left for this type.
  step.reply = [reply](const fake_mds_bytes &) { return fake_mds_bytes(reply.begin(), reply.end()); };
  s.fake->SetDefault(type, step);

  tuvo_mds_client *c = s.client;
  // The request header's credentials become the call's, so the client writes them into the request
  // it sends.
  wire_credentials creds = fuzz_field<wire_credentials>(req, offsetof(mds_req_hdr, creds));
  const mds_call_opts o = {0, nullptr, &creds};
  // The first handle starts the request body and a second one 32 bytes after it; only link and
  // rename use both.
  const mds_fh fh = fuzz_field<mds_fh>(req, MDS_REQ_HDR_SIZE), fh2 = fuzz_field<mds_fh>(req, MDS_REQ_HDR_SIZE + 32);
  mds_fh out_fh{};
  mds_wire_attrs attrs{};
  mds_wire_post_op_attrs post{};
  mds_wcc_data wcc{}, wcc2{};
  mds_wire_set_attrs set{};
  uint8_t flags = 0, eof = 0;
  // Set by the cases whose outputs can be compared byte for byte with the reply.
  std::function<void()> check;
  std::vector<std::string> names;
  std::unique_ptr<char[]> buf;
  uint64_t cap = 0, got = 0;
  auto collect_name = [](const char *name, void *ctx) {
    static_cast<std::vector<std::string> *>(ctx)->emplace_back(name);
    return true;
  };
  // Taken before the call, so refused reflects this call's refusals only.
  uint64_t refused_before = refusals();

  switch (type) {
    case MDS_NOOP_REQ:
      out.rc = mds_client_noop(c, &o);
      break;
    case MDS_LOOKUP_REQ:
      // The temporary string behind c_str() lives until the end of the full expression, so the
      // pointer stays valid during the call.
      out.rc = mds_client_lookup(c, &fh, fuzz_text_at(req, MDS_LOOKUP_PATH_OFF).c_str(), &out_fh, &attrs, &post, &o);
      break;
    case MDS_READDIR_REQ:
      out.rc = mds_client_readdir(
          c, &fh, fuzz_field<uint64_t>(req, offsetof(mds_readdir_req, cookie)),
          [](const char *name, const mds_fh *, const mds_wire_attrs *, uint64_t, void *ctx) {
            static_cast<std::vector<std::string> *>(ctx)->emplace_back(name);
            return true;
          },
          &names, &eof, &post, &o);
      break;
    case MDS_READ_LINK_REQ:
      // One more than the largest target, so that target and its NUL fit.
      cap = MDS_READLINK_MAX + 1;
      buf.reset(new char[cap]);
      out.rc = mds_client_readlink(c, &fh, buf.get(), cap, &post, &o);
      // A target "ab" gives n = 2, and the three bytes "ab\0" must match the reply at the target
      // offset.
      check = [&] {
        size_t n = strnlen(buf.get(), cap);
        FUZZ_CHECK(n < cap, "READ_LINK target without its NUL");
        FUZZ_CHECK(reply.compare(MDS_READLINK_TARGET_OFF, n + 1, std::string(buf.get(), n + 1)) == 0,
                   "READ_LINK target is not the reply's");
      };
      break;
    case MDS_GET_ATTR_REQ:
      out.rc = mds_client_get_attrs(c, &fh, &attrs, &o);
      break;
    case MDS_SET_ATTR_REQ: {
      set = fuzz_field<mds_wire_set_attrs>(req, offsetof(mds_setattr_req, attrs));
      // A zero guard passes no guard at all; any other value is passed by address.
      uint64_t guard = fuzz_field<uint64_t>(req, offsetof(mds_setattr_req, guard_sec));
      out.rc = mds_client_set_attrs(c, &fh, &set, guard ? &guard : nullptr, &wcc, &o);
      break;
    }
    case MDS_CREATE_REQ: {
      const mds_fh dir = fuzz_field<mds_fh>(req, offsetof(mds_create_req, dir));
      set = fuzz_field<mds_wire_set_attrs>(req, offsetof(mds_create_req, attrs));
      out.rc = mds_client_create_file(c, &dir, fuzz_text_at(req, MDS_CREATE_NAME_OFF).c_str(),
                                      fuzz_field<uint32_t>(req, offsetof(mds_create_req, create_mode)), &set,
                                      fuzz_field<uint64_t>(req, offsetof(mds_create_req, verifier)), &out_fh, &attrs,
                                      &flags, &wcc, &o);
      break;
    }
    case MDS_MKDIR_REQ:
      set = fuzz_field<mds_wire_set_attrs>(req, offsetof(mds_mkdir_req, attrs));
      out.rc = mds_client_mkdir(c, &fh, fuzz_text_at(req, MDS_MKDIR_NAME_OFF).c_str(), &set,
                                fuzz_field<uint64_t>(req, offsetof(mds_mkdir_req, verifier)), &out_fh, &attrs, &wcc, &o);
      break;
    case MDS_LINK_REQ:
      out.rc = mds_client_link(c, &fh, &fh2, fuzz_text_at(req, MDS_LINK_NAME_OFF).c_str(), &attrs, &wcc, &o);
      break;
    case MDS_SYMLINK_REQ: {
      std::string name = fuzz_text_at(req, MDS_SYMLINK_NAME_OFF);
      set = fuzz_field<mds_wire_set_attrs>(req, offsetof(mds_symlink_req, attrs));
      // The target follows the name and its NUL: a name "a" puts the target two bytes after the
      // name offset.
      out.rc = mds_client_symlink(c, &fh, name.c_str(), fuzz_text_at(req, MDS_SYMLINK_NAME_OFF + name.size() + 1).c_str(),
                                  &set, &out_fh, &attrs, &wcc, &o);
      break;
    }
    case MDS_RENAME_REQ: {
      std::string src = fuzz_text_at(req, MDS_RENAME_NAME_OFF);
      // The destination name follows the source name and its NUL, as for symlink.
      out.rc = mds_client_rename(c, &fh, src.c_str(), &fh2, fuzz_text_at(req, MDS_RENAME_NAME_OFF + src.size() + 1).c_str(),
                                 &wcc, &wcc2, &o);
      break;
    }
    case MDS_REMOVE_REQ:
      out.rc = mds_client_remove(c, &fh, fuzz_text_at(req, MDS_REMOVE_NAME_OFF).c_str(), &wcc, &o);
      break;
    case MDS_GET_FS_INFO_REQ: {
      mds_fs_info_reply info{};
      out.rc = mds_client_get_fs_info(c, &info, &o);
      break;
    }
    case MDS_GET_VDISK_MAP_REQ: {
      mds_vdisk_map *map = nullptr;
      out.rc = mds_client_get_vdisk_map(c, &map, &o);
      if (out.rc == 0) {
        // The map must have exactly the reply's count, and its entries must be the reply's bytes
        // after the map head.
        uint32_t n = fuzz_field<uint32_t>(reply, offsetof(mds_vdisk_map_reply, count));
        FUZZ_CHECK(map && map->count == n, "vDisk map of %u entries, the reply says %u", map ? map->count : 0, n);
        FUZZ_CHECK(n == 0 || reply.compare(MDS_VDISK_MAP_HEAD_SIZE, n * MDS_VDISK_MAP_ENTRY_SIZE,
                                           std::string(reinterpret_cast<const char *>(map->entries),
                                                       n * MDS_VDISK_MAP_ENTRY_SIZE)) == 0,
                   "vDisk map entries are not the reply's");
      }
      // Reached on failure as well, where map may still be null.
      mds_client_free_vdisk_map(map);
      break;
    }
    case MDS_REPORT_VDISK_REQ: {
      uint32_t n = 0;
      const uint8_t *reports = nullptr;
      std::vector<mds_vdisk_report> v;
      // When the request cannot be parsed, v stays empty and zero reports are sent.
      if (mds_req_report_vdisk(req.data(), uint32_t(req.size()), &n, &reports) == 0) {
        v.resize(n);
        if (n) memcpy(v.data(), reports, n * sizeof(mds_vdisk_report));
      }
      out.rc = mds_client_report_vdisk(c, v.data(), uint32_t(v.size()), &o);
      break;
    }
    case MDS_LIST_XATTRS_REQ:
      out.rc = mds_client_list_xattrs(c, &fh, collect_name, &names, &o);
      check = [&] {
        std::string all;
        for (const std::string &n : names) all += n + '\0';
        FUZZ_CHECK(reply.compare(MDS_RESP_HDR_SIZE, all.size(), all) == 0, "LIST_XATTRS names are not the reply's");
      };
      break;
    case MDS_GET_XATTR_REQ: {
      uint32_t max = fuzz_field<uint32_t>(req, offsetof(mds_get_xattr_req, max_size));
      // The requested size covers the response header: max_size minus the header size, and 0 when
      // max_size is not above it.
      cap = max > MDS_RESP_HDR_SIZE ? max - MDS_RESP_HDR_SIZE : 0;
      // No reply holds more than the largest message: a larger capacity is
      // passed on as asked, the buffer behind it stops there.
      buf.reset(new char[std::min<uint64_t>(cap, MDS_MAX_MSG_SIZE) + 1]);
      out.rc = mds_client_get_xattr(c, &fh, fuzz_text_at(req, MDS_GET_XATTR_NAME_OFF).c_str(), buf.get(), cap, &got, &o);
      check = [&] {
        // The length the client reports must fit the capacity asked for, and that many bytes must
        // equal the reply's bytes after its header.
        FUZZ_CHECK(got <= cap, "GET_XATTR took %lu bytes into %lu", (unsigned long)got, (unsigned long)cap);
        FUZZ_CHECK(reply.compare(MDS_RESP_HDR_SIZE, got, std::string(buf.get(), got)) == 0,
                   "GET_XATTR value is not the reply's");
      };
      break;
    }
    case MDS_SET_XATTR_REQ: {
      const void *value = nullptr;
      uint32_t n = 0;
      // An unparsable value is sent as empty.
      if (mds_req_setxattr_value(req.data(), uint32_t(req.size()), &value, &n) < 0) n = 0;
      out.rc = mds_client_set_xattr(c, &fh, fuzz_text_at(req, MDS_SET_XATTR_NAME_OFF).c_str(), value, n,
                                    fuzz_field<uint16_t>(req, offsetof(mds_set_xattr_req, mode)), &o);
      break;
    }
    case MDS_RM_XATTR_REQ:
      out.rc = mds_client_remove_xattr(c, &fh, fuzz_text_at(req, MDS_RM_XATTR_NAME_OFF).c_str(), &o);
      break;
    case MDS_TEST_REQ:
      out.rc = mds_client_test(c, fuzz_field<uint32_t>(req, offsetof(mds_test_req, opcode)), false, &o);
      break;
    default:
      // A type no writer sends: run stays false.
      return out;
  }
  out.run = true;
  // Independent of rc: a call can fail with or without a refusal logged.
  out.refused = refusals() != refused_before;
  // Only after success, since a failed call may leave the outputs unfilled.
  if (out.rc == 0 && check) check();
  return out;
}
