/*
 * Saves the process's effective uid, gid and supplementary groups once, then lets each thread
 * switch its own effective identity through raw system calls and later return to the saved one.
 * syscreds_init must run before any switch or restore, since both assert the saved flag. A
 * thread-local flag records whether the calling thread has left the defaults. The wire-record
 * entry points cap the group count and fall back to the defaults on failure.
 */
#include "mds/sys_creds.h"

#include <errno.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <vector>

#include "qov_io/assert.h"
#include "qov_io/log.h"

namespace {

// Written by syscreds_init() before the file-job threads use them; read
// only afterwards.
uid_t default_uid;
gid_t default_gid;
std::vector<gid_t> default_gids;
bool default_creds_saved;

thread_local bool t_switched;

// The syscall() wrapper returns -1 with errno set on failure; that becomes -errno here.
int sys_rc(long r) { return r == 0 ? 0 : -errno; }

int set_groups(const gid_t *groups, size_t count) {
  return sys_rc(syscall(SYS_setgroups, count, groups));
}
// -1 leaves the real and the saved id as they are.
int set_egid(gid_t gid) { return sys_rc(syscall(SYS_setresgid, -1, gid, -1)); }
int set_euid(uid_t uid) { return sys_rc(syscall(SYS_setresuid, -1, uid, -1)); }

}  // namespace

int syscreds_init(void) {
  QOV_ASSERT(!default_creds_saved);
  default_uid = geteuid();
  default_gid = getegid();
  int n = getgroups(0, nullptr);
  if (n < 0) return -errno;
  // getgroups(0, NULL) only reports the count, so the vector is sized first and filled by the
  // second call, which may return fewer groups.
  default_gids.resize(size_t(n));
  n = getgroups(n, default_gids.data());
  if (n < 0) {
    int rc = -errno;
    std::vector<gid_t>().swap(default_gids);
    return rc;
  }
  default_gids.resize(size_t(n));
  default_creds_saved = true;
  return 0;
}

void syscreds_fini(void) {
  std::vector<gid_t>().swap(default_gids);
  default_creds_saved = false;
}

int syscreds_set_user(uid_t uid, gid_t gid, const gid_t *groups, size_t count) {
  QOV_ASSERT(default_creds_saved);
  // Set before the first call, so a thread left partly switched by a failure still reads as not in
  // the defaults.
  t_switched = true;
  int rc = set_groups(groups, count);
  if (rc == 0) rc = set_egid(gid);
  if (rc == 0) rc = set_euid(uid);
  return rc;
}

void syscreds_restore_default(void) {
  QOV_ASSERT(default_creds_saved);
  QOV_ASSERT(set_euid(default_uid) == 0);
  QOV_ASSERT(set_egid(default_gid) == 0);
  QOV_ASSERT(set_groups(default_gids.data(), default_gids.size()) == 0);
  t_switched = false;
}

bool syscreds_in_default(void) { return !t_switched; }

int mds_set_user_creds(const wire_credentials *creds) {
  // The record has 16 group slots: ngroups 17 or 0xFFFF passes 16, and 0 to 16 pass unchanged.
  size_t count = creds->ngroups > 16 ? 16 : creds->ngroups;
  int rc = syscreds_set_user(creds->uid, creds->gid, creds->groups, count);
  if (rc < 0) {
    qov_log(QOV_LOG_ERROR, "Failed to set user credentials: %s (errno %d)", strerror(-rc), -rc);
    syscreds_restore_default();
  }
  return rc;
}

void mds_restore_default_creds(void) { syscreds_restore_default(); }
