// Listening while the answer plays. Everything runs on the audio thread, which drives the
// speaker and the microphone a period at a time: each pass hands the canceller the frames
// written to the speaker, reads what the microphone recorded and cleans its frames, then
// judges them. Speech must last 170 ms and stand well above the cleaned room, which holds a
// faint residue of the answer, so the answer never interrupts itself.
#include "audio/barge_in.hpp"

#include "audio/format.hpp"
#include "audio/level.hpp"
#include "audio/pcm.hpp"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>

namespace {

double power_db(double power)
{
    return 10.0 * std::log10(power + 1e-13);
}

constexpr std::size_t recent_frames = 100; // 1 s
constexpr unsigned sustained_frames = 17;  // 170 ms of speech
constexpr unsigned window_frames = 25;     // looked at together: 250 ms
constexpr unsigned voiced_needed = 10;     // of them voiced
constexpr double onset_margin_db = 14.0;   // above the cleaned room
constexpr double clearly_kept_db = 12.0;   // taken from a frame the canceller let through
constexpr double above_residue_db = 8.0;   // or louder than the echo's residue lately was
constexpr double residue_fall = 0.05;      // dB per frame: 5 dB a second
constexpr unsigned clear_needed = 4;       // such frames in the window
constexpr double most_removed_db = 30.0;   // taken by the canceller from a frame that is speech
// dBFS, a last bound: what stands over the cleaned room is judged first. A talker 6 dB under a
// quiet echo (about -56 dBFS) comes through the canceller at -55 to -62 dBFS.
constexpr double quietest_onset_db = -65.0;
// Once a voice has come through clearly, the canceller cuts much of what follows as double
// talk: quieter frames then carry the stretch on.
constexpr unsigned begun_clear = 3;           // clear frames in the window
constexpr double quietest_carried_db = -65.0; // dBFS
constexpr double most_removed_carried_db = 36.0;
// The speech service may hear speech begin up to this long before the detector's stretch: the
// canceller holds back the first syllable of a voice that talks over the echo.
constexpr std::uint64_t agree_before_frames = 10;
constexpr unsigned agreed_voiced_needed = 6;     // of the window, with the service's word on it
constexpr unsigned unsteady_louder_frames = 2;   // loud far frames come back louder in a row
constexpr std::uint64_t turned_up_frames = 300;  // 3 s after the room was turned up
constexpr std::uint64_t refit_frames = 100;      // 1 s for the canceller to refit a louder room
constexpr double turned_up_db = 9.0;             // the echo's loudest frames all this much louder
constexpr double floor_fall = 0.2;               // per frame, towards a quieter room
constexpr double floor_rise = 0.005;             // per frame, towards a louder one (2 s)
constexpr std::uint64_t unmeasured_frames = 300; // 3 s of sound without an echo found
// The echo a frame can hold is the far end's loudness where it comes from, times the room's
// coupling. A frame that holds no more than that is the echo's, however little the canceller
// took off it; one well above it holds a voice, however much the canceller took.
constexpr double sounding_far_db = -70.0;    // dBFS: a far end that makes an echo worth judging
constexpr double over_echo_db = 4.0;         // with the canceller leaving a voice's frame
constexpr double beyond_echo_db = 8.0;       // a voice's frame stands this far above it
constexpr double double_talk_db = 6.0;       // a frame this far above says nothing of the room
constexpr double coupling_rise = 0.1;        // per frame, towards a louder echo
constexpr double coupling_fall = 0.02;       // per frame, towards a quieter one
constexpr double coupling_creep = 0.01;      // per frame, from frames above the echo: a volume
                                             // turned up is learnt all the same
constexpr std::uint64_t coupling_known = 50; // frames measured before the coupling counts
constexpr double loud_far_db = 6.0;          // under the far end's peak: one of its loud frames
constexpr double far_peak_fall = 0.1;        // dB per frame
constexpr unsigned louder_needed = 8;        // loud far frames that all came back louder
constexpr double removed_smoothing = 0.02;
// The least the canceller has lately taken off the echo: a frame it took as much off may be
// echo, however loud it is; a voice it takes clearly less off.
constexpr std::size_t least_removed_rank = 10;    // percent of the last: all but the odd frame
constexpr std::uint64_t least_removed_known = 10; // frames measured before it counts
constexpr double cancels_well_db = 25.0; // a canceller that takes this much off most frames
                                         // leaves a residue the fixed bounds judge
constexpr double echo_only_db = 1.0;     // a frame no louder than the echo over this says what the
                                         // canceller makes of the echo; a louder one may be a voice
constexpr double kept_onset_db = 6.0;    // less taken off an onset than the least lately
constexpr double kept_carried_db = 3.0;  // and off a frame that carries speech on
constexpr double kept_explained_db = 12.0; // and off an onset the echo explains
constexpr double band_margin_db = 12.0;    // over a band's noise: the band holds something
constexpr std::size_t least_bands = 8;     // such bands for the spectrum to say anything
constexpr double band_over_echo_db = 10.0; // a band the echo cannot explain
constexpr double silent_band_db = -110.0;  // a band of the far end that made no echo
constexpr double voice_spread_db = 13.0;   // the excess's spread where a voice is
constexpr int voice_bands = 4;             // and the bands that stand out
constexpr double echo_spread_db = 6.5;     // under this, the spectrum is the echo's
constexpr double alike_spread_db = 11.0;   // louder alike in every band, within this (the echo
                                           // turned up spreads 4-9 dB, a voice 13 and more)
// The linear model of the echo (beside the canceller, with no suppressor) leaves a voice over
// the echo nearly whole where the canceller mutes it. A frame whose residue is louder than the
// echo the model predicts holds something else, once the model cancels the echo well, unless
// the residue is the echo itself (the room turned up, which the model has not yet learnt).
constexpr double model_over_echo_db = 4.0; // the residue over the model's echo
constexpr double model_cancels_db = 8.0;   // what it lately took off frames of echo alone
// A speaker that clips leaves an echo no linear model takes much off (6-8 dB where it clips
// 12 dB deep): there a frame must stand out by both measures, over the echo predicted by the
// refitting margin and beyond the model's uncertainty as far as below.
constexpr double model_cancels_some_db = 6.0;
constexpr double model_refit_over_echo_db = 8.0; // and while the room turned up is refitted
constexpr double model_margin_db = 8.0;          // over the least it leaves, the room's noise
constexpr std::uint64_t model_known = 20;        // such frames before it counts
constexpr double model_echo_frame_db = 6.0;      // a frame whose echo the model puts this near it
constexpr double model_loud_db = 14.0;           // and well over what it leaves: echo alone
// Under the echo a first syllable may stand out only of what the model's uncertainty of the
// room explains. Echo alone goes beyond that too, more in some rooms than in others: a frame
// counts where it goes 6 dB further than echo alone lately did (its 90th percentile) and 8 dB
// at least, or 12 dB anywhere, which two frames of echo alone in a row never came to in the
// project's rooms (a first syllable 6 dB under the echo goes 13-16 dB beyond).
constexpr double model_unexplained_over_db = 6.0;
constexpr double model_unexplained_least_db = 8.0;
constexpr double model_unexplained_enough_db = 12.0;
constexpr std::uint64_t model_unexplained_known = 20; // frames of echo alone before the percentile
// A residue this like the echo is the echo's. (Unlike it the other way, the room is quieter
// than the model knows, which never makes a residue louder than the echo.)
constexpr double model_echo_likeness = 0.5;
// One this like it and louder than the echo says the room grew: the volume turned up leaves
// 0.8 and more. A voice's residue is as like it as 0.5 now and then by chance, and counted as
// the room grown the model's word waited out the voice's first half second.
constexpr double model_grown_likeness = 0.7;
constexpr std::uint64_t model_relearn_frames = 50; // for the model to learn the louder room
// A stretch the model heard this many frames of is a voice, as one the service heard begin.
constexpr unsigned model_frames_needed = 4;

// The value at `rank` (0: the least) of the first `count` of `values`.
template <std::size_t size>
double ranked(std::array<double, size> values, std::size_t count, std::size_t rank)
{
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(rank),
                     values.begin() + static_cast<std::ptrdiff_t>(count));
    return values[rank];
}

