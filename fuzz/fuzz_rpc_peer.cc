// Raw RPC peers; see fuzz_rpc_peer.h.
#include "fuzz/fuzz_rpc_peer.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>

#include "common/tuvo_conn.h"
#include "fuzz/fuzz_env.h"
#include "fuzz/fuzz_target.h"
#include "platform/qov_rpc/src/rpc_wire.h"
#include "qov_auth/auth.h"
#include "qov_rpc/rpc.h"

namespace wire = qov_rpc_wire;

namespace {

// Bounds the wait for an interrupted connect and each read of the client's handshake.
constexpr int kHandshakeMs = 5000;

// The process key is set before the domain is initialised; failure to create or initialise it ends
// the process.
qov_auth_domain *make_domain(const std::string &name) {
  fuzz_use_cluster_key();
  qov_auth_domain *d = nullptr;
  if (qov_auth_create_domain(&d) < 0 || qov_auth_init_domain(d, name.c_str()) < 0)
    fuzz_fail("no authentication domain %s", name.c_str());
  return d;
}

// Each hello carries a fresh nonce, so every handshake's proofs differ.
wire::hello hello_of(const uint8_t cluster_id[16], uint32_t kind) {
  wire::hello h{};
  memcpy(h.magic, wire::kMagic, sizeof h.magic);
  h.version = wire::kVersion;
  h.kind = kind;
  h.node_id = 0xf022;
  memcpy(h.cluster_id, cluster_id, 16);
  qov_auth_new_nonce(h.nonce);
  return h;
}

// poll is restarted on EINTR with the full timeout again; true only when fd is ready, false on
// timeout or error, and -1 waits forever.
bool wait_fd(int fd, short events, int timeout_ms) {
  pollfd p = {fd, events, 0};
  for (;;) {
    int n = poll(&p, 1, timeout_ms);
    if (n < 0 && errno == EINTR) continue;
    return n > 0;
  }
}

// A blocking connect that a signal interrupts (libFuzzer's timers) goes on
// in the background: its end is waited for instead. False with errno set.
bool connect_fd(int fd, const sockaddr_in &sin) {
  if (connect(fd, reinterpret_cast<const sockaddr *>(&sin), sizeof sin) == 0) return true;
  if (errno != EINTR) return false;
  if (!wait_fd(fd, POLLOUT, kHandshakeMs)) {
    errno = ETIMEDOUT;
    return false;
  }
  int err = 0;
  socklen_t len = sizeof err;
  // SO_ERROR holds the result of the connect that went on in the background.
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return false;
  errno = err;
  return err == 0;
}

// MSG_NOSIGNAL makes a closed peer an error return instead of SIGPIPE ending the process; a send
// of 0 bytes also counts as failure.
bool write_all(int fd, const void *buf, size_t n) {
  auto *p = static_cast<const char *>(buf);
  while (n > 0) {
    ssize_t k = ::send(fd, p, n, MSG_NOSIGNAL);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return false;
    p += k;
    n -= size_t(k);
  }
  return true;
}

// The timeout bounds each wait for more bytes, not the whole read; recv returning 0 means the peer
// closed.
bool read_all(int fd, void *buf, size_t n, int timeout_ms) {
  auto *p = static_cast<char *>(buf);
  while (n > 0) {
    if (!wait_fd(fd, POLLIN, timeout_ms)) return false;
    ssize_t k = ::recv(fd, p, n, 0);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return false;
    p += k;
    n -= size_t(k);
  }
  return true;
}

// Reads the prefix and the transport header together: kind from byte 0, error from bytes 4 to 7,
// then the header's length, which counts the header itself; a header plus 10 body bytes reads 10
// more.
bool read_frame(int fd, fuzz_frame *f, int timeout_ms) {
  uint8_t head[wire::kPrefixSize + QOV_RPC_HDR_SIZE];
  if (!read_all(fd, head, sizeof head, timeout_ms)) return false;
  f->kind = head[0];
  memcpy(&f->error, head + 4, 4);
  uint32_t len;
  memcpy(&len, head + wire::kPrefixSize, 4);
  if (len < QOV_RPC_HDR_SIZE) return false;
  f->msg.assign(reinterpret_cast<const char *>(head + wire::kPrefixSize), QOV_RPC_HDR_SIZE);
  f->msg.resize(len);
  return read_all(fd, f->msg.data() + QOV_RPC_HDR_SIZE, len - QOV_RPC_HDR_SIZE, timeout_ms);
}

// The prefix starts zeroed; the message goes out as it is, its length field unchecked here.
bool write_frame(int fd, const fuzz_frame &f) {
  wire::prefix p{};
  p.kind = f.kind;
  p.error = f.error;
  return write_all(fd, &p, sizeof p) && write_all(fd, f.msg.data(), f.msg.size());
}

// Binds a listening socket to 127.0.0.1 and a port the system chooses.
int listen_loopback(qov_netaddr *addr) {
  // A zeroed address asks for port 0; getsockname reads back the port the system chose. The ip
  // stays in network order, the port is converted to host order.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sin;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&sin), sizeof sin) != 0 || listen(fd, 16) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr *>(&sin), &len) != 0)
    fuzz_fail("cannot listen: %s", strerror(errno));
  addr->ip = sin.sin_addr.s_addr;
  addr->port = ntohs(sin.sin_port);
  return fd;
}

// The server side of the handshake on `fd`.
bool server_handshake(int fd, const qov_auth_domain *auth, const uint8_t cluster_id[16], int timeout_ms) {
  // The server speaks first, reads the client's hello and proof, checks the 'C' proof over its own
  // cluster id and both nonces, and only then sends its 'S' proof, reusing the same buffer.
  wire::hello mine = hello_of(cluster_id, QOV_RPC_KIND_SERVER), theirs;
  uint8_t proof[wire::kProofSize];
  bool ok = write_all(fd, &mine, sizeof mine) && read_all(fd, &theirs, sizeof theirs, timeout_ms) &&
            read_all(fd, proof, sizeof proof, timeout_ms) &&
            qov_auth_check(auth, 'C', mine.cluster_id, theirs.nonce, mine.nonce, proof);
  if (!ok) return false;
  qov_auth_proof(auth, 'S', mine.cluster_id, theirs.nonce, mine.nonce, proof);
  return write_all(fd, proof, sizeof proof);
}

// One domain per family name for the process's peers.
const qov_auth_domain *domain_of(const std::string &name) {
  // Guards the map, so each family name gets exactly one domain even when peers' threads ask at
  // once.
  static std::mutex mu;
  // Never freed: the peers' threads may still use one while the process
  // ends.
  static auto *domains = new std::map<std::string, qov_auth_domain *>;
  std::lock_guard<std::mutex> g(mu);
  qov_auth_domain *&d = (*domains)[name];
  // A reference into the map, so a newly made domain is stored in place.
  if (!d) d = make_domain(name);
  return d;
}

}  // namespace

