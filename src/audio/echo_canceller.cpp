// Echo cancellation on webrtc-audio-processing's classic canceller: the full-band one, as the
// mobile one does nothing at 48 kHz, with the delay-agnostic and extended-filter options. Its
// own delay search starts only after 15 s and its filter spans about 128 ms, so the far frames
// are held here and handed over just before their echo arrives: the devices' reported delay
// plus the room's, which is measured by matching the loudness of what was played against what
// was heard.
#include "audio/echo_canceller.hpp"

#include "audio/echo_model.hpp"
#include "audio/format.hpp"
#include "audio/level.hpp"

#include <webrtc/modules/audio_processing/include/audio_processing.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
#include <vector>

namespace {

constexpr int sample_rate = static_cast<int>(audio_rate);
constexpr float full_scale = 32768.0f;
constexpr std::size_t kept_far_frames = 128; // 1.28 s: the devices' delay and the room's
constexpr std::size_t level_history = 256;   // frames of loudness kept for the delay search
constexpr std::size_t search_window = 150;   // frames compared in one search (1.5 s)
constexpr std::size_t least_window = 40;     // frames needed before the first search
constexpr std::size_t search_every = 20;     // frames between searches
constexpr std::size_t longest_room_lag = 30; // frames: 300 ms
constexpr std::size_t lag_slack = 2;         // frames of change in the delay left to the filter
// Far frames handed over ahead of their echo. With 3 the reference came too late now and then
// in a room whose echo is short, and the canceller lost 20 dB for seconds at a time.
constexpr std::uint64_t margin_frames = 6;
// Until measured, the room is taken to be as slow as it may be: a delay found shorter then
// skips far frames, where one found longer would leave the processor without any.
constexpr std::size_t first_guess = longest_room_lag;
constexpr double jump_frames = 25;             // a change in the devices' delay that is real
constexpr double lag_smoothing = 0.01;         // per frame: over some 1 s
constexpr std::uint64_t settling_frames = 120; // for the filter to fit a new delay
constexpr double least_match = 0.4;            // correlation of loudness that counts as found
// The echo in a frame comes from the far frames about the room's lag and from the reflections
// after them: the loudest of the far end there, dying away after as fast as a room's tail may.
// The linear model's far frame is handed this far ahead of the echo the search found: the
// search and the devices' account may each be some 20-30 ms off, and the model's span holds
// the lead, that error and a room's tail.
constexpr std::int64_t model_lead_frames = 8;
constexpr std::size_t model_slack_frames = 6; // a measured move it holds without starting anew
constexpr double tail_decay = 0.79;           // per frame in power: 1 dB, 20 dB over 200 ms
constexpr std::size_t envelope_slack = 4;     // frames either side: the devices' reports jitter

using frame_type = std::array<std::int16_t, echo_frame_samples>;

} // namespace

struct echo_canceller_engine {
    std::unique_ptr<webrtc::AudioProcessing> processor;
    std::array<float, echo_frame_samples> samples{};
    std::vector<frame_type> far = std::vector<frame_type>(kept_far_frames);
    std::vector<double> far_level = std::vector<double>(level_history * 2);
    std::vector<double> far_power = std::vector<double>(level_history * 2); // mean square, of 1
    std::vector<spectrum_powers> far_bands = std::vector<spectrum_powers>(level_history * 2);
    double far_envelope = 0; // of the far end the last near frame's echo comes from
    spectrum_powers far_band_envelope{};
    std::uint64_t far_given = 0; // frames the caller gave
    std::uint64_t far_fed = 0;   // frames handed to the processor (or skipped)
    // Per near frame: its loudness and the far frame sounding then by the devices' account.
    std::vector<double> near_level = std::vector<double>(level_history);
    std::vector<std::int64_t> near_far_index = std::vector<std::int64_t>(level_history);
    std::uint64_t near_count = 0;
    std::size_t room_lag = first_guess;
    double sounding = -1;  // the far frame sounding now, by the devices' account, smoothed
    bool measured = false; // room_lag comes from a search
    std::optional<std::size_t> moved_to; // where the last search found the delay moved
    std::uint64_t aligned_at = 0;        // the near frame since which room_lag holds
    // The linear model beside the processor. The echo arrives a fixed count of frames after
    // its far frame was given, however the devices' reports wander, so the model is handed
    // the far frame that many frames on from each near frame, fixed at the first frame and
    // again where the delay is found far from it.
    echo_model_data model;
    std::optional<std::int64_t> model_offset; // far frame index less near frame index
    std::optional<echo_model_levels> model_levels;
};