// How many of a ring's entries hold something, `seen` having been written.
template <std::size_t size> std::size_t filled(const std::array<double, size> &, std::uint64_t seen)
{
    return static_cast<std::size_t>(std::min<std::uint64_t>(seen, size));
}

// Frames the capture device holds that have not been read; 0 when it cannot say.
std::int64_t frames_held(snd_pcm_t *pcm)
{
    snd_pcm_sframes_t delay = 0;
    return pcm != nullptr && snd_pcm_delay(pcm, &delay) == 0 && delay > 0 ? delay : 0;
}

bool playing(snd_pcm_t *playback)
{
    if (playback == nullptr)
        return false;
    const snd_pcm_state_t state = snd_pcm_state(playback);
    return state == SND_PCM_STATE_RUNNING || state == SND_PCM_STATE_DRAINING ||
           state == SND_PCM_STATE_PREPARED;
}

// Whether the room was turned up lately and the canceller is still fitting it anew.
bool refitting(const barge_in_data &barge)
{
    return barge.refit_at && barge.near_frames <= *barge.refit_at + refit_frames;
}

// Learns from a frame judged not to be the user's how loud the room makes the echo and how
// much of it the canceller takes off.
void measure_coupling(barge_in_data &barge, double heard_db, double far_db, bool voiced)
{
    if (far_db < sounding_far_db || heard_db < barge.heard_floor_db + onset_margin_db)
        return;
    const double coupling = heard_db - far_db;
    if (barge.coupling_frames < coupling_known) {
        // Until it is known, the loudest echo yet: the first frames may come before it.
        barge.coupling_db =
            barge.coupling_frames == 0 ? coupling : std::max(barge.coupling_db, coupling);
    } else {
        // A Geigel test on the coupling measured so far: a frame well above it may hold a
        // voice and only creeps the coupling up.
        const double gap = coupling - barge.coupling_db;
        // Only the far end's loud frames say the room is quieter: where it fades, the room's
        // tail dies away faster than the far end's envelope does.
        const bool loud_far = far_db > barge.far_peak_db - loud_far_db;
        const double factor = voiced                 ? 0.0
                              : gap > double_talk_db ? coupling_creep
                              : gap > 0              ? coupling_rise
                              : loud_far             ? coupling_fall
                                                     : 0.0;
        barge.coupling_db += factor * gap;
        // A voice over the echo adds most where the far end is quiet, little where it is
        // loud; the volume turned up adds as much to every frame. When the far end's loudest
        // frames all come back well louder than the coupling says, the room has changed.
        if (loud_far) {
            barge.least_louder_db =
                barge.louder_frames == 0 ? gap : std::min(barge.least_louder_db, gap);
            barge.louder_frames = gap > double_talk_db ? barge.louder_frames + 1 : 0;
            if (barge.louder_frames >= louder_needed) {
                barge.coupling_db += barge.least_louder_db;
                for (double &band : barge.band_coupling_db)
                    band += barge.least_louder_db;
                barge.louder_frames = 0;
                barge.turned_up_at = barge.near_frames;
                // Far more than a voice adds to the echo's loudest frames, or louder alike in
                // every band: what stood over the echo lately was the echo turned up.
                // Once: a voice over the echo while the canceller refits is not the room
                // turned up again.
                const auto stretch = std::popcount(barge.voiced);
                if (!refitting(barge) &&
                    (barge.least_louder_db > turned_up_db ||
                     std::popcount(barge.voiced & barge.alike) * 4 >= stretch * 3)) {
                    barge.voiced = barge.clear = 0;
                    barge.refit_at = barge.near_frames;
                }
            }
        }
    }
    ++barge.coupling_frames;
}

