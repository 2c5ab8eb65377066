// The front's OVA import and memory methods of "ULVO.Talvenor.Guest":
// staging an OVA and reading its descriptor (read_ovf), whether another
// import may start (check_import), the import itself (a background task on
// the host of the chosen repository) and whether this host or any host has
// memory for a guest (check_local_mem, check_availability).
//
// A staged OVA is kept under an upload task id with its staging kind
// ("upload" or "from_ds") and the user who staged it (guestlib
// ova_staging.h); only that user may import or release it, and only as
// that kind. An uploaded OVA belongs to the import road, which deletes it;
// a shared-folder OVA is never moved or deleted.
//
// Thread safety: handlers keep no state between calls; the import task's
// body runs in its own task process with one upload progress thread.
#pragma once

#include "webapi/webapi.h"

namespace TalvenorWebAPI {
namespace GuestAPI {

// {"enough_memory", "avail_memory"} of this host for "vcpu_num" and
// "vram_size" (MB), the reservation of "guest_id" counted as given.
void CheckLocalMemory(ULVO::APIRequest* request, ULVO::APIResponse* response);

// {"enough_memory": true} when any host of the cluster has room, else
// {"enough_memory": false, "avail_memory": the most any host offered}.
void CheckAvailability(ULVO::APIRequest* request, ULVO::APIResponse* response);

// Stages an uploaded OVA (the file this multipart request carried) or a
// shared-folder OVA the caller may read, and answers its parsed descriptor
// with "ova_path_task_id".
void ReadOvf(ULVO::APIRequest* request, ULVO::APIResponse* response);

// Success (null) when another import may start on this host, else 16001.
void CheckImport(ULVO::APIRequest* request, ULVO::APIResponse* response);

// Checks the caller, the parameters and the staged OVA, then starts the
// "talvenor_guest_import" task; answers {"task_id"} or an error.
void Import(ULVO::APIRequest* request, ULVO::APIResponse* response);

}  // namespace GuestAPI
}  // namespace TalvenorWebAPI
