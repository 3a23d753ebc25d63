/*
 * Turns the tool's argv into a lockctl_args and prints per-command usage. parse_args resets the
 * arguments, then runs getopt_long over one option string and the kLongOpts table. The first
 * positional word picks the command through set_command. Each option letter is checked against
 * options_of for the command chosen so far and stored by set_value. check_required enforces the
 * cross-option rules once the scan ends. print_usage reads the same options_of letters to list
 * only the kOpts rows a command accepts, so the option string, kLongOpts, kOpts and options_of
 * must all name the same letters.
 */
#include "client/lockctl/cli.h"

#include <getopt.h>
#include <string.h>

namespace {

// One row of a command's usage text; short_name is also the letter options_of lists, which is how
// print_usage filters the rows.
struct opt_help {
  char short_name;
  const char *long_name;
  const char *arg;  // NULL: none
  const char *help;
};

// Rows print in this order; each letter here must also appear in the getopt string and in
// kLongOpts for the help to match what parses.
const opt_help kOpts[] = {
    {'c', "cluster-name", "NAME", "Cluster name"},
    {'f', "share-name", "NAME", "Share name"},
    {'i', "file-id", "FID", "Filter by file ID (hex)"},
    {'p', "file-path", "PATH", "Filter by file path"},
    {'b', "batch-size", "N", "Batch size for results (default: 10)"},
    {'e', "ls-epoch", "EPOCH", "Lock server epoch (hex)"},
    {'l', "lock-id", "ID", "Lock ID (hex)"},
    {'s', "semantics", "TYPE", "Lock semantics (posix|windows, default: windows)"},
    {'h', "help", nullptr, "Show this help message"},
};

// The options each command takes.
const char *options_of(lockctl_cmd cmd) {
  switch (cmd) {
    case LOCKCTL_CMD_SEARCH_LOCKS:
      return "cfipbh";
    case LOCKCTL_CMD_REMOVE_BRLOCK:
      return "cfelsh";
    default:
      // With no command yet (LOCKCTL_CMD_NONE) only help is allowed, which is how an option placed
      // before the command word is rejected.
      return "h";
  }
}

// Long names map to the same letters as the short options, so set_value handles both forms; the
// zero row ends the table for getopt_long.
const option kLongOpts[] = {
    {"cluster-name", required_argument, nullptr, 'c'}, {"share-name", required_argument, nullptr, 'f'},
    {"file-id", required_argument, nullptr, 'i'},      {"file-path", required_argument, nullptr, 'p'},
    {"batch-size", required_argument, nullptr, 'b'},   {"ls-epoch", required_argument, nullptr, 'e'},
    {"lock-id", required_argument, nullptr, 'l'},      {"semantics", required_argument, nullptr, 's'},
    {"help", no_argument, nullptr, 'h'},               {nullptr, 0, nullptr, 0},
};

// Reads `text` with the scanf conversion `conv` into *v: false when no
// number comes first (leading blanks, a "0x" for hex and anything after
// the number are accepted, as scanf does).
template <typename T>
bool scan(const char *text, const char *conv, T *v) {
  return sscanf(text, conv, v) == 1;
}

lockctl_parse fail(std::string *error, std::string msg) {
  *error = std::move(msg);
  return LOCKCTL_PARSE_ERROR;
}

lockctl_parse set_command(const char *word, lockctl_args *a, std::string *error) {
  // A command is already set, so any second positional word is an error naming that command.
  if (a->cmd != LOCKCTL_CMD_NONE)
    return fail(error, std::string("Command \"") + (a->cmd == LOCKCTL_CMD_SEARCH_LOCKS ? "search-locks" : "remove-brlock") +
                           "\" does not take any positional arguments");
  if (strcmp(word, "search-locks") == 0)
    a->cmd = LOCKCTL_CMD_SEARCH_LOCKS;
  else if (strcmp(word, "remove-brlock") == 0)
    a->cmd = LOCKCTL_CMD_REMOVE_BRLOCK;
  else
    return fail(error, std::string("Unknown command: ") + word);
  return LOCKCTL_PARSE_OK;
}

lockctl_parse set_value(int opt, const char *v, lockctl_args *a, std::string *error) {
  switch (opt) {
    case 'c':
      a->cluster = v;
      break;
    case 'f':
      a->share = v;
      break;
    case 'p':
      a->file_path = v;
      break;
    case 'i':
      if (!scan(v, "%lx", &a->file_id)) return fail(error, std::string("Invalid file-id: ") + v);
      break;
    case 'b':
      // Batch 0 is refused here rather than in check_required, so "-b 0" fails before the required
      // options are checked.
      if (!scan(v, "%u", &a->batch) || a->batch == 0) return fail(error, std::string("Invalid batch-size: ") + v);
      break;
    case 'e':
      if (!scan(v, "%x", &a->ls_epoch)) return fail(error, std::string("Invalid ls-epoch: ") + v);
      break;
    case 'l':
      if (!scan(v, "%lx", &a->lock_id)) return fail(error, std::string("Invalid lock-id: ") + v);
      break;
    case 's':
      if (strcmp(v, "posix") == 0)
        a->semantics = 1;
      else if (strcmp(v, "windows") == 0)
        a->semantics = 2;
      else
        return fail(error, std::string("Invalid semantics: ") + v + " (must be posix or windows)");
      break;
  }
  return LOCKCTL_PARSE_OK;
}

// Runs after the whole scan, so the order the options appear in does not matter; checks go
// command, cluster, share, then per-command rules, and the first failure wins.
lockctl_parse check_required(const lockctl_args *a, std::string *error) {
  if (a->cmd == LOCKCTL_CMD_NONE) return fail(error, "Command is required");
  if (a->cluster.empty()) return fail(error, "Cluster name (-c,--cluster-name) is required");
  if (a->share.empty()) return fail(error, "Share name (-f,--share-name) is required");
  // A zero file_id means no filter, so "-i 0 -p PATH" is accepted.
  if (a->cmd == LOCKCTL_CMD_SEARCH_LOCKS && a->file_id != 0 && !a->file_path.empty())
    return fail(error, "Cannot specify both file ID (-i) and file path (-p)");
  // Zero is the unset value, so an explicit "-l 0" reads as missing.
  if (a->cmd == LOCKCTL_CMD_REMOVE_BRLOCK && a->lock_id == 0)
    return fail(error, "Lock ID (-l,--lock-id) is required");
  return LOCKCTL_PARSE_OK;
}

}  // namespace

