// sharereportctl: the statistics of one share (space, files, limits and
// readiness flags) as text for an operator or JSON for the control plane,
// which reads the exit status as a client status.
//
// Exit statuses: 0 printed; 1 an unknown option (or -H), the event loop or
// the discovery client could not be made; 1-17 the client status of the
// failed file-system information request (8: the share's metadata server
// is not there or not ready within the retry time); 18 the client could
// not be made or the share not opened (outside the client statuses, which
// the control plane reports as an unknown code); 255 a wrong or incomplete
// command line, or -h.
//
// For the one-machine test cluster the tool reads TUVO_CLUSTER_CONF_DIR
// (the directory of the cluster configuration files) as svcdirctl does;
// the cluster key file comes from the authentication library's variable.
#pragma once

#include <stdint.h>
#include <stdio.h>

#include <string>

struct tuvo_fs_info;

#define SHAREREPORTCTL_EXIT_OK 0
#define SHAREREPORTCTL_EXIT_FAILED 1
#define SHAREREPORTCTL_EXIT_NO_CLIENT 18
#define SHAREREPORTCTL_EXIT_USAGE 255

#define SHAREREPORTCTL_CONF_DIR_ENV "TUVO_CLUSTER_CONF_DIR"

// The command line, checked.
struct sharereportctl_opts {
  std::string name;
  std::string cluster;
  bool json = false;
  int verbose = 0;  // counted; changes nothing
};

// Parses and checks argv. 0 with *o filled; otherwise the exit status,
// once the message and the usage (SHAREREPORTCTL_EXIT_USAGE) are on
// standard error.
int sharereportctl_parse_args(int argc, char **argv, sharereportctl_opts *o);

// "ERROR: <msg>" and a line feed on standard error.
void sharereportctl_print_error(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// The statistics of `share` in the two formats.
void sharereportctl_print_plain(FILE *out, const char *share, const tuvo_fs_info &info);
void sharereportctl_print_json(FILE *out, const char *share, const tuvo_fs_info &info);
