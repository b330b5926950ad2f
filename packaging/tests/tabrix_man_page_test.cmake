# Runs tabrix_man_page.cmake against stand-in programs with the help texts below:
# a good help gives a page that man renders without a warning, with roff's special
# characters escaped; a help of another layout, or a failing program, stops the
# build with a message naming the problem and leaves an existing page untouched.
#   cmake -DSCRIPT=<tabrix_man_page.cmake> -DWORK=<scratch directory> -P tabrix_man_page_test.cmake
set(good_help [=[tabrix (v9.8.7) is a utility for finding optimized Tessel configurations

Usage:
  tabrix <database> [flags]

Flags:
  -h, --help                   help for tabrix
  -H, --host string            Host to connect to (default "localhost")
      --password-file string   File to read password from, e.g. C:\secrets
  -p, --port int               Port to connect to (default 3306)
      --strict                 .starts with a dot; 'and a quote
]=])
set(no_flags_help [=[tabrix (v9.8.7) is a utility

Usage:
  tabrix <database> [flags]
]=])
set(bad_flag_help [=[tabrix (v9.8.7) is a utility

Usage:
  tabrix <database> [flags]

Flags:
  -H, --host string            Host to connect to
  --port=PORT                  Port to connect to
]=])
set(bad_first_line_help [=[tabrix, a utility

Usage:
  tabrix <database> [flags]

Flags:
  -h, --help   help for tabrix
]=])

# name, help text, exit status of the stand-in, expected message or "" for success
function(run_case name help status expected)
  set(program ${WORK}/${name}.sh)
  set(page ${WORK}/${name}.1)
  file(WRITE ${WORK}/${name}.txt "${help}")
  file(WRITE ${program} "#!/bin/sh\ncat '${WORK}/${name}.txt'\nexit ${status}\n")
  file(CHMOD ${program} PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
  file(WRITE ${page} "previous page\n")
  execute_process(COMMAND ${CMAKE_COMMAND} -DTABRIX=${program} -DOUT=${page} -P ${SCRIPT}
                  RESULT_VARIABLE rc ERROR_VARIABLE err OUTPUT_QUIET)
  file(READ ${page} text)
  if(expected STREQUAL "")
    if(NOT rc EQUAL 0)
      message(SEND_ERROR "${name}: the script failed:\n${err}")
      return()
    endif()
    foreach(want "tabrix \\- a utility for finding optimized Tessel configurations"
                 "\"tabrix 9.8.7\"" "\\fB\\-H\\fR, \\fB\\-\\-host\\fR \\fISTRING\\fR"
                 "\\fB\\-\\-password\\-file\\fR" "C:\\esecrets" "\\&.starts with a dot"
                 ".SH EXIT STATUS" ".SH EXAMPLES" ".SH SEE ALSO")
      string(FIND "${text}" "${want}" at)
      if(at EQUAL -1)
        message(SEND_ERROR "${name}: the page lacks '${want}':\n${text}")
      endif()
    endforeach()
    execute_process(COMMAND man --warnings -l ${page} OUTPUT_QUIET ERROR_VARIABLE warnings
                    RESULT_VARIABLE man_rc)
    if(NOT man_rc EQUAL 0 OR NOT warnings STREQUAL "")
      message(SEND_ERROR "${name}: man fails or warns (${man_rc}):\n${warnings}")
    endif()
  else()
    string(FIND "${err}" "${expected}" at)
    if(rc EQUAL 0)
      message(SEND_ERROR "${name}: the script succeeded on a bad help")
    elseif(at EQUAL -1)
      message(SEND_ERROR "${name}: no '${expected}' in the message:\n${err}")
    endif()
    if(NOT text STREQUAL "previous page\n")
      message(SEND_ERROR "${name}: the previous page was overwritten:\n${text}")
    endif()
  endif()
endfunction()

file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
run_case(good "${good_help}" 0 "")
run_case(no_flags "${no_flags_help}" 0 "no description, Usage: and Flags: blocks")
run_case(bad_flag "${bad_flag_help}" 0 "--port=PORT")
run_case(bad_first_line "${bad_first_line_help}" 0 "tabrix (vVERSION)")
run_case(program_fails "${good_help}" 2 "failed: 2")
