# fmt and RE2 go into the programs rather than being linked as shared libraries: their
# sonames change with every Debian release (libfmt9 and libre2-9 in Debian 12, libfmt10
# and libre2-11 in Debian 13), so a package that depends on one installs on one release
# only. Built in, they leave florim and tabrix depending on libraries whose package
# names both releases answer to. The code is the same as in the shared libraries.
#
#   tessel::fmt  fmt's compiled part (cmake/fmt_builtin.cpp: Debian's libfmt-dev ships
#                no static archive, and header-only would add about 10 s of compiling
#                to every file that formats)
#   tessel::re2  RE2's static archive from libre2-dev, with what it needs itself
find_package(fmt REQUIRED)
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)

add_library(tessel_fmt STATIC ${CMAKE_CURRENT_LIST_DIR}/fmt_builtin.cpp)
# The headers as the shared library's users see them (FMT_SHARED only gives fmt's entry
# points default visibility), so that every other object is the same as before.
get_target_property(_tessel_fmt_includes fmt::fmt INTERFACE_INCLUDE_DIRECTORIES)
get_target_property(_tessel_fmt_definitions fmt::fmt INTERFACE_COMPILE_DEFINITIONS)
target_include_directories(tessel_fmt SYSTEM PUBLIC ${_tessel_fmt_includes})
if(_tessel_fmt_definitions)
  target_compile_definitions(tessel_fmt PUBLIC ${_tessel_fmt_definitions})
endif()
add_library(tessel::fmt ALIAS tessel_fmt)

pkg_check_modules(RE2 REQUIRED re2)
find_library(TESSEL_RE2_ARCHIVE NAMES libre2.a HINTS ${RE2_LIBRARY_DIRS} REQUIRED
             NO_CMAKE_ENVIRONMENT_PATH NO_CMAKE_SYSTEM_PATH)
# What the archive itself links to, as pkg-config --static says (nothing but threads on
# Debian 12; Abseil's libraries where RE2 is built on it).
set(_tessel_re2_needs ${RE2_STATIC_LIBRARIES})
list(REMOVE_ITEM _tessel_re2_needs re2 pthread)
add_library(tessel_re2 INTERFACE)
target_include_directories(tessel_re2 SYSTEM INTERFACE ${RE2_INCLUDE_DIRS})
target_compile_options(tessel_re2 INTERFACE ${RE2_CFLAGS_OTHER})
target_link_directories(tessel_re2 INTERFACE ${RE2_STATIC_LIBRARY_DIRS})
target_link_libraries(tessel_re2 INTERFACE ${TESSEL_RE2_ARCHIVE} ${_tessel_re2_needs}
                      Threads::Threads)
add_library(tessel::re2 ALIAS tessel_re2)
message(STATUS "fmt ${fmt_VERSION} and RE2 (${TESSEL_RE2_ARCHIVE}) built in")
