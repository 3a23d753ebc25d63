// Simulated hosts and the mount-hook stand-ins, as root: what a host sees,
// hosts on one port reaching each other and nothing else, the stand-in
// key-value service serving every host, the hooks (bad ids, twice in a row,
// knobs, an image in use elsewhere, a failure after mounting), `down` after
// an orderly end and after the caller died, and a simulated power loss.
#include "devcluster/host/devhost.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/qov_io/testing/qov_test_tmpdir.h"

namespace {

using Args = std::vector<std::string>;

std::string ReadLocal(const std::string &path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Digits no other process on the machine has in its command line, to run
// "sleep 1000.<digits>" and find it.
std::string UniqueWord() {
  std::random_device rd;
  return std::to_string(rd() % 1000000000 + 1000000000);
}

// Processes of the machine, in any host, running "sleep <n>.<word>" (the
// programs that started them name the word too).
int CountSleeps(const std::string &word) {
  int n = 0;
  for (auto &e : std::filesystem::directory_iterator("/proc")) {
    std::string cmd = ReadLocal(e.path().string() + "/cmdline");
    if (cmd.rfind(std::string("sleep\0", 6), 0) == 0 && cmd.find("." + word) != std::string::npos) n++;
  }
  return n;
}

// Loop devices, anywhere on the machine, backed by `image`.
std::string LoopsOf(const std::string &image) {
  auto p = DevHostProcess::Start({"/usr/sbin/losetup", "-n", "-O", "NAME", "-j", image});
  p->Wait();
  return p->Output();
}

class DevHostTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(c_.Create(), 0); }

  // Runs `cmd` with sh in host `h`.
  DevHostResult Sh(const std::string &h, const std::string &cmd) { return c_.Run(h, {"sh", "-c", cmd}); }

  DevCluster c_;
  QovTmpDir dir_;
};

TEST_F(DevHostTest, HostSeesItsOwnSystem) {
  ASSERT_EQ(c_.Up("h1", 0xa1), 0);
  ASSERT_EQ(c_.Up("h2"), 0);
  std::string key = ReadLocal(c_.KeyFile());
  ASSERT_EQ(key.size(), 64u);
  struct {
    const char *host, *cmd, *want;
  } cases[] = {
      {"h1", "hostname", "h1\n"},
      {"h2", "hostname", "h2\n"},
      {"h1", "cat /etc/tarsel/host_id", "00000000000000a1\n"},
      {"h2", "cat /etc/tarsel/host_id", "0000000000000002\n"},  // its number
      {"h1", "stat -c '%a %U' /etc/tarsel/tuvo/cluster.key", "600 root\n"},
      {"h1", "cat /run/tarsel/tuvo/cluster_version", "2\n"},
      {"h1", "stat -f -c %T /run /var/log/tarsel /mnt/vdisks /dev/shm", "tmpfs\ntmpfs\ntmpfs\ntmpfs\n"},
      {"h1", "ip -4 -o addr show dev eth0 | awk '{print $4}'", "198.18.0.1/24\n"},
      {"h2", "ip -4 -o addr show dev eth0 | awk '{print $4}'", "198.18.0.2/24\n"},
      // The bridge's subnet is all there is: no way out of the harness.
      {"h1", "ip route", "198.18.0.0/24 dev eth0 proto kernel scope link src 198.18.0.1 \n"},
  };
  for (auto &t : cases) {
    DevHostResult r = Sh(t.host, t.cmd);
    EXPECT_EQ(r.status, 0) << t.host << ": " << t.cmd;
    EXPECT_EQ(r.output, t.want) << t.host << ": " << t.cmd;
  }
  // Namespaces of its own: mount, network, UTS and PID.
  for (const char *ns : {"mnt", "net", "uts", "pid"}) {
    std::string link = std::string("/proc/self/ns/") + ns, mine = std::filesystem::read_symlink(link);
    std::string h1 = Sh("h1", "readlink " + link).output, h2 = Sh("h2", "readlink " + link).output;
    EXPECT_NE(h1, mine + "\n") << ns;
    EXPECT_NE(h1, h2) << ns;
  }
  EXPECT_EQ(Sh("h1", "cat /proc/1/comm").output, "bash\n") << "its init";

  std::string got;
  ASSERT_EQ(c_.ReadFile("h1", "/etc/tarsel/tuvo/cluster.key", &got), 0);
  EXPECT_EQ(got, key);
  EXPECT_EQ(c_.Addr("h2"), "198.18.0.2");

  // /dev/shm, /run: each host its own, the machine's untouched.
  std::string word = "tuvo-devhost-test." + UniqueWord();
  ASSERT_EQ(c_.WriteFile("h1", "/dev/shm/" + word, "x"), 0);
  EXPECT_EQ(Sh("h1", "cat /dev/shm/" + word).output, "x");
  EXPECT_NE(Sh("h2", "test -e /dev/shm/" + word).status, 0);
  EXPECT_FALSE(std::filesystem::exists("/dev/shm/" + word));
  // Writes follow links inside the host: /var/run is the host's /run.
  ASSERT_EQ(c_.WriteFile("h1", "/var/run/" + word, "y\n", 0600), 0);
  EXPECT_EQ(Sh("h1", "stat -c %a /run/" + word + "; cat /run/" + word).output, "600\ny\n");
  EXPECT_FALSE(std::filesystem::exists("/run/" + word));

  // A restart keeps the address and /etc/tarsel, not /run.
  ASSERT_EQ(c_.WriteFile("h1", "/etc/tarsel/mark", "kept"), 0);
  ASSERT_EQ(c_.Down("h1"), 0);
  EXPECT_NE(Sh("h1", "true").status, 0) << "a host that is down runs nothing";
  ASSERT_EQ(c_.Up("h1"), 0);
  EXPECT_EQ(Sh("h1", "cat /etc/tarsel/mark /etc/tarsel/host_id; ls /run/tarsel/tuvo").output,
            "kept00000000000000a1\ncluster_version\n");
  EXPECT_EQ(c_.Addr("h1"), "198.18.0.1");
}

