// Test support of the storage engine: a log capture, and an in-memory file
// manager whose files drop unsynced writes at a simulated crash, tearing
// them at 512-byte granularity, and that can fail chosen requests. It
// implements the same file interfaces (qov_gio.h) the journal uses in
// production, and gives the store a file table (qov_stor_files.h) over
// them; file images load from and save to a real directory.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "stor/qov_gio.h"
#include "qov_io/log.h"
#include "qov_io/process.h"
#include "qov_io/file.h"
#include "stor/qov_local_file.h"
#include "stor/qov_stor_files.h"
#include "platform/qov_io/testing/qov_test_log.h"

// ---- Log capture ---------------------------------------------------------------
// Every level, trace included.
struct LogCapture : QovLogCapture {
  LogCapture() : QovLogCapture(QOV_LOG_TRACE2) {}
};

// Calls fn(path, lstat of it) for every entry of `dir` but "." and "..";
// stops at fn's first non-zero result. 0, that result, or -errno.
inline int ForEachDirEntry(const std::string &dir,
                           const std::function<int(const std::string &, const struct stat &)> &fn) {
  DIR *d = opendir(dir.c_str());
  if (!d) return -errno;
  int rc = 0;
  while (dirent *e = readdir(d)) {
    if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
    std::string path = dir + "/" + e->d_name;
    struct stat st;
    rc = lstat(path.c_str(), &st) < 0 ? -errno : fn(path, st);
    if (rc) break;
  }
  closedir(d);
  return rc;
}

// ---- In-memory files with crash simulation --------------------------------------
struct MemImage {
  struct Op {
    bool truncate;
    uint64_t off;
    std::vector<uint8_t> data;
    bool durable;  // a durable write: survives any crash after it
  };
  std::vector<uint8_t> cur, durable;
  std::vector<Op> pending;  // since the last sync, in order
};

struct MemCounters {
  int writes = 0, truncates = 0, fsyncs = 0, fdatasyncs = 0;
};

// Threads: any thread may call the file operations and Crash; one mutex
// guards the file map, the images and the counters, and before_op runs
// outside it. Completions still run on the caller's loop.
class MemFs {
 public:
  MemFs() {
    mgr_.gio.ops = &kMgrOps;
    mgr_.fs = this;
    files_tab_ = {&mgr_.gio, &mgr_.gio, [](qov_gio_file *) { return 0; },
                  [](qov_gio_file *f) {
                    std::lock_guard<std::mutex> g(F(f)->fs->mu_);
                    return int64_t(F(f)->img->cur.size());
                  },
                  [](qov_gio_file *, qov_sio_service *) {}};
  }
  MemFs(const MemFs &) = delete;
  MemFs &operator=(const MemFs &) = delete;
  qov_gio_fmgr *mgr() { return &mgr_.gio; }
  // The store's file table over these files, the log's included; the lock
  // always succeeds.
  const qov_stor_files *files() const { return &files_tab_; }

