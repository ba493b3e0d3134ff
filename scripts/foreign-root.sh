#!/usr/bin/env bash
# Makes a Debian root of another architecture, run under qemu-user, and runs
# a command there with this checkout at its own path inside:
#
#   bash scripts/foreign-root.sh ROOT ARCH DEBIAN_ARCH SUITE PACKAGE... [-- [VAR=VALUE...] COMMAND...]
#
# ARCH as qemu names it (aarch64, ppc64le, s390x), DEBIAN_ARCH as Debian
# does, SUITE bookworm or sid: the noxfile's emulated sessions give them
# from the table in harness/lanes.py. The root is made on first use and
# kept, and made again from another package list: debootstrap's first stage
# downloads the packages from the archive that this machine's apt uses
# (scripts/mirror.sh) or from DEBIAN_MIRROR, and each package is unpacked
# with dpkg-deb rather than configured under emulation (debootstrap's
# second stage took 16 minutes there; unpacking takes seconds). What
# configuring would have made and the build needs is made by hand: the
# accounts, the CA bundle (the host's). The host's qemu-user-static runs
# the root's programs through binfmt_misc. /proc, /dev, /sys and the
# checkout are bound in, in a mount namespace of the run's own. The
# command's environment is made afresh, with the VAR=VALUE before it (the
# QEMU_ ones reach qemu too). Needs root.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD
source scripts/mirror.sh
source scripts/binds.sh
(($# >= 5)) || { echo "usage: foreign-root.sh ROOT ARCH DEBIAN_ARCH SUITE PACKAGE... [-- COMMAND...]" >&2; exit 2; }
root=$1 arch=$2 debian=$3 suite=$4
shift 4
PACKAGES=()
while (($#)) && [[ $1 != -- ]]; do
    PACKAGES+=("$1")
    shift
done
(($#)) && shift  # the --
emulation() {
    # The roots of several architectures may be made at once (CI).
    exec 6>"${TMPDIR:-/tmp}/extentcopy-emulation.lock"
    flock 6
    if [[ ! -x /usr/bin/qemu-$arch-static ]] || ! command -v update-binfmts >/dev/null; then
        apt-get -o DPkg::Lock::Timeout=600 install -y -qq qemu-user-static binfmt-support \
            >/dev/null
    fi
    mountpoint -q /proc/sys/fs/binfmt_misc || mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc
    [[ -e /proc/sys/fs/binfmt_misc/qemu-$arch ]] || update-binfmts --enable "qemu-$arch"
    exec 6>&-
}

# relative_links ROOT: each link to an absolute path made relative, so that
# it leads to the same file inside the root and from outside it (CMake runs
# the root's interpreter from here, and ppc64le's loader is such a link).
relative_links() {
    local link target
    while IFS= read -r -d '' link; do
        target=$(readlink "$link")
        ln -sfn "$(realpath -m -s --relative-to="$(dirname "$link")" "$1$target")" "$link"
    done < <(find "$1" -xdev -type l -lname '/*' -print0)
}

make_root() {
    local mirror partial=$root.partial package list
    mirror=$(bootstrap_mirror foreign-root) || exit 1
    [[ -d $partial ]] && rm -r --one-file-system "$partial"
    list=$(IFS=,; echo "${PACKAGES[*]}")
    if ! debootstrap --foreign --arch="$debian" --variant=minbase --include="$list" \
        "$suite" "$partial" "$mirror" >"$root.log" 2>&1; then
        tail -n 5 "$root.log" >&2
        echo "foreign-root: debootstrap failed, see $root.log" >&2
        exit 1
    fi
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
    mv "$partial" "$root"
}

[[ $(id -u) == 0 ]] || { echo "foreign-root: needs root (debootstrap, chroot, binfmt_misc)" >&2; exit 1; }
emulation
mkdir -p "$(dirname "$root")"
exec 8>"$root.lock"
flock 8
if [[ -d $root && $(cat "$root/.extentcopy-packages" 2>/dev/null) != "${PACKAGES[*]}" ]]; then
    rm -r --one-file-system "$root"
fi
[[ -d $root ]] || make_root
flock -u 8
exec 8>&-
(($#)) || exit 0
if [[ -z ${FOREIGN_PRIVATE:-} ]]; then
    FOREIGN_PRIVATE=1 exec unshare --mount --propagation private -- \
        bash "$top/scripts/foreign-root.sh" "$root" "$arch" "$debian" "$suite" "${PACKAGES[@]}" \
        -- "$@"
fi
for dir in /proc /dev /sys; do bind "$root" "$dir" "$dir"; done
bind "$root" "$top" "$top"
mkdir -p "$root/etc/ssl/certs"
cp /etc/ssl/certs/ca-certificates.crt "$root/etc/ssl/certs/ca-certificates.crt"
settings=()
while (($#)) && [[ $1 == [A-Z]*=* ]]; do
    settings+=("$1")
    [[ $1 == QEMU_* ]] && export "${1?}"
    shift
done
exec chroot "$root" /usr/bin/env -i \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    HOME=/root LANG=C.UTF-8 "${settings[@]}" \
    bash -c 'cd "$0" && exec "$@"' "$top" "$@"
