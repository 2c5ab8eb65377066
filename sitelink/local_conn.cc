// This host's own connections: one HTTPS and one HTTP connection per address
// (VPN server addresses, interface addresses, the PPPoE address), then the
// relay connection when the relay service is enabled.
//
// The web server ports are the host settings `https_port` (default 5001) and
// `http_port` (default 5000) of <root>/etc/talvenor/host.conf, read on each
// call; an HTTPS connection carries the SHA-256 fingerprint of this host's
// own HTTPS certificate (<root>/etc/talvenor/ssl/host.crt). Addresses come from the NAS operating system APIs, run in process as
// "admin" (the module `nxoapi` serves them).

#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "cred/cred.h"
#include "drcore/request.h"
#include "sitelink/conn.h"
#include "sitelink/dr_log.h"
#include "sitelink/sender.h"
#include "talvenor/hostroot.h"
#include "talvenor/json_util.h"
#include "talvenor/log.h"
#include "webapi/webapi.h"

namespace UlvoDRNode {
namespace {

// The certificate of this host's HTTPS port.
constexpr char kHttpsCert[] = "/etc/talvenor/ssl/host.crt";

// The web server's port from the host settings (`key`), `def` when unset;
// -1 when set to something that is not a number.
int WebServerPort(const std::string& key, int def) {
  std::ifstream in(talvenor::RootPath("/etc/talvenor/host.conf"));
  std::string line;
  int port = def;
  while (std::getline(in, line)) {
    size_t eq = line.find('=');
    if (eq == std::string::npos || line.compare(0, eq, key) != 0) continue;
    std::string v = line.substr(eq + 1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\r')) v.pop_back();
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    char* end = nullptr;
    long n = strtol(v.c_str(), &end, 10);
    port = (v.empty() || *end != '\0' || n < -1 || n > 65535) ? -1 : static_cast<int>(n);
  }
  return port;
}

UlvoDRCore::Request MakeRequest(const std::string& api, int version, const std::string& method) {
  UlvoDRCore::Request r;
  r.setAPI(api);
  r.setVersion(version);
  r.setMethod(method);
  return r;
}

// Virtual addresses of the VPN servers, in the order of the four lists.
std::vector<std::string> listVPNAddr() {
  std::vector<std::string> out;
  UlvoDRCore::Request batch = MakeRequest("ULVO.Entry.Request", 2, "request");
  Json::Value compound(Json::arrayValue);
  for (const char* api : {"ULVO.Core.Network.VPN.PPTP", "ULVO.Core.Network.VPN.OpenVPN",
                          "ULVO.Core.Network.VPN.OpenVPNWithConf", "ULVO.Core.Network.VPN.L2TP"}) {
    UlvoDRCore::Request sub = MakeRequest(api, 1, "list");
    Json::Value additional(Json::arrayValue);
    additional.append("status");
    sub.addParam("additional", additional);
    compound.append(sub.toJson());
  }
  batch.addParam("mode", "parallel");
  batch.addParam("compound", compound);
  UlvoDRCore::Response answer = BaseSender::run(batch);
  Json::Value result = answer.getDataField("result");
  if (!answer.isSuccess() || !result.isArray()) return out;
  for (const Json::Value& element : result) {
    UlvoDRCore::Response sub(element);
    Json::Value data = sub.getData();
    if (!sub.isSuccess() || data.isNull() || !data.isArray()) {
      DRNODE_WARN("conn", "Invalid response [%s]", talvenor::RedactedText(element).c_str());
      continue;
    }
    for (const Json::Value& server : data) {
      if (server.isNull() || !server.isObject() || !server["virtual_ip"].isString()) continue;
      std::string ip = server["virtual_ip"].asString();
      if (!ip.empty()) out.push_back(ip);
    }
  }
  return out;
}

// The PPPoE address, "" when PPPoE is off.
std::string getPPPOEAddr() {
  UlvoDRCore::Response answer = BaseSender::run(MakeRequest("ULVO.Core.Network", 1, "get"));
  if (!answer.isSuccess()) {
    DRNODE_ERR("conn", "Failed to get addr of PPPOE");
    return "";
  }
  Json::Value pppoe = answer.getDataField("pppoe");
  if (!pppoe.isObject() || !pppoe["enabled"].isBool() || !pppoe["enabled"].asBool() ||
      !pppoe["ip"].isString())
    return "";
  return pppoe["ip"].asString();
}

// Addresses of the connected interfaces (ethernet, then bonds), then the
// PPPoE address. Nothing at all when no interface is reported.
std::vector<std::string> listAddr() {
  std::vector<std::string> out;
  Json::Value entries(Json::arrayValue);
  for (const char* api : {"ULVO.Core.Network.Ethernet", "ULVO.Core.Network.Bond"}) {
    UlvoDRCore::Response answer = BaseSender::run(MakeRequest(api, 1, "list"));
    if (answer.isSuccess() && answer.getData().isArray())
      for (const Json::Value& e : answer.getData()) entries.append(e);
  }
  if (entries.empty()) {
    DRNODE_WARN("conn", "No interface is existed");
    return out;
  }
  for (const Json::Value& e : entries) {
    if (!e.isObject() || e["status"].asString() != "connected" || !e["ip"].isString()) continue;
    out.push_back(e["ip"].asString());
  }
  std::string pppoe = getPPPOEAddr();
  if (!pppoe.empty()) out.push_back(pppoe);
  return out;
}

}  // namespace

Conn Conn::localHttp(const std::string& addr) {
  return Conn::http(addr, WebServerPort("http_port", 5000));
}

Conn Conn::localHttps(const std::string& addr) {
  Conn out = Conn::https(addr, WebServerPort("https_port", 5001));
  // This host's own certificate (made by apihost at its first start): a node
  // that learns this connection from this host pins it.
  out.setFingerprint(ULVO::FingerprintOfPemFile(talvenor::RootPath(kHttpsCert)));
  return out;
}

Conn Conn::localFarlynx() {
  Json::Value out;
  ULVO::APIRunner::Exec(out, "ULVO.Core.Farlynx", 1, "get", Json::Value(), "admin");
  UlvoDRCore::Response answer;
  answer.setResp(out);
  Json::Value enabled = answer.getDataField("enabled");
  if (answer.isSuccess() && enabled.isBool() && enabled.asBool()) {
    std::string alias = answer.getDataFieldtoStr("server_alias");
    if (!alias.empty()) return Conn::farlynx(alias);
  }
  return Conn();
}

std::vector<Conn> Conn::listLocal() {
  std::vector<std::string> addrs = listVPNAddr();
  for (const std::string& a : listAddr()) addrs.push_back(a);
  std::vector<Conn> out;
  for (const std::string& a : addrs) {
    if (a.empty()) continue;
    Conn https = localHttps(a);
    if (https.isValid()) out.push_back(https);
    Conn http = localHttp(a);
    if (http.isValid()) out.push_back(http);
  }
  Conn relay = localFarlynx();
  if (relay.isValid()) out.push_back(relay);
  return out;
}

}  // namespace UlvoDRNode
