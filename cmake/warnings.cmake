# Project-wide warning set, linked PRIVATE into our own targets only.
add_library(voiceqa_warnings INTERFACE)
target_compile_options(voiceqa_warnings INTERFACE
    -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wsign-conversion $<$<COMPILE_LANGUAGE:CXX>:-Wold-style-cast>
    -Wnull-dereference -Wformat=2 -Wimplicit-fallthrough
    $<$<BOOL:${VOICEQA_WERROR}>:-Werror>)
