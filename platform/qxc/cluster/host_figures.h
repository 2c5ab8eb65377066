// The figures every member publishes into its Host record: free cores,
// pins and memory, reserved memory, its reservation capacity
// (capacity_ram_mib, capacity_cpu_core, capacity_cpu_pin), its memory size,
// its versions and the time, refreshed by its host watch
// (qxc/failover/liveness.h).
//
// Thread safety: any thread; each call reads or writes the store once.
#pragma once

#include <json/json.h>

#include <string>

namespace UlvoQXC {

inline constexpr int kHostFiguresRefreshSec = 10;
// Figures that did not change are written again only this often (their
// "time" tells readers the member still publishes).
inline constexpr int kHostFiguresSlowRefreshSec = 300;
// Part of the Host record holding the published figures.
inline constexpr char kHostFiguresPart[] = "figures";

// This host's figures, as published. 0; negative when the reservations
// cannot be read.
int HostFiguresCollect(Json::Value& figures);
// Collects and stores this host's figures, only into a Host record that
// exists, and only when they differ from the stored ones (the time
// aside) or those are kHostFiguresSlowRefreshSec old: an idle member adds
// nothing to the store's history between two slow refreshes. 0 (also when
// nothing needed writing); -ENOENT without a Host record; other negative
// values on failure. The Host record and the stored figures are read
// through this thread's read view when one holds them (DB::ReadSnapshot,
// a watched copy's); the write is made only while the record exists in
// the store all the same.
int HostFiguresPublish();
// Whether `figures` (just collected) must be written over the stored ones
// (their text): true when those do not parse, differ in a figure other
// than "time", or are kHostFiguresSlowRefreshSec old (or from the future).
bool HostFiguresDue(const std::string& stored_text, const Json::Value& figures);
// A member's published figures, with the free and reserved figures taken
// from its reservations as they stand now (qxc/resources/reservation.h). 0; 2
// when it published none; negative on a store failure.
int HostFiguresGet(const std::string& host_id, Json::Value& figures);

}  // namespace UlvoQXC
