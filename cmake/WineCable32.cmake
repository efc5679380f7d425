# The test bed's libusb-1.0 over the cable once more as a 32-bit library (build/wine32/),
# for Wine's 32-bit USB bus: a 32-bit prefix's device host loads the 32-bit
# libusb-1.0.so.0 from the library path, where the 64-bit one is passed over. This source
# tree configured a third time, with only the cable and the test bed's bus in it.
set(probe_dir ${CMAKE_BINARY_DIR}/wine32-probe)
file(WRITE ${probe_dir}/probe.cpp "#include <thread>\nint main() { return 0; }\n")
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -m32 -pthread ${probe_dir}/probe.cpp -o ${probe_dir}/probe
                RESULT_VARIABLE m32_status OUTPUT_QUIET ERROR_QUIET)
if(NOT m32_status EQUAL 0)
  message(STATUS "32-bit libusb over the cable: ${CMAKE_CXX_COMPILER} -m32 cannot link "
                 "(g++-multilib missing), not built; the 32-bit Wine benches will say so")
  return()
endif()
include(ExternalProject)
ExternalProject_Add(zuno_wine_cable_i386
  SOURCE_DIR ${PROJECT_SOURCE_DIR}
  BINARY_DIR ${CMAKE_BINARY_DIR}/wine32-build
  CMAKE_ARGS -DCMAKE_TOOLCHAIN_FILE=${PROJECT_SOURCE_DIR}/cmake/linux-i386.cmake
             -DZUNO_CABLE_LIBUSB_ONLY=ON -DZUNO_CABLE_LIBUSB_DIR=${CMAKE_BINARY_DIR}/wine32
             -DCMAKE_BUILD_TYPE=Release -DZUNO_WERROR=${ZUNO_WERROR} -DZUNO_BUILD_TESTS=OFF
  BUILD_ALWAYS ON
  INSTALL_COMMAND ""
  BUILD_BYPRODUCTS ${CMAKE_BINARY_DIR}/wine32/libusb-1.0.so.0
  USES_TERMINAL_BUILD ON)
if(ZUNO_BUILD_TESTS)
  add_test(NAME WineCable32.A32BitLibraryWithTheSameExports
           COMMAND Python3::Interpreter ${PROJECT_SOURCE_DIR}/tests/driver/check_cable_libusb_32.py
                   ${CMAKE_BINARY_DIR}/wine32/libusb-1.0.so.0
                   ${CMAKE_BINARY_DIR}/wine/libusb-1.0.so.0)
endif()
