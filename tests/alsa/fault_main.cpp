// The program with the sound fault seam linked in, and a pause between recording and upload
// in which a test can tamper with the name the recording was saved under.
#include "app/exit_status.hpp"
#include "app/run.hpp"
#include "console/messages.hpp"
#include "console/streams.hpp"
#include "runtime/cancel.hpp"
#include "runtime/signals.hpp"

#include <alsa/asoundlib.h>

#include <cstdio>
#include <cstdlib>
#include <new>

namespace {

void pause_before_upload()
{
    if (const char *milliseconds = std::getenv("VOICEQA_TEST_PAUSE_BEFORE_UPLOAD_MS")) {
        const cancel_scope run(signals_interrupted);
        cancel_sleep(std::atof(milliseconds) / 1000, &run);
    }
}

} // namespace

int main(int argc, char **argv)
{
    console_open();
    int status = exit_stage_failed;
    try {
        app_run_hooks hooks;
        hooks.before_upload = pause_before_upload;
        status = app_run(argc, argv, hooks);
    } catch (const std::bad_alloc &) {
        std::fputs(msg::out_of_memory, stderr);
    }
    snd_config_update_free_global();
    if (!console_close() && status == exit_completed)
        status = exit_stage_failed;
    return status;
}
