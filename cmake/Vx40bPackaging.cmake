# The application's Debian package, built by CPack's DEB generator: `make deb`
# configures a Release tree of its own (build-deb), builds the programs and
# runs cpack. Included at the end of the top-level CMakeLists, after every
# install rule; only the application's install rules exist, so no test
# program or fixture is packaged.
include(GNUInstallDirs)

set(VX40B_PACKAGE_NAME vx40b-factory)
set(doc_dir ${CMAKE_INSTALL_DATADIR}/doc/${VX40B_PACKAGE_NAME})

# Debian wants the changelog and the manual page compressed, reproducibly
# (no name, no time).
set(changelog_gz ${CMAKE_BINARY_DIR}/packaging/changelog.gz)
set(manual_gz ${CMAKE_BINARY_DIR}/packaging/vx40b-factory.1.gz)
foreach(pair "debian/changelog:${changelog_gz}" "vx40b-factory.1:${manual_gz}")
  string(REPLACE ":" ";" parts ${pair})
  list(GET parts 0 source)
  list(GET parts 1 output)
  add_custom_command(OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/packaging
    COMMAND gzip -9 -n -c ${CMAKE_SOURCE_DIR}/packaging/${source} > ${output}
    DEPENDS ${CMAKE_SOURCE_DIR}/packaging/${source}
    VERBATIM)
endforeach()
add_custom_target(package-docs ALL DEPENDS ${changelog_gz} ${manual_gz})
install(FILES ${CMAKE_SOURCE_DIR}/packaging/debian/copyright ${changelog_gz} DESTINATION ${doc_dir})
install(FILES ${manual_gz} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# What `make deb` builds before cpack installs it into the package.
add_custom_target(package-programs)
add_dependencies(package-programs vx40b-factory vx40b-udev-helper vx40b-update-helper package-docs)

# A package is a release: refuse to pack a tree built with test hooks.
configure_file(${CMAKE_SOURCE_DIR}/packaging/release-build-check.cmake.in
               ${CMAKE_BINARY_DIR}/packaging/release-build-check.cmake @ONLY)
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_BINARY_DIR}/packaging/release-build-check.cmake)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${VX40B_PACKAGE_NAME})
set(CPACK_PACKAGE_VERSION ${VX40B_FACTORY_VERSION})
set(CPACK_PACKAGE_VENDOR Quorvane)
set(CPACK_PACKAGE_CONTACT "Quorvane <factory@quorvane.com>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "production test application for the VX40B keypad/LED tester")
set(CPACK_PACKAGE_DESCRIPTION
  "VX40B Factory tests membrane keypads on the QUORVANE VX40B keypad/LED
tester: it maps each keypad type's key contacts once, then tests keypads one
after another with a PASS or FAIL verdict, yield counters and CSV results.
It updates the tester's firmware over USB and updates itself from signed
releases.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${VX40B_DEB_ARCHITECTURE})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://www.quorvane.com/")
# The libraries' packages come from the programs themselves (dpkg-shlibdeps).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# pkexec (with polkit) runs the two helpers; udev reads the rule.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "pkexec, udev")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${CMAKE_SOURCE_DIR}/packaging/debian/postinst
  ${CMAKE_SOURCE_DIR}/packaging/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