  // Adds every regular file of `dir` (symbolic links and subdirectories
  // skipped) as a durable image at "<dir>/<name>". 0 or -errno.
  int LoadDir(const std::string &dir) {
    return ForEachDirEntry(dir, [&](const std::string &path, const struct stat &st) {
      if (!S_ISREG(st.st_mode)) return 0;
      auto img = std::make_shared<MemImage>();
      img->cur.resize(size_t(st.st_size));
      int fd = qov_open(path.c_str(), O_RDONLY | O_CLOEXEC, 0);
      int64_t n = fd < 0 ? fd : qov_pread_all(fd, img->cur.data(), img->cur.size(), 0);
      if (fd >= 0) qov_close(fd);
      if (n != int64_t(img->cur.size())) return n < 0 ? int(n) : -EIO;
      img->durable = img->cur;
      std::lock_guard<std::mutex> g(mu_);
      files_[path] = img;
      return 0;
    });
  }
  // Makes the regular files of `dir` the images under "<dir>/" (what they
  // hold now): removes the others, writes and fsyncs each, then fsyncs
  // the directory. Symbolic links and subdirectories stay. 0 or -errno.
  int SaveDir(const std::string &dir) const {
    std::map<std::string, std::vector<uint8_t>> want;
    {
      std::lock_guard<std::mutex> g(mu_);
      for (auto &[path, img] : files_)
        if (path.rfind(dir + "/", 0) == 0 && path.find('/', dir.size() + 1) == std::string::npos) want[path] = img->cur;
    }
    int rc = ForEachDirEntry(dir, [&](const std::string &path, const struct stat &st) {
      return S_ISREG(st.st_mode) && !want.count(path) && unlink(path.c_str()) < 0 ? -errno : 0;
    });
    for (auto &[path, bytes] : want) {
      if (rc < 0) break;
      int fd = qov_open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      int64_t n = fd < 0 ? fd : qov_pwrite_all(fd, bytes.data(), bytes.size(), 0);
      if (n == int64_t(bytes.size())) n = qov_fsync(fd);
      if (fd >= 0) qov_close(fd);
      if (n < 0) rc = int(n);
    }
    return rc < 0 ? rc : qov_local_file_sync_dir((dir + "/x").c_str());
  }

  // The n-th data write from now (1 = the next) and every one after fails
  // with `err`; err 0: they write only their first half and say so. n 0:
  // no more failures.
  void FailWritesFrom(int n, int err) {
    std::lock_guard<std::mutex> g(mu_);
    fail_from_ = n ? counters.writes + n : 0;
    fail_err_ = err;
  }
  // A file system holding what a crash now would leave: the synced image
  // plus, of every later write, each 512-byte piece with probability 1/2
  // (and each later truncate with probability 1/2); durable writes always.
  std::unique_ptr<MemFs> Crash(uint32_t seed) const {
    std::mt19937 rng(seed);
    auto out = std::make_unique<MemFs>();
    std::lock_guard<std::mutex> g(mu_);
    for (auto &[path, img] : files_) {
      auto n = std::make_shared<MemImage>();
      std::vector<uint8_t> b = img->durable;
      for (auto &op : img->pending) {
        if (op.truncate) {
          if (rng() & 1) b.resize(op.off);
          continue;
        }
        for (uint64_t o = op.off; o < op.off + op.data.size();) {
          uint64_t next = std::min<uint64_t>((o / 512 + 1) * 512, op.off + op.data.size());
          if ((rng() & 1) || op.durable) {
            if (b.size() < next) b.resize(next);
            memcpy(b.data() + o, op.data.data() + (o - op.off), next - o);
          }
          o = next;
        }
      }
      n->cur = n->durable = b;
      out->files_[path] = n;
    }
    return out;
  }
  // Not synchronised: for a test whose store is quiescent.
  std::vector<uint8_t> &Bytes(const std::string &path) { return files_.at(path)->cur; }
  bool Exists(const std::string &path) const {
    std::lock_guard<std::mutex> g(mu_);
    return files_.count(path) != 0;
  }

  MemCounters counters;
  // The largest file, as a file system has one: a write or truncate past it
  // fails with EFBIG (set before any file operation).
  uint64_t file_size_limit = UINT64_MAX;
  // Called before every write, truncate, sync, create and remove with the
  // operation's name ("write", "truncate", "sync", "create", "remove"),
  // the path and the offset (writes) or new length (truncates). Tests take
  // crash images here. Runs on whichever thread issues the operation, with
  // no lock of the file system held.
  std::function<void(const char *op, const std::string &path, uint64_t off)> before_op;

 private:
  struct Mgr {
    qov_gio_fmgr gio;
    MemFs *fs;
  };
  struct File {
    qov_gio_file gio;
    MemFs *fs;
    std::shared_ptr<MemImage> img;
    std::string path;
    int outstanding = 0;
    bool open = true;
    void (*fin)(void *) = nullptr;
    void *fin_arg = nullptr;
  };
  struct Op {
    qov_gio_fop gio;
    std::string path;
  };

