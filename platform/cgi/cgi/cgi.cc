/*
 * Gives C callers password-free logins and access to session records, on top of the session store
 * reached through ULVO::APISession. A handle is initialised, filled with options and then used for
 * a login, which turns those options into the metadata of a new grant. Lookups and walks convert
 * store records from jsoncpp values into json-c objects with numbered fields, which callers read
 * back by number. Removals first collect store keys and then delete them in one call. No session
 * is cached here; the handle holds only options.
 */
#include "cgi/cgi.h"

#include <json/json.h>

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "talvenor/json_util.h"
#include "webapi/session.h"

namespace {

// Copies `text` into buf; false when it does not fit.
bool CopyText(const std::string& text, char* buf, size_t size) {
  // The terminator needs a byte too, so a 128-byte buffer takes at most 127 characters. Text that
  // does not fit is refused whole, leaving buf as it was.
  if (buf == nullptr || size == 0 || text.size() >= size) return false;
  std::memcpy(buf, text.c_str(), text.size() + 1);
  return true;
}

// The json-c record of one store record: "1" user, "2" id (when kept),
// "13" application, "14" extra, and the store key.
json_object* ToRecord(const Json::Value& r) {
  json_object* o = json_object_new_object();
  json_object_object_add(o, "1", json_object_new_string(r.get("user", "").asString().c_str()));
  // Field 2 is left out rather than set to "" when the store has no id, so reading it from the
  // record fails instead of giving an empty id.
  if (r["sid"].isString())
    json_object_object_add(o, "2", json_object_new_string(r["sid"].asString().c_str()));
  json_object_object_add(o, "13", json_object_new_string(r.get("app", "").asString().c_str()));
  json_object_object_add(o, "14", json_object_new_string(r.get("extra", "").asString().c_str()));
  json_object_object_add(o, "key", json_object_new_string(r.get("key", "").asString().c_str()));
  return o;
}

// An unknown field or a missing id gives "", which cannot match in UlvoCgiRemoveSessionByIndex
// because that refuses an empty value.
std::string FieldOf(const Json::Value& r, int field) {
  switch (field) {
    case 1:
      return r.get("user", "").asString();
    case 2:
      return r.get("sid", "").asString();
    case 13:
      return r.get("app", "").asString();
    case 14:
      return r.get("extra", "").asString();
    default:
      return "";
  }
}

}  // namespace

