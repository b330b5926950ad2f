# The one librdkafka of the tree: florim, devbroker, the tests' Kafka helpers and the
# benchmarks all link tessel::rdkafka, so that no test passes on one library while
# florim ships another.
#
# TESSEL_RDKAFKA chooses it:
#   system   the system's librdkafka, which must be 2.6.1 or newer (older ones repeat
#            the client nonce in SCRAM's last message, and Kafka 4 refuses the login)
#   bundled  Debian 13's librdkafka 2.8.0, built once by scripts/librdkafka into a cache
#            folder and linked statically
#   auto     system when it is new enough, else bundled (the default)
set(TESSEL_RDKAFKA "auto" CACHE STRING "librdkafka to link: auto, system or bundled")
set_property(CACHE TESSEL_RDKAFKA PROPERTY STRINGS auto system bundled)
set(_tessel_rdkafka_min 2.6.1)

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
  # The first run fetches and builds it (a few minutes); later runs find the folder.
  # A cross build (cmake/arm64-toolchain.cmake) gets one built for its architecture.
  set(_arch_args)
  if(TESSEL_DEB_ARCH)
    set(_arch_args --arch ${TESSEL_DEB_ARCH})
  endif()
  execute_process(COMMAND ${PROJECT_SOURCE_DIR}/scripts/librdkafka ${_arch_args}
                  OUTPUT_VARIABLE _dir OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE _rc)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "scripts/librdkafka could not make the bundled librdkafka "
                        "(see above)")
  endif()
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
message(STATUS "librdkafka: ${_tessel_rdkafka_use} ${TESSEL_RDKAFKA_VERSION}"
               " (TESSEL_RDKAFKA=${TESSEL_RDKAFKA})")
unset(_dir)
unset(_rc)
unset(_found)
unset(_version)
unset(_arch_args)
