// svcdirctl as a child process against the stand-in service: usage errors
// and exit statuses, register/find (table and JSON read back), unregister,
// add-tags/rm-tags and watch.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <json-c/json.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "devcluster/kvstore/kv_daemon.h"
#include "qov_io/time.h"
#include "discovery/discov.h"
#include "platform/qov_io/testing/qov_test_child.h"
#include "platform/qov_io/testing/qov_test_loop.h"
#include "qov_io/alloc.h"
#include "platform/qov_io/testing/qov_test_tmpdir.h"

#ifndef SVCDIRCTL_BIN
#error "SVCDIRCTL_BIN must name the svcdirctl program"
#endif

namespace {

using args_t = std::vector<std::string>;

// svcdirctl as a child process.
class Tool : public QovTestChild {
 public:
  // Hands SVCDIRCTL_BIN, the arguments and the environment entries to QovTestChild; callers
  // collect status, stdout and stderr with Wait, or read output while it runs with ReadUntil and
  // out.
  Tool(const args_t &args, const std::vector<std::string> &env) : QovTestChild(SVCDIRCTL_BIN, args, env) {}
};

// A loop of its own as well, for records only another writer than the
// tool would store.
class SvcdirctlTest : public LoopTest {
 protected:
  // Starts the key-value daemon before any tool runs and writes the host ID file that register and
  // unregister fall back on without -H; its ID prints as 00000000000000b2 in tables and as host
  // 178 (0xb2) in unregister's host message.
  void SetUp() override {
    LoopTest::SetUp();
    ASSERT_EQ(kv_.Start(), 0);
    host_file_ = dir_.path("host_id");
    // The "e" mode flag opens the file close-on-exec, so tool processes spawned later do not
    // inherit the descriptor.
    FILE *f = fopen(host_file_.c_str(), "we");
    ASSERT_NE(f, nullptr);
    fputs("00000000000000b2\n", f);
    fclose(f);
  }

  // Each run sees the daemon's configuration directory, its key file under the variable named by
  // QOV_AUTH_KEY_FILE_ENV, and the host ID file; FailuresExitWithOne deletes that file while the
  // variable still names it.
  std::vector<std::string> Env() const {
    return {"TUVO_CLUSTER_CONF_DIR=" + kv_.conf_dir(), std::string(QOV_AUTH_KEY_FILE_ENV) + "=" + kv_.key_file(),
            "TUVO_HOST_ID_FILE=" + host_file_};
  }

  // The tool with "--cluster devc --ns tuvo" before `args`, as the control
  // plane runs it.
  run_result Run(args_t args) {
    // Options before the command word set cluster and namespace, so args still begin with the
    // command; args is a copy, so Ok's args[0] stays the command name.
    args.insert(args.begin(), {"--cluster", "devc", "--ns", "tuvo"});
    return Tool(args, Env()).Wait();
  }

  // Runs a command that must succeed silently.
  void Ok(const args_t &args) {
    // Silent means an empty stderr; stdout is not checked, so Ok suits register, unregister and
    // tag edits but not find.
    run_result r = Run(args);
    ASSERT_EQ(r.status, 0) << args[0] << ": " << r.err;
    EXPECT_EQ(r.err, "") << args[0];
  }

  // dir_ must stay declared before kv_: members are constructed in declaration order and kv_'s
  // initializer calls dir_.path().
  QovTmpDir dir_;
  KvDaemon kv_{TUVO_KVSTORE_BIN, dir_.path(), "devc"};
  std::string host_file_;
};

// Sizes of the usage texts, as operators and scripts see them.
const size_t kGeneral = 747, kFind = 697, kWatch = 504, kRegister = 876, kUnregister = 702, kAddTags = 468,
             kRmTags = 613;

}  // namespace

