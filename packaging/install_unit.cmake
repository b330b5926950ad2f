# Install step: writes florim's systemd unit and the script that starts florim for it
# (in <libexec>/florim/) for the prefix of this installation, and installs both. Under the prefix /usr the unit goes to /lib/systemd/system, where
# Debian 12's systemd and dpkg expect a package's units; under any other prefix to
# <prefix>/lib/systemd/system (systemd reads /usr/local/lib/systemd/system too).
# FLORIM_UNIT_TEMPLATE, FLORIM_UNIT_OUT, FLORIM_SERVICE_TEMPLATE, FLORIM_SERVICE_OUT,
# FLORIM_BINDIR and FLORIM_LIBEXECDIR come from the install code before this script; CMAKE_INSTALL_PREFIX is the prefix of this installation.
if(IS_ABSOLUTE "${FLORIM_BINDIR}")
  set(FLORIM_PATH "${FLORIM_BINDIR}/florim")
else()
  set(FLORIM_PATH "${CMAKE_INSTALL_PREFIX}/${FLORIM_BINDIR}/florim")
endif()
if(IS_ABSOLUTE "${FLORIM_LIBEXECDIR}")
  set(service_dir "${FLORIM_LIBEXECDIR}/florim")
else()
  set(service_dir "${CMAKE_INSTALL_PREFIX}/${FLORIM_LIBEXECDIR}/florim")
endif()
set(FLORIM_SERVICE_PATH "${service_dir}/florim-service")
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(unit_dir "/lib/systemd/system")
else()
  set(unit_dir "${CMAKE_INSTALL_PREFIX}/lib/systemd/system")
endif()
configure_file("${FLORIM_UNIT_TEMPLATE}" "${FLORIM_UNIT_OUT}" @ONLY)
configure_file("${FLORIM_SERVICE_TEMPLATE}" "${FLORIM_SERVICE_OUT}" @ONLY)
file(INSTALL DESTINATION "${unit_dir}" TYPE FILE FILES "${FLORIM_UNIT_OUT}")
file(INSTALL DESTINATION "${service_dir}" TYPE PROGRAM FILES "${FLORIM_SERVICE_OUT}")
