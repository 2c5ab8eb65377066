// Framed messages between the front and its workers over a local stream
// socket: a 4-byte length (host order) and that many bytes of JSON text; one
// open descriptor may ride along with a message (SCM_RIGHTS).
//
// Thread safety: one socket is used by one thread at a time.
#pragma once

#include <json/json.h>

#include <string>

namespace apihost {

// Largest message accepted (requests carry parameters, never file contents).
constexpr size_t kMaxMessage = 64u << 20;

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
int ReceiveAnswer(int sock, Json::Value* msg, int* fd, int timeout_ms = -1);

}  // namespace apihost
