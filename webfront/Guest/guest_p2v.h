// The front's P2V methods ("ULVO.Talvenor.Guest.P2V" version 1): disk-image
// files of this host's volumes opened as a new guest, the per-repository
// verdict on how well they can be taken, console screen recording and host
// auto-selection.
//
// Image files and recording folders are NAS paths "/volume<N>/<shared
// folder>/..." of this host that the caller may read (write, for a
// recording), reached without a link (guestlib/front/p2v_support.h).
//
// Thread safety: handlers keep no state between calls; the open-in-VM task
// body runs in its own task process.
#pragma once

#include "webapi/webapi.h"

namespace TalvenorWebAPI {
namespace GuestP2VAPI {

// Checks the caller and the parameters, then starts the
// "talvenor_guest_p2v_open_in_vm" task; answers {"task_id"} or an error.
void OpenInVm(ULVO::APIRequest* request, ULVO::APIResponse* response);
// {"repository": [{"repo_id", "speed", "speed_reason"}]} for the images of
// "vdisk_struct"; null without repositories.
void RepoP2vSpeedGet(ULVO::APIRequest* request, ULVO::APIResponse* response);
// Records the guest's console into "record_path" and gives the files to the
// caller: {"image_names"}.
void RecordScreen(ULVO::APIRequest* request, ULVO::APIResponse* response);
// Gives a guest without host one (null).
void AutoSelectHost(ULVO::APIRequest* request, ULVO::APIResponse* response);

}  // namespace GuestP2VAPI
}  // namespace TalvenorWebAPI