void echo_canceller_engine_deleter::operator()(echo_canceller_engine *engine) const noexcept
{
    delete engine;
}

namespace {

const webrtc::StreamConfig &mono_stream()
{
    static const webrtc::StreamConfig config(sample_rate, 1, false);
    return config;
}

void to_float(const std::int16_t *frame, std::array<float, echo_frame_samples> &out)
{
    for (std::size_t i = 0; i < echo_frame_samples; ++i)
        out[i] = static_cast<float>(frame[i]) / full_scale;
}

// The room lag (in frames) at which what was heard follows what was played most closely, over
// the last frames; nothing when the speaker was too steady or too quiet to tell.
std::optional<std::size_t> search_room_lag(const echo_canceller_engine &e)
{
    const std::uint64_t window = std::min<std::uint64_t>(e.near_count, search_window);
    if (window < least_window)
        return std::nullopt;
    double best = least_match;
    std::optional<std::size_t> best_lag;
    for (std::size_t lag = 0; lag <= longest_room_lag; ++lag) {
        double sx = 0, sy = 0, sxx = 0, syy = 0, sxy = 0;
        std::size_t count = 0;
        for (std::uint64_t n = e.near_count - window; n < e.near_count; ++n) {
            const std::int64_t far =
                e.near_far_index[n % level_history] - static_cast<std::int64_t>(lag);
            if (far < 0 || static_cast<std::uint64_t>(far) >= e.far_given ||
                e.far_given - static_cast<std::uint64_t>(far) > e.far_level.size())
                continue;
            const double x = e.far_level[static_cast<std::size_t>(far) % e.far_level.size()];
            const double y = e.near_level[n % level_history];
            sx += x;
            sy += y;
            sxx += x * x;
            syy += y * y;
            sxy += x * y;
            ++count;
        }
        if (count < least_window)
            continue;
        const double c = static_cast<double>(count);
        const double vx = sxx - sx * sx / c, vy = syy - sy * sy / c;
        if (vx < 1e-6 * c || vy < 1e-6 * c)
            continue;
        const double match = (sxy - sx * sy / c) / std::sqrt(vx * vy);
        if (match > best) {
            best = match;
            best_lag = lag;
        }
    }
    return best_lag;
}

// Hands the linear model the near frame just heard and its far frame; `last` is the far frame
// the processor was handed up to. Until the room's delay is measured the model takes the room
// to be as slow as it may be, as the processor does, and a measurement near that keeps it
// going: in the slowest rooms it has then fitted the echo for most of a second by the time
// the search finds what it already knows.
void run_model(echo_canceller_engine &e, const std::int16_t *frame, std::int64_t last)
{
    const auto near_index = static_cast<std::int64_t>(e.near_count) - 1;
    if (!e.model_offset) {
        e.model_offset =
            last - static_cast<std::int64_t>(margin_frames) + model_lead_frames - near_index;
        echo_model_reset(e.model);
    }
    static const frame_type silence{};
    const std::int64_t far = near_index + *e.model_offset;
    const bool kept = far >= 0 && static_cast<std::uint64_t>(far) < e.far_given &&
                      e.far_given - static_cast<std::uint64_t>(far) <= e.far.size();
    const frame_type &reference =
        kept ? e.far[static_cast<std::size_t>(far) % e.far.size()] : silence;
    e.model_levels = echo_model_process(e.model, reference.data(), frame);
}

} // namespace

