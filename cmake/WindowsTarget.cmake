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
add_subdirectory(manager)
add_subdirectory(platform/windows)
add_subdirectory(driver/zorvo_dll)
add_subdirectory(frontends)
# The installer's driver helper.
add_subdirectory(packaging/windows)
# The window's probe for the Wine bench (test bed, never installed).
add_subdirectory(tests/win32/probe)
