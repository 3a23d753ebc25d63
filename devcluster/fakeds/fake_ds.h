// A stand-in data server for tests: the data-server protocol
// (common/tuvo_ds_proto.h) served on the real RPC engine with the cluster
// key's authentication, answered from a small model of what a data server
// holds, with scripted answers on top.
//
// The model (fake_ds_model), one per server:
//   clients   client id -> highest epoch seen; with epoch checks on, an
//             unseen client without the register flag gets status 1, an
//             older epoch (serial-number order) status 2;
//   vDisks    mounted or not (every request naming an unmounted or unknown
//             vDisk gets status 7), the vDisk epoch (raised at each mount,
//             carried in REPLICATE cookies), the usage figures it reports
//             and the limits it last received, its data files, the queue
//             of replicated changes that the test fills, and the recovery
//             ticket with the snapshot bytes received for it;
//   files     {mode, link count, owner, size, used, times, reference,
//             extended attributes}, made by CREATE, changed by SETATTR,
//             WRITE, MODRANGE and the xattr requests, removed by REMOVE;
//             READ returns fake_ds_pattern bytes up to the size;
//   requests  every request as received (unless `record` is off) and a
//             count per type; MOUNT and UNMOUNT calls with their ids.
//
// REPLICATE follows the protocol's cookie rules: an acknowledging cookie
// of the vDisk's epoch drops the queue up to its position; a reply carries
// at most what the sender's limit allows, oldest first; with the queue
// empty the request waits for changes up to its wait time (at most
// `max_wait_ms`), unless a recovery is announced and the sender has not
// echoed it. REPL_RECOVERY takes the snapshot chunks of the announced
// ticket in order (repeats accepted, gaps refused with status 5); the
// chunk with the end flag completes the recovery: every data file whose
// fingerprint the snapshot lacks is queued as a full change, and the ticket
// goes back to 0 (unless `hold_ticket`).
//
// Scripted answers (fake_ds_step, per request type, first in first out,
// then the type's standing step): a status given (>= 0) answers without
// consulting the model, with the type's failure layout (or its success
// layout, zeroed, for 0); a delay answers later; `drop` resets the
// connection instead; `silent` never answers; `count`, `reply_size` and
// `trailer` bend the model's reply (declared counts, cut or lengthened
// replies, bytes after the body).
//
// Threads: create, destroy and fake_ds_control run in the loop's context
// of the server's process; the model and the script are guarded by one
// mutex, so tests read and change them from any thread
// (fake_ds_with, fake_ds_push). Every fake_ds_with wakes waiting REPLICATE
// requests, so that changes queued there are delivered at once.
#pragma once

#include <stdint.h>

#include <deque>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/tuvo_conn.h"
#include "common/tuvo_ds_proto.h"
#include "qov_io/netaddr.h"

struct qov_process;
struct fake_ds;

struct fake_ds_config {
  qov_netaddr listen{};   // port 0: one the system picks
  uint64_t host_id = 1;   // the RPC engine's node id
  bool check_epochs = true;
  uint32_t max_wait_ms = 30000;  // longest REPLICATE wait
  bool record = true;            // keep every request's bytes
  bool exit_on_crash = false;    // TEST opcode 2 ends the process (the program)
};

struct fake_ds_step {
  int64_t status = -1;     // >= 0: answer it without the model
  uint32_t delay_ms = 0;   // answer this much later
  bool drop = false;       // reset the connection instead of answering
  bool silent = false;     // never answer
  int64_t reply_size = -1; // the reply cut or zero-extended to this length
  int64_t count = -1;      // READ, WRITE, GETXATTR, REPLICATE: declared count
  uint32_t needed = 0;     // a bypass GETXATTR status 15: the length needed
  std::string trailer;     // bytes appended to the reply
  uint32_t times = 1;      // how many requests the step serves; 0: all
};

struct fake_ds_file {
  uint64_t ino = 0;  // the metadata inode (CREATE)
  uint8_t ref_tail[DS_CREATE_REF_TAIL_SIZE] = {};
  uint32_t mode = 0644, nlink = 1, uid = 0, gid = 0;
  uint64_t size = 0, used = 0;
  ds_wire_time atime{}, mtime{}, ctime{};
  std::map<std::string, std::string> xattrs;

  // As GETATTR reports it, and a file of such attributes.
  ds_wire_attrs attrs() const;
  static fake_ds_file of(const ds_wire_attrs &a);
};

struct fake_ds_chunk {
  uint32_t ticket;
  uint64_t offset;
  uint32_t size;
  bool eod;
  uint32_t status;  // what the fake answered
};

