# Cross build for arm64 (Debian's g++-aarch64-linux-gnu) against the arm64
# packages that scripts/setup installs beside the amd64 ones (dpkg's arm64
# architecture: libraries in /usr/lib/aarch64-linux-gnu, headers shared in
# /usr/include). Its programs run under qemu-user: scripts/test's arm64 pass.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
# Test discovery, the build's own generator (the font table) and CTest run
# the arm64 programs through this. They load the arm64 C library of the
# multiarch folders with its own loader (/lib/ld-linux-aarch64.so.1): the
# cross compiler's copy under /usr/aarch64-linux-gnu (qemu's -L) would pair
# its loader with the multiarch libc.so.6 of another version (on Debian 12,
# 2.36-8 with 2.36-9+deb12u15), and threads hang. The processor emulated is
# the Raspberry Pi 4's Cortex-A72, not qemu's default "max" with every later
# extension, under which Debian 13's arm64 builds ran two and a half times
# slower.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64 -cpu cortex-a72)
# The cross compiler's own folder, and / for the multiarch libraries (OpenGL,
# and those the pkg-config files name, in /usr/lib/aarch64-linux-gnu).
set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# pkg-config reads the target's .pc files only (the host's name its libraries).
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig)
