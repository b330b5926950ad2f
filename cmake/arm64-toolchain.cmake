# Cross-builds the tree for Debian's arm64 on an amd64 Debian host, with Debian's own
# multiarch toolchain (crossbuild-essential-arm64) and the :arm64 -dev packages that
# scripts/install-deps installs beside the amd64 ones. No sysroot: the cross compiler
# already looks in /usr/include/aarch64-linux-gnu and /usr/lib/aarch64-linux-gnu, where
# multiarch puts the arm64 headers and libraries.
#
#   cmake --preset arm64          (or -DCMAKE_TOOLCHAIN_FILE=cmake/arm64-toolchain.cmake)
#
# The arm64 programs and tests run on the build host under qemu-user: ctest, the
# build steps that run a built program (manual pages, completions) and the tests
# that start a built program as a child all go through CMAKE_CROSSCOMPILING_EMULATOR,
# so nothing depends on a binfmt_misc entry of the machine.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
# The Debian name of the architecture, for the bundled librdkafka's cache folder and
# the packages.
set(TESSEL_DEB_ARCH arm64)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

# pkg-config reads the arm64 .pc files only, never the build host's.
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

# Tools run on the build host; libraries, headers and CMake packages are the arm64 ones.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)

find_program(TESSEL_QEMU_AARCH64 qemu-aarch64-static)
if(TESSEL_QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${TESSEL_QEMU_AARCH64})
else()
  message(FATAL_ERROR "qemu-aarch64-static is missing (package qemu-user-static): the "
                      "arm64 build runs its programs under it. Run scripts/install-deps")
endif()