// Learns from a frame judged not to be the user's how loud the room is and how much of the
// echo the canceller takes off.
void measure_echo(barge_in_data &barge, double level, double heard_db, double far_db,
                  bool echo_only, bool echo_known)
{
    const double heard_factor = heard_db < barge.heard_floor_db ? floor_fall : floor_rise;
    barge.heard_floor_db += heard_factor * (heard_db - barge.heard_floor_db);
    if (!echo_only || far_db < sounding_far_db || heard_db < barge.heard_floor_db + onset_margin_db)
        return;
    const double removed = heard_db - level;
    barge.removed_recent[barge.removed_seen % barge.removed_recent.size()] = removed;
    ++barge.removed_seen;
    const std::size_t count = filled(barge.removed_recent, barge.removed_seen);
    barge.least_removed_db =
        ranked(barge.removed_recent, count, std::min(count - 1, count * least_removed_rank / 100));
    barge.median_removed_db = ranked(barge.removed_recent, count, count / 2);
    if (!echo_known)
        return;
    barge.removed_db = barge.removed_frames == 0
                           ? removed
                           : barge.removed_db + removed_smoothing * (removed - barge.removed_db);
    ++barge.removed_frames;
}

// How the microphone stands against the echo band by band. A voice over the echo raises the
// bands where it is loud and the echo quiet, so what the echo cannot explain differs widely
// from band to band; the echo made louder (the volume turned up, a speaker driven harder)
// raises every band alike.
struct band_evidence {
    bool measured = false; // enough bands held something to tell
    double spread_db = 0;  // of the bands' excess over the echo
    int standing_out = 0;  // bands well over the echo and over the others
};

