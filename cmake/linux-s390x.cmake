# Linux on IBM Z: big-endian, with an unsigned plain char (Debian architecture s390x; package g++-s390x-linux-gnu).
set(cross_processor s390x)
set(cross_triplet s390x-linux-gnu)
set(cross_qemu s390x)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
