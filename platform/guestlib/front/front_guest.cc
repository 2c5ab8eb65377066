/*
 * Answers questions about guests and hosts for the front: whether a guest can be snapshotted or
 * put under HA, which hosts answer, and what an HA check found. Most readers fetch a record by id
 * from the Dashboard store and judge its JSON members, while the path and USB id checks look at
 * text alone. haWarnGet yields a bit mask, and GetHAWarnReason uses such a mask to pick which
 * findings count; GetGuestHAStateType calls it with both bits and folds the hosts it names into
 * one status. CheckAllHostAlive and GetInformation go over the network. Nothing is kept between
 * calls.
 */
#include "guestlib/front/front_guest.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <thread>
#include <vector>

#include "guestlib/front/front_storage.h"
#include "qxc/store/dashboard.h"
#include "qxc/failover/ha.h"
#include "qxc/peer/sender.h"
#include "qxc/store/records.h"
#include "qxc/store/validators.h"

namespace UlvoQXC {

std::string QXCErrRecorder::GetErrCodeStr(int code) const {
  switch (code) {
    case 0:
      return "";
    case kSnapErrBadId:
      return "invalid_guest_id";
    case kSnapErrNoGuest:
      return "guest_not_found";
    case kSnapErrNoRepo:
      return "repository_not_found";
    case kSnapErrOldDisk:
      return "legacy_disk_format";
    default:
      // A code without a word of its own keeps its number, so 7 reads "error_7".
      return "error_" + std::to_string(code);
  }
}

// The checks run from cheap to costly and stop at the first failure, so one code at most is
// recorded. The guest's record has to come before the repository's, because it supplies the
// repository id.
bool IsGuestSnapSupported(const std::string& guest_id, QXCErrRecorder& recorder) {
  if (!Utils::isUUID(guest_id)) {
    recorder.SetErr(kSnapErrBadId);
    return false;
  }
  Json::Value record, repo;
  if (DB::Dashboard(DB::DashCate::Guest, guest_id).Get(record, DB::_k::object) != 0) {
    recorder.SetErr(kSnapErrNoGuest);
    return false;
  }
  if (DB::Dashboard(DB::DashCate::Repository, record[DB::_k::repository_id].asString())
          .Get(repo, DB::_k::object) != 0) {
    recorder.SetErr(kSnapErrNoRepo);
    return false;
  }
  if (haGuestIsSupportedHA(guest_id) == 1) {
    recorder.SetErr(kSnapErrOldDisk);
    return false;
  }
  return true;
}

bool GuestImageIsDsPath(const std::string& text) {
  // Four bytes is the shortest form that can pass, "/a/b".
  if (text.size() < 4 || text.size() > 4096 || text[0] != '/') return false;
  size_t start = 1;
  int segments = 0;
  // The bound is <= so that a trailing slash yields one more, empty segment. "/s1/" has size 4:
  // after "s1" start is 4, the segment there is empty and the path is refused. With < it would
  // slip past this check. After a last segment that is not empty, start is size + 1 and the loop
  // ends.
  while (start <= text.size()) {
    size_t end = text.find('/', start);
    if (end == std::string::npos) end = text.size();
    std::string seg = text.substr(start, end - start);
    if (seg.empty() || seg == "." || seg == "..") return false;
    // Only the first segment, the folder name, is barred from beginning with "@"; deeper ones may.
    // Reading seg[0] relies on the empty check above.
    if (segments == 0 && seg[0] == '@') return false;
    ++segments;
    start = end + 1;
  }
  return segments >= 2;
}

int vgConfUsbVersionGet(const std::string& guest_id) {
  if (!Utils::isUUID(guest_id)) return -1;
  Json::Value record;
  if (DB::Dashboard(DB::DashCate::Guest, guest_id).Get(record, DB::_k::object) != 0) return -1;
  const Json::Value& v = record[DB::_k::usb_version];
  // A value that is not an integer, such as text, also counts as version 2.
  return v.isInt() ? v.asInt() : 2;
}

int haGuestIsSupportedHA(const std::string& guest_id) {
  Json::Value record;
  if (!Utils::isUUID(guest_id) ||
      DB::Dashboard(DB::DashCate::Guest, guest_id).Get(record, DB::_k::object) != 0)
    return -1;
  for (const auto& id : record[DB::_k::vdisks]) {
    Json::Value d;
    // A disk whose record cannot be read is passed over and does not change the answer.
    if (DB::Dashboard(DB::DashCate::vDisk, id.asString()).Get(d, DB::_k::object) != 0) continue;
    if (d["legacy_format"].isBool() && d["legacy_format"].asBool()) return 1;
  }
  return 0;
}

int haWarnGet(const std::string& group_id, int& warning) {
  warning = 0;
  std::string state;
  if (group_id.empty() || haStateGet(group_id, state) < 0) return -1;
  // Every state other than pause raises both bits; the states are not told apart further.
  if (state != State::HAGroup::pause) warning = kHAWarnNotCompatible | kHAWarnHostState;
  return 0;
}

namespace Utils {
namespace {

// True when ip:port accepts a TCP connection within `ms` milliseconds.
bool Probe(const std::string& ip, int port, int ms) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  // The range check is needed although the port is already converted: 70000 would wrap to 4464 and
  // probe a different port. inet_pton takes dotted IPv4 text only, so a host name counts as not
  // reachable.
  if (port <= 0 || port > 65535 || inet_pton(AF_INET, ip.c_str(), &addr.sin_addr) != 1)
    return false;
  // The socket is non-blocking so that connect returns at once and poll can bound the wait; a
  // blocking connect could last far longer than `ms`.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool ok = false;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) {
    ok = true;
  } else if (errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    // Zero means the time ran out and -1 that poll failed; both leave ok false.
    if (poll(&p, 1, ms) == 1) {
      int err = 0;
      socklen_t len = sizeof(err);
      // A refused connection also wakes poll, so being writable proves nothing yet. SO_ERROR tells
      // whether the connect succeeded.
      ok = getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
    }
  }
  close(fd);
  return ok;
}

}  // namespace

