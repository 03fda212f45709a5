/*
 * Converts field values between null, integer, real and text, enforces the memory table's length
 * limit on text columns, finds fields by name ignoring ASCII case, and runs the memory table's row
 * cursor. Each TField holds one variant, and the As* readers convert from whichever alternative it
 * holds, with DataType choosing the form for booleans, dates and exact numerics. The memory table
 * keeps rows as vectors of those variants: load_row copies the current row into the fields, and
 * Append followed by Post copies the fields back as a new row.
 */
#include "platform/dataset.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <cstdio>
#include <limits>
#include <stdexcept>

#include "platform/numbers.h"
#include "platform/text.h"

namespace kv {

namespace {

bool is_date_type(TFieldType t) {
  return t == TFieldType::ftDate || t == TFieldType::ftTime || t == TFieldType::ftDateTime;
}

// Every '.' in the float_to_str text becomes the process's decimal separator, so with "," a text
// "1.5" reads "1,5".
std::string float_text(double v) {
  std::string s = float_to_str(v);
  const std::string &sep = format_settings().DecimalSeparator;
  if (sep != ".") s = replace_all(s, ".", sep);
  return s;
}

std::string datetime_text(TFieldType t, TDateTime v) {
  const FormatSettings &fs = format_settings();
  const char *long_time = "hh:nn:ss";
  // Time columns use a fixed pattern, not a setting: 0.5 on a time column formats as 12:00:00.
  if (t == TFieldType::ftDate) return format_datetime(fs.ShortDateFormat, v);
  if (t == TFieldType::ftTime) return format_datetime(long_time, v);
  // A date-time without a time of day is written as the date alone.
  double frac = v - std::trunc(v);
  // Negative values keep a nonzero fraction too: -1.25 has fraction -0.25, so it is written with a
  // time of day.
  if (frac == 0) return format_datetime(fs.ShortDateFormat, v);
  return format_datetime(fs.ShortDateFormat + " " + long_time, v);
}

// "yyyy-mm-dd", "yyyy-mm-dd hh:nn:ss[.zzz]" (how SQLite keeps dates as text), or the process's
// short date format.
std::optional<TDateTime> parse_datetime_text(const std::string &s0) {
  std::string s = trim(s0);
  int y, m, d, h = 0, n = 0, sec = 0, consumed = 0;
  // %n records how many characters the date part used, so the rest can be checked for a time. A
  // date that fails is_valid_date falls through to the short-date parser.
  if (std::sscanf(s.c_str(), "%4d-%2d-%2d%n", &y, &m, &d, &consumed) == 3 && is_valid_date(y, m, d)) {
    TDateTime r = encode_date(y, m, d);
    std::string rest = s.substr(consumed);
    if (!rest.empty() && (rest[0] == ' ' || rest[0] == 'T')) {
      double frac = 0;
      // Hours and minutes are required, and seconds default to 0. In "yyyy-mm-dd 14:30:15.25", %lf
      // reads ".25" after the seconds, giving 250 ms.
      if (std::sscanf(rest.c_str() + 1, "%2d:%2d:%2d%lf", &h, &n, &sec, &frac) >= 2 && h < 24 && n < 60 && sec < 60) {
        int ms = static_cast<int>(std::lround((frac > 0 && frac < 1 ? frac : 0) * 1000));
        // A fraction such as 0.9996 rounds to 1000 ms, which encode_time would refuse.
        if (ms > 999) ms = 999;
        r += encode_time(h, n, sec, ms);
      }
    }
    return r;
  }
  return try_str_to_date(s);
}

// A value that is not text as a real number (null reads as 0); empty for text, which each reader
// parses its own way.
std::optional<double> as_number(const TField::Value &v) {
  switch (v.index()) {
    case 0: return 0.0;
    case 1: return static_cast<double>(std::get<long long>(v));
    case 2: return std::get<double>(v);
    default: return std::nullopt;
  }
}

}  // namespace

void TField::check_length(std::string_view v) const {
  // Query fields and non-positive sizes are unlimited. The count compared is cp_length's, not the
  // byte size.
  if (!limit_length_ || Size <= 0) return;
  std::size_t n = cp_length(v);
  if (n > static_cast<std::size_t>(Size))
    throw EDatabaseError("Value of field '" + FieldName + "' is " + std::to_string(n) +
                         " characters long; the field holds at most " + std::to_string(Size));
}

void TField::SetString(std::string v) {
  check_length(v);
  value_ = std::move(v);
}

void TField::AssignString(std::string_view v) {
  check_length(v);
  // Assigning into an already held string can reuse its capacity instead of building a new string.
  if (auto *s = std::get_if<std::string>(&value_))
    s->assign(v.data(), v.size());
  else
    value_.emplace<std::string>(v);
}

void TField::SetInteger(long long v) { value_ = v; }
void TField::SetFloat(double v) { value_ = v; }
void TField::SetDateTime(TDateTime v) { value_ = static_cast<double>(v); }

std::string TField::AsString() const {
  switch (value_.index()) {
    case 0: return {};
    case 1: {
      long long v = std::get<long long>(value_);
      // Booleans and dates are held as integers or reals, so DataType, not the held alternative,
      // picks the text form.
      if (DataType == TFieldType::ftBoolean) return v ? "True" : "False";
      if (is_date_type(DataType)) return datetime_text(DataType, static_cast<double>(v));
      return std::to_string(v);
    }
    case 2: {
      double v = std::get<double>(value_);
      if (is_date_type(DataType)) return datetime_text(DataType, v);
      return float_text(v);
    }
    default: return std::get<std::string>(value_);
  }
}

long long TField::AsLargeInt() const {
  switch (value_.index()) {
    case 0: return 0;
    case 1: return std::get<long long>(value_);
    case 2: return round_half_even(std::get<double>(value_));
    default: {
      const std::string &s = std::get<std::string>(value_);
      std::string t = trim(s);
      if (t.empty()) return 0;
      char *end = nullptr;
      errno = 0;
      // strtoll must consume the whole trimmed text. A trailing character, as in "12abc", leaves
      // end short of the terminator, and the text falls through to the other forms.
      long long v = std::strtoll(t.c_str(), &end, 10);
      if (end && *end == '\0' && errno == 0) return v;
      if (end && *end == '\0' && errno == ERANGE)
        throw std::out_of_range("'" + s + "' is out of the range of a 64-bit integer");
      if (is_int_text(t)) {
        // The hexadecimal forms ("$1F", "0x1F"), which read_int takes only within 32 bits.
        int h = 0;
        if (read_int_exact(t, h)) return h;
        throw std::out_of_range("'" + s + "' is out of the range of an integer");
      }
      // Exact numerics (NUMERIC, DECIMAL) arrive as text: as an integer they round like a real.
      if (DataType == TFieldType::ftBCD && is_real_text(t)) return round_half_even(read_real(t));
      throw std::invalid_argument("'" + s + "' is not a valid integer value");
    }
  }
}

int TField::AsInteger() const {
  // AsLargeInt does the parsing and rounding, and this only narrows: "3000000000" is read, then
  // refused here.
  const long long v = AsLargeInt();
  if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max())
    throw std::out_of_range("Value " + std::to_string(v) + " of field '" + FieldName +
                            "' is out of the range of an integer");
  return static_cast<int>(v);
}