// Usage errors and help requests (-h, --help) alike exit 255 with empty stdout; stderr is an
// optional "ERROR: msg" head and blank line, then exactly one usage text.
TEST_F(SvcdirctlTest, UsageErrors) {
  struct {
    args_t args;
    const char *msg;  // nullptr: help, no ERROR line
    size_t usage;     // size of the usage text that follows
    // The opening characters of the usage text; together with its size they tell which command's
    // usage was printed.
    const char *usage_start;
  } cases[] = {
      {{}, "Command is required", kGeneral, "Service discovery"},
      {{"-c", "devc"}, "Command is required", kGeneral, "Service discovery"},
      {{"bogus"}, "Unknown command: bogus", kGeneral, "Service discovery"},
      {{"find", "x"}, "Command \"find\" does not take any positional arguments", kFind, "Usage:\n  svcdirctl find"},
      {{"--json", "find"}, "Unexpected option: --json", kGeneral, "Service discovery"},
      {{"-n", "x", "find"}, "Unexpected option: -n", kGeneral, "Service discovery"},
      {{"watch", "--json"}, "Unexpected option: --json", kWatch, "Usage:\n  svcdirctl watch"},
      {{"rm-tags", "-t", "x"}, "Unexpected option: -t", kRmTags, "Usage:\n  svcdirctl rm-tags"},
      {{"find", "-c"}, "Argument expected after -c", kFind, "Usage:\n  svcdirctl find"},
      {{"find", "--name"}, "Argument expected after --name", kFind, "Usage:\n  svcdirctl find"},
      {{"find", "--bogus"}, "Unknown option: --bogus", kFind, "Usage:\n  svcdirctl find"},
      {{"find", "-x"}, "Unknown option: -x", kFind, "Usage:\n  svcdirctl find"},
      {{"find"}, "Cluster name (-c,--cluster) is required", kFind, "Usage:\n  svcdirctl find"},
      {{"find", "-c", ""}, "Cluster name cannot be empty", kFind, "Usage:\n  svcdirctl find"},
      {{"find", "-c", "x", "-N", ""}, "Namespace cannot be empty", kFind, "Usage:\n  svcdirctl find"},
      {{"find", "-c", "x", "-N", "a//b"}, "Invalid namespace: a//b", kFind, "Usage:\n  svcdirctl find"},
      {{"find", "-c", "x", "-n", ""}, "Service name cannot be empty", kFind, "Usage:\n  svcdirctl find"},
      {{"find", "-c", "x", "-t", ""}, "Empty tags are not allowed", kFind, "Usage:\n  svcdirctl find"},
      {{"find", "-c", "x", "-H", "0"}, "Invalid host ID: 0", kFind, "Usage:\n  svcdirctl find"},
      {{"find", "-c", "x", "-H", "12zz"}, "Invalid host ID: 12zz", kFind, "Usage:\n  svcdirctl find"},
      {{"register", "-c", "x"}, "Service name (-n,--name) is required", kRegister, "Usage:\n  svcdirctl register"},
      {{"register", "-c", "x", "-n", "a", "-P", "0"}, "Invalid port: 0", kRegister, "Usage:\n  svcdirctl register"},
      {{"register", "-c", "x", "-n", "a", "-P", "65536"}, "Invalid port: 65536", kRegister, "Usage:\n  svcdirctl register"},
      // Settled: a port beyond 16 bits is refused, never stored wrapped.
      {{"register", "-c", "x", "-n", "a", "-P", "70000"}, "Invalid port: 70000", kRegister, "Usage:\n  svcdirctl register"},
      {{"register", "-c", "x", "-n", "a", "-P", "-1"}, "Invalid port: -1", kRegister, "Usage:\n  svcdirctl register"},
      {{"register", "-c", "x", "-A", "1.2.3.4:80"}, "Invalid IP address: 1.2.3.4:80", kRegister, "Usage:\n  svcdirctl register"},
      {{"register", "-c", "x", "-n", "a", "-i", "a b"}, "Invalid instance ID", kRegister, "Usage:\n  svcdirctl register"},
      {{"register", "-c", "x", "-n", "a b"}, "Service name \"a b\" cannot form an instance ID, give one with -i,--id",
       kRegister, "Usage:\n  svcdirctl register"},
      {{"unregister", "-c", "x"}, "Instance ID (-i,--id) is required", kUnregister, "Usage:\n  svcdirctl unregister"},
      {{"add-tags", "-c", "x", "t"}, "Instance ID (-i,--id) is required", kAddTags, "Usage:\n  svcdirctl add-tags"},
      {{"add-tags", "-c", "x", "-i", "a", ""}, "Empty tags are not allowed", kAddTags, "Usage:\n  svcdirctl add-tags"},
      {{"rm-tags", "-c", "x", "-i", "a"}, "At least one tag is required", kRmTags, "Usage:\n  svcdirctl rm-tags"},
      // What the tool writes carries no control character.
      {{"register", "-c", "x", "-n", "a\nb", "-i", "a"}, "Service name cannot contain control characters", kRegister,
       "Usage:\n  svcdirctl register"},
      {{"register", "-c", "x", "-n", "a", "-t", "x\ty"}, "Tags cannot contain control characters", kRegister,
       "Usage:\n  svcdirctl register"},
      {{"add-tags", "-c", "x", "-i", "a", "ok", "b\x1b[2J"}, "Tags cannot contain control characters", kAddTags,
       "Usage:\n  svcdirctl add-tags"},
      {{"-h"}, nullptr, kGeneral, "Service discovery"},
      {{"find", "-h", "-c", "x"}, nullptr, kFind, "Usage:\n  svcdirctl find"},
      {{"-h", "find"}, nullptr, kGeneral, "Service discovery"},
      {{"unregister", "--help"}, nullptr, kUnregister, "Usage:\n  svcdirctl unregister"},
  };
  for (const auto &c : cases) {
    // Quoting each argument makes empty and spaced arguments visible in failures, e.g. svcdirctl
    // 'find' '-c' ''.
    std::string label = "svcdirctl";
    for (const auto &a : c.args) label += " '" + a + "'";
    // Tool is run directly rather than through Run, so no cluster or namespace is added; that is
    // why {"find"} reports the missing cluster.
    run_result r = Tool(c.args, Env()).Wait();
    EXPECT_EQ(r.status, 255) << label;
    EXPECT_EQ(r.out, "") << label;
    // For "Command is required" the head is 7 + 19 + 2 = 28 characters, so with kGeneral the whole
    // stderr must be 775 bytes; for help the head is empty and both head checks pass trivially.
    std::string head = c.msg ? std::string("ERROR: ") + c.msg + "\n\n" : "";
    EXPECT_EQ(r.err.substr(0, head.size()), head) << label;
    // The exact size also proves nothing follows the usage text.
    EXPECT_EQ(r.err.size(), head.size() + c.usage) << label << "\n" << r.err;
    EXPECT_EQ(r.err.compare(head.size(), strlen(c.usage_start), c.usage_start), 0) << label << "\n" << r.err;
  }
}

