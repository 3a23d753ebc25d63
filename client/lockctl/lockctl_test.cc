// tarsel-tuvo-lockctl: its command line, and the program end to end in a
// devcluster host against the real tarsel-tuvo-ls, with a scripted
// metadata server serving the share (and a scripted lock server for
// replies the real one never gives).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>

#include "client/lockctl/cli.h"
#include "client/ls_client_ops.h"
#include "client/testing/fake_mds.h"
#include "client/testing/ls_client_test_env.h"
#include "client/tuvo_client.h"

// The test's environment, passed unchanged to the spawned tool.
extern char **environ;

namespace {

// One row of the parse table; error is compared only when want is LOCKCTL_PARSE_ERROR.
struct ParseCase {
  const char *what;
  std::vector<const char *> argv;  // after the program name
  lockctl_parse want;
  const char *error;  // when want is ERROR
};

lockctl_parse Parse(std::vector<const char *> words, lockctl_args *a, std::string *error) {
  // argv[0] is the program name and the vector ends with a null pointer, as getopt_long expects;
  // argc counts the words without that null.
  std::vector<char *> argv = {const_cast<char *>("tarsel-tuvo-lockctl")};
  for (const char *w : words) argv.push_back(const_cast<char *>(w));
  argv.push_back(nullptr);
  return parse_args(int(argv.size() - 1), argv.data(), a, error);
}

TEST(LockctlCliTest, CommandLinesAsOneTable) {
  const ParseCase cases[] = {
      {"search", {"search-locks", "-c", "devc", "-f", "s1"}, LOCKCTL_PARSE_OK, ""},
      {"remove", {"remove-brlock", "-c", "devc", "-f", "s1", "-l", "0x1f"}, LOCKCTL_PARSE_OK, ""},
      {"no command", {}, LOCKCTL_PARSE_ERROR, "Command is required"},
      {"unknown command", {"list"}, LOCKCTL_PARSE_ERROR, "Unknown command: list"},
      {"second positional", {"search-locks", "x"}, LOCKCTL_PARSE_ERROR,
       "Command \"search-locks\" does not take any positional arguments"},
      {"option before the command", {"-c", "devc", "search-locks"}, LOCKCTL_PARSE_ERROR, "Unexpected option: -c"},
      {"-e given to search-locks", {"search-locks", "-c", "d", "-f", "s", "-e", "1"}, LOCKCTL_PARSE_ERROR,
       "Unexpected option: -e"},
      {"-p given to remove-brlock", {"remove-brlock", "--file-path", "/a"}, LOCKCTL_PARSE_ERROR,
       "Unexpected option: --file-path"},
      {"unknown option", {"search-locks", "--bogus"}, LOCKCTL_PARSE_ERROR, "Unexpected option: --bogus"},
      {"option in a cluster of letters", {"search-locks", "-hx"}, LOCKCTL_PARSE_HELP, ""},
      {"missing argument", {"search-locks", "-c"}, LOCKCTL_PARSE_ERROR, "Argument expected after -c"},
      {"no cluster", {"search-locks", "-f", "s"}, LOCKCTL_PARSE_ERROR, "Cluster name (-c,--cluster-name) is required"},
      {"no share", {"search-locks", "-c", "d"}, LOCKCTL_PARSE_ERROR, "Share name (-f,--share-name) is required"},
      {"file id and path", {"search-locks", "-c", "d", "-f", "s", "-i", "5", "-p", "/a"}, LOCKCTL_PARSE_ERROR,
       "Cannot specify both file ID (-i) and file path (-p)"},
      {"lock id 0 is none", {"remove-brlock", "-c", "d", "-f", "s", "-l", "0"}, LOCKCTL_PARSE_ERROR,
       "Lock ID (-l,--lock-id) is required"},
      {"batch 0", {"search-locks", "-b", "0"}, LOCKCTL_PARSE_ERROR, "Invalid batch-size: 0"},
      {"batch not a number", {"search-locks", "-b", "x"}, LOCKCTL_PARSE_ERROR, "Invalid batch-size: x"},
      {"epoch not hex", {"remove-brlock", "-e", "zz"}, LOCKCTL_PARSE_ERROR, "Invalid ls-epoch: zz"},
      {"file id not hex", {"search-locks", "-i", "q"}, LOCKCTL_PARSE_ERROR, "Invalid file-id: q"},
      {"lock id not hex", {"remove-brlock", "--lock-id", "g1"}, LOCKCTL_PARSE_ERROR, "Invalid lock-id: g1"},
      {"semantics", {"remove-brlock", "-s", "nfs"}, LOCKCTL_PARSE_ERROR,
       "Invalid semantics: nfs (must be posix or windows)"},
      {"help before the command", {"-h"}, LOCKCTL_PARSE_HELP, ""},
      {"help of a command", {"remove-brlock", "--help"}, LOCKCTL_PARSE_HELP, ""},
  };
  // Each row starts from a fresh lockctl_args and error string; the row's name is printed with any
  // mismatch.
  for (const ParseCase &k : cases) {
    lockctl_args a;
    std::string error;
    EXPECT_EQ(Parse(k.argv, &a, &error), k.want) << k.what << ": " << error;
    if (k.want == LOCKCTL_PARSE_ERROR) {
      EXPECT_EQ(error, k.error) << k.what;
    }
  }
  // Values as scanf reads them: blanks, "0x", trailing characters.
  lockctl_args a;
  std::string error;
  // " 0x1Fzz" still yields 0x1f: scanf skips the blank, takes the 0x prefix and stops at the z.
  ASSERT_EQ(Parse({"remove-brlock", "-c", "d", "-f", "s", "-l", " 0x1Fzz", "-e", "0xab", "-s", "posix"}, &a, &error),
            LOCKCTL_PARSE_OK)
      << error;
  EXPECT_EQ(a.cmd, LOCKCTL_CMD_REMOVE_BRLOCK);
  EXPECT_EQ(a.lock_id, 0x1fu);
  EXPECT_EQ(a.ls_epoch, 0xabu);
  EXPECT_EQ(a.semantics, 1u);
  // Reuses a: parse_args resets it first, so semantics falls back to 2 even though the previous
  // parse set 1; "--cluster-name=d" and the attached "-fs" show both ways of joining a value.
  ASSERT_EQ(Parse({"search-locks", "--cluster-name=d", "-fs", "-b", "55", "-i", "A0"}, &a, &error), LOCKCTL_PARSE_OK);
  EXPECT_EQ(a.cluster, "d");
  EXPECT_EQ(a.share, "s");
  EXPECT_EQ(a.batch, 55u);
  // -i is hex, so "A0" is 0xa0.
  EXPECT_EQ(a.file_id, 0xa0u);
  EXPECT_EQ(a.semantics, 2u);
}

// Captures print_usage output through an in-memory stream; the program tests compare the tool's
// output with this text.
std::string Usage(lockctl_cmd cmd) {
  char *buf = nullptr;
  size_t len = 0;
  FILE *f = open_memstream(&buf, &len);
  print_usage(f, cmd);
  fclose(f);
  std::string s(buf, len);
  free(buf);
  return s;
}

TEST(LockctlCliTest, UsageTexts) {
  EXPECT_EQ(Usage(LOCKCTL_CMD_SEARCH_LOCKS),
            "Usage: tarsel-tuvo-lockctl search-locks [OPTIONS]\n\n"
            "Search for locks on the lock server.\n\n"
            "Options:\n"
            "  -c,--cluster-name NAME      Cluster name\n"
            "  -f,--share-name NAME        Share name\n"
            "  -i,--file-id FID            Filter by file ID (hex)\n"
            "  -p,--file-path PATH         Filter by file path\n"
            "  -b,--batch-size N           Batch size for results (default: 10)\n"
            "  -h,--help                   Show this help message\n");
  // remove-brlock's letters are cfelsh, so the file-id row must be absent.
  std::string remove = Usage(LOCKCTL_CMD_REMOVE_BRLOCK);
  EXPECT_NE(remove.find("Remove a specific byte-range lock.\n"), std::string::npos);
  EXPECT_NE(remove.find("  -s,--semantics TYPE         Lock semantics (posix|windows, default: windows)\n"),
            std::string::npos);
  EXPECT_EQ(remove.find("--file-id"), std::string::npos);
  std::string general = Usage(LOCKCTL_CMD_NONE);
  EXPECT_NE(general.find("  search-locks             Search for locks on the lock server\n"), std::string::npos);
  EXPECT_NE(general.find("  -h, --help               Show this help message\n"), std::string::npos);
}

// The program run here with its standard output and error apart.
struct ToolRun {
  // Stays -1 unless the child was spawned and exited normally.
  int status = -1;
  std::string out, err;
};

// Reads until end of file or an error, then closes fd.
std::string ReadAll(int fd) {
  std::string s;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) s.append(buf, size_t(n));
  close(fd);
  return s;
}

