// The running account on standard output, and the verbose reports on standard error.
#pragma once

#include <string>
#include <string_view>

struct failure;

// Prints a line of the running account unless quiet.
void account_note(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Prints a line of the running account unless quiet, with `text` shown as
// terminal_text shows it for the format's one %s.
void account_note_text(const char *format, std::string_view text)
    __attribute__((format(printf, 1, 0)));

// Prints a diagnostic line on standard error in verbose mode.
void account_verbose(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Shows what went wrong, each line on its own stream, standard output flushed before each line
// on standard error so the two read in the order they were said.
void account_failure(const failure &what);

// While one lives, what the account would write on standard error (verbose reports and
// failures) is appended to `kept` instead: the troubles of work that may never be shown.
class account_hold {
  public:
    explicit account_hold(std::string &kept) noexcept;
    account_hold(const account_hold &) = delete;
    account_hold &operator=(const account_hold &) = delete;
    ~account_hold();

  private:
    std::string *outer_;
};

// Writes what a hold kept on standard error, and forgets it.
void account_show_kept(std::string &kept);
