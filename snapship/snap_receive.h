// Snapshot receiver: the server that accepts snapshot transfers from a
// sending site, one child process per connection, and the receive-side
// placement and clean-up of the snapshots it receives.
//
// Server: SnapReceiver(port).start() listens on all addresses and forks one
// session process per accepted connection. At most `receiver_max_sessions`
// (transfer configuration file, default 16) sessions run at once. Sessions
// that have not bound a valid token yet wait in a pool (talvenor/
// waiting_pool.h) bounded per source address (`receiver_max_waiting_per_addr`,
// 4) and network (`receiver_max_waiting_per_net`, 8); when every place is
// taken, a newcomer from a less busy source pushes out the oldest waiting
// session of the busiest one (SIGUSR1, ignored once a token is bound), else
// it is closed at once. A session ends, without an
// answer, when a whole frame (header and payload) does not arrive within
// `receiver_idle_timeout` seconds (default 600) of the previous one, and
// when it has not bound a valid token within `receiver_handshake_timeout`
// seconds (default 30) of its start, TLS handshake included, so that silent
// or trickling peers cannot hold the session slots.
//
// Session: answers the sender's commands (snapship/protocol.h), runs the
// platform btrfs tool's "receive" as its own child fed through a pipe, and
// keeps, per receive token, the folders on the destination volume V:
//   V/@sharesnap_receiving/<token>              the tool receives here
//   V/@sharesnap_receiving/<token>/backup_snap  backups of a partial receive
// A finished snapshot is renamed to <recv_path>/<name>; an existing snapshot
// of that name is replaced only then, so a failed transfer never costs it.
// A token is bound to the session only once it was checked and locked by
// this session; CMD_STOP and CMD_CLR_BKP act only on the bound token, and a
// second CMD_TOKEN is refused (41 for the bound token itself). A tool that
// fails is reported as the answer to the frame being handled, or, when the
// session is waiting for the next frame, at once with the command and number
// of the frame last read (35 for a full volume, whose backups are then
// dropped; 7 otherwise, an end by a signal included); the session then ends
// without placing anything and releases its token.
//
// TLS: after CMD_SSL "4352" the session runs the server side of TLS with the
// receiver's certificate and key (SSLTransmission::ServerCertPath and
// ServerKeyPath, under the host root), or the files given to setTlsFiles.
//
// Thread safety: a server object and a session object each belong to one
// process and one thread. The session's signal handlers touch only atomic
// state of the process's one session.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "snapship/protocol.h"
#include "snapship/sync_status.h"
#include "snapship/tcp_socket.h"

namespace UlvoBtrfsReplicaCore {

class SnapReceiver {
 public:
  // Defaults of the server's settings.
  static constexpr unsigned kDefaultMaxSessions = 16;
  static constexpr unsigned kDefaultMaxWaitingPerAddr = 4;
  static constexpr unsigned kDefaultMaxWaitingPerNet = 8;
  static constexpr unsigned kDefaultIdleTimeout = 600;
  static constexpr unsigned kDefaultHandshakeTimeout = 30;
  static constexpr unsigned long long kDefaultBackupTriggerSize = 1073741824ULL;
  // Checks of the CMD_UPDATE wait for the tool, 100 ms apart.
  static constexpr int kToolWaitChecks = 3000;
  // Longest snapshot name accepted.
  static constexpr size_t kMaxNameLength = 255;

  // Server object listening on `port` once started.
  explicit SnapReceiver(int port);
  // Session object for an accepted connection (adopted, closed on release).
  SnapReceiver();
  ~SnapReceiver();
  SnapReceiver(const SnapReceiver&) = delete;
  SnapReceiver& operator=(const SnapReceiver&) = delete;

  static int getVersion() { return REPLICA_PROTOCOL_VERSION; }

  // The numeric address the server listens on ("" for all addresses, the
  // default). Applies to a start afterwards.
  void setListenAddress(const std::string& addr) { socket_.setBindAddress(addr); }

  // Certificate and key files for TLS sessions (default: the receiver's
  // files under the host root). Applies to sessions started afterwards.
  void setTlsFiles(const std::string& cert_file, const std::string& key_file);

  // Server loop: binds, then accepts and forks one session process per
  // connection until accepting or forking fails. SIGTERM ends the server
  // process with status 0; running sessions go on. Returns 1 when the loop
  // ends (or the port cannot be bound).
  int start();
  // Like start(), but binds first and writes the bound port to `*port` (for
  // port 0: any free port) before `ready` is called. Returns as start().
  int startWithReady(void (*ready)(int port, void* arg), void* arg);

  // Accepts one connection: a session object, or null.
  SnapReceiver* acceptClient();

  // Runs one session on this (session) object: the command loop, then the
  // session end. 0 after a normal end, 1 after a failed session, 255 when
  // the receiving tool failed.
  int receiveSubvol();

  // --- Receive-side clean-up, usable from any process ---

  // Deletes the backups kept for `token` and, when it recorded none, its
  // entry in the token map; then its whole receive folder and receive status.
  static void clearBkpSnap(const std::string& token);
  // all: the token's whole receive folder and receive status; otherwise only
  // the backup snapshots. 0, 1 (deletion failed), 3 (no volume recorded),
  // 14 (empty or malformed token).
  static int clearRecvTempSnap(const std::string& token, bool all);
  // Sends SIGTERM to the session process recorded for `token` (checked
  // against its start time): 0 sent, 1 not.
  static int stopReceiver(const std::string& token);
  // Deletes the subvolumes of <recvVolPath>/@sharesnap_receiving/<token>
  // (backups included) and the folders, then the token's receive status.
  // False for an empty path, a malformed token, or a failed deletion.
  static bool deleteRecvDir(const std::string& recvVolPath, const std::string& token);