band_evidence judge_bands(const barge_in_data &barge, const spectrum_powers &far_bands)
{
    band_evidence out;
    std::array<double, spectrum_bands> excess{};
    std::size_t active = 0;
    for (std::size_t b = 0; b < spectrum_bands; ++b) {
        const double heard = power_db(barge.heard_bands[b]);
        if (heard > barge.band_floor_db[b] + band_margin_db)
            excess[active++] = heard - power_db(far_bands[b]) - barge.band_coupling_db[b];
    }
    if (active < least_bands)
        return out;
    const double median = ranked(excess, active, active / 2);
    double sum = 0, squares = 0;
    for (std::size_t i = 0; i < active; ++i) {
        sum += excess[i];
        squares += excess[i] * excess[i];
        if (excess[i] > band_over_echo_db && excess[i] - std::max(median, 0.0) > band_over_echo_db)
            ++out.standing_out;
    }
    const double n = static_cast<double>(active);
    out.measured = true;
    out.spread_db = std::sqrt(std::max(0.0, squares / n - (sum / n) * (sum / n)));
    return out;
}

// Learns each band's noise and, from a frame that held no more than the echo, its coupling.
void learn_bands(barge_in_data &barge, const spectrum_powers &far_bands, bool voiced,
                 bool echo_frame)
{
    for (std::size_t b = 0; b < spectrum_bands; ++b) {
        const double heard = power_db(barge.heard_bands[b]);
        if (barge.near_frames == 0)
            barge.band_floor_db[b] = heard;
        if (voiced)
            continue;
        const double factor = heard < barge.band_floor_db[b] ? floor_fall : floor_rise;
        barge.band_floor_db[b] += factor * (heard - barge.band_floor_db[b]);
        const double far = power_db(far_bands[b]);
        if (!echo_frame || heard < barge.band_floor_db[b] + band_margin_db || far < silent_band_db)
            continue;
        const double gap = heard - far - barge.band_coupling_db[b];
        barge.band_coupling_db[b] += (gap > double_talk_db ? coupling_creep
                                      : gap > 0            ? coupling_rise
                                                           : coupling_fall) *
                                     gap;
    }
}

// What the linear model's residue says of a frame heard over a sounding far end.
enum class model_word {
    nothing,
    over_echo,   // it holds more than the echo
    unexplained, // it holds far more than the model's uncertainty explains, though under the echo
};

model_word model_hears(barge_in_data &barge, const echo_model_levels &model)
{
    // A residue louder than the echo predicted and like it: the room grew louder than the
    // model knows. Until it has learnt the louder room, what it leaves says nothing of a voice.
    if (model.residue_db > model.echo_db + model_over_echo_db &&
        model.echo_likeness >= model_grown_likeness)
        barge.model_louder_at = barge.near_frames;
    if (barge.model_louder_at && barge.near_frames <= *barge.model_louder_at + model_relearn_frames)
        return model_word::nothing;
    if (barge.model_removed_seen < model_known || barge.model_removed_db < model_cancels_some_db ||
        model.residue_db <= barge.model_floor_db + model_margin_db ||
        model.echo_likeness >= model_echo_likeness)
        return model_word::nothing;
    const bool cancels = barge.model_removed_db >= model_cancels_db;
    if (!cancels && model.residue_db <= model.echo_db + model_refit_over_echo_db)
        return model_word::nothing;
    // While the room turned up is refitted the model is still learning the louder echo too.
    const double over = refitting(barge) ? model_refit_over_echo_db : model_over_echo_db;
    if (cancels && model.residue_db > model.echo_db + over)
        return model_word::over_echo;
    double needed = model_unexplained_enough_db;
    if (barge.model_unexplained_seen >= model_unexplained_known) {
        const std::size_t count =
            filled(barge.model_unexplained_recent, barge.model_unexplained_seen);
        const double usual = ranked(barge.model_unexplained_recent, count, count * 9 / 10);
        needed = std::min(needed,
                          std::max(model_unexplained_least_db, usual + model_unexplained_over_db));
    }
    return model.unexplained_db > needed ? model_word::unexplained : model_word::nothing;
}

// Learns from a frame judged not to be the user's how much of the echo the model takes off.
void measure_model(barge_in_data &barge, const echo_model_levels &model)
{
    // The least the model leaves: the room's noise, as heard in its band.
    if (barge.model_removed_seen == 0 && barge.model_floor_db <= -120.0)
        barge.model_floor_db = model.residue_db;
    const double factor = model.residue_db < barge.model_floor_db ? floor_fall : floor_rise;
    barge.model_floor_db += factor * (model.residue_db - barge.model_floor_db);
    if (std::abs(model.echo_db - model.heard_db) >= model_echo_frame_db ||
        model.heard_db < barge.model_floor_db + model_loud_db)
        return;
    barge.model_unexplained_recent[barge.model_unexplained_seen %
                                   barge.model_unexplained_recent.size()] = model.unexplained_db;
    ++barge.model_unexplained_seen;
    barge.model_removed_recent[barge.model_removed_seen % barge.model_removed_recent.size()] =
        model.heard_db - model.residue_db;
    ++barge.model_removed_seen;
    const std::size_t count = filled(barge.model_removed_recent, barge.model_removed_seen);
    barge.model_removed_db = ranked(barge.model_removed_recent, count, count / 2);
}

