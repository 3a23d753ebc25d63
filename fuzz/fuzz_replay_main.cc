// The main of a fuzz target built without libFuzzer: runs inputs through
// the target, in the test suite's sanitizer build.
//
//   fuzz_NAME PATH...        every regular file of each directory (in name
//                            order), and each file given, once
//   fuzz_NAME --seeds DIR    writes the target's seeds into DIR
// FUZZ_TIME=1 in the environment prints each input's time.
//
// Exits 0 when every input went through; a broken property aborts, like a
// crash (the test fails with the input's name on standard error).
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/fuzz_target.h"

extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int *argc, char ***argv);

namespace {

bool read_file(const std::string &path, std::string *out) {
  FILE *f = fopen(path.c_str(), "rb");
  if (!f) return false;
  char buf[65536];
  size_t n;
  out->clear();
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out->append(buf, n);
  bool ok = !ferror(f);
  fclose(f);
  return ok;
}

bool write_file(const std::string &path, const std::string &bytes) {
  FILE *f = fopen(path.c_str(), "wb");
  if (!f) return false;
  bool ok = fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  return fclose(f) == 0 && ok;
}

// The regular files of `path` (a directory) in name order, or `path` itself.
std::vector<std::string> inputs_of(const std::string &path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    fprintf(stderr, "%s: %s\n", path.c_str(), strerror(errno));
    exit(2);
  }
  if (!S_ISDIR(st.st_mode)) return {path};
  std::vector<std::string> out;
  DIR *d = opendir(path.c_str());
  if (!d) {
    fprintf(stderr, "%s: %s\n", path.c_str(), strerror(errno));
    exit(2);
  }
  while (dirent *e = readdir(d)) {
    std::string p = path + "/" + e->d_name;
    if (e->d_name[0] != '.' && stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode)) out.push_back(p);
  }
  closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

int write_seeds(const char *dir) {
  std::vector<fuzz_seed> seeds;
  fuzz_seeds(&seeds);
  for (const fuzz_seed &s : seeds) {
    std::string path = std::string(dir) + "/seed-" + s.name;
    if (!write_file(path, s.bytes)) {
      fprintf(stderr, "%s: %s\n", path.c_str(), strerror(errno));
      return 1;
    }
  }
  printf("%zu seeds written to %s\n", seeds.size(), dir);
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  if (LLVMFuzzerInitialize) LLVMFuzzerInitialize(&argc, &argv);
  if (argc == 3 && strcmp(argv[1], "--seeds") == 0) return write_seeds(argv[2]);
  if (argc < 2) {
    fprintf(stderr, "usage: %s PATH... | --seeds DIR\n", argv[0]);
    return 2;
  }
  size_t runs = 0;
  for (int i = 1; i < argc; i++) {
    for (const std::string &path : inputs_of(argv[i])) {
      std::string bytes;
      if (!read_file(path, &bytes)) {
        fprintf(stderr, "%s: %s\n", path.c_str(), strerror(errno));
        return 2;
      }
      fprintf(stderr, "input %s (%zu bytes)\n", path.c_str(), bytes.size());
      // A copy of exactly its size, as libFuzzer passes it: a read past the
      // end shows.
      std::unique_ptr<uint8_t[]> data(new uint8_t[bytes.size()]);
      memcpy(data.get(), bytes.data(), bytes.size());
      auto start = std::chrono::steady_clock::now();
      LLVMFuzzerTestOneInput(data.get(), bytes.size());
      if (getenv("FUZZ_TIME"))
        fprintf(stderr, "time %s %ld us\n", path.c_str(),
                long(std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start)
                         .count()));
      runs++;
    }
  }
  if (fuzz_teardown) fuzz_teardown();
  printf("%zu inputs ran\n", runs);
  return 0;
}