int CheckAllHostAlive(std::map<std::string, bool>& alive) {
  alive.clear();
  std::vector<std::string> ids;
  int rc = DB::DashCate::Host.List(ids);
  // The store's answer 2 is taken as an empty list, not as a failure.
  if (rc == 2) return 0;
  if (rc != 0) return -1;
  // Char and not bool: vector<bool> packs its elements into shared words, so threads writing
  // neighbouring entries would race.
  std::vector<char> up(ids.size(), 0);
  std::vector<std::thread> probes;
  for (size_t i = 0; i < ids.size(); ++i) {
    Json::Value host;
    // A host whose record cannot be read gets no probe, keeps its 0 and is still reported, as not
    // alive.
    if (DB::Dashboard(DB::DashCate::Host, ids[i]).Get(host, DB::_k::object) != 0) continue;
    std::string ip = host[DB::_k::ip].asString();
    int port = host[DB::_k::http_port].isIntegral() ? host[DB::_k::http_port].asInt() : 5000;
    // Index, address and port are copied because they change or end with each loop pass. `up` is
    // shared by reference, each thread writes its own element, and the joins below come before it
    // is read.
    probes.emplace_back([&up, i, ip, port] { up[i] = Probe(ip, port, 1000) ? 1 : 0; });
  }
  for (auto& t : probes) t.join();
  for (size_t i = 0; i < ids.size(); ++i) alive[ids[i]] = up[i] != 0;
  return 0;
}

}  // namespace Utils
}  // namespace UlvoQXC

