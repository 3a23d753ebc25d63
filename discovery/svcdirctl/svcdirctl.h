// svcdirctl: the command-line face of service discovery (find, watch,
// register, unregister, add-tags, rm-tags). One command a run, on an event
// loop, every discovery call in a coroutine of that loop.
//
// Exit statuses: 0 success; 1 a failed operation; 2 unregister found the
// service on another host; 255 a usage error or --help.
//
// Outside the command line the tool reads two environment variables, for
// the one-machine test cluster: TUVO_CLUSTER_CONF_DIR (the directory of the
// cluster configuration files, default that of the metadata-service client)
// and TUVO_HOST_ID_FILE (default "/etc/tarsel/host_id"); the cluster key
// file comes from the authentication library's own variable.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

struct discov;
struct discov_svc;
struct discov_svc_map;
struct qov_process;

#define SVCDIRCTL_EXIT_OK 0
#define SVCDIRCTL_EXIT_FAILED 1
#define SVCDIRCTL_EXIT_OTHER_HOST 2
#define SVCDIRCTL_EXIT_USAGE 255

#define SVCDIRCTL_CONF_DIR_ENV "TUVO_CLUSTER_CONF_DIR"
#define SVCDIRCTL_HOST_ID_FILE_ENV "TUVO_HOST_ID_FILE"

enum svcdirctl_cmd {
  SVCDIRCTL_CMD_NONE = -1,
  SVCDIRCTL_CMD_FIND = 0,
  SVCDIRCTL_CMD_WATCH,
  SVCDIRCTL_CMD_REGISTER,
  SVCDIRCTL_CMD_UNREGISTER,
  SVCDIRCTL_CMD_ADD_TAGS,
  SVCDIRCTL_CMD_RM_TAGS,
};

// The command line, checked. Fields not given keep their defaults.
struct svcdirctl_opts {
  svcdirctl_cmd cmd = SVCDIRCTL_CMD_NONE;
  std::string cluster;
  std::string ns;  // empty = none
  int verbose = 0;
  bool has_name = false;
  std::string name;
  std::vector<std::string> tags;  // --tag, or the words after add-tags/rm-tags
  uint64_t host = 0;              // 0 = not given
  std::string addr;               // empty = not given
  uint16_t port = 0;
  std::string id;  // empty = not given
  bool force = false, oneshot = false, full = false, json = false;
};

// Parses and checks argv. 0 with *o filled, or SVCDIRCTL_EXIT_USAGE once
// the usage text (after "ERROR: ...", unless help was asked for) is on
// standard error.
int svcdirctl_parse_args(int argc, char **argv, svcdirctl_opts *o);
// The usage text of a command (SVCDIRCTL_CMD_NONE: the general one).
const char *svcdirctl_usage(svcdirctl_cmd cmd);

// What a command runs with. The discovery handle is made on first use.
struct svcdirctl_ctx {
  const svcdirctl_opts *o = nullptr;
  qov_process *p = nullptr;
  discov *d = nullptr;
};

// The handle for the command's cluster and namespace (write access for the
// commands that write). 0, or -errno after printing the failure.
int svcdirctl_get_discov(svcdirctl_ctx *c, discov **out);
// The host identity file's host id; 0 or -errno after printing the failure.
int svcdirctl_load_host_id(uint64_t *id);
// "<msg>[: <strerror> (errno <n>)]\n" on standard error, standard output
// flushed first; err is 0 or -errno.
void svcdirctl_fail(const char *msg, int err);

// Output (commands/print.cc).
void svcdirctl_print_header(bool diff);
void svcdirctl_print_record(const discov_svc *s, const char *prefix);
// The records of `m` sorted by instance id, as a table.
void svcdirctl_print_table(const discov_svc_map *m);
// `recs` as json-c's pretty JSON array and a newline. 0, or -ENOMEM after
// printing the failure.
int svcdirctl_print_json(const std::vector<const discov_svc *> &recs);
std::vector<const discov_svc *> svcdirctl_sorted(const discov_svc_map *m);

// The commands: each returns the exit status. In a coroutine of the loop.
int svcdirctl_cmd_find(svcdirctl_ctx *c);
int svcdirctl_cmd_watch(svcdirctl_ctx *c);
int svcdirctl_cmd_register(svcdirctl_ctx *c);
int svcdirctl_cmd_unregister(svcdirctl_ctx *c);
// add-tags and rm-tags.
int svcdirctl_cmd_edit_tags(svcdirctl_ctx *c);