TEST_F(DevHostTest, HostsOnOnePortReachEachOther) {
  // A cluster's worth of hosts, each with a server on 0.0.0.0:30720.
  const std::vector<std::string> hosts = {"ds1", "ds2", "mds", "client"};
  std::vector<std::unique_ptr<DevHostProcess>> servers;
  for (auto &h : hosts) {
    ASSERT_EQ(c_.Up(h), 0);
    servers.push_back(c_.Exec(h, {c_.Bin("tuvo-kvstore"), "--cluster", c_.cluster(), "--listen", "0.0.0.0:30720"}));
  }
  for (auto &s : servers) ASSERT_TRUE(s->WaitOutput("listening 0.0.0.0:30720", 20000)) << s->Output();
  for (auto &from : hosts) {
    std::vector<std::pair<std::string, int>> to = {
        {"127.0.0.1", 0},  // its own server
        {"192.0.2.1", 1},  // no route: refused before a packet is sent
    };
    for (auto &h : hosts) to.push_back({c_.Addr(h), 0});
    for (auto &[addr, want] : to) {
      DevHostResult r = c_.Run(from, {"bash", "-c", "exec 3<>/dev/tcp/" + addr + "/30720"});
      EXPECT_EQ(r.status, want) << from << " -> " << addr << ": " << r.output;
      if (want) {
        EXPECT_NE(r.output.find("Network is unreachable"), std::string::npos) << r.output;
      }
    }
  }
  // Signals reach the command itself: the servers stop in order.
  for (auto &s : servers) {
    ASSERT_EQ(s->Signal(SIGTERM), 0);
    EXPECT_EQ(s->Wait(20000), 0) << s->Output();
    EXPECT_EQ(s->Signal(SIGTERM), -ESRCH);
  }
}

TEST_F(DevHostTest, KvStoreServesEveryHost) {
  ASSERT_EQ(c_.Up("kv"), 0);
  ASSERT_EQ(c_.Up("h1", 0xa1), 0);
  ASSERT_EQ(c_.StartKvStore("kv"), 0);
  ASSERT_EQ(c_.Up("h2"), 0);  // started later: configured as well
  std::string want = "kv_address = " + c_.kvstore()->address() + "\n";
  EXPECT_EQ(c_.kvstore()->address().rfind("198.18.0.1:", 0), 0u) << c_.kvstore()->address();
  for (const char *h : {"kv", "h1", "h2"}) {
    std::string conf;
    EXPECT_EQ(c_.ReadFile(h, "/etc/tarsel/cluster/devc.conf", &conf), 0) << h;
    EXPECT_EQ(conf, want) << h;
  }
  // A record made on h1 (its address and host id as the store sees them),
  // found from h2.
  std::string svcdirctl = c_.Bin("svcdirctl");
  DevHostResult r = c_.Run("h1", {svcdirctl, "register", "-c", "devc", "-n", "ds", "-P", "30720"});
  ASSERT_EQ(r.status, 0) << r.output;
  r = c_.Run("h2", {svcdirctl, "find", "-c", "devc", "-n", "ds"});
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("\tds\t00000000000000a1\t198.18.0.2:30720"), std::string::npos) << r.output;
}

