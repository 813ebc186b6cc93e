# Cross build for the device: 32-bit ARM, Cortex-A8, hard-float.
#   cmake -S . -B build-armhf -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-armhf.cmake
# Compiler: Debian's g++-arm-linux-gnueabihf. Libraries: Debian's armhf
# multiarch packages (/usr/lib/arm-linux-gnueabihf), installed by
# `scripts/deps --target armhf`. Test programs run under qemu-arm.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(QX_TRIPLE arm-linux-gnueabihf)

set(CMAKE_C_COMPILER ${QX_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${QX_TRIPLE}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${QX_TRIPLE})

# 64-bit time_t and off_t on the 32-bit target as well: times past 2038 and
# files past 2 GiB must behave as on the workstation build.
set(_qx_flags "-mcpu=cortex-a8 -mfpu=neon -mfloat-abi=hard -D_FILE_OFFSET_BITS=64 -D_TIME_BITS=64")
set(CMAKE_C_FLAGS_INIT "${_qx_flags}")
set(CMAKE_CXX_FLAGS_INIT "${_qx_flags}")

# Find only the target's libraries: the armhf multiarch folders and the
# cross toolchain's own, never the host's x86-64 ones.
set(CMAKE_FIND_ROOT_PATH /usr/${QX_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)

# pkg-config reads only the armhf .pc files.
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/${QX_TRIPLE}/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# Programs built here (test programs, gtest discovery, ctest) run through
# user-mode emulation of the board's processor. The loader and libraries are
# Debian's armhf multiarch ones (/lib/ld-linux-armhf.so.3, libc6:armhf), the
# ones the -dev:armhf packages link with. Not the cross sysroot: its loader
# (libc6-armhf-cross) lags behind libc6:armhf, and a loader of another glibc
# build than the libc it loads crashes in the first thread started.
find_program(QX_QEMU_ARM qemu-arm REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR "${QX_QEMU_ARM};-cpu;cortex-a8;-L;/")
