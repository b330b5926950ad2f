# Install step: writes florim's systemd unit for the prefix of this installation and
# installs it. Under the prefix /usr the unit goes to /lib/systemd/system, where
# Debian 12's systemd and dpkg expect a package's units; under any other prefix to
# <prefix>/lib/systemd/system (systemd reads /usr/local/lib/systemd/system too).
# FLORIM_UNIT_TEMPLATE, FLORIM_UNIT_OUT and FLORIM_BINDIR come from the install code
# before this script; CMAKE_INSTALL_PREFIX is the prefix of this installation.
if(IS_ABSOLUTE "${FLORIM_BINDIR}")
  set(FLORIM_PATH "${FLORIM_BINDIR}/florim")
else()
  set(FLORIM_PATH "${CMAKE_INSTALL_PREFIX}/${FLORIM_BINDIR}/florim")
endif()
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(unit_dir "/lib/systemd/system")
else()
  set(unit_dir "${CMAKE_INSTALL_PREFIX}/lib/systemd/system")
endif()
configure_file("${FLORIM_UNIT_TEMPLATE}" "${FLORIM_UNIT_OUT}" @ONLY)
file(INSTALL DESTINATION "${unit_dir}" TYPE FILE FILES "${FLORIM_UNIT_OUT}")
