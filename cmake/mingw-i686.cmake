# The 32-bit Windows program (package g++-mingw-w64-i686).
set(mingw_processor i686)
include(${CMAKE_CURRENT_LIST_DIR}/mingw.cmake)
