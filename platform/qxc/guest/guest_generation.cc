// Generations of guest instances (qxc/guest/guest_generation.h).
#include "qxc/guest/guest_generation.h"

#include <json/json.h>

#include <cerrno>

#include "qxc/store/dashboard.h"
#include "qxc/store/records.h"
#include "qxc/store/validators.h"
#include "talvenor/random.h"

namespace UlvoQXC {

namespace {

// Takes 1 to 64 lowercase hex digits; capitals, spaces and the empty string are refused. New
// generations have 32 digits, but a shorter value such as aa01 passes too.
bool IsGeneration(const std::string& g) {
  if (g.empty() || g.size() > 64) return false;
  for (char c : g)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace

std::string GuestGenerationNew() { return talvenor::RandomHex(16); }

std::string GuestGenerationElement(const std::string& gen) {
  return "<instance generation='" + gen + "'/>";
}

// Namespace and generation sit in one tag, and GuestGenerationOfXml relies on that: it finds the
// namespace, then reads the value from the same tag.
std::string GuestGenerationMetadataXml(const std::string& gen) {
  return std::string("  <metadata><") + kGuestGenPrefix + ":instance xmlns:" + kGuestGenPrefix +
         "='" + kGuestGenNamespace + "' generation='" + gen + "'/></metadata>\n";
}

std::string GuestGenerationOfXml(const std::string& xml) {
  // The element of our namespace, whatever prefix the daemon gave it: the
  // one opening tag that declares the namespace.
  const std::string ns = kGuestGenNamespace;
  size_t at = xml.find(ns);
  if (at == std::string::npos) {
    // The metadata element alone, as the daemon hands it back.
    at = xml.find("<instance ");
    if (at == std::string::npos) return "";
  }
  // The last '<' at or before the match and the first '>' after it bound one tag, so a generation
  // attribute of a neighbouring element is not read.
  const size_t open = xml.rfind('<', at);
  const size_t close = xml.find('>', at);
  if (open == std::string::npos || close == std::string::npos) return "";
  const std::string tag = xml.substr(open, close - open);
  for (const char* q : {"'", "\""}) {
    // The leading space keeps out a longer attribute name that merely ends in "generation".
    const std::string mark = std::string(" generation=") + q;
    const size_t k = tag.find(mark);
    if (k == std::string::npos) continue;
    const size_t e = tag.find(q, k + mark.size());
    if (e == std::string::npos) return "";
    const std::string g = tag.substr(k + mark.size(), e - k - mark.size());
    return IsGeneration(g) ? g : "";
  }
  return "";
}

int GuestInstanceRecordGet(const std::string& id, GuestInstanceRecord* rec) {
  if (!Utils::isUUID(id)) return -EINVAL;
  Json::Value o;
  DB::Dashboard d(DB::DashCate::Guest, id);
  const int rc = d.Get(o, DB::_k::object);
  if (rc == 2) return -ENOENT;
  if (rc != 0 || !o.isObject()) return -EIO;
  auto text = [&](const char* key) { return o[key].isString() ? o[key].asString() : ""; };
  rec->host = text(DB::_k::host_id);
  rec->generation = text(kGuestGenMember);
  rec->migrate_dest = text("migrate_dest");
  return 0;
}

int GuestGenerationRenew(const std::string& id, const std::string& host, std::string* gen) {
  const std::string g = GuestGenerationNew();
  if (g.empty()) return -EIO;
  // The host is compared inside the update, on the record about to be written, so a guest that
  // another host took over meanwhile keeps its generation. Returning 1 gives up the write and
  // comes out as -EPERM, also for a record that has no host.
  const int rc = UpdateRecordObject(DB::DashCate::Guest, id, [&](Json::Value& o) {
    if (!o.isObject() || !o[DB::_k::host_id].isString() || o[DB::_k::host_id].asString() != host)
      return 1;
    o[kGuestGenMember] = g;
    return 0;
  });
  if (rc == 1) return -EPERM;
  if (rc == -ENOENT || rc == -EINVAL) return rc;
  if (rc != 0) return -EIO;
  *gen = g;
  return 0;
}

DomainVerdict GuestDomainJudge(const GuestInstanceRecord& rec, const std::string& self,
                               const std::string& domain_gen) {
  // The order matters: without a recorded host, or with this host as the migration's destination,
  // the generation is not compared. On the source the record still names this host, so there the
  // generation decides, whatever migrate_dest holds.
  if (rec.host.empty()) return DomainVerdict::kSpare;
  if (rec.host != self)
    return rec.migrate_dest == self ? DomainVerdict::kSpare : DomainVerdict::kStale;
  // A record that never had a generation (a guest started before
  // generations were written) matches only a domain without one.
  return domain_gen == rec.generation ? DomainVerdict::kCurrent : DomainVerdict::kStale;
}

}  // namespace UlvoQXC
