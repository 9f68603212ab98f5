/* The parts of the real-time test device (realtime_pcm.c) that the room it plays into
 * (realtime_room.c) shares. */
#ifndef VOICEQA_REALTIME_PCM_H
#define VOICEQA_REALTIME_PCM_H

#include <alsa/asoundlib.h>
#include <alsa/pcm_external.h>
#include <stdint.h>

/* Shared by the two files, not by the programs that load the plugin. */
#define RT_HIDDEN __attribute__((visibility("hidden")))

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

/* The room's settings on a capture device: heard when any of them is given. */
typedef struct {
    int given;
    long echo_delay_ms, echo_gain_db, echo_tail_ms, noise, barge_at_ms;
    long echo_reflections, echo_seed, echo_reverb_db, speaker_clip, echo_step_db, echo_step_ms,
        barge_gain_db;
    const char *barge_file;
} rt_room_settings;

/* The frame of CLOCK_MONOTONIC (48 per ms since boot) sounding at ns. */
static inline uint64_t absolute_frame(uint64_t ns)
{
    return ns / NS_PER_S * RATE + ns % NS_PER_S * RATE / NS_PER_S;
}

/* realtime_pcm.c */
RT_HIDDEN snd_pcm_uframes_t rt_frames_between(const rt_device *dev, snd_pcm_uframes_t from,
                                              snd_pcm_uframes_t to);
RT_HIDDEN void rt_log_event(const rt_device *dev, const char *event, uint64_t ns, uint64_t frames);
RT_HIDDEN int rt_advance(rt_device *dev);
RT_HIDDEN int rt_open_file(const char *path, int flags, int *fd);

/* realtime_room.c */
RT_HIDDEN void room_speaker_opens(rt_device *dev);
RT_HIDDEN void room_speaker_starts(rt_device *dev);
RT_HIDDEN void room_hears_played(const rt_device *dev, const char *at, snd_pcm_uframes_t frames,
                                 uint64_t first);
RT_HIDDEN void room_mixes_in(rt_device *dev, char *at, size_t frames, uint64_t first);
RT_HIDDEN int room_read_setting(snd_config_t *entry, const char *id, rt_room_settings *settings);
RT_HIDDEN int room_hearing_open(rt_device *dev, const rt_room_settings *s);
RT_HIDDEN void room_device_closes(rt_device *dev);

#endif
