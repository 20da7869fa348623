# CPack's per-generator settings (CPACK_PROJECT_CONFIG_FILE). The TGZ
# generator makes the Deck bundle as bundle/CMakeLists.txt sets it up; the DEB
# generator makes the relay's package from the `relay` component alone.
if(CPACK_GENERATOR STREQUAL "DEB")
  set(CPACK_INSTALL_CMAKE_PROJECTS "${CPACK_FERROLT_RELAY_PROJECT}")
  set(CPACK_COMPONENTS_ALL relay)
  set(CPACK_DEB_COMPONENT_INSTALL OFF)
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
  set(CPACK_PACKAGING_INSTALL_PREFIX "/")
  set(CPACK_PACKAGE_NAME ferrolt-relay)
  set(CPACK_DEBIAN_PACKAGE_NAME ferrolt-relay)
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
  set(CPACK_DEBIAN_FILE_NAME "ferrolt-relay_${CPACK_PACKAGE_VERSION}_amd64.deb")
  set(CPACK_DEBIAN_PACKAGE_SECTION net)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Ferrolt developers <relay@ferrolt.invalid>")
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Ferrolt relay: the HTTPS inbox between Decks and their PCs")
  set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "Steam Decks put sealed pieces of their driving records into the relay and
the player's PC takes them out; the relay cannot open them. One node keeps
its data in SQLite; several nodes share one PostgreSQL database behind a
TCP proxy such as HAProxy.")
  # The libraries come from what the binary links (dpkg-shlibdeps); adduser
  # makes the service's user.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser")
  set(CPACK_DEBIAN_PACKAGE_SUGGESTS "haproxy, postgresql")
  set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA "${CPACK_FERROLT_RELAY_CONTROL}")
  set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
endif()
