// SQLite access of the DR core library: typed values, row value lists,
// conditions, commands, table handlers, the database handle and the
// row-mapping base of records.
//
// Every statement binds its values through placeholders; values never
// become SQL text. Table and column names come from code only and must be
// plain identifiers ([A-Za-z_][A-Za-z0-9_]*); a command naming anything else
// is refused. Commands print (ToStr) their SQL with placeholders, never the
// values, so the text is safe for log lines.
//
// Thread safety: values, lists, conditions and commands are plain values. A
// SqliteDB handle belongs to one thread; open one handle per use. Several
// processes may use one database file at once: SQLite serialises writers,
// and a handle waits for a busy file up to its busy bound.
#pragma once

#include <json/json.h>

#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "err_recorder.h"

struct sqlite3;

namespace UlvoDRCore {

// True for a plain SQL identifier: [A-Za-z_][A-Za-z0-9_]*, at most 64 chars.
bool IsSqliteIdentifier(const std::string& name);

// One typed value, optionally tied to a column name.
class SqliteValue {
 public:
  enum class Type { kNull, kInteger, kReal, kText, kBlob };

  SqliteValue() = default;  // a null value
  SqliteValue(const std::string& column, const std::string& text) : column_(column), value_(text) {}
  SqliteValue(const std::string& column, const char* text)
      : column_(column), value_(std::string(text ? text : "")) {}
  template <typename T>
  requires std::is_integral_v<T> SqliteValue(const std::string& column, T number)
      : column_(column), value_(static_cast<int64_t>(number)) {}
  SqliteValue(const std::string& column, double number) : column_(column), value_(number) {}
  static SqliteValue Null(const std::string& column);
  static SqliteValue Blob(const std::string& column, const std::string& bytes);

  const std::string& GetColumn() const { return column_; }
  void SetColumn(const std::string& column) { column_ = column; }
  Type GetType() const { return static_cast<Type>(value_.index()); }
  bool IsNull() const { return GetType() == Type::kNull; }

  // Text: text and blob as they are, numbers in decimal. False for null.
  bool GetText(std::string& out) const;
  // Integer: integers; reals with a whole value; text holding a whole
  // decimal number. False otherwise or out of range.
  bool GetInt64(int64_t& out) const;
  bool GetInt(int& out) const;
  // Real: integers and reals; text holding a decimal number.
  bool GetDouble(double& out) const;
  // null, integer, real or string (blobs as their bytes).
  Json::Value ToJson() const;

  bool operator==(const SqliteValue& other) const = default;

 private:
  struct BlobBytes {
    std::string bytes;
    bool operator==(const BlobBytes&) const = default;
  };
  std::string column_;
  std::variant<std::monostate, int64_t, double, std::string, BlobBytes> value_;
};

// The values of one row, in order; one value per column name.
class SqliteValueList {
 public:
  // Appends the value, or replaces an earlier value of the same column.
  void AddValue(const SqliteValue& value);
  template <typename T>
  void AddValue(const std::string& column, const T& value) {
    AddValue(SqliteValue(column, value));
  }

  // The value of a column read as that type; false (out untouched) when the
  // column is absent, null or does not convert (see SqliteValue getters).
  bool GetValue(const std::string& column, std::string& out) const;
  bool GetValue(const std::string& column, int& out) const;
  bool GetValue(const std::string& column, int64_t& out) const;
  bool GetValue(const std::string& column, long long& out) const;
  bool GetValue(const std::string& column, double& out) const;
  // The value of a column; null when absent.
  const SqliteValue* Find(const std::string& column) const;
  bool HasColumn(const std::string& column) const { return Find(column) != nullptr; }

  const std::vector<SqliteValue>& GetValues() const { return values_; }
  std::vector<std::string> ListColumns() const;
  size_t size() const { return values_.size(); }
  bool empty() const { return values_.empty(); }
  void Clear() { values_.clear(); }
  // {"column": value, ...}
  Json::Value ToJson() const;

 private:
  std::vector<SqliteValue> values_;
};

// A WHERE condition.
class SqliteCondition {
 public:
  virtual ~SqliteCondition() = default;
  // Appends the condition's SQL (placeholders only) and its values in bind
  // order. False when a column name is not an identifier.
  virtual bool AppendSql(std::string& sql, std::vector<SqliteValue>& binds) const = 0;
  virtual std::unique_ptr<SqliteCondition> Clone() const = 0;
  // True when the condition restricts nothing (an empty conjunction).
  virtual bool IsEmpty() const { return false; }
};

// column = value (column IS NULL for a null value).
class SqliteEqual : public SqliteCondition {
 public:
  SqliteEqual(const std::string& column, const SqliteValue& value);
  SqliteEqual(const std::string& column, const std::string& text)
      : SqliteEqual(column, SqliteValue(column, text)) {}
  SqliteEqual(const std::string& column, const char* text)
      : SqliteEqual(column, SqliteValue(column, text)) {}
  template <typename T>
  requires std::is_integral_v<T> SqliteEqual(const std::string& column, T number)
      : SqliteEqual(column, SqliteValue(column, number)) {}
  SqliteEqual(const std::string& column, double number)
      : SqliteEqual(column, SqliteValue(column, number)) {}

