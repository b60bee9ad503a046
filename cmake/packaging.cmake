# Installation and the Debian package.
#
# `cmake --install <build>` puts the executable in sbin/ (a daemon for the administrator), its
# manual page lumara(8) in share/man/man8/, the README, the copyright notice and the changelog in
# share/doc/lumara/ with the documents of docs/ (its *.md files) in share/doc/lumara/docs/ and the
# nginx site in share/doc/lumara/examples/, and a systemd unit that runs the installed executable.
# `cpack` (`make package`) builds a .deb for /usr holding the same files; its maintainer scripts
# make the demo passwords file /etc/lumara/lumara.env (mode 0600, never shipped in the package)
# and enable the service on first installation.
include(GNUInstallDirs)

install(TARGETS lumara RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})
# A stripped install (the package's) also drops the compiler's identification and notes, which
# nothing reads at run time.
install(CODE "
  if(CMAKE_INSTALL_DO_STRIP)
    execute_process(COMMAND \"${CMAKE_STRIP}\" --remove-section=.comment --remove-section=.note
                            \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_SBINDIR}/lumara\"
                    COMMAND_ERROR_IS_FATAL ANY)
  endif()
")
# copyright holds the licence (LICENSE) in Debian's machine-readable form.
install(FILES packaging/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})
# The nginx site of docs/operations.md, as an example to copy.
install(FILES docs/nginx-site.conf DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
# Overrides of lintian's findings, each with its reason, where lintian looks for them.
install(FILES packaging/lintian-overrides DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides
        RENAME lumara)

# The unit names the executable by its installed path, which is known only when installing (the
# package installs to /usr whatever the build's prefix). The manual page, the changelog, the
# README and the documents are compressed as Debian wants them (documentation over 4 kB too):
# gzip -9, without the name and time stamp of the file.
set(LUMARA_PACKAGING ${CMAKE_CURRENT_SOURCE_DIR}/packaging)
set(LUMARA_STAGED ${CMAKE_CURRENT_BINARY_DIR}/packaging)
file(GLOB LUMARA_DOCUMENTS RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} CONFIGURE_DEPENDS
     ${CMAKE_CURRENT_SOURCE_DIR}/docs/*.md)
install(CODE "
  set(LUMARA_BINDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_SBINDIR}\")
  set(LUMARA_DOCDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DOCDIR}\")
  configure_file(\"${LUMARA_PACKAGING}/lumara.service.in\" \"${LUMARA_STAGED}/lumara.service\" @ONLY)
  file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/lib/systemd/system\" TYPE FILE
       FILES \"${LUMARA_STAGED}/lumara.service\")
  foreach(page packaging/lumara.8 packaging/changelog README.md)
    get_filename_component(name \"\${page}\" NAME)
    execute_process(COMMAND gzip -9n INPUT_FILE \"${CMAKE_CURRENT_SOURCE_DIR}/\${page}\"
                    OUTPUT_FILE \"${LUMARA_STAGED}/\${name}.gz\" COMMAND_ERROR_IS_FATAL ANY)
  endforeach()
  file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_MANDIR}/man8\" TYPE FILE
       FILES \"${LUMARA_STAGED}/lumara.8.gz\")
  file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DOCDIR}\" TYPE FILE
       FILES \"${LUMARA_STAGED}/changelog.gz\" \"${LUMARA_STAGED}/README.md.gz\")
  file(MAKE_DIRECTORY \"${LUMARA_STAGED}/docs\")
  foreach(document ${LUMARA_DOCUMENTS})
    execute_process(COMMAND gzip -9n INPUT_FILE \"${CMAKE_CURRENT_SOURCE_DIR}/\${document}\"
                    OUTPUT_FILE \"${LUMARA_STAGED}/\${document}.gz\" COMMAND_ERROR_IS_FATAL ANY)
    file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DOCDIR}/docs\" TYPE FILE
         FILES \"${LUMARA_STAGED}/\${document}.gz\")
  endforeach()
")

# The version is the changelog's latest entry's: a native package, its own upstream.
file(STRINGS ${LUMARA_PACKAGING}/changelog LUMARA_CHANGELOG_TOP LIMIT_COUNT 1)
string(REGEX REPLACE "^lumara \\(([^)]+)\\).*" "\\1" LUMARA_PACKAGE_VERSION "${LUMARA_CHANGELOG_TOP}")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME lumara)
set(CPACK_PACKAGE_VERSION ${LUMARA_PACKAGE_VERSION})
set(CPACK_PACKAGE_CONTACT "Lumara developers <podpora@lumara.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "demonstration online bank server with a Slovene web interface")
# One text line per line of the package's description, each below 80 columns.
string(JOIN "\n" CPACK_PACKAGE_DESCRIPTION
  "Lumara is a self-contained web server for a demonstration bank: a home page,"
  "registration, login, a dashboard with the account holder's details and two"
  "sample accounts, and logout. The pages and the stylesheet are compiled into"
  "the executable; accounts (with Argon2id password hashes) and login sessions"
  "live in memory only, and no money ever moves."
  ""
  "The server guards itself: every HTTP request, every TCP connection on port"
  "80 and every UDP datagram on port 53 counts as one event, and when one"
  "second's count goes over a limit the process ends. The package runs it as a"
  "hardened systemd service under a dynamic user that may only bind the low"
  "ports, started again a second after the guard ends it, with random"
  "passwords for the two demo accounts in /etc/lumara/lumara.env.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/package)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION web)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The maintainer scripts enable and start the service through deb-systemd-helper and
# deb-systemd-invoke; the libraries' dependencies are added to these.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "init-system-helpers (>= 1.54~)")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS systemd)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${LUMARA_PACKAGING}/postinst
    ${LUMARA_PACKAGING}/prerm
    ${LUMARA_PACKAGING}/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Reproducible: the members' times are the changelog's (cmake/cpack_reproducible.cmake).
set(CPACK_LUMARA_CHANGELOG ${LUMARA_PACKAGING}/changelog)
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_SOURCE_DIR}/cmake/cpack_reproducible.cmake)
include(CPack)

# The package test: builds the .deb from this build, checks it with lintian, unpacks it and runs
# what it holds. Only a build as it is shipped makes the package: a sanitizer build has neither
# its flags nor its size.
if(LUMARA_TESTS AND NOT LUMARA_SANITIZE)
  add_test(NAME package
           COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/packaging/test-package.sh ${CMAKE_BINARY_DIR})
  set_tests_properties(package PROPERTIES TIMEOUT 300 RESOURCE_LOCK lumara_ports LABELS package)
endif()
