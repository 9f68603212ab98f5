// Link-time seam (ld --wrap) that injects ALSA failures following a small script.
#include "fault_seam.hpp"

#include <alsa/asoundlib.h>

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

extern "C" {
// The linker sends calls of the wrapped ALSA functions to the __wrap_ versions here and binds the
// __real_ names to the library's own. Apart from snd_pcm_state, each wrapper asks next_fault for a
// script entry under its own name, and forwards the call if there is none. An entry becomes a
// negative errno through error_of, a pause through delays, or a smaller frame count. The script,
// the call counters and the stuck flag live in one process-wide state, filled by fault_seam_set
// or, at the first lookup, from the environment.
snd_pcm_sframes_t __real_snd_pcm_readi(snd_pcm_t *pcm, void *buffer, snd_pcm_uframes_t size);
snd_pcm_sframes_t __real_snd_pcm_writei(snd_pcm_t *pcm, const void *buffer, snd_pcm_uframes_t size);
int __real_snd_pcm_hw_params_set_format(snd_pcm_t *pcm, snd_pcm_hw_params_t *params,
                                        snd_pcm_format_t format);
int __real_snd_pcm_hw_params_set_rate(snd_pcm_t *pcm, snd_pcm_hw_params_t *params, unsigned int val,
                                      int dir);
int __real_snd_pcm_info(snd_pcm_t *pcm, snd_pcm_info_t *info);
int __real_snd_pcm_drain(snd_pcm_t *pcm);
snd_pcm_state_t __real_snd_pcm_state(snd_pcm_t *pcm);
int __real_snd_pcm_open(snd_pcm_t **pcm, const char *name, snd_pcm_stream_t stream, int mode);
}

namespace {

struct fault {
    int call = 0; // 0: every call
    std::string kind;
    // The number after "short:" or "delay:", so frames for the one and milliseconds for the other;
    // 0 for the remaining kinds.
    long frames = 0;
};

struct seam_state {
    // Entries under one name keep their script order, which decides between them in next_fault.
    std::map<std::string, std::vector<fault>> faults;
    std::map<std::string, int> calls;
    // Once a drain sets it, it stays set for every device until the next fault_seam_set.
    bool stuck_draining = false; // a device that never plays out
};

seam_state &state()
{
    // Built at first use, so it is ready even for a call made while other static objects are still
    // being constructed.
    static seam_state seam;
    return seam;
}

void load_from_environment()
{
    static bool loaded = false;
    if (loaded)
        return;
    loaded = true;
    if (const char *script = std::getenv("VOICEQA_TEST_ALSA_FAULTS"))
        fault_seam_set(script);
}

// The fault for this call of `name`, or null to pass the call through.
const fault *next_fault(const std::string &name)
{
    load_from_environment();
    auto &seam = state();
    // A new name starts at 0, so its first call is number 1. Calls that meet no fault are counted
    // as well, which keeps N in the script equal to the real call number.
    int call = ++seam.calls[name];
    auto found = seam.faults.find(name);
    if (found == seam.faults.end())
        return nullptr;
    // The first match wins. "readi:3=epipe,readi=eio" gives epipe on call 3 and eio on the others;
    // in the opposite order call 3 would get eio too. The returned pointer refers into this vector
    // and holds until the script is replaced.
    for (const auto &f : found->second) {
        if (f.call == 0 || f.call == call)
            return &f;
    }
    return nullptr;
}

long error_of(const fault &f)
{
    if (f.kind == "epipe")
        return -EPIPE;
    if (f.kind == "estrpipe")
        return -ESTRPIPE;
    if (f.kind == "einval")
        return -EINVAL;
    if (f.kind == "ebusy")
        return -EBUSY;
    if (f.kind == "enodev")
        return -ENODEV;
    // "eio" has no test of its own and ends here, as does any kind not listed above.
    return -EIO;
}

// A slow device: the call passes through after a pause.
bool delays(const fault &f)
{
    if (f.kind != "delay")
        return false;
    ::usleep(static_cast<useconds_t>(f.frames * 1000));
    // True tells the caller to go on with the real call and its full size.
    return true;
}

} // namespace

