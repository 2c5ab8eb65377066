// The worker process: loads every module once, drops to the worker user
// (effective ids; root stays the real and saved ids so GrantPrivileges can
// raise), tells the front which methods it serves, then runs one request at
// a time from the front's socket until the socket closes.
//
// Messages (see wire.h):
//   worker -> front, once: {"ready":true,"pid":N,"apis":[[api,version,method],...],
//                           "errors":[text,...]}
//   front -> worker:       {"request": APIRequest::ToJson()}
//   worker -> front:       an answer frame (wire.h Answer): the envelope's text as
//                           the client gets it, flags "well formed", "raw" and
//                           "retire" (the worker cannot serve again: its ids could
//                           not be put back, and it ends after this answer), and
//                           for a raw answer's file the JSON text {"name",
//                           "content_type","size","headers":[[k,v]]} with its
//                           descriptor attached.
//   worker -> front, while serving (side requests): {"session": ask}, answered
//                           {"session_reply": answer} (webapi/session.h, upload).
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace apihost {

// Puts the worker's effective ids (uid, gid) back after a handler, whatever
// the handler left raised. True when the process runs with them again; false
// when they could not be restored (the worker must then end).
bool RestoreWorkerIds(uid_t uid, gid_t gid);

// Runs the worker on socket `sock`; returns the process exit status.
int RunWorker(int sock, const std::vector<std::string>& modules, const std::string& user);

}  // namespace apihost
