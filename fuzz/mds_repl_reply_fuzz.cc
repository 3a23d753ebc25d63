// Replication pull replies (mds/mds_repl.h) as the metadata server reads
// them: the worker's REPLICATE (co_request_changes, into a buffer of the
// worker's size) goes to a fake data server that answers with the input's
// bytes, and the changes it took are decoded as the worker decodes them.
//
// Input: the reply after its transport header (status word first).
// Replies the client retries for ever by design (the epoch unknown, the
// vDisk not mounted, a delay) or that end its process (a stale epoch) are
// not run: the worker asks with unlimited retries.
// Checks: the request ends, done or with an error; a done one took no more
// changes than the buffer holds, each the reply's own bytes (the buffer is
// exactly the worker's size, so that ASan sees a write past it), and the
// cookie and ticket of the reply.
//
// Links: tuvo_fuzz_peers tuvo_mds
#include <memory>

#include "common/tuvo_ds_proto.h"
#include "fuzz/fuzz_ds.h"
#include "fuzz/fuzz_env.h"
#include "fuzz/fuzz_target.h"
#include "mds/mds_repl.h"
#include "qov_rpc/rpc.h"

namespace {

constexpr uint64_t kVdisk = 0xa1;

uint8_t *buffer() {
  static std::unique_ptr<uint8_t[]> buf(new uint8_t[MDS_REPL_BUFFER_SIZE]);
  return buf.get();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) { return fuzz_init_isolated(); }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string reply = std::string(QOV_RPC_HDR_SIZE, '\0') + std::string(reinterpret_cast<const char *>(data), size);
  uint32_t status = fuzz_field<uint32_t>(reply, DS_OFF_STATUS);
  if (status == DS_ERR_EPOCH_UNKNOWN || status == DS_ERR_STALE_EPOCH || status == DS_ERR_NOT_MOUNTED ||
      status == DS_ERR_DELAY)
    return 0;
  ds_client *client = fuzz_ds_client_answering(reply);
  uint8_t *buf = buffer();
  uint32_t count = 0, ticket = 0;
  uint64_t cookie = 7;
  int rc = fuzz_run_co([&] {
    return co_request_changes(client, kVdisk, 0, 0, buf, MDS_REPL_BUFFER_SIZE, &count, &cookie, &ticket);
  });
  FUZZ_CHECK(rc <= 0, "the request returned %d", rc);
  if (rc < 0) return 0;
  uint64_t bytes = uint64_t(count) * DS_REPLICATED_CHANGE_SIZE;
  FUZZ_CHECK(bytes <= MDS_REPL_BUFFER_SIZE, "%u changes in a buffer of %u bytes", count, MDS_REPL_BUFFER_SIZE);
  FUZZ_CHECK(DS_REPLICATE_REPLY_OFF_CHANGES + bytes <= reply.size(), "%u changes in a reply of %zu bytes", count,
             reply.size());
  FUZZ_CHECK(memcmp(buf, reply.data() + DS_REPLICATE_REPLY_OFF_CHANGES, bytes) == 0, "changes are not the reply's");
  FUZZ_CHECK(cookie == fuzz_field<uint64_t>(reply, DS_REPLICATE_REPLY_OFF_COOKIE), "the cookie is not the reply's");
  FUZZ_CHECK(ticket == fuzz_field<uint32_t>(reply, DS_REPLICATE_REPLY_OFF_TICKET), "the ticket is not the reply's");
  for (uint32_t i = 0; i < count; i++) {
    ds_replicated_change c;
    ds_replicated_change_decode(buf + size_t(i) * DS_REPLICATED_CHANGE_SIZE, &c);
  }
  return 0;
}

// Replies as the data server gives them: no change, a batch of changes
// with a recovery ticket, an I/O error.
void fuzz_seeds(std::vector<fuzz_seed> *out) {
  auto body = [](uint32_t status, uint64_t cookie, uint32_t ticket, uint32_t count) {
    std::string b(DS_REPLICATE_REPLY_HDR - QOV_RPC_HDR_SIZE, '\0');
    memcpy(&b[DS_OFF_STATUS - QOV_RPC_HDR_SIZE], &status, 4);
    memcpy(&b[DS_REPLICATE_REPLY_OFF_COOKIE - QOV_RPC_HDR_SIZE], &cookie, 8);
    memcpy(&b[DS_REPLICATE_REPLY_OFF_TICKET - QOV_RPC_HDR_SIZE], &ticket, 4);
    memcpy(&b[DS_REPLICATE_REPLY_OFF_COUNT - QOV_RPC_HDR_SIZE], &count, 4);
    for (uint32_t i = 0; i < count; i++) {
      ds_replicated_change c{};
      c.ino = 100 + i;
      c.mask = DS_CHG_SIZE | DS_CHG_CTIME;
      c.size = 4096 * (i + 1);
      c.ctime.sec = 1700000000 + i;
      char rec[DS_REPLICATED_CHANGE_SIZE];
      ds_replicated_change_encode(&c, rec);
      b.append(rec, sizeof rec);
    }
    return b;
  };
  out->push_back({"none", body(0, 5, 0, 0)});
  out->push_back({"batch", body(0, 6, 0, 3)});
  out->push_back({"ticket", body(0, 9, 4, 1)});
  out->push_back({"io-error", body(DS_ERR_IO, 0, 0, 0)});
}
