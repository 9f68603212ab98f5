// The program's exit statuses (a signal's is 128 + its number).
#pragma once

inline constexpr int exit_completed = 0;    // the turn completed, the conversation ended as asked
inline constexpr int exit_stage_failed = 1; // a stage failed
inline constexpr int exit_usage = 2;        // the command line or a file it names is unusable
