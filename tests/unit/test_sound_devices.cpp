// Recording and playback through real alsa-lib on the test devices, with injected faults.
#include "audio/audio_engine.hpp"
#include "audio/capture.hpp"
#include "audio/echo_canceller.hpp"
#include "audio/pcm.hpp"
#include "audio/playback.hpp"
#include "fault_seam.hpp"
#include "runtime/failure.hpp"

#include <alsa/asoundlib.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

// One period: 1024 frames of one 16-bit channel.
constexpr std::size_t period_bytes = 2048;

// A file that cannot be opened reads as an empty string, so a test that needs content has to check
// the size or compare the bytes.
std::string read_file(const fs::path &path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// What a failure says on one stream, as that stream would read.
std::string said(const failure &what, failure_stream stream)
{
    // Only the lines of the asked stream are joined, in their order and with nothing put between
    // them, so the expected texts carry their own line ends.
    std::string text;
    for (const failure_line &line : what.lines)
        if (line.stream == stream)
            text += line.text;
    return text;
}

// Every sample differs from its neighbours, so a lost, repeated or stale frame shows.
std::string make_fixture(std::size_t frames)
{
    std::string pcm(frames * 2, '\0');
    for (std::size_t i = 0; i < frames; ++i) {
        // Frame 0 is 13 and frame 1 is 7932. The factor is odd, so no value returns within 65536
        // frames. The bytes are written low first, as S16_LE wants them.
        auto sample = static_cast<unsigned>((i * 7919u + 13u) & 0xFFFFu);
        pcm[2 * i] = static_cast<char>(sample & 0xFF);
        pcm[2 * i + 1] = static_cast<char>(sample >> 8);
    }
    return pcm;
}

// Each test gets its own directory with an .asoundrc in a private home, so that alsa-lib opens
// devices that read fixture.pcm and write played.raw. Process id and test name keep parallel runs
// apart.
class SoundDevices : public testing::Test {
  protected:
    void SetUp() override
    {
        // Kept before the change below, as TearDown must go back there.
        previous_dir = fs::current_path();
        dir = fs::temp_directory_path() /
              ("voiceqa-sound-" + std::to_string(::getpid()) + "-" +
               testing::UnitTest::GetInstance()->current_test_info()->name());
        // A run that ended early with the same process id may have left its files here.
        fs::remove_all(dir);
        fs::create_directories(dir / "home");
        // Six seconds are 288000 frames; the longest recording below takes 234 * 1024 = 239616, so
        // the fixture does not run out.
        fixture = make_fixture(48000 * 6);
        // The temporary stream closes at the end of the statement, so the file is complete before
        // a device reads it.
        std::ofstream(dir / "fixture.pcm", std::ios::binary) << fixture;

        std::string config = read_file(VOICEQA_TEST_ASOUNDRC);
        replace(config, "@CAPTURE_FIXTURE@", (dir / "fixture.pcm").string());
        replace(config, "@PLAYED_FILE@", (dir / "played.raw").string());
        replace(config, "@SECOND_FIXTURE@", (dir / "fixture.pcm").string());
        replace(config, "@SECOND_PLAYED_FILE@", (dir / "played-second.raw").string());
        std::ofstream(dir / "home" / ".asoundrc") << config;

        // Must come before the first device is opened: alsa-lib looks for the user's .asoundrc
        // under HOME.
        setenv("HOME", (dir / "home").c_str(), 1);
        snd_config_update_free_global(); // make alsa-lib read this test's devices
        // The recording goes to "output.pcm" in the current directory, so each test writes into
        // its own.
        fs::current_path(dir);
        fault_seam_set("");
        // Several tests expect nothing on standard error, and messages of alsa-lib itself would
        // break that.
        audio_show_library_errors(false);
    }

    void TearDown() override
    {
        fault_seam_set("");
        // alsa-lib caches its configuration for the whole process, and the cached one names files
        // that are deleted below.
        snd_config_update_free_global();
        // Leaves the directory before it is removed; the next test would otherwise start from a
        // current path that no longer exists.
        fs::current_path(previous_dir);
        fs::remove_all(dir);
    }

    // Replaces the first occurrence only. The placeholder must be there: find would give npos, and
    // replace then throws out_of_range.
    static void replace(std::string &text, const std::string &from, const std::string &to)
    {
        text.replace(text.find(from), from.size(), to);
    }

    std::string played() const { return read_file(dir / "played.raw"); }

    fs::path previous_dir;
    fs::path dir;
    // What SetUp wrote to fixture.pcm, for comparing with what was recorded or played.
    std::string fixture;
};

TEST_F(SoundDevices, CaptureRecordsWholePeriodsOfTheDevicesAudio)
{
    struct {
        std::uint32_t seconds;
        // Only whole periods are recorded, rounded down: 5 * 48000 / 1024 = 234.4 gives 234, and
        // 48000 / 1024 = 46.9 gives 46.
        std::size_t periods;
    } cases[] = {{5, 234}, {1, 46}, {0, 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.seconds);
        testing::internal::CaptureStdout();
        failure why;
        auto recording = audio_capture({c.seconds, "hw:3"}, why);
        std::string out = testing::internal::GetCapturedStdout();
        ASSERT_TRUE(recording);
        EXPECT_FALSE(failed(why));
        EXPECT_EQ(recording->path, "output.pcm");
        EXPECT_EQ(recording->frames, c.periods * 1024);
        std::string recorded = read_file("output.pcm");
        EXPECT_EQ(recorded.size(), c.periods * period_bytes);
        // Compared from the fixture's first frame, so a frame lost at the start shows as well.
        EXPECT_EQ(recorded, fixture.substr(0, recorded.size()));
        EXPECT_EQ(out, "State of pcm handle: OPEN\n"
                       "found this device: hw:3\n"
                       "got pcm name: null \n"
                       "State of pcm handle: OPEN\n"
                       "State of pcm handle: PREPARED\n"
                       "State of pcm handle: RUNNING\n"
                       "======READING FRAMES for " +
                           std::to_string(c.seconds) +
                           " seconds========\n"
                           "done capturing audio\n");
        fault_seam_set("");
    }
}

TEST_F(SoundDevices, CaptureReplacesAnExistingFileAndKeepsItPrivate)
{
    // The old file is longer than the new recording of 46 * 2048 = 94208 bytes, so a tail left in
    // place would show in the size.
    std::ofstream("output.pcm") << std::string(600000, 'x');
    // The mode given when a file is created does not touch one that exists, so the recording has
    // to narrow these permissions itself.
    fs::permissions("output.pcm", fs::perms(0644));
    testing::internal::CaptureStdout();
    failure why;
    ASSERT_TRUE(audio_capture({1, "hw:3"}, why));
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(fs::file_size("output.pcm"), 46 * period_bytes);
    struct stat info {};
    ASSERT_EQ(stat("output.pcm", &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(SoundDevices, CaptureSurvivesShortReadsOverrunsAndSuspends)
{
    // The number after the colon picks the call: readi:10=eio fails the tenth read, and the nine
    // periods before it, 9216 frames, are kept. A single epipe or estrpipe is recovered without
    // losing a frame; readi=epipe has no number and ends the recording with nothing.
    struct {
        const char *faults;
        std::size_t frames; // expected in the file
        const char *said;   // on standard error, as the recording's warning
    } cases[] = {
        {"readi:3=short:100,readi:7=short:1", 234 * 1024, ""},
        {"readi:2=epipe,readi:5=estrpipe,readi:6=epipe", 234 * 1024, ""},
        {"readi:10=eio", 9 * 1024,
         "voiceqa: capture device hw:3: read failed: Input/output error; keeping the 9216 "
         "frames recorded\n"},
        {"readi=epipe", 0,
         "voiceqa: capture device hw:3: read failed: Broken pipe; keeping the 0 frames "
         "recorded\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.faults);
        fault_seam_set(c.faults);
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        failure why;
        auto recording = audio_capture({5, "hw:3"}, why);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(testing::internal::GetCapturedStderr(), ""); // the caller shows it
        EXPECT_EQ(said(why, failure_stream::error), c.said);
        EXPECT_EQ(said(why, failure_stream::output), "");
        // A recording comes back even after a read error and with 0 frames: the failure is then a
        // warning beside the result, not instead of it.
        ASSERT_TRUE(recording);
        std::string recorded = read_file("output.pcm");
        EXPECT_EQ(recorded.size(), c.frames * 2);
        // Frames after a short read or a recovery continue where the device left off.
        EXPECT_EQ(recorded, fixture.substr(0, recorded.size()));
    }
}

TEST_F(SoundDevices, CaptureFailsOnARefusedFormatOrMissingInfo)
{
    // The texts are what the failure holds for each stream, not what was printed. stdout and
    // stderr are macros of the C library, hence the trailing underscores.
    struct {
        const char *faults;
        const char *stdout_;
        const char *stderr_;
    } cases[] = {
        {"set_format=einval", "",
         "voiceqa: capture device hw:3 refused format S16_LE; try a plug device such as "
         "\"plughw:3\" or \"default\"\n"},
        {"set_rate=einval", "",
         "voiceqa: capture device hw:3 refused rate 48000 Hz; try a plug device such as "
         "\"plughw:3\" or \"default\"\n"},
        {"info=eio", "unable to get info of pcm device",
         "voiceqa: capture device hw:3 could not be set up for recording; choose another with "
         "--capture-device\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.faults);
        fault_seam_set(c.faults);
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        failure why;
        auto recording = audio_capture({5, "hw:3"}, why);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(said(why, failure_stream::error), c.stderr_);
        EXPECT_EQ(said(why, failure_stream::output), c.stdout_);
        EXPECT_FALSE(recording);
        EXPECT_EQ(out.find("unable to"), std::string::npos) << out; // told, not printed
        EXPECT_EQ(out.find("READING FRAMES"), std::string::npos);
        // A refused setup must leave no output file behind, not even an empty one.
        EXPECT_FALSE(fs::exists("output.pcm"));
    }
}

TEST_F(SoundDevices, CaptureFromAMissingDeviceFails)
{
    testing::internal::CaptureStdout();
    failure why;
    EXPECT_FALSE(audio_capture({5, "nosuchdevice"}, why));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(said(why, failure_stream::output), "unable to open pcm device");
    // Only the start is compared; the reason that follows the colon is left open.
    EXPECT_EQ(said(why, failure_stream::error)
                  .rfind("voiceqa: capture device nosuchdevice cannot "
                         "be opened: ",
                         0),
              0u);
}

TEST_F(SoundDevices, PlaybackPlaysExactlyTheWholeFramesGiven)
{
    // 1500 frames are a full period and a part of one. In the last row 2049 bytes hold 1024 frames
    // and half a sample, which is not played, though the message still names all 2049.
    struct {
        std::size_t bytes;
        std::size_t frames;
    } cases[] = {{0, 0}, {(1024 + 476) * 2, 1024 + 476}, {2 * 1024 + 1, 1024}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.bytes);
        // Without this a row could pass on the sound of the row before.
        fs::remove(dir / "played.raw");
        testing::internal::CaptureStdout();
        failure why;
        EXPECT_EQ(audio_play(fixture.data(), c.bytes, "default", nullptr, why), 0);
        EXPECT_FALSE(failed(why));
        std::string out = testing::internal::GetCapturedStdout();
        // Takes the first line with its line end. If there is none, npos + 1 is 0 and the empty
        // result fails the comparison.
        EXPECT_EQ(out.substr(0, out.find('\n') + 1),
                  "going to play audio of " + std::to_string(c.bytes) + " bytes of data\n");
        EXPECT_NE(out.find("found this device: default\n"), std::string::npos);
        EXPECT_EQ(out.find("Short write"), std::string::npos);
        std::string sound = played();
        // alsa-lib pads the last period with silence, so compare what was given.
        ASSERT_GE(sound.size(), c.frames * 2);
        EXPECT_EQ(sound.substr(0, c.frames * 2), fixture.substr(0, c.frames * 2));
        // Only silence may follow the frames given. In the odd row the leftover byte is 0x0D, so
        // it would show here if it were played.
        EXPECT_EQ(sound.find_first_not_of('\0', c.frames * 2), std::string::npos);
    }
}

TEST_F(SoundDevices, PlaybackRecoversAnUnderrunAndReportsADeadDevice)
{
    const std::size_t bytes = 5000 * 2;
    fault_seam_set("writei:2=epipe,writei:4=epipe");
    testing::internal::CaptureStdout();
    failure recovered;
    EXPECT_EQ(audio_play(fixture.data(), bytes, "default", nullptr, recovered), 0);
    testing::internal::GetCapturedStdout();
    EXPECT_FALSE(failed(recovered));
    // After an underrun the same frames are written again or carried on, so the sound has neither
    // a gap nor a repeat.
    EXPECT_EQ(played().substr(0, bytes), fixture.substr(0, bytes));

    // A device that fails every write with epipe is given up and reported as an input/output
    // error, not as a broken pipe. A failing drain counts as a failure too, although the writes
    // before it succeeded.
    struct {
        const char *faults;
        const char *message;
    } failures[] = {
        {"writei:2=eio", "snd_pcm_writei failed: Input/output error\n"},
        {"writei=epipe", "snd_pcm_writei failed: Input/output error\n"},
        {"drain=eio", "snd_pcm_drain failed: Input/output error\n"},
    };
    for (const auto &f : failures) {
        SCOPED_TRACE(f.faults);
        fault_seam_set(f.faults);
        testing::internal::CaptureStdout();
        failure why;
        EXPECT_LT(audio_play(fixture.data(), bytes, "default", nullptr, why), 0);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(out.find(f.message), std::string::npos) << out; // told, not printed
        // These messages belong to the output stream; the missing device below is told on the
        // error stream instead.
        EXPECT_EQ(said(why, failure_stream::output), f.message);
        EXPECT_EQ(said(why, failure_stream::error), "");
    }
}

TEST_F(SoundDevices, PlaybackOnAMissingDeviceFails)
{
    testing::internal::CaptureStderr();
    failure why;
    // The failure carries the text for the caller to show, and playback prints nothing on standard
    // error itself.
    EXPECT_LT(audio_play(fixture.data(), 100, "nosuchdevice", nullptr, why), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(said(why, failure_stream::error), "unable to open playback device");
    EXPECT_EQ(said(why, failure_stream::output), "");
}

// The real-time microphone hearing quiet noise, which the detector does not take for speech,
// from when it starts; the noise, as it was written.
std::vector<std::int16_t> quiet_realtime_microphone(const fs::path &dir)
{
    // Three seconds, longer than either test below listens, so the samples heard can be looked up
    // in here.
    std::vector<std::int16_t> quiet(48000 * 3);
    std::uint32_t noise = 7;
    for (auto &sample : quiet) {
        // A fixed start value and wrapping 32-bit arithmetic give the same noise on each run.
        noise = noise * 1664525u + 1013904223u;
        // The upper 16 bits are used because the low bits of such a generator repeat quickly. The
        // remainder is 0 to 120, so samples lie between -60 and 60: the first has upper bits
        // 15648, remainder 39, and becomes -21.
        sample = static_cast<std::int16_t>(static_cast<int>(noise >> 16) % 121 - 60);
    }
    // Overwrites the file from SetUp while the member fixture keeps the old sound; compare with
    // the returned vector instead.
    std::ofstream(dir / "fixture.pcm", std::ios::binary)
        .write(reinterpret_cast<const char *>(quiet.data()),
               static_cast<std::streamsize>(quiet.size() * 2));
    // The file devices deliver without end at once: the thread reads the real-time device.
    std::string config =
        read_file(VOICEQA_TEST_ASOUNDRC) + read_file(VOICEQA_TEST_REALTIME_ASOUNDRC);
    // Unlike replace(), this changes every occurrence and accepts a missing name, as two templates
    // are joined here. A value must not contain its own placeholder, or the inner loop never ends.
    for (const auto &[from, to] : std::vector<std::pair<std::string, std::string>>{
             {"@REALTIME_PLUGIN@", VOICEQA_TEST_REALTIME_PLUGIN},
             {"@CAPTURE_FIXTURE@", (dir / "fixture.pcm").string()},
             {"@CAPTURE_LOG@", (dir / "capture.log").string()},
             {"@CAPTURE_LIMITS@", ""},
             {"@PLAYED_FILE@", (dir / "played.raw").string()},
             {"@PLAYED_LOG@", (dir / "played.log").string()},
             {"@PLAYBACK_LIMITS@", ""},
             {"@SECOND_FIXTURE@", (dir / "fixture.pcm").string()},
             {"@SECOND_PLAYED_FILE@", (dir / "played-second.raw").string()}})
        for (auto at = config.find(from); at != std::string::npos; at = config.find(from))
            config.replace(at, from.size(), to);
    std::ofstream(dir / "home" / ".asoundrc") << config;
    // The devices changed after SetUp, so a configuration cached since then has to go before the
    // microphone is opened.
    snd_config_update_free_global();
    return quiet;
}

// Listening over an answer, the audio thread keeps what it cleans of the echo for the speech
// service. A loop that leaves it for longer than the queue holds (1 s) loses what follows, never
// what was kept, and is told: the service must not hear a gap as if nothing were missing.
TEST_F(SoundDevices, CleanedSoundIsKeptInOrderUntilTheQueueIsFull)
{
    const std::vector<std::int16_t> quiet = quiet_realtime_microphone(dir);
    // Declared before the engine, so it is destroyed after it: the audio thread reads from this
    // recorder's pcm handle.
    audio_recorder_data recorder;
    testing::internal::CaptureStdout();
    failure why;
    ASSERT_TRUE(audio_recorder_open(recorder, "hw:3", why));
    testing::internal::GetCapturedStdout();
    audio_engine_data engine;
    ASSERT_TRUE(audio_engine_start(engine, recorder.pcm.get(), true));
    // Nobody takes what it cleans for longer than the queue holds.
    std::this_thread::sleep_for(std::chrono::milliseconds(1400));
    std::vector<std::int16_t> kept;
    // False tells of the loss, yet the samples kept before it are still handed over.
    EXPECT_FALSE(audio_engine_take_cleaned(engine, kept));
    // One second at 48000 Hz, exactly what the queue holds; what came in the remaining 0.4 s is
    // not in it.
    ASSERT_EQ(kept.size(), 48000u);
    // What was kept is the sound from its start, late by the canceller's lag (and shaped by its
    // filters at so low a level: sound a frame off would not correlate at all).
    double xy = 0, xx = 0, yy = 0;
    // Output n + lag belongs to input n, so the last lag samples of the input have no partner and
    // the loop stops short of them.
    for (std::size_t n = 0; n + echo_canceller_lag_samples < kept.size(); ++n) {
        const double in = quiet[n];
        const double out = kept[n + echo_canceller_lag_samples];
        xy += in * out;
        xx += in * in;
        yy += out * out;
    }
    // The normalised correlation is 1 for the same shape at any volume, so a lower level does not
    // count against it. Pure silence would give 0 / 0, and the comparison with NaN fails as it
    // should.
    EXPECT_GT(xy / std::sqrt(xx * yy), 0.5);
    kept.clear();
    // Room in the queue does not end the loss: later sound is not added behind the gap, and each
    // further take says false again.
    EXPECT_FALSE(audio_engine_take_cleaned(engine, kept));
    EXPECT_TRUE(kept.empty());
    const audio_engine_result_data result = audio_engine_stop(engine, true);
    // The loss is also in the final result, for a caller that looks only there. The quiet noise
    // must not have counted as the user speaking.
    EXPECT_TRUE(result.cleaned_lost);
    EXPECT_TRUE(result.cleaned.empty());
    EXPECT_FALSE(result.heard);
}

// Another ear (the speech service's words) is sure the user spoke: the thread stops as for a
// barge-in, and the microphone goes on for the question from where the cleaned sound ends, not
// a sample lost or repeated between the two.
TEST_F(SoundDevices, AnotherEarStopsTheAnswerAndTheQuestionGoesOnWhereTheCleanedSoundEnds)
{
    const std::vector<std::int16_t> quiet = quiet_realtime_microphone(dir);
    audio_recorder_data recorder;
    testing::internal::CaptureStdout();
    failure why;
    ASSERT_TRUE(audio_recorder_open(recorder, "hw:3", why));
    testing::internal::GetCapturedStdout();
    audio_engine_data engine;
    ASSERT_TRUE(audio_engine_start(engine, recorder.pcm.get(), true));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::vector<std::int16_t> kept;
    // After 300 ms the queue of one second has not overflowed, so nothing is missing yet.
    EXPECT_TRUE(audio_engine_take_cleaned(engine, kept));
    // Only asks the audio thread to stop the answer; the thread reports it as an event, which the
    // loop below waits for.
    audio_engine_user_spoke(engine);
    unsigned events = 0;
    // Waits 100 times 10 ms at most, so a thread that never answers fails the test instead of
    // hanging it.
    for (int waited = 0; (events & audio_engine_barge_in) == 0 && waited < 100; ++waited) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // Collected with |= so that a barge-in seen in one round is not lost when the next brings
        // other events.
        events |= audio_engine_take_events(engine);
    }
    EXPECT_NE(events & audio_engine_barge_in, 0u);
    // Gives the microphone time to go on for the question; half of these 200 ms, 4800 samples, are
    // required below.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const audio_engine_result_data result = audio_engine_stop(engine, true);
    EXPECT_TRUE(result.heard);
    // Tells this stop from one by the engine's own detector, which the quiet noise does not set
    // off.
    EXPECT_TRUE(result.heard_elsewhere);
    EXPECT_FALSE(result.cleaned_lost);
    // The cleaned sound lags what was heard by the canceller's lag: what follows it, as heard,
    // begins that far back.
    const std::size_t cleaned = kept.size() + result.cleaned.size();
    // Guards the unsigned subtraction below, which would wrap. The total joins what was taken
    // during the answer with what was still queued at the stop.
    ASSERT_GE(cleaned, echo_canceller_lag_samples);
    const std::size_t from = cleaned - echo_canceller_lag_samples;
    ASSERT_GE(result.words.size(), 4800u);
    // std::equal does not check where its second range ends, so the words must fit within the
    // three seconds of noise.
    ASSERT_LE(from + result.words.size(), quiet.size());
    // Exact equality, not correlation: the question's sound is the microphone's own, without the
    // canceller's filters, so one sample lost or repeated at the seam shifts everything and fails.
    EXPECT_TRUE(std::equal(result.words.begin(), result.words.end(),
                           quiet.begin() + static_cast<std::ptrdiff_t>(from)));
}

} // namespace
