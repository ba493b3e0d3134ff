#!/usr/bin/env bash
# Runs a command in a Debian 12 root of another architecture, under
# qemu-user, with this checkout at its own path inside:
#
#   bash scripts/foreign-root.sh ARCH [COMMAND [ARGS...]]   # aarch64, ppc64le, s390x
#
# FOREIGN_SUITE=sid makes and uses a root of Debian unstable instead, for
# its CPython 3.14 and 3.15. The root (FOREIGN_ROOT, default
# /var/tmp/extentcopy-ARCH, or /var/tmp/extentcopy-sid-ARCH) is made on first
# use and kept: debootstrap's first stage downloads the packages from the
# archive that this machine's apt uses (scripts/mirror.sh) or from
# FOREIGN_MIRROR, and each package is unpacked with dpkg-deb rather than
# configured under emulation (debootstrap's second stage took 16 minutes
# there; unpacking takes seconds). What configuring would have made and the
# build needs is made by hand: the accounts, the CA bundle (the host's).
# The host's qemu-user-static runs the root's programs through binfmt_misc.
# /proc, /dev, /sys and the checkout are bound in, in a mount namespace of
# the run's own. FOREIGN_PATH: directories searched first there. Without a
# command, only makes the root. Needs root.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD
source scripts/mirror.sh
source scripts/binds.sh
arch=${1:?usage: foreign-root.sh aarch64|ppc64le|s390x [COMMAND...]}
shift
case $arch in
    aarch64) debian=arm64 ;;
    ppc64le) debian=ppc64el ;;
    s390x) debian=s390x ;;
    *) echo "foreign-root: not an architecture the modules know: $arch" >&2; exit 2 ;;
esac
suite=${FOREIGN_SUITE:-bookworm}
# What building and testing the modules takes, and no more: no init, no
# services, nothing that needs its maintainer scripts run. A root made with
# another list is made again.
PACKAGES=(ca-certificates g++ make cmake ninja-build
          pkg-config binutils file e2fsprogs xfsprogs util-linux locales
          python3-pytest python3-pytest-xdist python3-pytest-timeout python3-hypothesis
          python3-pyelftools btrfs-progs python3-pip)
# aarch64 runs the whole suite (scripts/test-foreign.sh): the tools of its
# FUSE and read-only image rows, its own FUSE filesystem's headers, and the
# node that pyright runs on.
[[ $arch == aarch64 ]] && PACKAGES+=(fuse3 fuse2fs bindfs libfuse3-dev
                                     squashfs-tools erofs-utils nodejs)
case $suite in
    bookworm)
        root=${FOREIGN_ROOT:-/var/tmp/extentcopy-$arch}
        PACKAGES+=(python3 python3-dev python3-venv libpython3.11-testsuite) ;;
    sid)
        root=${FOREIGN_ROOT:-/var/tmp/extentcopy-sid-$arch}
        for version in 3.14 3.15; do
            PACKAGES+=("python$version" "python$version-dev" "python$version-venv"
                       "libpython$version-testsuite")
        done ;;
    *) echo "foreign-root: FOREIGN_SUITE is bookworm or sid, not $suite" >&2; exit 2 ;;
esac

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
    mirror=$(bootstrap_mirror foreign-root FOREIGN_MIRROR) || exit 1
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
        bash "$top/scripts/foreign-root.sh" "$arch" "$@"
fi
for dir in /proc /dev /sys; do bind "$root" "$dir" "$dir"; done
bind "$root" "$top" "$top"
mkdir -p "$root/etc/ssl/certs"
cp /etc/ssl/certs/ca-certificates.crt "$root/etc/ssl/certs/ca-certificates.crt"
# qemu's own hash for aarch64's pointer authentication instead of the
# architecture's: the checks are the same, and Debian unstable's binaries,
# which sign every return, ran 2.5 times faster.
emulated_cpu=()
if [[ $arch == aarch64 ]]; then
    emulated_cpu=(QEMU_CPU=max,pauth-impdef=on)
    export "${emulated_cpu[@]}"
fi
exec chroot "$root" /usr/bin/env -i \
    PATH=${FOREIGN_PATH:+$FOREIGN_PATH:}/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    HOME=/root LANG=C.UTF-8 ${CI:+CI=$CI} "${emulated_cpu[@]}" \
    bash -c 'cd "$0" && exec "$@"' "$top" "$@"
