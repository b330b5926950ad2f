# The one librdkafka of the tree: florim, devbroker, the tests' Kafka helpers and the
# benchmarks all link tessel::rdkafka, so that no test passes on one library while
# florim ships another. Configuring only finds it: nothing is fetched or built here.
#
# TESSEL_RDKAFKA chooses it:
#   system   the system's librdkafka, which must be the minimum of scripts/librdkafka.pin
#            or newer (older ones repeat the client nonce in SCRAM's last message, and
#            Kafka 4 refuses the login)
#   bundled  the pinned upstream release built by scripts/librdkafka from Debian's
#            source package into a cache folder, and linked statically
#   auto     system when it is new enough, else bundled (the default)
#
# TESSEL_ARCH is the Debian architecture (amd64, arm64) whose bundled librdkafka is
# linked: by default the one of CMAKE_LIBRARY_ARCHITECTURE (a multiarch triplet such as
# aarch64-linux-gnu, which a cross toolchain file sets), else of CMAKE_SYSTEM_PROCESSOR.
# A cross toolchain file may set TESSEL_ARCH itself, and points pkg-config at the
# architecture's own .pc files (PKG_CONFIG_LIBDIR), where the bundled library's
# dependencies (OpenSSL, zlib, zstd, lz4) are looked up. The folder is the one
# `scripts/librdkafka --find --arch ${TESSEL_ARCH}` prints; when it is missing,
# configure stops with the command that makes it.
#
# Set here for the rest of the build: TESSEL_RDKAFKA_MINIMUM (and _HEX, as
# rd_kafka_version() gives it), TESSEL_RDKAFKA_VERSION
# and, when bundled, TESSEL_RDKAFKA_DIR and TESSEL_RDKAFKA_REVISION (the Debian
# revision built).
set(TESSEL_RDKAFKA "auto" CACHE STRING "librdkafka to link: auto, system or bundled")
set_property(CACHE TESSEL_RDKAFKA PROPERTY STRINGS auto system bundled)
file(STRINGS ${PROJECT_SOURCE_DIR}/scripts/librdkafka.pin _tessel_rdkafka_min
     REGEX "^minimum=")
string(REPLACE "minimum=" "" TESSEL_RDKAFKA_MINIMUM "${_tessel_rdkafka_min}")
set(_tessel_rdkafka_min ${TESSEL_RDKAFKA_MINIMUM})
# As rd_kafka_version() gives it: 0xMMmmrrff.
string(REPLACE "." ";" _parts "${TESSEL_RDKAFKA_MINIMUM}")
set(TESSEL_RDKAFKA_MINIMUM_HEX "0x")
foreach(_part IN LISTS _parts)
  math(EXPR _part "${_part}" OUTPUT_FORMAT HEXADECIMAL)
  string(REPLACE "0x" "" _part "${_part}")
  string(LENGTH "${_part}" _length)
  if(_length EQUAL 1)
    set(_part "0${_part}")
  endif()
  string(APPEND TESSEL_RDKAFKA_MINIMUM_HEX "${_part}")
endforeach()
string(APPEND TESSEL_RDKAFKA_MINIMUM_HEX "ff")
unset(_parts)
unset(_part)
unset(_length)
set(TESSEL_RDKAFKA_REVISION "")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${PROJECT_SOURCE_DIR}/scripts/librdkafka.pin)

if(CMAKE_LIBRARY_ARCHITECTURE MATCHES "^aarch64-")
  set(_tessel_arch arm64)
elseif(CMAKE_LIBRARY_ARCHITECTURE MATCHES "^x86_64-")
  set(_tessel_arch amd64)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
  set(_tessel_arch arm64)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
  set(_tessel_arch amd64)
else()
  set(_tessel_arch ${CMAKE_SYSTEM_PROCESSOR})
endif()
set(TESSEL_ARCH ${_tessel_arch} CACHE STRING "Debian architecture of the bundled librdkafka")

if(NOT TESSEL_RDKAFKA MATCHES "^(auto|system|bundled)$")
  message(FATAL_ERROR "TESSEL_RDKAFKA is '${TESSEL_RDKAFKA}': choose auto, system or bundled")
