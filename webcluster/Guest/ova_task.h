// Routines of the OVA export and import tasks (Guest/export.cc,
// Guest/import.cc).
#pragma once

#include <json/json.h>

#include <condition_variable>
#include <mutex>
#include <string>

#include "webapi/webapi.h"

// Set to 1 by a SIGTERM while an export runs; each export clears it first.
extern "C" volatile unsigned char _blExportCancel;

namespace UlvoQXCWebAPI {

// "<dir>/<uuid>-<safe guest name>.ova" that does not exist yet (five
// tries): 0, or -1 with the last candidate in `path`.
int MakeUniqueOvaPath(const std::string& dir, const std::string& name, std::string& path);

// The export's SIGTERM handler: sets the cancel flag once and stops the
// export's running child program (nothing else of the process group).
void OnExportSignal(int sig);

// Publishes the export's progress once a second from `record` (read under
// `mu`) until "all_done" is set (the setter notifies `cv`, which ends the
// wait at once) or 100 is reached.
void ExportProgressReporter(ULVO::APIResponse* response, Json::Value* record, std::mutex* mu,
                            std::condition_variable* cv, bool local);

// The same for an import.
void ImportProgressReporter(ULVO::APIResponse* response, Json::Value* record, std::mutex* mu,
                            std::condition_variable* cv);

// Waits up to one second for "all_done" in `record`; true when it is set.
inline bool WaitReporterTick(Json::Value* record, std::mutex* mu, std::condition_variable* cv) {
  std::unique_lock<std::mutex> lock(*mu);
  return cv->wait_for(lock, std::chrono::seconds(1),
                      [&] { return (*record)["all_done"].asBool(); });
}

}  // namespace UlvoQXCWebAPI