  static File *F(qov_gio_file *f) { return reinterpret_cast<File *>(f); }

  // Completion on a later loop turn, like the real services.
  template <typename T>
  static void Finish(T *o) {
    if (!o->complete) return;
    qov_process *p = qov_current_process();
    if (!p || qov_call_in_job(p, [](void *a) {
          auto *q = static_cast<T *>(a);
          q->complete(q);
        }, o) < 0)
      o->complete(o);
  }
  static void Done(qov_gio_req *r) { Finish(r); }
  static void DoneOp(qov_gio_fop *op) { Finish(op); }

  static qov_gio_req *ReqAlloc(qov_gio_file *f) {
    auto *r = new qov_gio_req{};
    r->file = f;
    F(f)->outstanding++;
    return r;
  }
  static void Read(qov_gio_req *r, void *buf, uint64_t len, uint64_t off) {
    {
      std::lock_guard<std::mutex> g(F(r->file)->fs->mu_);
      auto &b = F(r->file)->img->cur;
      uint64_t n = off >= b.size() ? 0 : std::min<uint64_t>(len, b.size() - off);
      if (n) memcpy(buf, b.data() + off, n);
      r->result = int64_t(n);
    }
    Done(r);
  }
  static void Write(qov_gio_req *r, const void *buf, uint64_t len, uint64_t off) {
    File *f = F(r->file);
    MemFs *fs = f->fs;
    if (fs->before_op) fs->before_op("write", f->path, off);
    {
      std::lock_guard<std::mutex> g(fs->mu_);
      r->result = fs->WriteLocked(f, buf, len, off, r->flags & QOV_GIO_REQ_DURABLE);
    }
    Done(r);
  }
  // The result of a write of `len` bytes.
  int64_t WriteLocked(File *f, const void *buf, uint64_t len, uint64_t off, bool durable) {
    if (len == 0) return 0;
    if (off > file_size_limit || len > file_size_limit - off) return -EFBIG;
    counters.writes++;
    if (fail_from_ && counters.writes >= fail_from_) {
      if (fail_err_) return -fail_err_;
      len /= 2;  // a short write
    }
    auto &b = f->img->cur;
    if (b.size() < off + len) b.resize(off + len);
    memcpy(b.data() + off, buf, len);
    f->img->pending.push_back(
        {false, off, std::vector<uint8_t>((const uint8_t *)buf, (const uint8_t *)buf + len), durable});
    return int64_t(len);
  }
  static void Truncate(qov_gio_req *r, uint64_t len) {
    File *f = F(r->file);
    if (f->fs->before_op) f->fs->before_op("truncate", f->path, len);
    r->result = len > f->fs->file_size_limit ? -EFBIG : 0;
    if (r->result == 0) {
      std::lock_guard<std::mutex> g(f->fs->mu_);
      f->fs->counters.truncates++;
      f->img->cur.resize(len);
      f->img->pending.push_back({true, len, {}, false});
    }
    Done(r);
  }
  static void Sync(qov_gio_req *r, int MemCounters::*counter) {
    File *f = F(r->file);
    if (f->fs->before_op) f->fs->before_op("sync", f->path, 0);
    {
      std::lock_guard<std::mutex> g(f->fs->mu_);
      f->fs->counters.*counter += 1;
      f->img->durable = f->img->cur;
      f->img->pending.clear();
    }
    r->result = 0;
    Done(r);
  }
  static void Fdatasync(qov_gio_req *r) { Sync(r, &MemCounters::fdatasyncs); }
  static void Fsync(qov_gio_req *r) { Sync(r, &MemCounters::fsyncs); }
  static void ReqFree(qov_gio_req *r) {
    File *f = F(r->file);
    delete r;
    if (--f->outstanding == 0 && f->fin) {
      auto cb = f->fin;
      f->fin = nullptr;
      cb(f->fin_arg);
    }
  }
  static int GetError(qov_gio_req *r) { return qov_sync_io_file_error_of(r->result); }
  static void Finalize(qov_gio_file *gf, void (*cb)(void *), void *arg) {
    File *f = F(gf);
    if (f->outstanding == 0) return cb(arg);
    f->fin = cb;
    f->fin_arg = arg;
  }