extern "C" {

void UlvoCgiInit(const char* /*conf*/, UlvoCgi* h) {
  if (h == nullptr) return;
  std::memset(h, 0, sizeof(*h));
  h->initialized = 1;
}

void UlvoCgiFree(UlvoCgi* h) {
  // Clearing also resets initialized, so options and logins are refused until the next
  // UlvoCgiInit.
  if (h != nullptr) std::memset(h, 0, sizeof(*h));
}

// The variadic argument must have the exact type the option expects: int for 1, 3 and 10, const
// char* for 7, 9 and 11. Failures set ok instead of returning, so that va_end is always reached.
int UlvoCgiSetOption(UlvoCgi* h, int option, ...) {
  if (h == nullptr || !h->initialized) return 0;
  va_list ap;
  va_start(ap, option);
  int ok = 1;
  switch (option) {
    case 1:
      h->flag1 = va_arg(ap, int);
      break;
    case 3:
      h->flag3 = va_arg(ap, int);
      break;
    case 10:
      h->timeout = va_arg(ap, int);
      break;
    case 7:
    case 9:
    case 11: {
      const char* text = va_arg(ap, const char*);
      if (text == nullptr) {
        ok = 0;
      } else if (option == 7) {
        ok = CopyText(text, h->app, sizeof(h->app));
      } else if (option == 9) {
        ok = CopyText(text, h->extra, sizeof(h->extra));
      } else {
        // Unreadable JSON leaves the hidden flag as it was, while a valid object without a boolean
        // "hide" clears it.
        Json::Value ui;
        if (!talvenor::JsonParse(text, &ui) || !ui.isObject())
          ok = 0;
        else
          h->hidden = ui.get("hide", false).isBool() && ui.get("hide", false).asBool();
      }
      break;
    }
    default:
      ok = 0;
  }
  va_end(ap);
  return ok;
}

int UlvoCgiLoginNoAuth(UlvoCgi* h, char* sid, size_t size, const char* user) {
  // Emptied before the other checks, so that a refused login cannot leave an old id in the buffer.
  if (sid != nullptr && size > 0) sid[0] = '\0';
  if (h == nullptr || !h->initialized || sid == nullptr || size < 33 || user == nullptr ||
      user[0] == '\0')
    return 0;
  Json::Value meta(Json::objectValue);
  meta["app"] = h->app;
  meta["extra"] = h->extra;
  meta["hidden"] = h->hidden != 0;
  meta["keep_id"] = h->extra[0] != '\0';
  std::string id;
  if (ULVO::APISession::StoreGrant(user, meta, h->timeout, &id) != 0) return 0;
  return CopyText(id, sid, size) ? 1 : 0;
}

int UlvoCgiRemoveSessionByIndex(UlvoCgi* h, int field, const char* value) {
  if (h == nullptr || value == nullptr || value[0] == '\0') return 0;
  std::vector<std::string> keys;
  // A session id is looked up directly, because listed records carry it only when the store keeps
  // it and a comparison would miss the others. Other fields can match several sessions, and all of
  // these are removed.
  if (field == 2) {
    Json::Value rec;
    if (!ULVO::APISession::StoreFind(value, &rec)) return 0;
    keys.push_back(rec["key"].asString());
  } else {
    Json::Value records;
    if (!ULVO::APISession::StoreList(&records)) return 0;
    for (const Json::Value& r : records)
      if (FieldOf(r, field) == value) keys.push_back(r["key"].asString());
  }
  if (keys.empty()) return 0;
  return ULVO::APISession::StoreRemove(keys) ? 1 : 0;
}

int UlvoCgiRemoveSessionByFunc(UlvoCgi* h, UlvoCgiSessionFunc func, void* ctx) {
  if (h == nullptr || func == nullptr) return -1;
  Json::Value records;
  if (!ULVO::APISession::StoreList(&records)) return -1;
  std::vector<std::string> drop;
  for (const Json::Value& r : records) {
    json_object* rec = ToRecord(r);
    if (func(rec, ctx) == 0) drop.push_back(r["key"].asString());
    // This frees the record with all its fields, so func must take its own reference to keep it
    // after returning.
    json_object_put(rec);
  }
  // Nothing to remove still counts as a successful walk.
  if (drop.empty()) return 0;
  return ULVO::APISession::StoreRemove(drop) ? 0 : -1;
}

int UlvoCgiGetSessionBySID(UlvoCgi* h, const char* sid, json_object** out) {
  if (h == nullptr || sid == nullptr || out == nullptr) return 0;
  Json::Value rec;
  if (!ULVO::APISession::StoreFind(sid, &rec)) return 0;
  *out = ToRecord(rec);
  return 1;
}

int UlvoCgiGetRemoteIP(char* buf, size_t size) {
  const char* addr = std::getenv("REMOTE_ADDR");
  if (addr == nullptr || addr[0] == '\0') return -1;
  return CopyText(addr, buf, size) ? 0 : -1;
}

int UlvoCgiJsonRecordGet(json_object* record, int field, char* buf, size_t size) {
  if (record == nullptr) return 0;
  json_object* v = nullptr;
  // The number becomes the member name, so 13 reads "13"; an absent field returns 0 without
  // touching buf.
  if (!json_object_object_get_ex(record, std::to_string(field).c_str(), &v) ||
      !json_object_is_type(v, json_type_string))
    return 0;
  return CopyText(json_object_get_string(v), buf, size) ? 1 : 0;
}

const char* UlvoCgiLoginUIJsonConfigTemplate(void) {
  return R"({"hide":false,"theme":"default","lang":"def"})";
}

}  // extern "C"
