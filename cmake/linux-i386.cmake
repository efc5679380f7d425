# The host compiler in 32-bit mode (Debian's g++-multilib), for the one piece of the test
# bed that a 32-bit process loads: the libusb-1.0 over the cable that Wine's 32-bit USB bus
# takes. Nothing else of the project is built this way (there is no 32-bit Qt).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_CXX_FLAGS_INIT -m32)
set(CMAKE_EXE_LINKER_FLAGS_INIT -m32)
set(CMAKE_SHARED_LINKER_FLAGS_INIT -m32)
set(CMAKE_MODULE_LINKER_FLAGS_INIT -m32)
set(CMAKE_LIBRARY_ARCHITECTURE i386-linux-gnu)