// The mount hooks in host h1, reached through the link the data server uses.
class MountHookTest : public DevHostTest {
 protected:
  static constexpr const char *kId = "00000000000000a1";
  static constexpr const char *kMp = "/mnt/vdisks/tarsel/tuvo/ds/00000000000000a1";

  void SetUp() override {
    DevHostTest::SetUp();
    images_ = dir_.path("images");
    ASSERT_EQ(mkdir(images_.c_str(), 0755), 0);
    for (const char *h : {"h1", "h2"}) {
      ASSERT_EQ(c_.Up(h), 0);
      ASSERT_EQ(c_.LinkDsScripts(h), 0);
      ASSERT_EQ(c_.WriteFile(h, "/etc/tarsel/devcluster/vdisk_image_dir", images_ + "\n"), 0);
    }
    ASSERT_EQ(c_.MakeImage(Image(kId)), 0);
  }

  std::string Image(const std::string &id) { return images_ + "/" + id + ".img"; }

  // Runs hook `hook` in host `h` with `env` ("VDISK_ID=..." and the like).
  DevHostResult Hook(const std::string &h, const std::string &hook, const Args &env) {
    Args argv = {"env", "-u", "VDISK_ID", "-u", "TUVO_VDISK_IMAGE_DIR"};
    argv.insert(argv.end(), env.begin(), env.end());
    argv.push_back("/run/tarsel/tuvo/ds/scripts/" + hook);
    return c_.Run(h, argv);
  }
  DevHostResult Mount(const std::string &id, const std::string &h = "h1") {
    return Hook(h, "ds-vdisk-mount", {"VDISK_ID=" + id});
  }
  DevHostResult Umount(const std::string &id, const std::string &h = "h1") {
    return Hook(h, "ds-vdisk-umount", {"VDISK_ID=" + id});
  }
  bool Mounted(const std::string &h = "h1") { return Sh(h, std::string("mountpoint -q ") + kMp).status == 0; }

  std::string images_;
};

TEST_F(MountHookTest, BadIdsTouchNothing) {
  ASSERT_EQ(c_.MakeImage(Image("00000000000000A1")), 0);
  struct {
    const char *what;
    Args env;
  } cases[] = {
      {"unset", {}},
      {"empty", {"VDISK_ID="}},
      {"capitals", {"VDISK_ID=00000000000000A1"}},
      {"15 digits", {"VDISK_ID=0000000000000a1"}},
      {"17 digits", {"VDISK_ID=000000000000000a1"}},
      {"a path", {"VDISK_ID=../x"}},
      {"a path of 16", {"VDISK_ID=../../../../tmp/x"}},
      {"white space", {"VDISK_ID=00000000000000a1 "}},
  };
  for (auto &t : cases) {
    for (const char *hook : {"ds-vdisk-mount", "ds-vdisk-umount"}) {
      DevHostResult r = Hook("h1", hook, t.env);
      EXPECT_EQ(r.status, 2) << t.what << " " << hook << ": " << r.output;
      EXPECT_NE(r.output.find("is not 16 lower-case hexadecimal digits"), std::string::npos) << r.output;
    }
    EXPECT_EQ(Sh("h1", "ls -A /mnt/vdisks").output, "") << t.what;
  }
  EXPECT_FALSE(std::filesystem::exists(images_ + "/calls.log"));
  EXPECT_EQ(LoopsOf(Image("00000000000000A1")), "");
}

