# bash completion for voiceqa: options, ALSA device names for -D and -P, files where a file goes.

# The device names `voiceqa -L` lists for one direction ("Capture" or "Playback").
_voiceqa_devices()
{
    "${COMP_WORDS[0]}" -L 2>/dev/null |
        awk -v section="$1 devices:" '/^[^ ]/ { on = ($0 == section) } on && /^  [^ ]/ { print $1 }'
}

_voiceqa()
{
    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD - 1]} words
    case $prev in
    -D | --capture-device) words=$(_voiceqa_devices Capture) ;;
    -P | --playback-device) words=$(_voiceqa_devices Playback) ;;
    -i | --input | -o | --output | --history | --config | --cacert)
        compopt -o filenames 2>/dev/null
        mapfile -t COMPREPLY < <(compgen -f -- "$cur")
        return
        ;;
    --language) words="en es de fr nl it ja multi" ;;
    --voice) words=$("${COMP_WORDS[0]}" --list-voices 2>/dev/null | awk '{ print $2 }') ;;
    -d | --seconds | -t | --text | -m | --model | --stt-model | --silence-ms | \
        --stop-phrase | --max-turns | --system | --history-turns)
        COMPREPLY=()
        return
        ;;
    *)
        [[ $cur == -* ]] || return
        # The options are the ones the program itself lists.
        words=$("${COMP_WORDS[0]}" --help 2>/dev/null | grep -oE -- '(^|[ ,])--?[a-zA-Z][a-z-]*' |
            tr -d ' ,')
        ;;
    esac
    mapfile -t COMPREPLY < <(compgen -W "$words" -- "$cur")
    # Device names such as hw:CARD=PCH,DEV=0 hold colons, which bash splits words at.
    if declare -F __ltrim_colon_completions >/dev/null; then
        __ltrim_colon_completions "$cur"
    fi
}
complete -F _voiceqa voiceqa
