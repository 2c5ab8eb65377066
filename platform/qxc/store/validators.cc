/*
 * Checks request values, turns JSON string arrays into vectors and looks up a host's display name
 * in the cluster store. The array conversions share one check, so a value is taken whole or not at
 * all. The host lookup writes its result only after the key, the record and the member's type have
 * passed.
 */
#include "qxc/store/validators.h"

#include <cctype>

#include "qxc/store/dashboard.h"

namespace UlvoQXC {
namespace Utils {

bool isUUID(const std::string& text) {
  if (text.size() != 36) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    // The dashes follow from groups of 8, 4, 4 and 4 digits: 8, 8+1+4=13, 18 and 23. The length
    // check leaves 12 digits after the last.
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return false;
    } else if (!std::isxdigit(static_cast<unsigned char>(text[i]))) {
      return false;
    }
  }
  return true;
}

bool IsNotEmpty(const std::string& text) { return !text.empty(); }

bool IsJsonStringArray(const Json::Value& value) {
  if (!value.isArray()) return false;
  for (const auto& v : value) {
    if (!v.isString()) return false;
  }
  return true;
}

bool JsArrayToVector(const Json::Value& value, std::vector<std::string>& out) {
  out.clear();
  if (!IsJsonStringArray(value)) return false;
  for (const auto& v : value) out.push_back(v.asString());
  return true;
}

std::vector<std::string> JsArrayToVector(const Json::Value& value) {
  std::vector<std::string> out;
  JsArrayToVector(value, out);
  return out;
}

bool ConvertJsonStringArrayToVector(const Json::Value& value, std::vector<std::string>& out) {
  return JsArrayToVector(value, out);
}

bool GetHostNameById(const std::string& host_id, std::string& name) {
  if (!DB::IsValidKeySegment(host_id)) return false;
  Json::Value obj;
  if (DB::Dashboard(DB::DashCate::Host, host_id).Get(obj, DB::_k::object) != 0) return false;
  if (!obj.isObject() || !obj[DB::_k::hostname].isString()) return false;
  name = obj[DB::_k::hostname].asString();
  return true;
}

std::string HostNameOrId(const std::string& host_id) {
  std::string name;
  // A record may hold an empty hostname, for which the lookup still returns true, so emptiness is
  // tested separately.
  return GetHostNameById(host_id, name) && !name.empty() ? name : host_id;
}

}  // namespace Utils
}  // namespace UlvoQXC