TEST_F(MountHookTest, MountAndUmountTwice) {
  ASSERT_EQ(mkdir((images_ + "/" + kId + ".journal").c_str(), 0700), 0);
  for (int round = 0; round < 2; round++) {
    DevHostResult r = Mount(kId);
    ASSERT_EQ(r.status, 0) << "round " << round << ": " << r.output;
  }
  std::string loop = LoopsOf(Image(kId));
  ASSERT_EQ(std::count(loop.begin(), loop.end(), '\n'), 1) << "one loop device: " << loop;
  loop.pop_back();
  std::string want = "1 700 " + images_ + "/" + kId + ".journal\n";
  EXPECT_EQ(Sh("h1", std::string("cd ") + kMp + " && echo $(cat .mounted) $(stat -c %a ds) $(readlink ds/journal)")
                .output,
            want);
  DevHostResult opts = Sh("h1", std::string("findmnt -n -o SOURCE,OPTIONS ") + kMp);
  EXPECT_EQ(opts.output.rfind(loop + " ", 0), 0u) << opts.output;
  EXPECT_NE(opts.output.find("nosuid"), std::string::npos) << opts.output;
  EXPECT_NE(opts.output.find("nodev"), std::string::npos) << opts.output;
  EXPECT_EQ(ReadLocal("/sys/block/" + loop.substr(5) + "/loop/autoclear"), "1\n");

  for (int round = 0; round < 2; round++) {
    DevHostResult r = Umount(kId);
    ASSERT_EQ(r.status, 0) << "round " << round << ": " << r.output;
    EXPECT_NE(Sh("h1", std::string("test -e ") + kMp).status, 0) << "mount point removed";
  }
  EXPECT_EQ(LoopsOf(Image(kId)), "");
  std::string log = std::string("mount ") + kId + " h1\n";
  log += log;
  log += std::string("umount ") + kId + " h1\n";
  log += std::string("umount ") + kId + " h1\n";
  EXPECT_EQ(ReadLocal(images_ + "/calls.log"), log);

  // $TUVO_VDISK_IMAGE_DIR wins over the host's file; without a journal
  // directory there is no link, and "ds" is still made.
  std::string other = dir_.path("other"), id = "00000000000000b2";
  ASSERT_EQ(mkdir(other.c_str(), 0755), 0);
  ASSERT_EQ(c_.MakeImage(other + "/" + id + ".img"), 0);
  ASSERT_EQ(mkdir((images_ + "/" + id + ".journal").c_str(), 0700), 0);  // not the one used
  DevHostResult r = Hook("h1", "ds-vdisk-mount", {"VDISK_ID=" + id, "TUVO_VDISK_IMAGE_DIR=" + other});
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(Sh("h1", "cd /mnt/vdisks/tarsel/tuvo/ds/" + id + " && stat -c %a ds && ls -A ds").output, "700\n");
  EXPECT_EQ(Hook("h1", "ds-vdisk-umount", {"VDISK_ID=" + id}).status, 0);
  EXPECT_EQ(LoopsOf(other + "/" + id + ".img"), "");
}

TEST_F(MountHookTest, Knobs) {
  // A failure: the status, the lines on standard error, nothing mounted.
  std::string knob = images_ + "/" + kId;
  std::ofstream(knob + ".mount.fail") << "3\nfirst line\nsecond line\nthird line\n";
  DevHostResult r = Mount(kId);
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.output, "first line\nsecond line\nthird line\n");
  EXPECT_FALSE(Mounted());
  unlink((knob + ".mount.fail").c_str());

  // A delay: the call is logged and waits before it mounts.
  std::ofstream(knob + ".mount.delay") << "3\n";
  auto slow = c_.Exec("h1", {"env", "VDISK_ID=" + std::string(kId), "/run/tarsel/tuvo/ds/scripts/ds-vdisk-mount"});
  for (int i = 0; i < 2000 && ReadLocal(images_ + "/calls.log").find("mount " + std::string(kId) + " h1\nmount") ==
                                  std::string::npos;
       i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_FALSE(Mounted()) << "mounted during the delay";
  EXPECT_EQ(slow->Wait(), 0) << slow->Output();
  EXPECT_TRUE(Mounted());

  // An unmount that fails leaves the vDisk mounted.
  std::ofstream(knob + ".umount.fail") << "1\n";
  EXPECT_EQ(Umount(kId).status, 1);
  EXPECT_TRUE(Mounted());
  unlink((knob + ".umount.fail").c_str());
  EXPECT_EQ(Umount(kId).status, 0);
  EXPECT_FALSE(Mounted());
}