bool echo_canceller_open(echo_canceller_data &canceller)
{
    webrtc::Config config;
    config.Set<webrtc::DelayAgnostic>(new webrtc::DelayAgnostic(true));
    config.Set<webrtc::ExtendedFilter>(new webrtc::ExtendedFilter(true));
    auto engine = std::make_unique<echo_canceller_engine>();
    echo_model_reset(engine->model);
    engine->processor.reset(webrtc::AudioProcessing::Create(config));
    if (!engine->processor)
        return false;
    webrtc::AudioProcessing &apm = *engine->processor;
    const webrtc::ProcessingConfig streams = {
        {mono_stream(), mono_stream(), mono_stream(), mono_stream()}};
    webrtc::EchoCancellation &aec = *apm.echo_cancellation();
    if (apm.Initialize(streams) != webrtc::AudioProcessing::kNoError ||
        aec.Enable(true) != webrtc::AudioProcessing::kNoError)
        return false;
    aec.set_suppression_level(webrtc::EchoCancellation::kModerateSuppression); // keeps double talk
    aec.enable_drift_compensation(false);
    canceller.engine.reset(engine.release());
    return true;
}

void echo_canceller_far(echo_canceller_data &canceller, const std::int16_t *frame)
{
    if (!canceller.engine)
        return;
    echo_canceller_engine &e = *canceller.engine;
    std::copy(frame, frame + echo_frame_samples, e.far[e.far_given % e.far.size()].begin());
    e.far_level[e.far_given % e.far_level.size()] = level_db_lsb(frame, echo_frame_samples);
    double sum = 0;
    for (std::size_t i = 0; i < echo_frame_samples; ++i)
        sum += static_cast<double>(frame[i]) * frame[i];
    e.far_power[e.far_given % e.far_power.size()] =
        sum / (static_cast<double>(echo_frame_samples) * full_scale * full_scale);
    e.far_bands[e.far_given % e.far_bands.size()] = spectrum_of(frame, echo_frame_samples);
    ++e.far_given;
}

