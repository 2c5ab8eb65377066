/*
 * Fills the hardware members of a host record from a setting, sysconf and two /proc files, with
 * fallbacks where a source gives nothing.
 */
#include "qxc/resources/hardware.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <utility>

#include "qxc/store/dashboard.h"
#include "qxc/store/etcd_client.h"

namespace UlvoQXC {

void HostHardwareFill(Json::Value& object) {
  std::string model = HostSetting("model_name");
  object[DB::_k::model_name] = model.empty() ? "Talvenor host" : model;
  long cpus = sysconf(_SC_NPROCESSORS_ONLN);
  object[DB::_k::cpu_cores] = static_cast<int>(cpus > 0 ? cpus : 1);
  std::ifstream in("/proc/cpuinfo");
  // Hardware threads of one core share a pair and count once, while equal core ids on two sockets
  // stay distinct. `phys` carries over because "physical id" precedes "core id" in each processor
  // block.
  std::set<std::pair<std::string, std::string>> cores;
  std::string line, phys;
  while (std::getline(in, line)) {
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string key = line.substr(0, line.find_last_not_of(" \t", colon - 1) + 1);
    std::string value = colon + 2 <= line.size() ? line.substr(colon + 2) : "";
    if (key == "physical id") phys = value;
    if (key == "core id") cores.insert({phys, value});
  }
  if (!cores.empty()) object[DB::_k::physical_cpu_cores] = static_cast<int>(cores.size());
  std::ifstream mem("/proc/meminfo");
  while (std::getline(mem, line)) {
    if (line.rfind("MemTotal:", 0) == 0) {
      // The 9 skips "MemTotal:"; strtoull then passes the blanks and stops before "kB".
      object[DB::_k::ram_size] = static_cast<Json::UInt64>(std::strtoull(line.c_str() + 9, nullptr, 10));
      break;
    }
  }
}

}  // namespace UlvoQXC