// A mount made half-way (mounted, no marker) is taken as it is: no second
// loop device on the image; and it is unmounted without the marker.
TEST_F(MountHookTest, HalfMadeMountIsTakenAsItIs) {
  ASSERT_EQ(Sh("h1", std::string("mkdir -p ") + kMp + " && mount -o loop " + Image(kId) + " " + kMp).status, 0);
  DevHostResult r = Mount(kId);
  ASSERT_EQ(r.status, 0) << r.output;
  std::string loops = LoopsOf(Image(kId));
  EXPECT_EQ(std::count(loops.begin(), loops.end(), '\n'), 1) << loops;
  EXPECT_EQ(Sh("h1", std::string("cat ") + kMp + "/.mounted && rm " + kMp + "/.mounted").output, "1");
  r = Umount(kId);
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_FALSE(Mounted());
  EXPECT_EQ(LoopsOf(Image(kId)), "");
}

TEST_F(MountHookTest, ImageInUseOnAnotherHostIsRefused) {
  ASSERT_EQ(Mount(kId, "h1").status, 0);
  DevHostResult r = Mount(kId, "h2");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.output.find("is in use by /dev/loop"), std::string::npos) << r.output;
  EXPECT_FALSE(Mounted("h2"));
  EXPECT_TRUE(Mounted("h1"));
  // Moved: unmounted on h1, then mounted on h2.
  ASSERT_EQ(Umount(kId, "h1").status, 0);
  r = Mount(kId, "h2");
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(Mounted("h2"));
  ASSERT_EQ(Umount(kId, "h2").status, 0);

  // Both hosts at once: one of them has it.
  Args mount = {"env", "VDISK_ID=" + std::string(kId), "/run/tarsel/tuvo/ds/scripts/ds-vdisk-mount"};
  auto m1 = c_.Exec("h1", mount), m2 = c_.Exec("h2", mount);
  int s1 = m1->Wait(), s2 = m2->Wait();
  EXPECT_EQ((s1 == 0) + (s2 == 0), 1) << m1->Output() << m2->Output();
  EXPECT_EQ(Mounted("h1") + Mounted("h2"), 1);
  std::string loops = LoopsOf(Image(kId));
  EXPECT_EQ(std::count(loops.begin(), loops.end(), '\n'), 1) << loops;
}

TEST_F(MountHookTest, FailureAfterMountingUnmounts) {
  // "ds" is a plain file in the image: the directory cannot be made.
  std::string tree = dir_.path("tree");
  ASSERT_EQ(mkdir(tree.c_str(), 0755), 0);
  std::ofstream(tree + "/ds") << "not a directory";
  ASSERT_EQ(c_.MakeImage(Image(kId), tree), 0);
  DevHostResult r = Mount(kId);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.output.find("cannot make " + std::string(kMp) + "/ds"), std::string::npos) << r.output;
  EXPECT_FALSE(Mounted());
  EXPECT_NE(Sh("h1", std::string("test -e ") + kMp).status, 0);
  EXPECT_EQ(LoopsOf(Image(kId)), "");
}

// `down` ends everything of a host: a command still running, a process
// that left its session, a mounted image and its loop device.
TEST_F(MountHookTest, DownLeavesNothing) {
  std::string word = UniqueWord();
  ASSERT_EQ(Mount(kId).status, 0);
  auto running = c_.Exec("h1", {"sleep", "1000." + word});
  ASSERT_EQ(Sh("h1", "setsid sleep 2000." + word + " </dev/null >/dev/null 2>&1 &").status, 0);
  for (int i = 0; i < 1000 && CountSleeps(word) < 2; i++) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(CountSleeps(word), 2);
  ASSERT_NE(LoopsOf(Image(kId)), "");

  ASSERT_EQ(c_.Down("h1"), 0);
  EXPECT_EQ(CountSleeps(word), 0);
  EXPECT_EQ(running->Wait(5000), 128 + SIGKILL);
  EXPECT_EQ(LoopsOf(Image(kId)), "");
  EXPECT_EQ(c_.Down("h1"), 0) << "a host that is down";

  // Up again: a fresh /mnt/vdisks, and the vDisk mounts again.
  ASSERT_EQ(c_.Up("h1"), 0);
  EXPECT_EQ(Sh("h1", "ls -A /mnt/vdisks").output, "");
  ASSERT_EQ(c_.LinkDsScripts("h1"), 0);
  EXPECT_EQ(Mount(kId).status, 0);
}

