# Installing like a Linux program. The programs find data.bin and the two run-time
# libraries beside their own executable, so all of them go into one private folder, with
# links to the programs in bin; the udev rule, the desktop entry and the icons go where
# the desktop and udev look for them. `cpack -G DEB` makes the Debian package of the same.
include(GNUInstallDirs)

set(ZUNO_INSTALL_DIR ${CMAKE_INSTALL_LIBEXECDIR}/zuno-manager)
set(ZUNO_PROGRAMS ZUNO_Updater zuno zuno-adapter-emulator)

install(TARGETS ${ZUNO_PROGRAMS} RUNTIME DESTINATION ${ZUNO_INSTALL_DIR})
install(TARGETS zuno_usb_library zuno-hid LIBRARY DESTINATION ${ZUNO_INSTALL_DIR})
# data.bin is not installed: the build's is the emulator's, which a real adapter would run
# as its loader. The maker's file goes into that folder by hand (no upgrade or removal of
# the package touches a file it does not own).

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

# Bash completion; the manual pages (zuno's and the emulator's made from their own help
# text, the window's written by hand), the copyright and the changelog, compressed as
# Debian wants them.
install(FILES ${PROJECT_SOURCE_DIR}/packaging/zuno.bash-completion
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME zuno)
find_package(Python3 REQUIRED COMPONENTS Interpreter)
find_program(ZUNO_GZIP gzip REQUIRED)
set(docs ${CMAKE_BINARY_DIR}/docs)
file(MAKE_DIRECTORY ${docs})
set(compressed)
foreach(program zuno zuno-adapter-emulator)
  add_custom_command(OUTPUT ${docs}/${program}.1.gz
    COMMAND Python3::Interpreter ${PROJECT_SOURCE_DIR}/packaging/make_manpage.py
            $<TARGET_FILE:${program}> ${docs}/${program}.1 ${PROJECT_VERSION}
    COMMAND ${ZUNO_GZIP} -9nf ${docs}/${program}.1
    DEPENDS ${program} ${PROJECT_SOURCE_DIR}/packaging/make_manpage.py
    COMMENT "${program}.1 from ${program} --help" VERBATIM)
  list(APPEND compressed ${docs}/${program}.1.gz)
endforeach()
configure_file(${PROJECT_SOURCE_DIR}/packaging/ZUNO_Updater.1 ${docs}/ZUNO_Updater.1.source @ONLY)
foreach(file ZUNO_Updater.1 changelog)
  set(source ${docs}/${file}.source)
  if(file STREQUAL changelog)
    set(source ${PROJECT_SOURCE_DIR}/packaging/debian/changelog)
  endif()
  add_custom_command(OUTPUT ${docs}/${file}.gz
    COMMAND ${CMAKE_COMMAND} -E copy ${source} ${docs}/${file}
    COMMAND ${ZUNO_GZIP} -9nf ${docs}/${file}
    DEPENDS ${source} VERBATIM)
  list(APPEND compressed ${docs}/${file}.gz)
endforeach()
add_custom_target(zuno_docs ALL DEPENDS ${compressed})
install(FILES ${docs}/zuno.1.gz ${docs}/zuno-adapter-emulator.1.gz ${docs}/ZUNO_Updater.1.gz
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
# The copyright file: ours, and the notice of the JSON library zuno compiles in, taken from
# this machine's copyright file of the very version used.
add_custom_command(OUTPUT ${docs}/copyright
  COMMAND Python3::Interpreter ${PROJECT_SOURCE_DIR}/packaging/third_party_notices.py --debian
          ${PROJECT_SOURCE_DIR}/packaging/debian/copyright ${docs}/copyright
  DEPENDS ${PROJECT_SOURCE_DIR}/packaging/debian/copyright
          ${PROJECT_SOURCE_DIR}/packaging/third_party_notices.py VERBATIM)
add_custom_target(zuno_copyright ALL DEPENDS ${docs}/copyright)
install(FILES ${docs}/changelog.gz ${docs}/copyright
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/zuno-manager)

set(CPACK_PACKAGE_NAME zuno-manager)
set(CPACK_PACKAGE_VENDOR "ZUNO")
set(CPACK_PACKAGE_CONTACT "ZUNO <support@zuno.example.com>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Configure and update the ZUNO car control adapter")
# One paragraph, lines of at most 80 characters.
set(CPACK_PACKAGE_DESCRIPTION "ZUNO_Updater (a Qt window) and zuno (a command-line tool) find \
the ZUNO\nadapter on USB, read and write its settings, learn and assign IR commands and\n\
update its boot loader, EEPROM and firmware. Includes the adapter emulator for\n\
trying them without hardware.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
# The dependencies come from what the programs and the run-time libraries link. The window
# looks as designed with Qt's own Russian texts and a Tahoma-like face.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "udev, qt6-translations-l10n, fonts-wine")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Stripped programs; their debug information goes into zuno-manager-dbgsym (.ddeb). CPack
# strips them itself then (CPACK_STRIP_FILES would leave nothing for that package).
set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)
include(CPack)
