// Benchmarks that run in a simulated host (devcluster/host/devhost.h): the
// binary starts outside, makes its cluster and host, and runs itself in the
// host with the same arguments and `env`=1 set, which tells the second run
// that it is the inner one.
#pragma once

#include <stdio.h>

#include <filesystem>
#include <fstream>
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

// Makes `dir`/tree, the contents of a data vDisk image that is neither
// pre-heated nor recovered while the benchmark runs, and returns its path.
inline std::string bench_vdisk_tree(const std::filesystem::path &dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir / "tree/ds/control", ec);
  std::ofstream(dir / "tree/ds/control/preheated");
  std::ofstream(dir / "tree/ds/control/replicated");
  return (dir / "tree").string();
}