lockctl_parse parse_args(int argc, char **argv, lockctl_args *a, std::string *error) {
  *a = lockctl_args{};
  optind = 0;  // a fresh scan (also of the GNU extensions' state)
  // Silences getopt's own messages; errors are reported only through *error.
  opterr = 0;
  for (;;) {
    // The word that holds the next option: getopt moves past a word only
    // once all of its option letters are read.
    int word = optind == 0 ? 1 : optind;
    // The leading '-' makes non-option words come back in order as code 1 instead of being moved
    // to the end, and the ':' makes a missing argument return ':' rather than '?'.
    int opt = getopt_long(argc, argv, "-:c:f:i:p:b:e:l:s:h", kLongOpts, nullptr);
    if (opt == -1) break;
    // The whole word, so an error shows what was typed: the full letter cluster for short options,
    // the full "--name" for long ones.
    const char *text = word < argc ? argv[word] : "";
    lockctl_parse r = LOCKCTL_PARSE_OK;
    if (opt == 1) {
      r = set_command(optarg, a, error);
    } else if (opt == ':') {
      return fail(error, std::string("Argument expected after ") + text);
    } else if (opt == 'h') {
      // Help returns at once, before later words are read: "-hx" gives help and the x is never
      // examined.
      return LOCKCTL_PARSE_HELP;
    } else if (opt == '?' || !strchr(options_of(a->cmd), opt)) {
      return fail(error, std::string("Unexpected option: ") + text);
    } else {
      r = set_value(opt, optarg, a, error);
    }
    if (r != LOCKCTL_PARSE_OK) return r;
  }
  // Reached only when getopt runs out of words without an early return.
  return check_required(a, error);
}

void print_usage(FILE *out, lockctl_cmd cmd) {
  if (cmd == LOCKCTL_CMD_NONE) {
    fprintf(out, "Usage: tarsel-tuvo-lockctl <command> [OPTIONS]\n\nCommands:\n");
    fprintf(out, "  %-25s%s\n", "search-locks", "Search for locks on the lock server");
    fprintf(out, "  %-25s%s\n", "remove-brlock", "Remove a specific byte-range lock");
    fprintf(out, "\nGlobal options:\n");
    fprintf(out, "  %-25s%s\n", "-h, --help", "Show this help message");
    fprintf(out, "\nRun 'tarsel-tuvo-lockctl COMMAND --help' for more information on a command.\n");
    return;
  }
  // Any command other than search-locks is described as remove-brlock.
  bool search = cmd == LOCKCTL_CMD_SEARCH_LOCKS;
  fprintf(out, "Usage: tarsel-tuvo-lockctl %s [OPTIONS]\n\n%s\n\nOptions:\n", search ? "search-locks" : "remove-brlock",
          search ? "Search for locks on the lock server." : "Remove a specific byte-range lock.");
  for (const opt_help &o : kOpts) {
    if (!strchr(options_of(cmd), o.short_name)) continue;
    // Example: 'c' with arg NAME gives "-c,--cluster-name NAME", 22 characters, padded to 28
    // before the help text.
    std::string names = std::string("-") + o.short_name + ",--" + o.long_name;
    if (o.arg) names += std::string(" ") + o.arg;
    fprintf(out, "  %-28s%s\n", names.c_str(), o.help);
  }
}
