/* The room of the real-time test device (realtime_pcm.c): what the process's playback device plays,
 * heard back by its capture devices. Both live in one process, so the room is this library's own
 * state. The played audio is kept by the frame of CLOCK_MONOTONIC at which it was heard (48 per ms
 * since boot), so a capture frame finds what sounded when it was recorded, whenever either device
 * gets to run. */
#define _GNU_SOURCE /* pread */
#include "realtime_pcm.h"

#include <errno.h>
#include <fcntl.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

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
    /* What the speaker sent into the room, per played frame: each tap reads it again. */
    double sent[ROOM_FRAMES];
    uint64_t sent_stamp[ROOM_FRAMES]; /* the absolute frame each entry holds, plus 1 */
};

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

void room_speaker_starts(rt_device *dev)
{
    if (the_room.speaker == dev && the_room.first_start_ns == 0)
        the_room.first_start_ns = dev->start_ns;
}

/* Keeps what the speaker plays, frame by frame, under the time it is heard. */
void room_hears_played(const rt_device *dev, const char *at, snd_pcm_uframes_t frames,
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
    if (a < next || a - next >= rt_frames_between(sp, sp->hw, sp->io.appl_ptr))
        return 0.0; /* before it started, or beyond what it was given */
    const snd_pcm_channel_area_t *area = snd_pcm_ioplug_mmap_areas((snd_pcm_ioplug_t *)&sp->io);
    snd_pcm_uframes_t offset = (sp->hw + (snd_pcm_uframes_t)(a - next)) % sp->io.buffer_size;
    int16_t sample;
    memcpy(&sample, (const char *)area->addr + (area->first + offset * area->step) / 8,
           sizeof sample);
    return sample;
}

/* What the speaker sent into the room at absolute frame a: the played sound, turned up once
 * the volume step is due, then clipped as its amplifier would. A frame already played is worked
 * out once, not once per reflection: the room runs in the thread that calls the device, whose
 * share of a core the benchmark measures. */
static double room_speaker_at(struct rt_room_hearing *h, uint64_t a, uint64_t step_from)
{
    const size_t at = a % ROOM_FRAMES;
    const int kept = the_room.stamp[at] == a + 1;
    if (kept && h->sent_stamp[at] == a + 1)
        return h->sent[at];
    double x = room_played_at(a);
    if (h->step_db != 0 && a >= step_from)
        x *= h->step_gain;
    if (h->clip_drive > 0)
        x = 32768.0 / h->clip_drive * tanh(h->clip_drive * x / 32768.0);
    if (kept) {
        h->sent[at] = x;
        h->sent_stamp[at] = a + 1;
    }
    return x;
}

/* Adds to captured frames what the room made of the played audio at their time, the user's
 * words once due, and noise. `first` is the absolute frame of the first of them. */
void room_mixes_in(rt_device *dev, char *at, size_t frames, uint64_t first)
{
    struct rt_room_hearing *h = dev->hearing;
    /* The speaker's hardware may not have caught up with the clock yet. */
    if (the_room.speaker && (the_room.speaker->io.state == SND_PCM_STATE_RUNNING ||
                             the_room.speaker->io.state == SND_PCM_STATE_DRAINING))
        rt_advance(the_room.speaker);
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
                rt_log_event(dev, "barge", absolute_time(barge_from), 0);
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

void room_speaker_opens(rt_device *dev)
{
    the_room.speaker = dev;
}

/* A device goes: the room stops hearing it, or it stops hearing the room. */
void room_device_closes(rt_device *dev)
{
    if (the_room.speaker == dev)
        the_room.speaker = NULL;
    if (dev->hearing) {
        if (dev->hearing->barge_fd >= 0)
            close(dev->hearing->barge_fd);
        free(dev->hearing);
        dev->hearing = NULL;
    }
}

int room_read_setting(snd_config_t *entry, const char *id, rt_room_settings *settings)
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
    settings->given = 1;
    if (strcmp(id, "barge_file") == 0)
        return snd_config_get_string(entry, &settings->barge_file);
    for (size_t k = 0; k < sizeof integers / sizeof integers[0]; k++)
        if (strcmp(id, integers[k].id) == 0)
            return snd_config_get_integer(entry, integers[k].value);
    return -EINVAL;
}

/* A capture device that hears the room; 0, or a negative error. */
int room_hearing_open(rt_device *dev, const rt_room_settings *s)
{
    if (!s->given)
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
    return rt_open_file(s->barge_file, O_RDONLY, &h->barge_fd);
}
