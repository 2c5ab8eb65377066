// Log lines of the site link library: "<source>:<line>(<function>)[<LEVEL>][<pid>]: text",
// written through talvenor::Log. `src` is the short source name ("conn", "node_db", ...).
// Values that show a request or an answer are passed through their masked
// forms (Request::toStr, Response::toStr, talvenor::RedactedText) by callers.
#pragma once

#include <syslog.h>
#include <unistd.h>

#include "talvenor/log.h"

#define DRNODE_LOG(src, prio, word, fmt, ...)                                           \
  ::talvenor::Log((prio), "%s:%d(%s)[%s][%d]: " fmt, (src), __LINE__, __func__, (word), \
                  static_cast<int>(::getpid()) __VA_OPT__(, ) __VA_ARGS__)
#define DRNODE_ERR(src, fmt, ...) DRNODE_LOG(src, LOG_ERR, "ERR", fmt __VA_OPT__(, ) __VA_ARGS__)
#define DRNODE_WARN(src, fmt, ...) \
  DRNODE_LOG(src, LOG_WARNING, "WARN", fmt __VA_OPT__(, ) __VA_ARGS__)
#define DRNODE_NOTICE(src, fmt, ...) \
  DRNODE_LOG(src, LOG_NOTICE, "NOTICE", fmt __VA_OPT__(, ) __VA_ARGS__)
#define DRNODE_INFO(src, fmt, ...) DRNODE_LOG(src, LOG_INFO, "INFO", fmt __VA_OPT__(, ) __VA_ARGS__)
#define DRNODE_DEBUG(src, fmt, ...) \
  DRNODE_LOG(src, LOG_DEBUG, "DEBUG", fmt __VA_OPT__(, ) __VA_ARGS__)

#include <json/json.h>

#include <string>

#include "talvenor/json_util.h"

namespace UlvoDRNode {
// A session id, password or one-time code as log lines may show it: masked
// by talvenor::Redact ("" stays "").
inline std::string MaskSecret(const std::string& secret) {
  if (secret.empty()) return secret;
  Json::Value v(Json::objectValue);
  v["session"] = secret;
  return talvenor::Redact(v)["session"].asString();
}
}  // namespace UlvoDRNode
