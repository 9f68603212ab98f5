// --list-devices: the capture and playback PCM devices ALSA knows, as "aplay -L" shows them.
#include "audio/device_list.hpp"

#include "audio/pcm_handles.hpp"
#include "console/messages.hpp"
#include "runtime/handles.hpp"

#include <cstring>
#include <memory>

namespace {

struct hints_deleter {
    void operator()(void **hints) const noexcept { snd_device_name_free_hint(hints); }
};
using hints_ptr = std::unique_ptr<void *, hints_deleter>;

// Adds the devices that serve one direction, as "aplay -L" shows them: the name, then the
// description indented.
void list_direction(std::string &listing, void **hints, const char *title, const char *direction)
{
    listing.append(title).append("\n");
    for (void **hint = hints; *hint != nullptr; ++hint) {
        malloc_ptr name(snd_device_name_get_hint(*hint, "NAME"));
        malloc_ptr description(snd_device_name_get_hint(*hint, "DESC"));
        malloc_ptr io(snd_device_name_get_hint(*hint, "IOID"));
        // No IOID means the device serves both directions.
        if (!name || (io && std::strcmp(io.get(), direction) != 0))
            continue;
        listing.append("  ").append(name.get()).append("\n");
        if (!description)
            continue;
        for (const char *line = description.get(); *line != '\0';) {
            const char *end = std::strchr(line, '\n');
            const std::size_t length =
                end ? static_cast<std::size_t>(end - line) : std::strlen(line);
            listing.append("      ").append(line, length).append("\n");
            line += length + (end ? 1 : 0);
        }
    }
}

} // namespace

std::optional<std::string> audio_list_devices(failure &what)
{
    void **raw_hints = nullptr;
    int status = snd_device_name_hint(-1, "pcm", &raw_hints);
    if (status < 0) {
        failure_say(what, failure_stream::error, msg::device_list_failed, snd_strerror(status));
        return std::nullopt;
    }
    hints_ptr hints(raw_hints);
    std::string listing;
    list_direction(listing, hints.get(), "Capture devices:", "Input");
    list_direction(listing, hints.get(), "Playback devices:", "Output");
    return listing;
}

bool audio_has_card()
{
    int card = -1;
    return snd_card_next(&card) == 0 && card >= 0;
}
