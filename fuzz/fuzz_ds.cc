// The data-server client side for the targets; see fuzz_ds.h.
#include "fuzz/fuzz_ds.h"

#include <arpa/inet.h>
#include <string.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <vector>

#include "common/tuvo_conn.h"
#include "common/tuvo_ds_proto.h"
#include "fuzz/fuzz_env.h"
#include "fuzz/fuzz_rpc_peer.h"
#include "fuzz/fuzz_target.h"

namespace {

// The same id serves as the connection factory's id and as the data-server client's id.
constexpr uint64_t kClientId = 0xf022c11e;
// Time limit, in milliseconds, set on each call through ds_call_set_call_timeout.
constexpr uint32_t kCallMs = 5000;

// Built once, on the first side() call: a fake data server, a pool of one connection, and a client
// whose every call is routed to that server through `target`.
struct client_side {
  std::unique_ptr<fuzz_fake_server> server;
  tuvo_conn_factory *factory = nullptr;
  tuvo_conn_pool *pool = nullptr;
  ds_client *client = nullptr;
  ds_call_target target{};

  client_side() {
    fuzz_use_cluster_key();
    server = std::make_unique<fuzz_fake_server>(fuzz_family_mds_ds());
    qov_process *p = fuzz_loop();
    // Epoch callback: always reports epoch 1 and success.
    auto epoch = [](void *, uint32_t *e) {
      *e = 1;
      return 0;
    };
    // Every vDisk lies on the fake server.
    auto locate = [](void *ctx, uint16_t, tuvo_rpc_addr *out) {
      *out = static_cast<client_side *>(ctx)->target.addr;
      return 0;
    };
    // Any failure in the factory, the pool or the client aborts the run through fuzz_fail.
    if (tuvo_conn_factory_create(kClientId, p, &factory) < 0 || tuvo_conn_pool_create(1, factory, create_rpc_conn, &pool) < 0 ||
        ds_client_create(pool, kClientId, epoch, nullptr, p, &client, this, locate, nullptr, nullptr) < 0)
      fuzz_fail("no data-server client");
    target.kind = DS_TARGET_HOST;
    target.addr.host_id = 0xd5;
    // The fake server's address is in network byte order; the target keeps it in host order, hence
    // ntohl.
    target.addr.ip = ntohl(server->addr().ip);
    target.addr.port = server->addr().port;
  }
};

// A function-local static: the fake server and the client exist only once a target first asks for
// them.
client_side &side() {
  static client_side s;
  return s;
}

// The reply's bytes [off, off + n), or "" when they lie beyond it.
std::string reply_bytes(const std::string &r, size_t off, size_t n) {
  // Example: a 40-byte reply, off 32, n 16 gives 48 > 40, so "" comes back and a check comparing
  // non-empty data against it fails.
  return off + n <= r.size() ? r.substr(off, n) : std::string();
}

}  // namespace

bool fuzz_ds_is_proto_error(const ds_call_result &r) {
  // Only a transport result with code QOV_RPC_EPROTO and remote 0 counts; statuses the server
  // sends and other transport failures do not.
  return r.kind == DS_RESULT_TRANSPORT && r.code == QOV_RPC_EPROTO && r.remote == 0;
}

ds_client *fuzz_ds_client_answering(const std::string &reply) {
  client_side &s = side();
  // The lambda holds its own copy of `reply` and answers any frame with it, until the next
  // set_answer.
  s.server->set_answer([reply](const fuzz_frame &, fuzz_frame *r) {
    r->msg = reply;
    return true;
  });
  return s.client;
}

