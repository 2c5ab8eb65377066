// Throughput of the snapshot-transfer channel on one core: a stream moved as
// 64 KiB CMD_SEND frames over plain TCP and over TLS, each against a raw TCP
// copy of the same bytes measured in the same run. Sender and receiver are
// two processes pinned to the same CPU, over loopback.
//
// Usage: bench_snapship_channel [MiB]   (default 256)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

#include "snapship/protocol.h"
#include "snapship/ssl.h"
#include "snapship/tcp_socket.h"
#include "snapship/testing/test_certs.h"

namespace {

using namespace UlvoBtrfsReplicaCore;

// main fills one of these: the server side reads the cert and key files, while the client uses
// only pin, the SHA-256 it expects of that certificate.
struct Tls {
  std::string cert, key, pin;
};

// Reads back the port the kernel picked, since the listener is created with port 0. Returns -1
// when the socket cannot be queried.
int ListenPort(int fd) {
  sockaddr_in6 addr{};
  socklen_t len = sizeof(addr);
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return -1;
  return ntohs(addr.sin6_port);
}

// Raw receiver: reads to EOF, answers one byte.
int RawServe(TCPSocket& listener) {
  int fd = listener.acceptConnect();
  if (fd < 0) return 1;
  static char buf[1 << 16];
  ssize_t n;
  // The bytes are dropped. The loop ends at 0, which the sender's half-close produces, or at a
  // receive error.
  while ((n = recv(fd, buf, sizeof(buf), 0)) > 0) {
  }
  char one = 1;
  if (send(fd, &one, 1, 0) != 1) return 2;
  close(fd);
  return 0;
}

// Frame receiver: CMD_SSL (optionally TLS), CMD_SEND chunks, CMD_END.
int FrameServe(TCPSocket& listener, const Tls& tls) {
  // The connection starts in clear text and turns to TLS in place if the CMD_SSL frame asks for
  // it.
  TCPSocket conn;
  conn.setSocketFd(listener.acceptConnect());
  FrameBuffer buffer;
  ReplicaCmd frame;
  uint32_t next = 0;
  for (;;) {
    if (RecvFrame(conn, &frame, &buffer) != 0) return 3;
    if (frame.cmd == CMD_SSL) {
      int n = 0;
      ParseSslPayload(PayloadText(frame), &n);
      // This ack must leave before the handshake starts: the client waits for it in clear text and
      // only then begins TLS.
      SendAck(conn, CMD_SSL, 0, 0);
      if (n == kReplicaSslOn && (!conn.sslServerInit(tls.cert, tls.key) || !conn.sslServerStart()))
        return 4;
    } else if (frame.cmd == CMD_SEND) {
      // Sequence numbers must run 0, 1, 2 and so on without a gap; payloads are not looked at.
      if (frame.seq != next++) return 5;
    } else if (frame.cmd == CMD_END) {
      // Frames arrive in order, so this ack tells the sender that every chunk before CMD_END was
      // read.
      SendAck(conn, CMD_END, frame.seq, 0);
      return 0;
    }
  }
}

// Runs `serve` in a child pinned like the parent; returns its pid and port.
pid_t StartServer(const std::function<int(TCPSocket&)>& serve, int* port) {
  // The pipe carries the chosen port from child to parent, and the parent's read also makes it
  // wait until the child has bound its socket.
  int fds[2];
  if (pipe(fds) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    TCPSocket listener(0);
    if (!listener.createSocketAndBind()) _exit(10);
    int p = ListenPort(listener.getSocketFd());
    if (write(fds[1], &p, sizeof(p)) != sizeof(p)) _exit(11);
    // _exit keeps the child from flushing stdio buffers copied from the parent or running its exit
    // handlers.
    _exit(serve(listener));
  }
  // Without this close, the read below would block forever if the child died before writing; with
  // it, the read returns 0 and the result is -1.
  close(fds[1]);
  bool ok = read(fds[0], port, sizeof(*port)) == sizeof(*port);
  close(fds[0]);
  return ok ? pid : -1;
}

int WaitChild(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  // A child ended by a signal gives 128, so callers comparing with 0 count it as failed.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

// Seconds to move `total` bytes raw.
double RunRaw(const std::string& data, uint64_t total) {
  int port = 0;
  pid_t pid = StartServer(RawServe, &port);
  TCPSocket c;
  if (pid < 0 || !c.connectToServer("127.0.0.1", port)) return -1;
  auto start = std::chrono::steady_clock::now();
  for (uint64_t sent = 0; sent < total; sent += data.size())
    if (c.sendMessage(data.data(), data.size()) != 0) return -1;
  // Half-closes the connection: the receiver sees end of stream but can still send its byte, so
  // the time runs until it has read everything.
  shutdown(c.getSocketFd(), SHUT_WR);
  char one;
  if (recv(c.getSocketFd(), &one, 1, 0) != 1) return -1;
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return WaitChild(pid) == 0 ? s : -1;
}

// Seconds to move `total` bytes as frames, plain or TLS.
double RunFrames(const std::string& data, uint64_t total, const Tls* tls, std::string* version) {
  Tls server_tls = tls ? *tls : Tls{};
  int port = 0;
  pid_t pid = StartServer([&](TCPSocket& l) { return FrameServe(l, server_tls); }, &port);
  TCPSocket c;
  if (pid < 0 || !c.connectToServer("127.0.0.1", port)) return -1;
  std::string field;
  MakeFixedField(std::to_string(tls ? kReplicaSslOn : kReplicaSslOff), &field);
  ReplicaAck ack;
  if (SendFrame(c, CMD_SSL, 0, kReplicaFixedFieldSize, field.data()) != 0 ||
      RecvAck(c, &ack) != 0 || ack.value != 0)
    return -1;
  if (tls) {
    TlsPeerCheck check;
    check.pinned_sha256 = tls->pin;
    if (!c.sslClientInit(check) || !c.sslClientStart()) return -1;
    *version = c.tls().Version();
  }
  // The clock starts after connect, negotiation and handshake, so only the transfer and the final
  // ack are timed.
  auto start = std::chrono::steady_clock::now();
  uint32_t seq = 0;
  for (uint64_t sent = 0; sent < total; sent += data.size())
    if (SendFrame(c, CMD_SEND, seq++, static_cast<uint32_t>(data.size()), data.data()) != 0)
      return -1;
  if (SendFrame(c, CMD_END, 0, 0, nullptr) != 0 || RecvAck(c, &ack) != 0 || ack.cmd != CMD_END)
    return -1;
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return WaitChild(pid) == 0 ? s : -1;
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t mib = argc > 1 ? strtoull(argv[1], nullptr, 10) : 256;
  if (mib == 0) mib = 256;
  const uint64_t total = mib << 20;

  // Sender and receiver share one core.
  int cpu = sched_getcpu();
  cpu_set_t set;
  CPU_ZERO(&set);
  // sched_getcpu returns -1 on failure; CPU 0 is used then.
  CPU_SET(cpu < 0 ? 0 : cpu, &set);
  // Must come before the first StartServer call, because forked children inherit the affinity. A
  // failure is only reported and the run goes on unpinned.
  if (sched_setaffinity(0, sizeof(set), &set) != 0) perror("sched_setaffinity");

  char tmpl[] = "/tmp/tv-bench-channel-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 1;
  std::string dir = tmpl;
  Tls tls{dir + "/cert.pem", dir + "/key.pem", ""};
  if (!testing::MakeServerCert(nullptr, "127.0.0.1", tls.cert, tls.key)) return 1;
  tls.pin = testing::CertSha256(tls.cert);

  std::string data(kReplicaMaxPayload, '\0');
  // Fills the block with a repeatable, varied pattern: byte 0 is 0, and byte 1 is 2654435761 >> 13
  // = 324027, cut to its low 8 bits, 187.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 2654435761u) >> 13);

  std::string version;
  double raw = RunRaw(data, total);
  double plain = RunFrames(data, total, nullptr, &version);
  double secure = RunFrames(data, total, &tls, &version);
  double raw2 = RunRaw(data, total);
  // The TLS server child reads the certificate and key from here, so the directory has to outlive
  // the TLS run.
  std::filesystem::remove_all(dir);
  // Failed runs return -1; stopping here also keeps zero out of the divisions below.
  if (raw <= 0 || plain <= 0 || secure <= 0 || raw2 <= 0) {
    fprintf(stderr, "a run failed\n");
    return 1;
  }
  double raw_best = raw < raw2 ? raw : raw2;  // the faster baseline is the stricter one
  double mb = static_cast<double>(total) / (1 << 20);
  printf("bytes_per_run: %llu\n", static_cast<unsigned long long>(total));
  printf("raw_tcp_mib_s: %.1f\n", mb / raw_best);
  printf("channel_plain_mib_s: %.1f\n", mb / plain);
  // A ratio of 1 means no loss against raw TCP. With raw runs of 0.20 s and 0.25 s and a plain run
  // of 0.25 s, it is 0.20 / 0.25 = 0.800.
  printf("channel_plain_ratio: %.3f\n", raw_best / plain);
  printf("channel_tls_mib_s: %.1f\n", mb / secure);
  printf("channel_tls_ratio: %.3f\n", raw_best / secure);
  printf("tls_protocol: %s\n", version.c_str());
  return 0;
}