// Judges one cleaned frame; true once speech has lasted long enough. The canceller mutes
// much of a voice that talks over the echo, so speech counts as sustained when most frames of
// the last 250 ms are voiced and the first of them began 170 ms ago.
bool judge(barge_in_data &barge, const std::int16_t *frame, double heard_db, double far_db,
           bool echo_known)
{
    const double level = level_dbfs(frame, echo_frame_samples);
    // The room's noise is learnt from the first frame on: a floor that starts far below a
    // noisy microphone and learns only from quiet frames would take all its noise for speech.
    if (barge.near_frames == 0) {
        barge.floor_db = level;
        barge.heard_floor_db = heard_db;
    }
    // The echo this frame can hold, as the microphone hears it; until the coupling is
    // measured, the echo may be as loud as the far end and louder.
    barge.far_peak_db = std::max(far_db, barge.far_peak_db - far_peak_fall);
    const bool sounding_far = far_db >= sounding_far_db;
    const bool coupled = barge.coupling_frames >= coupling_known;
    const double echo_db = !sounding_far ? -120.0
                           : coupled     ? far_db + barge.coupling_db
                                         : far_db + 10.0;
    // Band by band, the coupling starts from the whole frame's.
    const spectrum_powers &far_bands = echo_canceller_far_bands(barge.canceller);
    if (coupled && !barge.bands_coupled) {
        barge.band_coupling_db.fill(barge.coupling_db);
        barge.bands_coupled = true;
    }
    const band_evidence bands =
        coupled && sounding_far ? judge_bands(barge, far_bands) : band_evidence{};
    // Another voice than the echo's stands out of it in some bands however quiet it is
    // overall, and the canceller cannot mute what it shows there: two frames in a row, as one
    // alone is as likely the envelope underrating the echo.
    const bool stands_out = bands.spread_db > voice_spread_db && bands.standing_out >= voice_bands;
    const bool spectral = stands_out && barge.stood_out;
    barge.stood_out = stands_out;
    // The echo's own spectrum, only louder than the coupling says, and mostly taken off by the
    // canceller: a vowel the speaker clips, a tail the envelope underrates. It stands a little
    // over the echo but begins nothing. (A voice the canceller lets through is another's.)
    const double removed = heard_db - level;
    const bool echo_like = bands.measured && bands.standing_out == 0 &&
                           bands.spread_db < echo_spread_db && removed > clearly_kept_db;
    // Whether the canceller took clearly less off this frame than the least it lately took off
    // the echo (or the echo gives nothing to compare with yet).
    const auto less_taken = [&](double margin) {
        return !sounding_far || barge.removed_seen < least_removed_known ||
               removed < barge.least_removed_db - margin;
    };
    // However far a frame stands over the echo predicted, if the canceller took as much off it
    // as it lately took off the echo, it is the echo louder than predicted (the volume turned
    // up as a word fades); a voice it takes clearly less off.
    const bool far_over = heard_db > echo_db + beyond_echo_db;
    const bool cancelled_as_echo = !less_taken(kept_carried_db);
    const bool beyond_echo = far_over && !cancelled_as_echo &&
                             level > barge.floor_db + onset_margin_db &&
                             heard_db > barge.heard_floor_db + onset_margin_db &&
                             heard_db > quietest_onset_db && (coupled || !sounding_far);
    // Where the echo sounds and the canceller cancels poorly (a room's delay not yet found
    // right, a tail longer than its filter), the residue is as loud as the echo less what it
    // takes off: a voice's frame must have had clearly less taken off than the least it took
    // off the echo lately.
    const auto kept = [&](double margin) {
        return barge.median_removed_db >= cancels_well_db || less_taken(margin);
    };
    // Over a loud echo the canceller takes much of a voice too, but what it leaves stands out
    // of its room, and the microphone then holds more than the echo explains.
    const bool over_echo = sounding_far && coupled && !echo_like &&
                           heard_db > echo_db + over_echo_db &&
                           level > barge.floor_db + onset_margin_db &&
                           level > quietest_carried_db && removed < most_removed_carried_db &&
                           kept(kept_carried_db) && !(far_over && cancelled_as_echo);
    // What is left of the echo is what the canceller took most of; a voice it mostly keeps.
    const bool above_room = echo_known && level > barge.floor_db + onset_margin_db;
    // A frame that holds no more than the echo explains begins something only if the
    // canceller took clearly less off it than the least it took off the echo lately, however
    // well it cancels: a speaker that clips leaves more of the echo than the canceller's model
    // of the room takes off, but still takes much of it.
    const bool explained = sounding_far && coupled && heard_db < echo_db + echo_only_db;
    const bool unexplained =
        !explained || barge.removed_seen < least_removed_known ||
        removed < std::max(clearly_kept_db, barge.least_removed_db - kept_explained_db);
    const auto model = echo_canceller_model_levels(barge.canceller);
    if (model && model->frames == 1) {
        // The model started anew (the room's delay moved far): what it did before says nothing.
        barge.model_removed_seen = 0;
        barge.model_unexplained_seen = 0;
        barge.model_louder_at.reset();
    }
    const model_word word =
        sounding_far && echo_known && model ? model_hears(barge, *model) : model_word::nothing;
    // Echo alone now and then leaves one frame the uncertainty does not explain; a syllable
    // leaves a few in a row. The second of two counts both.
    const bool beyond_model = word == model_word::unexplained;
    const bool paired = beyond_model && barge.model_unexplained_last;
    barge.model_unexplained_last = beyond_model;
    if (paired) {
        barge.voiced |= 1u;
        barge.clear |= 1u;
        barge.model_voiced |= 1u;
    }
    const bool model_voice = word == model_word::over_echo || paired;
    // For a while after the room was turned up the canceller refits it, and what it leaves
    // of the louder echo says nothing: only a frame that stands over the echo begins speech.
    const bool onset =
        beyond_echo || over_echo || spectral || model_voice ||
        (above_room && unexplained && !refitting(barge) && !echo_like &&
         level > quietest_onset_db && removed < most_removed_db && kept(kept_onset_db));
    // Some frames must come through the canceller nearly whole: a voice does, at its onsets,
    // where the canceller has not yet judged it double talk; a residue of echo never does.
    // Where the echo is as loud as the voice, what the canceller took says little, but a voice
    // stands well above anything the echo left lately.
    const bool clear = beyond_echo || over_echo || spectral || model_voice ||
                       (onset && (heard_db - level < clearly_kept_db ||
                                  level > barge.residue_db + above_residue_db));
    const bool begun = std::popcount(barge.clear) >= static_cast<int>(begun_clear);
    const bool carried = above_room && begun && level > quietest_carried_db &&
                         removed < most_removed_carried_db && kept(kept_carried_db);
    const bool voiced = onset || carried;
    measure_coupling(barge, heard_db, far_db, voiced);
    barge.voiced = ((barge.voiced << 1) | (voiced ? 1u : 0u)) & ((1u << window_frames) - 1);
    barge.clear = ((barge.clear << 1) | (clear ? 1u : 0u)) & ((1u << window_frames) - 1);
    barge.model_voiced =
        ((barge.model_voiced << 1) | (model_voice ? 1u : 0u)) & ((1u << window_frames) - 1);
    const bool alike =
        bands.measured && bands.standing_out == 0 && bands.spread_db < alike_spread_db;
    barge.alike = ((barge.alike << 1) | (alike ? 1u : 0u)) & ((1u << window_frames) - 1);
    bool echo_frame = false;
    if (!voiced) {
        if (echo_known)
            barge.residue_db = std::max(level, barge.residue_db - residue_fall);
        const double factor = level < barge.floor_db ? floor_fall : floor_rise;
        barge.floor_db += factor * (level - barge.floor_db);
        // Once the room's delay is measured, a frame no louder than the echo says what the
        // canceller makes of the echo, the frames before it has fitted the room included.
        const bool echo_only = coupled && heard_db < echo_db + echo_only_db &&
                               echo_canceller_room_delay_ms(barge.canceller).has_value();
        measure_echo(barge, level, heard_db, far_db, echo_only, echo_known);
        if (model)
            measure_model(barge, *model);
        echo_frame = coupled && sounding_far && heard_db < echo_db + double_talk_db;
    }
    learn_bands(barge, far_bands, voiced, echo_frame);
    const auto count = static_cast<unsigned>(std::popcount(barge.voiced));
    if (count == 0)
        return false;
    // The oldest voiced frame in the window: where this stretch of speech began.
    const unsigned span = static_cast<unsigned>(std::bit_width(barge.voiced));
    barge.onset_frame = barge.near_frames + 1 - span;
    if (static_cast<unsigned>(std::popcount(barge.clear)) < clear_needed)
        return false;
    // The linear model's word: over loud echo a first word may be all that stands out of it
    // before 170 ms, a few frames short of the voiced frames the detector needs by itself.
    if (std::popcount(barge.model_voiced) >= static_cast<int>(model_frames_needed) &&
        count >= agreed_voiced_needed && span >= sustained_frames)
        return true;
    // A second opinion: where the speech service heard this stretch begin, its 170 ms count
    // from there. Over loud echo the canceller mutes a voice after its first word, which alone
    // may fall short of the voiced frames the detector needs by itself.
    const bool agreed = barge.service_onset &&
                        *barge.service_onset + agree_before_frames >= barge.onset_frame &&
                        *barge.service_onset <= barge.near_frames;
    // Not where the room was lately turned up, or is being: the service hears what the
    // canceller leaves of a louder echo as speech too.
    const bool steady =
        barge.louder_frames < unsteady_louder_frames &&
        (!barge.turned_up_at || barge.near_frames > *barge.turned_up_at + turned_up_frames);
    if (agreed && steady && count >= agreed_voiced_needed &&
        barge.near_frames + 1 - std::max(*barge.service_onset, barge.onset_frame) >=
            sustained_frames)
        return true;
    return count >= voiced_needed &&
           (span >= sustained_frames ||
            (agreed && barge.near_frames + 1 - *barge.service_onset >= sustained_frames));
}

