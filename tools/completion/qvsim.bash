# bash completion for qvsim (installed to share/bash-completion/completions).
# Options come from the tool's own help, so they never go stale.
_qvsim() {
    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]}
    case $prev in
        --platform) COMPREPLY=($(compgen -W "s32g qemu-virt" -- "$cur")); return ;;
        --el) COMPREPLY=($(compgen -W "1 2 3" -- "$cur")); return ;;
        --acpi) COMPREPLY=($(compgen -W "none 1 2 both" -- "$cur")); return ;;
    esac
    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "$("${COMP_WORDS[0]}" --help 2>/dev/null |
                                   grep -o -E -- '(^|[ ,])--?[a-zA-Z][a-zA-Z0-9-]*' | tr -d ' ,' | sort -u)" -- "$cur"))
    else
        COMPREPLY=($(compgen -f -- "$cur"))
    fi
}
complete -o filenames -F _qvsim qvsim