ToolRun RunHere(const std::string &bin, std::vector<std::string> args) {
  int out[2], err[2];
  ToolRun r;
  // O_CLOEXEC keeps the pipe ends out of the child; only the dup2 copies on descriptors 1 and 2
  // survive the exec.
  if (pipe2(out, O_CLOEXEC) < 0 || pipe2(err, O_CLOEXEC) < 0) return r;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  // The binary path becomes argv[0].
  args.insert(args.begin(), bin);
  std::vector<char *> argv;
  for (auto &a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  int rc = posix_spawn(&pid, bin.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // The parent's write ends must be closed before reading, or the reads never see end of file.
  close(out[1]);
  close(err[1]);
  r.out = ReadAll(out[0]);
  r.err = ReadAll(err[0]);
  int st = 0;
  // WEXITSTATUS is taken only for a normal exit; a signal leaves status at -1.
  if (rc == 0 && waitpid(pid, &st, 0) == pid && WIFEXITED(st)) r.status = WEXITSTATUS(st);
  return r;
}

const char *kTool = TUVO_BIN_DIR "/tarsel-tuvo-lockctl";

// Both a parse error and a plain --help exit with 255 and print the usage on standard output; only
// the error adds "ERROR: message" and a blank line on standard error.
TEST(LockctlProgramTest, CommandLineErrorsPrintTheUsageAndExit255) {
  ToolRun r = RunHere(kTool, {"search-locks", "-c", "devc"});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err, "ERROR: Share name (-f,--share-name) is required\n\n");
  EXPECT_EQ(r.out, Usage(LOCKCTL_CMD_SEARCH_LOCKS));
  r = RunHere(kTool, {"--help"});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, Usage(LOCKCTL_CMD_NONE));
}

