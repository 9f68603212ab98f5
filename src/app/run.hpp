// The program's run: the command line read, what would fail a turn checked first, the console
// set up, then one turn or a conversation.
#pragma once

// What a test build adds to a run.
struct app_run_hooks {
    // Runs between recording a question and uploading it.
    void (*before_upload)() = nullptr;
};

// Runs the program on its command line and returns its exit status: 0 when the turn
// completed (or the conversation ended as asked), 1 when a stage failed, 2 for a usage error,
// 128 + n after signal n. May throw std::bad_alloc.
int app_run(int argc, char **argv, const app_run_hooks &hooks = {});
