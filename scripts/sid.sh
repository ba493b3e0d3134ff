#!/usr/bin/env bash
# Runs a command in a Debian unstable chroot, for the interpreters that
# Debian 12 lacks (CPython 3.14 and 3.15, PyPy 3.11), with this checkout at
# its own path inside:
#
#   bash scripts/sid.sh COMMAND [ARGS...]
#
# The chroot (/var/tmp/extentcopy/sid) is made on first use with debootstrap
# from Debian's own packages, taken from the archive that this machine's apt
# uses (scripts/mirror.sh) or from DEBIAN_MIRROR, and holds the
# interpreters, their headers and gcc; scripts/setup.sh --chroot, run
# inside, adds the tools the tests use, as on the host. /proc, /dev, /sys and the
# checkout are bound in, in a mount namespace of each run's own: the binds
# go with the run however it ends, and runs at once do not meet. pip inside
# trusts the host's CA bundle (PIP_CERT) and looks for packages on PyPI
# only. Needs root.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD
root=/var/tmp/extentcopy/sid
source scripts/mirror.sh
source scripts/binds.sh
PACKAGES=(ca-certificates gcc g++ python3.14 python3.14-dev python3.14-venv
          python3.15 python3.15-dev python3.15-venv
          pypy3 pypy3-dev pypy3-venv
          nodejs binutils-gold)  # pyright runs on node; gold is a package of its own here

in_root() {
    chroot "$root" /usr/bin/env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
        HOME=/root LANG=C.UTF-8 DEBIAN_FRONTEND=noninteractive "$@"
}

make_root() {
    local mirror
    mirror=$(bootstrap_mirror sid) || exit 1
    local partial=$root.partial
    [[ -d $partial ]] && rm -r --one-file-system "$partial"
    debootstrap --foreign --variant=minbase --include=ca-certificates sid "$partial" "$mirror" \
        >/dev/null
    # A chroot for tests, made again if lost: dpkg need not wait for each
    # file to reach a disk that other work may keep busy.
    mkdir -p "$partial/etc/dpkg/dpkg.cfg.d"
    echo force-unsafe-io >"$partial/etc/dpkg/dpkg.cfg.d/unsafe-io"
    chroot "$partial" /debootstrap/debootstrap --second-stage >/dev/null
    # The archive's snapshot is older than its Release file says it may be;
    # the signatures are still checked.
    echo 'Acquire::Check-Valid-Until "false";' >"$partial/etc/apt/apt.conf.d/99snapshot"
    mv "$partial" "$root"
}

[[ $(id -u) == 0 ]] || { echo "sid: needs root (debootstrap, chroot, bind mounts)" >&2; exit 1; }
if [[ -z ${SID_PRIVATE:-} ]]; then
    SID_PRIVATE=1 exec unshare --mount --propagation private -- bash "$top/scripts/sid.sh" "$@"
fi
# One run at a time makes the chroot or installs into it.
mkdir -p "$(dirname "$root")"
exec 8>"$root.lock"
flock 8
[[ -d $root ]] || make_root
for dir in /proc /dev /sys; do bind "$root" "$dir" "$dir"; done
bind "$root" "$top" "$top"
cp /etc/ssl/certs/ca-certificates.crt "$root/etc/ssl/certs/host-ca.crt"
installed=$(in_root dpkg-query -W -f='${Package} ${Status}\n' "${PACKAGES[@]}" 2>/dev/null \
    | grep -c " ok installed" || true)
if ((installed != ${#PACKAGES[@]})); then
    in_root apt-get update -qq
    in_root apt-get install -y -qq --no-install-recommends "${PACKAGES[@]}" >/dev/null
fi
flock -u 8
exec 8>&-
in_root env PIP_CERT=/etc/ssl/certs/host-ca.crt PIP_DISABLE_PIP_VERSION_CHECK=1 \
    ${CI:+CI=$CI} bash -c 'cd "$0" && exec "$@"' "$top" "$@"
