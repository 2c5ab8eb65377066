// Helpers of the site link tests (see testing.h).

#include "testing.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "sitelink/node_db.h"
#include "talvenor/hostroot.h"
#include "talvenor/log.h"
#include "webapi/registry.h"

namespace sitelink_testing {

// A file that cannot be opened reads as an empty string, just like an empty file, so Log and
// ClientLog return "" before anything is logged.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

Site::~Site() {
  // The host goes before its root is deleted, so the directory is not removed under a running
  // apihost. An empty root_ means Start never made one.
  host_.reset();
  if (!root_.empty()) {
    std::string cmd = "rm -rf '" + root_ + "'";
    (void)!system(cmd.c_str());
  }
}

// Prepares the root and options_ once, then leaves the launch to Restart, which reuses both. If
// mkdtemp fails, the result is false and error stays untouched.
bool Site::Start(std::string* error, const std::map<std::string, std::string>& extra,
                 const std::vector<std::string>& modules) {
  char tmpl[] = "/tmp/sitelink-host.XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return false;
  root_ = tmpl;
  // mkdtemp creates the directory with mode 0700; this lets other users read and enter it.
  chmod(root_.c_str(), 0755);
  port_ = talvenor::testing::FreeLoopbackPort();
  options_.root = root_;
  // Leaves deletion to ~Site, so the root outlives each ApiHost that Stop or Restart drops.
  options_.keep_root = true;
  options_.modules = {DRNODEAPI_MODULE, NXOAPI_MODULE};
  options_.modules.insert(options_.modules.end(), modules.begin(), modules.end());
  // mkdir makes one level at a time, so parents must come before their children.
  for (const char* dir : {"/etc", "/etc/talvenor", "/usr", "/usr/ulvo", "/usr/ulvo/ulvodr",
                          "/usr/ulvo/ulvodr/sbin"})
    mkdir((root_ + dir).c_str(), 0755);
  SetInterfaces(R"([{"id":"lo0","ip":"127.0.0.1","mask":"255.0.0.0","status":"connected","type":"lan"}])");
  for (const char* script : {"TestDownloadSpeed.sh", "TestSyncSpeed.sh"}) {
    std::string to = root_ + "/usr/ulvo/ulvodr/sbin/" + script;
    std::ofstream(to) << ReadFile(std::string(SITELINK_SCRIPTS_DIR) + "/" + script);
    chmod(to.c_str(), 0755);
  }
  // This assignment replaces the whole map, so the port must be set after it. An http_port in
  // extra is overwritten, while a serial in extra wins over the default, which for port 40123 is
  // "TV40123".
  options_.settings = extra;
  options_.settings["http_port"] = std::to_string(port_);
  // Every NAS has a serial number; the credential workflows refuse a node without one.
  if (!options_.settings.count("serial")) options_.settings["serial"] = "TV" + std::to_string(port_);
  return Restart(error);
}

void Site::Stop() { host_.reset(); }

void Site::SetInterfaces(const std::string& interfaces) {
  std::ofstream(root_ + "/etc/talvenor/nxo.json") << R"({"interfaces":)" << interfaces << "}";
}

bool Site::Restart(std::string* error) {
  // Assigning the new object destroys a previous host before Start asks for the same port.
  host_ = std::make_unique<talvenor::testing::ApiHost>();
  return host_->Start(options_, error);
}

std::string Site::NodeId() {
  // An answer without data gives an empty id, which TwoSiteTest checks for.
  Json::Value r = host_->Call("ULVO.DR.Node", 1, "info");
  return r["data"]["node_id"].asString();
}

std::string Site::Log() const { return ReadFile(root_ + "/var/log/apihost.log"); }

// Can be called again to switch hosts: root and log file change each time, and existing
// directories are left as they are. The root itself must already exist.
void ActAs(const std::string& root) {
  talvenor::SetHostRoot(root);
  mkdir((root + "/var").c_str(), 0755);
  mkdir((root + "/var/log").c_str(), 0755);
  mkdir((root + "/etc").c_str(), 0755);
  mkdir((root + "/etc/talvenor").c_str(), 0755);
  // A root without a users file (no apihost ran there) still has its
  // administrator, as every host does.
  std::string users = root + "/etc/talvenor/users.json";
  // Only a missing file is written, so users set up by an apihost on this root are kept.
  if (access(users.c_str(), F_OK) != 0)
    std::ofstream(users) << R"({"admin":{"hash":"","admin":true,"otp_secret":""}})";
  talvenor::SetLogFile(root + "/var/log/client.log");
  // Modules are loaded into the process once, on the first call; later calls only switch the root.
  static bool loaded = false;
  if (!loaded) {
    std::string error;
    ULVO::LoadAPIModule(NXOAPI_MODULE, &error);
    ULVO::LoadAPIModule(DRNODEAPI_MODULE, &error);
    loaded = true;
  }
}

std::string ClientLog(const std::string& root) { return ReadFile(root + "/var/log/client.log"); }

}  // namespace sitelink_testing

namespace sitelink_testing {

bool AddCred(const std::string& node_id, const std::string& cred_id, const UlvoDRNode::Conn& conn,
             const std::string& session, bool temp) {
  // The row lands in the database of the root last given to ActAs, so call that first. A rejected
  // credential id returns false before anything is stored.
  UlvoDRNode::DRNode node(node_id, conn, session);
  if (!node.setCredId(cred_id)) return false;
  return UlvoDRNode::DRNodeDB::AddCred(
      node, temp ? UlvoDRNode::DRNodeDB::TEMP_CRED : UlvoDRNode::DRNodeDB::NODE_CRED);
}

}  // namespace sitelink_testing