namespace {

// The "find --json" array as (member names in order, values as text).
std::vector<std::vector<std::pair<std::string, std::string>>> parse_find(const std::string &text) {
  // Input that is not a JSON array yields an empty vector, so callers' size assertions fail
  // instead of indexing into nothing.
  std::vector<std::vector<std::pair<std::string, std::string>>> v;
  json_object *arr = json_tokener_parse(text.c_str());
  if (!arr || !json_object_is_type(arr, json_type_array)) {
    json_object_put(arr);
    return v;
  }
  for (size_t i = 0; i < json_object_array_length(arr); i++) {
    std::vector<std::pair<std::string, std::string>> rec;
    // Members are recorded in the order the object yields them, which is what the member-order
    // expectations compare against.
    json_object_object_foreach(json_object_array_get_idx(arr, i), k, val) {
      // Strings are kept without quotes; numbers and arrays become JSON text again, which is why
      // tags read as [ "a", "b" ] with json-c's spacing.
      rec.emplace_back(k, json_object_is_type(val, json_type_string) ? json_object_get_string(val)
                                                                     : json_object_to_json_string(val));
    }
    v.push_back(rec);
  }
  // Dropping the root frees the whole tree; the member texts were copied into std::string before
  // this.
  json_object_put(arr);
  return v;
}

}  // namespace

