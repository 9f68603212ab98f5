// Writing the recording to its temporary in blocks and putting it in place under its name.
#include "audio/capture_file.hpp"

#include "console/messages.hpp"
#include "runtime/pending_file.hpp"

#include <pthread.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

struct audio_saving_data {
    pending_file_data pending;
    std::thread thread;
    bool saved = false; // read once the thread is joined
    int error = 0;
};

namespace {

constexpr std::size_t recording_block_bytes = 64 * 1024;

// Renames the recording over the old one on a thread: replacing a file costs a moment that
// the answer need not wait for. False when no thread could be had.
bool save_in_background(audio_saving_data &saving)
{
    try {
        saving.thread = std::thread([&saving] {
            pthread_setname_np(pthread_self(), "voiceqa save");
            saving.saved = pending_file_commit(saving.pending, audio_capture_file);
            saving.error = saving.saved ? 0 : errno;
        });
        return true;
    } catch (const std::system_error &) {
        return false;
    }
}

} // namespace

audio_saving_ptr capture_file_open(capture_file_writer_data &writer, std::size_t piece_bytes,
                                   failure &what)
{
    // Held where a thread of its own can put it in place once it is written.
    audio_saving_ptr saving(new audio_saving_data);
    if (!pending_file_open(saving->pending, audio_capture_file)) {
        // As perror(3) puts it.
        failure_say(what, failure_stream::error, "%s: %s\n", msg::capture_file_failed,
                    std::strerror(errno));
        failure_say(what, failure_stream::error, "%s", msg::capture_file_advice);
        return nullptr;
    }
    writer.file = saving->pending.file.get();
    writer.block.clear();
    writer.block.reserve(recording_block_bytes + piece_bytes);
    return saving;
}

bool capture_file_write(capture_file_writer_data &writer, const void *data, std::size_t bytes)
{
    const char *from = static_cast<const char *>(data);
    writer.block.insert(writer.block.end(), from, from + bytes);
    return writer.block.size() < recording_block_bytes || capture_file_flush(writer);
}

bool capture_file_flush(capture_file_writer_data &writer)
{
    const bool written = writer.block.empty() ||
                         std::fwrite(writer.block.data(), 1, writer.block.size(), writer.file) ==
                             writer.block.size();
    writer.block.clear();
    return written && std::fflush(writer.file) == 0;
}

void capture_file_say_failed(failure &what, const char *step)
{
    failure_say(what, failure_stream::error, msg::capture_file_step_failed, step,
                audio_capture_file, std::strerror(errno));
}

bool capture_file_finish(audio_saving_ptr saving, audio_recording_data &recording,
                         bool in_background, failure &what)
{
    pending_file_data &pending = saving->pending;
    // The upload reads what was written, through this stream: whatever stands at the name
    // by then is not the recording's business.
    std::rewind(pending.file.get());
    recording.file = std::move(pending.file);
    if (in_background && save_in_background(*saving)) {
        recording.saving = std::move(saving);
    } else if (!pending_file_commit(pending, audio_capture_file)) {
        capture_file_say_failed(what, "renaming the recording to");
        return false;
    }
    recording.path = audio_capture_file;
    return true;
}

void audio_saving_free::operator()(audio_saving_data *saving) const noexcept
{
    if (saving->thread.joinable())
        saving->thread.join();
    delete saving; // a temporary never put in place goes with it
}

bool audio_recording_saved(audio_recording_data &recording, failure &what)
{
    if (!recording.saving)
        return true;
    recording.saving->thread.join();
    const bool saved = recording.saving->saved;
    errno = recording.saving->error;
    if (!saved)
        capture_file_say_failed(what, "renaming the recording to");
    recording.saving.reset();
    return saved;
}
