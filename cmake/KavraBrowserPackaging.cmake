# What makes both browsers find the key without a manual step (included by
# KavraPackaging.cmake before CPack):
#  - Firefox: kavra-firefox-policy merges the module into the system policy file
#    /etc/firefox/policies/policies.json (maintainer scripts: postinst adds, prerm removes);
#  - Chromium: kavra-nssdb-register, started with every desktop session by an autostart
#    entry, registers the module in the user's own NSS database.
set(_bpkg ${CMAKE_SOURCE_DIR}/packaging/browsers)
configure_file(${_bpkg}/kavra-nssdb-register.in ${_gen}/kavra-nssdb-register @ONLY)
configure_file(${_bpkg}/kavra-nssdb-register.desktop.in ${_gen}/kavra-nssdb-register.desktop @ONLY)
configure_file(${_bpkg}/prerm ${_gen}/prerm @ONLY)

install(PROGRAMS ${_bpkg}/kavra-firefox-policy ${_gen}/kavra-nssdb-register DESTINATION .)
install(FILES ${_gen}/kavra-nssdb-register.desktop DESTINATION /etc/xdg/autostart)
# The policy directory belongs to the package too, so that removal takes it away when the
# package's entry was all there was.
install(DIRECTORY DESTINATION /etc/firefox/policies)

set(_browser_deps "python3, libnss3-tools")
if(CPACK_DEBIAN_PACKAGE_DEPENDS)
  string(APPEND CPACK_DEBIAN_PACKAGE_DEPENDS ", ${_browser_deps}")
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "${_browser_deps}")
endif()
list(APPEND CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA "${_gen}/prerm")
