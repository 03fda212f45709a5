#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>

#include "platform/dataset.h"
#include "platform/datetime.h"
#include "platform/numbers.h"
#include "platform/stringlist.h"
#include "platform/text.h"
#include "support/scratch.h"

namespace {

TEST(NumberReadings, Integer) {
  const std::pair<const char *, int> cases[] = {
      {"12", 12},   {" 12", 12},  {"-7", -7},     {"+5", 5},    {"12x", 12},  {"-12x", -12},
      {"-7x", -7},  {"$1F", 31},  {"x10", 16},    {"X10", 16},  {"0x1f", 31}, {"0X10", 16},
      {"1.5", 1},   {"(5)", 0},   {"abc", 0},     {"", 0},      {"12 ", 12},  {"0x", 0},
      {"-", 0},     {"-$10", -16}, {"99999999999", 2147483647},
  };
  for (const auto &[in, v] : cases) EXPECT_EQ(kv::read_int(in), v) << "'" << in << "'";
  EXPECT_TRUE(kv::is_int_text("-12"));
  EXPECT_FALSE(kv::is_int_text("12 "));
  EXPECT_FALSE(kv::is_int_text(""));
}

TEST(NumberReadings, Real) {
  const std::pair<const char *, double> cases[] = {
      {"12.5", 12.5}, {"-0.25", -0.25}, {"1e3", 1000}, {".5", 0.5},  {"5.", 5},
      {"12,5", 12},   {"12.5kg", 12.5}, {"-2x", -2},   {"1e", 1},    {"2,5", 2},
      {"1e2", 100},   {"abc", 0},       {"", 0},       {" 2.5", 2.5}, {"1E-2", 0.01},
      {"+", 0},       {"-.5", -0.5},    {"3,75", 3},   {"+2.5", 2.5}, {"1e-400", 0},
      {"0.1", 0.1},   {"  -7.25e1x", -72.5},
  };
  for (const auto &[in, v] : cases) EXPECT_DOUBLE_EQ(kv::read_real(in), v) << "'" << in << "'";
  EXPECT_EQ(kv::read_real("1e999"), std::numeric_limits<double>::infinity());
  EXPECT_EQ(kv::read_real("-1e999"), -std::numeric_limits<double>::infinity());
  EXPECT_TRUE(kv::is_real_text("5."));
  EXPECT_FALSE(kv::is_real_text("1e"));
}

TEST(NumberFormatting, FloatToStr) {
  const std::pair<double, const char *> cases[] = {
      {2.5, "2.5"}, {1500, "1500"}, {0.1, "0.1"}, {-3, "-3"}, {1e20, "1E20"}, {1e-5, "1E-5"},
      {0.0001, "0.0001"}, {123456.789, "123456.789"},
  };
  for (const auto &[v, s] : cases) EXPECT_EQ(kv::float_to_str(v), s);
  EXPECT_EQ(kv::format_fixed(1500, 2, 15), "        1500.00");
  EXPECT_EQ(kv::format_fixed(1e300, 2).size(), 301u + 3u);
  // What printf's "%*.*f" writes, however long, and its readings of a negative width and precision.
  for (double v : {-std::numeric_limits<double>::max(), 2.675, -0.001, 0.125, 5e-324, -std::nan("")})
    for (int decimals : {0, 2, 17, 400, -1})
      for (int width : {0, 12, -12, 700}) {
        const int n = std::snprintf(nullptr, 0, "%*.*f", width, decimals, v);
        std::string expected(static_cast<std::size_t>(n) + 1, '\0');
        std::snprintf(expected.data(), expected.size(), "%*.*f", width, decimals, v);
        expected.pop_back();
        EXPECT_EQ(kv::format_fixed(v, decimals, width), expected) << v << " " << decimals << " " << width;
      }
}

// Halves go to the even neighbour; a value no 64-bit integer can hold raises rather than wrapping,
// and a field read as an integer passes that on.
TEST(NumberFormatting, RoundHalfEven) {
  constexpr double kTwo63 = 0x1p63, kBelow = 0x1p63 - 1024;  // the largest double below 2^63
  const std::pair<double, long long> cases[] = {
      {2.5, 2}, {3.5, 4}, {-2.5, -2}, {-3.5, -4}, {0.49999999999999994, 0}, {-0.5, 0}, {1.5e9, 1500000000},
      {kBelow, 9223372036854774784LL}, {-kBelow, -9223372036854774784LL},
      {-kTwo63, std::numeric_limits<long long>::min()}, {0x1p51 + 0.5, 2251799813685248LL}, {0x1p51 + 1.5, 2251799813685250LL},  // the largest halves
  };
  for (const auto &[v, r] : cases) EXPECT_EQ(kv::round_half_even(v), r) << v;
  const double inf = std::numeric_limits<double>::infinity();
  for (double v : {kTwo63, -kTwo63 - 2048, 1e300, -1e300, inf, -inf, std::nan("")})
    EXPECT_THROW(kv::round_half_even(v), std::out_of_range) << v;

  kv::TField real("Cantidad", kv::TFieldType::ftFloat, 0);
  real.SetFloat(-kTwo63);
  EXPECT_EQ(real.AsLargeInt(), std::numeric_limits<long long>::min());
  real.SetFloat(kTwo63);
  EXPECT_THROW(real.AsLargeInt(), std::out_of_range);
  EXPECT_THROW(real.AsInteger(), std::out_of_range);
  kv::TField exact("Importe", kv::TFieldType::ftBCD, 0);
  exact.SetString("2.5");
  EXPECT_EQ(exact.AsLargeInt(), 2);
  exact.SetString("1e19");
  EXPECT_THROW(exact.AsLargeInt(), std::out_of_range);
}

TEST(Text, TrimAndCodePoints) {
  EXPECT_EQ(kv::trim("\t a b \r\n"), "a b");
  EXPECT_EQ(kv::cp_length("añob"), 4u);
  EXPECT_EQ(kv::cp_substr("añob", 1, 2), "ño");
  EXPECT_EQ(kv::upper_ascii("ñandú ab"), "ñANDú AB");
  EXPECT_EQ(kv::replace_all("aaa", "a", "aa"), "aaaaaa");
  EXPECT_EQ(kv::replace_all_ci(":ID2 :id", ":id", "7"), "72 7");
}

TEST(Text, AnsiCodePage) {
  EXPECT_EQ(kv::utf8_to_ansi("año €"), "a\xF1o \x80");
  EXPECT_EQ(kv::utf8_to_ansi("a\u4E2Db"), "a?b");
  EXPECT_EQ(kv::ansi_to_utf8("a\xF1o \x80"), "año €");
  // A stray byte becomes "?" and takes nothing after it along.
  const std::pair<const char *, const char *> malformed[] = {
      {"\xC3<x>", "?<x>"}, {"\xE9" "ab", "?ab"}, {"\xF0\x9F<", "??" "<"}, {"\xE2\x82\xACz", "\x80z"},
      {"\xC0\xAF", "??"}, {"a\xC3", "a?"},
  };
  for (const auto &[in, out] : malformed) EXPECT_EQ(kv::utf8_to_ansi(in), out) << in;
}

// Whole texts convert as their characters one by one do in a single-byte code page.
TEST(Text, AnsiCodePageWholeTextsAsCharacterByCharacter) {
  std::string bytes, each;
  for (int b = 0; b < 256; ++b) {
    bytes += static_cast<char>(b);
    each += kv::ansi_to_utf8(std::string(1, static_cast<char>(b)));
  }
  EXPECT_EQ(kv::ansi_to_utf8(bytes), each);
  std::string text;
  each.clear();
  for (char32_t c = 0x20; c < 0x2200; c += 7) {
    std::string one = kv::to_utf8(std::u32string(1, c));
    text += one;
    each += kv::utf8_to_ansi(one);
  }
  EXPECT_EQ(kv::utf8_to_ansi(text), each);
}

// The checks of a double-byte code page; the number that failed.
int cp932_failures() {
  const std::string text = "日本語のテキスト、全角ＡＢＣ and ASCII ~\\";
  const std::string cp932 =
      "\x93\xfa\x96\x7b\x8c\xea\x82\xcc\x83\x65\x83\x4c\x83\x58\x83\x67\x81\x41\x91\x53\x8a\x70\x82\x60"
      "\x82\x61\x82\x62 and ASCII ~\\";
  const std::pair<std::string, std::string> checks[] = {
      {kv::utf8_to_ansi(text), cp932},
      {kv::ansi_to_utf8(cp932), text},
      // A character the code page lacks, and a lead byte that ends the text.
      {kv::utf8_to_ansi("日\U0001F600本"), "\x93\xfa?\x96\x7b"},
      {kv::ansi_to_utf8("\x93\xfa\x93"), "日\uFFFD"},
  };
  int failed = 0;
  for (const auto &[got, want] : checks)
    if (got != want) std::fprintf(stderr, "check %d gave %s\n", ++failed, got.c_str());
  return failed;
}

// A double-byte code page converts whole characters both ways. The code page is read once per
// process, so the checks run in a fresh one.
TEST(Text, DoubleByteCodePageRoundTrip) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ::setenv("KV_ANSI_CODEPAGE", "CP932", 1);
  EXPECT_EXIT(std::exit(cp932_failures()), ::testing::ExitedWithCode(0), "");
  ::unsetenv("KV_ANSI_CODEPAGE");
}