  bool AppendSql(std::string& sql, std::vector<SqliteValue>& binds) const override;
  std::unique_ptr<SqliteCondition> Clone() const override;

 private:
  std::string column_;
  SqliteValue value_;
};

// All of its conditions (none: no restriction).
class SqliteAnd : public SqliteCondition {
 public:
  SqliteAnd() = default;
  template <typename... C>
  requires(sizeof...(C) >= 1 && (std::is_base_of_v<SqliteCondition, C> &&
                                 ...)) explicit SqliteAnd(const C&... conditions) {
    (Add(conditions), ...);
  }
  SqliteAnd(const SqliteAnd& other);
  SqliteAnd& operator=(const SqliteAnd& other);

  SqliteAnd& Add(const SqliteCondition& condition);

  bool AppendSql(std::string& sql, std::vector<SqliteValue>& binds) const override;
  std::unique_ptr<SqliteCondition> Clone() const override;
  bool IsEmpty() const override;

 private:
  std::vector<std::unique_ptr<SqliteCondition>> parts_;
};

// A table name and its column definitions ("addr TEXT, port INTEGER"); the
// definitions may be empty when the table is made elsewhere.
class SqliteTableHandler {
 public:
  SqliteTableHandler(const std::string& name, const std::string& schema)
      : name_(name), schema_(schema) {}
  virtual ~SqliteTableHandler() = default;
  const std::string& GetName() const { return name_; }
  const std::string& GetSchema() const { return schema_; }

 private:
  std::string name_;
  std::string schema_;
};

// What the commands share: the table and an optional condition.
class SqliteCommand {
 public:
  SqliteCommand() = default;
  SqliteCommand(const SqliteCommand& other);
  SqliteCommand& operator=(const SqliteCommand& other);
  virtual ~SqliteCommand() = default;

  // The SQL text with placeholders; empty when the command cannot be built.
  std::string ToStr() const;
  // The SQL and the values to bind, in order. 0 on success, else an
  // ERR code (kBadIdentifier, kBadCommand).
  virtual int Build(std::string& sql, std::vector<SqliteValue>& binds) const = 0;

 protected:
  // Appends " WHERE ..." when a non-empty condition is set.
  bool AppendWhere(std::string& sql, std::vector<SqliteValue>& binds) const;

  std::string table_;
  std::unique_ptr<SqliteCondition> condition_;
};

class SelectCommand : public SqliteCommand {
 public:
  SelectCommand& SetTable(const SqliteTableHandler& table);
  SelectCommand& SetTable(const std::string& table);
  // Selects this column too; with no column, all columns are selected.
  SelectCommand& AddField(const std::string& column);
  SelectCommand& SetFields(const std::vector<std::string>& columns);
  SelectCommand& SetCondition(const SqliteCondition& condition);
  // At most `rows` rows (0: no limit).
  SelectCommand& SetLimit(int rows);
  int Build(std::string& sql, std::vector<SqliteValue>& binds) const override;

 private:
  std::vector<std::string> fields_;
  int limit_ = 0;
};

class InsertCommand : public SqliteCommand {
 public:
  InsertCommand& SetTable(const SqliteTableHandler& table);
  InsertCommand& SetTable(const std::string& table);
  // The row to insert: each value's column gets the value.
  InsertCommand& SetFieldValues(const SqliteValueList& values);
  InsertCommand& AddField(const SqliteValue& value);
  template <typename T>
  InsertCommand& AddField(const std::string& column, const T& value) {
    return AddField(SqliteValue(column, value));
  }
  int Build(std::string& sql, std::vector<SqliteValue>& binds) const override;

 private:
  SqliteValueList values_;
};

class UpdateCommand : public SqliteCommand {
 public:
  UpdateCommand& SetTable(const SqliteTableHandler& table);
  UpdateCommand& SetTable(const std::string& table);
  // The columns to set and their new values.
  UpdateCommand& SetFieldValues(const SqliteValueList& values);
  UpdateCommand& AddField(const SqliteValue& value);
  template <typename T>
  UpdateCommand& AddField(const std::string& column, const T& value) {
    return AddField(SqliteValue(column, value));
  }
  // Without a condition every row is updated.
  UpdateCommand& SetCondition(const SqliteCondition& condition);
  int Build(std::string& sql, std::vector<SqliteValue>& binds) const override;

