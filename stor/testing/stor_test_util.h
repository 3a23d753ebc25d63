// Test support of the storage engine: a log capture, and an in-memory file
// manager whose files drop unsynced writes at a simulated crash, tearing
// them at 512-byte granularity, and that can fail chosen requests. It
// implements the same file interfaces (qov_gio.h) the journal uses in
// production.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "qov_gio.h"
#include "qov_io/log.h"
#include "qov_io/process.h"
#include "qov_local_file.h"
#include "qov_test_log.h"

// ---- Log capture ---------------------------------------------------------------
// Every level, trace included.
struct LogCapture : QovLogCapture {
  LogCapture() : QovLogCapture(QOV_LOG_TRACE2) {}
};

// ---- In-memory files with crash simulation --------------------------------------
struct MemImage {
  struct Op {
    bool truncate;
    uint64_t off;
    std::vector<uint8_t> data;
  };
  std::vector<uint8_t> cur, durable;
  std::vector<Op> pending;  // since the last sync, in order
};

struct MemCounters {
  int writes = 0, truncates = 0, fsyncs = 0, fdatasyncs = 0;
};

class MemFs {
 public:
  MemFs() {
    mgr_.gio.ops = &kMgrOps;
    mgr_.fs = this;
  }
  qov_gio_fmgr *mgr() { return &mgr_.gio; }

  // The n-th data write from now (1 = the next) and every one after fails
  // with `err`; err 0: they write only their first half and say so. n 0:
  // no more failures.
  void FailWritesFrom(int n, int err) {
    fail_from_ = n ? counters.writes + n : 0;
    fail_err_ = err;
  }
  // A file system holding what a crash now would leave: the synced image
  // plus, of every later write, each 512-byte piece with probability 1/2
  // (and each later truncate with probability 1/2).
  std::unique_ptr<MemFs> Crash(uint32_t seed) const {
    std::mt19937 rng(seed);
    auto out = std::make_unique<MemFs>();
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
          if (rng() & 1) {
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
  std::vector<uint8_t> &Bytes(const std::string &path) { return files_.at(path)->cur; }
  bool Exists(const std::string &path) const { return files_.count(path) != 0; }

  MemCounters counters;
  // Called before every write, truncate, sync, create and remove with the
  // operation's name ("write", "truncate", "sync", "create", "remove"),
  // the path and the offset (writes) or new length (truncates). Tests take
  // crash images here. Runs on whichever thread issues the operation.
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
    auto &b = F(r->file)->img->cur;
    uint64_t n = off >= b.size() ? 0 : std::min<uint64_t>(len, b.size() - off);
    if (n) memcpy(buf, b.data() + off, n);
    r->result = int64_t(n);
    Done(r);
  }
  static void Write(qov_gio_req *r, const void *buf, uint64_t len, uint64_t off) {
    File *f = F(r->file);
    MemFs *fs = f->fs;
    if (fs->before_op) fs->before_op("write", f->path, off);
    if (len > 0) {
      fs->counters.writes++;
      if (fs->fail_from_ && fs->counters.writes >= fs->fail_from_) {
        if (fs->fail_err_) {
          r->result = -fs->fail_err_;
          Done(r);
          return;
        }
        len /= 2;  // a short write
      }
      auto &b = f->img->cur;
      if (b.size() < off + len) b.resize(off + len);
      memcpy(b.data() + off, buf, len);
      f->img->pending.push_back({false, off, std::vector<uint8_t>((const uint8_t *)buf, (const uint8_t *)buf + len)});
    }
    r->result = int64_t(len);
    Done(r);
  }
  static void Truncate(qov_gio_req *r, uint64_t len) {
    File *f = F(r->file);
    if (f->fs->before_op) f->fs->before_op("truncate", f->path, len);
    f->fs->counters.truncates++;
    f->img->cur.resize(len);
    f->img->pending.push_back({true, len, {}});
    r->result = 0;
    Done(r);
  }
  static void Sync(qov_gio_req *r) {
    File *f = F(r->file);
    if (f->fs->before_op) f->fs->before_op("sync", f->path, 0);
    f->img->durable = f->img->cur;
    f->img->pending.clear();
    r->result = 0;
    Done(r);
  }
  static void Fdatasync(qov_gio_req *r) {
    F(r->file)->fs->counters.fdatasyncs++;
    Sync(r);
  }
  static void Fsync(qov_gio_req *r) {
    F(r->file)->fs->counters.fsyncs++;
    Sync(r);
  }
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
    auto &files = Fs(op)->files_;
    auto img = std::make_shared<MemImage>();
    files[reinterpret_cast<Op *>(op)->path] = img;
    NewFile(op, img);
    DoneOp(op);
  }
  static void Open(qov_gio_fop *op, bool) {
    auto &files = Fs(op)->files_;
    auto it = files.find(reinterpret_cast<Op *>(op)->path);
    if (it == files.end())
      op->result = -ENOENT;
    else
      NewFile(op, it->second);
    DoneOp(op);
  }
  static void Remove(qov_gio_fop *op) {
    if (Fs(op)->before_op) Fs(op)->before_op("remove", reinterpret_cast<Op *>(op)->path, 0);
    op->result = Fs(op)->files_.erase(reinterpret_cast<Op *>(op)->path) ? 0 : -ENOENT;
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
  std::map<std::string, std::shared_ptr<MemImage>> files_;
  int fail_from_ = 0, fail_err_ = 0;
};