endif()

set(_tessel_rdkafka_use bundled)
if(NOT TESSEL_RDKAFKA STREQUAL "bundled")
  pkg_check_modules(TESSEL_SYSTEM_RDKAFKA QUIET IMPORTED_TARGET rdkafka)
  if(TESSEL_SYSTEM_RDKAFKA_FOUND
     AND TESSEL_SYSTEM_RDKAFKA_VERSION VERSION_GREATER_EQUAL _tessel_rdkafka_min)
    set(_tessel_rdkafka_use system)
  elseif(TESSEL_RDKAFKA STREQUAL "system")
    if(TESSEL_SYSTEM_RDKAFKA_FOUND)
      set(_found "librdkafka ${TESSEL_SYSTEM_RDKAFKA_VERSION}")
    else()
      set(_found "no librdkafka (pkg-config rdkafka)")
    endif()
    message(FATAL_ERROR "TESSEL_RDKAFKA=system needs librdkafka ${_tessel_rdkafka_min} or "
                        "newer, and the system has ${_found}: configure with "
                        "-DTESSEL_RDKAFKA=bundled (or auto)")
  endif()
endif()

add_library(tessel::rdkafka INTERFACE IMPORTED)
if(_tessel_rdkafka_use STREQUAL "system")
  target_link_libraries(tessel::rdkafka INTERFACE PkgConfig::TESSEL_SYSTEM_RDKAFKA)
  set(TESSEL_RDKAFKA_VERSION ${TESSEL_SYSTEM_RDKAFKA_VERSION})
else()
  execute_process(COMMAND ${PROJECT_SOURCE_DIR}/scripts/librdkafka --find --arch ${TESSEL_ARCH}
                  OUTPUT_VARIABLE _dir OUTPUT_STRIP_TRAILING_WHITESPACE
                  ERROR_VARIABLE _error ERROR_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE _rc)
  if(NOT _rc EQUAL 0)
    string(REPLACE "scripts/librdkafka: " "" _error "${_error}")
    message(FATAL_ERROR "${_error}")
  endif()
  file(READ ${_dir}/revision TESSEL_RDKAFKA_REVISION)
  string(STRIP "${TESSEL_RDKAFKA_REVISION}" TESSEL_RDKAFKA_REVISION)
  # Its dependencies stay the system's shared libraries.
  pkg_check_modules(TESSEL_RDKAFKA_DEPS REQUIRED IMPORTED_TARGET
                    libssl libcrypto zlib libzstd liblz4)
  find_package(Threads REQUIRED)
  add_library(tessel_rdkafka_static STATIC IMPORTED)
  set_target_properties(tessel_rdkafka_static PROPERTIES
    IMPORTED_LOCATION ${_dir}/lib/librdkafka.a
    INTERFACE_INCLUDE_DIRECTORIES ${_dir}/include
    INTERFACE_LINK_LIBRARIES "PkgConfig::TESSEL_RDKAFKA_DEPS;Threads::Threads;m;dl;rt")
  target_link_libraries(tessel::rdkafka INTERFACE tessel_rdkafka_static)
  file(STRINGS ${_dir}/lib/pkgconfig/rdkafka.pc _version REGEX "^Version: ")
  string(REPLACE "Version: " "" TESSEL_RDKAFKA_VERSION "${_version}")
  set(TESSEL_RDKAFKA_DIR ${_dir})
endif()
if(TESSEL_RDKAFKA_REVISION)
  set(_revision " (Debian ${TESSEL_RDKAFKA_REVISION}, ${TESSEL_ARCH})")
endif()
message(STATUS "librdkafka: ${_tessel_rdkafka_use} ${TESSEL_RDKAFKA_VERSION}${_revision}"
               " (TESSEL_RDKAFKA=${TESSEL_RDKAFKA})")
unset(_dir)
unset(_rc)
unset(_found)
unset(_version)
unset(_error)
unset(_revision)
unset(_tessel_arch)
