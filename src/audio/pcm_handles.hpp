// Owning smart pointers for alsa-lib's PCM handles and their parameter records.
#pragma once

#include "audio/pcm_handles.hpp"
#include "runtime/handles.hpp"

#include <alsa/asoundlib.h>

#include <memory>

using pcm_ptr = std::unique_ptr<snd_pcm_t, c_deleter<&snd_pcm_close>>;
using hw_params_ptr = std::unique_ptr<snd_pcm_hw_params_t, c_deleter<&snd_pcm_hw_params_free>>;
using pcm_info_ptr = std::unique_ptr<snd_pcm_info_t, c_deleter<&snd_pcm_info_free>>;