TEST_F(SvcdirctlTest, RegisterAndFindAsTableAndJson) {
  // Before any registration the namespace is empty and find --json must still print a valid array,
  // here of length zero.
  run_result r = Run({"find", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  json_object *empty = json_tokener_parse(r.out.c_str());
  EXPECT_TRUE(empty && json_object_is_type(empty, json_type_array) && json_object_array_length(empty) == 0)
      << "an empty namespace is an empty array: " << r.out;
  json_object_put(empty);
  EXPECT_EQ(r.out.back(), '\n');

  // Host given as bare hex here and with a 0x prefix below; both print as 16 hex digits.
  Ok({"register", "-n", "mds", "-i", "share1", "-H", "a1", "-A", "10.0.0.1", "-P", "4000", "-t", "fsname:share1",
      "-t", "fsid:00000000000000ff"});
  Ok({"register", "-n", "ls", "--id", "share1-ls", "--host", "0xa2", "--addr", "10.0.0.2", "--tag", "b", "--tag",
      "a"});
  // Every default: address of the tool's own connection, host of the host
  // id file, instance id NAME@HOST.
  Ok({"register", "-n", "ds"});

  r = Run({"find"});
  ASSERT_EQ(r.status, 0) << r.err;
  // ADDR carries :port only when a port was given; a record without tags ends after ADDR with no
  // trailing tab; tags are joined with commas in sorted order, fsid before fsname, though
  // registered the other way round.
  EXPECT_EQ(r.out,
            "# ID\tNAME\tHOST\tADDR\tTAGS\n"
            "ds@00000000000000b2\tds\t00000000000000b2\t127.0.0.1\n"
            "share1\tmds\t00000000000000a1\t10.0.0.1:4000\tfsid:00000000000000ff,fsname:share1\n"
            "share1-ls\tls\t00000000000000a2\t10.0.0.2\ta,b\n");

  r = Run({"find", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto recs = parse_find(r.out);
  ASSERT_EQ(recs.size(), 3u) << r.out;
  using members = std::vector<std::string>;
  auto names = [](const std::vector<std::pair<std::string, std::string>> &rec) {
    members m;
    for (auto &kv : rec) m.push_back(kv.first);
    return m;
  };
  // JSON leaves out port and tags when the record has none, and generation always comes last.
  EXPECT_EQ(names(recs[0]), (members{"id", "name", "host", "addr", "generation"})) << "no port, no tags";
  EXPECT_EQ(names(recs[1]), (members{"id", "name", "host", "addr", "port", "tags", "generation"}));
  EXPECT_EQ(recs[1][0].second, "share1");
  EXPECT_EQ(recs[1][2].second, "00000000000000a1");
  EXPECT_EQ(recs[1][4].second, "4000");
  EXPECT_EQ(recs[1][5].second, "[ \"fsname:share1\", \"fsid:00000000000000ff\" ]") << "tags in record order";
  // Generation is set by the store, so only its form is checked: 16 lowercase hex digits.
  EXPECT_EQ(recs[1][6].second.size(), 16u);
  EXPECT_EQ(recs[1][6].second.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(names(recs[2]), (members{"id", "name", "host", "addr", "tags", "generation"}));
  EXPECT_EQ(recs[2][4].second, "[ \"b\", \"a\" ]");

  // "?s" matches two-character names ending in s: ds and ls but not mds. Tag filters are ANDed:
  // with -t a -t c no record has a tag matching c, so nothing is listed.
  struct {
    const char *what;
    args_t filters;
    std::vector<std::string> ids;
  } cases[] = {
      {"name pattern", {"-n", "?s"}, {"ds@00000000000000b2", "share1-ls"}},
      {"host", {"-H", "a1"}, {"share1"}},
      {"one tag pattern", {"-t", "fs*"}, {"share1"}},
      {"every tag pattern must match a tag", {"-t", "a", "-t", "c"}, {}},
      {"tag patterns on different tags", {"-t", "a", "-t", "b"}, {"share1-ls"}},
      {"all filters", {"-n", "mds", "-H", "a1", "-t", "fsid:*"}, {"share1"}},
  };
  for (const auto &c : cases) {
    args_t a = {"find", "--json"};
    a.insert(a.end(), c.filters.begin(), c.filters.end());
    r = Run(a);
    ASSERT_EQ(r.status, 0) << c.what << ": " << r.err;
    std::vector<std::string> got;
    // rec[0] is the "id" member, first in every record.
    for (auto &rec : parse_find(r.out)) got.push_back(rec[0].second);
    EXPECT_EQ(got, c.ids) << c.what;
  }

  // Children of the namespace are listed with their path.
  r = Tool({"register", "-c", "devc", "-N", "tuvo/ds", "-n", "ds", "-i", "00000000000000a1", "-H", "a1", "-P",
            "30720"},
           Env())
          .Wait();
  ASSERT_EQ(r.status, 0) << r.err;
  // The tuvo/ds record is listed from namespace tuvo with ID ds/00000000000000a1; -H a1 drops
  // ds@00000000000000b2 and -n ds drops share1.
  r = Run({"find", "-n", "ds", "-H", "a1"});
  EXPECT_EQ(r.out, "# ID\tNAME\tHOST\tADDR\tTAGS\nds/00000000000000a1\tds\t00000000000000a1\t127.0.0.1:30720\n");
}

// A record stored by another writer, with line breaks, tabs and other
// control bytes in its texts and a comma in a tag: the table shows them
// escaped, one record on one line, each tag one tag. JSON escapes them.
TEST_F(SvcdirctlTest, TableEscapesWhatRecordsHold) {
  // The record is written through the discovery library on the test's own loop, because the tool
  // refuses control characters in what it stores.
  InLoop([&] {
    KvDaemon::Unuse();
    kv_.Use();
    discov *d;
    discov_create("devc", "tuvo", 1, p_, &d);
    discov_svc s;
    discov_svc_init(&s);
    s.name = qov_strdup("evil\nfake\t0000000000000001\t10.6.6.6");
    s.instance_id = qov_strdup("evil");
    s.host_id = 0xe;
    s.addr = qov_strdup("10.0.0.1\x1b[2J\\");
    // Two slots, filled by the two increments of tag_count below.
    s.tags = static_cast<char **>(qov_calloc(2, sizeof(char *)));
    s.tags[s.tag_count++] = qov_strdup("a,b");
    s.tags[s.tag_count++] = qov_strdup("c\r\x7f");
    EXPECT_EQ(discov_co_register_svc(d, &s), 0);
    discov_svc_fini(&s);
    discov_destroy(d);
    KvDaemon::Unuse();
  });
  run_result r = Run({"find"});
  ASSERT_EQ(r.status, 0) << r.err;
  // In the table, newline, tab, CR, ESC and DEL become \n, \t, \r, \x1b and \x7f, a backslash is
  // doubled, and the comma in "a,b" becomes \x2c so the comma between tags still separates exactly
  // two tags.
  EXPECT_EQ(r.out,
            "# ID\tNAME\tHOST\tADDR\tTAGS\n"
            "evil\tevil\\nfake\\t0000000000000001\\t10.6.6.6\t000000000000000e\t10.0.0.1\\x1b[2J\\\\"
            "\ta\\x2cb,c\\r\\x7f\n");
  r = Run({"find", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("\"evil\\nfake\\t"), std::string::npos) << r.out;
}

TEST_F(SvcdirctlTest, FailuresExitWithOne) {
  // With the named file gone, svcdirctl_load_host_id fails; svcdirctl_fail prints the message,
  // strerror of the negated code and errno 2.
  unlink(host_file_.c_str());
  run_result r = Run({"register", "-n", "ds"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Cannot find current host ID: No such file or directory (errno 2)\n"), std::string::npos)
      << r.err;

  // The daemon answers "ok" when it accepts the control command; the failure it then causes
  // reaches find, which prints nothing on stdout.
  ASSERT_EQ(kv_.Control("inject 4 29 1"), "ok");
  r = Run({"find"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Failed to get service map: Invalid argument (errno 22)\n");

  // add-tags reads the record before changing it, so an unknown instance fails at that lookup with
  // ENOENT.
  r = Run({"add-tags", "x", "-i", "nobody"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Failed to get service info: No such file or directory (errno 2)\n");

  ASSERT_EQ(kv_.Control("inject 6 29 1"), "ok");
  // --force does not hide a store failure; only a missing record counts as success.
  r = Run({"unregister", "-i", "a", "-f"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Failed to unregister service: Invalid argument (errno 22)\n");

  // A record too large for the store: said once, as what it is.
  args_t big = {"register", "-n", "ds", "-A", "10.0.0.1", "-H", "b2"};
  // Ten tags of 120 << 10 = 122880 bytes each make 1228800 bytes in one record, and the error must
  // appear exactly once.
  for (int i = 0; i < 10; i++) {
    big.push_back("-t");
    big.push_back(std::string(120 << 10, char('a' + i)));
  }
  r = Run(big);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Failed to register service: Message too long (errno 90)\n");
}

// A host mismatch exits 2 and keeps the record; hosts print in decimal: a1 is 161, b2 from the
// host file 178, b3 179.
TEST_F(SvcdirctlTest, UnregisterChecksTheHost) {
  struct {
    const char *what;
    bool registered;
    args_t args;
    int status;
    const char *err;
    bool still_there;
  } cases[] = {
      {"missing record", false, {"-i", "s"}, 0, "", false},
      // Settled: forced share unregistration relies on a missing record
      // being no failure.
      {"missing record, forced", false, {"-i", "s", "--force"}, 0, "", false},
      {"record of another host (host file)", true, {"-i", "s"}, 2,
       "Service is registered on host 161, expected host 178\n", true},
      {"record of another host (--host)", true, {"-i", "s", "-H", "b3"}, 2,
       "Service is registered on host 161, expected host 179\n", true},
      {"record of the given host", true, {"-i", "s", "-H", "a1"}, 0, "", false},
      {"record of another host, forced", true, {"-i", "s", "-f"}, 0, "", false},
  };
  for (const auto &c : cases) {
    if (c.registered) Ok({"register", "-n", "x", "-i", "s", "-H", "a1", "-A", "10.0.0.1"});
    args_t a = {"unregister"};
    a.insert(a.end(), c.args.begin(), c.args.end());
    run_result r = Run(a);
    EXPECT_EQ(r.status, c.status) << c.what;
    EXPECT_EQ(r.out, "") << c.what;
    EXPECT_EQ(r.err, c.err) << c.what;
    r = Run({"find"});
    // "\ns\t" matches only a row whose ID is s, after the header line.
    EXPECT_EQ(r.out.find("\ns\t") != std::string::npos, c.still_there) << c.what << "\n" << r.out;
    // Forced cleanup so every case starts without the record; its result is not checked.
    Run({"unregister", "-i", "s", "-f"});
  }
}

TEST_F(SvcdirctlTest, AddAndRemoveTags) {
  struct {
    const char *what;
    args_t reg_tags;
    args_t edit;
    const char *want;  // the tags column as find prints it
    const char *json;  // the stored order
  } cases[] = {
      {"add: merged, sorted, each once", {"-t", "c", "-t", "a"}, {"add-tags", "b", "a", "a"}, "\ta,b,c", "[ \"a\", \"b\", \"c\" ]"},
      {"add: a tag that looks like an option, after --", {"-t", "a"}, {"add-tags", "--", "-x"}, "\t-x,a",
       "[ \"-x\", \"a\" ]"},
      {"rm: every match, order kept", {"-t", "x1", "-t", "y", "-t", "x2"}, {"rm-tags", "x*"}, "\ty", "[ \"y\" ]"},
      {"rm: several patterns", {"-t", "a", "-t", "b", "-t", "c"}, {"rm-tags", "c", "a"}, "\tb", "[ \"b\" ]"},
      {"rm: all tags", {"-t", "a"}, {"rm-tags", "*"}, "", nullptr},
  };
  for (const auto &c : cases) {
    args_t reg = {"register", "-n", "x", "-i", "s", "-H", "a1", "-A", "10.0.0.1", "-P", "7"};
    reg.insert(reg.end(), c.reg_tags.begin(), c.reg_tags.end());
    Ok(reg);
    args_t edit = c.edit;
    // -i s goes right after the command word, ahead of the tags and any "--".
    edit.insert(edit.begin() + 1, {"-i", "s"});
    Ok(edit);
    run_result r = Run({"find"});
    EXPECT_EQ(r.out, std::string("# ID\tNAME\tHOST\tADDR\tTAGS\ns\tx\t00000000000000a1\t10.0.0.1:7") + c.want + "\n")
        << c.what;
    auto recs = parse_find(Run({"find", "--json"}).out);
    ASSERT_EQ(recs.size(), 1u) << c.what;
    std::string tags;
    for (auto &kv : recs[0])
      if (kv.first == "tags") tags = kv.second;
    // A record without tags has no "tags" member, so tags stays empty.
    EXPECT_EQ(tags, c.json ? c.json : "") << c.what;
    Ok({"unregister", "-i", "s", "-f"});
  }
}

namespace {

// Changes the namespace until `t` has printed `want` (a watch reads all
// records first: a change made before that read goes unseen, so the test
// keeps changing until one is seen). True when it was printed in time.
template <typename Change>
bool change_until(Tool &t, const std::string &want, Change change) {
  // At most 50 rounds, each a change followed by up to 100 ms of reading; i lets each round make a
  // distinct change.
  for (int i = 0; i < 50; i++) {
    change(i);
    if (t.ReadUntil(want, 100)) return true;
  }
  return false;
}

}  // namespace

TEST_F(SvcdirctlTest, WatchPrintsChanges) {
  Ok({"register", "-n", "x", "-i", "gone", "-H", "a1", "-A", "10.0.0.1"});
  {
    // --oneshot: the first batch of changes, then exit 0.
    Tool t({"watch", "--oneshot", "-c", "devc", "-N", "tuvo"}, Env());
    // The "# DIFF" header opens a batch; each round registers a new instance n<i>, so each round
    // is a real change.
    bool seen = change_until(t, "# DIFF\tID\tNAME\tHOST\tADDR\tTAGS\n", [&](int i) {
      Ok({"register", "-n", "x", "-i", "n" + std::to_string(i), "-H", "a1", "-A", "10.0.0.1", "-t", "t"});
    });
    ASSERT_TRUE(seen) << t.out();
    run_result r = t.Wait();
    EXPECT_EQ(r.status, 0) << r.err;
    // New records appear as UPDATED lines, with tag t in the last column.
    EXPECT_NE(r.out.find("\nUPDATED\tn"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\tx\t00000000000000a1\t10.0.0.1\tt\n"), std::string::npos) << r.out;
  }
  {
    // Without --oneshot: one batch after the other, as they happen.
    Tool t({"watch", "-c", "devc", "-N", "tuvo"}, Env());
    // Round 0 deletes the record registered before the watch began; later rounds register and
    // delete it again, since a delete made before the watch's first read is not reported.
    bool seen = change_until(t, "DELETED\tgone\tx\t00000000000000a1\t10.0.0.1\n", [&](int i) {
      if (i == 0) Ok({"unregister", "-i", "gone", "-H", "a1"});
      if (i > 0) Ok({"register", "-n", "x", "-i", "gone", "-H", "a1", "-A", "10.0.0.1"});
      if (i > 0) Ok({"unregister", "-i", "gone", "-H", "a1"});
    });
    ASSERT_TRUE(seen) << t.out();
    Ok({"register", "-n", "y", "-i", "later", "-H", "a1", "-A", "10.0.0.1"});
    // The same watch process keeps printing later batches; this one may take up to 5000 ms.
    EXPECT_TRUE(t.ReadUntil("UPDATED\tlater\ty\t00000000000000a1\t10.0.0.1\n", 5000)) << t.out();
  }
  {
    // --full --oneshot: the whole table after the first change.
    Tool t({"watch", "--full", "-o", "-c", "devc", "-N", "tuvo"}, Env());
    // With --full the first batch is printed as the whole table under "# ID" instead of a diff.
    bool seen = change_until(t, "# ID\tNAME\tHOST\tADDR\tTAGS\n", [&](int i) {
      Ok({"register", "-n", "f", "-i", "f" + std::to_string(i), "-H", "a1", "-A", "10.0.0.1"});
    });
    ASSERT_TRUE(seen) << t.out();
    run_result r = t.Wait();
    EXPECT_EQ(r.status, 0) << r.err;
    // The output must start with the table header and hold it only once.
    EXPECT_EQ(r.out.rfind("# ID", 0), 0u) << "only the table, once: " << r.out;
    EXPECT_EQ(r.out.find("# ID", 1), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\nf0\tf\t00000000000000a1\t10.0.0.1\n"), std::string::npos) << r.out;
    // "later", registered in the previous block, is listed too: the table covers the whole
    // namespace, not just the change.
    EXPECT_NE(r.out.find("\nlater\ty\t"), std::string::npos) << r.out;
  }
}

TEST_F(SvcdirctlTest, WatchEndsOnTooManyChangesOrFailure) {
  struct {
    const char *inject;
    int status;
    const char *err;
  } cases[] = {
      {"inject 5 203 1", 0, "Too many changes to display\n"},
      {"inject 5 29 1", 1, "Failed to watch service map: Invalid argument (errno 22)\n"},
  };
  for (const auto &c : cases) {
    ASSERT_EQ(kv_.Control(c.inject), "ok");
    // -o is the short form of --oneshot, as in the --full case above.
    run_result r = Run({"watch", "-o"});
    EXPECT_EQ(r.status, c.status) << c.inject;
    EXPECT_EQ(r.out, "") << c.inject;
    EXPECT_EQ(r.err, c.err) << c.inject;
  }
}
