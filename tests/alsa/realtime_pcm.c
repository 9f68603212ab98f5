/* A test sound device paced in real time: an alsa-lib I/O plugin whose hardware plays into a file
 * or records from a fixture at 48 kHz of CLOCK_MONOTONIC from the moment the stream starts,
 * moving a period at a time. S16_LE, mono, 48000 Hz only; no pause; alsa-lib's own drain.
 *
 * Used from an ALSA configuration as
 *   pcm_type.voiceqa_realtime { lib "/abs/path/to/voiceqa_realtime_pcm.so" }
 *   pcm.speaker { type voiceqa_realtime file "/abs/played.raw" log "/abs/played.log" }
 *   pcm.mic { type voiceqa_realtime infile "/abs/fixture.pcm" log "/abs/capture.log" }
 * where file is appended to, infile is followed by silence once it ends, and optional limits
 * narrow the hardware's: period_min and period_max in frames (default 480 and 4800),
 * periods_min and periods_max (2 and 64), buffer_max in frames (96000). On capture, mark FRAME
 * logs when the microphone hears that frame of the fixture (where its speech ends, say).
 *
 * A capture device may also hear the room: the audio the process's playback device of this type
 * plays, echoed (see the room's section below), and a user who speaks over it:
 *   pcm.mic { ... echo_delay_ms 80 echo_gain_db 6 echo_tail_ms 40 noise 16
 *             barge_file "/abs/words.pcm" barge_at_ms 1500 }
 * where barge_file is heard once, barge_at_ms after the playback device first started. The echo
 * comes echo_delay_ms late (0-1000), echo_gain_db under what was played (-40 to 120; negative is
 * louder), with reflections over echo_tail_ms (0-500) and uniform noise of amplitude noise.
 * Optional, each off by default:
 *   echo_reflections N  the tail is N (1-64) reflections at seeded random times, signs and
 *                       sizes, their energy dying away exponentially, 60 dB by the tail's end,
 *                       and all of it echo_reverb_db (-40 to 10, default -6) against the direct
 *                       sound; echo_seed (default 1) picks the room. Without it: 8 fixed taps.
 *   speaker_clip D      the speaker clips softly (tanh) D dB (1-40) under full scale, as if
 *                       driven D dB into its limit; quiet sound passes as played
 *   echo_step_db S      the speaker's volume turned up S dB (-40 to 40) for what it plays from
 *   echo_step_ms T      T ms after it first started (before it clips)
 *   barge_gain_db G     the user's words G dB (-40 to 40) louder than barge_file holds them
 *
 * The log has one line per event, with times in seconds of CLOCK_MONOTONIC:
 *   start TIME            the stream started
 *   play TIME FRAMES      FRAMES more were played (capture: "capture"), the last of them at TIME
 *   xrun TIME             the buffer ran dry (capture: full) at TIME and the stream stopped
 *   stop TIME             the stream was stopped (drained, dropped or closed)
 *   barge TIME            (capture) the first sample of barge_file was heard at TIME
 *   mark TIME             the marked frame of the fixture was heard at TIME
 */
#define _GNU_SOURCE /* dprintf, pread, timerfd */
#include <alsa/asoundlib.h>
#include <alsa/pcm_external.h>
#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <math.h>
#include <poll.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#define RATE 48000u
#define FRAME_BYTES 2u
#define NS_PER_S 1000000000u

typedef struct {
    snd_pcm_ioplug_t io;
    int timer_fd; /* the poll descriptor: readable whenever the device may be ready */
    int data_fd;  /* playback: receives what is played; capture: the fixture, or -1 for silence */
    int log_fd;
    snd_pcm_uframes_t boundary, avail_min; /* from the software parameters */
    snd_pcm_uframes_t hw;                  /* hardware position, modulo the boundary */
    uint64_t start_ns;                     /* when the stream started */
    uint64_t done;                         /* frames played or captured since then */
    uint64_t fixture_frame;                /* the next frame of the fixture to capture */
    struct rt_room_hearing *hearing;       /* capture: what it hears of the room, or NULL */
    long mark;                             /* the fixture frame to log when heard; -1: none */
} rt_device;

static uint64_t now_ns(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * NS_PER_S + (uint64_t)ts.tv_nsec;
}

