// "search-locks": every Windows byte-range lock of a share (or of one of
// its files), page by page, as a table on standard output.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <string>

#include "client/lockctl/commands/commands.h"
#include "client/ls_client_ops.h"

namespace {

// One search. The callback updates it on the loop while the tool's thread
// waits for that same call, so the thread reads it only between calls.
struct search_state {
  // Set by the callback on the last batch or on failure; it ends the request loop in
  // cmd_search_locks.
  bool stop;
  int error;  // 0 or a negative errno
  uint64_t fs_id;
  ls_search_filter filter;
  uint32_t batch;
  uint32_t total;
  uint32_t batches;
  // True until the first batch arrives; the header prints only when that first batch has rows.
  bool header_pending;
  // The continuation from the previous batch, owned here and released with free(); both stay zero
  // before the first request.
  uint64_t cookie_len;
  void *cookie;
};

// Local time with microseconds: "YYYY-MM-DD HH:MM:SS.uuuuuu".
std::string format_time_us(uint64_t us) {
  // Worked example: us = 1500000 gives second 1 and the fraction ".500000".
  time_t s = time_t(us / 1000000);
  struct tm tm;
  char buf[64];
  // Prints "-" when the seconds cannot be turned into local time.
  if (!localtime_r(&s, &tm)) return "-";
  size_t n = strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  snprintf(buf + n, sizeof buf - n, ".%06u", unsigned(us % 1000000));
  return buf;
}

void print_header() {
  printf("=== Windows Byte-Range Locks ===\n");
  printf("%-18s %-10s %-18s %-18s %-18s %-6s %-6s %-26s %-26s %-22s %-20s\n", "Lock ID", "LS Epoch", "File ID",
         "Start", "Length", "RefCnt", "Type", "Acquired", "Last Update", "Owner Address", "Owner Host");
}

const char *type_text(uint32_t type) { return type == 1 ? "READ" : type == 2 ? "WRITE" : "UNKNOWN"; }

void print_win_brlock(const ls_client_brlock_info &l) {
  // Each hex field is "0x" plus 16 digits, 18 characters plus the terminator, matching the 18-wide
  // table columns.
  char lock_id[20], epoch[12], file[20], start[20], len[20], addr[QOV_NETADDR_STRLEN + 8];
  snprintf(lock_id, sizeof lock_id, "0x%016lx", (unsigned long)l.lock_id);
  snprintf(epoch, sizeof epoch, "0x%08x", l.ls_epoch);
  snprintf(file, sizeof file, "0x%016lx", (unsigned long)l.file_id);
  snprintf(start, sizeof start, "0x%016lx", (unsigned long)l.start);
  snprintf(len, sizeof len, "0x%016lx", (unsigned long)l.len);
  printf("%-18s %-10s %-18s %-18s %-18s %6u %-6s %-26s %-26s %-22s %-20s\n", lock_id, epoch, file, start, len,
         unsigned(l.refcnt), type_text(l.type), format_time_us(l.acquired_us).c_str(),
         format_time_us(l.updated_us).c_str(), ls_addr_format(&l.owner_addr, addr, sizeof addr),
         l.owner_host ? l.owner_host : "N/A");
}

void fail_search(search_state *s, int err) {
  fprintf(stderr, "Search failed with error: %d (%s)\n", -err, strerror(-err));
  s->error = err;
  s->stop = true;
}

void search_callback(void *ctx, ls_client_search_result *res, int err) {
  auto *s = static_cast<search_state *>(ctx);
  // A null result without an error code is treated as -EIO.
  if (err < 0 || !res) return fail_search(s, err < 0 ? err : -EIO);
  s->batches++;
  s->total += res->count;
  if (s->header_pending && res->count > 0) print_header();
  s->header_pending = false;  // only the first batch prints it
  for (uint32_t i = 0; i < res->count; i++) print_win_brlock(res->locks[i]);
  // The cookie sent with this request is done with once its batch is in, so it is released before
  // the next one is taken.
  free(s->cookie);
  s->cookie = nullptr;
  s->cookie_len = 0;
  if (res->more && (res->count == 0 || res->cookie_len == 0)) {
    // Asking again without a cookie would start from the first lock again,
    // forever.
    fail_search(s, -EPROTO);
  } else if (res->more) {
    s->cookie = res->cookie;  // ours now
    s->cookie_len = res->cookie_len;
    // Cleared so ls_client_search_result_free does not release the cookie now held by s.
    res->cookie = nullptr;
    res->cookie_len = 0;
  } else {
    s->stop = true;
  }
  ls_client_search_result_free(res);
}

}  // namespace

int cmd_search_locks(const lockctl_env *env) {
  const lockctl_args *a = env->args;
  search_state s = {};
  if (resolve_fs_id(env, &s.fs_id) < 0) {
    fprintf(stderr, "Failed to resolve share name '%s'\n", a->share.c_str());
    return 1;
  }
  // parse_args forbids both -i and -p, so at most one source sets the id.
  uint64_t file_id = a->file_id;
  if (!a->file_path.empty() && resolve_file_id(env, a->file_path.c_str(), &file_id) < 0) {
    fprintf(stderr, "Failed to resolve file path '%s'\n", a->file_path.c_str());
    return 1;
  }
  s.header_pending = true;
  s.batch = a->batch;
  // With no file id the filter stays zeroed from s = {}.
  if (file_id != 0) s.filter = {LS_SEARCH_FILTER_BY_FILE, file_id};
  ls_client *lc = nullptr;
  if (make_ls_client(env, &lc) < 0) return 1;
  int result = 0;
  // Each call fetches one batch and runs search_callback before stop is tested again, as the
  // search_state rule requires; the first request carries no cookie.
  while (!s.stop) {
    ls_search_cookie cookie = {s.cookie_len, s.cookie};
    int rc = ls_ctrl_search_win_brlocks(lc, s.fs_id, &s.filter, s.batch, s.cookie ? &cookie : nullptr,
                                        search_callback, &s);
    // The request could not be started, so the callback has not reported; the loop stops with exit
    // status 1.
    if (rc < 0) {
      fprintf(stderr, "Failed to start search for Windows byte-range locks: %d\n", rc);
      result = 1;
      break;
    }
  }
  // Errors from the callback were already printed by fail_search, so only the exit status changes
  // here.
  if (result == 0 && s.error == 0) {
    printf("\nTotal: Found %u lock(s)\n", s.total);
  } else {
    result = 1;
  }
  // Frees a cookie left when the loop ended early; it is null otherwise.
  free(s.cookie);
  ls_client_destroy(lc);
  return result;
}
