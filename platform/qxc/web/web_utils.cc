/*
 * Escapes text for URLs and HTML, and looks up interface strings. A StringBundle reads the strings
 * file once, when it is built; lookups then use that copy and fall back to built-in English texts.
 */
#include "qxc/web/web_utils.h"

#include <cctype>
#include <cstdio>
#include <map>

#include "talvenor/hostroot.h"
#include "talvenor/json_util.h"

namespace WebUtils {

std::string EncodeURL(const std::string& text) {
  std::string out;
  // Bytes are taken as unsigned because isalnum does not accept negative values and %02X would
  // print them too long. A UTF-8 é becomes %C3%A9.
  for (unsigned char c : text) {
    if (isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      char buf[4];
      snprintf(buf, sizeof(buf), "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

std::string EncodeHtml(const std::string& text, bool keep_newlines) {
  std::string out;
  // One pass over the input, so the ampersands of inserted entities are not escaped again.
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      case '\n': out += keep_newlines ? "\n" : "&#10;"; break;
      case '\r': out += keep_newlines ? "\r" : "&#13;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace WebUtils

namespace ULVO {
namespace {

const std::map<std::string, std::string>& BuiltIn() {
  static const std::map<std::string, std::string> texts = {
      {"", "Cluster Log"},        {"logattr", "Severity"}, {"log_time", "Time"},
      {"log_account", "User"},    {"log_action", "Event"},
  };
  return texts;
}

}  // namespace

StringBundle::StringBundle(std::vector<std::string> sections) : sections_(std::move(sections)) {
  Json::Value v;
  if (talvenor::JsonFromFile(talvenor::RootPath("/etc/talvenor/strings.json"), &v) && v.isObject())
    texts_ = v;
}

std::string StringBundle::Get(const std::string& key) const {
  // Sections are tried in the order given and the first text found wins; a key unknown everywhere
  // yields an empty string.
  for (const auto& s : sections_) {
    const Json::Value& sec = texts_.isObject() ? texts_[s] : Json::Value::nullSingleton();
    if (sec.isObject() && sec[key].isString()) return sec[key].asString();
  }
  auto it = BuiltIn().find(key);
  return it == BuiltIn().end() ? "" : it->second;
}

}  // namespace ULVO
