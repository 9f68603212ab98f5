// Times the local voice: from the text of a one-sentence answer to its first sample at the
// playback rate, and the processor time it takes per second of speech. Prints figures; run by
// scripts/bench_local_voice.
#include "audio/format.hpp"
#include "audio/local_voice.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

double processor_seconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval &t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

struct sentence_case {
    const char *language;
    const char *text;
};

const sentence_case sentences[] = {
    {"en", "Paris is the capital of France, and it lies on the Seine."},
    {"es", "Madrid es la capital de España y está en el centro del país."},
    {"de", "Berlin ist die Hauptstadt Deutschlands und liegt an der Spree."},
};

} // namespace

int main(int argc, char **argv)
{
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
    failure why;
    std::string audio;
    if (!local_voice_speak("Warm up.", "en", audio, why)) { // the library starts once
        std::fprintf(stderr, "bench_local_voice: the local voice does not start\n");
        return 1;
    }
    std::printf("| language | first sample median (ms) | worst (ms) | speech (s) | CPU per "
                "second of speech (ms) |\n|---|--:|--:|--:|--:|\n");
    for (const sentence_case &sentence : sentences) {
        std::vector<double> firsts;
        double cpu = 0, speech = 0;
        for (int run = 0; run < runs; ++run) {
            const double cpu_before = processor_seconds();
            const auto started = std::chrono::steady_clock::now();
            // The whole sentence is synthesised and resampled before its first sample plays.
            if (!local_voice_speak(sentence.text, sentence.language, audio, why))
                return 1;
            const auto done = std::chrono::steady_clock::now();
            cpu += processor_seconds() - cpu_before;
            speech += seconds_of(frames_of(audio.size()));
            firsts.push_back(std::chrono::duration<double, std::milli>(done - started).count());
        }
        std::sort(firsts.begin(), firsts.end());
        std::printf("| %s | %.1f | %.1f | %.2f | %.1f |\n", sentence.language,
                    firsts[firsts.size() / 2], firsts.back(), speech / runs, 1000 * cpu / speech);
    }
    std::printf("of %d runs each, on the core the process was given\n", runs);
    return 0;
}
