// The audio thread of an answer that is listened over. It owns both devices from start to stop,
// waits on their descriptors and a command eventfd, writes the speaker from a single-producer
// ring that the answer's loop fills, hands the canceller exactly what it wrote, reads and
// cleans the microphone and runs the barge-in detector. It prints nothing, throws nothing
// across its boundary, and tells the loop what happened through flags and an eventfd.
#include "audio/audio_engine.hpp"

#include "audio/barge_in.hpp"
#include "audio/format.hpp"
#include "audio/pcm.hpp"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

namespace {

using clock_type = std::chrono::steady_clock;

constexpr std::uint64_t ring_frames = audio_rate; // 1 s queued ahead of the speaker
constexpr int longest_wait_ms = 20;               // an interrupt is seen within this
constexpr std::size_t most_descriptors = 16;
constexpr std::uint64_t cleaned_ring_samples = audio_rate; // 1 s of cleaned sound kept for the loop
constexpr std::uint64_t cleaned_told_every = 4 * echo_frame_samples; // the loop woken per 40 ms

double thread_seconds()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// An eventfd closed with its owner.
struct event_fd_data {
    int fd = -1;
    event_fd_data() : fd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
    event_fd_data(const event_fd_data &) = delete;
    event_fd_data &operator=(const event_fd_data &) = delete;
    ~event_fd_data()
    {
        if (fd >= 0)
            ::close(fd);
    }
    void signal() const noexcept
    {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = ::write(fd, &one, sizeof one);
    }
    void clear() const noexcept
    {
        std::uint64_t count = 0;
        [[maybe_unused]] const ssize_t got = ::read(fd, &count, sizeof count);
    }
};

constexpr std::uint64_t no_frame = ~std::uint64_t{0};

} // namespace

struct audio_engine_state {
    // Set before the thread starts; the thread's alone until it is joined.
    snd_pcm_t *capture = nullptr;
    barge_in_data barge;
    snd_pcm_t *speaker = nullptr; // once attached
    bool speaker_dropped = false;
    bool drained_told = false;
    int failures_in_a_row = 0;
    std::uint64_t written = 0; // frames written to the speaker
    std::vector<pollfd> fds;

    // Between the two threads.
    event_fd_data commands; // the loop to the thread
    event_fd_data events;   // the thread to the loop
    std::atomic<snd_pcm_t *> attach{nullptr};
    std::atomic<std::uint64_t> cushion{0};
    std::atomic<bool> all_queued{false};
    std::atomic<bool> quit{false};
    std::atomic<bool> drop{false};
    std::atomic<unsigned> pending{0};
    // The speaker's queue: the loop writes at `queued_to`, the thread reads at `played_from`.
    std::vector<std::int16_t> ring = std::vector<std::int16_t>(ring_frames);
    std::atomic<std::uint64_t> queued_to{0};
    std::atomic<std::uint64_t> played_from{0};
    // The cleaned sound's queue, the other way: the thread writes at `cleaned_to`, the loop
    // reads at `cleaned_from`. Once it would overflow, nothing more is kept.
    bool keep_cleaned = false;
    std::vector<std::int16_t> cleaned_ring;
    std::atomic<std::uint64_t> cleaned_to{0};
    std::atomic<std::uint64_t> cleaned_from{0};
    std::atomic<bool> cleaned_lost{false};
    std::uint64_t cleaned_told_at = 0; // the thread's: where it last woke the loop for them
    std::atomic<std::uint64_t> speech_heard_at{no_frame}; // the other ear's onset
    std::atomic<bool> user_spoke{false};                  // the other ear is sure
    std::atomic<std::uint64_t> played{0};                 // frames that left the speaker

    // Read by the loop once the thread is joined.
    audio_engine_result_data result;
    clock_type::time_point started_at = clock_type::now();
    std::thread thread;
};

