# bash completion for qvimage (installed to share/bash-completion/completions).
# Options come from the tool's own help, so they never go stale.
_qvimage() {
    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]} sub="" i
    local subs="build sign inspect verify extract run map"
    for ((i = 1; i < COMP_CWORD; i++)); do
        [[ " $subs " == *" ${COMP_WORDS[i]} "* ]] && { sub=${COMP_WORDS[i]}; break; }
    done
    case $prev in
        --platform) COMPREPLY=($(compgen -W "s32g qemu-virt" -- "$cur")); return ;;
        --format) COMPREPLY=($(compgen -W "efi arm64-image" -- "$cur")); return ;;
        --firmware) COMPREPLY=($(compgen -W "aavmf uboot" -- "$cur")); return ;;
        --el) COMPREPLY=($(compgen -W "1 2" -- "$cur")); return ;;
    esac
    if [ -z "$sub" ]; then
        COMPREPLY=($(compgen -W "$subs --help --version" -- "$cur"))
    elif [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "$("${COMP_WORDS[0]}" "$sub" --help 2>/dev/null |
                                   grep -o -E -- '(^|[ ,])--?[a-zA-Z][a-zA-Z0-9-]*' | tr -d ' ,' | sort -u)" -- "$cur"))
    else
        COMPREPLY=($(compgen -f -- "$cur"))
    fi
}
complete -o filenames -F _qvimage qvimage
