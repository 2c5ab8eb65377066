#include "talvenor/json_util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstring>
#include <exception>
#include <fstream>
#include <memory>
#include <sstream>
#include <string_view>
#include <utility>
#include <vector>

#include "talvenor/small_file.h"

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
  std::string text;
  if (!ReadSmallFile(path, &text)) return false;
  return JsonParse(text, out);
}

namespace {

// The text jsoncpp's own writer makes (no indentation, UTF-8 passed
// through). Used only for values that carry comments, which the direct
// writer below does not lay out.
std::string LibraryText(const Json::Value& value) {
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

// Bytes a JSON string cannot hold as they are: the quote, the backslash and
// the control characters. Every other byte (UTF-8 or not) is copied.
struct EscapeTable {
  bool escape[256] = {};
  constexpr EscapeTable() {
    for (int c = 0; c < 0x20; ++c) escape[c] = true;
    escape[static_cast<unsigned char>('"')] = true;
    escape[static_cast<unsigned char>('\\')] = true;
  }
};
constexpr EscapeTable kEscape;

void AppendQuoted(const char* b, const char* e, std::string* out) {
  static const char kHex[] = "0123456789abcdef";
  out->push_back('"');
  const char* run = b;
  for (const char* p = b; p < e; ++p) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (!kEscape.escape[c]) continue;
    out->append(run, static_cast<size_t>(p - run));
    run = p + 1;
    switch (c) {
      case '"':
        out->append("\\\"", 2);
        break;
      case '\\':
        out->append("\\\\", 2);
        break;
      case '\b':
        out->append("\\b", 2);
        break;
      case '\f':
        out->append("\\f", 2);
        break;
      case '\n':
        out->append("\\n", 2);
        break;
      case '\r':
        out->append("\\r", 2);
        break;
      case '\t':
        out->append("\\t", 2);
        break;
      default: {
        char u[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
        out->append(u, 6);
      }
    }
  }
  out->append(run, static_cast<size_t>(e - run));
  out->push_back('"');
}

// Doubles as "%.17g" writes them (to_chars gives the same digits without
// the locale), ".0" added to an integral number, infinities and NaN as the
// library writes them when special floats are off.
void AppendDouble(double d, std::string* out) {
  if (std::isnan(d)) {
    out->append("null");
    return;
  }
  if (std::isinf(d)) {
    out->append(d < 0 ? "-1e+9999" : "1e+9999");
    return;
  }
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::general, 17);
  size_t n = static_cast<size_t>(r.ptr - buf);
  out->append(buf, n);
  if (std::memchr(buf, '.', n) == nullptr && std::memchr(buf, 'e', n) == nullptr) out->append(".0");
}

bool HasComment(const Json::Value& v) {
  return v.hasComment(Json::commentBefore) || v.hasComment(Json::commentAfterOnSameLine) ||
         v.hasComment(Json::commentAfter);
}

bool IsSecretName(const char* name, size_t size);
bool NamesSecretMember(const char* b, const char* e);

// Writes `value` the way the library's writer does with no indentation:
// members in the object's own order, "null" for the holes of a sparse
// array. With `redact`, writes what Redact(value) would hold instead (a
// secret member's value as "******", a string of JSON text redacted, and
// arrays without their holes as Redact builds them anew). False, with
// `out` left as it was, when some value carries a comment.
class DirectWriter {
 public:
  DirectWriter(std::string* out, bool redact) : out_(out), redact_(redact) {}

  bool Write(const Json::Value& value) {
    size_t mark = out_->size();
    if (WriteValue(value)) return true;
    out_->resize(mark);
    return false;
  }

 private:
  bool WriteValue(const Json::Value& v) {
    if (HasComment(v)) return false;
    switch (v.type()) {
      case Json::nullValue:
        out_->append("null");
        return true;
      case Json::intValue: {
        char buf[24];
        auto r = std::to_chars(buf, buf + sizeof buf, v.asLargestInt());
        out_->append(buf, static_cast<size_t>(r.ptr - buf));
        return true;
      }
      case Json::uintValue: {
        char buf[24];
        auto r = std::to_chars(buf, buf + sizeof buf, v.asLargestUInt());
        out_->append(buf, static_cast<size_t>(r.ptr - buf));
        return true;
      }
      case Json::realValue:
        AppendDouble(v.asDouble(), out_);
        return true;
      case Json::booleanValue:
        out_->append(v.asBool() ? "true" : "false");
        return true;
      case Json::stringValue:
        return WriteString(v);
      case Json::arrayValue:
        return WriteArray(v);
      case Json::objectValue:
        return WriteObject(v);
    }
    return true;
  }

