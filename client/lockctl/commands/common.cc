/*
 * Resolves the share and file ids that the commands pass to the lock server, and builds the
 * lock-server client they talk through. Each resolve opens the share with open_share, makes one
 * metadata call through a tuvo_fs_ctx bound to it, and closes the share before looking at the
 * call's status, so no path leaves it open. Every failure prints its reason to standard error and
 * returns -1.
 */
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/random.h>

#include "client/lockctl/commands/commands.h"
#include "client/ls_client.h"
#include "client/tuvo_client.h"

namespace {

// Opens the share's file system: 0, or -1 with the reason printed.
int open_share(const lockctl_env *env, tuvo_fs **fs) {
  // A negative rc is an errno, printed as its positive value with its text.
  int rc = tuvo_client_open_fs(env->client, env->args->share.c_str(), fs);
  if (rc < 0) {
    fprintf(stderr, "Failed to open filesystem '%s': %d (%s)\n", env->args->share.c_str(), -rc, strerror(-rc));
    return -1;
  }
  return 0;
}

}  // namespace

int resolve_fs_id(const lockctl_env *env, uint64_t *fs_id) {
  tuvo_fs *fs = nullptr;
  if (open_share(env, &fs) < 0) return -1;
  tuvo_fs_ctx ctx = {};
  ctx.fs = fs;
  tuvo_fs_info info = {};
  uint32_t st = tuvo_client_get_fs_info(&ctx, &info, nullptr);
  tuvo_client_close_fs(fs);
  if (st != 0) {
    fprintf(stderr, "Failed to get filesystem info: %s\n", tuvo_get_err_msg(st));
    return -1;
  }
  *fs_id = info.fs_id;
  return 0;
}

int resolve_file_id(const lockctl_env *env, const char *path, uint64_t *file_id) {
  tuvo_fs *fs = nullptr;
  if (open_share(env, &fs) < 0) return -1;
  tuvo_fs_ctx ctx = {};
  ctx.fs = fs;
  // Receives the encoded file handle from the lookup; buf.len says how many bytes were filled and
  // is what tuvo_decode_file_info reads.
  uint8_t fh[48];
  tuvo_buf buf = {};
  buf.data = fh;
  buf.cap = sizeof fh;
  uint32_t st = tuvo_client_lookup(&ctx, nullptr, 0, path, &buf, nullptr, nullptr);
  tuvo_client_close_fs(fs);
  if (st != 0) {
    fprintf(stderr, "Failed to lookup file '%s': %s\n", path, tuvo_get_err_msg(st));
    return -1;
  }
  uint32_t type = 0;
  // Only *file_id goes back to the caller; the decoded type stays local.
  int rc = tuvo_decode_file_info(fh, buf.len, file_id, &type);
  if (rc < 0) {
    fprintf(stderr, "Failed to decode file info: %d (%s)\n", -rc, strerror(-rc));
    return -1;
  }
  return 0;
}

int make_ls_client(const lockctl_env *env, ls_client **out) {
  ls_client_config cfg = {};
  cfg.cluster = env->args->cluster.c_str();
  // getrandom must fill the whole client id; a short read counts as failure just like -1.
  if (getrandom(&cfg.client_id, sizeof cfg.client_id, 0) != ssize_t(sizeof cfg.client_id)) {
    fprintf(stderr, "Failed to create lock server client: %d (%s)\n", errno, strerror(errno));
    return -1;
  }
  if (ls_client_create(&cfg, env->loop, out) < 0) {
    // ls_client_create's own return value is not reported, so this failure always shows EIO.
    fprintf(stderr, "Failed to create lock server client: %d (%s)\n", EIO, strerror(EIO));
    return -1;
  }
  return 0;
}
