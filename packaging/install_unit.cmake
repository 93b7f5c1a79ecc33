# Writes the systemd unit at install time, so that its ExecStart names the
# binary where this install puts it (cmake --install --prefix, or /usr in the
# Debian package), not where the build was configured to install.
# Set before: UNIT_SOURCE (the template), UNIT_OUTPUT (a path in the build tree).
set(BINDIR "${CMAKE_INSTALL_PREFIX}/bin")
set(DOCDIR "${CMAKE_INSTALL_PREFIX}/share/doc/tessaran-proxy")
configure_file("${UNIT_SOURCE}" "${UNIT_OUTPUT}" @ONLY)
file(INSTALL "${UNIT_OUTPUT}" DESTINATION "${CMAKE_INSTALL_PREFIX}/lib/systemd/system"
     RENAME tessaran-proxy.service PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