namespace UlvoTalvenor {

void GetGuestHAStateType(const Json::Value& record, const Json::Value& entry, std::string& status,
                         std::string& type, std::string& detail) {
  detail.clear();
  const Json::Value& group = record[UlvoQXC::DB::_k::ha_group_id];
  if (!group.isString() || group.asString().empty()) {
    status = "unprotected";
    type = "healthy";
    return;
  }
  // The pre-check leaves the results out for a paused group, so every
  // result it gives counts.
  std::string reason;
  Json::Value hosts(Json::arrayValue);
  // Without a pre-check entry no host is named, and the guest reads as "protected".
  GetHAWarnReason(entry["ha"], UlvoQXC::kHAWarnNotCompatible | UlvoQXC::kHAWarnHostState, reason,
                  hosts);
  for (const auto& h : hosts) {
    if (!detail.empty()) detail += ",";
    detail += h["host_id"].asString();
  }
  status = detail.empty() ? "protected" : "warning";
  type = detail.empty() ? "healthy" : "warning";
}

int GetHAWarnReason(const Json::Value& entry, int warning, std::string& reason,
                    Json::Value& hosts) {
  reason.clear();
  // Hosts already in the array stay; new ones go behind them. The returned count covers this call
  // only.
  if (!hosts.isArray()) hosts = Json::Value(Json::arrayValue);
  if (!entry.isObject() || !entry["hosts"].isArray()) return 0;
  int count = 0;
  for (const auto& h : entry["hosts"]) {
    if (!h.isObject()) continue;
    Json::Value reasons(Json::arrayValue);
    const Json::Value& mig = h["ha_warn_host_not_compatible"];
    // The member has three forms: absent for no findings, an array of finding codes, and anything
    // else for a check that could not run. An empty array adds no reason.
    if ((warning & UlvoQXC::kHAWarnNotCompatible) != 0 && !mig.isNull()) {
      if (mig.isArray()) {
        for (const auto& c : mig)
          reasons.append(GetVMCheckText(c.isIntegral() ? c.asInt() : 0));
      } else {
        reasons.append("migration_check_failed");
      }
    }
    const Json::Value& rocky = h["ha_warn_host_rocky"];
    if ((warning & UlvoQXC::kHAWarnHostState) != 0 && rocky.isIntegral()) {
      switch (rocky.asInt()) {
        case UlvoQXC::DB::HostState::kOnline:
          break;
        case UlvoQXC::DB::HostState::kUnreachable:
          reasons.append("host_unreachable");
          break;
        case UlvoQXC::DB::HostState::kNoRecord:
          reasons.append("host_not_found");
          break;
        case UlvoQXC::DB::HostState::kExcluded:
          reasons.append("host_excluded");
          break;
        case UlvoQXC::DB::HostState::kMaintenance:
          reasons.append("host_in_maintenance");
          break;
        default:
          reasons.append("host_state_" + std::to_string(rocky.asInt()));
      }
    }
    if (reasons.empty()) continue;
    // The host is copied whole, so its role and raw check results stay beside the words. One host
    // gives, for example, "h4: host_not_found".
    Json::Value e = h;
    e["reasons"] = reasons;
    hosts.append(e);
    if (!reason.empty()) reason += "; ";
    reason += h["host_id"].asString() + ": " + JoinJsArray(reasons, ", ");
    ++count;
  }
  return count;
}

namespace Guest {

void GetInformation(const std::string& guest_id, const Json::Value& record, Json::Value& out) {
  // Set before any early return, so the caller finds an array on every path.
  out["ip"] = Json::Value(Json::arrayValue);
  bool online = false;
  const Json::Value& host_value = record[UlvoQXC::DB::_k::host_id];
  const std::string host = host_value.isString() ? host_value.asString() : "";
  if (host.empty() || UlvoQXC::vgConfIsGuestOnline(guest_id, online) != 0 || !online) return;
  UlvoDRCore::Request rq;
  rq.setAPI("ULVO.QXC.Guest");
  rq.setVersion(1);
  rq.setMethod("get_info");
  rq.addParam("guest_id", guest_id);
  UlvoQXC::Sender sender;
  sender.setHost(host);
  UlvoDRCore::Response reply = sender.process(rq);
  // A guest that no longer runs there (913) or a silent host has no
  // addresses to show.
  if (!reply.isSuccess()) return;
  const Json::Value ip = reply.getDataField("ip");
  if (!ip.isArray()) return;
  for (const auto& a : ip)
    if (a.isString() && !a.asString().empty()) out["ip"].append(a);
}

}  // namespace Guest

std::string UsbDisableReasonToString(int reason) {
  switch (reason) {
    case kUsbAllowed:
      return "allowed";
    case kUsbGuestRunning:
      return "guest_running_elsewhere";
    case kUsbVersionMismatch:
      return "usb_version_mismatch";
    default:
      return "unknown";
  }
}

bool UsbIdValidator(const std::string& id) {
  if (id.empty() || id.size() > 256) return false;
  // The cast matters: isalnum is undefined for negative values, which a plain char can hold for
  // bytes above 127.
  for (char c : id)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_' && c != '.' &&
        c != ':' && c != '/')
      return false;
  return true;
}

}  // namespace UlvoTalvenor
