# Writes a header holding the width of every text column of db/schema.sql, so that the programs
# refuse a value longer than its column from the one table definition the databases are made from.
# Run at configure time; the schema is a configure dependency, so a change to it regenerates.
#
# Every text column of every table must have a width the generator reads: VARCHAR(N), CHARACTER
# VARYING(N), CHAR VARYING(N), CHAR(N) or CHARACTER(N), in any case, with blanks anywhere between
# the words and the parentheses. A text column without one (TEXT, a VARCHAR without its width, a
# type the generator does not know such as NVARCHAR(N)) stops the configure step: the programs'
# length checks would otherwise lose that column without a word. A text type is what SQLite takes
# for one: a type whose name holds CHAR, CLOB or TEXT.

# `word` as a regular expression that matches it in any case (CMake's have no such flag).
function(_kv_any_case word out)
  string(TOLOWER "${word}" lower)
  string(TOUPPER "${word}" upper)
  string(LENGTH "${word}" n)
  set(re "")
  math(EXPR last "${n} - 1")
  foreach(i RANGE ${last})
    string(SUBSTRING "${lower}" ${i} 1 l)
    string(SUBSTRING "${upper}" ${i} 1 u)
    if(l STREQUAL u)
      string(APPEND re "${l}")
    else()
      string(APPEND re "[${u}${l}]")
    endif()
  endforeach()
  set(${out} "${re}" PARENT_SCOPE)
endfunction()

function(kv_schema_widths schema out)
  file(READ ${schema} sql)
  string(REGEX REPLACE "--[^\n]*" "" sql "${sql}")
  # Brackets would keep CMake's list from splitting at the semicolons between statements.
  string(REPLACE "[" "%<" sql "${sql}")
  string(REPLACE "]" "%>" sql "${sql}")
  _kv_any_case(create CREATE)
  _kv_any_case(table TABLE)
  _kv_any_case(if IF)
  _kv_any_case(not NOT)
  _kv_any_case(exists EXISTS)
  set(ws "[ \t\r\n]")
  set(name "[A-Za-z_][A-Za-z0-9_]*")
  set(rows "")
  # The statements, split at their semicolons.
  foreach(statement IN LISTS sql)
    if(NOT statement MATCHES "^${ws}*${CREATE}${ws}+([A-Za-z]+${ws}+)*${TABLE}${ws}")
      continue()
    endif()
    set(if_not_exists "${IF}${ws}+${NOT}${ws}+${EXISTS}${ws}+")
    if(NOT statement MATCHES "^${ws}*${CREATE}${ws}+${TABLE}${ws}+(${if_not_exists})?(${name})${ws}*\\((.*)\\)${ws}*$")
      string(STRIP "${statement}" statement)
      message(FATAL_ERROR "${schema}: this table definition cannot be read for its column widths: ${statement}")
    endif()
    set(table "${CMAKE_MATCH_2}")
    set(body "${CMAKE_MATCH_3}")
    # The commas inside parentheses (numeric(18,2), PRIMARY KEY (a, b)) are not between columns:
    # the innermost parentheses are masked, with their commas, until none are left.
    while(body MATCHES "[()]")
      set(before "${body}")
      string(REGEX REPLACE "\\(([^(),]*),([^()]*)\\)" "(\\1%.\\2)" body "${body}")
      if(body STREQUAL before)
        string(REGEX REPLACE "\\(([^()]*)\\)" "%{\\1%}" body "${body}")
        if(body STREQUAL before)
          message(FATAL_ERROR "${schema}: the parentheses of table ${table} do not match")
        endif()
      endif()
    endwhile()
    string(REPLACE "," ";" items "${body}")
    foreach(item IN LISTS items)
      string(REPLACE "%{" "(" item "${item}")
      string(REPLACE "%}" ")" item "${item}")
      string(REPLACE "%." "," item "${item}")
      string(REPLACE "%<" "[" item "${item}")
      string(REPLACE "%>" "]" item "${item}")
      string(REGEX REPLACE "${ws}+" " " item "${item}")
      string(STRIP "${item}" item)
      string(TOLOWER "${item}" lower)
      if(lower MATCHES "^(constraint|primary key|unique|check|foreign key|exclude)[ (]")
        continue()  # a constraint of the table, not a column
      endif()
      if(NOT item MATCHES "^(${name}) (.*)$")
        message(FATAL_ERROR "${schema}: a column of table ${table} cannot be read: ${item}")
      endif()
      set(column "${CMAKE_MATCH_1}")
      string(TOLOWER "${CMAKE_MATCH_2}" type)
      string(REGEX REPLACE " ?\\( ?" "(" type "${type}")
      string(REPLACE " )" ")" type "${type}")
      # The type's name and size: what comes before the column's constraints.
      string(REGEX REPLACE " (not|null|primary|unique|check|default|references|constraint|collate|generated)([ (].*|$)"
             "" type "${type}")
      if(type MATCHES "^(varchar|character varying|char varying|character|char)\\(0*([1-9][0-9]*)\\)$")
        string(APPEND rows "    {\"${table}\", \"${column}\", ${CMAKE_MATCH_2}},\n")
      elseif(type MATCHES "^[^(]*(char|clob|text)")
        message(FATAL_ERROR "${schema}: the text column ${table}.${column} is of type ${type}, which gives the "
                            "build no width it can read; write it as varchar(N)")
      endif()
    endforeach()
  endforeach()
  if(rows STREQUAL "")
    message(FATAL_ERROR "${schema} holds no text column with a width")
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

// The width in characters of a text column (names compare as SQL does, without regard to case).
// Every text column of the schema has one, or the configure step fails; a name that is no text
// column of the schema fails the build where it is asked for.
consteval std::size_t text_width(std::string_view table, std::string_view column) {
  for (const TextColumn &c : kTextColumns)
    if (same_name(c.table, table) && same_name(c.column, column)) return c.width;
  throw \"not a text column of db/schema.sql\";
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
