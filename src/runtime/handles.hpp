// Owning smart pointers for the C handles of the C and POSIX libraries, so each is released on
// every path; each layer names its own libraries' handles beside these.
#pragma once

#include <dirent.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

template <auto Free> struct c_deleter {
    template <class T> void operator()(T *p) const noexcept { Free(p); }
};

using file_ptr = std::unique_ptr<std::FILE, c_deleter<&std::fclose>>;
using malloc_ptr = std::unique_ptr<char, c_deleter<&std::free>>;
using dir_ptr = std::unique_ptr<DIR, c_deleter<&::closedir>>;
