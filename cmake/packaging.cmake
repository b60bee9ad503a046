# Installation and the Debian package.
#
# `cmake --install <build>` puts the executable in bin/ and the README (and LICENSE, if there is
# one) in share/doc/lumara/, plus a systemd unit that runs the installed executable. `cpack`
# (`make package`) builds a .deb for /usr holding the same files; its maintainer scripts make the
# demo passwords file /etc/lumara/lumara.env (mode 0600, never shipped in the package) and enable
# the service.
include(GNUInstallDirs)

install(TARGETS lumara RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/LICENSE)
  install(FILES LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR})
endif()

# The unit names the executable by its installed path, which is known only when installing (the
# package installs to /usr whatever the build's prefix).
set(LUMARA_UNIT_TEMPLATE ${CMAKE_CURRENT_SOURCE_DIR}/packaging/lumara.service.in)
install(CODE "
  set(LUMARA_BINDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
  set(LUMARA_DOCDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DOCDIR}\")
  configure_file(\"${LUMARA_UNIT_TEMPLATE}\" \"${CMAKE_CURRENT_BINARY_DIR}/packaging/lumara.service\" @ONLY)
  file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/lib/systemd/system\" TYPE FILE
       FILES \"${CMAKE_CURRENT_BINARY_DIR}/packaging/lumara.service\")
")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME lumara)
set(CPACK_PACKAGE_VERSION 1.0.0)
set(CPACK_PACKAGE_CONTACT "Lumara developers <podpora@lumara.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Lumara demonstration online bank (Slovene web interface)")
set(CPACK_PACKAGE_DESCRIPTION "A self-contained web server for a demonstration bank: registration, \
login, a dashboard with sample accounts, all in memory. It ends itself when a second's requests, \
connections on port 80 or datagrams on port 53 go over a limit; systemd starts it again.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/package)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION web)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS systemd)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_CURRENT_SOURCE_DIR}/packaging/postinst
    ${CMAKE_CURRENT_SOURCE_DIR}/packaging/prerm
    ${CMAKE_CURRENT_SOURCE_DIR}/packaging/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)

# The package test: builds the .deb from this build, unpacks it and runs what it holds.
if(LUMARA_TESTS)
  add_test(NAME package
           COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/packaging/test-package.sh ${CMAKE_BINARY_DIR})
  set_tests_properties(package PROPERTIES TIMEOUT 300 RESOURCE_LOCK lumara_ports)
endif()