/* When frame number `frames` since the start is due, rounded up so the clock has reached it. */
static uint64_t frame_time(const rt_device *dev, uint64_t frames)
{
    return dev->start_ns + (frames * NS_PER_S + RATE - 1) / RATE;
}

/* The frames the hardware has moved since the start: whole periods, as it interrupts once each.
 * Finer steps would let a reader take part of the next period early and so sleep past that
 * period's end, as avail then falls short of avail_min. */
static uint64_t hardware_frames(const rt_device *dev)
{
    uint64_t period = dev->io.period_size;
    return (now_ns() - dev->start_ns) * RATE / NS_PER_S / period * period;
}

static int is_playback(const rt_device *dev)
{
    return dev->io.stream == SND_PCM_STREAM_PLAYBACK;
}

/* Frames from one position to a later one in alsa-lib's ring arithmetic. */
static snd_pcm_uframes_t frames_between(const rt_device *dev, snd_pcm_uframes_t from,
                                        snd_pcm_uframes_t to)
{
    return (to + dev->boundary - from) % dev->boundary;
}

static void log_event(const rt_device *dev, const char *event, uint64_t ns, uint64_t frames)
{
    if (dev->log_fd < 0)
        return;
    if (frames)
        dprintf(dev->log_fd, "%s %" PRIu64 ".%06" PRIu64 " %" PRIu64 "\n", event, ns / NS_PER_S,
                ns % NS_PER_S / 1000, frames);
    else
        dprintf(dev->log_fd, "%s %" PRIu64 ".%06" PRIu64 "\n", event, ns / NS_PER_S,
                ns % NS_PER_S / 1000);
}

/* Absolute expiry; any time in the past makes the descriptor readable at once. */
static void arm_at(const rt_device *dev, uint64_t ns)
{
    struct itimerspec when = {
        .it_value = {.tv_sec = (time_t)(ns / NS_PER_S), .tv_nsec = (long)(ns % NS_PER_S)}};
    timerfd_settime(dev->timer_fd, TFD_TIMER_ABSTIME, &when, NULL);
}

static void arm_now(const rt_device *dev)
{
    arm_at(dev, 1);
}

/* The next period boundary since the start: where real hardware would interrupt. */
static void arm_next_period(const rt_device *dev)
{
    arm_at(dev, frame_time(dev, hardware_frames(dev) + dev->io.period_size));
}

static void write_all(int fd, const char *data, size_t size)
{
    while (size > 0) {
        ssize_t written = write(fd, data, size);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0) {
            SNDERR("voiceqa_realtime: cannot write what was played: %s", strerror(errno));
            return;
        }
        data += written;
        size -= (size_t)written;
    }
}

/* The fixture's next frames, then silence once it has ended. */
static void read_fixture(rt_device *dev, char *data, size_t frames)
{
    size_t got = 0;
    while (dev->data_fd >= 0 && got < frames * FRAME_BYTES) {
        ssize_t r = pread(dev->data_fd, data + got, frames * FRAME_BYTES - got,
                          (off_t)(dev->fixture_frame * FRAME_BYTES + got));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            break;
        got += (size_t)r;
    }
    memset(data + got, 0, frames * FRAME_BYTES - got);
    dev->fixture_frame += frames;
}

/* ---- The room: what the process's playback device plays, heard back by its capture devices.
 * Both live in one process, so the room is this library's own state. The played audio is kept
 * by the frame of CLOCK_MONOTONIC at which it was heard (48 per ms since boot), so a capture
 * frame finds what sounded when it was recorded, whenever either device gets to run. */

#define ROOM_FRAMES (1u << 17) /* 2.7 s of what was played */
#define ROOM_TAPS 8            /* reflections in the fixed tail */
#define ROOM_MAX_TAPS 64       /* reflections in a seeded one */

static struct {
    rt_device *speaker; /* the open playback device, or NULL */
    int16_t played[ROOM_FRAMES];
    uint64_t stamp[ROOM_FRAMES]; /* the absolute frame each entry holds, plus 1 */
    uint64_t first_start_ns;     /* when the speaker first started, or 0 */
} the_room;

