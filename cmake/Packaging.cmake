# Installing the tool as a desktop application, and its Debian package.
#
#   cmake --install build [--prefix DIR]     the programs, desktop entry, icons, metainfo
#   (cd build && cpack -G DEB)                avr-tolvenar_<version>_<arch>.deb
#
# The window's icon in the hicolor theme is installed with the program (src/app).

# The simulated programmer comes along, so that a user without hardware can try the tool.
install(TARGETS tolvenar-sim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

set(packaging_dir ${PROJECT_SOURCE_DIR}/packaging)
configure_file(${packaging_dir}/avr-tolvenar.desktop.in
  ${PROJECT_BINARY_DIR}/packaging/${TOLVENAR_APP_ID}.desktop @ONLY)
configure_file(${packaging_dir}/avr-tolvenar.metainfo.xml.in
  ${PROJECT_BINARY_DIR}/packaging/${TOLVENAR_APP_ID}.metainfo.xml @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/packaging/${TOLVENAR_APP_ID}.desktop
  DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${PROJECT_BINARY_DIR}/packaging/${TOLVENAR_APP_ID}.metainfo.xml
  DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME avr-tolvenar)
set(CPACK_PACKAGE_VENDOR "AVR Tolvenar")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Program AVR microcontrollers through a serial programmer")
set(CPACK_PACKAGE_DESCRIPTION "A desktop tool that reads, erases and programs AVR \
microcontrollers (fuses, lock bits and flash) through a programmer device on the first serial \
port, a command-line program (tolvenar) for builds, scripts and production lines, and a \
simulated programmer (tolvenar-sim) to try them without hardware.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "AVR Tolvenar developers <avr-tolvenar@localhost>"
  CACHE STRING "Maintainer field of the Debian package")
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
# The libraries come from the binaries (dpkg-shlibdeps). What the binaries load
# without linking is named here: Qt's platform plugins (X11 among them), and the
# narrow face that the window's captions are sized for.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "qt6-qpa-plugins, fonts-dejavu-extra")
include(CPack)

# The test command installs into a scratch folder, validates what a desktop
# reads (desktop-file-validate, appstreamcli) and builds and inspects the
# package. Not in the sanitizer build: its binaries are not the ones shipped.
if(TOLVENAR_BUILD_TESTS AND NOT TOLVENAR_SANITIZE)
  add_test(NAME InstallAndDebianPackage
    COMMAND ${PROJECT_SOURCE_DIR}/packaging/check_package.sh ${PROJECT_BINARY_DIR}
            ${TOLVENAR_APP_ID})
  set_tests_properties(InstallAndDebianPackage PROPERTIES TIMEOUT 300)
endif()
