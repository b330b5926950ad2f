# What each program has built in, as Debian names it: the source packages and versions
# of the libraries linked statically or compiled in (fmt, RE2, and librdkafka when it is
# the bundled one). Written to ${CMAKE_BINARY_DIR}/built-using, one "program=field" a
# line, for the packages' Built-Using and Static-Built-Using fields (debian/rules), so
# that a security tracker sees which packages need a rebuild when one of them is fixed.
# Empty where dpkg does not know the files (a build off Debian).
find_program(TESSEL_DPKG_QUERY dpkg-query)

# The source package and version of the installed package that holds a file, as
# "source (= version)", preferring the package of the architecture being built.
function(tessel_source_of path out)
  set(${out} "" PARENT_SCOPE)
  if(NOT TESSEL_DPKG_QUERY)
    return()
  endif()
  execute_process(COMMAND ${TESSEL_DPKG_QUERY} -S ${path} OUTPUT_VARIABLE _owners
                  RESULT_VARIABLE _rc ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT _rc EQUAL 0)
    return()
  endif()
  string(REGEX REPLACE ":[ ][^\n]*$" "" _owners "${_owners}")
  string(REPLACE ", " ";" _owners "${_owners}")
  list(GET _owners 0 _package)
  foreach(_owner IN LISTS _owners)
    if(_owner MATCHES ":${TESSEL_ARCH}$")
      set(_package ${_owner})
    endif()
  endforeach()
  execute_process(COMMAND ${TESSEL_DPKG_QUERY} -W "-f=\${source:Package} (= \${source:Version})"
                          ${_package}
                  OUTPUT_VARIABLE _source RESULT_VARIABLE _rc ERROR_QUIET
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(_rc EQUAL 0)
    set(${out} "${_source}" PARENT_SCOPE)
  endif()
endfunction()

tessel_source_of(${fmt_DIR}/fmt-config.cmake _tessel_fmt_source)
tessel_source_of(${TESSEL_RE2_ARCHIVE} _tessel_re2_source)
set(_tessel_embedded ${_tessel_fmt_source} ${_tessel_re2_source})
set(_tessel_florim_embedded ${_tessel_embedded})
if(TESSEL_RDKAFKA_REVISION)
  list(PREPEND _tessel_florim_embedded "librdkafka (= ${TESSEL_RDKAFKA_REVISION})")
endif()
list(JOIN _tessel_florim_embedded ", " _tessel_florim_field)
list(JOIN _tessel_embedded ", " _tessel_tabrix_field)
file(WRITE ${CMAKE_BINARY_DIR}/built-using
     "florim=${_tessel_florim_field}\ntabrix=${_tessel_tabrix_field}\n")
message(STATUS "built in: florim ${_tessel_florim_field}; tabrix ${_tessel_tabrix_field}")
