#include "replica/replica_conf_db.h"

#include <syslog.h>
#include <unistd.h>

#include <vector>

#include "talvenor/json_util.h"
#include "talvenor/log.h"
#include "replica/replica_conf.h"

namespace UlvoBtrfsReplica {

namespace {

constexpr int kAttempts = 5;
constexpr useconds_t kRetrySleep = 200000;
const char* const kColumns[] = {"replica_id", "plan_status", "direction", "src_path",
                                "dst_path",   "dstnodeid",   "token",     "additional"};

// A row member as bound text: null and empty containers as "", strings as
// they are, other values in their compact JSON form.
std::string MemberText(const Json::Value& v) {
  if (v.isNull()) return "";
  if ((v.isArray() || v.isObject()) && v.empty()) return "";
  if (v.isString()) return v.asString();
  if (v.isIntegral()) return std::to_string(v.asLargestInt());
  return talvenor::JsonToString(v);
}

std::string AdditionalText(const Json::Value& v) {
  return v.isObject() ? talvenor::JsonToString(v) : "";
}

UlvoDRCore::SqliteValue ColumnValue(const std::string& column, const Json::Value& row) {
  if (column == "additional") return UlvoDRCore::SqliteValue(column, AdditionalText(row[column]));
  return UlvoDRCore::SqliteValue(column, MemberText(row[column]));
}

// A selected row as the record's JSON form.
Json::Value RowToJson(const UlvoDRCore::SqliteValueList& values) {
  Json::Value row(Json::objectValue);
  for (const char* c : kColumns) {
    const UlvoDRCore::SqliteValue* v = values.Find(c);
    if (!v) continue;
    if (std::string(c) == "additional") {
      std::string text;
      Json::Value parsed;
      if (v->GetText(text) && !text.empty() && talvenor::JsonParse(text, &parsed))
        row[c] = parsed;
      else
        row[c] = Json::Value();
    } else {
      row[c] = v->ToJson();
    }
  }
  return row;
}

// Runs `fn` with a fresh handler up to `attempts` times until it succeeds.
template <typename Fn>
bool Retry(int attempts, Fn&& fn) {
  for (int i = 0; i < attempts; ++i) {
    ReplicaDBHandler db = ReplicaDBHandler::GetHandler();
    if (db.IsOpen() && fn(db)) return true;
    if (i + 1 < attempts) usleep(kRetrySleep);
  }
  return false;
}

}  // namespace

bool ReplicaConfDB::Insert(const std::string& id, const Json::Value& row) {
  if (id.empty()) return false;
  UlvoDRCore::InsertCommand cmd;
  cmd.SetTable(table_);
  for (const char* c : kColumns) {
    if (std::string(c) == "replica_id")
      cmd.AddField(UlvoDRCore::SqliteValue(c, id));
    else
      cmd.AddField(ColumnValue(c, row));
  }
  return Retry(kAttempts, [&](ReplicaDBHandler& db) { return db.InsertRecord(cmd); });
}

bool ReplicaConfDB::Update(const std::string& id, const Json::Value& row,
                           const ReplicaConfUpdateFlag& flag) {
  struct Bit {
    int bit;
    const char* column;
  };
  static const Bit kBits[] = {{ReplicaConfUpdateFlag::kSrcPath, "src_path"},
                              {ReplicaConfUpdateFlag::kDstPath, "dst_path"},
                              {ReplicaConfUpdateFlag::kToken, "token"},
                              {ReplicaConfUpdateFlag::kDstNodeId, "dstnodeid"},
                              {ReplicaConfUpdateFlag::kDirection, "direction"},
                              {ReplicaConfUpdateFlag::kPlanStatus, "plan_status"},
                              {ReplicaConfUpdateFlag::kAdditional, "additional"}};
  UlvoDRCore::UpdateCommand cmd;
  cmd.SetTable(table_);
  bool any = false;
  for (const Bit& b : kBits) {
    if ((flag.flags & b.bit) && row.isMember(b.column)) {
      cmd.AddField(ColumnValue(b.column, row));
      any = true;
    }
  }
  if (!any) return true;
  cmd.SetCondition(UlvoDRCore::SqliteEqual("replica_id", id));
  return Retry(kAttempts, [&](ReplicaDBHandler& db) { return db.UpdateRecord(cmd); });
}

bool ReplicaConfDB::Get(const std::string& id, Json::Value& row) const {
  UlvoDRCore::SelectCommand cmd;
  cmd.SetTable(table_).SetCondition(UlvoDRCore::SqliteEqual("replica_id", id));
  for (int i = 0; i < kAttempts; ++i) {
    ReplicaDBHandler db = ReplicaDBHandler::GetHandler();
    std::vector<UlvoDRCore::SqliteValueList> rows;
    if (db.IsOpen() && db.SelectRecords(cmd, rows)) {
      if (rows.empty()) return false;
      row = RowToJson(rows.front());
      return true;
    }
    if (i + 1 < kAttempts) usleep(kRetrySleep);
  }
  return false;
}

bool ReplicaConfDB::List(Json::Value& rows) const {
  rows = Json::Value(Json::arrayValue);
  UlvoDRCore::SelectCommand cmd;
  cmd.SetTable(table_);
  return Retry(kAttempts, [&](ReplicaDBHandler& db) {
    std::vector<UlvoDRCore::SqliteValueList> out;
    if (!db.SelectRecords(cmd, out)) return false;
    for (const auto& r : out) rows.append(RowToJson(r));
    return true;
  });
}

bool ReplicaConfDB::ListID(Json::Value& ids) const {
  Json::Value rows;
  if (!List(rows)) return false;
  if (!ids.isArray()) ids = Json::Value(Json::arrayValue);
  for (const Json::Value& r : rows) ids.append(r["replica_id"]);
  return true;
}

bool ReplicaConfDB::HasRecord(const std::string& id) const {
  UlvoDRCore::SelectCommand cmd;
  cmd.SetTable(table_).SetCondition(UlvoDRCore::SqliteEqual("replica_id", id));
  bool found = false;
  Retry(kAttempts, [&](ReplicaDBHandler& db) {
    UlvoDRCore::SqliteValueList row;
    if (!db.SelectRecord(cmd, row)) return false;
    found = !row.empty();
    return true;
  });
  return found;
}

bool ReplicaConfDB::Delete(const std::string& id) {
  return Retry(1, [&](ReplicaDBHandler& db) {
    return db.DeleteRecord(UlvoDRCore::SqliteEqual("replica_id", id), table_);
  });
}

}  // namespace UlvoBtrfsReplica