namespace {

void tell(audio_engine_state &s, unsigned event)
{
    s.pending.fetch_or(event, std::memory_order_acq_rel);
    s.events.signal();
}

// Frames the speaker holds that have not played; 0 when it cannot say.
std::uint64_t speaker_queued(snd_pcm_t *speaker)
{
    snd_pcm_sframes_t delay = 0;
    return snd_pcm_delay(speaker, &delay) == 0 && delay > 0 ? static_cast<std::uint64_t>(delay) : 0;
}

// Silences the speaker now; what it had played by then is kept for the history.
void drop_speaker(audio_engine_state &s)
{
    if (s.speaker == nullptr || s.speaker_dropped)
        return;
    const std::uint64_t held = speaker_queued(s.speaker);
    s.result.played_at_stop = s.written - std::min(s.written, held);
    snd_pcm_drop(s.speaker);
    s.speaker_dropped = true;
    // Whatever is queued will never play.
    s.played_from.store(s.queued_to.load(std::memory_order_acquire), std::memory_order_release);
}

// A frame just cleaned, kept for the loop to take.
void keep_cleaned(void *context, const std::int16_t *frame) noexcept
{
    audio_engine_state &s = *static_cast<audio_engine_state *>(context);
    if (s.cleaned_lost.load(std::memory_order_relaxed))
        return;
    const std::uint64_t to = s.cleaned_to.load(std::memory_order_relaxed);
    if (to + echo_frame_samples - s.cleaned_from.load(std::memory_order_acquire) >
        cleaned_ring_samples) {
        s.cleaned_lost.store(true, std::memory_order_release);
        return;
    }
    // The ring holds whole frames: its size is a multiple of theirs.
    std::copy(frame, frame + echo_frame_samples, s.cleaned_ring.data() + to % cleaned_ring_samples);
    s.cleaned_to.store(to + echo_frame_samples, std::memory_order_release);
    if (to + echo_frame_samples - s.cleaned_told_at >= cleaned_told_every) {
        s.cleaned_told_at = to + echo_frame_samples;
        tell(s, audio_engine_cleaned);
    }
}

void speaker_failed(audio_engine_state &s, int status)
{
    s.result.speaker_status = status;
    drop_speaker(s);
    tell(s, audio_engine_failed);
}

// Writes what the queue holds and the speaker takes now, feeding the canceller the same
// samples, and starts the sound once enough is queued.
void feed_speaker(audio_engine_state &s)
{
    if (s.speaker == nullptr || s.speaker_dropped)
        return;
    for (;;) {
        const std::uint64_t from = s.played_from.load(std::memory_order_relaxed);
        const std::uint64_t to = s.queued_to.load(std::memory_order_acquire);
        snd_pcm_sframes_t room = snd_pcm_avail_update(s.speaker);
        if (room < 0) {
            if (room == -EPIPE)
                tell(s, audio_engine_underrun);
            const int recovered = pcm_recover(s.speaker, static_cast<int>(room), false);
            if (recovered < 0 || ++s.failures_in_a_row >= pcm_xruns_before_giving_up) {
                speaker_failed(s, recovered < 0 ? recovered : -EIO);
                return;
            }
            continue; // prepared again: it starts once the cushion is back
        }
        const std::uint64_t chunk = std::min<std::uint64_t>(
            {to - from, static_cast<std::uint64_t>(room), ring_frames - from % ring_frames});
        if (chunk == 0)
            break;
        const std::int16_t *at = s.ring.data() + from % ring_frames;
        const snd_pcm_sframes_t got = snd_pcm_writei(s.speaker, at, chunk);
        if (got == -EAGAIN)
            break;
        if (got < 0) {
            const int recovered = pcm_recover(s.speaker, static_cast<int>(got), false);
            if (recovered < 0 || ++s.failures_in_a_row >= pcm_xruns_before_giving_up) {
                speaker_failed(s, recovered < 0 ? recovered : static_cast<int>(got));
                return;
            }
            continue;
        }
        s.failures_in_a_row = 0;
        // The far end of the echo: exactly these samples, in the order they play.
        barge_in_played(s.barge, reinterpret_cast<const char *>(at),
                        static_cast<std::uint64_t>(got));
        if (s.written == 0)
            s.result.first_sample_at = clock_type::now();
        s.written += static_cast<std::uint64_t>(got);
        s.played_from.store(from + static_cast<std::uint64_t>(got), std::memory_order_release);
    }
    const bool all_in = s.all_queued.load(std::memory_order_acquire) &&
                        s.played_from.load(std::memory_order_relaxed) ==
                            s.queued_to.load(std::memory_order_acquire);
    const std::uint64_t held = speaker_queued(s.speaker);
    if (snd_pcm_state(s.speaker) == SND_PCM_STATE_PREPARED && held > 0 &&
        (all_in || held >= s.cushion.load(std::memory_order_relaxed))) {
        if (const int status = snd_pcm_start(s.speaker); status < 0) {
            speaker_failed(s, status);
            return;
        }
    }
    if (!all_in || s.drained_told)
        return;
    // Drained here, so the microphone listens to the last sample; asking again lets a device
    // whose state follows its pointer see the end.
    const snd_pcm_state_t state = snd_pcm_state(s.speaker);
    int status = 0;
    if (state == SND_PCM_STATE_RUNNING || state == SND_PCM_STATE_DRAINING)
        status = snd_pcm_drain(s.speaker);
    if (status == -EAGAIN)
        return;
    s.drained_told = true;
    s.result.drained = status == 0;
    tell(s, audio_engine_drained);
}

// The user was heard by another ear: what follows the last cleaned frame is the question's,
// as heard (the cleaned frames lag what was heard, so it goes on from as far back), and the
// answer is silenced.
void heard_elsewhere(audio_engine_state &s)
{
    barge_in_data &barge = s.barge;
    barge.heard = true;
    barge.words.assign(barge.last_heard.end() - echo_canceller_lag_samples, barge.last_heard.end());
    barge.words.insert(barge.words.end(), barge.near.begin(), barge.near.end());
    barge.near.clear();
    s.result.heard_elsewhere = true;
    drop_speaker(s);
}

// The descriptors to wait on: commands, the microphone, and the speaker while it has
// something to write (a ready speaker with nothing to give would wake the thread for ever).
void gather(audio_engine_state &s, std::size_t &capture_count, std::size_t &speaker_count)
{
    s.fds.resize(most_descriptors);
    s.fds[0] = {s.commands.fd, POLLIN, 0};
    std::size_t used = 1;
    capture_count = 0;
    speaker_count = 0;
    if (!s.barge.failed) {
        const int n = snd_pcm_poll_descriptors(s.capture, s.fds.data() + used,
                                               static_cast<unsigned>(most_descriptors / 2 - 1));
        capture_count = n > 0 ? static_cast<std::size_t>(n) : 0;
        used += capture_count;
    }
    const bool to_write = s.played_from.load(std::memory_order_relaxed) !=
                          s.queued_to.load(std::memory_order_acquire);
    if (s.speaker != nullptr && !s.speaker_dropped && to_write) {
        const int n = snd_pcm_poll_descriptors(s.speaker, s.fds.data() + used,
                                               static_cast<unsigned>(most_descriptors - used));
        speaker_count = n > 0 ? static_cast<std::size_t>(n) : 0;
        used += speaker_count;
    }
    s.fds.resize(used);
}

void run(audio_engine_state &s)
{
    while (!s.quit.load(std::memory_order_acquire)) {
        std::size_t capture_count = 0;
        std::size_t speaker_count = 0;
        gather(s, capture_count, speaker_count);
        const int ready = ::poll(s.fds.data(), s.fds.size(), longest_wait_ms);
        if (ready > 0 && (s.fds[0].revents & POLLIN) != 0)
            s.commands.clear();
        // The devices' own view of readiness; it also lets them rearm what they poll on.
        unsigned short revents = 0;
        if (capture_count > 0)
            snd_pcm_poll_descriptors_revents(s.capture, s.fds.data() + 1,
                                             static_cast<unsigned>(capture_count), &revents);
        if (speaker_count > 0)
            snd_pcm_poll_descriptors_revents(s.speaker, s.fds.data() + 1 + capture_count,
                                             static_cast<unsigned>(speaker_count), &revents);
        if (s.quit.load(std::memory_order_acquire))
            break;
        if (s.speaker == nullptr) {
            if (snd_pcm_t *given = s.attach.load(std::memory_order_acquire)) {
                s.speaker = given;
                snd_pcm_nonblock(s.speaker, 1);
            }
        }
        if (s.drop.load(std::memory_order_acquire) || s.barge.heard)
            drop_speaker(s);
        feed_speaker(s);
        if (const std::uint64_t at = s.speech_heard_at.load(std::memory_order_acquire);
            at != no_frame)
            s.barge.service_onset = at;
        const bool was_heard = s.barge.heard;
        if (!s.barge.heard && !s.barge.failed && s.barge.capture != nullptr &&
            s.user_spoke.load(std::memory_order_acquire))
            heard_elsewhere(s);
        if (s.speaker != nullptr && !s.speaker_dropped)
            s.played.store(s.written - std::min(s.written, speaker_queued(s.speaker)),
                           std::memory_order_relaxed);
        if (s.barge.heard)
            barge_in_keep_listening(s.barge);
        else if (barge_in_listen(s.barge, s.speaker_dropped ? nullptr : s.speaker))
            drop_speaker(s);
        if (!was_heard && s.barge.heard)
            tell(s, audio_engine_barge_in);
    }
}

void thread_main(audio_engine_state &s) noexcept
{
    pthread_setname_np(pthread_self(), "voiceqa audio"); // as top -H and debuggers show it
    const double started = thread_seconds();
    try {
        run(s);
    } catch (...) {
        // Out of memory: the listening is given up, the sound with it.
        s.barge.failed = true;
        speaker_failed(s, -ENOMEM);
    }
    if (s.drop.load(std::memory_order_acquire))
        drop_speaker(s);
    if (s.speaker != nullptr)
        snd_pcm_nonblock(s.speaker, 0);
    barge_in_end(s.barge);
    s.result.heard = s.barge.heard && !s.barge.failed;
    s.result.words = std::move(s.barge.words);
    s.result.frames_written = s.written;
    if (!s.speaker_dropped)
        s.result.played_at_stop =
            s.written - std::min(s.written, s.speaker == nullptr ? 0 : speaker_queued(s.speaker));
    s.result.room_delay_ms = echo_canceller_room_delay_ms(s.barge.canceller);
    s.result.echo_coupling_db = barge_in_coupling_db(s.barge);
    s.result.echo_cancellation_db = barge_in_cancellation_db(s.barge);
    s.result.work_s = thread_seconds() - started;
}

} // namespace

