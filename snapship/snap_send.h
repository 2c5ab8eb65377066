// The snapshot sender: the sending end of the snapshot transfer protocol.
//
// A sender object serves one job. prepareToSend connects to the receiver of
// the other site and resets the job's status record; sendSnapshot then sends
// its whole list in one protocol session on that connection: the handshake
// and CMD_TOKEN once, then CMD_NAME, CMD_COUNT, the CMD_SEND frames fed from
// the btrfs send tool and CMD_UPDATE for each snapshot, and CMD_END only
// after the last one (the receiver forgets the token at CMD_END). The job's
// status record (keyed by the receive token) carries state, error code,
// process id, progress and the identity of the stream being sent, so that an
// interrupted transfer resumes only when the receiver's partial copy provably
// belongs to the same stream.
//
// Stop and pause come from other processes (stopSend / pauseSend signal the
// pid recorded in the status record); the signal handler only sets the
// process-wide flags, which the sender checks between steps, chunks and
// snapshots. The job keeps its pid recorded and its state running until the
// whole list is done, so a request between two snapshots reaches it too. A
// stop ends the whole list with result 250 and state 3; a pause ends it with
// result 249 and state 4, the socket shut down without a further command.
//
// The stream costs no acknowledgement round trips: each CMD_SEND frame leaves
// in a single write from one buffer (over TLS, sized to four whole records),
// and the pipe from the btrfs send tool holds 1 MiB so that the tool runs
// ahead while a chunk is on its way.
//
// Every acknowledgement wait is bounded (kAckTimeoutSeconds, above the
// receiver's 300-second wait for its receiving tool): a silent receiver ends
// the send with result 37 instead of holding the job for ever.
//
// Thread safety: a SnapSender belongs to one job process and is used by one
// thread. The static operations may be called from any process; they touch
// only the named token's status record and the processes it records.
#pragma once

#include <json/json.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "snapship/protocol.h"
#include "snapship/signal_handler.h"
#include "snapship/sync_status.h"
#include "snapship/tcp_socket.h"

namespace UlvoBtrfsReplicaCore {

// Send options: bit flags of the btrfs send tool's platform options.
enum _tag_BTRFS_SEND_OPT : unsigned {
  BTRFS_SEND_OPT_NONE = 0,
  BTRFS_SEND_OPT_SKIP_CLONE = 1u << 0,  // --skip-clone
  BTRFS_SEND_OPT_FALLOCATE = 1u << 1,   // --fallocate
};

class SnapSender {
 public:
  // Seconds an acknowledgement may take (the receiver may wait 300 seconds
  // for its receiving tool before it answers CMD_UPDATE).
  static constexpr unsigned kAckTimeoutSeconds = 360;
  // Default of `snapshot_sender_timeout` (seconds one blocked send may wait).
  static constexpr unsigned kDefaultSendTimeoutSeconds = 60;
  // Local build numbers above which the options are honoured.
  static constexpr unsigned long kSkipCloneMinBuild = 23513;
  static constexpr unsigned long kFallocateMinBuild = 23521;
  // Progress is written after this many bytes or this many seconds.
  static constexpr unsigned long long kProgressBytes = 49152000ULL;
  static constexpr int kProgressSeconds = 10;

  // Process-wide stop and pause flags, set by SignalHandler::handleSnapSend.
  static inline std::atomic<bool>& gblStopped = SignalHandler::gblStopped;
  static inline std::atomic<bool>& gblPaused = SignalHandler::gblPaused;

  // Unconnected, peer version 0xFF06, TLS off, command count 0, no metadata.
  SnapSender();
  // Closes the connection (and its TLS session).
  ~SnapSender();
  SnapSender(const SnapSender&) = delete;
  SnapSender& operator=(const SnapSender&) = delete;

  // Connects to the receiver and resets the token's status record for a new
  // job (stop and pause requests left from an earlier job of this process are
  // dropped): 0, 14 (empty token or host), 4 (connect failed), 1 (socket
  // time-outs not settable), 24 (status record not resettable).
  int prepareToSend(const std::string& token, const std::string& host, int port, bool useTLS);

  // Node probe on a fresh connection: true exactly when the receiver at
  // host:port answers CMD_TEST_CONNECT for `nodeId` with 0.
  static bool isValidConnection(const std::string& nodeId, const std::string& host, int port);

  // Stores a copy of the metadata: an object keyed by snapshot base name
  // whose members are objects of text (or other scalar) values.
  void setSnapMeta(const Json::Value& meta);

  // sendSnapshotWithOption with no options.
  int sendSnapshot(const std::string& token, std::vector<std::string>& snapshots,
                   const std::string& parent, std::vector<std::string> cloneSources);

  // Sends the list in order in one session: the first snapshot against
  // `parent` (full when empty), each later one against its predecessor,
  // every earlier parent offered as a clone source. 0 for an empty list or
  // when all were placed (state 5 only then); otherwise the first failing
  // snapshot's result (249 paused, 250 stopped), and nothing after it is
  // sent. Snapshots placed before a failure stay placed.
  int sendSnapshotWithOption(const std::string& token, std::vector<std::string>& snapshots,
                             const std::string& parent, std::vector<std::string> cloneSources,
                             unsigned options);