void keep_recent(barge_in_data &barge, const std::int16_t *frame)
{
    std::copy(frame, frame + echo_frame_samples,
              barge.recent[barge.near_frames % recent_frames].begin());
}

// The pre-roll and what followed, up to the frame just cleaned.
void take_words(barge_in_data &barge)
{
    const std::uint64_t first = barge.onset_frame > barge_in_preroll_frames
                                    ? barge.onset_frame - barge_in_preroll_frames
                                    : 0;
    const std::uint64_t from = std::max(
        first, barge.near_frames + 1 > recent_frames ? barge.near_frames + 1 - recent_frames : 0);
    for (std::uint64_t n = from; n <= barge.near_frames; ++n) {
        const auto &frame = barge.recent[n % recent_frames];
        barge.words.insert(barge.words.end(), frame.begin(), frame.end());
    }
}

// Reads what the microphone holds into `near`; false when the device failed for good.
bool read_capture(barge_in_data &barge)
{
    for (;;) {
        snd_pcm_sframes_t got =
            snd_pcm_readi(barge.capture, barge.read_buffer.data(), barge.read_buffer.size());
        if (got == -EAGAIN || got == 0)
            return true;
        if (got < 0) {
            // An overrun loses a moment of sound, not the listening.
            if (pcm_recover(barge.capture, static_cast<int>(got), true) < 0)
                return false;
            continue;
        }
        barge.near.insert(barge.near.end(), barge.read_buffer.begin(),
                          barge.read_buffer.begin() + got);
    }
}

} // namespace

