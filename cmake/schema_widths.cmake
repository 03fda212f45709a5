# Writes a header holding the width of every varchar column of db/schema.sql, so that the programs
# refuse a value longer than its column from the one table definition the databases are made from.
# Run at configure time; the schema is a configure dependency, so a change to it regenerates.
function(kv_schema_widths schema out)
  file(READ ${schema} sql)
  string(REGEX REPLACE "--[^\n]*" "" sql "${sql}")
  string(REGEX MATCHALL "CREATE TABLE [A-Za-z0-9_]+ *\\([^;]*\\);" tables "${sql}")
  set(rows "")
  foreach(t IN LISTS tables)
    string(REGEX REPLACE "^CREATE TABLE ([A-Za-z0-9_]+).*" "\\1" table "${t}")
    string(REGEX MATCHALL "[A-Za-z_][A-Za-z0-9_]*[ \t]+varchar\\([0-9]+\\)" cols "${t}")
    foreach(c IN LISTS cols)
      string(REGEX REPLACE "^([A-Za-z0-9_]+)[ \t]+varchar\\(([0-9]+)\\)$" "\\1;\\2" pair "${c}")
      list(GET pair 0 column)
      list(GET pair 1 width)
      string(APPEND rows "    {\"${table}\", \"${column}\", ${width}},\n")
    endforeach()
  endforeach()
  if(rows STREQUAL "")
    message(FATAL_ERROR "${schema} holds no varchar column")
  endif()
  set(text "// Generated from db/schema.sql at configure time: do not edit.
#pragma once

#include <cstddef>
#include <string_view>

namespace kv::schema {

struct TextColumn {
  std::string_view table;
  std::string_view column;
  std::size_t width;  // characters
};

inline constexpr TextColumn kTextColumns[] = {
${rows}};

constexpr bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The width in characters of a text column (names compare as SQL does, without regard to case);
// 0 when the schema gives the column no width.
constexpr std::size_t text_width(std::string_view table, std::string_view column) {
  for (const TextColumn &c : kTextColumns)
    if (same_name(c.table, table) && same_name(c.column, column)) return c.width;
  return 0;
}

}  // namespace kv::schema
")
  if(EXISTS ${out})
    file(READ ${out} old)
  endif()
  if(NOT old STREQUAL text)
    file(WRITE ${out} "${text}")
  endif()
endfunction()
