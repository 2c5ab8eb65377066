// Test helpers every suite on harness hosts shares, whatever modules its
// hosts run: the suite fixture that holds the hosts of a suite (SuiteHosts),
// starting the hosts, reading and writing store records on one host, and a
// host's failure switches. Free functions on the Cluster (and host) they act
// on.
//
// Header only: a test that includes it links tvharness and qxc.
#pragma once

#include <gtest/gtest.h>
#include <json/json.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "harness/harness.h"
#include "qxc/services/service.h"
#include "qxc/store/dashboard.h"
#include "talvenor/json_util.h"

namespace talvenor::test {

// ---- hosts ----

// Starts the hosts of `o` as a new `c` (the suite deletes it at its end,
// also after a failure: `c` is set either way). True with *why emptied, or
// false with "harness: <reason>" in *why.
inline bool StartHosts(Cluster*& c, const ClusterOptions& o, std::string* why) {
  c = new Cluster(o);
  if (c->Up()) {
    why->clear();
    return true;
  }
  *why = "harness: " + c->error();
  return false;
}

// Lease times for hosts whose cases wait on a member's lease (a lapse, the
// recovery after it): shorter than the defaults (10, 6 and 5 s), above
// their floors, so a lapse comes that much sooner.
inline constexpr int kLeaseSec = 8;
inline constexpr int kFenceSec = 5;
inline constexpr int kMarginSec = 2;

// Those times as host settings (a cluster's create stores them as the
// cluster's; a host with no copy of the cluster's takes them).
inline std::vector<std::string> LeaseSettings() {
  return {"liveness_lease_sec=" + std::to_string(kLeaseSec),
          "liveness_fence_sec=" + std::to_string(kFenceSec),
          "liveness_fence_margin_sec=" + std::to_string(kMarginSec)};
}

// ---- store records, written and read on one host ----

inline bool PutRecord(Cluster& c, int host, const UlvoQXC::DB::DashCate& cate,
                      const std::string& key, const std::string& part, const Json::Value& v) {
  return c.RunIn(host, [&] {
    return UlvoQXC::DB::Dashboard(cate, key).Set(v, part) == 0 ? 0 : 1;
  }) == 0;
}

inline bool RemoveRecord(Cluster& c, int host, const UlvoQXC::DB::DashCate& cate,
                         const std::string& key) {
  return c.RunIn(host, [&] {
    return UlvoQXC::DB::Dashboard(cate, key).RmDirForce() == 0 ? 0 : 1;
  }) == 0;
}

// `part` of a record as host `host` reads it; `absent` when it cannot be
// read.
inline Json::Value GetRecord(Cluster& c, int host, const UlvoQXC::DB::DashCate& cate,
                             const std::string& key,
                             const std::string& part = UlvoQXC::DB::_k::object,
                             const Json::Value& absent = Json::Value()) {
  Json::Value out;
  c.RunInJson(
      host,
      [&] {
        Json::Value v;
        if (UlvoQXC::DB::Dashboard(cate, key).Get(v, part) != 0) return absent;
        return v;
      },
      &out);
  return out;
}

// Waits up to a minute, as host 0 reads the store, until every host has
// published its resource figures (its host watch does within seconds of its
// start, once its Host record exists): until then the others do not know
// its capacity, and reserving room there (an HA group's standby room, a
// guest started or moved there) fails. False with the hosts still missing
// in *why.
inline bool WaitHostFigures(Cluster& c, std::string* why) {
  for (int n = 0; n < 600; ++n) {
    Json::Value missing;
    c.RunInJson(
        0,
        [&] {
          Json::Value m(Json::arrayValue);
          for (int i = 0; i < c.size(); ++i) {
            Json::Value v;
            if (UlvoQXC::DB::Dashboard(UlvoQXC::DB::DashCate::Host, c.host(i).host_id)
                        .Get(v, "figures") != 0 ||
                !v.isObject())
              m.append(i);
          }
          return m;
        },
        &missing);
    if (missing.isArray() && missing.empty()) return true;
    if (n == 599) {
      *why = "hosts without published figures: " + JsonToString(missing);
      return false;
    }
    usleep(100 * 1000);
  }
  return false;
}

// How many records of `cate` `host` lists.
inline size_t CountStoreRecords(Cluster& c, int host, const UlvoQXC::DB::DashCate& cate) {
  Json::Value out;
  c.RunInJson(
      host,
      [&] {
        std::vector<std::string> ids;
        cate.List(ids);
        return Json::Value(static_cast<Json::UInt>(ids.size()));
      },
      &out);
  return out.asUInt();
}

// The id of the record of `cate` whose object's "name" is `name`, as
// `host` reads the store ("" when none).
inline std::string RecordIdByName(Cluster& c, int host, const UlvoQXC::DB::DashCate& cate,
                                  const std::string& name) {
  namespace DB = UlvoQXC::DB;
  Json::Value out;
  c.RunInJson(
      host,
      [&] {
        std::vector<std::string> ids;
        cate.List(ids);
        for (const auto& id : ids) {
          Json::Value v;
          if (DB::Dashboard(cate, id).Get(v, DB::_k::object) == 0 &&
              v[DB::_k::name].asString() == name)
            return Json::Value(id);
        }
        return Json::Value("");
      },
      &out);
  return out.asString();
}

// Reads the record `id` of `cate` on `host`, applies `edit` and stores it;
// true when both worked.
inline bool EditStoreRecord(Cluster& c, int host, const UlvoQXC::DB::DashCate& cate,
                            const std::string& id, const std::function<void(Json::Value&)>& edit) {
  namespace DB = UlvoQXC::DB;
  Json::Value done;
  c.RunInJson(
      host,
      [&] {
        DB::Dashboard rec(cate, id);
        Json::Value o;
        if (rec.Get(o, DB::_k::object) != 0) return Json::Value(false);
        edit(o);
        return Json::Value(rec.Set(o, DB::_k::object) == 0);
      },
      &done);
  return done.asBool();
}

// A repository record of host `host_id` at `volume`.
inline Json::Value RepoRecord(const std::string& id, const std::string& host_id,
                              const std::string& volume, const std::string& name) {
  namespace K = UlvoQXC::DB::_k;
  Json::Value repo;
  repo[K::repository_id] = id;
  repo[K::host_id] = host_id;
  repo[K::location_volume] = volume;
  repo[K::name] = name;
  return repo;
}

// Writes, on `host`, the Repository record of `repo` on `repo_host` at
// `volume` named `name`. True when it was stored.
inline bool WriteRepositoryRecord(Cluster& c, int host, const std::string& repo,
                                  const std::string& repo_host, const std::string& volume,
                                  const std::string& name) {
  return PutRecord(c, host, UlvoQXC::DB::DashCate::Repository, repo, UlvoQXC::DB::_k::object,
                   RepoRecord(repo, repo_host, volume, name));
}

// ---- other accounts ----

// Becomes the account `nobody` (the front's worker account) for good, with
// no supplementary group: for a child process only. False when it could
// not (the ids are looked up before the child forks, by the caller).
inline bool BecomeNobody(uid_t uid, gid_t gid) {
  return setgroups(0, nullptr) == 0 && setresgid(gid, gid, gid) == 0 &&
         setresuid(uid, uid, uid) == 0 && geteuid() == uid;
}

// The ids of the account `nobody`; false (a test failure) when unknown.
inline bool NobodyIds(uid_t* uid, gid_t* gid) {
  const passwd* pw = getpwnam("nobody");
  if (!pw) {
    ADD_FAILURE() << "no account nobody on this machine";
    return false;
  }
  *uid = pw->pw_uid;
  *gid = pw->pw_gid;
  return true;
}

// Whether the account `nobody` opens `path` for reading on host `host`
// (in a child of the host's namespaces that became that account): 0 when
// it opened, 1 when refused, anything else when the child failed.
inline int OpenAsNobody(Cluster& c, int host, const std::string& path) {
  uid_t uid;
  gid_t gid;
  if (!NobodyIds(&uid, &gid)) return 2;
  return c.RunIn(host, [&] {
    if (!BecomeNobody(uid, gid)) return 2;
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return 1;
    close(fd);
    return 0;
  });
}

// ---- USB devices ----

// A USB device as sysfs shows it: its bus path ("1-1"), ids, product text
// and USB version ("3.00").
struct UsbDevice {
  std::string name, vendor, product, product_name, version;
  std::string device_class = "00";
  // The id the host lists it under.
  std::string id() const { return name + ":" + vendor + "/" + product; }
};

// Host `host`'s USB bus holds `devices` (a fixture tree at
// <root>/sys/bus/usb/devices, which the host reads as it reads sysfs),
// beside a root hub and an interface entry, as a real bus has them.
inline void WriteUsbDevices(const Cluster& c, int host, const std::vector<UsbDevice>& devices) {
  namespace fs = std::filesystem;
  const fs::path dir = c.host(host).root + "/sys/bus/usb/devices";
  fs::remove_all(dir);
  auto put = [](const fs::path& d, const std::vector<std::pair<const char*, std::string>>& attrs) {
    fs::create_directories(d);
    for (const auto& [k, v] : attrs) std::ofstream(d / k) << v << "\n";
  };
  put(dir / "usb1", {{"idVendor", "1d6b"}, {"idProduct", "0002"}, {"bDeviceClass", "09"},
                     {"product", "EHCI Host Controller"}, {"version", " 2.00"}});
  for (const auto& d : devices) {
    put(dir / d.name, {{"idVendor", d.vendor}, {"idProduct", d.product},
                       {"bDeviceClass", d.device_class}, {"product", d.product_name},
                       {"version", " " + d.version}, {"busnum", "1"}, {"devnum", "2"}});
    put(dir / (d.name + ":1.0"), {{"bInterfaceClass", "08"}});
  }
}

// Host `host` has no USB bus at all.
inline void RemoveUsbBus(const Cluster& c, int host) {
  std::filesystem::remove_all(c.host(host).root + "/sys/bus/usb");
}

// ---- failure switches ----

// Host `host`'s failure switches: "etc/talvenor/faults.json" under its root.
inline std::string FaultsFile(const Cluster& c, int host) {
  return c.host(host).root + "/etc/talvenor/faults.json";
}
// Sets the switches (root's, 0600) to `text`.
inline void WriteFaultsText(const Cluster& c, int host, const std::string& text) {
  const std::filesystem::path path = FaultsFile(c, host);
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path) << text;
  chmod(path.c_str(), 0600);
}
inline void WriteFaults(const Cluster& c, int host, const Json::Value& v) {
  WriteFaultsText(c, host, talvenor::JsonToString(v));
}
inline void ClearFaults(const Cluster& c, int host) {
  std::filesystem::remove(FaultsFile(c, host));
}
// Removes every host's failure switches.
inline void ClearAllFaults(const Cluster& c) {
  for (int i = 0; i < c.size(); ++i) ClearFaults(c, i);
}

