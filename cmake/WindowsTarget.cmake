# What the Windows build holds: the manager core with the form model, the Windows platform
# layer, Zorvo.dll, the window (ZUNO_Updater.exe) and the zuno tool. Nothing of the emulator,
# the driver or the tests is built here. The installer's helper is.
if(ZUNO_WINDOWS_OUT)
  set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${ZUNO_WINDOWS_OUT})
  set(CMAKE_LIBRARY_OUTPUT_DIRECTORY ${ZUNO_WINDOWS_OUT})
endif()
# Programs and DLLs carry their C and C++ run-times: what is left to import are the system's
# own DLLs.
add_link_options(-static -static-libgcc -static-libstdc++ -s)
# The oldest Windows each architecture's images load on (docs/windows-floor.md): 32-bit
# Windows XP SP3 (NT 5.1) and the first 64-bit Windows, XP x64 / Server 2003 SP2 (NT 5.2).
# The headers then declare nothing newer, so a newer routine does not compile unnoticed, and
# the images' headers name the floor as the system they need.
# packaging/windows/check_floor.py holds every image's imports against what the floor exports.
if(CMAKE_SYSTEM_PROCESSOR STREQUAL "i686")
  set(ZUNO_WINDOWS_FLOOR_MINOR 1)
  set(ZUNO_WINDOWS_FLOOR_NTDDI 0x05010300)  # XP SP3
else()
  set(ZUNO_WINDOWS_FLOOR_MINOR 2)
  set(ZUNO_WINDOWS_FLOOR_NTDDI 0x05020200)  # Server 2003 SP2, XP x64's kernel
endif()
add_compile_definitions(_WIN32_WINNT=0x050${ZUNO_WINDOWS_FLOOR_MINOR}
                        WINVER=0x050${ZUNO_WINDOWS_FLOOR_MINOR}
                        NTDDI_VERSION=${ZUNO_WINDOWS_FLOOR_NTDDI})
add_link_options(-Wl,--major-os-version,5 -Wl,--minor-os-version,${ZUNO_WINDOWS_FLOOR_MINOR}
                 -Wl,--major-subsystem-version,5
                 -Wl,--minor-subsystem-version,${ZUNO_WINDOWS_FLOOR_MINOR})
add_subdirectory(manager)
add_subdirectory(platform/windows)
add_subdirectory(driver/zorvo_dll)
add_subdirectory(frontends)
# The installer's driver helper.
add_subdirectory(packaging/windows)
# The window's probe for the Wine bench, and images the floor check must refuse (test bed,
# never installed).
add_subdirectory(tests/win32/probe)
add_subdirectory(tests/win32/floor_faults)

foreach(image ZUNO_Updater zuno zorvo_dll zuno-driver-setup window_probe)
  target_link_libraries(${image} PRIVATE zuno_windows_runtime)
endforeach()
