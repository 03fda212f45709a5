#include "tesavorin/campos.h"

#include "platform/text.h"

namespace Unit1 {

const std::string TCampos::empty_;

void TCampos::corto(std::string_view line, std::size_t max_fields) {
  count_ = 0;
  if (max_fields == 0) return;
  // saco_campo reads its line as code points, where malformed bytes become U+FFFD; do the same so
  // that both give the same fields. Well-formed UTF-8 is walked byte by byte: the three characters
  // that matter are ASCII and never part of a multi-byte sequence.
  if (!kv::is_valid_utf8(line)) {
    normal_ = kv::to_utf8(kv::to_u32(line));
    line = normal_;
  }
  if (fields_.size() < max_fields) fields_.resize(max_fields);
  std::string *cur = &fields_[0];
  cur->clear();
  count_ = 1;
  bool quoted = false;
  const char *p = line.data();
  const char *end = p + line.size();
  while (p < end) {
    // The run of ordinary characters up to the next quote, comma or bar goes in at once.
    const char *q = p;
    while (q < end && *q != '"' && *q != ',' && *q != '|') ++q;
    cur->append(p, q);
    if (q == end) break;
    char c = *q;
    p = q + 1;
    if (c == '"') {
      quoted = !quoted;
    } else if (c == '|' || !quoted) {
      if (count_ == max_fields) return;
      cur = &fields_[count_++];
      cur->clear();
    } else {
      cur->push_back(c);  // a comma inside quotes
    }
  }
}

const std::string &TCampos::campo(std::size_t i) const {
  if (i < 1 || i > count_) return empty_;
  return fields_[i - 1];
}

}  // namespace Unit1
