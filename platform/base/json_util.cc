#include "talvenor/json_util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <exception>
#include <fstream>
#include <memory>
#include <sstream>
#include <utility>
#include <vector>

namespace talvenor {

bool JsonTooDeep(const char* begin, const char* end, int max_depth) {
  int depth = 0;
  bool in_string = false;
  for (const char* p = begin; p < end; ++p) {
    char c = *p;
    if (in_string) {
      if (c == '\\') {
        ++p;  // the escaped character cannot end the string
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > max_depth) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

bool JsonParse(const char* begin, const char* end, Json::Value* out) {
  return JsonParse(begin, end, out, kJsonMaxDepth);
}

bool JsonParse(const char* begin, const char* end, Json::Value* out, int max_depth) {
  if (JsonTooDeep(begin, end, max_depth)) return false;
  std::string errs;
  Json::Value v;
  try {
    // Making a reader costs about as much as parsing a small document: each
    // thread keeps the readers of the nesting bounds it used (a parse resets
    // the reader's state).
    thread_local std::vector<std::pair<int, std::unique_ptr<Json::CharReader>>> readers;
    Json::CharReader* r = nullptr;
    for (auto& [depth, reader] : readers)
      if (depth == max_depth) r = reader.get();
    if (!r) {
      if (readers.size() >= 8) readers.clear();  // callers use a few bounds
      Json::CharReaderBuilder b;
      b["collectComments"] = false;
      // The scan above keeps the parser below its own limit; this is a second
      // bound should the two ever count differently.
      b["stackLimit"] = max_depth + 8;
      readers.emplace_back(max_depth, std::unique_ptr<Json::CharReader>(b.newCharReader()));
      r = readers.back().second.get();
    }
    if (!r->parse(begin, end, &v, &errs)) return false;
  } catch (const std::exception&) {
    return false;
  }
  *out = std::move(v);
  return true;
}

bool JsonParse(const std::string& text, Json::Value* out) {
  return JsonParse(text.data(), text.data() + text.size(), out);
}

bool JsonFromFile(const std::string& path, Json::Value* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::stringstream ss;
  ss << in.rdbuf();
  return JsonParse(ss.str(), out);
}

std::string JsonToString(const Json::Value& value) {
  // The writer and its stream are made once per thread (a write resets the
  // writer's state); making them cost more than writing a small value.
  thread_local std::unique_ptr<Json::StreamWriter> writer = [] {
    Json::StreamWriterBuilder w;
    w["indentation"] = "";
    w["emitUTF8"] = true;
    return std::unique_ptr<Json::StreamWriter>(w.newStreamWriter());
  }();
  thread_local std::ostringstream out;
  out.str(std::string());
  out.clear();
  writer->write(value, &out);
  std::string text = out.str();
  // A large value's buffer is not kept for the thread's life.
  if (text.size() > 65536) out.str(std::string());
  return text;
}

bool WriteFileAtomic(const std::string& path, const std::string& data, int mode) {
  std::string dir = ".";
  auto slash = path.rfind('/');
  if (slash != std::string::npos) dir = slash == 0 ? "/" : path.substr(0, slash);
  std::string tmpl = path + ".tmpXXXXXX";
  std::string buf = tmpl;
  int fd = ::mkstemp(buf.data());
  if (fd < 0) return false;
  bool ok = ::fchmod(fd, mode) == 0;
  size_t off = 0;
  while (ok && off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n <= 0) {
      ok = false;
      break;
    }
    off += static_cast<size_t>(n);
  }
  if (ok && ::fsync(fd) != 0) ok = false;
  if (::close(fd) != 0) ok = false;
  if (ok && ::rename(buf.c_str(), path.c_str()) != 0) ok = false;
  if (!ok) {
    ::unlink(buf.c_str());
    return false;
  }
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return true;
}

bool JsonToFile(const Json::Value& value, const std::string& path, int mode) {
  return WriteFileAtomic(path, JsonToString(value), mode);
}

bool IsSecretKey(const std::string& key) {
  std::string k = key;
  std::transform(k.begin(), k.end(), k.begin(), [](unsigned char c) { return std::tolower(c); });
  static const char* kExact[] = {"sid", "_sid", "id_token", "otp", "cookie", "synotoken", "key",
                                 "private_key", "secret", "session", "session_id"};
  for (const char* e : kExact)
    if (k == e) return true;
  static const char* kParts[] = {"password", "passwd", "otpcode", "otp_code", "token", "secret",
                                 "session_id", "sessionid", "_sid", "credential_key", "cookie"};
  for (const char* p : kParts)
    if (k.find(p) != std::string::npos) return true;
  return false;
}

namespace {

// True when JSON-like text that did not parse names a secret member: some
// "<name>" followed by ':' whose name is a secret key.
bool NamesSecretMember(const char* b, const char* e) {
  for (const char* p = b; p < e; ++p) {
    if (*p != '"') continue;
    std::string name;
    const char* q = p + 1;
    for (; q < e && *q != '"'; ++q) {
      if (*q == '\\' && q + 1 < e) ++q;
      name += *q;
    }
    if (q == e) return false;  // the text ends inside this string
    const char* c = q + 1;
    while (c < e && (*c == ' ' || *c == '\t' || *c == '\r' || *c == '\n')) ++c;
    if (c < e && *c == ':' && IsSecretKey(name)) return true;
    p = q;
  }
  return false;
}

// A string holding JSON text (a batch's "compound" sent as text, a form
// field holding an object) is shown as the text of its redacted value; one
// that opens like JSON but does not parse is hidden when it names a secret.
Json::Value RedactString(const Json::Value& value) {
  const char* b = nullptr;
  const char* e = nullptr;
  if (!value.getString(&b, &e) || b == nullptr) return value;
  const char* p = b;
  while (p < e && (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n')) ++p;
  if (p == e || (*p != '[' && *p != '{')) return value;
  Json::Value parsed;
  if (JsonParse(b, e, &parsed)) return JsonToString(Redact(parsed));
  return NamesSecretMember(p, e) ? Json::Value("******") : value;
}

}  // namespace

Json::Value Redact(const Json::Value& value) {
  if (value.isString()) return RedactString(value);
  if (value.isObject()) {
    Json::Value out(Json::objectValue);
    for (const auto& name : value.getMemberNames()) {
      if (IsSecretKey(name) && !value[name].isNull())
        out[name] = "******";
      else
        out[name] = Redact(value[name]);
    }
    return out;
  }
  if (value.isArray()) {
    Json::Value out(Json::arrayValue);
    for (const auto& v : value) out.append(Redact(v));
    return out;
  }
  return value;
}

std::string RedactedText(const Json::Value& value) { return JsonToString(Redact(value)); }

}  // namespace talvenor
