# Debian package of the tool (cpack -G DEB in a configured build tree; see
# scripts/package.sh). It holds /usr/bin/zq-configurator, its bash completion,
# its manual page and the installation root /etc/kovrin-ng/ (0700, also
# enforced by postinst on an existing directory) and depends on what the tool runs: sudo, systemd, iptables and
# certbot, besides the shared libraries it links.

# cpack installs without building everything first; scripts/package.sh
# builds the executable, and a full build has built it anyway.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY TRUE)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME zq-configurator)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "Installs and manages the KOVRIN ROBOT bundle's instances on this machine")
set(CPACK_PACKAGE_DESCRIPTION [=[
Deploys the machine (TLS certificate through certbot, machine configuration,
the configurator daemon's systemd unit), creates, edits, starts, stops and
removes instances of the bundle's programs, registers them on dashboards and
cores, and runs the configurator daemon on port 45000.]=])
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES TRUE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "zq-configurator maintainers <root@localhost>")
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_DEPENDS
  "libc6 (>= 2.36), libstdc++6 (>= 12), libgcc-s1, libssl3, libcurl4, libcurlpp0, libboost-program-options1.81.0, sudo, iptables, certbot, systemd")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_LIST_DIR}/postinst ${CMAKE_CURRENT_LIST_DIR}/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)

include(CPack)
