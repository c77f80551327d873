# Cross-build for 64-bit Windows with mingw-w64:
#   cmake -S . -B build-win -G Ninja -DCMAKE_TOOLCHAIN_FILE=windows/mingw-w64-x86_64.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(ZELTO_MINGW_TRIPLE x86_64-w64-mingw32)
# The posix thread model gives the whole C++ standard library; it is linked
# statically like libgcc and libstdc++, so the DLL needs no mingw runtime DLL.
find_program(CMAKE_C_COMPILER NAMES ${ZELTO_MINGW_TRIPLE}-gcc-posix ${ZELTO_MINGW_TRIPLE}-gcc REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES ${ZELTO_MINGW_TRIPLE}-g++-posix ${ZELTO_MINGW_TRIPLE}-g++ REQUIRED)
find_program(CMAKE_RC_COMPILER NAMES ${ZELTO_MINGW_TRIPLE}-windres)
find_program(CMAKE_OBJDUMP NAMES ${ZELTO_MINGW_TRIPLE}-objdump)

set(CMAKE_FIND_ROOT_PATH /usr/${ZELTO_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Programs built here run under Wine.
set(CMAKE_CROSSCOMPILING_EMULATOR wine)