bool barge_in_open(barge_in_data &barge)
{
    barge = {};
    if (!echo_canceller_open(barge.canceller))
        return false;
    // The audio thread takes nothing from the heap while it listens: what it fills grows into
    // room set aside here (the microphone's unread frames can reach a few reads' worth).
    barge.read_buffer.resize(2048);
    barge.near.reserve(8 * barge.read_buffer.size());
    barge.far_partial.reserve(echo_frame_samples);
    barge.recent.resize(recent_frames);
    barge.ready = true;
    return true;
}

bool barge_in_begin(barge_in_data &barge, snd_pcm_t *capture)
{
    if (capture == nullptr || !barge_in_open(barge))
        return false;
    barge.ready = false; // until the device listens
    if (snd_pcm_state(capture) != SND_PCM_STATE_PREPARED && snd_pcm_prepare(capture) < 0)
        return false;
    if (snd_pcm_nonblock(capture, 1) < 0 || snd_pcm_start(capture) < 0) {
        snd_pcm_nonblock(capture, 0);
        return false;
    }
    barge.capture = capture;
    barge.ready = true;
    return true;
}

void barge_in_played(barge_in_data &barge, const char *bytes, std::uint64_t frames)
{
    if (!barge.ready)
        return;
    for (std::uint64_t i = 0; i < frames; ++i) {
        std::int16_t sample = 0;
        std::memcpy(&sample, bytes + bytes_of(i), sizeof sample);
        barge.far_partial.push_back(sample);
        if (barge.far_partial.size() == echo_frame_samples) {
            echo_canceller_far(barge.canceller, barge.far_partial.data());
            barge.far_partial.clear();
            ++barge.far_frames;
            ++barge.played_frames;
        }
    }
}

