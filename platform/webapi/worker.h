// The worker process: loads every module once, drops to the worker user
// (effective ids; root stays the real and saved ids so GrantPrivileges can
// raise), tells the front which methods it serves, then runs one request at
// a time from the request queue shared by all workers (wire.h) until the
// front closes it. Workers are forked from a template process that loaded the
// modules once (RunWorkerTemplate); the front starts one with exec when the
// template cannot.
//
// Messages (see wire.h):
//   worker -> front, once, on its start socket (then closed):
//                          {"ready":true,"pid":N,"apis":[[api,version,method],...],
//                           "errors":[text,...]}
//   front -> worker:       {"request": APIRequest::ToJson()}, queued with the
//                           request's channel; everything below goes over that
//                           channel, which the worker closes after its answer.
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

// The descriptors a worker is started with.
struct WorkerFds {
  int start = -1;  // the ready message goes here, then it is closed
  int queue = -1;  // the request queue (the workers' end)
  int cells = -1;  // memory file of WorkerCell, one per worker
  int slot = -1;   // this worker's cell
};

// Runs the worker; returns the process exit status.
int RunWorker(const WorkerFds& fds, const std::vector<std::string>& modules,
              const std::string& user);

// Runs the workers' template: loads every module once, then for each message
// {"slot": N} on `control` with a worker's start socket attached forks a
// worker that serves as RunWorker would (with `queue`, `cells` and that
// slot) and answers {"pid": N} with the worker's process descriptor attached
// (pid -1 and none when it could not). A forked worker starts without loading
// and relocating the modules again. Returns the exit status once the front
// closes `control`.
int RunWorkerTemplate(int control, int queue, int cells, const std::vector<std::string>& modules,
                      const std::string& user);

}  // namespace apihost
