# Debian packages, built by `cpack -G DEB` in a build tree from the programs that tree built:
#   halyard-client  the node agent: /usr/sbin/halyard-client, its systemd unit, an example
#                   client.ini, and maintainer scripts that make the user halyard-client, the
#                   working directory /var/lib/halyard-client and /etc/halyard/client.ini
#   halyard-server  the console: the same for halyard-server, plus template/, static/ and i18n/ in
#                   /usr/share/halyard-server, and the console's secrets generated at install
# The files they install come from packaging/; docs/operations.md describes the result.

set(HALYARD_PACKAGE_VERSION "0.1.0" CACHE STRING "Version of the Debian packages")
set(HALYARD_PACKAGE_CONTACT "halyard maintainers <halyard@localhost>"
    CACHE STRING "Maintainer of the Debian packages")

set(halyard_packaging_dir ${PROJECT_SOURCE_DIR}/packaging)

# One package per program: a node machine needs no console, and the two run as different users.
set(HALYARD_CLIENT_USER_COMMENT "halyard node agent")
set(HALYARD_CLIENT_SHARED_DIRS "")
set(HALYARD_CLIENT_UPGRADE_STEP [=[if systemctl --quiet is-active "$unit"; then
        echo "$package: the node keeps running the previous program until it is restarted:"
        echo "$package:   systemctl restart $unit (this kills the runs in progress)"
      fi]=])
set(HALYARD_SERVER_USER_COMMENT "halyard web console")
set(HALYARD_SERVER_SHARED_DIRS
    "/usr/share/halyard-server/template /usr/share/halyard-server/static /usr/share/halyard-server/i18n")
set(HALYARD_SERVER_UPGRADE_STEP [=[deb-systemd-invoke try-restart "$unit" >/dev/null || true]=])

foreach(side client server)
  string(TOUPPER ${side} SIDE)
  set(PACKAGE halyard-${side})
  set(INI ${side}.ini)
  set(USER_COMMENT "${HALYARD_${SIDE}_USER_COMMENT}")
  set(SHARED_DIRS "${HALYARD_${SIDE}_SHARED_DIRS}")
  set(UPGRADE_STEP "${HALYARD_${SIDE}_UPGRADE_STEP}")
  set(scripts)
  foreach(script postinst prerm postrm)
    configure_file(${halyard_packaging_dir}/${script}.in
                   ${PROJECT_BINARY_DIR}/packaging/${side}/${script} @ONLY)
    list(APPEND scripts ${PROJECT_BINARY_DIR}/packaging/${side}/${script})
  endforeach()
  set(CPACK_DEBIAN_${SIDE}_PACKAGE_CONTROL_EXTRA "${scripts}")
  set(CPACK_DEBIAN_${SIDE}_PACKAGE_NAME halyard-${side})

  install(PROGRAMS $<TARGET_FILE:${side}> DESTINATION sbin RENAME halyard-${side}
          COMPONENT ${side})
  install(FILES ${halyard_packaging_dir}/halyard-${side}.service
          DESTINATION lib/systemd/system COMPONENT ${side})
  install(FILES ${halyard_packaging_dir}/${side}.ini DESTINATION share/halyard-${side}
          RENAME ${side}.ini.example COMPONENT ${side})
  install(PROGRAMS ${halyard_packaging_dir}/setup-workdir DESTINATION lib/halyard-${side}
          COMPONENT ${side})
endforeach()

install(DIRECTORY ${PROJECT_SOURCE_DIR}/template/ DESTINATION share/halyard-server/template
        COMPONENT server)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/static/ DESTINATION share/halyard-server/static
        COMPONENT server)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/i18n/ DESTINATION share/halyard-server/i18n
        COMPONENT server)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME halyard)
set(CPACK_PACKAGE_VERSION ${HALYARD_PACKAGE_VERSION})
set(CPACK_PACKAGE_CONTACT ${HALYARD_PACKAGE_CONTACT})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_COMPONENTS_ALL client server)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Library packages from dpkg-shlibdeps; passwd for groupadd and useradd in postinst.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "passwd")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# The log search's prefilter engine is loaded at the first search rather than linked, so
# dpkg-shlibdeps does not see it; without it searches still work, only slower.
if(HYPERSCAN_FOUND)
  string(REGEX MATCH "^[0-9]+" hyperscan_major "${HYPERSCAN_VERSION}")
  set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "libhyperscan${hyperscan_major}")
endif()
if(CMAKE_BUILD_TYPE MATCHES "^(Release|MinSizeRel)$")
  set(CPACK_STRIP_FILES ON)
endif()

set(CPACK_DEBIAN_CLIENT_DESCRIPTION [=[halyard node agent
Runs the scheduled and resident jobs of this machine: keeps them in SQLite, fires
five-field schedules, runs commands without a shell, writes per-task daily logs, and
serves them to the halyard web console over an authenticated RPC.
Installs the systemd unit halyard-client.service, running as the user halyard-client
in /var/lib/halyard-client, with its settings in /etc/halyard/client.ini.]=])
set(CPACK_DEBIAN_SERVER_DESCRIPTION [=[halyard web console
Lets an operator manage the jobs of every halyard node from a browser, and relays
mail, HTTP callbacks and dependency steps between nodes.
Installs the systemd unit halyard-server.service, running as the user halyard-server
in /var/lib/halyard-server, with its settings in /etc/halyard/server.ini (its password,
signing key and RPC secret are generated at first installation).]=])

include(CPack)
