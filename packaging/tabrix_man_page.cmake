# Writes tabrix's manual page from the program's own --help, so that the page lists
# exactly the flags the program has.
#   cmake -DTABRIX=<program> -DOUT=<file> [-DEMULATOR=<program>] -P tabrix_man_page.cmake
# (EMULATOR runs a cross-built tabrix; empty in a native build)
# The help looks like
#   tabrix (v0.1.0) is a utility for ...
#
#   Usage:
#     tabrix <database> [flags]
#
#   Flags:
#     -H, --host string   server host (default localhost)
#         --verbose int   ...
# Anything else is an error here, so that a change of the help's layout shows at build
# time and not as a garbled page.
execute_process(COMMAND ${EMULATOR} ${TABRIX} --help OUTPUT_VARIABLE help RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${TABRIX} --help failed: ${rc}")
endif()

function(fail what)
  message(FATAL_ERROR "tabrix_man_page.cmake: ${what} in the output of tabrix --help:\n${help}")
endfunction()

# Text for roff: backslashes and hyphens escaped, and no line may start with a
# control character.
function(roff out text)
  string(REPLACE "\\" "\\e" text "${text}")
  string(REPLACE "-" "\\-" text "${text}")
  string(REGEX REPLACE "(^|\n)([.'])" "\\1\\\\&\\2" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

if(NOT help MATCHES "^([^\n]+)\n\nUsage:\n  ([^\n]+)\n\nFlags:\n(.+)$")
  fail("no description, Usage: and Flags: blocks")
endif()
set(description "${CMAKE_MATCH_1}")
set(usage "${CMAKE_MATCH_2}")
set(flag_block "${CMAKE_MATCH_3}")
if(NOT description MATCHES "^tabrix \\(v([^)]+)\\) is (.+)$")
  fail("a first line not of the form \"tabrix (vVERSION) is ...\"")
endif()
set(version "${CMAKE_MATCH_1}")
set(summary "${CMAKE_MATCH_2}")
if(NOT usage MATCHES "^tabrix (.+) \\[flags\\]$")
  fail("a usage line not of the form \"tabrix ... [flags]\"")
endif()
roff(operands "${CMAKE_MATCH_1}")
roff(summary "${summary}")

# One flag per line: the left part ("-H, --host string" or "--verbose int"), at least
# two spaces, the help text with its default.
set(options "")
string(REGEX REPLACE "\n$" "" flag_block "${flag_block}")
string(REPLACE ";" "\\;" flag_block "${flag_block}")
string(REPLACE "\n" ";" flag_lines "${flag_block}")
foreach(line IN LISTS flag_lines)
  if(NOT line MATCHES "^ +((-([A-Za-z0-9]), )?--([a-z0-9.-]+)( (string|int))?)  +(.+)$")
    fail("the flag line \"${line}\"")
  endif()
  set(short "${CMAKE_MATCH_3}")
  set(long "${CMAKE_MATCH_4}")
  set(type "${CMAKE_MATCH_6}")
  roff(text "${CMAKE_MATCH_7}")
  roff(long "${long}")
  set(item "\\fB\\-\\-${long}\\fR")
  if(type)
    string(TOUPPER "${type}" type)
    set(item "\\fB\\-\\-${long}\\fR \\fI${type}\\fR")
  endif()
  if(short)
    set(item "\\fB\\-${short}\\fR, ${item}")
  endif()
  string(APPEND options ".TP\n${item}\n${text}\n")
endforeach()
if(options STREQUAL "")
  fail("no flags")
endif()

string(TIMESTAMP date "%Y-%m-%d" UTC)
file(WRITE ${OUT}.tmp ".TH TABRIX 1 \"${date}\" \"tabrix ${version}\" \"User Commands\"
.SH NAME
tabrix \\- ${summary}
.SH SYNOPSIS
.B tabrix
${operands}
.RI [ flags ]
.SH DESCRIPTION
.B tabrix
connects to a Tessel server over the MySQL wire protocol, always over TCP, loads the
tables, columns and indexes of one database from the server's catalogue and prints a
plain\\-text report on standard output: per table its storage, distribution, columns
with their SQL types and its indexes, including the shard key and the columnstore sort
key read from the table's definition.
.SH OPTIONS
${options}.SH EXIT STATUS
.TP
.B 0
The report was printed.
.TP
.B 1
Error on the command line: an unknown flag or a bad flag value.
.TP
.B 2
The run failed: no database or more than one was named, the server cannot be
reached, the database does not exist, and so on. The reason is on standard error;
nothing is printed on standard output.
.SH EXAMPLES
Report on the database
.B shop
of the server db1:
.PP
.RS
.nf
tabrix shop \\-\\-host db1 \\-\\-port 3306
.fi
.RE
.SH SEE ALSO
.BR florim (1),
.BR mysql (1)
")
file(RENAME ${OUT}.tmp ${OUT})
