#!/usr/bin/env bash
# Runs a command in a Debian root, with this checkout at its own path inside:
#
#   bash scripts/root.sh [--fresh] [--arch DEBIAN_ARCH] [--qemu NAME] ROOT SUITE PACKAGE...
#                        [-- [VAR=VALUE...] COMMAND [ARGS...]]
#
# Every root is a row over this script: Debian unstable's interpreters
# (sid.sh), the roots of 32-bit x86 (i386.sh), a fresh Debian 12
# (fresh-debian.sh), and the roots of the other architectures (the table in
# harness/lanes.py). The root is made on first use and kept (with --fresh,
# made anew), by debootstrap's smallest variant with PACKAGES, from
# Debian's own packages, taken from the archive that this machine's apt
# uses (scripts/mirror.sh) or from DEBIAN_MIRROR:
#
# - natively (this machine's architecture, or --arch i386, which its kernel
#   runs without an emulator; the root's commands see the i686
#   personality): debootstrap's second stage configures it, and apt inside
#   installs what PACKAGES adds later;
# - under qemu-user (--qemu NAME, qemu's name of the architecture, with
#   --arch Debian's): the host's qemu-user-static runs the root's programs
#   through binfmt_misc. Each package is unpacked with dpkg-deb rather
#   than configured under emulation (the second stage took 16 minutes
#   there; unpacking takes seconds), and what configuring would have made
#   and the tests need is made by hand: the accounts, the CA bundle. The
#   root is made again when PACKAGES changes.
#
# /proc, /dev, /sys and the checkout are bound in, in a mount namespace of
# each run's own: the binds go with the run however it ends, and runs at
# once do not meet. The command's environment is made afresh, with the
# VAR=VALUE before it (the QEMU_ ones reach qemu too); pip inside trusts
# the host's CA bundle and looks for packages on PyPI only. Needs root.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD
source scripts/mirror.sh
source scripts/binds.sh
fresh="" arch="" qemu=""
while (($#)); do
    case $1 in
        --fresh) fresh=1; shift ;;
        --arch) arch=$2; shift 2 ;;
        --qemu) qemu=$2; shift 2 ;;
        *) break ;;
    esac
