// The worker process: loads every module once, drops to the worker user
// (effective ids; root stays the real and saved ids so GrantPrivileges can
// raise), tells the front which methods it serves, then runs one request at
// a time from the front's socket until the socket closes.
//
// Messages (see wire.h):
//   worker -> front, once: {"ready":true,"pid":N,"apis":[[api,version,method],...],
//                           "errors":[text,...]}
//   front -> worker:       {"request": APIRequest::ToJson()}
//   worker -> front:       {"envelope": {...}, "raw": bool,
//                           "download": {"name","content_type","size","headers":[[k,v]]}}
//                           with the download's descriptor attached.
#pragma once

#include <string>
#include <vector>

namespace apihost {

// Runs the worker on socket `sock`; returns the process exit status.
int RunWorker(int sock, const std::vector<std::string>& modules, const std::string& user);

}  // namespace apihost
