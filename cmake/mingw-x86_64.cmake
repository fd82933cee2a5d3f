# The 64-bit Windows program (package g++-mingw-w64-x86-64).
set(mingw_processor x86_64)
include(${CMAKE_CURRENT_LIST_DIR}/mingw.cmake)
