// --list-devices: the capture and playback PCM devices ALSA knows, as "aplay -L" shows them.
#include "audio/device_list.hpp"

#include "audio/pcm_handles.hpp"
#include "console/messages.hpp"
#include "runtime/handles.hpp"

#include <cstdio>
#include <cstring>
#include <memory>

namespace {

struct hints_deleter {
    void operator()(void **hints) const noexcept { snd_device_name_free_hint(hints); }
};
using hints_ptr = std::unique_ptr<void *, hints_deleter>;

// Prints the devices that serve one direction, as "aplay -L" does: the name, then the
// description indented.
void list_direction(void **hints, const char *title, const char *direction)
{
    std::printf("%s\n", title);
    for (void **hint = hints; *hint != nullptr; ++hint) {
        malloc_ptr name(snd_device_name_get_hint(*hint, "NAME"));
        malloc_ptr description(snd_device_name_get_hint(*hint, "DESC"));
        malloc_ptr io(snd_device_name_get_hint(*hint, "IOID"));
        // No IOID means the device serves both directions.
        if (!name || (io && std::strcmp(io.get(), direction) != 0))
            continue;
        std::printf("  %s\n", name.get());
        if (!description)
            continue;
        for (const char *line = description.get(); *line != '\0';) {
            const char *end = std::strchr(line, '\n');
            auto length = end ? static_cast<int>(end - line) : static_cast<int>(std::strlen(line));
            std::printf("      %.*s\n", length, line);
            line += length + (end ? 1 : 0);
        }
    }
}

} // namespace

int audio_list_devices()
{
    void **raw_hints = nullptr;
    int status = snd_device_name_hint(-1, "pcm", &raw_hints);
    if (status < 0) {
        std::fprintf(stderr, msg::device_list_failed, snd_strerror(status));
        return status;
    }
    hints_ptr hints(raw_hints);
    list_direction(hints.get(), "Capture devices:", "Input");
    list_direction(hints.get(), "Playback devices:", "Output");
    return 0;
}

bool audio_has_card()
{
    int card = -1;
    return snd_card_next(&card) == 0 && card >= 0;
}