  bool WriteString(const Json::Value& v) {
    const char* b = nullptr;
    const char* e = nullptr;
    // The library writes nothing at all for a string without storage.
    if (!v.getString(&b, &e) || b == nullptr) return true;
    if (redact_) {
      const char* p = b;
      while (p < e && (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n')) ++p;
      if (p < e && (*p == '[' || *p == '{')) {
        Json::Value parsed;
        if (JsonParse(b, e, &parsed)) {
          std::string inner;
          if (!DirectWriter(&inner, true).Write(parsed)) inner = LibraryText(Redact(parsed));
          AppendQuoted(inner.data(), inner.data() + inner.size(), out_);
          return true;
        }
        if (NamesSecretMember(p, e)) {
          out_->append("\"******\"");
          return true;
        }
      }
    }
    AppendQuoted(b, e, out_);
    return true;
  }

  bool WriteArray(const Json::Value& v) {
    out_->push_back('[');
    Json::ArrayIndex next = 0;
    for (auto it = v.begin(), stop = v.end(); it != stop; ++it) {
      if (redact_) {
        if (next > 0) out_->push_back(',');
      } else {
        // An index never set reads as null, as the library's writer reads
        // the array by index.
        for (Json::ArrayIndex at = it.index(); next < at; ++next) {
          if (next > 0) out_->push_back(',');
          out_->append("null");
        }
        if (next > 0) out_->push_back(',');
      }
      ++next;
      if (!WriteValue(*it)) return false;
    }
    out_->push_back(']');
    return true;
  }

  bool WriteObject(const Json::Value& v) {
    out_->push_back('{');
    bool first = true;
    for (auto it = v.begin(), stop = v.end(); it != stop; ++it) {
      if (!first) out_->push_back(',');
      first = false;
      const char* end = nullptr;
      const char* name = it.memberName(&end);
      if (name == nullptr) name = end = "";
      AppendQuoted(name, end, out_);
      out_->push_back(':');
      const Json::Value& child = *it;
      if (redact_ && !child.isNull() && IsSecretName(name, static_cast<size_t>(end - name))) {
        out_->append("\"******\"");
        continue;
      }
      if (!WriteValue(child)) return false;
    }
    out_->push_back('}');
    return true;
  }

  std::string* out_;
  bool redact_;
};

// Text written into a buffer kept by the thread, then copied out once at its
// exact size.
template <bool kRedact>
std::string DirectText(const Json::Value& value) {
  thread_local std::string buffer;
  buffer.clear();
  if (!DirectWriter(&buffer, kRedact).Write(value))
    return kRedact ? LibraryText(Redact(value)) : LibraryText(value);
  std::string text(buffer);
  // A large value's buffer is not kept for the thread's life.
  if (buffer.capacity() > 65536) std::string().swap(buffer);
  return text;
}

}  // namespace

std::string JsonToString(const Json::Value& value) { return DirectText<false>(value); }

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

namespace {

bool IsSecretName(const char* name, size_t size) {
  // Member names are short: lower-cased on the stack, a long one on the heap.
  char small[64];
  std::string large;
  char* k = small;
  if (size > sizeof small) {
    large.resize(size);
    k = large.data();
  }
  for (size_t i = 0; i < size; ++i)
    k[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[i])));
  std::string_view lower(k, size);
  static constexpr std::string_view kExact[] = {"sid",    "_sid",      "id_token",  "otp",
                                                "cookie", "synotoken", "key",       "private_key",
                                                "secret", "session",   "session_id"};
  for (std::string_view e : kExact)
    if (lower == e) return true;
  static constexpr std::string_view kParts[] = {
      "password",   "passwd",    "otpcode", "otp_code",       "token", "secret",
      "session_id", "sessionid", "_sid",    "credential_key", "cookie"};
  for (std::string_view p : kParts)
    if (lower.find(p) != std::string_view::npos) return true;
  return false;
}

}  // namespace

bool IsSecretKey(const std::string& key) { return IsSecretName(key.data(), key.size()); }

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

// Writes the redacted text directly, without building the redacted copy.
std::string RedactedText(const Json::Value& value) { return DirectText<true>(value); }

}  // namespace talvenor
