// Cutting a line of the entry file into its fields in one pass.
//
// The fields are exactly those that Funciones::saco_campo gives with the comma as delimiter and no
// trimming (a double quote protects commas and is removed, a vertical bar always cuts, blanks stay,
// a field beyond the end is empty). One walk serves every field of the line, so a line costs its
// length whatever the number of fields read from it.
#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace Unit1 {

class TCampos {
 public:
  // Cuts `line` into its first `max_fields` fields (the rest of the line is not looked at).
  void corto(std::string_view line, std::size_t max_fields);
  // Field `i`, 1 for the first; empty beyond the last field.
  const std::string &campo(std::size_t i) const;
  std::size_t Count() const { return count_; }

 private:
  std::vector<std::string> fields_;  // reused from line to line
  std::size_t count_ = 0;
  std::string normal_;               // a line with malformed UTF-8, normalised as saco_campo reads it
  static const std::string empty_;
};

}  // namespace Unit1