  // The whole job for one snapshot on the current connection, status
  // record included. Result codes of the protocol; 249 paused, 250 stopped.
  int send(const std::string& token, const std::string& snapshot, const std::string& parent,
           std::vector<std::string> cloneSources, unsigned options);

  // Stop (SIGUSR1) and pause (SIGTERM) of the token's running job: 0, 1, 3.
  static int stopSend(const std::string& token);
  static int pauseSend(const std::string& token);
  // Marks the token's job failed (state 2, `errcode`) from another process:
  // 0 or 1.
  static int stopSendWithErr(const std::string& token, int errcode);
  // Signals the job process recorded for the token (checked against its
  // recorded start time) and ends its total-size task: 0, 1, 3.
  static int killSendProc(const std::string& token, int signal);
  // Ends the token's running total-size task: 0 or 1.
  static int killTotalSizeProc(const std::string& token);

  // Protocol steps, public for the engine's diagnostics and the tests.
  int askVersion();
  int sendCMDSSL(bool useTLS);
  int sendCMDSYNCSIZE(const std::string& token);
  int sendCMDNAME(const std::string& token, const std::string& name, const std::string& parent,
                  std::vector<std::string>& cloneSources);
  int sendCMDCLRBKP(const std::string& token);
  int sendCMDCOUNT();
  int sendCMDNXOVER(unsigned& build, unsigned& smallFix);
  int sendCMDUPDATE(const std::string& name);
  int sendCMDLOCK(const std::string& parent, const std::vector<std::string>& cloneSources);
  int validateSenderOption(unsigned& options);
  int sendDiff(const std::string& snapshot, const std::string& parent,
               const std::vector<std::string>& cloneSources, unsigned options);

  int sendCmd(uint32_t cmd, uint32_t seq, uint32_t len, const void* payload);
  int sendCmdAndWaitAck(uint32_t cmd, uint32_t seq, uint32_t len, const void* payload);
  int recvAck(ReplicaAck& ack);
  int recvAckAndValidate(uint32_t cmd, uint32_t seq, bool ignoreSeq);

  // Observers.
  int peerVersion() const { return peer_version_; }
  unsigned long long commandCount() const { return cmd_count_; }
  // Descriptor of the current connection (-1 when none).
  int socketFd() const { return socket_ ? socket_->getSocketFd() : -1; }
  // The argument vector sendDiff runs (tool path first).
  std::vector<std::string> sendArgs(const std::string& snapshot, const std::string& parent,
                                    const std::vector<std::string>& cloneSources,
                                    unsigned options) const;

 private:
  // Opens a new connection to the receiver (only to start over after an
  // abandoned session) and resets the per-session state.
  int reconnect();
  // The list after the status record was prepared: checks, session opening,
  // each snapshot, CMD_END.
  int runList(const std::vector<std::string>& snapshots, const std::string& parent,
              std::vector<std::string> cloneSources, unsigned options);
  // Version, TLS choice, CMD_TOKEN and CMD_SYNCSIZE, then state running; 249
  // or 250 when a request is already pending.
  int openSession();
  // One snapshot of the list in the open session, up to its CMD_UPDATE.
  // `*restart` is set when the session had to be abandoned (see force_clear_).
  int sendOne(const std::string& snapshot, const std::string& parent,
              std::vector<std::string>& cloneSources, unsigned options, bool* restart);
  // Ends the job by its result: pid -1, CMD_STOP for a stop, the socket shut
  // down for a pause, the final state, the total-size task ended. Returns
  // `result`.
  int finishJob(int result, const std::string& snapshot);
  // Writes one CMD_SEND frame whose `len` payload bytes follow the header's
  // room at the start of `frame`, in a single write; a frame that could not
  // be written goes to the job's dump file.
  int sendChunk(uint32_t seq, char* frame, uint32_t len);
  // Sets the socket's send and acknowledgement time-outs.
  bool setTimeouts();
  // The resume record of the stream about to be sent (versions, parent,
  // clone sources, snapshot identity, options); false when a value cannot
  // be read.
  bool currentRecord(const std::string& parent, const std::vector<std::string>& cloneSources,
                     unsigned options, Json::Value* record);

  std::unique_ptr<TCPSocket> socket_;
  std::string token_;
  std::string host_;
  int port_ = -1;
  int peer_version_ = REPLICA_PROTOCOL_VERSION;
  bool use_tls_ = false;
  Json::Value meta_;
  unsigned long long cmd_count_ = 0;
  SyncStatus status_;
  // The snapshot being sent and whether its resume record matched.
  std::string snapshot_;
  bool resume_matched_ = false;
  // Options settled by validateSenderOption for the snapshot being sent.
  unsigned pending_options_ = 0;
  // Set after a session was abandoned because the receiver held commands of
  // an unknown stream: the next session clears its backup whatever the record.
  bool force_clear_ = false;
};

}  // namespace UlvoBtrfsReplicaCore
