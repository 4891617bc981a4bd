#!/bin/bash
# Installs the host tree into a fresh prefix and uses what was installed,
# as a user with only that prefix on PATH would: bin/ holds the two tools,
# qvimage builds an image without --stub (the installed stub of the
# platform) and qvsim boots it (its backend from libexec/qvboot), qvimage
# run --tpm finds its TPM emulator helper, --version names the build, both
# man pages render with their sections and the build's date, the
# documentation is in place, and the completion table passes on the
# installed completion.
#
#   tests/install/check-install.sh BUILD_DIR SOURCE_DATE_EPOCH
set -uo pipefail
build=$(cd "$1" && pwd) epoch=$2
here=$(cd "$(dirname "$0")" && pwd)
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
fail() { echo "FAIL install: $*" >&2; exit 1; }
only_prefix() { PATH="$prefix/bin" "$@"; }

cmake --install "$build" --prefix "$prefix" >"$prefix.log" 2>&1 || fail "cmake --install: $(tail -3 "$prefix.log")"
rm -f "$prefix.log"

# bin/ holds the tools only; qvsim's backends are helpers beside it.
[ "$(ls "$prefix/bin" | tr '\n' ' ')" = "qvimage qvsim " ] || fail "bin/ holds: $(ls "$prefix/bin")"
for t in qvsim-s32g qvsim-qemu-virt swtpm.sh; do
    [ -x "$prefix/libexec/qvboot/$t" ] || fail "no libexec/qvboot/$t"
done
for t in qvimage qvsim; do
    v=$(only_prefix "$t" --version) || fail "$t --version failed"
    want="^$t \\(qvboot\\) build #[0-9]+ [0-9-]+ [0-9:]+, gcc [0-9]"
    [[ $v =~ $want ]] || fail "$t --version: '$v'"
done
doc=$prefix/share/doc/qvboot
for f in README.md docs/kernel-handoff.md tools/qvimage/README.md tools/qvsim/README.md \
         examples/kernel-template/kernel.S; do
    [ -f "$doc/$f" ] || fail "no share/doc/qvboot/$f"
done

# An image from the installed stub, booted in qvsim: the test kernel of the
# qemu-virt target tree checks its hand-off and says PASS.
for p in s32g qemu-virt; do
    [ -f "$prefix/share/qvboot/stubs/$p/qvboot.efi" ] ||
        fail "no share/qvboot/stubs/$p/qvboot.efi: build the target trees first (make targets)"
done
mods=$build/../qemu-virt/testkernel/modules
[ -f "$mods/testkernel" ] || fail "no $mods/testkernel: build the target trees first (make targets)"
img=$prefix/t/image.efi
mkdir -p "$prefix/t"
out=$(cd "$prefix/t" && only_prefix qvimage build --platform qemu-virt -o "$img" \
      --loader-cmdline "bootstrap -modaddr 0x01100000 -mem=1G@0x40000000" \
      --kernel "$mods/testkernel" --cmdline "testkernel -tk_ram=0x40000000:0x40000000 -tk_mods=4" \
      --pager "$mods/rootpager" --roottask "$mods/roottask" --cmdline "roottask rom/tkdata" \
      --module "$mods/tkdata" --name rom/tkdata 2>&1) || fail "qvimage build without --stub: $out"
out=$(only_prefix qvsim "$img" --follow-kernel --quiet 2>&1) || fail "qvsim of the built image: $out"
[[ $out == *"testkernel: PASS"* ]] || fail "qvsim of the built image said: $out"
rm -rf "$prefix/t"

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

# The man pages as man shows them: every section, dated from the build's
# SOURCE_DATE_EPOCH (the footer), the same date in the title line.
date=$(date -u -d "@$epoch" +%Y-%m-%d) || fail "SOURCE_DATE_EPOCH '$epoch'"
man=$(command -v man) || fail "no man (Debian package man-db)"
for t in qvimage qvsim; do
    page=$prefix/share/man/man1/$t.1
    [ -f "$page" ] || fail "no share/man/man1/$t.1"
    text=$(MANWIDTH=80 "$man" -l "$page" 2>&1) || fail "man -l $t.1: $text"
    for s in NAME SYNOPSIS DESCRIPTION OPTIONS "EXIT STATUS" ENVIRONMENT FILES EXAMPLES "SEE ALSO"; do
        grep -qx "$s" <<<"$text" || fail "$t.1 has no section $s"
    done
    [[ $(tail -1 <<<"$text") =~ ^qvboot\ +$date\ +$t\(1\)$ ]] || fail "$t.1's footer: '$(tail -1 <<<"$text")', not $date"
    grep -q "^\.TH \"$t\" \"1\" \"$date\"" "$page" || fail "$t.1's title line: $(grep '^\.TH' "$page")"
done
grep -q -- "--follow-kernel" <<<"$(MANWIDTH=80 "$man" -l "$prefix/share/man/man1/qvsim.1")" ||
    fail "qvsim.1 shows no --follow-kernel"

# The installed completion, with nothing but the prefix on PATH.
c=$prefix/share/bash-completion/completions
out=$(COMPLETION_PATH="$prefix/bin" "$here/check-completion.sh" "$c" 2>&1) || fail "the installed completion: $out"
echo "install: ok ($out)"
