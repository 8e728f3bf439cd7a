# ARMv7-A in Thumb-2 mode, little-endian, hard-float with NEON, built with Debian's
# arm-linux-gnueabihf cross toolchain against the armhf multiarch libraries.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR armv7-a)
set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)

# -Wno-psabi: this code and the armhf libraries it links are all built by GCC 12,
# so the notes on the argument-passing change of GCC 7.1 concern nothing here.
set(MFX_ARM_FLAGS "-march=armv7-a -mthumb -mfpu=neon -mfloat-abi=hard -Wno-psabi")
set(CMAKE_C_FLAGS_INIT "${MFX_ARM_FLAGS}")
set(CMAKE_CXX_FLAGS_INIT "${MFX_ARM_FLAGS}")

# Programs of the target run on the host through user-mode emulation. The armhf
# sysroot is the host's multiarch tree (libc6:armhf provides /lib/ld-linux-armhf.so.3
# and the libraries under /usr/lib/arm-linux-gnueabihf), so no -L prefix is given:
# the cross toolchain's private copy of libc under /usr/arm-linux-gnueabihf does
# not match the multiarch libstdc++ and crashes threaded programs.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm)
