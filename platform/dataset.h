// Datasets, fields and field definitions shared by the ODBC queries and the memory table.
#pragma once
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/datetime.h"

namespace kv {

enum class TFieldType {
  ftUnknown, ftString, ftSmallint, ftInteger, ftWord, ftBoolean, ftFloat, ftCurrency, ftBCD,
  ftDate, ftTime, ftDateTime, ftLargeint, ftMemo, ftBlob
};

// A failure of a dataset's own rules: a column without a name, a text too long for its column.
class EDatabaseError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One column of the current row. Readers convert between kinds the way the platform's fields do:
// a null reads as "", 0 or 0.0; a text that is not a number raises on AsInteger/AsFloat, and so does
// a number beyond the reader's range (std::out_of_range).
class TField {
 public:
  using Value = std::variant<std::monostate, long long, double, std::string>;

  TField(std::string name, TFieldType type, int size) : FieldName(std::move(name)), DataType(type), Size(size) {}

  std::string FieldName;
  TFieldType DataType;
  int Size;

  bool IsNull() const { return std::holds_alternative<std::monostate>(value_); }
  std::string AsString() const;
  int AsInteger() const;
  long long AsLargeInt() const;
  double AsFloat() const;
  TDateTime AsDateTime() const;

  void SetNull() { value_ = std::monostate{}; }
  // On a text column of a memory table with a positive Size, a text of more than Size characters
  // raises EDatabaseError naming the field, and the value is left as it was.
  void SetString(std::string v);
  // As SetString, reusing the storage of a text value already held.
  void AssignString(std::string_view v);
  void SetInteger(long long v);
  void SetFloat(double v);
  void SetDateTime(TDateTime v);
  void SetBoolean(bool v) { SetInteger(v ? 1 : 0); }

  const Value &RawValue() const { return value_; }
  void SetRawValue(Value v) { value_ = std::move(v); }

 private:
  friend class TFDMemTable;
  void check_length(std::string_view v) const;
  Value value_;
  // Set by the memory table on its text columns: query results take whatever the driver hands over.
  bool limit_length_ = false;
};

struct TFieldDef {
  std::string Name;
  TFieldType DataType = TFieldType::ftUnknown;
  int Size = 0;
};

class TFieldDefs {
 public:
  void Add(std::string name, TFieldType type, int size = 0) { defs_.push_back({std::move(name), type, size}); }
  void Clear() { defs_.clear(); }
  int Count() const { return static_cast<int>(defs_.size()); }
  TFieldDef &operator[](int i) { return defs_.at(i); }
  const TFieldDef &operator[](int i) const { return defs_.at(i); }
  // Index of the definition named `name` ignoring ASCII case, or -1.
  int IndexOf(std::string_view name) const;

 private:
  std::vector<TFieldDef> defs_;
};

class TFields {
 public:
  int Count() const { return static_cast<int>(fields_.size()); }
  TField &operator[](int i) { return *fields_.at(i); }
  const TField &operator[](int i) const { return *fields_.at(i); }
  // The field named `name` ignoring ASCII case, or nullptr.
  TField *FindField(std::string_view name) const;
  // As FindField; throws std::runtime_error("Field '<name>' not found") when missing.
  TField &FieldByName(std::string_view name) const;
  void Clear() { fields_.clear(); }
  TField &Add(std::string name, TFieldType type, int size);

 private:
  std::vector<std::unique_ptr<TField>> fields_;
};

// A dataset read front to back: open, walk with Eof/Next, close.
class TDataSet {
 public:
  virtual ~TDataSet() = default;
  virtual void Open() = 0;
  virtual void Close() = 0;
  bool Active() const { return active_; }
  void SetActive(bool v) { v ? Open() : Close(); }
  bool Eof() const { return eof_; }
  virtual void Next() = 0;
  virtual void First() = 0;
  virtual void Last() = 0;

  TFields &Fields() { return fields_; }
  const TFields &Fields() const { return fields_; }
  TFieldDefs &FieldDefs() { return field_defs_; }
  TField &FieldByName(std::string_view name) { return fields_.FieldByName(name); }
  TField *FindField(std::string_view name) { return fields_.FindField(name); }
  std::vector<std::string> GetFieldNames() const;

 protected:
  bool active_ = false;
  bool eof_ = true;
  TFields fields_;
  TFieldDefs field_defs_;
};

// A dataset held in memory: rows appended and posted, then walked like any dataset.
class TFDMemTable : public TDataSet {
 public:
  // Creates the columns from FieldDefs (when there are none yet) and moves to the first row. A
  // definition without a name is refused (EDatabaseError) and the table stays closed.
  void Open() override;
  // Closes; the rows are dropped, the field definitions stay.
  void Close() override;
  void Next() override;
  void First() override;
  void Last() override;
  // Starts a new row at the end (all values null); Post stores it and makes it current.
  void Append();
  void Post();
  int RecordCount() const { return static_cast<int>(rows_.size()); }
  int RecNo() const { return pos_ + 1; }

 private:
  void load_row();
  std::vector<std::vector<TField::Value>> rows_;
  int pos_ = -1;
  bool appending_ = false;
};

}  // namespace kv