// The tool in host ls1: the share "share1" (file system 0x5f5) served by a
// scripted metadata server on the host's loopback, its lock server the
// real one.
class LockctlToolTest : public LsClusterTest {
 protected:
  // The file-system id the scripted metadata server reports for share1; the tool must resolve the
  // share to it.
  static constexpr uint64_t kFs = 0x5f5;

  void SetUp() override {
    LsClusterTest::SetUp();
    if (HasFatalFailure()) return;
    FakeMds::options o;
    o.share = "share1";
    o.fs_id = kFs;
    mds_ = std::make_unique<FakeMds>(o);
    // Started inside the host's network namespace so the tool running in that host can reach it.
    ASSERT_EQ(ls_run_in_netns(netns_pid_, [&] { return mds_->Start(); }), 0);
    // fs_info.fs_id is what resolve_fs_id returns, so it is set to kFs to match the lock server
    // started with the same id.
    mds_->Set([](FakeMds::content &c) { c.fs_info.fs_id = kFs; });
    ASSERT_EQ(mds_->Register(), 0);
  }
  void TearDown() override {
    // mds_ is null when SetUp returned early on a fatal failure.
    if (mds_) mds_->Stop();
    LsClusterTest::TearDown();
  }

  // Runs the tool binary inside host kHost; the tests look in output for messages the tool writes
  // to standard error, such as "Lock not found", so it carries both streams.
  DevHostResult Tool(std::vector<std::string> args) {
    args.insert(args.begin(), c_.Bin("tarsel-tuvo-lockctl"));
    return c_.Run(kHost, args);
  }

  // Takes `n` Windows locks of owner host "host-a" on `file`.
  void TakeLocks(ls_client *lc, uint64_t file, int n) {
    ls_lock_owner a = LsOwner("host-a");
    for (int i = 0; i < n; i++) {
      // Lock i covers bytes i*16 to i*16+7, so the ranges never overlap; even i take write locks,
      // odd i read locks. Example: i = 3 is a read lock at 48, length 8.
      ls_lock_range r = LsRange(file, uint64_t(i) * 16, 8, i % 2 ? LS_LOCK_READ : LS_LOCK_WRITE);
      uint32_t st = 99;
      // st starts at 99 so the check below fails if the call leaves it untouched.
      ASSERT_EQ(ls_brlock_take(lc, kFs, &a, &r, 0, nullptr, &st), 0);
      ASSERT_EQ(st, LS_STATUS_OK);
    }
  }