  static qov_gio_fop *OpAlloc(qov_gio_fmgr *m, const char *path) {
    auto *op = new Op{};
    op->gio.mgr = m;
    op->path = path ? path : "";
    return &op->gio;
  }
  static MemFs *Fs(qov_gio_fop *op) { return reinterpret_cast<Mgr *>(op->mgr)->fs; }
  static void NewFile(qov_gio_fop *op, std::shared_ptr<MemImage> img) {
    auto *f = new File{};
    f->gio.ops = &kFileOps;
    f->fs = Fs(op);
    f->img = std::move(img);
    f->path = reinterpret_cast<Op *>(op)->path;
    op->file = &f->gio;
    op->result = 3;
  }
  static void Create(qov_gio_fop *op) {
    if (Fs(op)->before_op) Fs(op)->before_op("create", reinterpret_cast<Op *>(op)->path, 0);
    auto img = std::make_shared<MemImage>();
    {
      std::lock_guard<std::mutex> g(Fs(op)->mu_);
      Fs(op)->files_[reinterpret_cast<Op *>(op)->path] = img;
    }
    NewFile(op, img);
    DoneOp(op);
  }
  static void Open(qov_gio_fop *op, bool) {
    std::shared_ptr<MemImage> img;
    {
      std::lock_guard<std::mutex> g(Fs(op)->mu_);
      auto it = Fs(op)->files_.find(reinterpret_cast<Op *>(op)->path);
      if (it != Fs(op)->files_.end()) img = it->second;
    }
    if (!img)
      op->result = -ENOENT;
    else
      NewFile(op, img);
    DoneOp(op);
  }
  static void Remove(qov_gio_fop *op) {
    if (Fs(op)->before_op) Fs(op)->before_op("remove", reinterpret_cast<Op *>(op)->path, 0);
    {
      std::lock_guard<std::mutex> g(Fs(op)->mu_);
      op->result = Fs(op)->files_.erase(reinterpret_cast<Op *>(op)->path) ? 0 : -ENOENT;
    }
    DoneOp(op);
  }
  static void Close(qov_gio_fop *op) {
    auto closed = [](void *a) {
      auto *o = static_cast<qov_gio_fop *>(a);
      F(o->file)->open = false;
      o->result = 0;
      DoneOp(o);
    };
    if (op->complete) return Finalize(op->file, closed, op);
    EXPECT_EQ(F(op->file)->outstanding, 0);
    closed(op);
  }
  static void OpFree(qov_gio_fop *op) {
    if (op->file) {
      EXPECT_FALSE(F(op->file)->open);
      delete F(op->file);
    }
    delete reinterpret_cast<Op *>(op);
  }
  static int OpError(qov_gio_fop *op) { return op->result < 0 ? qov_sync_io_file_translate_error(-op->result) : 0; }
  static const char *Name(qov_gio_file *f) { return F(f)->path.c_str(); }
  static void Release(qov_gio_file *f) { delete F(f); }

  static constexpr qov_gio_file_ops kFileOps = {ReqAlloc, Read,    Write,    Truncate, Fdatasync,
                                                Fsync,    nullptr, ReqFree,  GetError, Finalize};
  static constexpr qov_gio_fmgr_ops kMgrOps = {OpAlloc, Create, Open, Remove, Close, OpFree, OpError, Name, Release};

  Mgr mgr_;
  qov_stor_files files_tab_;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<MemImage>> files_;  // guarded by mu_, with the images
  int fail_from_ = 0, fail_err_ = 0;                        // guarded by mu_
};
