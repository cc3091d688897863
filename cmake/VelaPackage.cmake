# Debian packages by CPack (cpack -G DEB in a build tree):
#   connection-mediator       the runtime component: the service, its unit, settings, man page
#   connection-mediator-dev   the development component: headers, CMake package, pkg-config file
# The package's paths (/usr, /etc, /lib/systemd/system) come from installing with the /usr prefix.
set(CPACK_PACKAGE_NAME "connection-mediator")
set(CPACK_PACKAGE_VENDOR "Orvane")
set(CPACK_PACKAGE_CONTACT "Orvane <packages@orvane.invalid>")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "Connection mediator: brokers direct connections between peers behind NATs")
set(CPACK_GENERATOR "DEB")
# Installed with the /usr prefix under DESTDIR, so that the absolute paths (/etc,
# /lib/systemd/system) go into the package and never into this machine.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX "/usr")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_STRIP_FILES ON)
set(CPACK_COMPONENTS_ALL runtime development)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION "net")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME "connection-mediator")
# dpkg-shlibdeps sees the libraries the executable links, not the Qt SQL driver plugins that are
# loaded by name: SQLite is the default statistics database, PostgreSQL an option.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_DEPENDS "adduser, libqt5sql5-sqlite")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_RECOMMENDS "logrotate, ca-certificates")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SUGGESTS "libqt5sql5-psql")
# shlibs and the ldconfig trigger for libconnection_mediator.so.1.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA
  "${PROJECT_SOURCE_DIR}/dist/debian/conffiles"
  "${PROJECT_SOURCE_DIR}/dist/debian/postinst"
  "${PROJECT_SOURCE_DIR}/dist/debian/prerm"
  "${PROJECT_SOURCE_DIR}/dist/debian/postrm"
  "${PROJECT_SOURCE_DIR}/dist/debian/triggers")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME "connection-mediator-dev")
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION "libdevel")
set(CPACK_COMPONENT_DEVELOPMENT_DEPENDS runtime)
include(CPack)