bool barge_in_listen(barge_in_data &barge, snd_pcm_t *playback)
{
    if (barge.capture == nullptr || barge.failed)
        return barge.heard;
    if (!read_capture(barge)) {
        barge.failed = true;
        return barge.heard;
    }
    const bool sounding = playing(playback);
    return barge_in_hear(barge, sounding ? frames_held(playback) : 0, sounding);
}

bool barge_in_hear(barge_in_data &barge, std::int64_t speaker_delay, bool sounding)
{
    if (!barge.ready)
        return false;
    // The device held no more than a period after the read: the oldest frame not yet cleaned
    // was recorded about as many frames ago as wait now.
    std::int64_t age = static_cast<std::int64_t>(barge.near.size());
    std::size_t used = 0;
    const std::array<std::int16_t, echo_frame_samples> silence{};
    while (barge.near.size() - used >= echo_frame_samples && !barge.heard) {
        std::int16_t *frame = barge.near.data() + used;
        if (!sounding) {
            echo_canceller_far(barge.canceller, silence.data()); // the room is quiet
            ++barge.far_frames;
        }
        const auto delay_ms = static_cast<int>((speaker_delay + std::max<std::int64_t>(age, 0)) /
                                               static_cast<std::int64_t>(frames_in_ms(1)));
        const double heard_db = level_dbfs(frame, echo_frame_samples);
        std::copy(frame, frame + echo_frame_samples, barge.last_heard.begin());
        barge.heard_bands = spectrum_of(frame, echo_frame_samples);
        echo_canceller_near(barge.canceller, frame, delay_ms);
        keep_recent(barge, frame);
        if (barge.on_cleaned != nullptr)
            barge.on_cleaned(barge.cleaned_context, frame);
        if (barge.played_frames > 0 && !barge.sound_began_at)
            barge.sound_began_at = barge.near_frames;
        // Until the canceller has fitted the room, its echo is not judged; a room that gives
        // no echo to measure (headphones) is judged after a while all the same.
        // Once fitted, the room stays known when the canceller later moves its delay: what it
        // leaves while it fits again is judged against the echo, as any poor cancelling is.
        barge.echo_known =
            barge.echo_known || (barge.sound_began_at &&
                                 (echo_canceller_settled(barge.canceller) ||
                                  barge.near_frames - *barge.sound_began_at >= unmeasured_frames));
        const bool echo_known = !barge.sound_began_at || barge.echo_known;
        if (judge(barge, frame, heard_db, echo_canceller_far_dbfs(barge.canceller), echo_known)) {
            barge.heard = true;
            take_words(barge);
        }
        ++barge.near_frames;
        used += echo_frame_samples;
        age -= static_cast<std::int64_t>(echo_frame_samples);
    }
    if (barge.heard) {
        // What follows the onset belongs to the question, uncleaned: the speaker is silent.
        // The cleaned frames lag what was heard, so it goes on from as far back.
        barge.words.insert(barge.words.end(), barge.last_heard.end() - echo_canceller_lag_samples,
                           barge.last_heard.end());
        barge.words.insert(barge.words.end(), barge.near.begin() + static_cast<long>(used),
                           barge.near.end());
        used = barge.near.size();
    }
    barge.near.erase(barge.near.begin(), barge.near.begin() + static_cast<long>(used));
    return barge.heard;
}

std::optional<double> barge_in_coupling_db(const barge_in_data &barge)
{
    return barge.coupling_frames >= coupling_known ? std::optional<double>(barge.coupling_db)
                                                   : std::nullopt;
}

std::optional<double> barge_in_cancellation_db(const barge_in_data &barge)
{
    return barge.removed_frames > 0 ? std::optional<double>(barge.removed_db) : std::nullopt;
}

void barge_in_keep_listening(barge_in_data &barge)
{
    if (barge.capture == nullptr || !barge.heard || barge.failed)
        return;
    if (!read_capture(barge)) {
        barge.failed = true;
        return;
    }
    barge.words.insert(barge.words.end(), barge.near.begin(), barge.near.end());
    barge.near.clear();
}

void barge_in_end(barge_in_data &barge)
{
    if (barge.capture == nullptr)
        return;
    barge_in_keep_listening(barge);
    snd_pcm_nonblock(barge.capture, 0);
    if (!barge.heard || barge.failed)
        snd_pcm_drop(barge.capture); // nothing is kept of what it hears until the next question
    barge.capture = nullptr;
}
