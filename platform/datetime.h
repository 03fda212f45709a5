// Date-time values (days since 30 December 1899, the fraction is the time of day) and the
// process-wide format settings that every date and number formatting and parsing reads.
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace kv {

using TDateTime = double;

struct FormatSettings {
  std::string DateSeparator = "/";
  std::string TimeSeparator = ":";
  std::string ShortDateFormat = "dd/MM/yyyy";
  std::string DecimalSeparator = ".";
  std::string ThousandSeparator = ",";
};

// The one set of settings of the process.
FormatSettings &format_settings();

bool is_valid_date(int y, int m, int d);
// Throws std::invalid_argument for an invalid date or time.
TDateTime encode_date(int y, int m, int d);
TDateTime encode_time(int h, int n, int s, int ms);
void decode_date(TDateTime dt, int &y, int &m, int &d);
void decode_time(TDateTime dt, int &h, int &n, int &s, int &ms);
// Local time now, with milliseconds.
TDateTime now();

// Formats with the platform's date-time patterns: d dd ddd? m mm (month, or minutes right after an
// hour), M MM, n nn, yy yyyy, h hh, s ss, z zz zzz (milliseconds padded to at least 1, 2, 3 digits), "/" (date separator), ":" (time separator),
// text between quotes literal; other characters are copied.
std::string format_datetime(std::string_view pattern, TDateTime dt);

// Parses a date under the process's short date format and date separator (the platform's StrToDate):
// the order of day, month and year comes from the short date format; two numbers give day and month
// of the current year; a two-digit year takes the century window of 50 years. Returns nothing when
// the text is not a valid date.
std::optional<TDateTime> try_str_to_date(std::string_view text);
// As try_str_to_date, but throws std::invalid_argument("'<text>' is not a valid date").
TDateTime str_to_date(std::string_view text);

}  // namespace kv