void audio_engine_state_free::operator()(audio_engine_state *state) const noexcept
{
    if (state->thread.joinable()) {
        state->quit.store(true, std::memory_order_release);
        state->commands.signal();
        state->thread.join();
    }
    delete state;
}

bool audio_engine_start(audio_engine_data &engine, snd_pcm_t *capture, bool keep_cleaned_sound)
{
    static_assert(cleaned_ring_samples % echo_frame_samples == 0);
    engine.state.reset();
    std::unique_ptr<audio_engine_state, audio_engine_state_free> state(new audio_engine_state);
    if (state->commands.fd < 0 || state->events.fd < 0)
        return false;
    if (!barge_in_begin(state->barge, capture))
        return false;
    state->capture = capture;
    if (keep_cleaned_sound) {
        state->keep_cleaned = true;
        state->cleaned_ring.resize(cleaned_ring_samples);
        state->barge.on_cleaned = keep_cleaned;
        state->barge.cleaned_context = state.get();
    }
    // Signals go to the loop, whose waits they must cut short: the thread blocks them all.
    sigset_t all;
    sigset_t before;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &before);
    try {
        state->thread = std::thread(thread_main, std::ref(*state));
    } catch (...) {
        pthread_sigmask(SIG_SETMASK, &before, nullptr);
        barge_in_end(state->barge);
        return false;
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    engine.state = std::move(state);
    return true;
}

