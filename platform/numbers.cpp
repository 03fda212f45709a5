#include "platform/numbers.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <stdexcept>

namespace kv {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

namespace {

struct IntScan {
  bool ok_whole = false;  // the whole text was well-formed
  bool any = false;       // at least one digit read
  long long value = 0;
};

IntScan scan_int(std::string_view s) {
  IntScan r;
  std::size_t i = 0, n = s.size();
  while (i < n && s[i] == ' ') ++i;
  bool neg = false;
  if (i < n && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  int base = 10;
  if (i < n && s[i] == '$') { base = 16; ++i; }
  else if (i < n && (s[i] == 'x' || s[i] == 'X')) { base = 16; ++i; }
  else if (i + 1 < n && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X')) {
    // "0x" only counts as a prefix when a hexadecimal digit follows; else "0" is the number.
    if (i + 2 < n && hex_digit(s[i + 2]) >= 0) { base = 16; i += 2; }
  }
  const long long cap = 1LL << 40;
  while (i < n) {
    int d = hex_digit(s[i]);
    if (d < 0 || d >= base) break;
    if (r.value < cap) r.value = r.value * base + d;
    r.any = true;
    ++i;
  }
  r.ok_whole = r.any && i == n;
  if (neg) r.value = -r.value;
  return r;
}

struct RealScan {
  bool ok_whole = false;
  std::size_t end = 0;    // end of the longest well-formed leading part
  bool digits = false;
};

RealScan scan_real(std::string_view s) {
  RealScan r;
  std::size_t i = 0, n = s.size();
  while (i < n && s[i] == ' ') ++i;
  std::size_t start = i;
  if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
  bool sign_only = i > start && i == n;
  while (i < n && s[i] >= '0' && s[i] <= '9') { ++i; r.digits = true; }
  if (i < n && s[i] == '.') {
    ++i;
    while (i < n && s[i] >= '0' && s[i] <= '9') { ++i; r.digits = true; }
  }
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    std::size_t j = i + 1;
    if (j < n && (s[j] == '+' || s[j] == '-')) ++j;
    std::size_t k = j;
    while (k < n && s[k] >= '0' && s[k] <= '9') ++k;
    if (k > j) i = k;
  }
  r.end = i;
  r.ok_whole = i == n && !sign_only;
  return r;
}

}  // namespace

int read_int(std::string_view s) {
  IntScan r = scan_int(s);
  if (r.value > std::numeric_limits<int>::max()) return std::numeric_limits<int>::max();
  if (r.value < std::numeric_limits<int>::min()) return std::numeric_limits<int>::min();
  return static_cast<int>(r.value);
}

bool is_int_text(std::string_view s) { return scan_int(s).ok_whole; }

bool read_int_exact(std::string_view s, int &v) {
  IntScan r = scan_int(s);
  if (!r.ok_whole || r.value > std::numeric_limits<int>::max() || r.value < std::numeric_limits<int>::min())
    return false;
  v = static_cast<int>(r.value);
  return true;
}

double read_real(std::string_view s) {
  RealScan r = scan_real(s);
  if (!r.digits) return 0.0;
  // The common case reads without a copy of the text; what from_chars leaves (a plus sign, a
  // value beyond the range of a double) takes strtod's reading, infinity or zero included.
  std::size_t start = 0;
  while (s[start] == ' ') ++start;
  double v = 0;
  const char *first = s.data() + start, *last = s.data() + r.end;
  if (*first != '+') {
    const auto [ptr, ec] = std::from_chars(first, last, v);
    if (ec == std::errc() && ptr == last) return v;
  }
  std::string part(s.substr(0, r.end));
  return std::strtod(part.c_str(), nullptr);
}

bool is_real_text(std::string_view s) { return scan_real(s).ok_whole; }

long long round_half_even(double v) {
  const double r = std::nearbyint(v);  // to nearest, ties to even: the default rounding mode
  // -2^63 and 2^63 are exact doubles; every double in between converts without loss. NaN fails both.
  if (!(r >= -0x1p63 && r < 0x1p63))
    throw std::out_of_range(float_to_str(v) + " is out of the range of a 64-bit integer");
  return static_cast<long long>(r);
}

std::string float_to_str(double v) {
  if (std::isnan(v)) return "NAN";
  if (std::isinf(v)) return v > 0 ? "INF" : "-INF";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.15G", v);
  std::string s(buf);
  std::size_t e = s.find('E');
  if (e == std::string::npos) return s;
  std::string mant = s.substr(0, e), exp = s.substr(e + 1);
  bool neg = !exp.empty() && exp[0] == '-';
  if (!exp.empty() && (exp[0] == '+' || exp[0] == '-')) exp.erase(0, 1);
  while (exp.size() > 1 && exp[0] == '0') exp.erase(0, 1);
  return mant + "E" + (neg ? "-" : "") + exp;
}

std::string format_fixed(double v, int decimals, int width) {
  // As printf's "%*.*f" reads them: a negative precision is none (6 decimals), a negative width
  // pads on the right. to_chars writes the same digits, and needs no format to be trusted for the
  // size of its text: the whole part of a double has at most 309 digits, and a sign and a point
  // come on top of them and of the decimals.
  const std::size_t places = decimals < 0 ? 6 : static_cast<std::size_t>(decimals);
  std::string out(places + 311, '\0');
  const auto [end, ec] =
      std::to_chars(out.data(), out.data() + out.size(), v, std::chars_format::fixed, static_cast<int>(places));
  if (ec != std::errc()) return {};
  out.resize(static_cast<std::size_t>(end - out.data()));
  const auto room = static_cast<std::size_t>(std::llabs(static_cast<long long>(width)));
  if (out.size() < room) out.insert(width < 0 ? out.size() : 0, room - out.size(), ' ');
  return out;
}

void append_two_decimals(std::string &out, double v) {
  int exp = 0;
  const double frac = std::frexp(std::fabs(v), &exp);  // |v| = frac * 2^exp, frac in [0.5, 1)
  if (!std::isfinite(v) || exp > 53) {
    // Not a number, or a whole number too large for the integer path below: printf writes it
    // exactly, and there is no fraction left to round.
    out += format_fixed(v, 2);
    return;
  }
  // Below 2^53 the value is m * 2^-s exactly with a 53-bit m, so the hundredths are
  // (m * 100) >> s and the bits shifted out say whether the exact value lies at or past the half.
  unsigned long long cents = 0;
  if (v != 0) {
    const unsigned long long m = static_cast<unsigned long long>(std::ldexp(frac, 53));
    const int s = 53 - exp;  // s >= 0
    if (s < 64) {            // from 2^-64 on, |v| < 2^-11 rounds to zero
      const unsigned long long p = m * 100;  // < 2^60
      cents = p >> s;
      if (s > 0 && ((p >> (s - 1)) & 1)) ++cents;  // the half and above round away from zero
    }
  }
  char buf[32];
  char *const end = buf + sizeof buf;
  char *q = end;
  *--q = static_cast<char>('0' + cents % 10);
  *--q = static_cast<char>('0' + cents / 10 % 10);
  *--q = '.';
  unsigned long long units = cents / 100;
  do {
    *--q = static_cast<char>('0' + units % 10);
    units /= 10;
  } while (units);
  if (v < 0 && cents != 0) *--q = '-';
  out.append(q, end);
}

std::string format_two_decimals(double v) {
  std::string out;
  append_two_decimals(out, v);
  return out;
}

}  // namespace kv
