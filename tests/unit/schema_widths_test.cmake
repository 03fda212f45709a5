# The column-width generator reads every spelling of a sized text column that the two engines
# take, and stops the configure step on a text column whose width it cannot read.
#   cmake -DKV_SOURCE_DIR=<tree> -DWORK=<folder> -DMODE=spellings|refusals -P schema_widths_test.cmake
include(${KV_SOURCE_DIR}/cmake/schema_widths.cmake)

# One run of the generator on one schema, as the configure step runs it.
if(DEFINED SCHEMA)
  kv_schema_widths(${SCHEMA} ${WORK}/refused.h)
  return()
endif()

file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})

if(MODE STREQUAL "spellings")
  file(WRITE ${WORK}/schema.sql "-- a comment; with (a parenthesis and varchar(9)
create table Mayusculas (
  id INTEGER PRIMARY KEY,
  a VARCHAR(30) NOT NULL,
  b Character  Varying ( 12 ),
  c char(3),
  d CHARACTER(7) DEFAULT 'x',
  e varchar (5),
  f numeric(18, 2),
  g CHAR VARYING(4) check (g <> 'text'),
  CONSTRAINT u UNIQUE (a, b),
  CHECK (c <> 'clob')
);
CREATE INDEX Mayusculas_a ON Mayusculas (a, b);
CREATE TABLE IF NOT EXISTS Otra (x varchar(
  40
), y double precision);
")
  kv_schema_widths(${WORK}/schema.sql ${WORK}/widths.h)
  file(STRINGS ${WORK}/widths.h rows REGEX "^    {\"")
  string(REPLACE ";" "\n" rows "${rows}")
  set(expected [[
    {"Mayusculas", "a", 30},
    {"Mayusculas", "b", 12},
    {"Mayusculas", "c", 3},
    {"Mayusculas", "d", 7},
    {"Mayusculas", "e", 5},
    {"Mayusculas", "g", 4},
    {"Otra", "x", 40},]])
  if(NOT rows STREQUAL expected)
    message(FATAL_ERROR "the widths read:\n${rows}\nexpected:\n${expected}")
  endif()

elseif(MODE STREQUAL "refusals")
  # Each schema, and what the refusal names.
  set(cases
    "CREATE TABLE T (id integer, nota text)|T.nota is of type text"
    "CREATE TABLE T (id integer, nota VARCHAR NOT NULL)|T.nota is of type varchar,"
    "CREATE TABLE T (a varchar(3), nota character varying)|T.nota is of type character varying,"
    "CREATE TABLE T (nota NVARCHAR(30))|T.nota is of type nvarchar(30),"
    "CREATE TABLE T (nota varchar(0))|T.nota is of type varchar(0),"
    "CREATE TABLE T (notas VarChar(9)[] NOT NULL)|T.notas is of type varchar(9)[],"
    "CREATE TEMP TABLE T (nota varchar(3))|this table definition cannot be read"
  )
  foreach(c IN LISTS cases)
    string(REPLACE "|" ";" c "${c}")
    list(GET c 0 sql)
    list(GET c 1 named)
    file(WRITE ${WORK}/schema.sql "CREATE TABLE Buena (x varchar(5));\n${sql};\n")
    execute_process(COMMAND ${CMAKE_COMMAND} -DKV_SOURCE_DIR=${KV_SOURCE_DIR} -DWORK=${WORK}
                            -DSCHEMA=${WORK}/schema.sql -P ${CMAKE_CURRENT_LIST_FILE}
                    RESULT_VARIABLE rc ERROR_VARIABLE err)
    string(REGEX REPLACE "[ \t\r\n]+" " " err "${err}")  # CMake wraps its messages' lines
    string(FIND "${err}" "${named}" at)
    if(rc EQUAL 0 OR at EQUAL -1 OR EXISTS ${WORK}/refused.h)
      message(FATAL_ERROR "${sql}: exit ${rc}, expected a refusal naming \"${named}\":\n${err}")
    endif()
  endforeach()

else()
  message(FATAL_ERROR "MODE is spellings or refusals")
endif()