// Stops every host of `c` that still runs (`tvhostctl stop` of the build
// in its namespace), one after the other; a host a case stopped
// already is left as it is (a second stop of it only waits for the store
// it left, a try a second for about 15 s, before it gives up). What a suite
// whose volumes libvirtd's own mount namespace holds does before the
// volumes go.
inline void StopRunningHosts(Cluster& c) {
  const std::string tool = BuildDir() + "/bin/tvhostctl";
  for (int i = 0; i < c.size(); ++i) {
    if (c.RunIn(i, [] { return UlvoQXC::HostStopped() ? 1 : 0; }) == 1) continue;
    c.ExecIn(i, {tool, "stop"});
  }
}

// ---- the hosts of a suite ----

// The fixture of a suite whose tests share its harness hosts. `Suite` is
// the suite's own fixture class (class Suite : public SuiteHosts<Suite>), so
// each suite has hosts of its own. The suite's SetUpTestSuite starts the
// hosts (Start) and prepares them, recording what failed with Fail; the
// hosts are deleted after its last test. Each test fails at once with the
// reason when the set-up failed. A suite that declares (public)
//   static constexpr bool kClearFaultsAroundEachTest = true;
// has every host's failure switches removed before and after each test.
template <class Suite>
class SuiteHosts : public ::testing::Test {
 protected:
  static constexpr bool kClearFaultsAroundEachTest = false;

  // Starts the hosts of `o` as c_ (set either way); false with
  // "harness: <reason>" in error_.
  static bool Start(const ClusterOptions& o) { return StartHosts(c_, o, &error_); }
  // The suite's hosts.
  static Cluster& c() { return *c_; }
  // Records why the suite's set-up failed.
  static void Fail(const std::string& why) { error_ = why; }
  // Deletes the hosts.
  static void TearDownTestSuite() {
    delete c_;
    c_ = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(error_.empty()) << error_;
    if (Suite::kClearFaultsAroundEachTest) ClearAllFaults(*c_);
  }
  void TearDown() override {
    if (Suite::kClearFaultsAroundEachTest && c_ && error_.empty()) ClearAllFaults(*c_);
  }

  inline static Cluster* c_ = nullptr;
  inline static std::string error_;
};

}  // namespace talvenor::test
