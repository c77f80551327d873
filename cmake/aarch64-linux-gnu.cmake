# Cross-build for 64-bit ARM Linux with Debian's cross compiler
# (crossbuild-essential-arm64) and the :arm64 libraries installed beside the
# build machine's (multiarch). Programs the tests run come from arm64 builds
# only: the build machine's scanimage, saned or python-sane cannot load an
# arm64 backend, so those tests are left out. Test programs run under qemu,
# and the programs they start (zscan, the simulated scanner's daemon)
# through the kernel's binfmt_misc entry that qemu-user-static registers.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
# -L / : the arm64 libraries live in the multiarch directories of the root.
find_program(ZELTO_QEMU_AARCH64 NAMES qemu-aarch64-static qemu-aarch64 REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${ZELTO_QEMU_AARCH64} -L /)
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig)
# The build machine's SANE programs load backends of their own processor
# only (and Debian's arm64 sane-utils cannot be installed beside them): the
# tests that drive them are left out. So are the browser's (not a question
# of the processor, and slow under emulation).
# (IGNORE reads as false and, unlike NOTFOUND, is not searched again.)
foreach(program SCANIMAGE ZELTO_SCANIMAGE SANED SCANBD CHROMIUM)
  set(${program} IGNORE CACHE FILEPATH "a program of the build machine, not used for arm64")
endforeach()
