// The recorded speech of tests/data/speech, for the tests that play it through a room.
#pragma once

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

// A fixture's samples, S16_LE mono 48 kHz; empty where the file cannot be read.
inline std::vector<std::int16_t> load_pcm(const std::string &name)
{
    std::ifstream in(std::string(VOICEQA_SPEECH_FIXTURES) + "/" + name, std::ios::binary);
    const std::vector<char> bytes((std::istreambuf_iterator<char>(in)),
                                  std::istreambuf_iterator<char>());
    std::vector<std::int16_t> out(bytes.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<std::int16_t>(
            static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[2 * i]) |
                                       static_cast<unsigned char>(bytes[2 * i + 1]) << 8));
    return out;
}