  std::unique_ptr<FakeMds> mds_;
};

// Counts the lines that contain part anywhere; used to count table rows and headers.
size_t Lines(const std::string &text, const std::string &part) {
  size_t n = 0;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) n += l.find(part) != std::string::npos;
  return n;
}

TEST_F(LockctlToolTest, ListsEveryLockPageByPageAndRemovesOne) {
  StartLs("share1", kFs);
  ls_client *lc = NewClient();
  ASSERT_TRUE(WaitResolved(lc, kFs));
  // An empty share: no header, the total 0.
  DevHostResult r = Tool({"search-locks", "-c", "devc", "-f", "share1"});
  // An empty share prints no header, only the total line.
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output, "\nTotal: Found 0 lock(s)\n");

  // 120 locks with -b 50 take three batches when the server fills each (50, 50, 20), which
  // exercises the cookie hand-off between them.
  TakeLocks(lc, 0x77, 120);
  r = Tool({"search-locks", "-c", "devc", "-f", "share1", "-b", "50"});
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output.rfind("=== Windows Byte-Range Locks ===\nLock ID            LS Epoch   File ID ", 0), 0u)
      << r.output;
  // The header appears once although several batches arrive.
  EXPECT_EQ(Lines(r.output, "=== Windows Byte-Range Locks ==="), 1u);
  EXPECT_EQ(Lines(r.output, " 0x0000000000000077 "), 120u);
  EXPECT_EQ(Lines(r.output, "198.18.0.7:445"), 120u);
  EXPECT_EQ(Lines(r.output, " host-a"), 120u);
  EXPECT_NE(r.output.find("\n\nTotal: Found 120 lock(s)\n"), std::string::npos);

  // One row: "0x<lock id> 0x<epoch> ..." and the times as local time.
  std::istringstream in(r.output);
  std::string line;
  // The third line is the first data row, after the title and the column header.
  for (int i = 0; i < 3; i++) std::getline(in, line);
  unsigned long lock_id = 0;
  unsigned epoch = 0;
  ASSERT_EQ(sscanf(line.c_str(), "0x%lx 0x%x", &lock_id, &epoch), 2) << line;
  int y, mo, d, h, mi, s, us;
  // Offset 101 is where the Acquired column starts: the columns before it are 18, 10, 18, 18, 18,
  // 6 and 6 wide, each followed by one space.
  EXPECT_EQ(sscanf(line.c_str() + 101, "%4d-%2d-%2d %2d:%2d:%2d.%6d", &y, &mo, &d, &h, &mi, &s, &us), 7) << line;
  char id[20], ep[12];
  // Reformatted with the tool's own widths so the removal is given the exact id and epoch text the
  // search printed.
  snprintf(id, sizeof id, "0x%016lx", lock_id);
  snprintf(ep, sizeof ep, "0x%08x", epoch);

  r = Tool({"remove-brlock", "-c", "devc", "-f", "share1", "-l", id, "-e", ep});
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output, std::string("Successfully removed lock ID ") + id + " (epoch " + ep + ")\n");
  // A second removal of the same lock gets LS_STATUS_NOT_FOUND and exit status 1.
  r = Tool({"remove-brlock", "-c", "devc", "-f", "share1", "-l", id, "-e", ep});
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_EQ(r.output, std::string("Lock not found: ID ") + id + " (epoch " + ep + ")\n");
  // POSIX removal: the server refuses it.
  r = Tool({"remove-brlock", "-c", "devc", "-f", "share1", "-l", "0x1", "-s", "posix"});
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_NE(r.output.find("Failed to remove byte-range lock: 1 ("), std::string::npos) << r.output;

  // With batch 55 the remaining 119 locks span three batches of at most 55.
  r = Tool({"search-locks", "-c", "devc", "-f", "share1", "-b", "55"});
  EXPECT_NE(r.output.find("Total: Found 119 lock(s)"), std::string::npos) << r.output;
}