// A file that cannot be read whole (here: too large to hold) raises, and its descriptor is closed.
TEST(Text, ReadFileBytesClosesTheFileWhenItThrows) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer stops the process at an allocation this large";
#endif
  const std::string path = kvtest::make_scratch_dir("read-file-bytes") + "sparse";
  { std::ofstream create(path); }
  ASSERT_EQ(::truncate(path.c_str(), off_t{1} << 43), 0);
  auto open_files = [] {
    int n = 0;
    for (const auto &e : std::filesystem::directory_iterator("/proc/self/fd")) (void)e, ++n;
    return n;
  };
  const int before = open_files();
  EXPECT_ANY_THROW(kv::read_file_bytes(path));
  EXPECT_EQ(open_files(), before);
  std::filesystem::remove(path);
}

TEST(Text, DecodeAndSplitLines) {
  EXPECT_EQ(kv::split_lines("a\r\nb\nc\rd\r\n"), (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_EQ(kv::split_lines("a\n\nb"), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(kv::decode_text_bytes("\xEF\xBB\xBF" "año"), "año");
  EXPECT_EQ(kv::decode_text_bytes(std::string("\xFF\xFE" "a\0\xF1\0", 6)), "añ");
  EXPECT_EQ(kv::decode_text_bytes(std::string("\xFE\xFF\0a\0\xF1", 6)), "añ");
  EXPECT_EQ(kv::decode_text_bytes("\xF1"), "ñ");
}

// Malformed UTF-8 decodes as U+FFFD, one per byte that cannot start a character; overlong forms,
// surrogates and values beyond U+10FFFF included, so an overlong "/" or "," never becomes one.
TEST(Text, MalformedUtf8DecodesAsReplacement) {
  const std::pair<const char *, std::u32string> cases[] = {
      {"a\xC3\xB1", U"a\u00F1"},
      {"\xC0\xAF", U"\uFFFD\uFFFD"},                           // overlong "/"
      {"\xC0\xAC", U"\uFFFD\uFFFD"},                           // overlong ","
      {"\xE0\x80\xA2", U"\uFFFD\uFFFD\uFFFD"},                 // overlong quote
      {"\xED\xA0\x80", U"\uFFFD\uFFFD\uFFFD"},                 // surrogate
      {"\xF4\x90\x80\x80", U"\uFFFD\uFFFD\uFFFD\uFFFD"},       // beyond U+10FFFF
      {"\xF4\x8F\xBF\xBF", U"\U0010FFFF"},
      {"\xE9x", U"\uFFFDx"},
  };
  for (const auto &[in, out] : cases) EXPECT_EQ(kv::to_u32(in), out) << in;
  EXPECT_EQ(kv::decode_text_bytes("\xEF\xBB\xBF" "a\xC0\xAF" "b"), "a\uFFFD\uFFFDb");
}

TEST(Text, Utf8AndAsciiChecksFindTheSequenceWhereverItStands) {
  // Long texts are checked a word at a time: the one sequence that decides must count at any
  // position, in any word and in the bytes after the last whole word.
  const std::pair<std::string, bool> sequences[] = {
      {"\xc3\xb1", true}, {"\xe2\x82\xac", true}, {"\xf0\x9f\x98\x80", true}, {"\xc3", false},
      {"\xc0\xaf", false}, {"\xed\xa0\x80", false}, {"\xff", false}, {"\x80", false},
  };
  for (const auto &[seq, valid] : sequences) {
    for (std::size_t at = 0; at <= 19; ++at) {
      std::string text = std::string(at, 'a') + seq + std::string(19 - at, 'b');
      EXPECT_EQ(kv::is_valid_utf8(text), valid) << at;
      EXPECT_FALSE(kv::is_ascii(text)) << at;
      EXPECT_TRUE(kv::is_ascii(std::string(at, 'a') + std::string(19 - at, 'b'))) << at;
    }
  }
}

TEST(Text, JsonEscape) {
  EXPECT_EQ(kv::json_escape("a\"b\\c\n\x01"), "a\\\"b\\\\c\\n\\u0001");
}

TEST(Text, AtomicWriteReplacesFile) {
  std::string dir = kvtest::make_scratch_dir("atomic");
  ASSERT_TRUE(kv::write_file_atomic(dir + "f.txt", "one"));
  ASSERT_TRUE(kv::write_file_atomic(dir + "f.txt", "two"));
  EXPECT_EQ(kv::read_file_bytes(dir + "f.txt"), "two");
  EXPECT_FALSE(kv::write_file_atomic(dir + "missing/f.txt", "x"));
}

TEST(DateTime, EncodeDecodeFormat) {
  EXPECT_DOUBLE_EQ(kv::encode_date(1899, 12, 30), 0);
  EXPECT_DOUBLE_EQ(kv::encode_date(1900, 1, 1), 2);
  EXPECT_DOUBLE_EQ(kv::encode_date(2021, 8, 5), 44413);
  int y, m, d;
  kv::decode_date(44413, y, m, d);
  EXPECT_EQ(y * 10000 + m * 100 + d, 20210805);
  // Values no date can stand for decode as no date rather than as a wrapped day number.
  for (double v : {1e300, -1e300, std::numeric_limits<double>::infinity(), std::nan("")}) {
    int h = 1, n = 1, s = 1, ms = 1;
    kv::decode_date(v, y, m, d);
    kv::decode_time(v, h, n, s, ms);
    EXPECT_EQ(y + m + d + h + n + s + ms, 0) << v;
  }
  kv::TDateTime t = kv::encode_date(2023, 1, 19) + kv::encode_time(20, 6, 3, 45);
  EXPECT_EQ(kv::format_datetime("dd/MM/yyyy - hh:nn:ss", t), "19/01/2023 - 20:06:03");
  EXPECT_EQ(kv::format_datetime("yyyyMMdd", t), "20230119");
  EXPECT_EQ(kv::format_datetime("hh:mm:ss", t), "20:06:03");
  EXPECT_EQ(kv::format_datetime("hh:mm:ss:zz", kv::encode_time(9, 7, 3, 5)), "09:07:03:05");
  EXPECT_EQ(kv::format_datetime("hh:mm:ss:zz", kv::encode_time(9, 7, 3, 123)), "09:07:03:123");
}

TEST(DateTime, ShortDateParsing) {
  kv::FormatSettings saved = kv::format_settings();
  kv::format_settings().ShortDateFormat = "dd/MM/yyyy";
  EXPECT_EQ(kv::try_str_to_date("05/03/2021"), kv::encode_date(2021, 3, 5));
  EXPECT_FALSE(kv::try_str_to_date("30/02/2021"));
  EXPECT_FALSE(kv::try_str_to_date("//2021"));
  EXPECT_FALSE(kv::try_str_to_date("aa/bb/cccc"));
  kv::format_settings().ShortDateFormat = "M/d/yyyy";
  EXPECT_EQ(kv::try_str_to_date("05/03/2021"), kv::encode_date(2021, 5, 3));
  kv::format_settings() = saved;
  EXPECT_THROW(kv::str_to_date("x"), std::invalid_argument);
}

TEST(StringList, TextAndValues) {
  kv::TStringList l;
  l.Add("{");
  l.Add("DBALIAS=config");
  EXPECT_EQ(l.Text(), "{\r\nDBALIAS=config\r\n");
  EXPECT_EQ(l.Value("dbalias"), "config");
  EXPECT_EQ(l.Value("missing"), "");
  EXPECT_THROW(l[5], std::out_of_range);
}

}  // namespace