struct rt_room_hearing {
    long delay_ms, gain_db, tail_ms, noise, barge_at_ms;
    long reflections, seed, reverb_db, clip_db, step_db, step_ms, barge_gain_db;
    int barge_fd;
    double gain, barge_gain, step_gain, clip_drive;
    int taps; /* past the direct sound */
    uint64_t tap_lag[ROOM_MAX_TAPS + 1];
    double tap_weight[ROOM_MAX_TAPS + 1];
    uint32_t noise_state;
    int barge_logged;
};

static int advance(rt_device *dev);
static int open_file(const char *path, int flags, int *fd);

static uint64_t absolute_frame(uint64_t ns)
{
    return ns / NS_PER_S * RATE + ns % NS_PER_S * RATE / NS_PER_S;
}

/* When an absolute frame is heard, rounded up as frame_time rounds. */
static uint64_t absolute_time(uint64_t frame)
{
    return frame / RATE * NS_PER_S + (frame % RATE * NS_PER_S + RATE - 1) / RATE;
}

/* A number in [0, 1) from the room's own generator, the same for the same seed. */
static double room_random(uint32_t *state)
{
    *state = *state * 1664525u + 1013904223u;
    return (double)(*state >> 8) / 16777216.0;
}

/* Reflections at seeded random times over the tail, one in each of as many equal stretches so
 * none crowd, of random sign and size under an envelope that falls 60 dB by the tail's end,
 * scaled so all of them carry reverb_db against the direct sound. */
static void room_seeds_reflections(struct rt_room_hearing *h)
{
    uint32_t state = (uint32_t)h->seed * 2654435761u + 1u;
    double energy = 0;
    h->taps = (int)h->reflections;
    for (int k = 1; k <= h->taps; k++) {
        double at = ((double)(k - 1) + room_random(&state)) / (double)h->taps; /* of the tail */
        double size = (0.5 + 0.5 * room_random(&state)) * exp(-6.9 * at);
        h->tap_lag[k] = h->tap_lag[0] + (uint64_t)lrint(at * (double)h->tail_ms * RATE / 1000.0);
        h->tap_weight[k] = room_random(&state) < 0.5 ? -size : size;
        energy += size * size;
    }
    double scale = h->tail_ms > 0 ? sqrt(pow(10.0, (double)h->reverb_db / 10.0) / energy) : 0;
    for (int k = 1; k <= h->taps; k++)
        h->tap_weight[k] *= scale;
}

static void room_sets_up(struct rt_room_hearing *h)
{
    h->gain = pow(10.0, -(double)h->gain_db / 20.0);
    h->barge_gain = pow(10.0, (double)h->barge_gain_db / 20.0);
    h->step_gain = pow(10.0, (double)h->step_db / 20.0);
    h->clip_drive = h->clip_db > 0 ? pow(10.0, (double)h->clip_db / 20.0) : 0;
    h->tap_lag[0] = (uint64_t)h->delay_ms * (RATE / 1000);
    h->tap_weight[0] = 1.0;
    if (h->reflections > 0) {
        room_seeds_reflections(h);
    } else {
        h->taps = ROOM_TAPS;
        for (int k = 1; k <= ROOM_TAPS; k++) {
            /* Reflections spread over the tail, alternating in sign, dying away. */
            h->tap_lag[k] = h->tap_lag[0] + (uint64_t)(h->tail_ms * k / ROOM_TAPS) * (RATE / 1000);
            h->tap_weight[k] =
                h->tail_ms > 0 ? (k % 2 ? -0.35 : 0.3) * exp(-3.0 * k / ROOM_TAPS) : 0;
        }
    }
    h->noise_state = 12345;
}

static void room_speaker_starts(rt_device *dev)
{
    if (the_room.speaker == dev && the_room.first_start_ns == 0)
        the_room.first_start_ns = dev->start_ns;
}

/* Keeps what the speaker plays, frame by frame, under the time it is heard. */
static void room_hears_played(const rt_device *dev, const char *at, snd_pcm_uframes_t frames,
                              uint64_t first)
{
    if (the_room.speaker != dev)
        return;
    for (snd_pcm_uframes_t i = 0; i < frames; i++) {
        int16_t sample;
        memcpy(&sample, at + i * FRAME_BYTES, sizeof sample);
        uint64_t a = first + i;
        the_room.played[a % ROOM_FRAMES] = sample;
        the_room.stamp[a % ROOM_FRAMES] = a + 1;
    }
}

