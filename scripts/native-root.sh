#!/usr/bin/env bash
# Runs a command in a Debian root of this machine's architecture, with this
# checkout at its own path inside:
#
#   bash scripts/native-root.sh [--fresh] [--arch i386] ROOT SUITE PACKAGE... -- COMMAND [ARGS...]
#
# The root is made on first use (with --fresh, made anew) by debootstrap's
# smallest variant with PACKAGES, from Debian's own packages, taken from the
# archive that this machine's apt uses (scripts/mirror.sh) or from
# DEBIAN_MIRROR. /proc, /dev, /sys and the checkout are bound in, in a mount
# namespace of each run's own: the binds go with the run however it ends,
# and runs at once do not meet. The command's environment is made afresh;
# pip inside trusts the host's CA bundle (PIP_CERT) and looks for packages
# on PyPI only. --arch i386 makes a root of 32-bit x86, which this
# machine's kernel runs without an emulator; its commands see the i686
# personality (uname says i686, as on a 32-bit machine). Needs root.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD
source scripts/mirror.sh
source scripts/binds.sh
fresh="" arch=""
while (($#)); do
    case $1 in
        --fresh) fresh=1; shift ;;
        --arch) arch=$2; shift 2 ;;
        *) break ;;
    esac
done
personality=()
case $arch in
    "") ;;
    i386) personality=(setarch i686) ;;
    *) echo "native-root: --arch is i386 (the others run under qemu-user: foreign-root.sh)" >&2; exit 2 ;;
esac
(($# >= 3)) || { echo "usage: native-root.sh [--fresh] ROOT SUITE PACKAGE... -- COMMAND..." >&2; exit 2; }
root=$1 suite=$2
shift 2
PACKAGES=()
while (($#)) && [[ $1 != -- ]]; do
    PACKAGES+=("$1")
    shift
done
(($#)) && shift  # the --

in_root() {
    "${personality[@]}" chroot "$root" /usr/bin/env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
        HOME=/root LANG=C.UTF-8 DEBIAN_FRONTEND=noninteractive "$@"
}

make_root() {
    local mirror
    mirror=$(bootstrap_mirror "$(basename "$root")") || exit 1
    local partial=$root.partial
    [[ -d $partial ]] && rm -r --one-file-system "$partial"
    # The packages come by apt, below: it resolves what debootstrap cannot.
    debootstrap --foreign ${arch:+--arch="$arch"} --variant=minbase "$suite" "$partial" "$mirror" \
        >/dev/null
    # A root for tests, made again if lost: dpkg need not wait for each
    # file to reach a disk that other work may keep busy.
    mkdir -p "$partial/etc/dpkg/dpkg.cfg.d"
    echo force-unsafe-io >"$partial/etc/dpkg/dpkg.cfg.d/unsafe-io"
    "${personality[@]}" chroot "$partial" /debootstrap/debootstrap --second-stage >/dev/null
    # The archive's snapshot is older than its Release file says it may be;
    # the signatures are still checked.
    echo 'Acquire::Check-Valid-Until "false";' >"$partial/etc/apt/apt.conf.d/99snapshot"
    mv "$partial" "$root"
}

[[ $(id -u) == 0 ]] || { echo "native-root: needs root (debootstrap, chroot, bind mounts)" >&2; exit 1; }
if [[ -z ${NATIVE_ROOT_PRIVATE:-} ]]; then
    NATIVE_ROOT_PRIVATE=1 exec unshare --mount --propagation private -- \
        bash "$top/scripts/native-root.sh" ${fresh:+--fresh} ${arch:+--arch "$arch"} "$root" \
        "$suite" "${PACKAGES[@]}" -- "$@"
fi
# One run at a time makes the root or installs into it.
mkdir -p "$(dirname "$root")"
exec 8>"$root.lock"
flock 8
if [[ -n $fresh && -d $root ]]; then
    rm -r --one-file-system "$root"
fi
[[ -d $root ]] || make_root
for dir in /proc /dev /sys; do bind "$root" "$dir" "$dir"; done
bind "$root" "$top" "$top"
mkdir -p "$root/etc/ssl/certs"
cp /etc/ssl/certs/ca-certificates.crt "$root/etc/ssl/certs/host-ca.crt"
installed=$(in_root dpkg-query -W -f='${Package} ${Status}\n' "${PACKAGES[@]}" 2>/dev/null \
    | grep -c " ok installed" || true)
if ((installed != ${#PACKAGES[@]})); then
    in_root apt-get update -qq
    in_root apt-get install -y -qq --no-install-recommends "${PACKAGES[@]}" >/dev/null
fi
flock -u 8
exec 8>&-
(($#)) || exit 0
in_root env PIP_CERT=/etc/ssl/certs/host-ca.crt PIP_DISABLE_PIP_VERSION_CHECK=1 \
    ${CI:+CI=$CI} bash -c 'cd "$0" && exec "$@"' "$top" "$@"
