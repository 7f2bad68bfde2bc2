# 32-bit ARM (hard float) cross build for routers, tested under qemu-arm:
# 64-bit integers aligned to 8 and unsigned char, unlike the i386 build.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)
set(CMAKE_IGNORE_PATH /usr/lib/x86_64-linux-gnu /lib/x86_64-linux-gnu /usr/lib/i386-linux-gnu)
find_program(QEMU_ARM qemu-arm REQUIRED)
# the target libraries come from Debian's armhf packages (multiarch), so the
# emulator needs no prefix; a prefix would also misdirect exec of native tools
set(CMAKE_CROSSCOMPILING_EMULATOR ${QEMU_ARM})