bool fuzz_write_all(int fd, const std::string &bytes) { return write_all(fd, bytes.data(), bytes.size()); }

fuzz_raw_listener::fuzz_raw_listener() { fd_ = listen_loopback(&addr_); }

fuzz_raw_listener::~fuzz_raw_listener() { close(fd_); }

// accept4 is retried on EINTR; TCP_NODELAY sends small frames at once; on a failed handshake the
// connection is closed and -1 returned.
int fuzz_raw_listener::accept(const fuzz_rpc_family *family, int timeout_ms) {
  if (!wait_fd(fd_, POLLIN, timeout_ms)) return -1;
  int fd;
  do fd = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return -1;
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (family && !server_handshake(fd, domain_of(family->domain), family->cluster_id, timeout_ms)) {
    close(fd);
    return -1;
  }
  return fd;
}

fuzz_rpc_family fuzz_family_mds_ds() {
  fuzz_rpc_family f;
  f.domain = TUVO_FAMILY_AUTH_WORD;
  memcpy(f.cluster_id, tuvo_family_cluster_id, 16);
  return f;
}

// 0 for a message shorter than 8 bytes.
uint32_t fuzz_frame::type() const {
  uint32_t t = 0;
  if (msg.size() >= 8) memcpy(&t, msg.data() + QOV_RPC_OFF_TYPE, 4);
  return t;
}

// Empty for a message shorter than the header.
std::string fuzz_frame::xid() const {
  return msg.size() >= QOV_RPC_HDR_SIZE ? msg.substr(QOV_RPC_OFF_XID, QOV_RPC_XID_SIZE) : std::string();
}

// A message shorter than the header is padded with zeros to it; a longer xid is cut to the field,
// a shorter one leaves the rest of the field as it was.
void fuzz_msg_set_header(std::string *msg, uint32_t type, const std::string &xid) {
  if (msg->size() < QOV_RPC_HDR_SIZE) msg->resize(QOV_RPC_HDR_SIZE);
  uint32_t len = uint32_t(msg->size());
  memcpy(msg->data() + QOV_RPC_OFF_LENGTH, &len, 4);
  memcpy(msg->data() + QOV_RPC_OFF_TYPE, &type, 4);
  memcpy(msg->data() + QOV_RPC_OFF_XID, xid.data(), std::min<size_t>(xid.size(), QOV_RPC_XID_SIZE));
}

// ---- Client ------------------------------------------------------------------------

