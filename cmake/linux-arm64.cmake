# Linux on 64-bit ARM (Raspberry Pi 3 and later, ARM servers) (Debian architecture arm64; package g++-aarch64-linux-gnu).
set(cross_processor aarch64)
set(cross_triplet aarch64-linux-gnu)
set(cross_qemu aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