void echo_canceller_near(echo_canceller_data &canceller, std::int16_t *frame, int delay_ms)
{
    if (!canceller.engine)
        return;
    echo_canceller_engine &e = *canceller.engine;
    webrtc::AudioProcessing &apm = *e.processor;
    // Devices report their position a period at a time, so what they say sounds now moves in
    // steps; the sound moves a frame per frame. Each frame moves it on by one, the reports
    // steer it slowly, and a jump (a start, an underrun) is taken at once.
    const double reported = static_cast<double>(e.far_given) - std::clamp(delay_ms, 0, 1000) / 10.0;
    if (e.sounding < 0 || std::abs(reported - (e.sounding + 1)) > jump_frames) {
        e.sounding = reported;
        e.model_offset.reset();
    } else {
        e.sounding += 1;
        e.sounding += lag_smoothing * (reported - e.sounding);
    }
    const auto sounding = static_cast<std::int64_t>(std::lround(e.sounding));

    // How loud the room is against what sounds now, for the delay search.
    e.near_level[e.near_count % level_history] = level_db_lsb(frame, echo_frame_samples);
    e.near_far_index[e.near_count % level_history] = sounding;
    ++e.near_count;
    if (e.near_count % search_every == 0) {
        const auto lag = search_room_lag(e);
        // The filter spans more than the search's error: small changes are left to it. A
        // measured delay moves only when two searches in a row find it moved alike: speech's
        // pauses, or the volume turned up, mislead a single search now and then, and each
        // move leaves the filter to fit the room anew.
        const bool moved = lag && (*lag > e.room_lag + lag_slack || *lag + lag_slack < e.room_lag);
        const bool confirmed = !e.measured || (moved && e.moved_to && *e.moved_to + 1 >= *lag &&
                                               *lag + 1 >= *e.moved_to);
        e.moved_to = moved ? lag : std::nullopt;
        // The model's span holds a move of a few frames; a larger one starts it anew.
        if (moved && confirmed &&
            (*lag > e.room_lag + model_slack_frames || *lag + model_slack_frames < e.room_lag))
            e.model_offset.reset();
        if (moved && confirmed) {
            e.room_lag = *lag;
            e.aligned_at = e.near_count;
            // Far frames due earlier than the new delay are passed over, not bunched up.
            const std::int64_t due = sounding - static_cast<std::int64_t>(e.room_lag);
            if (due > static_cast<std::int64_t>(e.far_fed))
                e.far_fed = static_cast<std::uint64_t>(due);
        }
        if (lag)
            e.measured = true;
    }

    // What the echo in this frame can be made of: until the room's delay is measured, anything
    // played as long ago as a room may take.
    const std::int64_t aligned = sounding - static_cast<std::int64_t>(e.measured ? e.room_lag : 0);
    const auto back =
        static_cast<std::int64_t>(envelope_slack + (e.measured ? 0 : longest_room_lag));
    double peak = 0;
    spectrum_powers band_peak{};
    for (std::int64_t k = aligned - back; k <= aligned + static_cast<std::int64_t>(envelope_slack);
         ++k)
        if (k >= 0 && static_cast<std::uint64_t>(k) < e.far_given &&
            e.far_given - static_cast<std::uint64_t>(k) <= e.far_power.size()) {
            const auto at = static_cast<std::size_t>(k) % e.far_power.size();
            peak = std::max(peak, e.far_power[at]);
            for (std::size_t b = 0; b < spectrum_bands; ++b)
                band_peak[b] = std::max(band_peak[b], e.far_bands[at][b]);
        }
    e.far_envelope = std::max(peak, e.far_envelope * tail_decay);
    for (std::size_t b = 0; b < spectrum_bands; ++b)
        e.far_band_envelope[b] = std::max(band_peak[b], e.far_band_envelope[b] * tail_decay);

    // Hand over the far frames up to shortly after the one whose echo this frame holds.
    const std::int64_t last =
        sounding - static_cast<std::int64_t>(e.room_lag) + static_cast<std::int64_t>(margin_frames);
    if (e.far_given > e.far.size())
        e.far_fed = std::max<std::uint64_t>(e.far_fed, e.far_given - e.far.size());
    while (static_cast<std::int64_t>(e.far_fed) <= last && e.far_fed < e.far_given) {
        to_float(e.far[e.far_fed % e.far.size()].data(), e.samples);
        float *channel = e.samples.data();
        apm.ProcessReverseStream(&channel, mono_stream(), mono_stream(), &channel);
        ++e.far_fed;
    }

    run_model(e, frame, last);

    to_float(frame, e.samples);
    float *channel = e.samples.data();
    apm.set_stream_delay_ms(static_cast<int>(margin_frames) * 10);
    if (apm.ProcessStream(&channel, mono_stream(), mono_stream(), &channel) !=
        webrtc::AudioProcessing::kNoError)
        return; // the frame stays as heard
    for (std::size_t i = 0; i < echo_frame_samples; ++i)
        frame[i] = static_cast<std::int16_t>(
            std::lround(std::clamp(e.samples[i] * full_scale, -32768.0f, 32767.0f)));
}

bool echo_canceller_settled(const echo_canceller_data &canceller)
{
    const echo_canceller_engine *e = canceller.engine.get();
    return e != nullptr && e->measured && e->near_count - e->aligned_at >= settling_frames;
}

std::optional<int> echo_canceller_room_delay_ms(const echo_canceller_data &canceller)
{
    if (!canceller.engine || !canceller.engine->measured)
        return std::nullopt;
    return static_cast<int>(canceller.engine->room_lag) * 10;
}

double echo_canceller_far_dbfs(const echo_canceller_data &canceller)
{
    const double power = canceller.engine ? canceller.engine->far_envelope : 0;
    return 10.0 * std::log10(power + 1e-12);
}

const spectrum_powers &echo_canceller_far_bands(const echo_canceller_data &canceller)
{
    static const spectrum_powers silent{};
    return canceller.engine ? canceller.engine->far_band_envelope : silent;
}

std::optional<echo_model_levels> echo_canceller_model_levels(const echo_canceller_data &canceller)
{
    return canceller.engine ? canceller.engine->model_levels : std::nullopt;
}