double TField::AsFloat() const {
  if (auto n = as_number(value_)) return *n;
  const std::string &s = std::get<std::string>(value_);
  std::string t = trim(s);
  if (t.empty()) return 0;
  if (is_real_text(t)) return read_real(t);
  throw std::invalid_argument("'" + s + "' is not a valid floating point value");
}

TDateTime TField::AsDateTime() const {
  // Numbers are taken as TDateTime day counts directly, whatever DataType says.
  if (auto n = as_number(value_)) return *n;
  const std::string &s = std::get<std::string>(value_);
  if (trim(s).empty()) return 0;
  if (auto d = parse_datetime_text(s)) return *d;
  throw std::invalid_argument("'" + s + "' is not a valid date and time");
}

int TFieldDefs::IndexOf(std::string_view name) const {
  for (size_t i = 0; i < defs_.size(); ++i)
    if (iequals_ascii(defs_[i].Name, name)) return static_cast<int>(i);
  return -1;
}

TField *TFields::FindField(std::string_view name) const {
  // Called for every field of every row: the length test spares most comparisons, and a name
  // written as the column is named matches without the case-blind walk.
  for (const auto &f : fields_) {
    const std::string &n = f->FieldName;
    if (n.size() == name.size() && (n == name || iequals_ascii(n, name))) return f.get();
  }
  return nullptr;
}

