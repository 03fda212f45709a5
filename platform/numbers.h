// The two lenient number readings used wherever the system ignores whether a text is well-formed.
// Neither reports an error: a malformed text gives the value of its longest well-formed leading
// part (sign and decimal point kept), or 0 when it has none.
#pragma once
#include <string>
#include <string_view>

namespace kv {

// Blanks (U+0020) skipped at the start; optional sign; decimal digits, or hexadecimal digits after
// "$", "x", "X", "0x" or "0X". Values beyond the 32-bit range are clamped.
int read_int(std::string_view s);
// True when the whole text is a well-formed integer as read_int defines it.
bool is_int_text(std::string_view s);
// True, with the value in `v`, when the whole text is a well-formed integer as read_int defines it
// and lies in the 32-bit range; false (v untouched) otherwise.
bool read_int_exact(std::string_view s, int &v);

// The value of a hexadecimal digit, or -1 when `c` is none.
int hex_digit(char c);

// Blanks skipped; optional sign; digits, ".", digits (each part may be missing); optional exponent
// with at least one digit. The decimal point is always ".".
double read_real(std::string_view s);
bool is_real_text(std::string_view s);

// To the nearest whole number, a half to the even one (the platform's Round): 2.5 gives 2, -3.5
// gives -4. Throws std::out_of_range for NaN, an infinity and a value whose rounding lies outside the
// 64-bit range (from 2^63 on, below -2^63): no number can stand for it.
long long round_half_even(double v);

// Shortest round-trip-free general form with 15 significant digits, "." as decimal point and
// exponent written as E20 / E-5 (FloatToStr of the platform with the decimal point fixed).
std::string float_to_str(double v);
// Fixed notation with `decimals` digits after ".", right-aligned in `width` characters.
std::string format_fixed(double v, int decimals, int width = 0);

// An amount with exactly two decimals, "." as point, no blanks and no grouping. It is rounded half
// away from zero on the double's exact binary value: 0.125 gives 0.13 and -1.125 gives -1.13, while
// 2.675, stored just below the half, gives 2.67. A value that rounds to zero is "0.00", never
// "-0.00". Infinities and NaN are written as printf writes them ("inf", "-nan", ...).
std::string format_two_decimals(double v);
// The same text appended to `out`, without a temporary string.
void append_two_decimals(std::string &out, double v);

}  // namespace kv
