# fmt and RE2 go into the programs rather than being linked as shared libraries: their
# sonames change with every Debian release (libfmt9 and libre2-9 in Debian 12, libfmt10
# and libre2-11 in Debian 13), so a package that depends on one installs on one release
# only. Built in, they leave florim and tabrix depending on libraries whose package
# names both releases answer to. The code is the same as in the shared libraries.
#
#   tessel::fmt  fmt header-only (Debian's libfmt-dev ships no static archive)
#   tessel::re2  RE2's static archive from libre2-dev, with what it needs itself
find_package(fmt REQUIRED)
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)

add_library(tessel_fmt INTERFACE)
target_link_libraries(tessel_fmt INTERFACE fmt::fmt-header-only)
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
message(STATUS "fmt ${fmt_VERSION} header-only, RE2 from ${TESSEL_RE2_ARCHIVE}")