/* What sounded at absolute frame a. The speaker's hardware moves a period at a time, but it plays
 * sample by sample: what it is playing now, past its last step, is read from its buffer. */
static double room_played_at(uint64_t a)
{
    if (the_room.stamp[a % ROOM_FRAMES] == a + 1)
        return the_room.played[a % ROOM_FRAMES];
    const rt_device *sp = the_room.speaker;
    if (!sp || (sp->io.state != SND_PCM_STATE_RUNNING && sp->io.state != SND_PCM_STATE_DRAINING))
        return 0.0;
    uint64_t next = absolute_frame(sp->start_ns) + sp->done; /* the hardware's next frame */
    if (a < next || a - next >= frames_between(sp, sp->hw, sp->io.appl_ptr))
        return 0.0; /* before it started, or beyond what it was given */
    const snd_pcm_channel_area_t *area = snd_pcm_ioplug_mmap_areas((snd_pcm_ioplug_t *)&sp->io);
    snd_pcm_uframes_t offset = (sp->hw + (snd_pcm_uframes_t)(a - next)) % sp->io.buffer_size;
    int16_t sample;
    memcpy(&sample, (const char *)area->addr + (area->first + offset * area->step) / 8,
           sizeof sample);
    return sample;
}

/* What the speaker sent into the room at absolute frame a: the played sound, turned up once
 * the volume step is due, then clipped as its amplifier would. */
static double room_speaker_at(const struct rt_room_hearing *h, uint64_t a, uint64_t step_from)
{
    double x = room_played_at(a);
    if (h->step_db != 0 && a >= step_from)
        x *= h->step_gain;
    if (h->clip_drive > 0)
        x = 32768.0 / h->clip_drive * tanh(h->clip_drive * x / 32768.0);
    return x;
}

/* Adds to captured frames what the room made of the played audio at their time, the user's
 * words once due, and noise. `first` is the absolute frame of the first of them. */
static void room_mixes_in(rt_device *dev, char *at, size_t frames, uint64_t first)
{
    struct rt_room_hearing *h = dev->hearing;
    /* The speaker's hardware may not have caught up with the clock yet. */
    if (the_room.speaker && (the_room.speaker->io.state == SND_PCM_STATE_RUNNING ||
                             the_room.speaker->io.state == SND_PCM_STATE_DRAINING))
        advance(the_room.speaker);
    uint64_t started = the_room.first_start_ns ? absolute_frame(the_room.first_start_ns) : 0;
    uint64_t barge_from =
        the_room.first_start_ns ? started + (uint64_t)h->barge_at_ms * (RATE / 1000) : UINT64_MAX;
    uint64_t step_from =
        the_room.first_start_ns ? started + (uint64_t)h->step_ms * (RATE / 1000) : UINT64_MAX;
    for (size_t i = 0; i < frames; i++) {
        uint64_t a = first + i;
        double echo = 0;
        for (int k = 0; k <= h->taps; k++)
            if (h->tap_weight[k] != 0 && a >= h->tap_lag[k])
                echo += h->tap_weight[k] * room_speaker_at(h, a - h->tap_lag[k], step_from);
        h->noise_state = h->noise_state * 1664525u + 1013904223u;
        double sample = h->gain * echo +
                        ((double)(h->noise_state >> 16) / 65536.0 - 0.5) * 2.0 * (double)h->noise;
        int16_t heard;
        memcpy(&heard, at + i * FRAME_BYTES, sizeof heard);
        sample += heard;
        if (h->barge_fd >= 0 && a >= barge_from) {
            if (!h->barge_logged) {
                h->barge_logged = 1;
                log_event(dev, "barge", absolute_time(barge_from), 0);
            }
            int16_t word;
            if (pread(h->barge_fd, &word, sizeof word, (off_t)((a - barge_from) * FRAME_BYTES)) ==
                sizeof word)
                sample += h->barge_gain * word;
        }
        heard = (int16_t)(sample > 32767 ? 32767 : sample < -32768 ? -32768 : lrint(sample));
        memcpy(at + i * FRAME_BYTES, &heard, sizeof heard);
    }
}

/* ---- end of the room */

/* Logs the marked fixture frame if it is among the n captured from here on, `stream_frame` being
 * the first of them counted from the stream's start. */