 private:
  SqliteValueList values_;
};

class DeleteCommand : public SqliteCommand {
 public:
  DeleteCommand& SetTable(const SqliteTableHandler& table);
  DeleteCommand& SetTable(const std::string& table);
  // Without a condition every row is deleted.
  DeleteCommand& SetCondition(const SqliteCondition& condition);
  int Build(std::string& sql, std::vector<SqliteValue>& binds) const override;
};

// One open database file. The constructor opens (and when missing creates,
// mode 0600, with missing parent folders 0755) the file at `path`; a link
// at the path is refused. `busy_wait` bounds, in tenths of a second, how
// long a statement waits for a file another process holds locked.
// `info_table` names the library's own key/value table in the file
// ({"key", "value"}, holding "format"), made when missing; empty: none.
// Failures are recorded (ErrRecorder) and every operation then returns false.
class SqliteDB : public ErrRecorder {
 public:
  SqliteDB(const std::string& path, int busy_wait, const std::string& info_table);
  SqliteDB(SqliteDB&& other) noexcept;
  SqliteDB& operator=(SqliteDB&& other) noexcept;
  SqliteDB(const SqliteDB&) = delete;
  SqliteDB& operator=(const SqliteDB&) = delete;
  virtual ~SqliteDB();

  // ERR::ToString of a non-zero code.
  std::string GetErrCodeStr(int code) const override;

  bool IsOpen() const { return db_ != nullptr; }
  const std::string& GetPath() const { return path_; }

  // Makes the table from its column definitions when it does not exist.
  // False for an empty definition or one holding ';'.
  bool CreateTable(const SqliteTableHandler& table);
  // Adds the column (of the plain type name `type`) to the table when the
  // table lacks it: how a file made by an older version gains a column.
  bool AddColumn(const SqliteTableHandler& table, const std::string& column,
                 const std::string& type);
  // Appends one value list per selected row (in the order SQLite returns them).
  bool SelectRecords(const SelectCommand& command, std::vector<SqliteValueList>& rows);
  // The first selected row; an empty list (and true) when none matched.
  bool SelectRecord(const SelectCommand& command, SqliteValueList& row);
  bool InsertRecord(const InsertCommand& command);
  bool UpdateRecord(const UpdateCommand& command);
  // Deletes the rows of `table` that match `condition`.
  bool DeleteRecord(const SqliteCondition& condition, const SqliteTableHandler& table);
  bool DeleteRecord(const DeleteCommand& command);
  // Rows changed by the last insert, update or delete.
  int GetChanges() const { return changes_; }

  // BEGIN IMMEDIATE / COMMIT / ROLLBACK.
  bool BeginTransaction();
  bool CommitTransaction();
  bool RollbackTransaction();

 private:
  bool Open(int busy_wait, const std::string& info_table);
  bool EnsureInfoTable(const std::string& info_table);
  // Runs one command; rows (may be null) receive selected rows.
  bool Run(const SqliteCommand& command, std::vector<SqliteValueList>* rows);
  bool RunSql(const std::string& sql, const std::vector<SqliteValue>& binds,
              std::vector<SqliteValueList>* rows);
  void Fail(int code, const std::string& what, const std::string& sql);
  void Close();

  std::string path_;
  sqlite3* db_ = nullptr;
  int changes_ = 0;
};

// Base of records that map to table rows. Derived records name their
// columns, turn themselves into values and read themselves back. Records
// are held by value; the base is never deleted through a pointer.
class SqliteRecord {
 public:
  // The values of the named columns that the record knows, in the given
  // order; unknown names are skipped.
  virtual SqliteValueList ToSqliteValues(const std::vector<std::string>& fields) const = 0;
  // Reads the columns present; true when at least one was read.
  virtual bool FromSqliteValues(const SqliteValueList& values) = 0;
  // The record's columns, in order.
  virtual std::vector<std::string> ListSqliteField() const = 0;

  // ToSqliteValues(ListSqliteField()): the whole row.
  SqliteValueList ToSqliteRecord() const { return ToSqliteValues(ListSqliteField()); }

 protected:
  SqliteRecord() = default;
  SqliteRecord(const SqliteRecord&) = default;
  SqliteRecord& operator=(const SqliteRecord&) = default;
  ~SqliteRecord() = default;
};

}  // namespace UlvoDRCore