void fault_seam_set(const std::string &script)
{
    auto &seam = state();
    seam.faults.clear();
    seam.calls.clear();
    seam.stuck_draining = false;
    std::size_t start = 0;
    // For "readi:2=short:100" the target is first "readi:2" and the kind "short:100"; the steps
    // below turn them into target "readi", call 2, kind "short" and frames 100.
    while (start < script.size()) {
        std::size_t end = script.find(',', start);
        if (end == std::string::npos)
            end = script.size();
        std::string item = script.substr(start, end - start);
        // Without a further comma, end is the script's size, so this passes it and ends the loop.
        start = end + 1;
        auto equals = item.find('=');
        if (equals == std::string::npos)
            continue;
        std::string target = item.substr(0, equals);
        fault f;
        f.kind = item.substr(equals + 1);
        if (auto colon = target.find(':'); colon != std::string::npos) {
            // Read before the resize below cuts the number off. Text that is not a number gives 0,
            // which means every call.
            f.call = std::atoi(target.c_str() + colon + 1);
            target.resize(colon);
        }
        for (const char *with_count : {"short", "delay"}) {
            std::string prefix = std::string(with_count) + ":";
            if (f.kind.rfind(prefix, 0) == 0) {
                // The count has to be read before kind is replaced by the bare word.
                f.frames = std::atol(f.kind.c_str() + prefix.size());
                f.kind = with_count;
            }
        }
        seam.faults[target].push_back(f);
    }
}

extern "C" snd_pcm_sframes_t __wrap_snd_pcm_readi(snd_pcm_t *pcm, void *buffer,
                                                  snd_pcm_uframes_t size)
{
    // A delay has already slept when the test fails, and then falls through to the real read with
    // size unchanged.
    if (const fault *f = next_fault("readi"); f != nullptr && !delays(*f)) {
        if (f->kind != "short")
            return error_of(*f);
        // A short read delivers real frames, so the recording must stay continuous.
        size = std::min<snd_pcm_uframes_t>(size, static_cast<snd_pcm_uframes_t>(f->frames));
    }
    return __real_snd_pcm_readi(pcm, buffer, size);
}

extern "C" snd_pcm_sframes_t __wrap_snd_pcm_writei(snd_pcm_t *pcm, const void *buffer,
                                                   snd_pcm_uframes_t size)
{
    if (const fault *f = next_fault("writei"); f != nullptr && !delays(*f)) {
        if (f->kind != "short")
            return error_of(*f);
        // A count above the requested size changes nothing: 480 frames with short:100 become 100,
        // but 50 stay 50.
        size = std::min<snd_pcm_uframes_t>(size, static_cast<snd_pcm_uframes_t>(f->frames));
    }
    return __real_snd_pcm_writei(pcm, buffer, size);
}

extern "C" int __wrap_snd_pcm_hw_params_set_format(snd_pcm_t *pcm, snd_pcm_hw_params_t *params,
                                                   snd_pcm_format_t format)
{
    // The fault returns before the real call, so params is left as it was.
    if (const fault *f = next_fault("set_format"))
        return static_cast<int>(error_of(*f));
    return __real_snd_pcm_hw_params_set_format(pcm, params, format);
}

extern "C" int __wrap_snd_pcm_hw_params_set_rate(snd_pcm_t *pcm, snd_pcm_hw_params_t *params,
                                                 unsigned int val, int dir)
{
    if (const fault *f = next_fault("set_rate"))
        return static_cast<int>(error_of(*f));
    return __real_snd_pcm_hw_params_set_rate(pcm, params, val, dir);
}

extern "C" int __wrap_snd_pcm_info(snd_pcm_t *pcm, snd_pcm_info_t *info)
{
    if (const fault *f = next_fault("info"))
        return static_cast<int>(error_of(*f));
    return __real_snd_pcm_info(pcm, info);
}

extern "C" int __wrap_snd_pcm_drain(snd_pcm_t *pcm)
{
    if (const fault *f = next_fault("drain")) {
        // The real drain is not started. -EAGAIN is what a non-blocking drain returns while frames
        // are still queued, and the flag makes later state queries agree with it.
        if (f->kind == "stuck") {
            state().stuck_draining = true;
            return -EAGAIN;
        }
        return static_cast<int>(error_of(*f));
    }
    return __real_snd_pcm_drain(pcm);
}

extern "C" snd_pcm_state_t __wrap_snd_pcm_state(snd_pcm_t *pcm)
{
    if (state().stuck_draining)
        return SND_PCM_STATE_DRAINING;
    return __real_snd_pcm_state(pcm);
}

extern "C" int __wrap_snd_pcm_open(snd_pcm_t **pcm, const char *name, snd_pcm_stream_t stream,
                                   int mode)
{
    // The direction picks the name, so capture and playback opens are counted apart:
    // "open_capture:1" is the first capture open, however many playback opens came before.
    const char *call = stream == SND_PCM_STREAM_CAPTURE ? "open_capture" : "open_playback";
    if (const fault *f = next_fault(call))
        return static_cast<int>(error_of(*f));
    return __real_snd_pcm_open(pcm, name, stream, mode);
}
