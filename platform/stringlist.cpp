/*
 * Bounds-checks TStringList indexing and builds its text forms: Text joins the lines with CR LF,
 * SetText and LoadFromFile replace them through split_lines and read_text_lines, and Value and
 * IndexOf search them ignoring ASCII case.
 */
#include "platform/stringlist.h"

#include <stdexcept>

#include "platform/text.h"

namespace kv {

static void check(int index, std::size_t size) {
  if (index < 0 || static_cast<std::size_t>(index) >= size)
    throw std::out_of_range("List index out of bounds (" + std::to_string(index) + ")");
}

std::string &TStringList::operator[](int index) {
  check(index, lines_.size());
  return lines_[index];
}

const std::string &TStringList::operator[](int index) const {
  check(index, lines_.size());
  return lines_[index];
}

std::string TStringList::Text() const {
  // Sizes the result first, each line plus two bytes for CR LF: lines "a" and "bc" give 7 bytes,
  // "a\r\nbc\r\n".
  std::size_t n = 0;
  for (const auto &l : lines_) n += l.size() + 2;
  std::string out;
  out.reserve(n);
  for (const auto &l : lines_) {
    out += l;
    out += "\r\n";
  }
  return out;
}

void TStringList::SetText(std::string_view text) { lines_ = split_lines(text); }

std::string TStringList::Value(std::string_view name) const {
  for (const auto &l : lines_) {
    // Only the first "=" splits name from value, so "k=a=b" yields "a=b"; lines without "=" never
    // match.
    std::size_t eq = l.find('=');
    if (eq != std::string::npos && iequals_ascii(std::string_view(l).substr(0, eq), name))
      return l.substr(eq + 1);
  }
  return {};
}

int TStringList::IndexOf(std::string_view line) const {
  for (std::size_t i = 0; i < lines_.size(); ++i)
    if (iequals_ascii(lines_[i], line)) return static_cast<int>(i);
  return -1;
}

// When read_text_lines throws, the assignment never runs and the old lines stay.
void TStringList::LoadFromFile(const std::string &path) { lines_ = read_text_lines(path); }

}  // namespace kv
