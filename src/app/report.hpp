// What a turn reports: the stage timer of verbose mode, the --timings lines and the --json
// object, from the turn's record and result.
#pragma once

#include "app/settings.hpp"
#include "app/turn_record.hpp"
#include "net/session.hpp"

#include <cstdint>
#include <vector>

// Reports in verbose mode, when it goes out of scope, how long a stage took.
class stage_timer {
  public:
    explicit stage_timer(const char *stage) : stage_(stage) {}
    stage_timer(const stage_timer &) = delete;
    stage_timer &operator=(const stage_timer &) = delete;
    ~stage_timer();

  private:
    const char *stage_;
    turn_clock::time_point start_ = turn_clock::now();
};

// The --json status of a turn's result, and its reason when the reason is a fixed text
// (null for an answer, and for a failure, whose reason is what the turn said).
struct report_status_data {
    const char *status;
    const char *reason;
};
report_status_data report_status(const turn_result &result);

// Shows what went wrong and keeps it in the record as the reason the turn failed.
void report_failure(turn_record &record, failure what);

// Writes the turn's --json object when asked for (after flushing what the turn printed, which
// may hold a failure's reason); does nothing otherwise.
void report_turn(const settings_data &settings, const turn_record &record,
                 const turn_result &result, const std::vector<curl_timing_data> &exchanges,
                 std::uint32_t number);

// Prints the --timings lines of a turn on standard error.
void report_timings(const turn_record &record, const std::vector<curl_timing_data> &exchanges);
