# bash completion for voiceqa: options, ALSA device names for -D and -P, files where a file goes,
# model and voice names for -m, --voice and --stt-model; "--option=value" as "--option value".

# The device names `voiceqa -L` lists for one direction ("Capture" or "Playback").
_voiceqa_devices()
{
    "$1" -L 2>/dev/null |
        awk -v section="$2 devices:" '/^[^ ]/ { on = ($0 == section) } on && /^  [^ ]/ { print $1 }'
}

# Names the services document for --model, --voice or --stt-model; any other name they know
# works as well. The program's own default comes first, as its --help gives it.
_voiceqa_names()
{
    local default
    default=$("$1" --help 2>/dev/null | tr -s '\n ' '  ' |
        sed -n "s/.* $2 NAME [^(]*(default \([^)]*\)).*/\1/p")
    [[ -z $default ]] || printf '%s\n' "$default"
    case $2 in
    --model) printf '%s\n' claude-haiku-4-5 claude-sonnet-4-5 claude-opus-4-5 claude-opus-4-1 \
        claude-sonnet-4-0 claude-opus-4-0 ;;
    --voice)
        local voice
        for voice in amalthea andromeda apollo arcas aries asteria athena atlas aurora callista \
            cora cordelia delia draco electra harmonia helena hera hermes hyperion iris janus \
            juno jupiter luna mars minerva neptune odysseus ophelia orion orpheus pandora phoebe \
            pluto saturn thalia theia vesta zeus; do
            printf 'aura-2-%s-en\n' "$voice"
        done
        ;;
    --stt-model) printf '%s\n' nova-3 nova-2 flux-general-en flux-general-multi ;;
    esac
}

_voiceqa()
{
    local program=${COMP_WORDS[0]} line typed cur prev prefix="" words
    # bash splits words at "=" and ":" too (COMP_WORDBREAKS), which --option=value and device
    # names such as hw:CARD=PCH,DEV=0 hold: the words are taken from the line, at blanks only.
    line=${COMP_LINE-${COMP_WORDS[*]}}
    line=${line:0:${COMP_POINT-${#line}}}
    read -ra typed <<<"$line"
    if [[ -z $line || $line == *[[:blank:]] ]]; then
        cur=""
        prev=${typed[${#typed[@]} - 1]}
    else
        cur=${typed[${#typed[@]} - 1]}
        prev=${typed[${#typed[@]} - 2]:-}
    fi
    local word=$cur
    if [[ $cur == --*=* ]]; then
        prev=${cur%%=*}
        prefix="$prev="
        cur=${cur#*=}
    fi

    local filenames=""
    case $prev in
    -D | --capture-device) words=$(_voiceqa_devices "$program" Capture) ;;
    -P | --playback-device) words=$(_voiceqa_devices "$program" Playback) ;;
    -m | --model) words=$(_voiceqa_names "$program" --model | awk '!seen[$0]++') ;;
    --voice | --stt-model) words=$(_voiceqa_names "$program" "$prev" | awk '!seen[$0]++') ;;
    -i | --input | -o | --output | --history | --config | --cacert)
        compopt -o filenames 2>/dev/null
        filenames=1
        ;;
    --language) words="en es de fr nl it ja multi" ;;
    -d | --seconds | -t | --text | --silence-ms | --stop-phrase | --max-turns | --system | \
        --history-turns)
        COMPREPLY=()
        return
        ;;
    *)
        [[ -z $prefix && $cur == -* ]] || return
        # The options are the ones the program itself lists.
        words=$("$program" --help 2>/dev/null | grep -oE -- '(^|[ ,])--?[a-zA-Z][a-z-]*' |
            tr -d ' ,')
        ;;
    esac
    if [[ -n $filenames ]]; then
        mapfile -t COMPREPLY < <(compgen -f -- "$cur")
    else
        mapfile -t COMPREPLY < <(compgen -W "$words" -- "$cur")
    fi
    # bash replaces only what follows the last of the word's characters that it splits at.
    local kept="" breaks=${COMP_WORDBREAKS-}
    [[ -z $breaks ]] || kept=${word%"${word##*[$breaks]}"}
    local i
    for i in "${!COMPREPLY[@]}"; do
        COMPREPLY[i]=$prefix${COMPREPLY[i]}
        COMPREPLY[i]=${COMPREPLY[i]#"$kept"}
    done
}
complete -F _voiceqa voiceqa
