#!/bin/bash
# Installs the host tree into a fresh prefix and uses what was installed:
# the tools run from there (qvsim finds its backends beside it, qvimage run
# --tpm its TPM emulator helper), --version
# names the build, the man pages and completions are in place and work.
#
#   tests/install/check-install.sh BUILD_DIR
set -uo pipefail
build=$1
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
fail() { echo "FAIL install: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$prefix" >"$prefix.log" 2>&1 || fail "cmake --install: $(tail -3 "$prefix.log")"
rm -f "$prefix.log"
# bin/ holds the tools only; qvsim's backends are helpers beside it.
[ "$(ls "$prefix/bin" | tr '\n' ' ')" = "qvimage qvsim " ] || fail "bin/ holds: $(ls "$prefix/bin")"
for t in qvsim-s32g qvsim-qemu-virt swtpm.sh; do
    [ -x "$prefix/libexec/qvboot/$t" ] || fail "no libexec/qvboot/$t"
done
for t in qvimage qvsim; do
    v=$("$prefix/bin/$t" --version) || fail "$t --version failed"
    [[ $v =~ ^$t\ \(qvboot\)\ build\ \#[0-9]+\ [0-9-]+\ [0-9:]+,\ gcc\ ]] || fail "$t --version: '$v'"
    c=$prefix/share/bash-completion/completions/$t
    [ -f "$c" ] || fail "no completion for $t"
done
[ -f "$prefix/share/doc/qvboot/kernel-handoff.md" ] || fail "no kernel-handoff.md"
[ -f "$prefix/share/doc/qvboot/examples/kernel-template/kernel.S" ] || fail "no kernel template"

# qvimage run --tpm takes the emulator's QEMU options from the installed
# helper (QEMU and swtpm as stand-ins on PATH, firmware files of our own;
# an application starting "MZ" runs as it is).
mkdir -p "$prefix/t/bin" "$prefix/t/fw"
for t in qemu-system-aarch64 swtpm; do printf '#!/bin/sh\nexit 0\n' >"$prefix/t/bin/$t"; chmod +x "$prefix/t/bin/$t"; done
echo fw >"$prefix/t/fw/AAVMF_CODE.fd"; echo fw >"$prefix/t/fw/AAVMF_VARS.fd"; echo MZ >"$prefix/t/app.efi"
cmd=$(PATH="$prefix/t/bin:$PATH" "$prefix/bin/qvimage" run "$prefix/t/app.efi" --tpm --firmware-dir "$prefix/t/fw" \
      --work-dir "$prefix/t/w" --print-command 2>&1) || fail "qvimage run --tpm from the install: $cmd"
[[ $cmd == *" -chardev socket,id=chrtpm,path=$prefix/t/w/tpm/ctrl -tpmdev emulator,id=tpm0,chardev=chrtpm"* ]] ||
    fail "qvimage run --tpm from the install printed: $cmd"
rm -rf "$prefix/t"

# The man pages, when help2man was there to make them.
if grep -q '^QV_HELP2MAN:FILEPATH=/' "$build/CMakeCache.txt"; then
    grep -q -- 'qvimage run' "$prefix/share/man/man1/qvimage.1" 2>/dev/null || fail "qvimage.1 lacks 'run'"
    grep -q -- '--report' "$prefix/share/man/man1/qvsim.1" 2>/dev/null || fail "qvsim.1 lacks --report"
else
    echo "install: no help2man in this tree, man pages not checked" >&2
fi

# Completion: the run subcommand's options, from the installed tool's help.
out=$(PATH="$prefix/bin:$PATH" bash -c '
    source "$1/share/bash-completion/completions/qvimage"
    COMP_WORDS=(qvimage run --fi); COMP_CWORD=2; _qvimage; echo "${COMPREPLY[*]}"
    source "$1/share/bash-completion/completions/qvsim"
    COMP_WORDS=(qvsim --rep); COMP_CWORD=1; _qvsim; echo "${COMPREPLY[*]}"' _ "$prefix")
[ "$out" = $'--firmware --firmware-dir\n--report' ] || fail "completion gave: $out"
echo "install: ok"
