// Files written beside their target and renamed over it once complete, removed if never
// renamed, even by a signal that ends the process.
#pragma once

#include "runtime/handles.hpp"

#include <string>

// A file written beside its target under a private temporary name and renamed over the
// target once complete, so the target is only ever its old self or the whole new file. The
// temporary is removed if never renamed: by the destructor, or by a signal that ends the
// process.
struct pending_file_data {
    pending_file_data() = default;
    pending_file_data(const pending_file_data &) = delete;
    pending_file_data &operator=(const pending_file_data &) = delete;
    ~pending_file_data();

    file_ptr file; // open for reading and writing
    int slot = -1; // where the signal handlers find the temporary's name
};

// Creates the temporary beside `target` ("TARGET.XXXXXX", mode 0600); false with errno set.
bool pending_file_open(pending_file_data &pending, const std::string &target);

// Renames the temporary over `target`; the stream stays open. False with errno set, the
// temporary left for the destructor to remove. The caller flushes first.
bool pending_file_commit(pending_file_data &pending, const std::string &target);

// Puts the temporary in place as `target` only if no file of that name exists yet: false with
// errno EEXIST when one does, the temporary left for the destructor to remove.
bool pending_file_commit_new(pending_file_data &pending, const std::string &target);
