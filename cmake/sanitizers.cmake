# Sanitizers chosen with VOICEQA_SANITIZERS, applied to everything that links voiceqa_core.
add_library(voiceqa_sanitizers INTERFACE)
if(VOICEQA_SANITIZERS)
    target_compile_options(voiceqa_sanitizers INTERFACE
        -fsanitize=${VOICEQA_SANITIZERS} -fno-omit-frame-pointer -fno-sanitize-recover=all)
    target_link_options(voiceqa_sanitizers INTERFACE -fsanitize=${VOICEQA_SANITIZERS})
endif()
