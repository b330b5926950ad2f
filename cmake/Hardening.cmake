# The hardening flags Debian builds its packages with, for every optimised build that
# is not a sanitizer build: the plain build is the one that gets packaged, so it is
# built the way the package needs. A sanitizer build goes without: the fortified libc
# calls would bypass some of AddressSanitizer's checks.
option(TESSEL_HARDEN "Build with the Debian hardening flags (not under the sanitizers)" ON)
if(TESSEL_SANITIZE OR NOT TESSEL_HARDEN)
  return()
endif()

include(CheckPIESupported)
check_pie_supported(LANGUAGES C CXX)
set(CMAKE_POSITION_INDEPENDENT_CODE ON)

# glibc warns that _FORTIFY_SOURCE needs optimisation, and -Werror makes that fatal:
# leave it out of -O0 builds.
set(_tessel_optimised "$<NOT:$<CONFIG:Debug>>")
add_compile_options(
  "$<${_tessel_optimised}:-U_FORTIFY_SOURCE;-D_FORTIFY_SOURCE=2>"
  -fstack-protector-strong -fstack-clash-protection -Wformat -Werror=format-security)
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|i.86)$")
  add_compile_options(-fcf-protection)
endif()
add_link_options(-Wl,-z,relro -Wl,-z,now)
unset(_tessel_optimised)