fuzz_raw_client::fuzz_raw_client(const qov_netaddr &to, const fuzz_rpc_family *family) {
  // On a failed socket or connect, failure_ is set and fd_ stays -1, so ok() is false; without a
  // family the connection stays without handshake for the input to speak.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sin = qov_netaddr_to_sockaddr(&to);
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (fd < 0 || !connect_fd(fd, sin)) {
    failure_ = std::string(fd < 0 ? "socket: " : "connect: ") + strerror(errno);
    if (fd >= 0) close(fd);
    return;
  }
  fd_ = fd;
  if (!family) return;
  const qov_auth_domain *auth = domain_of(family->domain);
  wire::hello mine = hello_of(family->cluster_id, QOV_RPC_KIND_TOOL), theirs;
  uint8_t proof[wire::kProofSize];
  // Cleared so a timeout or a failed proof check, which set no error, reports "refused or timed
  // out" rather than an older errno.
  errno = 0;
  bool ok = write_all(fd_, &mine, sizeof mine) && read_all(fd_, &theirs, sizeof theirs, kHandshakeMs);
  if (ok) {
    // The proof covers the cluster id the server sent and both nonces, client nonce first, as
    // server_handshake checks them; the server's proof is read back into the same buffer.
    qov_auth_proof(auth, 'C', theirs.cluster_id, mine.nonce, theirs.nonce, proof);
    ok = write_all(fd_, proof, sizeof proof) && read_all(fd_, proof, sizeof proof, kHandshakeMs) &&
         qov_auth_check(auth, 'S', theirs.cluster_id, mine.nonce, theirs.nonce, proof);
  }
  if (!ok) {
    failure_ = std::string("handshake: ") + (errno ? strerror(errno) : "refused or timed out");
    close(fd_);
    fd_ = -1;
  }
}

fuzz_raw_client::~fuzz_raw_client() {
  if (fd_ >= 0) close(fd_);
}

bool fuzz_raw_client::send_bytes(const std::string &bytes) { return fd_ >= 0 && write_all(fd_, bytes.data(), bytes.size()); }

bool fuzz_raw_client::send(const fuzz_frame &f) { return fd_ >= 0 && write_frame(fd_, f); }

bool fuzz_raw_client::read(fuzz_frame *f, int timeout_ms) { return fd_ >= 0 && read_frame(fd_, f, timeout_ms); }

void fuzz_raw_client::shutdown_write() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

// Discards what arrives; true once recv returns 0 or fails, false when a wait times out.
bool fuzz_raw_client::drain(int timeout_ms) {
  char buf[4096];
  for (;;) {
    if (!wait_fd(fd_, POLLIN, timeout_ms)) return false;
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return true;
  }
}

// ---- Fake server ----------------------------------------------------------------------

fuzz_fake_server::fuzz_fake_server(const fuzz_rpc_family &family) : family_(family) {
  // The acceptor thread starts last, after the listening socket and stop pipe it polls exist.
  listen_fd_ = listen_loopback(&addr_);
  if (pipe2(stop_pipe_, O_CLOEXEC) != 0) fuzz_fail("pipe: %s", strerror(errno));
  acceptor_ = std::thread([this] { accept_loop(); });
}

fuzz_fake_server::~fuzz_fake_server() {
  (void)!write(stop_pipe_[1], "x", 1);
  acceptor_.join();
  {
    std::lock_guard<std::mutex> g(mu_);
    for (int fd : conns_) ::shutdown(fd, SHUT_RDWR);
  }
  for (std::thread &t : servers_) t.join();
  close(listen_fd_);
  close(stop_pipe_[0]);
  close(stop_pipe_[1]);
}

// Serving threads copy the answer per request, so a new one applies from the next request.
void fuzz_fake_server::set_answer(answer_fn fn) {
  std::lock_guard<std::mutex> g(mu_);
  answer_ = std::move(fn);
}

void fuzz_fake_server::accept_loop() {
  for (;;) {
    pollfd p[2] = {{listen_fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    // Stop is checked before accepting, so a connection pending at stop is not taken.
    if (poll(p, 2, -1) < 0) continue;
    if (p[1].revents) return;
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    {
      std::lock_guard<std::mutex> g(mu_);
      conns_.push_back(fd);
    }
    // servers_ is touched only here and by the destructor after this thread has joined, so it
    // takes no lock.
    servers_.emplace_back([this, fd] { serve(fd); });
  }
}

void fuzz_fake_server::serve(int fd) {
  // No timeout here; a failed handshake skips the loop and closes the connection.
  bool ok = server_handshake(fd, domain_of(family_.domain), family_.cluster_id, -1);
  fuzz_frame req;
  while (ok && read_frame(fd, &req, -1)) {
    if (req.kind != wire::kRequest) continue;
    answer_fn fn;
    {
      std::lock_guard<std::mutex> g(mu_);
      // Copied under the lock so the answer runs without holding mu_.
      fn = answer_;
    }
    fuzz_frame reply;
    reply.kind = wire::kReply;
    if (!fn || !fn(req, &reply)) continue;
    // An error reply carries only the transport header.
    if (reply.kind == wire::kError) reply.msg.resize(QOV_RPC_HDR_SIZE);
    fuzz_msg_set_header(&reply.msg, req.type() + 1, req.xid());
    ok = write_frame(fd, reply);
  }
  // Removed under the lock before closing, so the destructor shuts down only connections still
  // open.
  std::lock_guard<std::mutex> g(mu_);
  for (auto it = conns_.begin(); it != conns_.end(); ++it)
    if (*it == fd) {
      conns_.erase(it);
      break;
    }
  close(fd);
}
