# The Windows build of the core, the window, the zuno tool and Zorvo.dll: this source tree configured a
# second time per architecture with the mingw-w64 cross compiler (see WindowsTarget.cmake),
# whenever that compiler is installed. Programs and DLLs land in build/windows/ARCH/.
include(ExternalProject)
find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(ZUNO_WINDOWS_ARCHES "")
foreach(arch i686 x86_64)
  find_program(ZUNO_MINGW_CXX_${arch} ${arch}-w64-mingw32-g++-posix)
  if(NOT ZUNO_MINGW_CXX_${arch})
    message(STATUS "Windows build (${arch}): ${arch}-w64-mingw32-g++-posix not found, not built")
    continue()
  endif()
  list(APPEND ZUNO_WINDOWS_ARCHES ${arch})
  set(out ${CMAKE_BINARY_DIR}/windows/${arch})
  ExternalProject_Add(zuno_windows_${arch}
    SOURCE_DIR ${PROJECT_SOURCE_DIR}
    BINARY_DIR ${CMAKE_BINARY_DIR}/windows/${arch}-build
    CMAKE_ARGS -DCMAKE_TOOLCHAIN_FILE=${PROJECT_SOURCE_DIR}/cmake/mingw-w64.cmake
               -DZUNO_WINDOWS_ARCH=${arch} -DZUNO_WINDOWS_OUT=${out}
               -DCMAKE_BUILD_TYPE=Release -DZUNO_WERROR=ON -DZUNO_BUILD_TESTS=OFF
               # -O3 of this compiler version sees array bounds broken in vector inserts
               # that are not.
               "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -DNDEBUG"
    # Its own build decides what is out of date; the outer one only has to ask it.
    BUILD_ALWAYS ON
    INSTALL_COMMAND ""
    BUILD_BYPRODUCTS ${out}/zuno.exe ${out}/Zorvo.dll ${out}/ZUNO_Updater.exe
                     ${out}/zuno-driver-setup.exe
    USES_TERMINAL_BUILD ON)
  # data.bin lies beside the programs, as it does beside the Linux ones.
  add_custom_command(TARGET zuno_windows_${arch} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E copy_if_different ${CMAKE_BINARY_DIR}/bin/data.bin ${out}/data.bin)
  add_dependencies(zuno_windows_${arch} zuno_images)
  if(ZUNO_BUILD_TESTS)
    add_test(NAME Windows.ZorvoDll.${arch}
             COMMAND Python3::Interpreter ${PROJECT_SOURCE_DIR}/driver/check_image.py --user
                     ${out}/Zorvo.dll ${arch} ${PROJECT_SOURCE_DIR}/driver/zorvo_dll/zorvo_dll_imports.txt)
    add_test(NAME Windows.ZunoUpdaterExe.${arch}
             COMMAND Python3::Interpreter ${PROJECT_SOURCE_DIR}/driver/check_image.py --gui-program
                     ${out}/ZUNO_Updater.exe ${arch}
                     ${PROJECT_SOURCE_DIR}/frontends/win32/zuno_updater_exe_imports.txt)
    add_test(NAME Windows.VersionStamped.${arch}
             COMMAND Python3::Interpreter ${PROJECT_SOURCE_DIR}/tests/win32/check_versions.py
                     ${PROJECT_VERSION} ${out}/ZUNO_Updater.exe ${out}/zuno.exe ${out}/Zorvo.dll
                     ${out}/zuno-driver-setup.exe ${CMAKE_BINARY_DIR}/driver/${arch}/zorvo.sys)
    add_test(NAME Windows.IconEveryWindowsReads.${arch}
             COMMAND Python3::Interpreter ${PROJECT_SOURCE_DIR}/tests/win32/check_icon.py
                     ${CMAKE_BINARY_DIR}/windows/${arch}-build/frontends/win32/zuno-updater.ico)
    # Every image of this architecture against what its oldest Windows exports.
    add_test(NAME Windows.Floor.${arch}
             COMMAND Python3::Interpreter ${PROJECT_SOURCE_DIR}/packaging/windows/check_floor.py
                     --arch ${arch} ${out}/ZUNO_Updater.exe ${out}/zuno.exe ${out}/Zorvo.dll
                     ${out}/zuno-driver-setup.exe ${out}/window_probe.exe
                     ${CMAKE_BINARY_DIR}/driver/${arch}/zorvo.sys)
    add_test(NAME Windows.FloorCheckRefuses.${arch}
             COMMAND Python3::Interpreter ${PROJECT_SOURCE_DIR}/tests/win32/check_floor_refusals.py
                     ${PROJECT_SOURCE_DIR}/packaging/windows/check_floor.py ${arch}
                     ${out}/ZUNO_Updater.exe ${out}/floor_fault_vista_import.exe
                     ${out}/floor_fault_subclass_without_manifest.exe)
    add_test(NAME Windows.Manifests.${arch}
             COMMAND Python3::Interpreter ${PROJECT_SOURCE_DIR}/tests/win32/check_manifests.py
                     ${out}/ZUNO_Updater.exe ${out}/zuno-driver-setup.exe)
    add_test(NAME Windows.ZunoExe.${arch}
             COMMAND Python3::Interpreter ${PROJECT_SOURCE_DIR}/driver/check_image.py --program
                     ${out}/zuno.exe ${arch} ${PROJECT_SOURCE_DIR}/frontends/zuno/zuno_exe_imports.txt)
  endif()
endforeach()

# The check must refuse a module that is not on the list: the same DLL against a list
# without the C run-time's.
if(ZUNO_BUILD_TESTS AND ZUNO_MINGW_CXX_i686)
  set(short_list ${CMAKE_CURRENT_BINARY_DIR}/zorvo_dll_imports_without_msvcrt.txt)
  file(STRINGS ${PROJECT_SOURCE_DIR}/driver/zorvo_dll/zorvo_dll_imports.txt lines)
  list(FILTER lines EXCLUDE REGEX "^msvcrt")
  list(JOIN lines "\n" text)
  file(WRITE ${short_list} "${text}\n")
  add_test(NAME Windows.ZorvoDllCheckRefusesAnUnlistedModule
           COMMAND Python3::Interpreter ${PROJECT_SOURCE_DIR}/driver/check_image.py --user
                   ${CMAKE_BINARY_DIR}/windows/i686/Zorvo.dll i686 ${short_list})
  set_tests_properties(Windows.ZorvoDllCheckRefusesAnUnlistedModule PROPERTIES
    PASS_REGULAR_EXPRESSION "imports from msvcrt.dll, which is not allowed")
endif()
