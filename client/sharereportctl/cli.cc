// sharereportctl: command line and output (see cli.h).
#include "client/sharereportctl/cli.h"

#include <getopt.h>
#include <inttypes.h>
#include <json-c/json.h>
#include <stdarg.h>

#include "client/tuvo_client.h"

namespace {

const char kUsage[] =
    "Share statistics command-line tool.\n"
    "\n"
    "Usage:\n"
    "  sharereportctl [OPTIONS]\n"
    "\n"
    "Options:\n"
    "  -n,--name NAME         share name (required)\n"
    "  -f,--format FORMAT     output format: plain or json (default: plain)\n"
    "  -c,--cluster CLUSTER   cluster name\n"
    "  -v,--verbose           increase verbosity\n"
    "  -h, --help             print this message\n"
    "\n"
    "Examples:\n"
    "  sharereportctl -n myshare\n"
    "  sharereportctl --name myshare --format json\n"
    "  sharereportctl -n myshare -c mycluster\n"
    "\n";

// The message (if any), a blank line and the usage on standard error;
// the status of a usage error.
int print_usage(const std::string &msg) {
  // With an empty message, as for -h, only the usage is printed.
  if (!msg.empty()) fprintf(stderr, "ERROR: %s\n\n", msg.c_str());
  fputs(kUsage, stderr);
  return SHAREREPORTCTL_EXIT_USAGE;
}

// Percent of `used` in `total`; 0 for an empty total.
double usage_percent(uint64_t used, uint64_t total) { return total ? double(used) / double(total) * 100.0 : 0.0; }

// `s` as a JSON string: json-c escapes quotes, backslashes and control
// characters, so any share name gives valid JSON.
std::string json_string(const char *s) {
  json_object *o = json_object_new_string(s);
  // NOSLASHESCAPE writes "/" as it is, so "a/b" comes out unchanged. If no object can be made, the
  // empty JSON string is used.
  std::string r = o ? json_object_to_json_string_ext(o, JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE) : "\"\"";
  json_object_put(o);
  return r;
}

}  // namespace

int sharereportctl_parse_args(int argc, char **argv, sharereportctl_opts *o) {
  static const option kLong[] = {
      {"name", required_argument, nullptr, 'n'},   {"cluster", required_argument, nullptr, 'c'},
      {"format", required_argument, nullptr, 'f'}, {"verbose", no_argument, nullptr, 'v'},
      {"help", no_argument, nullptr, 'h'},         {nullptr, 0, nullptr, 0},
  };
  std::string format = "plain";
  // getopt_long keeps its position in the global optind. Resetting it lets the parse run again in
  // one process.
  optind = 1;
  // Because "H:" takes an argument, "-H x" is consumed as one option and reaches the default case.
  // For an unknown long option, getopt_long prints its own message before returning '?'.
  for (int c; (c = getopt_long(argc, argv, "c:f:hH:n:v", kLong, nullptr)) != -1;) {
    switch (c) {
      case 'n': o->name = optarg; break;
      case 'c': o->cluster = optarg; break;
      // Each -f overwrites the one before, so only the last format given is checked.
      case 'f': format = optarg; break;
      case 'v': o->verbose++; break;
      case 'h': return print_usage("");
      default: return SHAREREPORTCTL_EXIT_FAILED;  // getopt named it; -H has no meaning either
    }
  }
  // The format is checked before the name and the name before the cluster, so an empty command
  // line reports the missing name.
  if (format != "plain" && format != "json")
    return print_usage("Invalid format: " + format + ". Use 'plain' or 'json'");
  o->json = format == "json";
  if (o->name.empty()) return print_usage("Share name is required");
  if (o->cluster.empty()) return print_usage("Cluster is required");
  return 0;
}

void sharereportctl_print_error(const char *fmt, ...) {
  // Flushing stdout first puts any report already printed ahead of the error when both streams
  // reach the same file.
  fflush(stdout);
  va_list ap;
  va_start(ap, fmt);
  fputs("ERROR: ", stderr);
  vfprintf(stderr, fmt, ap);
  fputc('\n', stderr);
  va_end(ap);
}

void sharereportctl_print_plain(FILE *out, const char *share, const tuvo_fs_info &i) {
  // Byte figures multiply blocks by the fragment size, not by bsize. With 1000 blocks, 250 free
  // and frsize 4096, used is 750 blocks, which is 3072000 bytes.
  uint64_t fr = i.frsize, used = i.blocks - i.bfree, used_files = i.files - i.ffree;
  fprintf(out, "Share Statistics for '%s':\n", share);
  fprintf(out, "  Filesystem ID: %" PRIu64 "\n", i.fs_id);
  fprintf(out, "  Total Space: %" PRIu64 " blocks (%" PRIu64 " bytes)\n", i.blocks, i.blocks * fr);
  fprintf(out, "  Free Space: %" PRIu64 " blocks (%" PRIu64 " bytes)\n", i.bfree, i.bfree * fr);
  fprintf(out, "  Available Space: %" PRIu64 " blocks (%" PRIu64 " bytes)\n", i.bavail, i.bavail * fr);
  fprintf(out, "  Used Space: %" PRIu64 " blocks (%" PRIu64 " bytes)\n", used, used * fr);
  fprintf(out, "  Total Files: %" PRIu64 "\n", i.files);
  fprintf(out, "  Free Files: %" PRIu64 "\n", i.ffree);
  fprintf(out, "  Available Files: %" PRIu64 "\n", i.favail);
  fprintf(out, "  Used Files: %" PRIu64 "\n", used_files);
  fprintf(out, "  Block Size: %u bytes\n", i.bsize);
  fprintf(out, "  Fragment Size: %u bytes\n", i.frsize);
  fprintf(out, "  Max Read: %" PRIu64 " bytes\n", i.max_read);
  fprintf(out, "  Max Write: %" PRIu64 " bytes\n", i.max_write);
  fprintf(out, "  Time Delta: %" PRIu64 " nanoseconds\n", i.time_delta_ns);
  // 750 used of 1000 blocks prints 75.00%. A file total of 0 prints 0.00% through usage_percent,
  // not a division by zero.
  fprintf(out, "  Space Usage: %.2f%%\n", usage_percent(used, i.blocks));
  fprintf(out, "  File Usage: %.2f%%\n", usage_percent(used_files, i.files));
}

void sharereportctl_print_json(FILE *out, const char *share, const tuvo_fs_info &i) {
  const struct {
    const char *key;
    uint64_t value;
  } members[] = {
      {"fs_id", i.fs_id},         {"total_space", i.blocks},     {"free_space", i.bfree},
      {"avail_space", i.bavail},  {"total_files", i.files},      {"free_files", i.ffree},
      {"avail_files", i.favail},  {"block_size", i.bsize},       {"fragment_size", i.frsize},
      {"max_read", i.max_read},   {"max_write", i.max_write},    {"time_delta_ns", i.time_delta_ns},
      {"flags", i.flags},
  };
  // share_name comes first without a leading comma. Every number after it starts a line with
  // ",\n", so the object closes with "\n}\n" and has no trailing comma.
  fprintf(out, "{\n  \"share_name\": %s", json_string(share).c_str());
  // Each value, block_size and fragment_size included, is printed as an unsigned 64-bit decimal in
  // the fixed order of members.
  for (const auto &m : members) fprintf(out, ",\n  \"%s\": %" PRIu64, m.key, m.value);
  fputs("\n}\n", out);
}
