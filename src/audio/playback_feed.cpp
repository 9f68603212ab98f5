// An answer's audio on its way to the playback device, or to the audio thread that drives it.
#include "audio/playback_feed.hpp"

#include <algorithm>
#include <new>

namespace {

constexpr std::uint64_t start_cushion_frames = 9600; // 200 ms queued before the device starts
// Once all is given to the audio thread, what is left plays out within this (its queue and the
// device's buffer hold less), or the device is taken to be stuck.
constexpr auto longest_play_out = std::chrono::seconds(4);

// Writes what the device takes now, or, while listening, what the audio thread's queue takes;
// returns the frames taken or a negative status.
std::int64_t give_to_device(playback_feed_data &feed, const char *bytes, std::uint64_t frames,
                            failure &what)
{
    if (feed.engine == nullptr)
        return audio_player_write_some(feed.player, bytes, frames, what);
    const std::uint64_t taken = audio_engine_queue(*feed.engine, bytes, frames);
    feed.player.frames_written += taken;
    return static_cast<std::int64_t>(taken);
}

// Opens the device for the first audio; false, with the reason in `what`, when it cannot be.
bool open_device(playback_feed_data &feed, failure &what)
{
    feed.opened = true;
    if (audio_player_open(feed.player, feed.device, what) != 0)
        return false;
    if (feed.engine != nullptr)
        audio_engine_attach_speaker(*feed.engine, feed.player.pcm.get(), start_cushion_frames);
    return true;
}

// Gives the device what it takes of the pieces in order; false when it failed (said in
// `what`), and `full` when it took less than there was.
bool give_pieces(playback_feed_data &feed, bool &full, failure &what)
{
    while (feed.playing < feed.pieces.size()) {
        const std::size_t index = feed.playing;
        playback_piece_data &piece = feed.pieces[index];
        const std::size_t frames = (piece.audio.size() - piece.audio_at) / 2;
        if (frames > 0) {
            if (!feed.opened && !open_device(feed, what))
                return false;
            const std::int64_t written =
                give_to_device(feed, piece.audio.data() + piece.audio_at, frames, what);
            if (written < 0)
                return false;
            if (written > 0 && !piece.began) {
                piece.began = true;
                piece.first_frame =
                    feed.player.frames_written - static_cast<std::uint64_t>(written);
                if (feed.hooks.on_began)
                    feed.hooks.on_began(feed.hooks.context, index);
            }
            piece.frames_written += static_cast<std::uint64_t>(written);
            piece.audio_at += static_cast<std::size_t>(written) * 2;
            if (static_cast<std::size_t>(written) < frames) {
                full = true; // the device is full for now
                return true;
            }
        }
        if (!piece.complete)
            break; // more of it is on the way
        // All of it is with the device now (a lone byte left at its end is half a sample: not
        // played), and its audio goes, so a long answer holds no more than a few pieces' worth.
        std::string().swap(piece.audio);
        piece.audio_at = 0;
        ++feed.playing;
    }
    return true;
}

} // namespace

void playback_feed_add(playback_feed_data &feed)
{
    feed.pieces.emplace_back();
}

bool playback_feed_take(playback_feed_data &feed, std::size_t index, const char *bytes,
                        std::size_t size) noexcept
{
    playback_piece_data &piece = feed.pieces[index];
    const riff_samples_data samples = riff_feed(piece.wav, bytes, size);
    try {
        // What was written is let go once it is most of what is held.
        if (piece.audio_at > 0 && piece.audio_at >= piece.audio.size() / 2) {
            piece.audio.erase(0, piece.audio_at);
            piece.audio_at = 0;
        }
        piece.audio.append(samples.held, samples.held_size);
        piece.audio.append(samples.bytes, samples.size);
        piece.bytes_received += samples.held_size + samples.size;
    } catch (const std::bad_alloc &) {
        return false;
    }
    return true;
}

void playback_feed_complete(playback_feed_data &feed, std::size_t index)
{
    feed.pieces[index].complete = true;
}

void playback_feed_drop_from(playback_feed_data &feed, std::size_t first)
{
    feed.pieces.resize(std::min(first, feed.pieces.size()));
}

bool playback_feed_give(playback_feed_data &feed, bool all_pieces, failure &what)
{
    bool full = false;
    if (!give_pieces(feed, full, what))
        return false;
    if (full)
        return true;
    // Nothing more to give for now. What the device holds plays without waiting for a full
    // buffer, so the first words come soon; but until all of the answer's audio is in, only
    // once it holds enough to ride out the network's unevenness, or it would run dry and
    // click (a short answer then starts with the drain).
    if (!feed.opened)
        return true;
    const bool all_in = all_pieces && std::all_of(feed.pieces.begin(), feed.pieces.end(),
                                                  [](const auto &p) { return p.complete; });
    if (feed.engine != nullptr) {
        // The audio thread starts the sound itself, on the same rule.
        if (all_in)
            audio_engine_all_queued(*feed.engine);
        return true;
    }
    if (!all_in && audio_player_queued(feed.player) < start_cushion_frames)
        return true;
    return audio_player_start(feed.player) >= 0;
}

bool playback_feed_waiting(const playback_feed_data &feed)
{
    return feed.playing < feed.pieces.size() &&
           feed.pieces[feed.playing].audio.size() - feed.pieces[feed.playing].audio_at >= 2;
}

bool playback_feed_played_out(playback_feed_data &feed, bool drained,
                              std::chrono::steady_clock::time_point now)
{
    if (!feed.play_out_by)
        feed.play_out_by = now + longest_play_out;
    return drained || now > *feed.play_out_by;
}

playback_feed_heard_data playback_feed_heard(const playback_feed_data &feed, std::uint64_t played)
{
    playback_feed_heard_data heard;
    for (const playback_piece_data &piece : feed.pieces) {
        if (!piece.began || played <= piece.first_frame)
            break;
        const std::uint64_t total = std::max(piece.bytes_received / 2, piece.frames_written);
        const std::uint64_t in_piece = played - piece.first_frame;
        if (in_piece < total || !piece.complete) {
            heard.cut = true;
            heard.share = static_cast<double>(in_piece) /
                          static_cast<double>(std::max<std::uint64_t>(total, 1));
            break;
        }
        ++heard.whole;
    }
    return heard;
}

int playback_feed_finish(playback_feed_data &feed, bool drained, failure &what)
{
    if (!drained)
        return audio_player_finish(feed.player, what);
    feed.player.pcm.reset();
    return 0;
}

void playback_feed_silence(playback_feed_data &feed)
{
    if (feed.player.pcm)
        snd_pcm_drop(feed.player.pcm.get());
}
