# Zorvo.dll, the USB access library of the Windows build (through the zorvo driver), for
# 32-bit x86 (the program's deliverable) and x86_64, built with mingw-w64 whenever the
# cross compilers are installed, and checked statically by driver/check_image.py --user.
set(ZORVO_DLL_SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/usb/zorvo_dll.cpp
                      ${CMAKE_CURRENT_SOURCE_DIR}/usb/driver_usb_access.cpp)
set(ZORVO_DLL_IMPORTS ${CMAKE_CURRENT_SOURCE_DIR}/usb/zorvo_dll_imports.txt)
foreach(arch i686 x86_64)
  set(triple ${arch}-w64-mingw32)
  find_program(ZORVO_DLL_CXX_${arch} ${triple}-g++)
  if(NOT ZORVO_DLL_CXX_${arch})
    message(STATUS "Zorvo.dll (${arch}): ${triple}-g++ not found, not built")
    continue()
  endif()
  set(out ${CMAKE_BINARY_DIR}/windows/${arch})
  file(MAKE_DIRECTORY ${out})
  add_custom_command(OUTPUT ${out}/Zorvo.dll
    COMMAND ${ZORVO_DLL_CXX_${arch}} -std=c++20 -O2 -Wall -Wextra -Werror -I${PROJECT_SOURCE_DIR}
            -shared -static -static-libgcc -static-libstdc++ -o ${out}/Zorvo.dll
            ${ZORVO_DLL_SOURCES}
    DEPENDS ${ZORVO_DLL_SOURCES} ${CMAKE_CURRENT_SOURCE_DIR}/usb/driver_usb_access.h
            ${CMAKE_CURRENT_SOURCE_DIR}/usb/usb_exports.h
            ${PROJECT_SOURCE_DIR}/manager/link/usb_access.h
            ${PROJECT_SOURCE_DIR}/driver/zorvo/zorvo_ioctl.h
    COMMENT "Zorvo.dll (${arch})" VERBATIM)
  add_custom_target(zorvo_dll_${arch} ALL DEPENDS ${out}/Zorvo.dll)
  if(ZUNO_BUILD_TESTS)
    find_package(Python3 REQUIRED COMPONENTS Interpreter)
    add_test(NAME Windows.ZorvoDll.${arch}
             COMMAND Python3::Interpreter ${PROJECT_SOURCE_DIR}/driver/check_image.py --user
                     ${out}/Zorvo.dll ${arch} ${ZORVO_DLL_IMPORTS})
  endif()
endforeach()

# The check must refuse a module that is not on the list: the same DLL against a list
# without the C run-time's.
if(ZUNO_BUILD_TESTS AND ZORVO_DLL_CXX_i686)
  set(short_list ${CMAKE_CURRENT_BINARY_DIR}/zorvo_dll_imports_without_msvcrt.txt)
  file(STRINGS ${ZORVO_DLL_IMPORTS} lines)
  list(FILTER lines EXCLUDE REGEX "^msvcrt")
  list(JOIN lines "\n" text)
  file(WRITE ${short_list} "${text}\n")
  add_test(NAME Windows.ZorvoDllCheckRefusesAnUnlistedModule
           COMMAND Python3::Interpreter ${PROJECT_SOURCE_DIR}/driver/check_image.py --user
                   ${CMAKE_BINARY_DIR}/windows/i686/Zorvo.dll i686 ${short_list})
  set_tests_properties(Windows.ZorvoDllCheckRefusesAnUnlistedModule PROPERTIES
    PASS_REGULAR_EXPRESSION "imports from msvcrt.dll, which is not allowed")
endif()