TField &TFields::FieldByName(std::string_view name) const {
  TField *f = FindField(name);
  if (!f) throw std::runtime_error("Field '" + std::string(name) + "' not found");
  return *f;
}

// Fields sit behind unique_ptr, so references handed out by Add, operator[] and FieldByName stay
// valid as more fields are added. Clear invalidates them.
TField &TFields::Add(std::string name, TFieldType type, int size) {
  fields_.push_back(std::make_unique<TField>(std::move(name), type, size));
  return *fields_.back();
}

std::vector<std::string> TDataSet::GetFieldNames() const {
  std::vector<std::string> names;
  names.reserve(fields_.Count());
  for (int i = 0; i < fields_.Count(); ++i) names.push_back(fields_[i].FieldName);
  return names;
}

// --- memory table ---------------------------------------------------------------------------

void TFDMemTable::Open() {
  if (active_) return;
  // Close clears the fields, so reopening rebuilds them from FieldDefs. All names are checked
  // before any field is made, so a refused definition leaves no partial field list and active_
  // false.
  if (fields_.Count() == 0) {
    for (int i = 0; i < field_defs_.Count(); ++i)
      if (field_defs_[i].Name.empty())
        throw EDatabaseError("Field definition " + std::to_string(i + 1) + " has no name");
    for (int i = 0; i < field_defs_.Count(); ++i) {
      TField &f = fields_.Add(field_defs_[i].Name, field_defs_[i].DataType, field_defs_[i].Size);
      // Only ftString columns are length-checked; memo and other kinds stay unlimited.
      f.limit_length_ = f.DataType == TFieldType::ftString;
    }
  }
  active_ = true;
  appending_ = false;
  First();
}

void TFDMemTable::Close() {
  active_ = false;
  eof_ = true;
  appending_ = false;
  rows_.clear();
  pos_ = -1;
  fields_.Clear();
}

void TFDMemTable::load_row() {
  // A position before the first row or past the last leaves every field null.
  if (pos_ < 0 || pos_ >= static_cast<int>(rows_.size())) {
    for (int i = 0; i < fields_.Count(); ++i) fields_[i].SetNull();
    return;
  }
  const auto &row = rows_[pos_];
  for (int i = 0; i < fields_.Count(); ++i)
    fields_[i].SetRawValue(i < static_cast<int>(row.size()) ? row[i] : TField::Value{});
}

void TFDMemTable::First() {
  if (!active_) return;
  // An empty table sits at -1 with Eof true and every field null.
  pos_ = rows_.empty() ? -1 : 0;
  eof_ = rows_.empty();
  load_row();
}

void TFDMemTable::Next() {
  if (!active_ || eof_) return;
  // At the last row, Next only raises Eof; pos_ and the field values stay on that row.
  if (pos_ + 1 < static_cast<int>(rows_.size())) {
    ++pos_;
    load_row();
  } else {
    eof_ = true;
  }
}

void TFDMemTable::Last() {
  if (!active_) return;
  pos_ = static_cast<int>(rows_.size()) - 1;
  load_row();
  // Eof is set although the last row is loaded, so a loop that tests Eof after Last reads nothing.
  // An empty table leaves pos_ at -1.
  eof_ = true;
}

void TFDMemTable::Append() {
  if (!active_) throw std::runtime_error("Cannot perform this operation on a closed dataset");
  appending_ = true;
  // This clears only the fields; rows_ keeps the current row, and only Post adds a row.
  for (int i = 0; i < fields_.Count(); ++i) fields_[i].SetNull();
}

void TFDMemTable::Post() {
  // Post without a pending Append does nothing, so a second Post stores no duplicate.
  if (!appending_) return;
  std::vector<TField::Value> row;
  row.reserve(fields_.Count());
  // The fields keep the values they had, which makes the new row current without a load_row.
  for (int i = 0; i < fields_.Count(); ++i) row.push_back(fields_[i].RawValue());
  rows_.push_back(std::move(row));
  pos_ = static_cast<int>(rows_.size()) - 1;
  appending_ = false;
  eof_ = false;
}

}  // namespace kv
