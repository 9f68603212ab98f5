// Reading a small file a user names (a configuration, a history) whole, without ever blocking on
// a FIFO or a device and without reading more than the caller can use.
#pragma once

#include <cstddef>
#include <string>

enum class regular_file_status {
    read,        // `data` holds the whole file
    missing,     // no such file (ENOENT)
    not_regular, // a directory, FIFO, socket or device: `error` is EISDIR for a directory
    too_large,   // more than the cap: `data` is empty
    failed,      // open or read failed: `error` says why
};

struct regular_file_data {
    regular_file_status status = regular_file_status::failed;
    int error = 0;
    unsigned mode = 0; // the permission bits of a regular file, when opened
    std::string data;
};

// Opens `path` (following symbolic links) without blocking, refuses anything but a regular
// file, and reads it whole when it holds at most `cap` bytes.
regular_file_data regular_file_read(const std::string &path, std::size_t cap);
