// An answer asked before the question is known to have ended: its transfers move while the
// recording goes on, nothing of it is heard or printed, and it is released or dropped once the
// question is known.
#include "app/live_answer.hpp"
#include "app/live_answer_loop.hpp"
#include "console/account.hpp"
#include "console/messages.hpp"
#include "text/utf8.hpp"

#include <poll.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <utility>
#include <vector>

struct streamed_answer_loop_data {
    std::unique_ptr<live_answer_data> loop;
};

void streamed_answer_loop_free::operator()(streamed_answer_loop_data *held) const noexcept
{
    if (held->loop)
        live_answer_stop_all(*held->loop); // every handle off the multi before it goes
    delete held;
}

bool streamed_answer_hold(streamed_answer_held_data &held, std::string_view question,
                          const settings_data &settings, curl_session_data &session,
                          const ai_conversation_data *conversation, const cancel_scope &turn)
{
    held.loop.reset(new streamed_answer_loop_data{std::make_unique<live_answer_data>()});
    held.question = question;
    live_answer_data &live = *held.loop->loop;
    live.held = true;
    held.said.clear();
    const account_hold quiet(held.said); // the answer may never be heard
    if (live_answer_start(live, question, settings, session, conversation, turn, held.out))
        return true;
    held.loop.reset();
    return false;
}

namespace {

// Moves a held answer on; `transfers` false when its transfers have nothing to do, so only
// what is due by the clock starts.
bool pump_held(streamed_answer_held_data &held, bool transfers)
{
    if (!held.loop)
        return false;
    live_answer_data &live = *held.loop->loop;
    const account_hold quiet(held.said); // the answer may never be heard
    if (transfers) {
        int running = 0;
        curl_multi_perform(live.multi.get(), &running);
        live_answer_take_finished(live);
    }
    live_answer_start_due(live, std::chrono::steady_clock::now());
    return !live.failed;
}

} // namespace

bool streamed_answer_pump(streamed_answer_held_data &held)
{
    return pump_held(held, true);
}

void streamed_answer_wait(streamed_answer_held_data &held, pollfd *fds, unsigned count,
                          int timeout_ms)
{
    if (!held.loop) {
        ::poll(fds, count, timeout_ms);
        return;
    }
    std::vector<curl_waitfd> extra(count);
    for (unsigned i = 0; i < count; ++i)
        extra[i] = {fds[i].fd,
                    static_cast<short>((fds[i].events & POLLIN ? CURL_WAIT_POLLIN : 0) |
                                       (fds[i].events & POLLPRI ? CURL_WAIT_POLLPRI : 0) |
                                       (fds[i].events & POLLOUT ? CURL_WAIT_POLLOUT : 0)),
                    0};
    CURLM *multi = held.loop->loop->multi.get();
    int ready = 0;
    curl_multi_poll(multi, extra.data(), count, timeout_ms, &ready);
    for (unsigned i = 0; i < count; ++i) {
        fds[i].revents = static_cast<short>((extra[i].revents & CURL_WAIT_POLLIN ? POLLIN : 0) |
                                            (extra[i].revents & CURL_WAIT_POLLPRI ? POLLPRI : 0) |
                                            (extra[i].revents & CURL_WAIT_POLLOUT ? POLLOUT : 0));
        ready -= extra[i].revents != 0 ? 1 : 0;
    }
    // Woken by the caller's descriptors alone, with no timer of the transfers' due: a pump
    // would find nothing to do, and this runs for every period of audio.
    long due_ms = 0;
    pump_held(held, ready > 0 || curl_multi_timeout(multi, &due_ms) != CURLM_OK || due_ms == 0);
}

void streamed_answer_cancel(streamed_answer_held_data &held)
{
    if (held.loop && held.loop->loop->cancel)
        held.loop->loop->cancel->cancel(cancel_reason::dropped);
    held.loop.reset();
    held.question.clear();
    held.out = {};
    held.said.clear();
}

bool streamed_answer_release(streamed_answer_held_data &held, streamed_answer_data &out,
                             const streamed_answer_hooks_data &hooks, snd_pcm_t *listen_on)
{
    std::unique_ptr<live_answer_data> live = std::move(held.loop->loop);
    held.loop.reset();
    live->held = false;
    live->out = &out;
    out = std::move(held.out);
    account_show_kept(held.said);
    if (live->answer_line_due)
        std::printf(msg::answer_line, terminal_text(live->stream.text).c_str());
    live_answer_prepare_playing(*live, hooks, listen_on);
    return live_answer_play(std::move(live));
}
