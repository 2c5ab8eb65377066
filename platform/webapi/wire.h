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
// answered (a worker's answer to the front, the front's next request to a
// worker): once the socket is readable, the length and the text come with
// one read where they fit. Bytes past the message break that rule and fail
// the receive (-1). Results and `timeout_ms` as ReceiveMessage.
// An answer frame is refused (-1).
int ReceiveAnswer(int sock, Json::Value* msg, int* fd, int timeout_ms = -1);

// Sends a worker's answer, with `pass_fd` attached when >= 0. False on
// failure or when it is over kMaxMessage.
bool SendAnswer(int sock, const Answer& answer, int pass_fd = -1);

// Receives a worker's next message while it serves a request, read as
// ReceiveAnswer reads: 1 its answer (in `*answer`), 2 a JSON message (a
// side request, in `*msg`); 0 and -1 as ReceiveMessage (a header that does
// not fit its frame is an error).
int ReceiveReply(int sock, Json::Value* msg, Answer* answer, int* fd, int timeout_ms = -1);

}  // namespace apihost
