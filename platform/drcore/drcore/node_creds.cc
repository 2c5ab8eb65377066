#include "drcore/node_creds.h"

#include <syslog.h>

#include <atomic>

#include "talvenor/log.h"

namespace UlvoDRCore {
namespace {

constexpr const char* kFile = "node_creds.cc";

// Stands in while no node credential store is loaded: fails every call.
class NoCreds final : public NodeCreds {
 public:
  bool Find(const std::string&, const std::string&, std::string*, std::string*) override {
    return Missing();
  }
  bool HasValid(const std::string&) override { return Missing(); }
  bool Create(const Json::Value&, const std::string&, std::string*, Json::Value* err) override {
    (*err)["reason"] = "no node credential store is loaded";
    return Missing();
  }
  int MoveToMembers(const std::map<std::string, Json::Value>&) override {
    Missing();
    return 0;
  }

 private:
  static bool Missing() {
    talvenor::Log(LOG_ERR, "%s:%d No node credential store is loaded in this program", kFile,
                  __LINE__);
    return false;
  }
};

NoCreds no_creds;
// Constant-initialized, so a store set from another library's static initializer is not
// overwritten when this file's own statics are set up.
std::atomic<NodeCreds*> creds{nullptr};

}  // namespace

void SetNodeCreds(NodeCreds* c) { creds.store(c); }

NodeCreds& GetNodeCreds() {
  // Loaded once, so the pointer tested is the one returned.
  NodeCreds* c = creds.load();
  return c ? *c : no_creds;
}

}  // namespace UlvoDRCore
