// Benchmarks that run in a simulated host (devcluster/host/devhost.h): the
// binary starts outside, makes its cluster and host, and runs itself in the
// host with the same arguments and `env`=1 set, which tells the second run
// that it is the inner one.
#pragma once

#include <stdint.h>
#include <stdio.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "devcluster/host/devhost.h"

// Runs this binary in `host` of `c` with argv[1..] and `env`=1; prints its
// output and returns its exit status.
inline int bench_run_self_in_host(DevCluster &c, const char *host, const char *env, int argc, char **argv) {
  std::vector<std::string> args = {"env", std::string(env) + "=1",
                                   std::filesystem::read_symlink("/proc/self/exe").string()};
  for (int i = 1; i < argc; i++) args.push_back(argv[i]);
  DevHostResult r = c.Run(host, args);
  fputs(r.output.c_str(), stdout);
  return r.status;
}

// A vDisk or host id as the 16 hexadecimal digits of its names.
inline std::string bench_hex(uint64_t v) {
  char b[17];
  snprintf(b, sizeof b, "%016lx", (unsigned long)v);
  return b;
}

// In the host: starts this build's tarsel-tuvo-ds with an empty
// configuration file on port 30720 as host `host_id` into *out, and waits
// for its start. False, with "<bench>: <what> did not start:" and its
// output on stderr, when it did not start.
inline bool bench_start_data_server(uint64_t host_id, const char *bench, const char *what,
                                    std::unique_ptr<DevHostProcess> *out) {
  std::ofstream("/etc/tarsel/tuvo/ds.config") << "# bench\n";
  DevCluster c;  // the path of this build's programs
  *out = DevHostProcess::Start({c.Bin("tarsel-tuvo-ds"), "--config", "/etc/tarsel/tuvo/ds.config", "--host-id",
                                bench_hex(host_id), "--listen", "0.0.0.0:30720", "--cluster-version-file",
                                "/run/tarsel/tuvo/cluster_version"});
  if (!*out || !(*out)->WaitOutput("tarsel-tuvo-ds started", 30000)) {
    fprintf(stderr, "%s: %s did not start:\n%s\n", bench, what, *out ? (*out)->Output().c_str() : "");
    return false;
  }
  return true;
}

// Makes `dir`/tree, the contents of a data vDisk image that is neither
// pre-heated nor recovered while the benchmark runs, and returns its path.
inline std::string bench_vdisk_tree(const std::filesystem::path &dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir / "tree/ds/control", ec);
  std::ofstream(dir / "tree/ds/control/preheated");
  std::ofstream(dir / "tree/ds/control/replicated");
  return (dir / "tree").string();
}

// Runs this binary in `host` of a fresh cluster whose data server takes its
// vDisk images from "<tmp>/<name>.<pid>/images" (the host's
// "/etc/tarsel/devcluster/vdisk_image_dir"); `make_images(c, images, tree)`
// makes them there, from the tree of bench_vdisk_tree, and says whether it
// did. The host goes down before the directory goes. The inner run's
// status, or 1 when a step failed.
template <typename F>
int bench_run_self_in_ds_host(const char *name, const char *host, const char *env, int argc, char **argv,
                              F make_images) {
  DevCluster c;
  if (c.Create() < 0 || c.Up(host) < 0 || c.LinkDsScripts(host) < 0) return 1;
  std::error_code ec;
  std::filesystem::path tmp =
      std::filesystem::temp_directory_path() / (std::string(name) + "." + std::to_string(getpid()));
  const std::filesystem::path images = tmp / "images";
  std::filesystem::create_directories(images, ec);
  const std::string tree = bench_vdisk_tree(tmp);
  int status = 1;
  if (c.WriteFile(host, "/etc/tarsel/devcluster/vdisk_image_dir", images.string() + "\n") == 0 &&
      make_images(c, images, tree)) {
    status = bench_run_self_in_host(c, host, env, argc, argv);
  }
  c.Down(host);  // before the image goes
  std::filesystem::remove_all(tmp, ec);
  return status;
}
