# Linux on 32-bit x86 PCs (Debian architecture i386; package g++-i686-linux-gnu).
set(cross_processor i686)
set(cross_triplet i686-linux-gnu)
set(cross_qemu i386)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