fuzz_ds_outcome fuzz_ds_call_answered(const std::string &req, const std::string &reply) {
  fuzz_ds_outcome out;
  // A stale-epoch reply is never sent to the call engine; `out` comes back with run false.
  if (fuzz_field<uint32_t>(reply, DS_OFF_STATUS) == DS_ERR_STALE_EPOCH) return out;
  client_side &s = side();
  fuzz_ds_client_answering(reply);

  const uint32_t type = fuzz_field<uint32_t>(req, QOV_RPC_OFF_TYPE);
  const uint64_t vdisk = fuzz_field<uint64_t>(req, DS_OFF_VDISK), file = fuzz_field<uint64_t>(req, DS_OFF_FILE);
  wire_credentials creds{};
  // A request shorter than the file header leaves the credentials zeroed.
  if (req.size() >= DS_FILE_HDR_SIZE) wire_credentials_decode(req.data() + DS_OFF_CREDS, &creds);
  const auto *msg = req.data();
  const uint32_t len = uint32_t(req.size());

  ds_call call;
  // Every call goes to s.target, that is, to the fake server answering with `reply`.
  ds_call_init(&call, s.client, 0, &s.target);
  ds_call_set_call_timeout(&call, kCallMs);
  // What the call fills in, and the check of it once it is done.
  // The caller's buffer, exactly as large as the request announces (ASan
  // sees a write past it); not cleared: a call fills only what it reports.
  std::unique_ptr<uint8_t[]> buf;
  // buf_size keeps the announced size, even 0, while the allocation is at least one byte, so
  // buf.get() is never null.
  size_t buf_size = 0;
  auto alloc = [&](size_t n) {
    buf.reset(new uint8_t[n ? n : 1]);
    buf_size = n;
  };
  // The outputs live in this frame and the check lambdas capture them by reference, so check runs
  // before the return below.
  uint32_t count = 0, value_len = 0;
  bool eof = false, no_limits = false;
  uint64_t epoch = 0, cookie = 0;
  uint32_t ticket = 0;
  ds_wcc_data wcc{};
  ds_wcc_post post{};
  ds_wire_attrs attrs{};
  ds_vdisk_usage usage{};
  // Set only for types whose outputs can be compared with the reply's bytes; empty for the rest.
  std::function<void()> check;
  std::vector<std::string> names;

  switch (type) {
    case DS_NOOP:
      ds_noop_async(&call);
      break;
    case DS_MOUNT:
    case DS_UNMOUNT: {
      uint32_t n = 0;
      const uint8_t *ids = nullptr;
      std::vector<uint64_t> v;
      // If the ids cannot be parsed, the call goes out with an empty list.
      if (ds_req_mount_ids(msg, len, &n, &ids) == 0) {
        v.resize(n);
        // Copied through memcpy because `ids` is a byte pointer with no promised alignment for
        // uint64_t.
        if (n) memcpy(v.data(), ids, 8ull * n);
      }
      (type == DS_MOUNT ? ds_mount_vdisk_async : ds_unmount_vdisk_async)(&call, v.data(), uint32_t(v.size()));
      break;
    }
    case DS_REMOVE:
      ds_remove_async(&call, vdisk, file, &creds);
      break;
    case DS_READ: {
      // Capped at the most data one reply can carry: a length of 0xffffffff becomes
      // DS_MAX_MSG_SIZE - DS_READ_REPLY_HDR.
      uint32_t length = std::min(fuzz_field<uint32_t>(req, DS_READ_OFF_LENGTH), uint32_t(DS_MAX_MSG_SIZE - DS_READ_REPLY_HDR));
      alloc(length);
      ds_read_async(&call, vdisk, file, &creds, fuzz_field<uint64_t>(req, DS_READ_OFF_OFFSET), buf.get(), length, &count,
                    &eof, &post);
      check = [&, length] {
        FUZZ_CHECK(count <= length, "READ took %u bytes into %u", count, length);
        // If the reply is too short to hold `count` bytes, reply_bytes gives "", so any non-zero
        // count fails here.
        FUZZ_CHECK(std::string(reinterpret_cast<char *>(buf.get()), count) == reply_bytes(reply, DS_READ_REPLY_OFF_DATA, count),
                   "READ data is not the reply's");
      };
      break;
    }
    case DS_WRITE: {
      const void *data = nullptr;
      uint32_t n = 0;
      // A request whose bulk data cannot be parsed becomes a zero-length write.
      if (ds_req_bulk(msg, len, &data, &n) < 0) n = 0;
      ds_write_async(&call, vdisk, file, &creds, fuzz_field<uint64_t>(req, DS_WRITE_OFF_OFFSET), data, n,
                     fuzz_field<uint32_t>(req, DS_WRITE_OFF_FLAGS) & DS_WRITE_FLAG_SYNC, &count, &epoch, &wcc);
      check = [&, n] { FUZZ_CHECK(count <= n, "WRITE says %u bytes of %u written", count, n); };
      break;
    }
    case DS_COMMIT:
      ds_commit_async(&call, vdisk, file, &creds, &epoch, &wcc);
      break;
    case DS_GETATTR:
      ds_get_attrs_async(&call, vdisk, file, &creds, &attrs);
      break;
    case DS_SETATTR: {
      ds_wire_set_attrs set{};
      // Too short for the attribute block, the request gives zeroed set-attributes.
      if (len >= DS_SETATTR_REQ_SIZE) ds_wire_set_attrs_decode(msg + DS_SETATTR_OFF_ATTRS, &set);
      std::string guard = reply_bytes(req, DS_SETATTR_OFF_GUARD, DS_SETATTR_GUARD_SIZE);
      ds_set_attrs_async(&call, vdisk, file, &creds, &set,
                         guard.empty() ? nullptr : reinterpret_cast<const uint8_t *>(guard.data()), &wcc);
      break;
    }
    case DS_CREATE: {
      ds_wire_set_attrs set{};
      if (len >= DS_CREATE_REQ_SIZE) ds_wire_set_attrs_decode(msg + DS_CREATE_OFF_ATTRS, &set);
      std::string tail = reply_bytes(req, DS_CREATE_OFF_REF_TAIL, DS_CREATE_REF_TAIL_SIZE);
      // Pads a missing or short tail with zero bytes, so the writer always gets
      // DS_CREATE_REF_TAIL_SIZE readable bytes.
      tail.resize(DS_CREATE_REF_TAIL_SIZE);
      ds_create_file_async(&call, vdisk, file, &creds, fuzz_field<uint64_t>(req, DS_CREATE_OFF_INO),
                           reinterpret_cast<const uint8_t *>(tail.data()), &set, &attrs);
      break;
    }
    case DS_VDISK_USAGE_CTL: {
      ds_usage_limits limits = {fuzz_field<uint64_t>(req, DS_USAGE_OFF_SOFT), fuzz_field<uint64_t>(req, DS_USAGE_OFF_HARD)};
      // The limits are passed only when the request's flags ask to set them; otherwise nullptr.
      bool set = fuzz_field<uint32_t>(req, DS_USAGE_OFF_FLAGS) & DS_USAGE_SET_LIMITS;
      ds_vdisk_usage_ctl_async(&call, fuzz_field<uint64_t>(req, DS_USAGE_OFF_VDISK), set ? &limits : nullptr, &usage,
                               &no_limits);
      break;
    }
    case DS_REPLICATE: {
      uint32_t limit = fuzz_field<uint32_t>(req, DS_REPLICATE_OFF_LIMIT);
      // The client asks for no more than its largest message.
      limit = std::min(limit, DS_MAX_MSG_SIZE);
      // The buffer holds the changes without the reply header; a limit at or below the header size
      // gives an empty buffer.
      alloc(limit > DS_REPLICATE_REPLY_HDR ? limit - DS_REPLICATE_REPLY_HDR : 0);
      // The cookie goes in from the request and may be overwritten by the call.
      cookie = fuzz_field<uint64_t>(req, DS_REPLICATE_OFF_COOKIE);
      ds_replicate_async(&call, fuzz_field<uint64_t>(req, DS_REPLICATE_OFF_VDISK), fuzz_field<uint32_t>(req, DS_REPLICATE_OFF_WAIT),
                         buf.get(), buf_size, &count, &cookie, &ticket);
      check = [&] {
        // Computed in 64 bits, so a count near 2^32 times the change size cannot wrap.
        uint64_t bytes = uint64_t(count) * DS_REPLICATED_CHANGE_SIZE;
        FUZZ_CHECK(bytes <= buf_size, "REPLICATE took %u changes into %zu bytes", count, buf_size);
        FUZZ_CHECK(std::string(reinterpret_cast<char *>(buf.get()), bytes) ==
                       reply_bytes(reply, DS_REPLICATE_REPLY_OFF_CHANGES, size_t(bytes)),
                   "REPLICATE changes are not the reply's");
      };
      break;
    }
    case DS_REPL_RECOVERY: {
      const void *data = nullptr;
      uint32_t n = 0;
      if (ds_req_bulk(msg, len, &data, &n) < 0) n = 0;
      ds_repl_recovery_async(&call, fuzz_field<uint64_t>(req, DS_RECOVERY_OFF_VDISK), fuzz_field<uint32_t>(req, DS_RECOVERY_OFF_TICKET),
                             fuzz_field<uint64_t>(req, DS_RECOVERY_OFF_OFFSET), data, n,
                             fuzz_field<uint32_t>(req, DS_RECOVERY_OFF_EOD) != 0);
      break;
    }
    case DS_TEST:
      ds_test_async(&call, fuzz_field<uint32_t>(req, DS_TEST_OFF_OP));
      break;
    case DS_MODRANGE:
      ds_modify_range_async(&call, vdisk, file, &creds, fuzz_field<uint32_t>(req, DS_MODRANGE_OFF_OP),
                            fuzz_field<uint64_t>(req, DS_MODRANGE_OFF_OFFSET), fuzz_field<uint64_t>(req, DS_MODRANGE_OFF_LENGTH), 0);
      break;
    case DS_GETXATTR: {
      uint32_t limit = fuzz_field<uint32_t>(req, DS_GETXATTR_OFF_LIMIT);
      // The limit is first capped at DS_MAX_MSG_SIZE, then the reply header is taken off; a limit
      // at or below the header gives an empty buffer.
      alloc(limit > DS_GETXATTR_REPLY_HDR ? std::min(limit, DS_MAX_MSG_SIZE) - DS_GETXATTR_REPLY_HDR : 0);
      std::string name = fuzz_text_at(req, DS_GETXATTR_OFF_NAME);
      ds_get_xattr_async(&call, vdisk, file, &creds, name.c_str(), buf.get(), uint32_t(buf_size), &value_len);
      check = [&] {
        FUZZ_CHECK(value_len <= buf_size, "GETXATTR took %u bytes into %zu", value_len, buf_size);
        FUZZ_CHECK(std::string(reinterpret_cast<char *>(buf.get()), value_len) ==
                       reply_bytes(reply, DS_GETXATTR_REPLY_OFF_VALUE, value_len),
                   "GETXATTR value is not the reply's");
      };
      break;
    }
    case DS_LISTXATTRS:
      // Each name the call reports is appended to `names`, passed as the context.
      ds_list_xattrs(
          &call, vdisk, file, &creds,
          [](const char *name, void *ctx) {
            static_cast<std::vector<std::string> *>(ctx)->emplace_back(name);
            return true;
          },
          &names);
      check = [&] {
        // The names, each with its NUL, are the reply's bytes after its
        // header, up to the last NUL.
        std::string all;
        for (const std::string &n : names) all += n + '\0';
        // Example: names "a" and "bc" give "a\0bc\0", 5 bytes, compared with the reply's 5 bytes
        // at DS_LISTXATTRS_REPLY_OFF_NAMES.
        FUZZ_CHECK(all == reply.substr(DS_LISTXATTRS_REPLY_OFF_NAMES, all.size()), "LISTXATTRS names are not the reply's");
      };
      break;
    case DS_SETXATTR: {
      uint16_t flags = 0;
      const char *name = "";
      const void *value = nullptr;
      uint32_t vlen = 0;
      // If the request cannot be parsed, the name falls back to the empty string.
      if (ds_req_setxattr(msg, len, &flags, &name, &value, &vlen) < 0) name = "";
      ds_set_xattr_async(&call, vdisk, file, &creds, name, value, vlen, flags);
      break;
    }
    case DS_REMOVEXATTR: {
      std::string name = fuzz_text_at(req, DS_REMOVEXATTR_OFF_NAME);
      ds_remove_xattr_async(&call, vdisk, file, &creds, name.c_str());
      break;
    }
    // A type no writer sends: the call is finished without being run, and `out` keeps run false.
    default:
      ds_call_fini(&call);
      return out;
  }
  ds_call_wait_for_result(&call);
  out.run = true;
  out.state = call.state;
  out.result = call.result;
  // Once waited for, a call must have ended in DONE or FAILED; any other state breaks the
  // property.
  FUZZ_CHECK(call.state == DS_CALL_DONE || call.state == DS_CALL_FAILED, "call ended in state %u", call.state);
  // The outputs are checked only on DONE, since a failed call need not fill them in.
  if (call.state == DS_CALL_DONE && check) check();
  ds_call_fini(&call);
  return out;
}
