# The real Windows kernel-mode images of zorvo: a 32-bit x86 zorvo.sys (the deliverable)
# and an x86_64 one (for the bench under an independent kernel), built with mingw-w64 and
# the DDK headers that come with it whenever the cross compilers are installed. The driver
# sources are compiled freestanding; the images import only from the kernel, the HAL and
# the USB driver interface library, which check_image.py verifies.
set(ZORVO_IMAGE_FLAGS
  -std=c++17 -O2 -Wall -Wextra -Werror -fno-exceptions -fno-rtti -ffreestanding
  -fno-stack-protector
  # The DDK's IRP stack location guards a Vista member with a version name the SDK headers
  # never define, which an older NTDDI_VERSION then gets wrong.
  -DNTDDI_WINVISTA=0x06000000
  # Two of the DDK headers clash in C++ without these.
  -D__INTRINSIC_DEFINED_InterlockedBitTestAndSet -D__INTRINSIC_DEFINED_InterlockedBitTestAndReset
  -I${PROJECT_SOURCE_DIR})
set(ZORVO_SOURCE_PATHS ${ZORVO_SOURCES})
list(TRANSFORM ZORVO_SOURCE_PATHS PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/)
set(ZORVO_ALLOWED_IMPORTS ${CMAKE_CURRENT_SOURCE_DIR}/zorvo/allowed_imports.txt)
set(ZORVO_IMAGES)

