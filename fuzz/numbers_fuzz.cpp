// The lenient number readings and the number formats.
#include <cmath>
#include <string>

#include "fuzz/fuzz_util.h"
#include "platform/numbers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  // The first byte only picks the format parameters and is not part of the text.
  const unsigned sel = data[0];
  std::string_view s = kv_fuzz::as_view(data + 1, size - 1);

  int i = kv::read_int(s);
  bool int_text = kv::is_int_text(s);
  double r = kv::read_real(s);
  bool real_text = kv::is_real_text(s);
  (void)int_text;
  (void)real_text;
  // Only a text that is_int_text accepts must read back to the same integer from its own decimal
  // text.
  if (int_text) kv_fuzz::check(kv::read_int(std::to_string(i)) == i, "read_int of its own text");

  // For the format_fixed calls below, sel % 20 gives 0..19 and sel / 20 gives 0..12.
  std::string f = kv::float_to_str(r);
  if (std::isfinite(r)) {
    // Only a finite value is checked: its text must read as a real or be in exponent form.
    kv_fuzz::check(kv::is_real_text(f) || f.find('E') != std::string::npos, "float_to_str not readable");
  }
  (void)kv::format_fixed(r, static_cast<int>(sel % 20), static_cast<int>(sel / 20));
  (void)kv::format_fixed(static_cast<double>(i), static_cast<int>(sel % 5), 15);
  return 0;
}
