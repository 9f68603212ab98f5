// voiceqa: one spoken question and its spoken answer, from microphone to speaker.
#include "app/exit_status.hpp"
#include "app/run.hpp"
#include "console/messages.hpp"
#include "console/streams.hpp"

#include <alsa/asoundlib.h>

#include <cstdio>
#include <new>

int main(int argc, char **argv)
{
    console_open();
    int status = exit_stage_failed;
    try {
        status = app_run(argc, argv);
    } catch (const std::bad_alloc &) {
        std::fputs(msg::out_of_memory, stderr);
    }
    // Frees alsa-lib's cached configuration so leak checkers see a clean exit.
    snd_config_update_free_global();
    // A result that never reached standard output is a failed run, whatever came before.
    if (!console_close() && status == exit_completed)
        status = exit_stage_failed;
    return status;
}
