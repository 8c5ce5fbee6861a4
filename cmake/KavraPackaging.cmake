# Installation layout and the Debian package.
#
# Everything the product ships lands in one directory, the installation directory
# (default /opt/apps/com.crv.orba/files/bin/): libraries, programs, images and scripts
# side by side. A few files go where the desktop looks for them: the p11-kit module
# registration, the pinpad daemon's autostart entry, Keystead's menu entry and icon, the
# loader path for bare-name dlopen, and an optional systemd user unit for the virtual
# key service.
#
#   cmake --install build/release                      # into CMAKE_INSTALL_PREFIX
#   DESTDIR=/tmp/stage cmake --install build/release   # staged
#   scripts/package                      # build/package/kavra-ukey-orba-xj_<ver>_amd64.deb

set(KAVRA_PKG_DIR "${CMAKE_INSTALL_PREFIX}")
if(NOT KAVRA_PKG_DIR MATCHES "/$")
  string(APPEND KAVRA_PKG_DIR "/")
endif()

set(_pkg ${CMAKE_SOURCE_DIR}/packaging)
set(_gen ${CMAKE_BINARY_DIR}/packaging)
foreach(f kavra-orba-xj.module kavra-pinpad-daemon.desktop keystead.desktop kavra-keysim.service ld.so.conf)
  configure_file(${_pkg}/${f}.in ${_gen}/${f} @ONLY)
endforeach()
configure_file(${_pkg}/postrm ${_gen}/postrm @ONLY)
configure_file(${_pkg}/postinst ${_gen}/postinst @ONLY)
configure_file(${_pkg}/triggers ${_gen}/triggers COPYONLY)

# Libraries and programs without install rules of their own (the dialogs library, the
# pinpad daemon and Keystead install themselves with their images and scripts).
foreach(t V8Token_ORBA_XJ V8P11_ORBA_XJ)
  if(TARGET ${t})
    install(TARGETS ${t} LIBRARY DESTINATION .)
  endif()
endforeach()
foreach(t kavra-keysim kavra-enrol)
  if(TARGET ${t})
    install(TARGETS ${t} RUNTIME DESTINATION .)
  endif()
endforeach()

install(PROGRAMS ${_pkg}/openClient.sh DESTINATION .)
# The settings file lives under /etc as a conffile (an administrator's edit survives
# upgrades); the installation directory, where the programs read it, links to it.
set(KAVRA_PKG_CONF_DIR /etc/kavra-ukey-orba-xj)
install(FILES ${_pkg}/kavra.conf DESTINATION ${KAVRA_PKG_CONF_DIR})
install(CODE "file(CREATE_LINK ${KAVRA_PKG_CONF_DIR}/kavra.conf \"\$ENV{DESTDIR}${KAVRA_PKG_DIR}kavra.conf\" SYMBOLIC)")
# Debian's documentation files; the changelog is written with the package's version when
# the package is built (cmake/KavraDebStage.cmake).
set(_doc /usr/share/doc/kavra-ukey-orba-xj)
install(FILES ${_pkg}/copyright DESTINATION ${_doc})
install(FILES ${_pkg}/lintian-overrides DESTINATION /usr/share/lintian/overrides
  RENAME kavra-ukey-orba-xj)

install(FILES ${_gen}/kavra-orba-xj.module DESTINATION /usr/share/p11-kit/modules)
install(FILES ${_gen}/kavra-pinpad-daemon.desktop DESTINATION /etc/xdg/autostart)
install(FILES ${_gen}/keystead.desktop DESTINATION /usr/share/applications)
install(FILES ${_gen}/ld.so.conf DESTINATION /etc/ld.so.conf.d RENAME kavra-orba-xj.conf)
install(FILES ${_gen}/kavra-keysim.service DESTINATION /usr/lib/systemd/user)
install(FILES ${CMAKE_SOURCE_DIR}/manager/resources/Keystead.svg
  DESTINATION /usr/share/icons/hicolor/scalable/apps RENAME keystead.svg)
# The dialogs name the fonts "微软雅黑" and "Microsoft YaHei"; fontconfig maps them to the
# installed CJK font.
install(FILES ${CMAKE_SOURCE_DIR}/pinpad/dialogs/fonts/65-kavra-cjk-alias.conf DESTINATION /etc/fonts/conf.d)

# ---- Debian package ---------------------------------------------------------------
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kavra-ukey-orba-xj)
set(CPACK_PACKAGE_VENDOR "Kavra")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Desktop software for the ORBA/XJ USB security key (UKey)")
set(CPACK_PACKAGE_DESCRIPTION "PKCS#11 module, token library, trusted PIN dialogs and key manager\nfor the bank's USB security key, with a virtual key service for\ndemonstrations without a physical key.")
set(CPACK_PACKAGE_CONTACT "Kavra UKey team <ukey@kavra.invalid>")
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The dialogs' texts are Chinese: without a CJK font every label is an empty box.
# dpkg-shlibdeps appends the libraries' dependencies to this list.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "fonts-wqy-microhei | fonts-noto-cjk | fonts-wqy-zenhei")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "p11-kit, p11-kit-modules")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA "${_gen}/postinst;${_gen}/postrm;${_gen}/triggers")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
# Run in the staged tree before the package is made: conffiles and the changelog
# (CPACK_-prefixed, so the settings reach cpack).
set(CPACK_KAVRA_CHANGELOG_IN ${_pkg}/changelog.in)
set(CPACK_KAVRA_DOC_DIR ${_doc})
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_SOURCE_DIR}/cmake/KavraDebStage.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/KavraBrowserPackaging.cmake)
include(CPack)
