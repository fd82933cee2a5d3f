# Cross-compiles for Linux on another processor with Debian's cross compilers
# (package g++-<triplet>). Included by linux-<architecture>.cmake, which sets
# cross_triplet (the compilers' prefix) and cross_qemu (the QEMU user-mode
# emulator that runs the processor's programs here).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${cross_processor})
set(CMAKE_C_COMPILER ${cross_triplet}-gcc)
set(CMAKE_CXX_COMPILER ${cross_triplet}-g++)
set(CMAKE_FIND_ROOT_PATH /usr/${cross_triplet})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# This kernel cannot start the processor's programs by itself (no
# binfmt_misc): QEMU's user mode runs them, the tests among them, with the
# processor's own C library and loader for a dynamically linked one.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-${cross_qemu} -L /usr/${cross_triplet})
