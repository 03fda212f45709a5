// Text in memory is UTF-8; where the system counts characters it counts code points.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fileio.h"

namespace kv {

// Code points of a UTF-8 text; malformed bytes decode as U+FFFD.
std::u32string to_u32(std::string_view s);
std::string to_utf8(std::u32string_view s);
void append_utf8(std::string &out, char32_t c);

// True when `bytes` is well-formed UTF-8 (no overlong forms, no surrogates, at most U+10FFFF).
bool is_valid_utf8(std::string_view bytes);
// True when every byte is below 0x80.
bool is_ascii(std::string_view bytes);

// Number of code points.
std::size_t cp_length(std::string_view s);
// `count` code points from code point `pos` (0-based); clipped to the text.
std::string cp_substr(std::string_view s, std::size_t pos, std::size_t count = std::string::npos);
// The first `count` code points.
std::string cp_left(std::string_view s, std::size_t count);

// Removes every leading and trailing character whose code is U+0020 or below.
std::string trim(std::string_view s);
std::string trim_left(std::string_view s);
std::string trim_right(std::string_view s);

// Upper-/lower-casing of the ASCII letters only.
std::string upper_ascii(std::string_view s);
std::string lower_ascii(std::string_view s);
bool iequals_ascii(std::string_view a, std::string_view b);
// Position of `needle` in `hay` ignoring ASCII case, or npos.
std::size_t ifind_ascii(std::string_view hay, std::string_view needle, std::size_t from = 0);

// Replaces every occurrence, left to right, without overlap; the inserted text is not searched again.
std::string replace_all(std::string_view s, std::string_view from, std::string_view to);
// As replace_all, matching `from` ignoring ASCII case.
std::string replace_all_ci(std::string_view s, std::string_view from, std::string_view to);

// The process-wide ANSI code page: Windows-1252 unless KV_ANSI_CODEPAGE names another iconv code page.
const std::string &ansi_codepage();
// UTF-8 to the ANSI code page; characters the code page lacks, and each byte of malformed UTF-8,
// become '?'.
std::string utf8_to_ansi(std::string_view s);
// ANSI code page bytes to UTF-8; a byte that starts no character of the code page becomes U+FFFD.
std::string ansi_to_utf8(std::string_view bytes);

// Decodes the bytes of a text file: a UTF-8 or UTF-16 (LE/BE) byte-order mark selects that encoding,
// otherwise the bytes are read in the ANSI code page. Result is UTF-8 without the mark.
std::string decode_text_bytes(std::string_view bytes);
// Splits a text at CR LF, LF or CR. A final line break does not add an empty line.
std::vector<std::string> split_lines(std::string_view text);

// Reads a whole file as bytes; throws std::runtime_error when it cannot be read.
std::string read_file_bytes(const std::string &path);
// Reads a file as a list of lines (decode_text_bytes + split_lines); throws when it cannot be read.
std::vector<std::string> read_text_lines(const std::string &path);
// Reads a whole file as bytes when there is one. Nothing when there is none: no such name, or a
// folder on its way missing. Throws std::runtime_error, its message naming the file and the reason,
// when something is there that cannot be read: no permission, a folder or another kind of file that
// is not a regular one (never waited on), an I/O error.
std::optional<std::string> read_file_if_present(const std::string &path);
// Files are written whole by write_file_atomic (platform/fileio.h).

// JSON string escaping (quote, backslash, control characters), without the surrounding quotes.
std::string json_escape(std::string_view s);

}  // namespace kv
