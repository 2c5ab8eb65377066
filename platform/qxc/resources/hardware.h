// This host's hardware as its Host record shows it.
//
// Thread safety: any thread; reads /proc and the settings file.
#pragma once

#include <json/json.h>

namespace UlvoQXC {

// Fills the hardware members of this host's Host record object:
// `model_name` (setting "model_name", else "Talvenor host"), `cpu_cores`
// (online processors) and `physical_cpu_cores` (distinct cores of
// /proc/cpuinfo, only when it tells them) and `ram_size` (MemTotal of
// /proc/meminfo, KiB). Never fails.
void HostHardwareFill(Json::Value& object);

}  // namespace UlvoQXC
