#include "platform/text.h"

#include <fcntl.h>
#include <iconv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "platform/settings.h"

namespace kv {

std::u32string to_u32(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  std::size_t i = 0, n = s.size();
  while (i < n) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    char32_t cp;
    int extra;
    if (c < 0x80) { out.push_back(c); ++i; continue; }
    if ((c & 0xE0) == 0xC0) { cp = c & 0x1F; extra = 1; }
    else if ((c & 0xF0) == 0xE0) { cp = c & 0x0F; extra = 2; }
    else if ((c & 0xF8) == 0xF0) { cp = c & 0x07; extra = 3; }
    else { out.push_back(0xFFFD); ++i; continue; }
    bool ok = true;
    for (int k = 1; ok && k <= extra; ++k) {
      if (i + k >= n) { ok = false; break; }
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) { ok = false; break; }
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Overlong forms, surrogates and values beyond U+10FFFF are malformed too: an overlong "/" or
    // "," must not turn into the character it imitates.
    if (ok && ((extra == 1 && cp < 0x80) || (extra == 2 && cp < 0x800) || (extra == 3 && cp < 0x10000) ||
               cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)))
      ok = false;
    if (!ok) { out.push_back(0xFFFD); ++i; continue; }
    out.push_back(cp);
    i += extra + 1;
  }
  return out;
}

