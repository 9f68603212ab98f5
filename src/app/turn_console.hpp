// The turn on the console: its phases on the live status line, and the earcons.
#pragma once

#include "app/settings.hpp"
#include "app/turn_io.hpp"

// Shows a turn as the settings ask: the status line (a no-op when it is not drawn) and, with
// --beep, the earcons on the playback device.
class console_turn_display final : public turn_display {
  public:
    explicit console_turn_display(const settings_data &settings) : settings_(settings) {}
    void phase(turn_phase phase) override;
    void stage(const char *stage) override;
    void cue(earcon_kind kind) override;

  private:
    const settings_data &settings_;
};
