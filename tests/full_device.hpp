#pragma once

#include <streambuf>

// An output device that takes nothing, like a full disk.
struct FullDevice : std::streambuf {
    int_type overflow(int_type /*c*/) override { return traits_type::eof(); }
    std::streamsize xsputn(const char* /*s*/, std::streamsize /*n*/) override { return 0; }
};
