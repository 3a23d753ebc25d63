// A scratch directory for one test, removed with everything in it at the end.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>

class QovTmpDir {
 public:
  QovTmpDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qov_test.XXXXXX").string();
    if (mkdtemp(tmpl.data())) path_ = tmpl;
  }
  ~QovTmpDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  QovTmpDir(const QovTmpDir &) = delete;
  QovTmpDir &operator=(const QovTmpDir &) = delete;

  // Empty when the directory could not be made.
  const std::string &path() const { return path_; }
  std::string path(const std::string &name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};