namespace {

// The position of the first byte from `i` on that may not be ASCII, found eight bytes at a time (a
// byte of 0x80 or more sets its high bit in the word): texts are mostly ASCII, and byte by byte
// the test costs as much as making the text.
std::size_t skip_ascii_words(const unsigned char *p, std::size_t n, std::size_t i) {
  for (; n - i >= 8; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, p + i, sizeof w);
    if (w & 0x8080808080808080ULL) break;
  }
  return i;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  const auto *p = reinterpret_cast<const unsigned char *>(bytes.data());
  std::size_t n = bytes.size(), i = 0;
  while (i < n) {
    i = skip_ascii_words(p, n, i);
    if (i == n) break;
    unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    int len;
    char32_t cp;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + len > n) return false;
    for (int k = 1; k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    if ((len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += len;
  }
  return true;
}

bool is_ascii(std::string_view bytes) {
  const auto *p = reinterpret_cast<const unsigned char *>(bytes.data());
  for (std::size_t i = skip_ascii_words(p, bytes.size(), 0); i < bytes.size(); ++i)
    if (p[i] >= 0x80) return false;
  return true;
}

void append_utf8(std::string &out, char32_t c) {
  if (c < 0x80) out.push_back(static_cast<char>(c));
  else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::string to_utf8(std::u32string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t c : s) append_utf8(out, c);
  return out;
}

static bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

std::size_t cp_length(std::string_view s) {
  std::size_t n = 0;
  for (char c : s)
    if (!is_continuation(c)) ++n;
  return n;
}

// Byte offset of code point `pos`, or s.size() when beyond the end.
static std::size_t byte_offset(std::string_view s, std::size_t pos) {
  std::size_t i = 0, seen = 0;
  while (i < s.size()) {
    if (!is_continuation(s[i])) {
      if (seen == pos) return i;
      ++seen;
    }
    ++i;
  }
  return s.size();
}

std::string cp_substr(std::string_view s, std::size_t pos, std::size_t count) {
  std::size_t b = byte_offset(s, pos);
  if (b >= s.size()) return {};
  std::string_view rest = s.substr(b);
  if (count == std::string::npos) return std::string(rest);
  return std::string(rest.substr(0, byte_offset(rest, count)));
}

std::string cp_left(std::string_view s, std::size_t count) { return cp_substr(s, 0, count); }

static bool is_trimmed(char c) { return static_cast<unsigned char>(c) <= 0x20; }

std::string trim_left(std::string_view s) {
  std::size_t b = 0;
  while (b < s.size() && is_trimmed(s[b])) ++b;
  return std::string(s.substr(b));
}

std::string trim_right(std::string_view s) {
  std::size_t e = s.size();
  while (e > 0 && is_trimmed(s[e - 1])) --e;
  return std::string(s.substr(0, e));
}

std::string trim(std::string_view s) {
  std::size_t b = 0, e = s.size();
  while (b < e && is_trimmed(s[b])) ++b;
  while (e > b && is_trimmed(s[e - 1])) --e;
  return std::string(s.substr(b, e - b));
}

std::string upper_ascii(std::string_view s) {
  std::string r(s);
  for (char &c : r)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return r;
}

std::string lower_ascii(std::string_view s) {
  std::string r(s);
  for (char &c : r)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return r;
}

static char up(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }

bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (up(a[i]) != up(b[i])) return false;
  return true;
}

std::size_t ifind_ascii(std::string_view hay, std::string_view needle, std::size_t from) {
  if (needle.empty()) return from <= hay.size() ? from : std::string::npos;
  if (hay.size() < needle.size()) return std::string::npos;
  for (std::size_t i = from; i + needle.size() <= hay.size(); ++i) {
    std::size_t k = 0;
    while (k < needle.size() && up(hay[i + k]) == up(needle[k])) ++k;
    if (k == needle.size()) return i;
  }
  return std::string::npos;
}

std::string replace_all(std::string_view s, std::string_view from, std::string_view to) {
  if (from.empty()) return std::string(s);
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (true) {
    std::size_t p = s.find(from, i);
    if (p == std::string_view::npos) break;
    out.append(s.substr(i, p - i));
    out.append(to);
    i = p + from.size();
  }
  out.append(s.substr(i));
  return out;
}

std::string replace_all_ci(std::string_view s, std::string_view from, std::string_view to) {
  if (from.empty()) return std::string(s);
  std::string out;
  std::size_t i = 0;
  while (true) {
    std::size_t p = ifind_ascii(s, from, i);
    if (p == std::string::npos) break;
    out.append(s.substr(i, p - i));
    out.append(to);
    i = p + from.size();
  }
  out.append(s.substr(i));
  return out;
}

const std::string &ansi_codepage() {
  static const std::string cp = [] {
    return setting(Setting::AnsiCodepage);
  }();
  return cp;
}

namespace {

// The bytes iconv skips where it stops at `p`: one whole character when `p` starts a well-formed
// UTF-8 character (one the target lacks), else the one byte, so that a stray byte never takes the
// characters after it along.
std::size_t utf8_skip(std::string_view p) {
  unsigned char c = static_cast<unsigned char>(p[0]);
  std::size_t len = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 1;
  if (len > p.size()) return 1;
  // A malformed sequence decodes as one U+FFFD per byte, a well-formed one as one code point.
  return to_u32(p.substr(0, len)).size() == 1 ? len : 1;
}

// Converts the text as a whole: a code page whose characters take two bytes (CP932) or that keeps a
// state between characters can only be read that way. Where iconv stops (malformed input, or a
// character the target lacks) `replacement` stands for what is skipped and the rest still converts.
std::string iconv_text(std::string_view in, const std::string &to, const std::string &from, bool from_utf8) {
  iconv_t cd = iconv_open(to.c_str(), from.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::string(in);
  const std::unique_ptr<void, int (*)(iconv_t)> close_cd(cd, iconv_close);
  const std::string_view replacement = from_utf8 ? std::string_view("?") : std::string_view("\xEF\xBF\xBD");
  std::string out;
  out.reserve(in.size() + 8);
  char *src = const_cast<char *>(in.data());
  std::size_t left = in.size();
  char buf[4096];
  for (bool flushed = false; !flushed;) {
    char *dst = buf;
    std::size_t room = sizeof buf;
    // With the input used up, one more call writes what a stateful code page needs to end in its
    // initial state.
    flushed = left == 0;
    std::size_t rc = flushed ? iconv(cd, nullptr, nullptr, &dst, &room) : iconv(cd, &src, &left, &dst, &room);
    const int err = errno;
    out.append(buf, static_cast<std::size_t>(dst - buf));
    if (rc != static_cast<std::size_t>(-1) || err == E2BIG || flushed) continue;
    out.append(replacement);
    const std::size_t skip = from_utf8 ? utf8_skip(std::string_view(src, left)) : 1;
    src += skip;
    left -= skip;
  }
  return out;
}

}  // namespace

std::string utf8_to_ansi(std::string_view s) {
  if (is_ascii(s)) return std::string(s);
  return iconv_text(s, ansi_codepage(), "UTF-8", true);
}

std::string ansi_to_utf8(std::string_view bytes) {
  if (is_ascii(bytes)) return std::string(bytes);
  return iconv_text(bytes, "UTF-8", ansi_codepage(), false);
}

static std::string utf16_to_utf8(std::string_view b, bool little) {
  std::string out;
  std::size_t i = 0;
  while (i + 1 < b.size()) {
    unsigned lo = static_cast<unsigned char>(b[i]), hi = static_cast<unsigned char>(b[i + 1]);
    char32_t u = little ? (hi << 8 | lo) : (lo << 8 | hi);
    i += 2;
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < b.size()) {
      unsigned lo2 = static_cast<unsigned char>(b[i]), hi2 = static_cast<unsigned char>(b[i + 1]);
      char32_t u2 = little ? (hi2 << 8 | lo2) : (lo2 << 8 | hi2);
      if (u2 >= 0xDC00 && u2 <= 0xDFFF) {
        u = 0x10000 + ((u - 0xD800) << 10) + (u2 - 0xDC00);
        i += 2;
      } else {
        u = 0xFFFD;
      }
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      u = 0xFFFD;
    }
    append_utf8(out, u);
  }
  return out;
}

std::string decode_text_bytes(std::string_view b) {
  if (b.size() >= 3 && b.substr(0, 3) == "\xEF\xBB\xBF") {
    std::string s(b.substr(3));
    return to_utf8(to_u32(s));  // malformed bytes become U+FFFD
  }
  if (b.size() >= 2 && b.substr(0, 2) == "\xFF\xFE") return utf16_to_utf8(b.substr(2), true);
  if (b.size() >= 2 && b.substr(0, 2) == "\xFE\xFF") return utf16_to_utf8(b.substr(2), false);
  return ansi_to_utf8(b);
}

std::vector<std::string> split_lines(std::string_view t) {
  std::vector<std::string> lines;
  std::size_t start = 0, i = 0;
  while (i < t.size()) {
    char c = t[i];
    if (c == '\r' || c == '\n') {
      lines.emplace_back(t.substr(start, i - start));
      if (c == '\r' && i + 1 < t.size() && t[i + 1] == '\n') ++i;
      ++i;
      start = i;
    } else {
      ++i;
    }
  }
  if (start < t.size()) lines.emplace_back(t.substr(start));
  return lines;
}

std::string read_file_bytes(const std::string &path) {
  // Plain reads rather than a file stream: a stream's locale set-up costs more than reading a
  // small file, and most requests read nothing else.
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) throw std::runtime_error("Cannot open file \"" + path + "\"");
  std::string out;
  struct stat st {};
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  if (read_to_end(fd.get(), &out) != 0) throw std::runtime_error("Cannot read file \"" + path + "\"");
  return out;
}

std::vector<std::string> read_text_lines(const std::string &path) {
  return split_lines(decode_text_bytes(read_file_bytes(path)));
}

std::optional<std::string> read_file_if_present(const std::string &path) {
  // O_NONBLOCK: a fifo at the name must not hang the process; it is refused below.
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  const auto fail = [&path](const char *reason) {
    return std::runtime_error("cannot read \"" + path + "\": " + reason);
  };
  if (fd.get() < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    throw fail(std::strerror(errno));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throw fail(std::strerror(errno));
  if (S_ISDIR(st.st_mode)) throw fail("it is a folder");
  if (!S_ISREG(st.st_mode)) throw fail("not a regular file");
  std::string out;
  out.reserve(static_cast<std::size_t>(st.st_size));
  if (int err = read_to_end(fd.get(), &out); err != 0) throw fail(std::strerror(err));
  return out;
}

std::string json_escape(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 8);
  for (char ch : s) {
    unsigned char c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out.push_back(ch);
        }
    }
  }
  return out;
}

}  // namespace kv