static void log_mark(const rt_device *dev, uint64_t stream_frame, snd_pcm_uframes_t n)
{
    if (dev->mark < 0 || (uint64_t)dev->mark < dev->fixture_frame ||
        (uint64_t)dev->mark >= dev->fixture_frame + n)
        return;
    log_event(dev, "mark",
              frame_time(dev, stream_frame + ((uint64_t)dev->mark - dev->fixture_frame)), 0);
}

/* The hardware moves on by n frames: plays them from the ring buffer or captures into it. */
static void transfer(rt_device *dev, snd_pcm_uframes_t n)
{
    const snd_pcm_channel_area_t *area = snd_pcm_ioplug_mmap_areas(&dev->io);
    snd_pcm_uframes_t size = dev->io.buffer_size;
    uint64_t frame = absolute_frame(dev->start_ns) + dev->done; /* in the room's time */
    uint64_t stream_frame = dev->done;
    while (n > 0) {
        snd_pcm_uframes_t offset = dev->hw % size;
        snd_pcm_uframes_t chunk = n < size - offset ? n : size - offset;
        char *at = (char *)area->addr + (area->first + offset * area->step) / 8;
        if (!is_playback(dev)) {
            log_mark(dev, stream_frame, chunk);
            read_fixture(dev, at, chunk);
            if (dev->hearing)
                room_mixes_in(dev, at, chunk, frame);
        } else {
            room_hears_played(dev, at, chunk, frame);
            if (dev->data_fd >= 0)
                write_all(dev->data_fd, at, chunk * FRAME_BYTES);
        }
        stream_frame += chunk;
        dev->hw = (dev->hw + chunk) % dev->boundary;
        frame += chunk;
        n -= chunk;
    }
}

/* Brings the hardware up to the clock; -EPIPE on an xrun, when playback has run dry or capture
 * has filled the buffer: the kernel's default stop threshold of a whole buffer. */
static int advance(rt_device *dev)
{
    snd_pcm_ioplug_t *io = &dev->io;
    if (!is_playback(dev) && io->state == SND_PCM_STATE_DRAINING)
        return -EPIPE; /* no residue to wait for: alsa-lib stops the stream */
    uint64_t due = hardware_frames(dev) - dev->done;
    /* Playback can play what is queued; capture can fill what is free. */
    snd_pcm_uframes_t room = is_playback(dev)
                                 ? frames_between(dev, dev->hw, io->appl_ptr)
                                 : io->buffer_size - frames_between(dev, io->appl_ptr, dev->hw);
    snd_pcm_uframes_t n = due < room ? (snd_pcm_uframes_t)due : room;
    transfer(dev, n);
    dev->done += n;
    if (n)
        log_event(dev, is_playback(dev) ? "play" : "capture", frame_time(dev, dev->done), n);
    if (due < room || io->state == SND_PCM_STATE_DRAINING)
        return 0;
    log_event(dev, "xrun", frame_time(dev, dev->done), 0);
    if (!is_playback(dev))
        dev->fixture_frame += due - n; /* what the microphone heard meanwhile is lost */
    arm_now(dev);
    return -EPIPE;
}

static snd_pcm_sframes_t rt_pointer(snd_pcm_ioplug_t *io)
{
    rt_device *dev = io->private_data;
    if ((io->state == SND_PCM_STATE_RUNNING || io->state == SND_PCM_STATE_DRAINING) &&
        advance(dev) < 0)
        return -EPIPE;
    return (snd_pcm_sframes_t)dev->hw;
}

static int rt_start(snd_pcm_ioplug_t *io)
{
    rt_device *dev = io->private_data;
    dev->start_ns = now_ns();
    dev->done = 0;
    log_event(dev, "start", dev->start_ns, 0);
    room_speaker_starts(dev);
    arm_now(dev); /* let the first poll look at it */
    return 0;
}

static int rt_stop(snd_pcm_ioplug_t *io)
{
    rt_device *dev = io->private_data;
    if (io->state == SND_PCM_STATE_RUNNING || io->state == SND_PCM_STATE_DRAINING) {
        advance(dev); /* what the hardware played until now was heard */
        log_event(dev, "stop", now_ns(), 0);
    }
    arm_now(dev); /* a stopped device polls as ready with an error, as the kernel's do */
    return 0;
}

