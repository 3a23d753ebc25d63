// A scratch directory for one test, removed with everything in it at the
// end. It lies on a real disk file system (below /var/tmp, or below
// $TUVO_TEST_DIR): files opened with O_DIRECT are refused by tmpfs.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

class QovTmpDir {
 public:
  QovTmpDir() {
    const char *base = getenv("TUVO_TEST_DIR");
    std::string tmpl = std::string(base && *base ? base : "/var/tmp") + "/tuvo_test.XXXXXX";
    if (mkdtemp(tmpl.data())) {
      path_ = tmpl;
      fd_ = open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    }
  }
  ~QovTmpDir() {
    if (fd_ >= 0) close(fd_);
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  QovTmpDir(const QovTmpDir &) = delete;
  QovTmpDir &operator=(const QovTmpDir &) = delete;

  // Empty / -1 when the directory could not be made.
  const std::string &path() const { return path_; }
  std::string path(const std::string &name) const { return path_ + "/" + name; }
  int fd() const { return fd_; }

 private:
  std::string path_;
  int fd_ = -1;
};
