// Framed messages between the front and its workers over a local stream
// socket: a 4-byte length (host order) and that many bytes of JSON text; one
// open descriptor may ride along with a message (SCM_RIGHTS).
//
// A worker's answer to a request is framed apart (kAnswerFrame set in the
// length word) so that the front need not parse it: a small header (a flag
// byte, the 4-byte length of the download's JSON text, that text) and then
// the envelope's text exactly as the client gets it, written once by the
// worker.
//
// Thread safety: one socket is used by one thread at a time.
#pragma once

#include <json/json.h>

#include <atomic>
#include <cstdint>
#include <string>

namespace apihost {

// Largest message accepted (requests carry parameters, never file contents).
constexpr size_t kMaxMessage = 64u << 20;
// Set in the length word of a worker's answer (Answer, SendAnswer).
constexpr uint32_t kAnswerFrame = 0x80000000u;

// A worker's answer to one request.
struct Answer {
  // The envelope is one object with a boolean "success" and, on failure, an
  // integer error code (the worker checked it).
  bool well_formed = false;
  // The handler's output is a file (or nothing) rather than the envelope.
  bool raw = false;
  // The worker cannot serve again (its ids could not be put back) and ends.
  bool retire = false;
  // JSON text {"name","content_type","size","headers":[[k,v]]} of a raw
  // answer's file, whose descriptor rides along; empty when none.
  std::string download;
  // The envelope's text as the client gets it (empty for a raw answer).
  std::string body;
};

// Sends one message, with `pass_fd` attached when >= 0. False on failure.
bool SendMessage(int sock, const Json::Value& msg, int pass_fd = -1);

// The text of `msg` as SendText sends it; false when it is over kMaxMessage.
bool MessageText(const Json::Value& msg, std::string* text);
// Sends one message already made text by MessageText (as SendMessage does).
bool SendText(int sock, const std::string& text, int pass_fd = -1);

// Receives one message. 1: a message (and `*fd` the descriptor attached, or
// -1); 0: the peer closed the socket; -1: an error, a bad frame or the time
// out (`timeout_ms` < 0 waits for ever).
int ReceiveMessage(int sock, Json::Value* msg, int* fd, int timeout_ms = -1);

// Receives one message from a peer that sends nothing more until it is
// answered: once the socket is readable, the length and the text come with
// one read where they fit. Bytes past the message break that rule and fail
// the receive (-1). Results and `timeout_ms` as ReceiveMessage.
// An answer frame is refused (-1).
int ReceiveAnswer(int sock, Json::Value* msg, int* fd, int timeout_ms = -1);

// Sends a worker's answer, with `pass_fd` attached when >= 0, and with it
// `channel` when >= 0 (the request's channel handed back for the caller's
// next request). False on failure or when it is over kMaxMessage.
bool SendAnswer(int sock, const Answer& answer, int pass_fd = -1, int channel = -1);

// Receives a worker's next message while it serves a request, read as
// ReceiveAnswer reads: 1 its answer (in `*answer`), 2 a JSON message (a
// side request, in `*msg`); 0 and -1 as ReceiveMessage (a header that does
// not fit its frame is an error). A channel handed back with the answer goes
// to `*channel` (-1 when none; closed when `channel` is null).
// With `first_wait_ms` >= 0 (and shorter than `timeout_ms`), a first wait of
// that long that finds nothing to read returns kNothingYet, nothing read.
constexpr int kNothingYet = -2;
int ReceiveReply(int sock, Json::Value* msg, Answer* answer, int* fd, int timeout_ms = -1,
                 int* channel = nullptr, int first_wait_ms = -1);

// ---- the request queue -------------------------------------------------------
//
// Requests reach the workers through one queue shared by all of them: a
// local sequenced-packet socket pair whose one end the front's threads send
// into and whose other end every worker reads (the kernel hands each
// message to one reader). A queued request carries its sequence number, its
// text (inline when small, else in a sealed memory file passed along) and
// the other end of the calling thread's stream socket pair, the request's
// channel: the worker makes its side requests on it and sends its answer
// with the channel's end attached (handed back: the thread keeps the pair
// for its next request), then closes its copy. While a worker holds the
// end, no one else does, so the caller reads the end of the channel when
// the worker dies.

// What a worker is doing, in memory shared with the front (one cell per
// worker): its pid (written once at its start), the sequence number of the
// request it holds (0: none) and when it took it (CLOCK_MONOTONIC, ns). The
// worker writes `taken_ns` before `seq`.
struct WorkerCell {
  std::atomic<uint64_t> seq{0};
  std::atomic<int64_t> taken_ns{0};
  std::atomic<int32_t> pid{0};
  char pad[44];
};
static_assert(std::atomic<uint64_t>::is_always_lock_free &&
                  std::atomic<int64_t>::is_always_lock_free &&
                  std::atomic<int32_t>::is_always_lock_free,
              "shared between processes");

// After the cells, one more cell-sized record: how many workers wait on the
// queue (`hot`, the first slots) and the word the others, the spares, sleep
// on. A spare takes requests only while some are queued and sleeps on
// `spare_gen` (a futex) once the queue is empty; a caller whose request
// lies untaken for kSpareAfterMs bumps the word and wakes one. So a load
// that the hot workers keep up with wakes no more processes than it needs,
// and one that they do not (slow handlers, many callers) gets them all.
struct PoolGate {
  std::atomic<uint32_t> spare_gen{0};
  std::atomic<int32_t> hot{0};
  char pad[56];
};
static_assert(sizeof(PoolGate) == sizeof(WorkerCell), "the table is cell-sized records");
constexpr int kSpareAfterMs = 2;

// Longest request text sent within the queue's message; longer ones go in a
// memory file.
constexpr size_t kQueueInline = 16 * 1024;

// Queues request `seq` with text `text` and the channel end `channel`. Waits
// for room in the queue no longer than `timeout_ms` (< 0: for ever). False
// on failure or time-out (`*timed_out` says which).
bool SendQueued(int queue, uint64_t seq, const std::string& text, int channel, int timeout_ms,
                bool* timed_out);

// Takes the next queued request (waits for one; without `wait`, answers
// kNothingYet when none is queued). 1: `*seq`, `*msg` and the channel in
// `*channel`; 2: a message unfit to serve (its descriptors closed;
// `*channel` is its channel when it had one, else -1); 0: the front closed
// the queue; -1: an error.
int ReceiveQueued(int queue, uint64_t* seq, Json::Value* msg, int* channel, bool wait = true);

// Takes every request still queued without waiting, closing their
// descriptors (their callers read their channels' end).
void DropQueued(int queue);

}  // namespace apihost