static int rt_prepare(snd_pcm_ioplug_t *io)
{
    rt_device *dev = io->private_data;
    dev->hw = 0; /* alsa-lib resets its own pointers to 0 as well */
    dev->done = 0;
    arm_now(dev);
    return 0;
}

static int rt_sw_params(snd_pcm_ioplug_t *io, snd_pcm_sw_params_t *params)
{
    rt_device *dev = io->private_data;
    snd_pcm_sw_params_get_boundary(params, &dev->boundary);
    snd_pcm_sw_params_get_avail_min(params, &dev->avail_min);
    return 0;
}

/* Turns the timer's expiry into the device's readiness, with the kernel's rules: ready when
 * avail reaches avail_min, nothing while playback drains, an error once stopped. The
 * descriptor stays readable while ready, as a level-triggered one would. */
static int rt_poll_revents(snd_pcm_ioplug_t *io, struct pollfd *pfd, unsigned int nfds,
                           unsigned short *revents)
{
    rt_device *dev = io->private_data;
    uint64_t expirations;
    (void)pfd;
    (void)nfds;
    /* Cleared before looking, so an expiry from now on makes it readable again. */
    if (read(dev->timer_fd, &expirations, sizeof expirations) < 0 && errno != EAGAIN)
        return -errno;
    snd_pcm_sframes_t avail = snd_pcm_avail_update(io->pcm); /* runs rt_pointer */
    unsigned short ready = is_playback(dev) ? POLLOUT : POLLIN;
    *revents = 0;
    switch (io->state) {
    case SND_PCM_STATE_RUNNING:
    case SND_PCM_STATE_PREPARED:
        if (avail >= (snd_pcm_sframes_t)dev->avail_min) {
            *revents = ready;
            arm_now(dev);
        } else if (io->state == SND_PCM_STATE_RUNNING) {
            arm_next_period(dev);
        }
        break;
    case SND_PCM_STATE_DRAINING:
        arm_next_period(dev);
        break;
    default:
        *revents = ready | POLLERR;
        arm_now(dev);
        break;
    }
    return 0;
}

static int rt_close(snd_pcm_ioplug_t *io)
{
    rt_device *dev = io->private_data;
    if (the_room.speaker == dev)
        the_room.speaker = NULL;
    if (dev->hearing) {
        if (dev->hearing->barge_fd >= 0)
            close(dev->hearing->barge_fd);
        free(dev->hearing);
    }
    close(dev->timer_fd);
    if (dev->data_fd >= 0)
        close(dev->data_fd);
    if (dev->log_fd >= 0)
        close(dev->log_fd);
    free(dev);
    return 0;
}

static const snd_pcm_ioplug_callback_t rt_callbacks = {
    .start = rt_start,
    .stop = rt_stop,
    .pointer = rt_pointer,
    .close = rt_close,
    .sw_params = rt_sw_params,
    .prepare = rt_prepare,
    .poll_revents = rt_poll_revents,
};

typedef struct {
    const char *file, *infile, *log;
    long period_min, period_max, periods_min, periods_max, buffer_max, mark;
    /* The room (capture only): heard when any of these is given. */
    int room;
    long echo_delay_ms, echo_gain_db, echo_tail_ms, noise, barge_at_ms;
    long echo_reflections, echo_seed, echo_reverb_db, speaker_clip, echo_step_db, echo_step_ms,
        barge_gain_db;
    const char *barge_file;
} rt_settings;

static int read_room_setting(snd_config_t *entry, const char *id, rt_settings *settings)
{
    struct {
        const char *id;
        long *value;
    } integers[] = {{"echo_delay_ms", &settings->echo_delay_ms},
                    {"echo_gain_db", &settings->echo_gain_db},
                    {"echo_tail_ms", &settings->echo_tail_ms},
                    {"noise", &settings->noise},
                    {"barge_at_ms", &settings->barge_at_ms},
                    {"echo_reflections", &settings->echo_reflections},
                    {"echo_seed", &settings->echo_seed},
                    {"echo_reverb_db", &settings->echo_reverb_db},
                    {"speaker_clip", &settings->speaker_clip},
                    {"echo_step_db", &settings->echo_step_db},
                    {"echo_step_ms", &settings->echo_step_ms},
                    {"barge_gain_db", &settings->barge_gain_db}};
    settings->room = 1;
    if (strcmp(id, "barge_file") == 0)
        return snd_config_get_string(entry, &settings->barge_file);
    for (size_t k = 0; k < sizeof integers / sizeof integers[0]; k++)
        if (strcmp(id, integers[k].id) == 0)
            return snd_config_get_integer(entry, integers[k].value);
    return -EINVAL;
}

