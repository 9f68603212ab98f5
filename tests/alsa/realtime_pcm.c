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
 * plays, echoed (see realtime_room.c), and a user who speaks over it:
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
#include "realtime_pcm.h"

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
snd_pcm_uframes_t rt_frames_between(const rt_device *dev, snd_pcm_uframes_t from,
                                    snd_pcm_uframes_t to)
{
    return (to + dev->boundary - from) % dev->boundary;
}

void rt_log_event(const rt_device *dev, const char *event, uint64_t ns, uint64_t frames)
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

/* Logs the marked fixture frame if it is among the n captured from here on, `stream_frame` being
 * the first of them counted from the stream's start. */
static void log_mark(const rt_device *dev, uint64_t stream_frame, snd_pcm_uframes_t n)
{
    if (dev->mark < 0 || (uint64_t)dev->mark < dev->fixture_frame ||
        (uint64_t)dev->mark >= dev->fixture_frame + n)
        return;
    rt_log_event(dev, "mark",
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
int rt_advance(rt_device *dev)
{
    snd_pcm_ioplug_t *io = &dev->io;
    if (!is_playback(dev) && io->state == SND_PCM_STATE_DRAINING)
        return -EPIPE; /* no residue to wait for: alsa-lib stops the stream */
    uint64_t due = hardware_frames(dev) - dev->done;
    /* Playback can play what is queued; capture can fill what is free. */
    snd_pcm_uframes_t room = is_playback(dev)
                                 ? rt_frames_between(dev, dev->hw, io->appl_ptr)
                                 : io->buffer_size - rt_frames_between(dev, io->appl_ptr, dev->hw);
    snd_pcm_uframes_t n = due < room ? (snd_pcm_uframes_t)due : room;
    transfer(dev, n);
    dev->done += n;
    if (n)
        rt_log_event(dev, is_playback(dev) ? "play" : "capture", frame_time(dev, dev->done), n);
    if (due < room || io->state == SND_PCM_STATE_DRAINING)
        return 0;
    rt_log_event(dev, "xrun", frame_time(dev, dev->done), 0);
    if (!is_playback(dev))
        dev->fixture_frame += due - n; /* what the microphone heard meanwhile is lost */
    arm_now(dev);
    return -EPIPE;
}

static snd_pcm_sframes_t rt_pointer(snd_pcm_ioplug_t *io)
{
    rt_device *dev = io->private_data;
    if ((io->state == SND_PCM_STATE_RUNNING || io->state == SND_PCM_STATE_DRAINING) &&
        rt_advance(dev) < 0)
        return -EPIPE;
    return (snd_pcm_sframes_t)dev->hw;
}

static int rt_start(snd_pcm_ioplug_t *io)
{
    rt_device *dev = io->private_data;
    dev->start_ns = now_ns();
    dev->done = 0;
    rt_log_event(dev, "start", dev->start_ns, 0);
    room_speaker_starts(dev);
    arm_now(dev); /* let the first poll look at it */
    return 0;
}

static int rt_stop(snd_pcm_ioplug_t *io)
{
    rt_device *dev = io->private_data;
    if (io->state == SND_PCM_STATE_RUNNING || io->state == SND_PCM_STATE_DRAINING) {
        rt_advance(dev); /* what the hardware played until now was heard */
        rt_log_event(dev, "stop", now_ns(), 0);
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
    room_device_closes(dev);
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
    rt_room_settings room; /* capture only */
} rt_settings;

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
            err = room_read_setting(entry, id, &settings->room);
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

int rt_open_file(const char *path, int flags, int *fd)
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
                            .room = {.echo_seed = 1, .echo_reverb_db = -6}};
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
        err = rt_open_file(settings.file, O_WRONLY | O_CREAT | O_APPEND, &dev->data_fd);
        room_speaker_opens(dev); /* the room hears what it plays */
    } else {
        err = rt_open_file(settings.infile, O_RDONLY, &dev->data_fd);
        if (err == 0)
            err = room_hearing_open(dev, &settings.room);
    }
    if (err == 0)
        err = rt_open_file(settings.log, O_WRONLY | O_CREAT | O_APPEND, &dev->log_fd);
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