foreach(arch i686 x86_64)
  set(triple ${arch}-w64-mingw32)
  find_program(ZORVO_CXX_${arch} ${triple}-g++)
  find_program(ZORVO_WINDRES_${arch} ${triple}-windres)
  find_program(ZORVO_DLLTOOL_${arch} ${triple}-dlltool)
  find_path(ZORVO_DDK_${arch} ntddk.h
            PATHS /usr/${triple}/include/ddk /usr/share/mingw-w64/include/ddk NO_DEFAULT_PATH)
  if(NOT ZORVO_CXX_${arch} OR NOT ZORVO_WINDRES_${arch} OR NOT ZORVO_DLLTOOL_${arch}
     OR NOT ZORVO_DDK_${arch})
    message(STATUS "zorvo.sys (${arch}): ${triple}-g++ or its DDK headers not found, image not built")
    continue()
  endif()
  # Each image for the oldest Windows of its architecture (cmake/WindowsTarget.cmake says
  # which): the headers declare nothing newer, and its header names that system. The x64
  # image carries unwind data for every function (.pdata), which the x64 kernel's stack
  # walks, crash dumps and debuggers need; 32-bit x86 has no such table, and DWARF unwind
  # data would only be dead weight in a kernel image.
  if(arch STREQUAL "i686")
    set(entry _DriverEntry@8)
    set(floor_flags -D_WIN32_WINNT=0x0501 -DWINVER=0x0501 -DNTDDI_VERSION=0x05010300
                    -fno-asynchronous-unwind-tables)
    set(floor_version 5.1)
  else()
    set(entry DriverEntry)
    set(floor_flags -D_WIN32_WINNT=0x0502 -DWINVER=0x0502 -DNTDDI_VERSION=0x05020200
                    -fasynchronous-unwind-tables)
    set(floor_version 5.2)
  endif()
  string(REPLACE "." ";" floor_parts ${floor_version})
  list(GET floor_parts 0 floor_major)
  list(GET floor_parts 1 floor_minor)
  set(flags ${ZORVO_IMAGE_FLAGS} ${floor_flags} -isystem ${ZORVO_DDK_${arch}})
  set(out ${CMAKE_BINARY_DIR}/driver/${arch})
  file(MAKE_DIRECTORY ${out})
  set(objects)
  foreach(source IN LISTS ZORVO_SOURCE_PATHS)
    get_filename_component(name ${source} NAME_WE)
    set(object ${out}/${name}.o)
    add_custom_command(OUTPUT ${object}
      COMMAND ${ZORVO_CXX_${arch}} ${flags} -c ${source} -o ${object}
      DEPENDS ${source} ${CMAKE_CURRENT_SOURCE_DIR}/zorvo/zorvo.h
              ${CMAKE_CURRENT_SOURCE_DIR}/zorvo/zorvo_ioctl.h
              ${CMAKE_CURRENT_SOURCE_DIR}/zorvo/platform.h
              ${CMAKE_CURRENT_SOURCE_DIR}/zorvo/structure_sizes.cpp
      COMMENT "zorvo (${arch}): ${name}.cpp" VERBATIM)
    list(APPEND objects ${object})
  endforeach()
  # Compiled only for its compile-time checks of the USB structures' sizes.
  add_custom_command(OUTPUT ${out}/structure_sizes.o
    COMMAND ${ZORVO_CXX_${arch}} ${flags} -c
            ${CMAKE_CURRENT_SOURCE_DIR}/zorvo/structure_sizes.cpp -o ${out}/structure_sizes.o
    DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/zorvo/structure_sizes.cpp
    COMMENT "zorvo (${arch}): USB structure sizes" VERBATIM)
  zuno_version_rc(${out}/zorvo.rc zorvo.sys zorvo VFT_DRV
                  "zorvo: raw USB device access through device I/O control"
                  PRODUCT "zorvo USB access driver" SUBTYPE VFT2_DRV_SYSTEM)
  add_custom_command(OUTPUT ${out}/zorvo_res.o
    COMMAND ${ZORVO_WINDRES_${arch}} ${out}/zorvo.rc -O coff -o ${out}/zorvo_res.o
    DEPENDS ${out}/zorvo.rc ${PROJECT_SOURCE_DIR}/packaging/windows/version.rc.in
    COMMENT "zorvo (${arch}): version resource" VERBATIM)
  # The toolchain's own import library for the USB client library keeps the 32-bit stdcall
  # decoration in the import name, which the library does not export; ours names it bare.
  if(arch STREQUAL "i686")
    set(def ${CMAKE_CURRENT_SOURCE_DIR}/zorvo/usbd.def)
  else()
    set(def ${out}/usbd.def)
    file(READ ${CMAKE_CURRENT_SOURCE_DIR}/zorvo/usbd.def def_text)
    string(REGEX REPLACE "@[0-9]+" "" def_text "${def_text}")
    file(WRITE ${def} "${def_text}")
  endif()
  add_custom_command(OUTPUT ${out}/libusbd_bare.a
    COMMAND ${ZORVO_DLLTOOL_${arch}} -k -d ${def} -l ${out}/libusbd_bare.a
    DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/zorvo/usbd.def
    COMMENT "zorvo (${arch}): USB client library imports" VERBATIM)
  add_custom_command(OUTPUT ${out}/zorvo.sys
    COMMAND ${ZORVO_CXX_${arch}} -shared -nostdlib -nostartfiles -Wl,--subsystem,native
            -Wl,--entry,${entry} -Wl,--image-base,0x10000
            -Wl,--major-os-version,${floor_major} -Wl,--minor-os-version,${floor_minor}
            -Wl,--major-subsystem-version,${floor_major}
            -Wl,--minor-subsystem-version,${floor_minor} -o ${out}/zorvo.sys ${objects}
            ${out}/zorvo_res.o ${out}/libusbd_bare.a -lntoskrnl -lhal -lgcc
    DEPENDS ${objects} ${out}/zorvo_res.o ${out}/structure_sizes.o ${out}/libusbd_bare.a
    COMMENT "zorvo (${arch}): zorvo.sys" VERBATIM)
  list(APPEND ZORVO_IMAGES ${out}/zorvo.sys)
  set(ZORVO_IMAGE_${arch} ${out}/zorvo.sys)
  # The Windows installer, configured above this folder, packs them.
  set(ZORVO_IMAGE_${arch} ${out}/zorvo.sys PARENT_SCOPE)
endforeach()

if(ZORVO_IMAGES)
  add_custom_target(zorvo_images ALL DEPENDS ${ZORVO_IMAGES})
endif()

