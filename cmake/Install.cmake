# Installing like a Linux program. The programs find data.bin and the two run-time
# libraries beside their own executable, so all of them go into one private folder, with
# links to the programs in bin; the udev rule, the desktop entry and the icons go where
# the desktop and udev look for them. `cpack -G DEB` makes the Debian package of the same.
include(GNUInstallDirs)

set(ZUNO_INSTALL_DIR ${CMAKE_INSTALL_LIBEXECDIR}/zuno-manager)
set(ZUNO_PROGRAMS ZUNO_Updater zuno zuno-adapter-emulator)

install(TARGETS ${ZUNO_PROGRAMS} RUNTIME DESTINATION ${ZUNO_INSTALL_DIR})
install(TARGETS zorvo zuno-hid LIBRARY DESTINATION ${ZUNO_INSTALL_DIR})
install(FILES ${CMAKE_BINARY_DIR}/bin/data.bin DESTINATION ${ZUNO_INSTALL_DIR})

# Relative links, so that the tree works wherever it is unpacked (a package root, a test's
# temporary prefix).
file(RELATIVE_PATH ZUNO_BIN_TO_PROGRAMS /prefix/${CMAKE_INSTALL_BINDIR} /prefix/${ZUNO_INSTALL_DIR})
set(links_dir ${CMAKE_BINARY_DIR}/install-links)
file(MAKE_DIRECTORY ${links_dir})
foreach(program IN LISTS ZUNO_PROGRAMS)
  file(CREATE_LINK ${ZUNO_BIN_TO_PROGRAMS}/${program} ${links_dir}/${program} SYMBOLIC)
  install(FILES ${links_dir}/${program} DESTINATION ${CMAKE_INSTALL_BINDIR})
endforeach()

install(FILES ${PROJECT_SOURCE_DIR}/packaging/60-zuno-adapter.rules DESTINATION lib/udev/rules.d)

# The desktop entry starts the program by its installed path, which is known only when
# installing (`--prefix`, or the package's /usr).
install(CODE "
  file(READ \"${PROJECT_SOURCE_DIR}/packaging/zuno-updater.desktop.in\" entry)
  string(REPLACE \"@ZUNO_DESKTOP_EXEC@\" \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/ZUNO_Updater\"
         entry \"\${entry}\")
  file(WRITE \"${CMAKE_BINARY_DIR}/zuno-updater.desktop\" \"\${entry}\")
")
install(FILES ${CMAKE_BINARY_DIR}/zuno-updater.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/zuno-updater.svg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
foreach(size 16 24 32 48 64 128 256)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/icons/zuno-updater-${size}.png
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps
          RENAME zuno-updater.png)
endforeach()

# Bash completion, and the manual page made from the tool's own help text.
install(FILES ${PROJECT_SOURCE_DIR}/packaging/zuno.bash-completion
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME zuno)
find_package(Python3 REQUIRED COMPONENTS Interpreter)
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/zuno.1
  COMMAND Python3::Interpreter ${PROJECT_SOURCE_DIR}/packaging/make_manpage.py $<TARGET_FILE:zuno>
          ${CMAKE_BINARY_DIR}/zuno.1
  DEPENDS zuno ${PROJECT_SOURCE_DIR}/packaging/make_manpage.py
  COMMENT "zuno.1 from zuno --help" VERBATIM)
add_custom_target(zuno_manpage ALL DEPENDS ${CMAKE_BINARY_DIR}/zuno.1)
install(FILES ${CMAKE_BINARY_DIR}/zuno.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

set(CPACK_PACKAGE_NAME zuno-manager)
set(CPACK_PACKAGE_VENDOR "ZUNO manager developers")
set(CPACK_PACKAGE_CONTACT "ZUNO manager developers <zuno-manager@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Configure and update the ZUNO car control adapter")
set(CPACK_PACKAGE_DESCRIPTION
    "ZUNO_Updater (a Qt window) and zuno (a command-line tool) find the ZUNO adapter on USB, \
read and write its settings, learn and assign IR commands and update its boot loader, \
EEPROM and firmware. Includes the adapter emulator for trying them without hardware.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
# The dependencies come from what the programs and the run-time libraries link.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS udev)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
