// Row access of the replica table. Every operation opens a fresh database
// handle per attempt and retries up to five times, 200 ms apart (Delete
// makes one attempt). All values are bound, never spliced into SQL.
#pragma once

#include <json/json.h>

#include <string>

#include "replica/replica_db_handler.h"

namespace UlvoBtrfsReplica {

struct ReplicaConfUpdateFlag;

class ReplicaConfDB {
 public:
  bool Insert(const std::string& id, const Json::Value& row);
  // Sets the columns named by the flag bits that the row holds.
  bool Update(const std::string& id, const Json::Value& row, const ReplicaConfUpdateFlag& flag);
  // The row of `id`; false (without retrying) when there is none.
  bool Get(const std::string& id, Json::Value& row) const;
  bool List(Json::Value& rows) const;
  bool ListID(Json::Value& ids) const;
  bool HasRecord(const std::string& id) const;
  bool Delete(const std::string& id);

 private:
  ReplicaConfSqliteTable table_;
};

}  // namespace UlvoBtrfsReplica