struct fake_ds_vdisk {
  bool mounted = false;
  uint32_t epoch = 0;  // raised by every MOUNT of an unmounted vDisk
  ds_vdisk_usage usage{};
  bool has_limits = false;
  ds_usage_limits limits{};   // last received
  uint32_t limit_sets = 0;    // requests that carried limits
  std::map<uint64_t, fake_ds_file> files;  // by file id
  // Queued changes by position (rising from 1).
  std::deque<std::pair<uint32_t, ds_replicated_change>> queue;
  uint32_t next_pos = 1;
  bool replication_disabled = false;  // TEST opcode 1
  // Recovery: the ticket announced (0: none), what arrived for it.
  uint32_t ticket = 0;
  bool hold_ticket = false;  // keep announcing the ticket after the end
  std::vector<uint8_t> snapshot;
  bool snapshot_eof = false;
  uint32_t recoveries = 0;    // completed
  uint64_t inconsistent = 0;  // files queued by the last completion
  std::vector<fake_ds_chunk> chunks;
};

struct fake_ds_request {
  uint32_t type;
  std::vector<uint8_t> bytes;
};

struct fake_ds_mount_call {
  uint32_t type;  // DS_MOUNT or DS_UNMOUNT
  std::vector<uint64_t> ids;
  uint64_t seq;  // the order of the calls of every fake of the process
};

struct fake_ds_model {
  bool check_epochs = true;
  uint32_t max_wait_ms = 30000;
  std::map<uint64_t, uint32_t> clients;  // client id -> epoch
  std::map<uint64_t, fake_ds_vdisk> vdisks;
  std::vector<fake_ds_request> requests;  // when recording
  std::map<uint32_t, uint64_t> counts;    // requests per type
  std::vector<fake_ds_mount_call> mount_calls;
  bool crashed = false;  // TEST opcode 2 arrived (in-process)

  // The vDisk's record, made (unmounted) when missing.
  fake_ds_vdisk &vdisk(uint64_t id);
  // Mounts or unmounts as the requests do (a mount raises the epoch of an
  // unmounted vDisk and gives a new one default usage figures).
  void mount(uint64_t id);
  void unmount(uint64_t id);
  // Appends a change to the vDisk's queue; its position.
  uint32_t queue_change(uint64_t vdisk, const ds_replicated_change &c);
  // The ids of the mounted vDisks, ascending.
  std::vector<uint64_t> mounted() const;
};

// READ data: the byte at file offset `off`.
uint8_t fake_ds_pattern(uint64_t off);
// The fingerprint of a data file as the data server computes it.
uint64_t fake_ds_file_fingerprint(const fake_ds_file &f);

// Starts the server on `p`'s loop, in its context. 0 with *out, or -errno
// (no cluster key, a bad listen address).
int fake_ds_create(qov_process *p, const fake_ds_config &cfg, fake_ds **out);
// Drops every connection and held request and frees the server. In the
// loop's context. NULL is a no-op.
void fake_ds_destroy(fake_ds *ds);
// The bound address with the host id, as a data-server list holds it.
tuvo_rpc_addr fake_ds_addr(const fake_ds *ds);
uint64_t fake_ds_host_id(const fake_ds *ds);

// Runs fn on the model under its lock, then wakes waiting REPLICATEs. Any
// thread; fn must not call back into the fake.
void fake_ds_with(fake_ds *ds, const std::function<void(fake_ds_model &)> &fn);
// Appends a scripted step for requests of `type` (times 0: a standing step
// for every later request of the type, until fake_ds_clear). Any thread.
void fake_ds_push(fake_ds *ds, uint32_t type, const fake_ds_step &step);
// Forgets the scripted steps of `type` (0: of every type). Any thread.
void fake_ds_clear(fake_ds *ds, uint32_t type);
// Resets every client connection now; how many. In the loop's context.
int fake_ds_drop_connections(fake_ds *ds);

// The request type of a name ("noop", "mount", ..., "setxattr") or a
// decimal number; 0 when it is neither.
uint32_t fake_ds_type_of(const std::string &name);
const char *fake_ds_type_name(uint32_t type);

// One text control, answered "ok[ ...]" or "error <reason>"; in the loop's
// context. The language (ids in hexadecimal, TYPE a name or number):
//   status TYPE STATUS [N]    next N requests (default 1; 0: all) of TYPE
//                             get STATUS without effect
//   delay TYPE MS [N]         answered MS ms late
//   silent TYPE [N]           never answered
//   drop-next TYPE [N]        the connection is reset instead
//   clear [TYPE]              scripted steps forgotten
//   drop                      every client connection reset ("ok N")
//   mount ID... | unmount ID...
//   usage ID BLOCKS BFREE BAVAIL [BSIZE FRSIZE]
//   forget-limits ID          as after a restart of the data server
//   ticket ID T [hold]        announce recovery ticket T
//   change ID INO [tail=HEX] [mode=N] [uid=N] [gid=N] [size=N] [used=N]
//                 [mtime=S.N] [ctime=S.N]     queue one change
//   epochs on|off             client-epoch rules
//   max-wait MS               longest REPLICATE wait
//   dump                      "ok <the model as one JSON line>"
std::string fake_ds_control(fake_ds *ds, const std::string &line);
// The model as one line of JSON (what "dump" answers). Any thread.
std::string fake_ds_dump(fake_ds *ds);