done
usage="usage: root.sh [--fresh] [--arch DEBIAN_ARCH] [--qemu NAME] ROOT SUITE PACKAGE... [-- COMMAND...]"
(($# >= 3)) || { echo "$usage" >&2; exit 2; }
[[ -z $qemu || -n $arch ]] || { echo "root: --qemu needs --arch (Debian's name)" >&2; exit 2; }
personality=()
[[ -z $qemu && $arch == i386 ]] && personality=(setarch i686)
[[ -z $qemu && -n $arch && $arch != i386 ]] && {
    echo "root: natively, --arch is i386; the others run under qemu-user (--qemu)" >&2; exit 2; }
root=$1 suite=$2
shift 2
PACKAGES=()
while (($#)) && [[ $1 != -- ]]; do
    PACKAGES+=("$1")
    shift
done
(($#)) && shift  # the --

in_root() {
    "${personality[@]}" chroot "$root" /usr/bin/env -i \
        PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
        HOME=/root LANG=C.UTF-8 DEBIAN_FRONTEND=noninteractive "$@"
}

emulation() {
    # The roots of several architectures may be made at once (CI).
    exec 6>"${TMPDIR:-/tmp}/extentcopy-emulation.lock"
    flock 6
    if [[ ! -x /usr/bin/qemu-$qemu-static ]] || ! command -v update-binfmts >/dev/null; then
        apt-get -o DPkg::Lock::Timeout=600 install -y -qq qemu-user-static binfmt-support \
            >/dev/null
    fi
    mountpoint -q /proc/sys/fs/binfmt_misc || mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc
    [[ -e /proc/sys/fs/binfmt_misc/qemu-$qemu ]] || update-binfmts --enable "qemu-$qemu"
    exec 6>&-
}

# relative_links ROOT: each link to an absolute path made relative, so that
# it leads to the same file inside the root and from outside it (CMake runs
# an emulated root's interpreter from here, and ppc64le's loader is such a
# link).
relative_links() {
    local link target
    while IFS= read -r -d '' link; do
        target=$(readlink "$link")
        ln -sfn "$(realpath -m -s --relative-to="$(dirname "$link")" "$1$target")" "$link"
    done < <(find "$1" -xdev -type l -lname '/*' -print0)
}

# The second stage, natively: the packages come by apt, below, which
# resolves what debootstrap cannot.
configure() {
    local partial=$1
    # A root for tests, made again if lost: dpkg need not wait for each
    # file to reach a disk that other work may keep busy.
    mkdir -p "$partial/etc/dpkg/dpkg.cfg.d"
    echo force-unsafe-io >"$partial/etc/dpkg/dpkg.cfg.d/unsafe-io"
    "${personality[@]}" chroot "$partial" /debootstrap/debootstrap --second-stage >/dev/null
    # The archive's snapshot is older than its Release file says it may be;
    # the signatures are still checked.
    echo 'Acquire::Check-Valid-Until "false";' >"$partial/etc/apt/apt.conf.d/99snapshot"
}

# Under emulation: every package debootstrap fetched, unpacked.
unpack() {
    local partial=$1 package file
    for package in "$partial"/var/cache/apt/archives/*.deb; do
        dpkg-deb -x "$package" "$partial"
    done
    relative_links "$partial"
    for file in passwd group; do
        [[ -s $partial/etc/$file ]] || cp "$partial/usr/share/base-passwd/$file.master" \
            "$partial/etc/$file"
    done
    rm -f "$partial"/var/cache/apt/archives/*.deb
    echo "${PACKAGES[*]}" >"$partial/.extentcopy-packages"
}

# The first stage, which downloads: CI makes up to ten roots at once from
# one archive, and a download that failed there once came the next time.
download() {
    local partial=$1 mirror attempt include=()
    mirror=$(bootstrap_mirror "$(basename "$root")") || exit 1
    [[ -n $qemu ]] && include=(--include="$(IFS=,; echo "${PACKAGES[*]}")")
    for attempt in 1 2 3; do
        [[ -d $partial ]] && rm -r --one-file-system "$partial"
        if debootstrap --foreign ${arch:+--arch="$arch"} --variant=minbase "${include[@]}" \
            "$suite" "$partial" "$mirror" >"$root.log" 2>&1; then
            return
        fi
        tail -n 3 "$root.log" >&2
        echo "root: debootstrap failed ($attempt of 3), see $root.log" >&2
        sleep $((attempt * 10))
    done
    exit 1
}

make_root() {
    local partial=$root.partial
    download "$partial"
    if [[ -n $qemu ]]; then unpack "$partial"; else configure "$partial"; fi
    mv "$partial" "$root"
}

# What PACKAGES adds to a root made already: natively by apt; under
# emulation the root is made again.
install_packages() {
    local installed
    if [[ -n $qemu ]]; then
        return
    fi
    installed=$(in_root dpkg-query -W -f='${Package} ${Status}\n' "${PACKAGES[@]}" 2>/dev/null \
        | grep -c " ok installed" || true)
    if ((installed != ${#PACKAGES[@]})); then
        in_root apt-get update -qq
        in_root apt-get install -y -qq --no-install-recommends "${PACKAGES[@]}" >/dev/null
    fi
}

[[ $(id -u) == 0 ]] || { echo "root: needs root (debootstrap, chroot, bind mounts)" >&2; exit 1; }
if [[ -z ${ROOT_PRIVATE:-} ]]; then
    [[ -n $qemu ]] && emulation
    ROOT_PRIVATE=1 exec unshare --mount --propagation private -- \
        bash "$top/scripts/root.sh" ${fresh:+--fresh} ${arch:+--arch "$arch"} \
        ${qemu:+--qemu "$qemu"} "$root" "$suite" "${PACKAGES[@]}" -- "$@"
fi
# One run at a time makes the root or installs into it.
mkdir -p "$(dirname "$root")"
exec 8>"$root.lock"
flock 8
if [[ -d $root ]] && [[ -n $fresh || ( -n $qemu &&
        $(cat "$root/.extentcopy-packages" 2>/dev/null) != "${PACKAGES[*]}" ) ]]; then
    rm -r --one-file-system "$root"
fi
[[ -d $root ]] || make_root
for dir in /proc /dev /sys; do bind "$root" "$dir" "$dir"; done
bind "$root" "$top" "$top"
mkdir -p "$root/etc/ssl/certs"
cp /etc/ssl/certs/ca-certificates.crt "$root/etc/ssl/certs/host-ca.crt"
# Unconfigured, an emulated root has no bundle of its own.
[[ -n $qemu ]] && cp /etc/ssl/certs/ca-certificates.crt "$root/etc/ssl/certs/ca-certificates.crt"
install_packages
flock -u 8
exec 8>&-
(($#)) || exit 0
settings=()
while (($#)) && [[ $1 == [A-Z]*=* ]]; do
    settings+=("$1")
    [[ $1 == QEMU_* ]] && export "${1?}"
    shift
done
in_root PIP_CERT=/etc/ssl/certs/host-ca.crt PIP_DISABLE_PIP_VERSION_CHECK=1 ${CI:+CI=$CI} \
    "${settings[@]}" bash -c 'cd "$0" && exec "$@"' "$top" "$@"
