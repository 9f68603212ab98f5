// -o: the answer audio's target, checked before the turn, and written beside and renamed.
#include "app/output_target.hpp"
#include "app/report.hpp"
#include "console/account.hpp"
#include "runtime/pending_file.hpp"
#include "text/ascii.hpp"

#include "app/whole_answer.hpp"
#include "audio/wav.hpp"
#include "console/messages.hpp"
#include "runtime/handles.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

// Settles before the turn where the answer's audio may go, then writes it there once it is
// synthesized. check_output records the file to replace and its mode, and an empty `replaced`
// tells output_write to write straight through instead of beside the file. file_speaker::speak
// joins synthesis to that write. The ending of the path, in any letter case, decides whether WAV
// is asked for.
bool ends_with_wav(const std::string &path)
{
    return path.size() >= 4 &&
           ascii_equals_ignoring_case(std::string_view(path).substr(path.size() - 4), ".wav");
}

std::optional<output_target_data> check_output(const std::string &path)
{
    output_target_data target{path, {}, 0};
    auto refuse = [&path](int error) {
        std::fprintf(stderr, msg::output_failed, path.c_str(), std::strerror(error));
        return std::nullopt;
    };
    if (path == "-")
        return target;
    std::string replaced = path;
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0) {
        if (S_ISDIR(info.st_mode))
            return refuse(EISDIR);
        if (!S_ISREG(info.st_mode)) { // a device or a FIFO: written straight through
            if (::access(path.c_str(), W_OK) != 0)
                return refuse(errno);
            return target;
        }
        // Through a link, the file it leads to is replaced, not the link.
        malloc_ptr real(::realpath(path.c_str(), nullptr));
        if (real)
            replaced = real.get();
        // The replacement is a new file, so the old one's permission bits are kept to be put on
        // it.
        target.mode = info.st_mode & 07777;
    } else if (errno != ENOENT) {
        return refuse(errno);
    } else {
        // The mask can only be read by setting it, so it is put back at once. With a mask of 022 a
        // new file gets 0666 & ~022 = 0644.
        const mode_t mask = ::umask(0);
        ::umask(mask);
        target.mode = 0666 & ~mask;
    }
    // Opening a pending file now shows up a directory that can't be written to before the turn is
    // spent, and leaves the target itself alone.
    pending_file_data probe; // removed again at once
    if (!pending_file_open(probe, replaced))
        return refuse(errno);
    target.replaced = replaced;
    return target;
}

bool output_write(const output_target_data &target, const curl_response_data &audio, int audio_fd,
                  failure &what)
{
    const std::string &path = target.path;
    account_note(msg::writing_audio, static_cast<int>(audio.size), path.c_str());
    const bool as_wav = ends_with_wav(path);
    bool written = false;
    if (!target.replaced.empty()) {
        // Written beside the file and renamed over it, so a full disk leaves the old one.
        pending_file_data pending;
        // The order matters: mode, contents and sync all come before the commit, and the first
        // failure skips the rest, so the new file takes the name only when complete.
        written = pending_file_open(pending, target.replaced) &&
                  ::fchmod(::fileno(pending.file.get()), target.mode) == 0 &&
                  wav_write_output(pending.file.get(), audio.data.get(), audio.size, as_wav) &&
                  ::fsync(::fileno(pending.file.get())) == 0 &&
                  pending_file_commit(pending, target.replaced);
    } else {
        // The descriptor is duplicated so that closing this stream leaves `audio_fd` open for its
        // owner.
        file_ptr out(path == "-" ? ::fdopen(::dup(audio_fd), "wb")
                                 : std::fopen(path.c_str(), "wb"));
        written = out && wav_write_output(out.get(), audio.data.get(), audio.size, as_wav);
        // Buffered bytes may not go out until the close, so a full disk can first show here;
        // release() prevents a second close.
        if (written && std::fclose(out.release()) != 0)
            written = false;
    }
    if (!written)
        failure_say(what, failure_stream::error, msg::output_failed, path.c_str(),
                    std::strerror(errno));
    return written;
}

bool file_speaker::speak(std::string_view answer, turn_record &record)
{
    const std::optional<curl_response_data> audio =
        whole_answer_synthesize(answer, settings_, session_, cancel_, record);
    if (!audio)
        return false;
    // Text still buffered goes out ahead of the audio, which is written through a stream of its
    // own.
    std::fflush(stdout);
    failure why;
    const bool written = output_write(target_, *audio, audio_fd_, why);
    record.first_sample_at = turn_clock::now();
    report_failure(record, std::move(why));
    return written;
}
