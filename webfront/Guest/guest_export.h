// The front's guest export ("ULVO.Talvenor.Guest.Action" "export"): the host
// that owns the guest's repository builds the OVA and hands it back to this
// host, which places it into a shared folder the caller may write, under the
// guest's name with ".ova" (or " (N).ova" for the first free N). Existing
// files are never replaced.
//
// The user stops an export by stopping its task: SIGTERM reaches the task's
// process, whose handler sets the stop flag; the task then stops the owner
// host's export, writes the stop line and ends with 931.
//
// Thread safety: the handler keeps no state; the task body runs in its own
// task process, the only process where the SIGTERM handler is installed.
#pragma once

#include <csignal>

#include "webapi/webapi.h"

namespace TalvenorWebAPI {
namespace GuestAPI {
namespace Action {

// Process-wide stop flag of the export: set only by ExportSignalHandler,
// never cleared (the task's process ends with the export).
extern volatile std::sig_atomic_t _blExportCancel;

// "export": {"guest_id", "target_ova_path"}: starts "talvenor_guest_export".
void Export(ULVO::APIRequest* request, ULVO::APIResponse* response);

// The task body (the third argument is not read).
void wrapperExport(ULVO::APIRequest* request, ULVO::APIResponse* response, void* arg);

// SIGTERM: sets the stop flag once and passes the signal on to the task's
// process group; anything else, or a second SIGTERM, does nothing.
void ExportSignalHandler(int sig);

}  // namespace Action
}  // namespace GuestAPI
}  // namespace TalvenorWebAPI
