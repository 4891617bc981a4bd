#!/bin/bash
# Runs the completion table (completion-table.txt beside this script)
# against the completion scripts in DIR (qvimage and qvsim): each line's
# words as bash hands them to the completion function, the words it offers
# compared with the table's. The completion reads only its own tables: it
# needs no tool on PATH (with COMPLETION_PATH set, the completion functions
# run with that PATH alone).
#
#   [COMPLETION_PATH=DIR] tests/install/check-completion.sh DIR
set -u
dir=$1
table=$(cd "$(dirname "$0")" && pwd)/completion-table.txt
[ -f "$table" ] || { echo "FAIL completion: no $table" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work" && touch a.efi board.dtb && mkdir out || exit 1
for t in qvimage qvsim; do
    [ -f "$dir/$t" ] || { echo "FAIL completion: no completion script $dir/$t" >&2; exit 1; }
    # shellcheck disable=SC1090
    source "$dir/$t" || { echo "FAIL completion: $dir/$t does not load" >&2; exit 1; }
done
sorted() { printf '%s\n' "$@" | sort | tr '\n' ' '; }
cases=0 failed=0
while IFS= read -r line; do
    [[ -z $line || $line == \#* ]] && continue
    typed=${line%% ->*} want=${line#* ->}
    eval "words=($typed)"
    COMP_WORDS=("${words[@]}") COMP_CWORD=$((${#words[@]} - 1)) COMPREPLY=()
    PATH=${COMPLETION_PATH:-$PATH} "_${words[0]}"
    got=$(sorted "${COMPREPLY[@]}")
    # shellcheck disable=SC2086
    expected=$(sorted $want)
    cases=$((cases + 1))
    if [ "$got" != "$expected" ]; then
        echo "FAIL completion: $typed: offered '${got% }', the table says '${expected% }'" >&2
        failed=$((failed + 1))
    fi
done <"$table"
[ $failed = 0 ] || exit 1
echo "completion: $cases cases ok"
