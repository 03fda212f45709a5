// One line on standard error for a failure that the program swallows or turns into an error answer.
// The web server copies a CGI program's standard error into its own error log, so this is where an
// operator finds why a request answered an error. Answers and the request log never change for it.
#pragma once
#include <exception>
#include <string>
#include <string_view>

namespace kv {

// "<program>: <action>: <reason>[; statement: <sql>]" as one write, so lines of concurrent
// processes never mix. Line breaks and NUL bytes in the parts are written as spaces.
void report_failure(std::string_view action, std::string_view reason, std::string_view statement = {});

// The same for an exception: a database error adds where it failed (data source, database file)
// and its statement, both kept out of what(), since status-500 pages are public:
// "<program>: <action>: <reason>; <source>; statement: <sql>".
void report_failure(std::string_view action, const std::exception &e);

// The reason part of that line: what(), and where a database error failed.
std::string failure_reason(const std::exception &e);
// For use inside a catch (...) block: failure_reason of the exception being handled, whatever its
// type ("unknown failure" for one that is no std::exception).
std::string current_failure_reason();

// For use inside a catch (...) block: reports the exception being handled, whatever its type.
void report_current_failure(std::string_view action);

}  // namespace kv