/* A capture device that hears the room; 0, or a negative error. */
static int room_hearing_open(rt_device *dev, const rt_settings *s)
{
    if (!s->room)
        return 0;
    /* Beyond these no room is like a real one, and the gains' arithmetic stays far from
     * overflowing. */
    if (s->echo_delay_ms < 0 || s->echo_delay_ms > 1000 || s->echo_gain_db < -40 ||
        s->echo_gain_db > 120 || s->echo_tail_ms < 0 || s->echo_tail_ms > 500 || s->noise < 0 ||
        s->noise > 32767 || s->barge_at_ms < 0 || s->echo_reflections < 0 ||
        s->echo_reflections > ROOM_MAX_TAPS || s->echo_reverb_db < -40 || s->echo_reverb_db > 10 ||
        s->speaker_clip < 0 || s->speaker_clip > 40 || s->echo_step_db < -40 ||
        s->echo_step_db > 40 || s->echo_step_ms < 0 || s->barge_gain_db < -40 ||
        s->barge_gain_db > 40) {
        SNDERR("voiceqa_realtime: bad room settings");
        return -EINVAL;
    }
    dev->hearing = calloc(1, sizeof *dev->hearing);
    if (!dev->hearing)
        return -ENOMEM;
    struct rt_room_hearing *h = dev->hearing;
    h->delay_ms = s->echo_delay_ms;
    h->gain_db = s->echo_gain_db;
    h->tail_ms = s->echo_tail_ms;
    h->noise = s->noise;
    h->barge_at_ms = s->barge_at_ms;
    h->reflections = s->echo_reflections;
    h->seed = s->echo_seed;
    h->reverb_db = s->echo_reverb_db;
    h->clip_db = s->speaker_clip;
    h->step_db = s->echo_step_db;
    h->step_ms = s->echo_step_ms;
    h->barge_gain_db = s->barge_gain_db;
    h->barge_fd = -1;
    room_sets_up(h);
    return open_file(s->barge_file, O_RDONLY, &h->barge_fd);
}

static int read_settings(snd_config_t *conf, rt_settings *settings)
{
    struct {
        const char *id;
        long *value;
    } integers[] = {
        {"period_min", &settings->period_min},   {"period_max", &settings->period_max},
        {"periods_min", &settings->periods_min}, {"periods_max", &settings->periods_max},
        {"buffer_max", &settings->buffer_max},   {"mark", &settings->mark}};
    snd_config_iterator_t i, next;
    snd_config_for_each(i, next, conf)
    {
        snd_config_t *entry = snd_config_iterator_entry(i);
        const char *id;
        if (snd_config_get_id(entry, &id) < 0 || strcmp(id, "comment") == 0 ||
            strcmp(id, "type") == 0 || strcmp(id, "hint") == 0)
            continue;
        int err = -EINVAL;
        if (strcmp(id, "file") == 0)
            err = snd_config_get_string(entry, &settings->file);
        else if (strcmp(id, "infile") == 0)
            err = snd_config_get_string(entry, &settings->infile);
        else if (strcmp(id, "log") == 0)
            err = snd_config_get_string(entry, &settings->log);
        for (size_t k = 0; k < sizeof integers / sizeof integers[0]; k++)
            if (strcmp(id, integers[k].id) == 0)
                err = snd_config_get_integer(entry, integers[k].value);
        if (err == -EINVAL)
            err = read_room_setting(entry, id, settings);
        if (err < 0) {
            SNDERR("voiceqa_realtime: bad or unknown setting %s", id);
            return err;
        }
    }
    return 0;
}