// A caller that dies leaves its cluster behind: a later `down` from the
// state directory ends it, and so does the guard of a caller that held the
// owner lock, by itself.
TEST_F(MountHookTest, DownAfterTheCallerDied) {
  for (bool guard : {false, true}) {
    std::string word = UniqueWord(), devhost = c_.Bin("tuvo-devhost");
    std::string image = dir_.path("dead.img");
    ASSERT_EQ(c_.MakeImage(image), 0);
    // The caller: a cluster, a host with a mounted image and a process
    // that left its session; then it is killed.
    std::string script =
        "set -e; D=" + devhost + "; S=$($D init); echo $S; " +
        (guard ? "exec 9>$S/owner; flock 9; $D --state $S guard 9>&-; " : "") +
        "$D --state $S up h1 9>&-; "
        "$D --state $S exec h1 -- sh -c 'mkdir /mnt/vdisks/x && mount -o loop " +
        image + " /mnt/vdisks/x' 9>&-; " + "$D --state $S exec h1 -- sh -c 'setsid sleep 1000." + word +
        " </dev/null >/dev/null 2>&1 &' 9>&-; " + "kill -9 $$";
    auto caller = DevHostProcess::Start({"/bin/bash", "-c", script});
    ASSERT_EQ(caller->Wait(30000), 128 + SIGKILL) << caller->Output();
    std::string state = caller->Output();
    state = state.substr(0, state.find('\n'));
    ASSERT_EQ(state.rfind("/tmp/tuvo-devhost.", 0), 0u) << state;
    if (guard) {
      for (int i = 0; i < 3000 && std::filesystem::exists(state); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } else {
      for (int i = 0; i < 1000 && CountSleeps(word) < 1; i++) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      EXPECT_EQ(CountSleeps(word), 1);
      EXPECT_NE(LoopsOf(image), "");
      auto down = DevHostProcess::Start({devhost, "--state", state, "down"});
      EXPECT_EQ(down->Wait(), 0) << down->Output();
    }
    EXPECT_FALSE(std::filesystem::exists(state)) << "guard " << guard;
    EXPECT_EQ(CountSleeps(word), 0) << "guard " << guard;
    EXPECT_EQ(LoopsOf(image), "") << "guard " << guard;
  }
}

// Power loss on a vDisk: after FS_IOC_SHUTDOWN without a log flush and a
// new mount, what was synced is there and what was not is gone.
TEST_F(DevHostTest, PowerLossKeepsSyncedDataOnly) {
  std::string image = dir_.path("p.img");
  ASSERT_EQ(c_.MakeImage(image), 0);
  ASSERT_EQ(c_.Up("h1"), 0);
  // No periodic commit (commit=600) can save the unsynced file by chance.
  std::string mount = "mkdir -p /mnt/vdisks/p && mount -o loop,commit=600 " + image + " /mnt/vdisks/p";
  // a: synced, then appended to; b: never synced.
  DevHostResult r =
      Sh("h1", mount + " && cd /mnt/vdisks/p && printf synced >a && sync a && printf more >>a && printf unsynced >b");
  ASSERT_EQ(r.status, 0) << r.output;
  int rc = c_.PowerLoss("h1", "/mnt/vdisks/p");
  if (rc == -EOPNOTSUPP) GTEST_SKIP() << "this kernel cannot shut an ext4 file system down (FS_IOC_SHUTDOWN)";
  ASSERT_EQ(rc, 0);
  EXPECT_NE(Sh("h1", "printf x >/mnt/vdisks/p/c").status, 0) << "the file system still takes writes";
  ASSERT_EQ(Sh("h1", "umount /mnt/vdisks/p").status, 0);
  r = Sh("h1", mount + " && cd /mnt/vdisks/p && cat a && ls");
  EXPECT_EQ(r.output, "synceda\nlost+found\n");
  EXPECT_EQ(Sh("h1", "umount /mnt/vdisks/p").status, 0);
  EXPECT_EQ(LoopsOf(image), "");
}

TEST(DevHostRun, RunsOnceInAClusterOfItsOwn) {
  DevCluster c;  // only for the path of the program
  auto p = DevHostProcess::Start(
      {c.Bin("tuvo-devhost"), "run", "h1", "--", "sh", "-c", "hostname; cat /proc/1/comm; exit 7"});
  EXPECT_EQ(p->Wait(), 7);
  EXPECT_EQ(p->Output(), "h1\nbash\n");
}

}  // namespace
