// Earcons: short synthesised tones that mark listening and failures.
#pragma once

#include <cstdint>
#include <vector>

enum class earcon_kind { listening_starts, listening_ends, turn_failed };

// The tone as S16_LE mono 48 kHz samples: soft, short, and lower for the end than the start.
std::vector<std::int16_t> earcon_samples(earcon_kind kind);