  // Path of the receiving tool's log for `token` (under the host root).
  static std::string getBtrfsErrLogPath(const std::string& token);

  // True when `name` may name a snapshot: not empty, not "." or "..", no
  // '/' or NUL, at most 255 bytes.
  static bool isValidSnapName(const std::string& name);

  // Node id answered to CMD_TEST_CONNECT. The default reads "node_id" of the
  // site's node file (under the host root); a process that links the site
  // library may put its own source in place (null restores the default).
  using NodeIdSource = std::string (*)();
  static void setLocalNodeIdSource(NodeIdSource source);

 private:
  // Session steps.
  bool prepareToRecv();
  int runCmdLoop(bool& done);
  int recvCmd(ReplicaCmd& frame);
  // When the session gives up waiting on the connection (monotonic ms), the
  // seconds that were allowed and why it gives up (for the log).
  struct Deadline {
    int64_t at_ms;
    unsigned seconds;
    const char* why;
  };
  // Now plus the idle time-out (`why` then says what was late); earlier,
  // the end of the handshake bound while no token is bound.
  Deadline frameDeadline(const char* why) const;
  // Waits until the connection is ready for `events` before `deadline`.
  // With `watch_tool`, a receiving tool that ends meanwhile is reaped and,
  // when it failed, reported at once as the answer to the frame last read.
  // 0 ready; the report value after a tool failure; 37 at the deadline, on
  // a poll failure or when the session is being ended by a signal.
  int waitConnection(short events, const Deadline& deadline, bool watch_tool);
  // Exactly `length` bytes from / to the connection (plain or TLS) before the
  // deadline: 0, 5 (peer closed), 37 (read failed or too late), 36 (write
  // failed or too late), or the report value of a failed tool (reads only).
  int readExact(char* buffer, size_t length, const Deadline& deadline);
  int writeExact(const char* data, size_t length, const Deadline& deadline);
  // Server side of the TLS handshake within the current frame deadline.
  bool startTls();
  int execRecvCmd(const ReplicaCmd& frame, uint32_t& lastCmd, bool& done, uint32_t& nextSeq);
  int sendAck(uint32_t cmd, uint32_t seq, uint32_t value);

  int handleCMDNXOVER(uint32_t& build, uint32_t& smallFix);
  int handleCMDSYNCSIZE(const std::string& payload, uint32_t& hi, uint32_t& lo);
  int handleCMDTOKEN(const std::string& payload);
  // Tells the server, once, that this session has bound a valid token.
  void markKnown();
  int handleCMDNAME(const std::string& payload);
  int handleCMDCLRBKP(const std::string& payload);
  int handleCMDSTOP(const std::string& payload);
  int handleCMDUPDATE();
  int handleCMDCOUNT();
  int handleCMDSSL(const std::string& payload, bool& answered);
  int handleCMDSEND(const ReplicaCmd& frame);
  int handleCMDEND();

  // Placement.
  bool setSnapRecvAndDestDir(const std::string& token);
  int prepareSyncStatus(const std::string& token);
  int placeForName(const std::string& name);
  int updateSyncSize(uint32_t length);
  int finishPlacement();
  void clearTempData(bool done);

  // Receiving tool.
  int forkRecvProcess(int& fd);
  // Reaps the tool when it has ended (blocking when `block`): true when it
  // is no longer running. Sets the tool's outcome.
  bool reapTool(bool block);
  // Code for a tool that ended: 0 success, 35 volume full, 7 otherwise.
  int toolResult() const;
  // Sends the failure report of an ended tool and drops what a full volume
  // leaves. Returns the report value.
  int reportToolFailure(uint32_t cmd, uint32_t seq);
  void closePipe();

  static void serverSignalHandler(int signal);
  static void recvSignalHandler(int signal);

  TCPSocket socket_;
  int recv_pipe_ = -1;
  int peer_version_ = REPLICA_PROTOCOL_VERSION;
  std::string recv_path_;
  std::string snap_dest_path_;
  std::string sending_snap_;
  uint64_t total_cmd_count_ = 0;
  SyncStatus status_;
  uint64_t sync_size_ = 0;
  uint64_t bkp_trigger_size_ = 0;
  uint64_t unrecorded_bytes_ = 0;
  bool bkup_path_set_ = false;

  std::string token_;
  std::string recv_dir_;
  std::string recv_backup_dir_;
  std::string recv_snap_path_;
  std::string recv_backup_path_;
  std::string recv_vol_path_;

  pid_t tool_pid_ = -1;
  bool tool_done_ = true;
  // Exit status of the last tool, or -1 when it ended by a signal.
  int tool_exit_ = 0;
  bool tool_report_sent_ = false;
  // pidfd of the tool `tool_watch_pid_`, so that a wait for the next frame
  // wakes when it ends; -1 when none.
  int tool_watch_ = -1;
  pid_t tool_watch_pid_ = -1;
  // The frame last read, answered by a failure report of the tool.
  uint32_t last_frame_cmd_ = 0;
  uint32_t last_frame_seq_ = 0;
  // Session start (monotonic, ms) and its time limits in seconds.
  int64_t session_start_ms_ = 0;
  unsigned idle_timeout_ = kDefaultIdleTimeout;
  unsigned handshake_timeout_ = kDefaultHandshakeTimeout;

  std::string cert_file_;
  std::string key_file_;
  FrameBuffer* buffer_ = nullptr;
  // Write end of the pipe on which the session tells the server that it
  // has bound a valid token; -1 in a session that has told it (or has no
  // server).
  int known_fd_ = -1;
};

}  // namespace UlvoBtrfsReplicaCore