TEST_F(LockctlToolTest, FiltersByFileIdOrPath) {
  StartLs("share1", kFs);
  ls_client *lc = NewClient();
  ASSERT_TRUE(WaitResolved(lc, kFs));
  // The scripted server names a file after its name.
  uint64_t file = FakeMds::HandleOf("docs", MDS_TYPE_REG).ino, other = 0x31;
  // Three locks on the docs file and two on file 0x31; each filter must find only its own.
  TakeLocks(lc, file, 3);
  TakeLocks(lc, other, 2);
  DevHostResult r = Tool({"search-locks", "-c", "devc", "-f", "share1", "-p", "docs"});
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("Total: Found 3 lock(s)"), std::string::npos) << r.output;
  // -i takes hex, so "31" names 0x31, the other file.
  r = Tool({"search-locks", "-c", "devc", "-f", "share1", "-i", "31"});
  EXPECT_NE(r.output.find("Total: Found 2 lock(s)"), std::string::npos) << r.output;
}

// A batch that says more follow without a cookie (or without entries)
// would make the tool ask again from the first lock forever.
TEST_F(LockctlToolTest, BatchThatCannotBeContinuedEndsTheSearch) {
  // A scripted lock server in place of the real one, so replies the real server never sends can be
  // returned.
  FakeLs *f = StartFake(kFs);
  ls_ctrl_search_entry e{};
  e.lock_id = 7;
  e.file_id = 5;
  // Type 2 prints as WRITE; the owner host is left null, which prints as N/A and is what the N/A
  // count below relies on.
  e.type = 2;
  struct Case {
    const char *what;
    fake_ls_bytes reply;
    size_t rows;
  };
  // The first reply carries one row and no cookie, the second a 48-byte cookie but no rows; both
  // claim more batches follow.
  const Case cases[] = {
      {"more without a cookie", fake_ls_search_reply({{e, ""}}, true, ""), 1},
      {"more without entries", fake_ls_search_reply({}, true, std::string(48, 'c')), 0},
  };
  for (const Case &k : cases) {
    f->SetHandler(CTRL_SEARCH_BRLOCKS_REQ, [&](const fake_ls_bytes &) -> std::optional<fake_ls_bytes> {
      return k.reply;
    });
    // Counting requests before and after shows the tool sent exactly one and did not ask again.
    size_t before = f->Count(CTRL_SEARCH_BRLOCKS_REQ);
    DevHostResult r = Tool({"search-locks", "-c", "devc", "-f", "share1"});
    EXPECT_EQ(r.status, 1) << k.what << "\n" << r.output;
    // The EPROTO set by search_callback, printed as its positive value with its text.
    EXPECT_NE(r.output.find("Search failed with error: 71 (Protocol error)"), std::string::npos) << r.output;
    EXPECT_EQ(Lines(r.output, "0x0000000000000007 "), k.rows) << k.what;
    EXPECT_EQ(Lines(r.output, "N/A"), k.rows) << k.what;
    // No Total line, since the callback's error makes cmd_search_locks exit with 1.
    EXPECT_EQ(r.output.find("Total:"), std::string::npos) << k.what;
    EXPECT_EQ(f->Count(CTRL_SEARCH_BRLOCKS_REQ), before + 1) << k.what;
  }
  // Status 10 from the server: the callback's error.
  f->SetHandler(CTRL_SEARCH_BRLOCKS_REQ, [](const fake_ls_bytes &) -> std::optional<fake_ls_bytes> {
    // A failed status in the reply reaches search_callback as an error, which the tool prints as
    // EIO.
    return fake_ls_search_reply({}, false, "", LS_STATUS_FAILED);
  });
  DevHostResult r = Tool({"search-locks", "-c", "devc", "-f", "share1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.output.find("Search failed with error: 5 (Input/output error)"), std::string::npos) << r.output;
  // Another status of a removal.
  f->SetHandler(LS_CTRL_REMOVE_BRLOCK_REQ, [](const fake_ls_bytes &) -> std::optional<fake_ls_bytes> {
    return fake_ls_status_reply(LS_STATUS_FAILED);
  });
  // A status other than OK or NOT_FOUND prints its number and exits with 1.
  r = Tool({"remove-brlock", "-c", "devc", "-f", "share1", "-l", "5"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.output, "Remove operation failed with status: 10\n");
}

}  // namespace
