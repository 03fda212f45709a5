/*
 * Encodes and decodes TDateTime values: the whole part counts days from the kEpoch day and the
 * fraction is the time of day, built on proleptic Gregorian day numbers for years 1 to 9999.
 * format_datetime and try_str_to_date turn values into text and back through the single
 * FormatSettings object that format_settings returns. They read it on every call, so a change to
 * its separators or short date format applies at once.
 */
#include "platform/datetime.h"

#include <sys/time.h>

#include <cmath>
#include <ctime>
#include <stdexcept>
#include <vector>

#include "platform/text.h"

namespace kv {

FormatSettings &format_settings() {
  static FormatSettings settings;
  return settings;
}

static bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }
static int days_in_month(int y, int m) {
  static const int d[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // m must be 1 to 12; is_valid_date checks that before calling, through short-circuit order.
  return m == 2 && leap(y) ? 29 : d[m - 1];
}

bool is_valid_date(int y, int m, int d) {
  return y >= 1 && y <= 9999 && m >= 1 && m <= 12 && d >= 1 && d <= days_in_month(y, m);
}

// Days from 0001-01-01 (day 1) in the proleptic Gregorian calendar.
static long long day_number(int y, int m, int d) {
  long long yy = y - 1;
  // Counts a leap day for each earlier year divisible by 4, less centuries, plus multiples of 400.
  // For year 1, March 1 is 31 + 28 + 1 = day 60.
  long long days = yy * 365 + yy / 4 - yy / 100 + yy / 400;
  for (int i = 1; i < m; ++i) days += days_in_month(y, i);
  return days + d;
}
static const long long kEpoch = 693594;  // day_number(1899, 12, 30)

TDateTime encode_date(int y, int m, int d) {
  if (!is_valid_date(y, m, d)) throw std::invalid_argument("Invalid argument to date encode");
  return static_cast<double>(day_number(y, m, d) - kEpoch);
}

TDateTime encode_time(int h, int n, int s, int ms) {
  if (h < 0 || h > 23 || n < 0 || n > 59 || s < 0 || s > 59 || ms < 0 || ms > 999)
    throw std::invalid_argument("Invalid argument to time encode");
  // Milliseconds of the day over the 86400000 in a day: 12:00:00.000 gives 0.5.
  return (h * 3600000.0 + n * 60000.0 + s * 1000.0 + ms) / 86400000.0;
}

void decode_date(TDateTime dt, int &y, int &m, int &d) {
  // Days beyond what a year of type int can hold (NaN and the infinities too) are no date, as are
  // those before year 1.
  if (!(std::fabs(dt) < 0x1p39)) { y = m = d = 0; return; }
  // floor, not trunc, puts -0.25 on the day before the epoch day, while decode_time reads its time
  // as 06:00.
  long long n = static_cast<long long>(std::floor(dt)) + kEpoch;  // day number from 0001-01-01
  if (n < 1) { y = m = d = 0; return; }
  // 400-year cycles of 146097 days.
  long long t = n - 1;
  long long y400 = t / 146097; t %= 146097;
  // A quotient of 4 occurs only on the leap day that ends a 400-year or 4-year span. Clamping to 3
  // keeps that day in the final century or year, with 36524 or 365 days left over.
  long long y100 = t / 36524; if (y100 == 4) y100 = 3; t -= y100 * 36524;
  long long y4 = t / 1461; t %= 1461;
  long long y1 = t / 365; if (y1 == 4) y1 = 3; t -= y1 * 365;
  y = static_cast<int>(y400 * 400 + y100 * 100 + y4 * 4 + y1 + 1);
  m = 1;
  while (t >= days_in_month(y, m)) { t -= days_in_month(y, m); ++m; }
  d = static_cast<int>(t + 1);
}

void decode_time(TDateTime dt, int &h, int &n, int &s, int &ms) {
  if (!std::isfinite(dt)) { h = n = s = ms = 0; return; }
  // The fraction's magnitude is used, so -1.25 and 1.25 both give 06:00:00.000.
  double frac = std::fabs(dt - std::trunc(dt));
  long long total = std::llround(frac * 86400000.0);
  // A fraction that rounds up to a whole day is held at 23:59:59.999 rather than rolling over,
  // because the date part is decoded separately.
  if (total >= 86400000) total = 86399999;
  h = static_cast<int>(total / 3600000); total %= 3600000;
  n = static_cast<int>(total / 60000); total %= 60000;
  s = static_cast<int>(total / 1000);
  ms = static_cast<int>(total % 1000);
}

TDateTime now() {
  timeval tv;
  gettimeofday(&tv, nullptr);
  std::tm lt;
  time_t secs = tv.tv_sec;
  localtime_r(&secs, &lt);
  return encode_date(lt.tm_year + 1900, lt.tm_mon + 1, lt.tm_mday) +
         encode_time(lt.tm_hour, lt.tm_min, lt.tm_sec, static_cast<int>(tv.tv_usec / 1000));
}

static std::string pad(int v, int w) {
  std::string s = std::to_string(v);
  // pad only adds zeros: a value wider than w is kept whole, so pad(250, 2) is "250".
  if (static_cast<int>(s.size()) < w) s = std::string(w - s.size(), '0') + s;
  return s;
}

std::string format_datetime(std::string_view p, TDateTime dt) {
  int y, mo, d, h, mi, s, ms;
  decode_date(dt, y, mo, d);
  decode_time(dt, h, mi, s, ms);
  const FormatSettings &fs = format_settings();
  std::string out;
  bool last_was_hour = false;
  std::size_t i = 0;
  auto run = [&](char c) {
    std::size_t k = i;
    while (k < p.size() && (p[k] == c || p[k] == (c ^ 0x20))) ++k;
    return k - i;
  };
  while (i < p.size()) {
    char c = p[i];
    char lc = static_cast<char>((c >= 'A' && c <= 'Z') ? c + 32 : c);
    // Text in double or single quotes is copied as is; an unclosed quote takes the rest of the
    // pattern.
    if (c == '"' || c == '\'') {
      std::size_t e = p.find(c, i + 1);
      if (e == std::string_view::npos) e = p.size();
      out.append(p.substr(i + 1, e - i - 1));
      i = e + 1;
      continue;
    }
    std::size_t n = 1;
    switch (lc) {
      case 'd':
        n = run(c);
        out += n >= 2 ? pad(d, 2) : std::to_string(d);
        last_was_hour = false;
        break;
      case 'm':
        n = run(c);
        // An m right after an h token means minutes, so "h:mm" shows minutes and "mm/dd" months.
        // Separators, literals and z keep this state; d, n, y and s reset it.
        if (last_was_hour) out += n >= 2 ? pad(mi, 2) : std::to_string(mi);
        else out += n >= 2 ? pad(mo, 2) : std::to_string(mo);
        last_was_hour = false;
        break;
      case 'n':
        n = run(c);
        out += n >= 2 ? pad(mi, 2) : std::to_string(mi);
        last_was_hour = false;
        break;
      case 'y':
        n = run(c);
        // One or two y give the year mod 100 in two digits; three or more give at least four
        // digits.
        out += n <= 2 ? pad(y % 100, 2) : pad(y, 4);
        last_was_hour = false;
        break;
      case 'h':
        n = run(c);
        out += n >= 2 ? pad(h, 2) : std::to_string(h);
        last_was_hour = true;
        break;
      case 's':
        n = run(c);
        out += n >= 2 ? pad(s, 2) : std::to_string(s);
        last_was_hour = false;
        break;
      case 'z':
        n = run(c);
        // Milliseconds are padded to the run length, at most 3: a value of 5 prints "5" for z and
        // "005" for zzz.
        out += pad(ms, n >= 3 ? 3 : static_cast<int>(n));
        break;
      case '/':
        out += fs.DateSeparator;
        break;
      case ':':
        out += fs.TimeSeparator;
        break;
      default:
        out.push_back(c);
    }
    i += n;
  }
  return out;
}

std::optional<TDateTime> try_str_to_date(std::string_view text) {
  const FormatSettings &fs = format_settings();
  std::string t = trim(text);
  // An empty separator would match at every position, and the split loop below would never
  // advance.
  if (t.empty() || fs.DateSeparator.empty()) return std::nullopt;
  // Order of the parts from the short date format.
  std::string order;
  for (char c : fs.ShortDateFormat) {
    char l = static_cast<char>((c >= 'A' && c <= 'Z') ? c + 32 : c);
    if ((l == 'd' || l == 'm' || l == 'y') && order.find(l) == std::string::npos) order += l;
  }
  // A format lacking any of d, m or y falls back to month-day-year. "dd/mm/yyyy" gives "dmy".
  if (order.size() != 3) order = "mdy";
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t p = t.find(fs.DateSeparator, start);
    parts.push_back(t.substr(start, p == std::string::npos ? std::string::npos : p - start));
    if (p == std::string::npos) break;
    start = p + fs.DateSeparator.size();
  }
  if (parts.size() < 2 || parts.size() > 3) return std::nullopt;
  std::vector<int> nums;
  std::vector<std::size_t> lens;
  for (const std::string &s : parts) {
    // Each part must be 1 to 4 digits, which also keeps stoi in range.
    if (s.empty() || s.size() > 4) return std::nullopt;
    for (char c : s)
      if (c < '0' || c > '9') return std::nullopt;
    nums.push_back(std::stoi(s));
    lens.push_back(s.size());
  }
  int y = 0, m = 0, d = 0;
  std::time_t tt = std::time(nullptr);
  std::tm lt;
  localtime_r(&tt, &lt);
  int this_year = lt.tm_year + 1900;
  bool year_given = nums.size() == 3;
  std::size_t yearlen = 4;
  if (year_given) {
    for (std::size_t k = 0; k < 3; ++k) {
      if (order[k] == 'd') d = nums[k];
      else if (order[k] == 'm') m = nums[k];
      else { y = nums[k]; yearlen = lens[k]; }
    }
  } else {
    // Two numbers: day and month in the format's order, the current year.
    std::string dm;
    for (char c : order)
      if (c != 'y') dm += c;
    for (std::size_t k = 0; k < 2; ++k) (dm[k] == 'd' ? d : m) = nums[k];
    y = this_year;
  }
  if (year_given && yearlen <= 2) {
    // Century window of 50 years around the current year.
    int century = this_year - this_year % 100;
    y += century;
    if (y > this_year + 50) y -= 100;
    else if (y <= this_year - 50) y += 100;
  }
  // Day and month are used as typed: a day 31 in a 30-day month gives no date rather than rolling
  // over.
  if (!is_valid_date(y, m, d)) return std::nullopt;
  return encode_date(y, m, d);
}

TDateTime str_to_date(std::string_view text) {
  auto r = try_str_to_date(text);
  if (!r) throw std::invalid_argument("'" + std::string(text) + "' is not a valid date");
  return *r;
}

}  // namespace kv
