// Bounds on one web-API request that the front applies before and while it
// reads a body (host.conf settings; README "Limits"), and the small checks
// that apply them without building anything large.
//
// Thread safety: plain values and pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace apihost {

struct RequestLimits {
  // JSON or form body of a caller known from its headers, cookie or query
  // string (a valid session or the cluster credential).
  uint64_t max_body = 4u << 20;
  // Any body of a caller not known that way (a login, an API-info query).
  uint64_t max_anon_body = 64u << 10;
  // JSON values in one request: body and form fields together. Each costs
  // the parser about a hundred bytes, so this bounds the parsed form.
  uint64_t max_json_values = 100000;
  // Fields of the query string and a form body together, or text parts of
  // a multipart body.
  uint64_t max_form_fields = 256;
  // Bytes of one multipart text field.
  uint64_t max_form_field = 1u << 20;
  // File parts of one multipart body, and bytes of each.
  uint64_t max_upload_files = 16;
  uint64_t max_upload_file = 1ull << 40;
  // Bytes an upload leaves free on the upload folder's file system: a file
  // part is stored only while the body's declared length still fits beside
  // them.
  uint64_t upload_reserve = 5u << 20;
};

// An upper bound of the number of values that parsing `text` as JSON would
// make (1 + the commas, brackets and braces outside strings). Linear, no
// allocation; meaningful for any text.
uint64_t JsonValueBound(const char* begin, const char* end);
inline uint64_t JsonValueBound(const std::string& text) {
  return JsonValueBound(text.data(), text.data() + text.size());
}

// The number of fields a form-encoded text holds (its non-empty
// '&'-separated pieces), counted without splitting it.
uint64_t FormFieldCount(const std::string& text);

// The name under which an uploaded file is shown to a handler: the client's
// name without any folder part ('/' or '\\'). False when nothing safe is
// left: an empty name, "." or "..", more than 255 bytes, or a control
// character.
bool SafeUploadName(const std::string& client_name, std::string* base);

// Bounds on connections and the time their requests may take (host.conf
// settings; README "Limits").
struct ConnectionLimits {
  int max_connections = 512;            // open connections in all
  int max_connections_per_addr = 128;   // from one peer address (0: no cap)
  // Connections whose caller is not known yet (no valid session or cluster
  // credential seen on them) wait in a pool (talvenor/waiting_pool.h) of
  // at most max_connections less the known ones, bounded per peer address
  // and per network (/24, /64); 0: no bound.
  int max_waiting_per_addr = 128;
  int max_waiting_per_net = 256;
  int request_timeout_ms = 30000;       // TLS handshake; request line and headers
  int keep_alive_timeout_ms = 5000;     // idle wait for the next request
  int read_timeout_ms = 60000;          // longest wait for any part of a body
  int write_timeout_ms = 60000;         // longest wait for the peer to take answer bytes
  uint64_t body_min_rate = 10240;       // bytes/s a body averages after request_timeout (0: any)
  uint64_t max_head_bytes = 64u << 10;  // request line and headers together
  int max_requests_per_connection = 1000;
};

// a + b, or UINT64_MAX when that overflows; a * b likewise.
uint64_t SaturatingAdd(uint64_t a, uint64_t b);
uint64_t SaturatingMul(uint64_t a, uint64_t b);

}  // namespace apihost
