// Text helpers of the web-API framework used by file exports: URL and HTML
// encoding, and the string bundle that names columns and titles.
//
// Thread safety: pure functions; StringBundle reads its file once when built
// and is then read-only.
#pragma once

#include <json/json.h>

#include <string>
#include <vector>

namespace WebUtils {

// Percent-encodes every byte but letters, digits and "-_.~".
std::string EncodeURL(const std::string& text);
// Escapes & < > " ' as entities. `keep_newlines` false also writes line
// breaks as entities, so a cell stays one line.
std::string EncodeHtml(const std::string& text, bool keep_newlines);

}  // namespace WebUtils

namespace ULVO {

// Texts of the user interface by section and key, from the JSON file
// <root>/etc/talvenor/strings.json ({"<section>": {"<key>": text}}); a key
// missing there falls back to the built-in English text, then to "".
class StringBundle {
 public:
  explicit StringBundle(std::vector<std::string> sections);
  // The text of `key` in the first section that has it.
  std::string Get(const std::string& key) const;

 private:
  std::vector<std::string> sections_;
  Json::Value texts_;
};

}  // namespace ULVO