/* The hardware's constraints: one format, like a real codec, and its period and buffer limits. */
static int set_constraints(snd_pcm_ioplug_t *io, const rt_settings *s)
{
    static const unsigned int accesses[] = {SND_PCM_ACCESS_RW_INTERLEAVED,
                                            SND_PCM_ACCESS_MMAP_INTERLEAVED};
    static const unsigned int formats[] = {SND_PCM_FORMAT_S16_LE};
    int err;
    if ((err = snd_pcm_ioplug_set_param_list(io, SND_PCM_IOPLUG_HW_ACCESS, 2, accesses)) < 0 ||
        (err = snd_pcm_ioplug_set_param_list(io, SND_PCM_IOPLUG_HW_FORMAT, 1, formats)) < 0 ||
        (err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_CHANNELS, 1, 1)) < 0 ||
        (err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_RATE, RATE, RATE)) < 0 ||
        (err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_PERIOD_BYTES,
                                               (unsigned int)s->period_min * FRAME_BYTES,
                                               (unsigned int)s->period_max * FRAME_BYTES)) < 0 ||
        (err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_PERIODS,
                                               (unsigned int)s->periods_min,
                                               (unsigned int)s->periods_max)) < 0)
        return err;
    return snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_BUFFER_BYTES,
                                           (unsigned int)(s->period_min * s->periods_min) *
                                               FRAME_BYTES,
                                           (unsigned int)s->buffer_max * FRAME_BYTES);
}

static int open_file(const char *path, int flags, int *fd)
{
    if (!path)
        return 0;
    *fd = open(path, flags | O_CLOEXEC, 0644);
    if (*fd >= 0)
        return 0;
    int err = -errno;
    SNDERR("voiceqa_realtime: cannot open %s: %s", path, strerror(errno));
    return err;
}

SND_PCM_PLUGIN_DEFINE_FUNC(voiceqa_realtime)
{
    (void)root;
    rt_settings settings = {.period_min = 480,
                            .period_max = 4800,
                            .periods_min = 2,
                            .periods_max = 64,
                            .buffer_max = 96000,
                            .mark = -1,
                            .echo_seed = 1,
                            .echo_reverb_db = -6};
    int err = read_settings(conf, &settings);
    if (err < 0)
        return err;
    if (settings.period_min < 1 || settings.period_min > settings.period_max ||
        settings.periods_min < 2 || settings.periods_min > settings.periods_max ||
        settings.buffer_max < settings.period_min * settings.periods_min ||
        settings.buffer_max > 1000000) {
        SNDERR("voiceqa_realtime: inconsistent period or buffer limits");
        return -EINVAL;
    }
    rt_device *dev = calloc(1, sizeof *dev);
    if (!dev)
        return -ENOMEM;
    dev->data_fd = dev->log_fd = -1;
    dev->mark = settings.mark;
    dev->timer_fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (dev->timer_fd < 0) {
        free(dev);
        return -errno;
    }
    if (stream == SND_PCM_STREAM_PLAYBACK) {
        err = open_file(settings.file, O_WRONLY | O_CREAT | O_APPEND, &dev->data_fd);
        the_room.speaker = dev; /* the room hears what it plays */
    } else {
        err = open_file(settings.infile, O_RDONLY, &dev->data_fd);
        if (err == 0)
            err = room_hearing_open(dev, &settings);
    }
    if (err == 0)
        err = open_file(settings.log, O_WRONLY | O_CREAT | O_APPEND, &dev->log_fd);
    dev->io.version = SND_PCM_IOPLUG_VERSION;
    dev->io.name = "voiceqa real-time test device";
    dev->io.callback = &rt_callbacks;
    dev->io.private_data = dev;
    dev->io.poll_fd = dev->timer_fd;
    dev->io.poll_events = POLLIN;
    /* alsa-lib keeps the ring buffer, which serves both read/write and mmap access. */
    dev->io.mmap_rw = 1;
    /* Positions up to the boundary, so a late look never loses a whole buffer. Timestamps stay
     * those of gettimeofday: alsa-lib would not tell programs they are monotonic. */
    dev->io.flags = SND_PCM_IOPLUG_FLAG_BOUNDARY_WA;
    if (err == 0)
        err = snd_pcm_ioplug_create(&dev->io, name, stream, mode);
    if (err < 0) {
        rt_close(&dev->io);
        return err;
    }
    err = set_constraints(&dev->io, &settings);
    if (err < 0) {
        snd_pcm_ioplug_delete(&dev->io); /* closes, which frees dev */
        return err;
    }
    *pcmp = dev->io.pcm;
    return 0;
}

SND_PCM_PLUGIN_SYMBOL(voiceqa_realtime)
