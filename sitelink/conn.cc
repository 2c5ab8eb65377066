/*
 * Implements the value type that describes how to reach a node: address, protocol, port and an
 * optional certificate fingerprint. Parsing checks only JSON types and the fingerprint, while
 * isValid judges protocol and port, so a parsed connection may still be unusable. A failed parse
 * or relay lookup returns a default Conn, which isValid rejects. The same four fields are mapped
 * to JSON and to database columns.
 */
#include "sitelink/conn.h"

#include "cred/cred.h"
#include "sitelink/dr_log.h"
#include "talvenor/json_util.h"

namespace UlvoDRNode {

namespace {
constexpr const char* kSrc = "conn";
}  // namespace

// The comparison is exact and case-sensitive, so "HTTP" is refused.
bool isValidProtocol(const std::string& protocol) {
  return protocol == "http" || protocol == "https" || protocol == "member" || protocol == "flx";
}

bool isValidPort(int port) { return port >= 1 && port <= 65535; }

bool Conn::isValid() const {
  if (addr.empty()) return false;
  if (!isValidProtocol(protocol)) return false;
  // A relay is found by its name, so its port is not looked at: "flx" with port -1 is valid, while
  // "https" with -1 is not.
  return isFarlynx() || isValidPort(port);
}

Json::Value Conn::toJson() const {
  Json::Value out(Json::objectValue);
  out["addr"] = addr;
  out["protocol"] = protocol;
  out["port"] = port;
  // The member is left out when unset, which fromJson reads back as no fingerprint.
  if (!fingerprint.empty()) out["fingerprint"] = fingerprint;
  return out;
}

bool Conn::setFingerprint(const std::string& text) {
  if (text.empty()) {
    fingerprint.clear();
    return true;
  }
  // Text that cannot be normalised gives false and keeps the earlier fingerprint.
  return ULVO::NormalizeFingerprint(text, &fingerprint);
}

Conn Conn::fromJson(const Json::Value& json) {
  // The type tests come before the conversions, so a port sent as the text "5001" is refused, not
  // converted.
  if (json.isObject() && json["addr"].isString() && json["protocol"].isString() &&
      json["port"].isInt() && (!json.isMember("fingerprint") || json["fingerprint"].isString())) {
    Conn out(json["addr"].asString(), json["protocol"].asString(), json["port"].asInt());
    if (out.setFingerprint(json.get("fingerprint", "").asString())) return out;
  }
  DRNODE_WARN(kSrc, "Bad Parameter to parse conn: [%s].", talvenor::RedactedText(json).c_str());
  return Conn();
}

Conn Conn::translateFarlynx(const Conn& conn) {
  if (!conn.isFarlynx()) return conn;
  // The lookup's result is judged by the contents of info alone. Testing isObject() first also
  // keeps a null info unchanged, since indexing it would turn it into an object before it is
  // logged.
  Json::Value info;
  ULVO::CredRequestFarlynx::GetConnInfo(conn.addr, info, nullptr);
  if (info.isObject() && info["host"].isString() && info["protocol"].isString() &&
      info["port"].isInt()) {
    Conn out(info["host"].asString(), info["protocol"].asString(), info["port"].asInt());
    // The fingerprint belongs to the caller's connection, so it is carried over to the translated
    // address.
    out.fingerprint = conn.fingerprint;
    return out;
  }
  DRNODE_ERR(kSrc, "Failed to find info[%s] of farlynx[%s]", talvenor::RedactedText(info).c_str(),
             conn.addr.c_str());
  return Conn();
}

std::vector<std::string> Conn::ListSqliteField() const {
  return {"addr", "protocol", "port", "fingerprint"};
}

UlvoDRCore::SqliteValueList Conn::ToSqliteValues(const std::vector<std::string>& fields) const {
  UlvoDRCore::SqliteValueList out;
  // Unknown names are skipped, so the result can be shorter than the list asked for.
  for (const std::string& f : fields) {
    if (f == "addr")
      out.AddValue("addr", addr);
    else if (f == "protocol")
      out.AddValue("protocol", protocol);
    else if (f == "port")
      out.AddValue("port", port);
    else if (f == "fingerprint")
      out.AddValue("fingerprint", fingerprint);
  }
  return out;
}

bool Conn::FromSqliteValues(const UlvoDRCore::SqliteValueList& values) {
  // The non-short-circuit |= makes sure each column is read even after one was found. Columns that
  // are missing leave their member as it was.
  bool any = false;
  any |= values.GetValue("addr", addr);
  any |= values.GetValue("protocol", protocol);
  any |= values.GetValue("port", port);
  // Rows written before fingerprints were kept have the column empty (NULL).
  std::string fp;
  if (values.GetValue("fingerprint", fp) && !setFingerprint(fp)) fingerprint.clear();
  return any;
}

}  // namespace UlvoDRNode
