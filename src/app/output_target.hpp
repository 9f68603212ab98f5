// -o: where the answer audio goes when it is not played, checked before the turn, and the
// speaker that writes it there (beside the file, then renamed over it).
#pragma once

#include "app/settings.hpp"
#include "app/turn_io.hpp"
#include "net/http_reply.hpp"
#include "net/session.hpp"

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

// A stream written straight through (standard output, a device, a pipe), or a file replaced
// whole.
struct output_target_data {
    std::string path;     // as given
    std::string replaced; // the file renamed over, links followed; empty for a stream
    mode_t mode = 0;      // of the file that replaces it
};

// Checks before anything is recorded or sent that the answer audio can be written where
// asked; nothing after printing why not.
std::optional<output_target_data> check_output(const std::string &path);

// Whether the path names a WAV file (by its extension, in any letter case).
bool ends_with_wav(const std::string &path);

// Writes the audio (as WAV when the name says so) to the target; false, with `what` saying why,
// when it cannot. `audio_fd` is the kept standard output, for "-".
bool output_write(const output_target_data &target, const curl_response_data &audio, int audio_fd,
                  failure &what);

// Synthesizes the answer and writes its audio to the output target.
class file_speaker final : public speaker {
  public:
    file_speaker(const settings_data &settings, curl_session_data &session,
                 const cancel_scope &cancel, const output_target_data &target, int audio_fd)
        : settings_(settings), session_(session), cancel_(cancel), target_(target),
          audio_fd_(audio_fd)
    {
    }
    bool speak(std::string_view answer, turn_record &record) override;

  private:
    const settings_data &settings_;
    curl_session_data &session_;
    const cancel_scope &cancel_;
    const output_target_data &target_;
    int audio_fd_;
};
