# Writes florim's manual page: runs the built program with --help-man into OUT.
# Called by the florim_man target as: cmake -DFLORIM=<program> -DOUT=<file> -P man_page.cmake
# (with -DEMULATOR=<program> in a cross build, which runs the program under it)
execute_process(COMMAND ${EMULATOR} ${FLORIM} --help-man
                OUTPUT_FILE ${OUT}.tmp
                RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  file(REMOVE ${OUT}.tmp)
  message(FATAL_ERROR "${FLORIM} --help-man failed: ${rc}")
endif()
file(RENAME ${OUT}.tmp ${OUT})
