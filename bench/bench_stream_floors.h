// Floors of the streaming benchmarks that go through a server on loopback
// to a file system: what the disk gives to plain threads doing O_DIRECT
// I/O, and what loopback TCP gives to plain thread pairs exchanging the
// protocol's request and reply sizes. Each reports the payload's MB/s and
// the CPU time its client side spent (the TCP floor's server threads
// stand in for the server and are not counted).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "bench/bench_common.h"
#include "qov_io/file.h"

struct bench_stream {
  double mbps = 0;
  double client_cpu_s = 0;  // CPU seconds of the client side
  uint64_t bytes = 0;       // payload moved
  // Client CPU seconds per GiB of payload.
  double cpu_per_gib() const { return bytes ? client_cpu_s / (double(bytes) / double(1ull << 30)) : 0; }
};

inline double bench_thread_cpu_s() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// One pwrite or pread of exactly `n` bytes: 0 or -EIO.
inline int bench_file_io(int fd, void *buf, uint32_t n, uint64_t off, bool write) {
  ssize_t r = write ? qov_pwrite(fd, buf, n, off_t(off)) : qov_pread(fd, buf, n, off_t(off));
  return r == ssize_t(n) ? 0 : -EIO;
}

// `n` threads, thread i on files[i] with the buffer base + i * window,
// doing I/O of `size` bytes across a window of `window` bytes for run_ns.
inline bench_stream bench_disk_rate(const std::vector<int> &files, uint8_t *base, uint64_t window, uint64_t run_ns,
                                    uint32_t n, uint32_t size, bool write) {
  std::vector<uint64_t> bytes(n, 0);
  std::vector<double> cpu(n, 0);
  std::vector<std::thread> threads;
  uint64_t t0 = bench_now_ns();
  for (uint32_t i = 0; i < n; i++)
    threads.emplace_back([&, i] {
      double c0 = bench_thread_cpu_s();
      for (uint64_t off = 0; bench_now_ns() - t0 < run_ns; off = (off + size) % window) {
        if (bench_file_io(files[i], base + i * window, size, off, write) < 0) break;
        bytes[i] += size;
      }
      cpu[i] = bench_thread_cpu_s() - c0;
    });
  for (auto &t : threads) t.join();
  bench_stream s;
  for (uint32_t i = 0; i < n; i++) s.bytes += bytes[i], s.client_cpu_s += cpu[i];
  s.mbps = double(s.bytes) / (double(bench_now_ns() - t0) / 1e9) / 1e6;
  return s;
}

inline bool bench_full_io(int fd, void *buf, size_t n, bool send) {
  auto *p = static_cast<uint8_t *>(buf);
  while (n > 0) {
    ssize_t r = send ? write(fd, p, n) : read(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= size_t(r);
  }
  return true;
}

// `n` loopback TCP connections for run_ns, each a client thread sending
// `out` bytes and its server thread answering `back` bytes; `payload`
// bytes count per exchange.
inline bench_stream bench_tcp_rate(uint64_t run_ns, uint32_t n, uint32_t out, uint32_t back, uint32_t payload) {
  bench_stream s;
  int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sin = {};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t sl = sizeof sin;
  if (bind(lfd, reinterpret_cast<sockaddr *>(&sin), sizeof sin) < 0 || listen(lfd, int(n)) < 0 ||
      getsockname(lfd, reinterpret_cast<sockaddr *>(&sin), &sl) < 0) {
    close(lfd);
    return s;
  }
  std::vector<int> cfd(n), sfd(n);
  int one = 1;
  for (uint32_t i = 0; i < n; i++) {
    cfd[i] = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    connect(cfd[i], reinterpret_cast<sockaddr *>(&sin), sizeof sin);
    sfd[i] = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    setsockopt(cfd[i], IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    setsockopt(sfd[i], IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  close(lfd);
  std::vector<uint64_t> done(n, 0);
  std::vector<double> cpu(n, 0);
  std::vector<std::thread> threads;
  uint64_t t0 = bench_now_ns();
  for (uint32_t i = 0; i < n; i++) {
    threads.emplace_back([&, i] {  // server: a request in, a reply out
      std::vector<uint8_t> in(out), reply(back);
      while (bench_full_io(sfd[i], in.data(), out, false) && bench_full_io(sfd[i], reply.data(), back, true)) {
      }
    });
    threads.emplace_back([&, i] {
      double c0 = bench_thread_cpu_s();
      std::vector<uint8_t> req(out), in(back);
      while (bench_now_ns() - t0 < run_ns) {
        if (!bench_full_io(cfd[i], req.data(), out, true) || !bench_full_io(cfd[i], in.data(), back, false)) break;
        done[i] += payload;
      }
      cpu[i] = bench_thread_cpu_s() - c0;
      shutdown(cfd[i], SHUT_WR);  // ends the server thread
    });
  }
  for (auto &t : threads) t.join();
  double secs = double(bench_now_ns() - t0) / 1e9;
  for (uint32_t i = 0; i < n; i++) close(cfd[i]), close(sfd[i]);
  for (uint32_t i = 0; i < n; i++) s.bytes += done[i], s.client_cpu_s += cpu[i];
  s.mbps = double(s.bytes) / secs / 1e6;
  return s;
}
