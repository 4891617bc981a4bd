#!/bin/sh
# Install what qvboot needs on Debian 12: host toolchain and libraries
# (liblz4 compresses modules and is the tests' reference decoder; llvm
# brings llvm-symbolizer, without which clang's sanitizers name no function,
# so the fuzz targets' leak suppressions match nothing), the
# Secure Boot tools (sbsign, efitools, mkimage, OpenSSL's PKCS#11 engine;
# SoftHSM and pkcs11-tool for the tests' token), the AArch64 cross
# toolchain, QEMU with AAVMF and U-Boot, LAVA (dispatcher, server, lavacli)
# with PostgreSQL, the arm64 builds of gnu-efi and libfdt unpacked into
# a build-local sysroot (never into the system), and Unicorn 2.1 for qvsim's
# exec engine unpacked beside it (build/unicorn, below).
#
#   scripts/install-deps.sh [SYSROOT]      default SYSROOT: build/sysroot-arm64
#
# Run as root it installs the Debian packages itself; otherwise it says what
# to install and only fills the sysroot (which needs no root).
set -eu

here=$(cd "$(dirname "$0")/.." && pwd)
sysroot=${1:-$here/build/sysroot-arm64}

HOST_PKGS="build-essential cmake ninja-build pkg-config git python3
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  libssl-dev libtomlplusplus-dev nlohmann-json3-dev libcli11-dev
  libfdt-dev device-tree-compiler liblz4-dev
  clang libclang-rt-14-dev libfuzzer-14-dev llvm valgrind
  sbsigntool openssl libunicorn-dev scdoc man-db
  efitools u-boot-tools libengine-pkcs11-openssl p11-kit p11-kit-modules
  softhsm2 opensc"
CROSS_PKGS="gcc-aarch64-linux-gnu g++-aarch64-linux-gnu binutils-aarch64-linux-gnu"
QEMU_PKGS="qemu-system-arm qemu-efi-aarch64 qemu-user u-boot-qemu mtools dosfstools fdisk
  swtpm swtpm-tools tpm2-tools"
# LAVA's dispatcher runs the board-farm jobs of lava/ on the QEMU device
# (and mkimage, u-boot-tools, above); lava-server (its device-type
# templates render the lab's dictionaries), lavacli and PostgreSQL make the
# lab of tests/lava/lab.py. The lab starts them itself; where systemd runs,
# the packages enable services of their own as well, which the lab does
# not use.
LAVA_PKGS="lava-dispatcher python3-jinja2 python3-yaml lava-server lavacli postgresql"
ALL_PKGS="$HOST_PKGS $CROSS_PKGS $QEMU_PKGS $LAVA_PKGS"

# Several installs may run at once on one machine: apt waits for the dpkg
# lock (up to ten minutes) instead of failing, and the update of the
# package lists, which has no such wait, is tried again while another one
# holds them.
apt_get() { apt-get -o DPkg::Lock::Timeout=600 "$@"; }
apt_update() {
    n=0
    until apt_get update -qq; do
        n=$((n + 1))
        [ "$n" -lt 60 ] || return 1
        echo "install-deps: the package lists are busy; trying again in 10 s" >&2
        sleep 10
    done
}

missing=""
for p in $ALL_PKGS; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done

if [ -n "$missing" ]; then
    if [ "$(id -u)" = 0 ]; then
        echo "install-deps: installing:$missing"
        export DEBIAN_FRONTEND=noninteractive
        apt_update
        apt_get install -y -qq --no-install-recommends $missing >/dev/null
    else
        echo "install-deps: not root; please install these Debian packages:" >&2
        echo "  sudo apt-get install$missing" >&2
        exit 1
    fi
fi

# arm64 gnu-efi and libfdt into the sysroot, and liblz4, whose decoder the
# benchmarks count against the loader's under qemu-aarch64. A sysroot made
# before liblz4 joined it is made again.
stamp="$sysroot/.complete"
if [ ! -f "$stamp" ] || [ ! -f "$sysroot/usr/lib/aarch64-linux-gnu/liblz4.a" ]; then
    if ! dpkg --print-foreign-architectures | grep -qx arm64; then
        if [ "$(id -u)" = 0 ]; then
            dpkg --add-architecture arm64
            apt_update
        else
            echo "install-deps: not root; please run: sudo dpkg --add-architecture arm64 && sudo apt-get update" >&2
            exit 1
        fi
    fi
    tmp=$(mktemp -d)
    # apt downloads as the _apt user where it runs as root: the folder must
    # be that user's (else apt warns and downloads unsandboxed, as root).
    chmod 755 "$tmp"
    [ "$(id -u)" != 0 ] || ! id _apt >/dev/null 2>&1 || chown _apt "$tmp"
    trap 'rm -rf "$tmp"' EXIT
    (cd "$tmp" && apt_get download -qq gnu-efi:arm64 libfdt-dev:arm64 libfdt1:arm64 liblz4-dev:arm64 >/dev/null)
    rm -rf "$sysroot.new"
    mkdir -p "$sysroot.new"
    for deb in "$tmp"/*.deb; do dpkg -x "$deb" "$sysroot.new"; done
    rm -rf "$sysroot"
    mv "$sysroot.new" "$sysroot"
    touch "$stamp"
    echo "install-deps: arm64 sysroot ready in $sysroot"
fi

# Unicorn 2.1 for qvsim's exec engine, unpacked into build/unicorn (never
# into the system). Debian 12's libunicorn 2.0.1 takes a slow path for
# every store to RAM (a lock, a search for translated code and an
# allocation per store): a boot that presets 1 GiB ran 30 times longer
# under it. Debian 13's libunicorn-dev 2.1 keeps stores to RAM on the fast
# path; its library needs only libc6 >= 2.34 (Debian 12 has 2.36), and the
# tools link its static archive, so nothing of it is needed at run time.
# Its package lists are read into a private apt state, the system's
# sources stay as they are.
unicorn=$here/build/unicorn
if [ ! -f "$unicorn/.complete" ]; then
    utmp=$(mktemp -d)
    chmod 755 "$utmp"
    mkdir -p "$utmp/lists/partial" "$utmp/cache/archives/partial" "$utmp/debs"
    echo "deb [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian trixie main" \
        >"$utmp/sources.list"
    uapt() {
        apt-get -o Dir::Etc::SourceList="$utmp/sources.list" -o Dir::Etc::SourceParts=/dev/null \
            -o Dir::State::Lists="$utmp/lists" -o Dir::Cache="$utmp/cache" \
            -o Dir::State::Status="$utmp/status" -o APT::Sandbox::User=root "$@"
    }
    : >"$utmp/status"
    uapt update -qq
    (cd "$utmp/debs" && uapt download -qq libunicorn-dev libunicorn2t64 >/dev/null)
    rm -rf "$unicorn.new"
    mkdir -p "$unicorn.new"
    for deb in "$utmp"/debs/*.deb; do dpkg -x "$deb" "$unicorn.new"; done
    version=$(sed -n 's/^Version: *//p' "$unicorn.new"/usr/lib/*/pkgconfig/unicorn.pc)
    case $version in
        2.[1-9]*|[3-9].*) ;;
        *) echo "install-deps: Debian's libunicorn-dev is $version, not 2.1 or later" >&2; rm -rf "$utmp"; exit 1 ;;
    esac
    rm -rf "$unicorn" "$utmp"
    mv "$unicorn.new" "$unicorn"
    touch "$unicorn/.complete"
    echo "install-deps: Unicorn $version ready in $unicorn"
fi
