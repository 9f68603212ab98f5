// The option table: every setting's long option, short letter, environment variable and
// configuration-file name, what it sets and its range, in one row each.
#pragma once

#include "app/settings.hpp"

#include <getopt.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

// What a row's value is, and so how each source reads it.
enum class setting_kind {
    text,          // a name (a device, a model, a voice): never holds '#'
    optional_text, // a free text or a file name, absent until given
    flag,          // on or off; the option turns it on
    flag_off,      // on or off; the option (or a variable set to 1) turns it off
    number,        // a whole number from the row's least to its most
    phrase,        // one more stop phrase; the first a source gives replaces the usual ones
    base_url,      // a service address, as settings_check_base_url takes it
    key,           // a service key, handed to credentials_set_file_key under the row's variable
    action,        // what the run does instead of a turn
    config,        // the configuration file to read
    no_config,     // read no configuration file
};

// Where a row's value may come from.
enum option_source : unsigned {
    on_line = 1u << 0,            // the long option, and the short letter when the row has one
    in_file = 1u << 1,            // a `name = value` line of the configuration file
    in_environment = 1u << 2,     // the variable, when set and not empty, gives the value
    on_from_environment = 1u << 3 // the variable set to 1, yes or true turns the flag on
};

using option_target =
    std::variant<std::monostate, std::string settings_data::*,
                 std::optional<std::string> settings_data::*, bool settings_data::*,
                 std::uint32_t settings_data::*, long settings_data::*,
                 std::vector<std::string> settings_data::*, settings_action>;

struct option_row {
    const char *name; // the long option and the file's name, as `sources` says; or nullptr
    setting_kind kind;
    unsigned sources; // option_source bits
    char letter = 0;  // the short option, or 0
    option_target target{};
    const char *variable = nullptr; // the environment variable, or nullptr
    std::uint32_t least = 0;        // a number's range
    std::uint32_t most = 0;
};

// Every row: the long options in the order getopt lists them (its ambiguity message names
// the candidates in this order), the environment's variables in the order they are checked.
std::span<const option_row> options_table();

// The row of a long option's `val` in options_long(); nothing for any other value.
const option_row *options_of_value(int value);

// The long options for getopt_long, ended by a row of zeros; each `val` is the short letter,
// or 256 and more for an option without one.
const option *options_long();

// The short options for getopt, after a ':' so that a missing value is told apart.
const char *options_short();

// The row whose configuration-file name is `name`, or nullptr.
const option_row *options_in_file(std::string_view name);

// The row with `sources` whose name `name` most likely misspells (a letter or two wrong,
// missing, extra or swapped), or nullptr when none is that near.
const option_row *options_nearest(std::string_view name, unsigned sources);

// Whether `name` is a long option that a configuration file may not give.
bool options_line_only(std::string_view name);

// The whole number `text` holds when it lies in the row's range; nothing otherwise.
std::optional<long> options_number(const option_row &row, std::string_view text);

// Sets the row's member (a text or an optional text) to `text`.
void options_set_text(settings_data &settings, const option_row &row, std::string_view text);

// Sets the row's member (a count or a number of seconds) to `number`.
void options_set_number(settings_data &settings, const option_row &row, long number);

// Sets the row's flag as an option or a variable says: `said` on turns a flag on and a
// flag_off row's member off.
void options_set_flag(settings_data &settings, const option_row &row, bool said);

// Marks the row given by `layer`.
void options_give(settings_layer &layer, const option_row &row);

// Adds a stop phrase to the layer's; the first the layer gives replaces the usual ones.
void options_add_phrase(settings_layer &layer, const option_row &row, std::string_view phrase);

// Copies the row's member from `from` to `to`; nothing for a row without one.
void options_copy(settings_data &to, const settings_data &from, const option_row &row);

// Whether `layer` gave the row.
bool options_gave(const settings_layer &layer, const option_row &row);

// Whether `layer` gave any row that sets the member `target`.
bool options_gave_member(const settings_layer &layer, const option_target &target);
