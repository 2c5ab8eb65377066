// NAS CGI session library: logins without a password and the session
// records of this host's web server.
//
// Sessions live in apihost's session store; every call asks the front
// process through the worker's channel (webapi/session.h), so it works only
// inside a worker serving a request (the rights are those of that request:
// listing and removing need an administrator). Elsewhere logins fail and
// walks report failure.
//
// Records are json-c objects. Fields (UlvoCgiJsonRecordGet): 1 user name,
// 2 session id (only for sessions whose id the store keeps: logins made
// with option 9), 13 application, 14 extra option text.
//
// Login options (UlvoCgiSetOption): 1 and 3 flags (int), 7 application name
// (const char*), 9 extra option text (const char*; the session id is then
// kept readable in the root-only store so it can be handed out again),
// 10 time-out in seconds (int; 0 or less: until removed), 11 UI
// configuration JSON text (const char*; "hide": true hides the session).
//
// Thread safety: a handle belongs to one thread; the store serialises changes.
#pragma once

#include <json-c/json.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ULVOCGI_TEXT_MAX 1024

typedef struct UlvoCgi {
  int initialized;
  int flag1;
  int flag3;
  int timeout;
  int hidden;
  char app[128];
  char extra[ULVOCGI_TEXT_MAX];
} UlvoCgi;

// A session-record predicate: 0 removes the record, non-zero keeps it.
typedef int (*UlvoCgiSessionFunc)(struct json_object* record, void* ctx);

// Initialises `h` (all options cleared); `conf` is unused ("" or null).
void UlvoCgiInit(const char* conf, UlvoCgi* h);
// Releases what the handle holds (nothing lasting); it may be initialised again.
void UlvoCgiFree(UlvoCgi* h);
// Sets one login option (see above); non-zero when accepted, 0 for an
// unknown option, a null or too long text, or an unreadable option 11.
int UlvoCgiSetOption(UlvoCgi* h, int option, ...);
// Logs `user` in without a password with the handle's options: 1 and the
// session id in `sid` (size bytes, at least 33), else 0 and `sid` empty.
int UlvoCgiLoginNoAuth(UlvoCgi* h, char* sid, size_t size, const char* user);
// Removes the sessions whose field `field` (1 user, 2 session id, 13
// application) equals `value`; non-zero when one was removed.
int UlvoCgiRemoveSessionByIndex(UlvoCgi* h, int field, const char* value);
// Calls `func` for every live session record and removes those it answers 0
// for; 0 when the walk (and the removal) succeeded, -1 otherwise.
int UlvoCgiRemoveSessionByFunc(UlvoCgi* h, UlvoCgiSessionFunc func, void* ctx);
// 1 and the record in `out` (release with json_object_put) when the session
// is live; 0 otherwise.
int UlvoCgiGetSessionBySID(UlvoCgi* h, const char* sid, struct json_object** out);
// The web client's address (environment REMOTE_ADDR, as a CGI program gets
// it) in `buf`: 0; -1 when the process serves no web client.
int UlvoCgiGetRemoteIP(char* buf, size_t size);
// Copies field `field` of a record as text into `buf`; non-zero when read.
int UlvoCgiJsonRecordGet(struct json_object* record, int field, char* buf, size_t size);
// The default UI configuration of a login, as JSON text (static storage).
const char* UlvoCgiLoginUIJsonConfigTemplate(void);

#ifdef __cplusplus
}
#endif
