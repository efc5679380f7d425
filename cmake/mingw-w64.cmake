# Cross-compiling the Windows build (the core, the zuno tool and Zorvo.dll) with mingw-w64.
# ZUNO_WINDOWS_ARCH: i686 (the program's deliverable) or x86_64.
if(NOT ZUNO_WINDOWS_ARCH)
  set(ZUNO_WINDOWS_ARCH x86_64)
endif()
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR ${ZUNO_WINDOWS_ARCH})
# The POSIX-threads flavour: the win32 flavour of Debian's compiler has no std::thread or
# std::mutex, which the form model and the core's shared models use. Linked statically,
# it adds no DLL to the images.
set(CMAKE_CXX_COMPILER ${ZUNO_WINDOWS_ARCH}-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER ${ZUNO_WINDOWS_ARCH}-w64-mingw32-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${ZUNO_WINDOWS_ARCH}-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