int audio_engine_fd(const audio_engine_data &engine)
{
    return engine.state ? engine.state->events.fd : -1;
}

void audio_engine_attach_speaker(audio_engine_data &engine, snd_pcm_t *playback,
                                 std::uint64_t cushion_frames)
{
    if (!engine.state)
        return;
    engine.state->cushion.store(cushion_frames, std::memory_order_relaxed);
    engine.state->attach.store(playback, std::memory_order_release);
    engine.state->commands.signal();
}

std::uint64_t audio_engine_queue(audio_engine_data &engine, const char *bytes, std::uint64_t frames)
{
    if (!engine.state)
        return 0;
    audio_engine_state &s = *engine.state;
    const std::uint64_t to = s.queued_to.load(std::memory_order_relaxed);
    const std::uint64_t from = s.played_from.load(std::memory_order_acquire);
    const std::uint64_t taken = std::min(frames, ring_frames - (to - from));
    for (std::uint64_t done = 0; done < taken;) {
        const std::uint64_t at = (to + done) % ring_frames;
        const std::uint64_t chunk = std::min(taken - done, ring_frames - at);
        std::memcpy(s.ring.data() + at, bytes + bytes_of(done), bytes_of(chunk));
        done += chunk;
    }
    if (taken > 0) {
        s.queued_to.store(to + taken, std::memory_order_release);
        s.commands.signal();
    }
    return taken;
}

