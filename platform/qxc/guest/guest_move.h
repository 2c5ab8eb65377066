// Moving a guest between members along this host's own guest migration
// task, as HA and a host's stop do, and the name their log lines show.
//
// Thread safety: plain functions reading the store afresh; any thread.
#pragma once

#include <string>

namespace UlvoQXC {

// The guest's name from its record; its id when the record has none.
std::string GuestNameOrId(const std::string& guest_id);

// Moves the guest from host `local` (this host) to `target` along
// `local`'s "ULVO.QXC.Guest" "migrate_start" task (live for a running
// guest, its record alone for a stopped one) and waits for the task's end.
// 0 when the task succeeded and the guest's record names `target`; -1
// otherwise (logged), with `why` (optional) saying why in words: the
// reason the task or its start failed with, as the host that ran it gave
// it.
int GuestMigrateAlong(const std::string& local, const std::string& guest,
                      const std::string& target, std::string* why = nullptr);

}  // namespace UlvoQXC
