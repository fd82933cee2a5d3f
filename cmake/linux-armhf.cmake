# Linux on 32-bit ARM with hardware floating point (ARMv7, Raspberry Pi OS 32-bit) (Debian architecture armhf; package g++-arm-linux-gnueabihf).
set(cross_processor armv7l)
set(cross_triplet arm-linux-gnueabihf)
set(cross_qemu arm)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
