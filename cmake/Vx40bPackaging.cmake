# The application's Debian package, built by CPack's DEB generator
# (`make deb`). Included at the end of the top-level CMakeLists, after every
# install rule.

# The version, dependencies and file name follow from the build.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vx40b-factory)
set(CPACK_PACKAGE_VERSION ${VX40B_FACTORY_VERSION})
set(CPACK_PACKAGE_VENDOR Quorvane)
set(CPACK_PACKAGE_CONTACT "Quorvane <factory@quorvane.com>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "production test application for the VX40B keypad/LED tester")
set(CPACK_PACKAGE_DESCRIPTION
  "VX40B Factory tests membrane keypads on the QUORVANE VX40B keypad/LED tester:
it maps each keypad type's key contacts once, then tests keypads one after
another with a PASS or FAIL verdict, yield counters and CSV results. It
updates the tester's firmware over USB and updates itself from signed
releases.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${VX40B_DEB_ARCHITECTURE})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://www.quorvane.com/")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# pkexec for the two privileged helpers; udev and polkit read the rule and
# the actions.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "pkexec | policykit-1, polkitd | policykit-1, udev")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${CMAKE_SOURCE_DIR}/packaging/debian/postinst
  ${CMAKE_SOURCE_DIR}/packaging/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