void audio_engine_all_queued(audio_engine_data &engine)
{
    if (!engine.state || engine.state->all_queued.exchange(true, std::memory_order_acq_rel))
        return;
    engine.state->commands.signal();
}

unsigned audio_engine_take_events(audio_engine_data &engine)
{
    if (!engine.state)
        return 0;
    engine.state->events.clear();
    return engine.state->pending.exchange(0, std::memory_order_acq_rel);
}

bool audio_engine_take_cleaned(audio_engine_data &engine, std::vector<std::int16_t> &out)
{
    if (!engine.state || !engine.state->keep_cleaned)
        return false;
    audio_engine_state &s = *engine.state;
    const std::uint64_t to = s.cleaned_to.load(std::memory_order_acquire);
    std::uint64_t from = s.cleaned_from.load(std::memory_order_relaxed);
    while (from < to) {
        const std::uint64_t at = from % cleaned_ring_samples;
        const std::uint64_t chunk = std::min(to - from, cleaned_ring_samples - at);
        out.insert(out.end(), s.cleaned_ring.begin() + static_cast<std::ptrdiff_t>(at),
                   s.cleaned_ring.begin() + static_cast<std::ptrdiff_t>(at + chunk));
        from += chunk;
    }
    s.cleaned_from.store(from, std::memory_order_release);
    return !s.cleaned_lost.load(std::memory_order_acquire);
}

void audio_engine_speech_heard(audio_engine_data &engine, std::uint64_t cleaned_frame)
{
    if (!engine.state)
        return;
    engine.state->speech_heard_at.store(cleaned_frame, std::memory_order_release);
    engine.state->commands.signal();
}

std::uint64_t audio_engine_played(const audio_engine_data &engine)
{
    return engine.state ? engine.state->played.load(std::memory_order_relaxed) : 0;
}

void audio_engine_user_spoke(audio_engine_data &engine)
{
    if (!engine.state)
        return;
    engine.state->user_spoke.store(true, std::memory_order_release);
    engine.state->commands.signal();
}

audio_engine_result_data audio_engine_stop(audio_engine_data &engine, bool drop)
{
    if (!engine.state)
        return {};
    audio_engine_state &s = *engine.state;
    if (drop)
        s.drop.store(true, std::memory_order_release);
    s.quit.store(true, std::memory_order_release);
    s.commands.signal();
    if (s.thread.joinable())
        s.thread.join();
    audio_engine_result_data result = std::move(s.result);
    if (s.keep_cleaned)
        result.cleaned_lost = !audio_engine_take_cleaned(engine, result.cleaned);
    result.wall_s = std::chrono::duration<double>(clock_type::now() - s.started_at).count();
    engine.state.reset();
    return result;
}
