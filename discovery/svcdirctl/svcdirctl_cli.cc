// Command line of svcdirctl: options, checks and usage texts.
//
// Options and the command word may come in any order; getopt_long returns
// non-option words in place ("-" in the option string) and tells a missing
// argument (":") apart from an unknown option. Values are checked as they
// come, in the order of the words; what needs the whole line (a command,
// the cluster, the command's own requirements) is checked at the end.
#include <errno.h>
#include <getopt.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "discovery/discov_svc.h"
#include "qov_io/hostid.h"
#include "discovery/svcdirctl/svcdirctl.h"

namespace {

// Shared tail of every usage text, joined by literal concatenation; the options it lists are those
// for which commands_of returns 0, so any command accepts them.
#define GLOBAL_OPTIONS                                                           \
  "Global options:\n"                                                            \
  "  -c,--cluster CLUSTER   cluster name\n"                                      \
  "  -N,--ns NAMESPACE      namespace, can be nested using '/' as a delimiter\n" \
  "                         e.g. \"ns\", \"path/to/ns\"\n"                       \
  "                         (default: none)\n"                                   \
  "  -v,--verbose           increase verbosity\n"                                \
  "  -h, --help             print this message\n"

// Shown whenever no command word has been taken yet: "svcdirctl --help", or any usage error raised
// before the command word.
const char kUsageGeneral[] =
    "Service discovery command-line tool.\n"
    "\n"
    "Usage:\n"
    "  svcdirctl COMMAND [OPTIONS]\n"
    "\n"
    "Available commands:\n"
    "  find                   find a service\n"
    "  watch                  watch for changes\n"
    "  register               register a service\n"
    "  unregister             unregister a service\n"
    "  add-tags               add tags to a service\n"
    "  rm-tags                remove tags from a service\n"
    "\n" GLOBAL_OPTIONS
    "\n"
    "Use \"svcdirctl COMMAND --help\" for more information about a command.\n"
    "\n";

const char kUsageFind[] =
    "Usage:\n"
    "  svcdirctl find [OPTIONS]\n"
    "\n"
    "Find services matching the specified criteria.\n"
    "\n"
    "Options:\n"
    "  -n,--name PATTERN      service name pattern\n"
    "                         (shell wildcard pattern)\n"
    "  -t,--tag PATTERN       tag pattern, can be specified multiple times\n"
    "                         (shell wildcard pattern)\n"
    "  -H,--host HOSTID       host ID\n"
    "  --json                 output in JSON format\n"
    "\n" GLOBAL_OPTIONS "\n";

const char kUsageWatch[] =
    "Usage:\n"
    "  svcdirctl watch [OPTIONS]\n"
    "\n"
    "Watch for changes in services.\n"
    "\n"
    "Options:\n"
    "  --full                 output full list of services\n"
    "  -o,--oneshot           exit after the first event is received\n"
    "\n" GLOBAL_OPTIONS "\n";

// Only what the parser checks lives here; the defaults named in this text are filled in by the
// register command, not by the parser.
const char kUsageRegister[] =
    "Usage:\n"
    "  svcdirctl register [OPTIONS]\n"
    "\n"
    "Register new or overwrite existing service.\n"
    "\n"
    "Options:\n"
    "  -n,--name NAME         service name\n"
    "  -A,--addr ADDR         IP address\n"
    "                         (default: current host private IP)\n"
    "  -P,--port PORT         port\n"
    "  -H,--host HOSTID       host ID\n"
    "                         (default: current host ID)\n"
    "  -i,--id INSTANCEID     instance ID, optionally prefixed by a namespace\n"
    "                         (default: NAME@HOST)\n"
    "  -t,--tag TAG           tag, can be specified multiple times\n"
    "                         (default: no tags)\n"
    "\n" GLOBAL_OPTIONS "\n";

const char kUsageUnregister[] =
    "Usage:\n"
    "  svcdirctl unregister [OPTIONS]\n"
    "\n"
    "Unregister a service, if exists. Otherwise, do nothing.\n"
    "\n"
    "Options:\n"
    "  -i,--id INSTANCEID     instance ID, optionally prefixed by a namespace\n"
    "  -H,--host HOSTID       host ID\n"
    "                         (default: current host ID)\n"
    "  -f,--force             do not check whether the service\n"
    "                         is actually registered on the specified host\n"
    "\n" GLOBAL_OPTIONS "\n";

const char kUsageAddTags[] =
    "Usage:\n"
    "  svcdirctl add-tags TAG [TAG ...] [OPTIONS]\n"
    "\n"
    "Add tags to a service.\n"
    "\n"
    "Options:\n"
    "  -i,--id INSTANCEID     instance ID, optionally prefixed by a namespace\n"
    "\n" GLOBAL_OPTIONS "\n";

const char kUsageRmTags[] =
    "Usage:\n"
    "  svcdirctl rm-tags PATTERN [PATTERN ...] [OPTIONS]\n"
    "\n"
    "Remove any matching tags from a service.\n"
    "\n"
    "Options:\n"
    "  PATTERN                tag pattern, can be specified multiple times\n"
    "                         (shell wildcard pattern)\n"
    "  -i,--id INSTANCEID     instance ID, optionally prefixed by a namespace\n"
    "\n" GLOBAL_OPTIONS "\n";

// The index of each word is its svcdirctl_cmd value: take_word casts the index to the enum, and
// its error message indexes this array by o->cmd, so the order must follow the enum.
const char *const kCommands[] = {"find", "watch", "register", "unregister", "add-tags", "rm-tags"};

// Bits of the commands that take an option; 0 = global.
constexpr unsigned bit(svcdirctl_cmd c) { return 1u << c; }
// One bit per command, e.g. kReg = 1 << 2 = 4; commands_of ORs these, and svcdirctl_parse_args
// tests them against bit(o->cmd), calling bit only after ruling out SVCDIRCTL_CMD_NONE (-1).
constexpr unsigned kFind = bit(SVCDIRCTL_CMD_FIND), kWatch = bit(SVCDIRCTL_CMD_WATCH),
                   kReg = bit(SVCDIRCTL_CMD_REGISTER), kUnreg = bit(SVCDIRCTL_CMD_UNREGISTER),
                   kAdd = bit(SVCDIRCTL_CMD_ADD_TAGS), kRm = bit(SVCDIRCTL_CMD_RM_TAGS);

// Long-only options take values from 256 up (OPT_JSON is 257), so they can never equal a short
// option's character.
enum : int { OPT_FULL = 256, OPT_JSON };

// With a null flag pointer getopt_long returns val, so long and short spellings reach the same
// switch cases; option_word scans this table by val until the all-null entry.
const option kLongOpts[] = {
    {"cluster", required_argument, nullptr, 'c'}, {"ns", required_argument, nullptr, 'N'},
    {"verbose", no_argument, nullptr, 'v'},       {"help", no_argument, nullptr, 'h'},
    {"name", required_argument, nullptr, 'n'},    {"tag", required_argument, nullptr, 't'},
    {"host", required_argument, nullptr, 'H'},    {"addr", required_argument, nullptr, 'A'},
    {"port", required_argument, nullptr, 'P'},    {"id", required_argument, nullptr, 'i'},
    {"force", no_argument, nullptr, 'f'},         {"oneshot", no_argument, nullptr, 'o'},
    {"full", no_argument, nullptr, OPT_FULL},     {"json", no_argument, nullptr, OPT_JSON},
    {nullptr, 0, nullptr, 0},
};

// A command's own option is accepted only once that command is known. For example, "-n foo find"
// fails, because -n arrives while the command is still unset.
unsigned commands_of(int opt) {
  switch (opt) {
    case 'n': case 't': return kFind | kReg;
    case 'H': return kFind | kReg | kUnreg;
    case 'A': case 'P': return kReg;
    case 'i': return kReg | kUnreg | kAdd | kRm;
    case 'f': return kUnreg;
    case 'o': case OPT_FULL: return kWatch;
    case OPT_JSON: return kFind;
  }
  return 0;  // global
}

// The option as the user wrote it: "--name" when given long, else "-n".
std::string option_word(int opt, const char *word) {
  // The word is tested only for a leading "--"; the long name comes from kLongOpts, otherwise the
  // option character is shown after one dash.
  if (word && strncmp(word, "--", 2) == 0) {
    for (const option *lo = kLongOpts; lo->name; lo++)
      if (lo->val == opt) return std::string("--") + lo->name;
  }
  return std::string("-") + char(opt);
}

// Hexadecimal ("%lx": optional "0x"), the whole word, not 0.
bool parse_host(const char *s, uint64_t *out) { return qov_parse_host_id(s, out) == 0 && *out != 0; }

// Decimal, the whole word, 1 to 65535: 70000 is refused, not wrapped.
bool parse_port(const char *s, uint16_t *out) {
  // strspn refuses signs, spaces and other non-digits that strtoul would accept, and the
  // 5-character limit keeps strtoul's result small. So "70000" reaches the range check and is
  // refused, "000080" is refused for its length, and "0" is refused by the check below.
  if (!*s || strspn(s, "0123456789") != strlen(s) || strlen(s) > 5) return false;
  unsigned long v = strtoul(s, nullptr, 10);
  if (v == 0 || v > 65535) return false;
  *out = uint16_t(v);
  return true;
}

// The message, a blank line, then the usage of the command known so far (the general text if
// none), all on standard error.
int usage_error(svcdirctl_cmd cmd, const std::string &msg) {
  fprintf(stderr, "ERROR: %s\n\n%s", msg.c_str(), svcdirctl_usage(cmd));
  return SVCDIRCTL_EXIT_USAGE;
}

// One option with its value; "" when it is fine, else the message.
std::string take_option(int opt, const char *arg, svcdirctl_opts *o) {
  // Runs only for options the current command allows. Scalar options given twice keep the last
  // value, -t appends, and -v counts.
  switch (opt) {
    case 'c':
      if (!*arg) return "Cluster name cannot be empty";
      o->cluster = arg;
      break;
    case 'N':
      if (!*arg) return "Namespace cannot be empty";
      // A namespace is accepted only when the key-validity check accepts it as a whole.
      if (!kvstore_key_is_valid_key(arg)) return std::string("Invalid namespace: ") + arg;
      o->ns = arg;
      break;
    case 'v': o->verbose++; break;
    case 'n':
      if (!*arg) return "Service name cannot be empty";
      o->has_name = true;
      o->name = arg;
      break;
    case 't':
      if (!*arg) return "Empty tags are not allowed";
      o->tags.emplace_back(arg);
      break;
    case 'H':
      // 0 is refused because o->host == 0 means "not given" to the register and unregister
      // commands.
      if (!parse_host(arg, &o->host)) return std::string("Invalid host ID: ") + arg;
      break;
    case 'A':
      if (!discov_is_valid_address(arg)) return std::string("Invalid IP address: ") + arg;
      o->addr = arg;
      break;
    case 'P':
      if (!parse_port(arg, &o->port)) return std::string("Invalid port: ") + arg;
      break;
    case 'i':
      if (!discov_is_valid_instance_id(arg)) return "Invalid instance ID";
      o->id = arg;
      break;
    case 'f': o->force = true; break;
    case 'o': o->oneshot = true; break;
    case OPT_FULL: o->full = true; break;
    case OPT_JSON: o->json = true; break;
  }
  return "";
}

// A non-option word: the command, or a tag of add-tags and rm-tags.
std::string take_word(const char *w, svcdirctl_opts *o) {
  // The first non-option word must match a command exactly; every later word is a tag, e.g.
  // "add-tags a b" gives tags a and b.
  if (o->cmd == SVCDIRCTL_CMD_NONE) {
    for (int i = 0; i < int(sizeof(kCommands) / sizeof(kCommands[0])); i++)
      if (strcmp(w, kCommands[i]) == 0) {
        o->cmd = svcdirctl_cmd(i);
        return "";
      }
    return std::string("Unknown command: ") + w;
  }
  // o->cmd is a real command here, so indexing kCommands with it stays in range.
  if (o->cmd != SVCDIRCTL_CMD_ADD_TAGS && o->cmd != SVCDIRCTL_CMD_RM_TAGS)
    return std::string("Command \"") + kCommands[o->cmd] + "\" does not take any positional arguments";
  // An empty positional tag is refused, just like an empty -t value.
  if (!*w) return "Empty tags are not allowed";
  o->tags.emplace_back(w);
  return "";
}

// Catches the bytes below 0x20 and 0x7f, the same set that print.cc escapes as \xNN. Iterating as
// unsigned char keeps bytes of 0x80 and above from counting.
bool has_control(const std::string &s) {
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

// What the tool writes to the store carries no control character: printed,
// it could fake other records' lines and columns.
std::string check_written(const svcdirctl_opts *o) {
  // Only register stores a name. rm-tags words are patterns that are only matched, never stored,
  // so they are not checked.
  if (o->cmd == SVCDIRCTL_CMD_REGISTER && has_control(o->name)) return "Service name cannot contain control characters";
  if (o->cmd == SVCDIRCTL_CMD_REGISTER || o->cmd == SVCDIRCTL_CMD_ADD_TAGS)
    for (const std::string &t : o->tags)
      if (has_control(t)) return "Tags cannot contain control characters";
  return "";
}

// What needs the whole line, in this order: command, cluster, then the
// command's own requirements.
std::string check_complete(const svcdirctl_opts *o) {
  // The order fixes which single message is shown when several things are wrong, e.g. a missing
  // command hides a missing cluster.
  if (o->cmd == SVCDIRCTL_CMD_NONE) return "Command is required";
  if (o->cluster.empty()) return "Cluster name (-c,--cluster) is required";
  if (std::string err = check_written(o); !err.empty()) return err;
  switch (o->cmd) {
    case SVCDIRCTL_CMD_REGISTER:
      if (!o->has_name) return "Service name (-n,--name) is required";
      // The default instance id is NAME@HOST; a name that cannot be part
      // of a key is refused here, before anything is sent.
      if (o->id.empty() && !discov_is_valid_instance_id((o->name + "@0000000000000001").c_str()))
        return "Service name \"" + o->name + "\" cannot form an instance ID, give one with -i,--id";
      break;
    case SVCDIRCTL_CMD_UNREGISTER:
      if (o->id.empty()) return "Instance ID (-i,--id) is required";
      break;
    case SVCDIRCTL_CMD_ADD_TAGS:
    case SVCDIRCTL_CMD_RM_TAGS:
      if (o->id.empty()) return "Instance ID (-i,--id) is required";
      if (o->tags.empty()) return "At least one tag is required";
      break;
    default: break;
  }
  return "";
}

}  // namespace

// SVCDIRCTL_CMD_NONE and any other value fall through to the general text.
const char *svcdirctl_usage(svcdirctl_cmd cmd) {
  switch (cmd) {
    case SVCDIRCTL_CMD_FIND: return kUsageFind;
    case SVCDIRCTL_CMD_WATCH: return kUsageWatch;
    case SVCDIRCTL_CMD_REGISTER: return kUsageRegister;
    case SVCDIRCTL_CMD_UNREGISTER: return kUsageUnregister;
    case SVCDIRCTL_CMD_ADD_TAGS: return kUsageAddTags;
    case SVCDIRCTL_CMD_RM_TAGS: return kUsageRmTags;
    default: return kUsageGeneral;
  }
}

int svcdirctl_parse_args(int argc, char **argv, svcdirctl_opts *o) {
  // opterr = 0 silences getopt's own messages, so every error goes through usage_error; optind = 1
  // starts the scan at argv[1].
  opterr = 0;
  optind = 1;
  for (;;) {
    int opt = getopt_long(argc, argv, "-:c:N:vhn:t:H:A:P:i:fo", kLongOpts, nullptr);
    if (opt == -1) break;
    // The last argv element getopt_long consumed; for a missing argument, this is the option
    // itself.
    const char *word = argv[optind - 1];
    std::string err;
    if (opt == 1) {
      err = take_word(optarg, o);
    } else if (opt == ':') {
      err = std::string("Argument expected after ") + word;
    } else if (opt == '?') {
      // optopt holds the character of an unknown short option and is 0 for an unknown long one, so
      // "-x" prints "-x" and "--bogus" prints the whole word.
      err = std::string("Unknown option: ") + (optopt ? std::string("-") + char(optopt) : std::string(word));
    } else if (opt == 'h') {
      // Help prints the usage of whatever command is known so far: "find --help" shows find's
      // text, "--help find" shows the general one. No ERROR line is printed, and the exit status
      // is still 255.
      fputs(svcdirctl_usage(o->cmd), stderr);
      return SVCDIRCTL_EXIT_USAGE;
    } else {
      unsigned cmds = commands_of(opt);
      // Example: for "register --json", commands_of gives kFind = 1 and bit(REGISTER) = 4; 1 & 4
      // is 0, so the option is refused.
      if (cmds && (o->cmd == SVCDIRCTL_CMD_NONE || !(cmds & bit(o->cmd))))
        err = "Unexpected option: " + option_word(opt, word);
      else
        err = take_option(opt, optarg, o);
    }
    // The first error ends parsing; the words after it are never examined.
    if (!err.empty()) return usage_error(o->cmd, err);
  }
  // Words after "--" are words even when they begin with "-" (a tag).
  for (int i = optind; i < argc; i++) {
    // A command word may also come after "--", since take_word handles these words the same as
    // in-place ones.
    std::string err = take_word(argv[i], o);
    if (!err.empty()) return usage_error(o->cmd, err);
  }
  // Runs only after every word has been taken, so an option may come after the command word and
  // still count toward the requirements.
  std::string err = check_complete(o);
  if (!err.empty()) return usage_error(o->cmd, err);
  return 0;
}
