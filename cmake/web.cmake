# The program in a browser: WebAssembly from Debian's emscripten (package
# emscripten), which brings its own CMake platform file.
include(/usr/share/emscripten/cmake/Modules/Platform/Emscripten.cmake)
# emcc runs Debian's node-acorn at link time, from a folder that a Node.js
# other than Debian's own does not search by itself.
set(CMAKE_CXX_LINKER_LAUNCHER env NODE_PATH=/usr/share/nodejs)
