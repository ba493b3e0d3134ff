#!/usr/bin/env bash
# Prepares this checkout on a fresh Debian machine: the Debian packages that
# what it is for needs (installed when run as root), and a virtual
# environment in .venv holding the two modules and, for the tests, the test
# tools and nox. The noxfile's sessions set up their lanes' venvs with
# options:
#
#   --for WHAT           example (the interpreter, its venv module and headers, a
#                        compiler), tests (default: those and the tests' tools),
#                        lint, or roots (the interpreters and roots of the other lanes)
#   --venv DIR           the venv (default .venv)
#   --python PYTHON      its interpreter (default python3)
#   --build-setting S    a config setting for the modules' build (the sanitizer build)
#   --extras E           the project's extras to install (default test; .venv's test,docs)
#   --chroot             in the Debian unstable chroot: none of the host's own tools
#   --build-only         pip and the build tools alone, kept as first installed (the
#                        release's venvs: the same tools build the same bytes)
set -euo pipefail
cd "$(dirname "$0")/.."

PYTHON=python3 VENV=.venv BUILD_SETTING="" EXTRAS="" IN_CHROOT="" BUILD_ONLY="" FOR=tests
while (($#)); do
    case $1 in
        --for) FOR=$2; shift 2 ;;
        --venv) VENV=$2; shift 2 ;;
        --python) PYTHON=$2; shift 2 ;;
        --build-setting) BUILD_SETTING=$2; shift 2 ;;
        --extras) EXTRAS=$2; shift 2 ;;
        --chroot) IN_CHROOT=1; shift ;;
        --build-only) BUILD_ONLY=1; shift ;;
        *) echo "setup: unknown option $1" >&2; exit 2 ;;
    esac
done

# What building the modules takes: without these nothing can go on.
BUILD_PACKAGES=(python3 python3-venv python3-dev g++)
# What the tests use; a test whose tool is missing skips, naming it (in CI
# it fails).
TEST_PACKAGES=(
    binutils gdb             # readelf, objcopy; debugging through the .debug files
    locales                  # localedef and the locale sources
    xfsprogs btrfs-progs e2fsprogs util-linux  # filesystem images, loop mounts
    squashfs-tools erofs-utils                 # read-only images
    fuse3 fuse2fs bindfs                       # FUSE filesystems
    libfuse3-dev pkg-config                    # the tests' own scripted FUSE filesystem
    libseccomp2                                # seccomp filters in the tests' children
)
# ... and what only the runs on this machine's own interpreters use: the
# chroot's run the tests where the interpreter meets the module.
HOST_TEST_PACKAGES=(
    clang lld                # the binary checks build with clang too, and with lld
    g++-aarch64-linux-gnu g++-powerpc64le-linux-gnu g++-s390x-linux-gnu  # ... and for the other architectures
    g++-riscv64-linux-gnu g++-arm-linux-gnueabihf  # the emulated lanes' builds
    chromium chromium-driver    # the documentation opened in a browser
    nodejs                      # pyright, the stubs' check, runs on it
)
LINT_PACKAGES=(clang-tidy clang-format shellcheck)
ROOT_PACKAGES=(
    debootstrap              # the chroot of CPython 3.14 and 3.15 and PyPy 3.11 (scripts/sid.sh)
    pypy3 pypy3-dev pypy3-venv  # PyPy 3.9, in the interpreter matrix
)
case $FOR in
    example) DEBIAN_PACKAGES=("${BUILD_PACKAGES[@]}") ;;
    tests) DEBIAN_PACKAGES=("${BUILD_PACKAGES[@]}" "${TEST_PACKAGES[@]}" "${HOST_TEST_PACKAGES[@]}") ;;
    lint) DEBIAN_PACKAGES=("${BUILD_PACKAGES[@]}" "${LINT_PACKAGES[@]}") ;;
    roots) DEBIAN_PACKAGES=("${BUILD_PACKAGES[@]}" "${TEST_PACKAGES[@]}" "${HOST_TEST_PACKAGES[@]}"
                            "${ROOT_PACKAGES[@]}") ;;
    *) echo "setup: --for is example, tests, lint or roots, not $FOR" >&2; exit 2 ;;
esac
# The chroot's interpreters come with it (scripts/sid.sh).
[[ -n $IN_CHROOT ]] && DEBIAN_PACKAGES=("${TEST_PACKAGES[@]}")

missing_packages() {
    local package
    for package in "${DEBIAN_PACKAGES[@]}"; do
        dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "ok installed" \
            || echo "$package"
    done
}

# apt-get that waits for the locks of another apt at work: the dpkg lock by
# its own timeout, the package lists' lock (which that timeout does not
# cover) by trying again.
apt_get() {
    local tries=0 errors
    errors=$(mktemp)
    until DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 "$@" 2>"$errors"; do
        if ! grep -q "Could not get lock" "$errors" || ((++tries == 60)); then
            cat "$errors" >&2
            rm -f "$errors"
            return 1
        fi
        sleep 10
    done
    rm -f "$errors"
}

# Whatever installed them: an interpreter with its venv module and headers,
# and a C++ compiler.
can_build() {
    "$PYTHON" - <<'PY' 2>/dev/null && command -v c++ >/dev/null
import ensurepip, os, sysconfig, venv
assert os.path.exists(os.path.join(sysconfig.get_paths()["include"], "Python.h"))
PY
}

mapfile -t missing < <(missing_packages)
if ((${#missing[@]})); then
    if [[ $(id -u) == 0 ]] && command -v apt-get >/dev/null; then
        # One set-up of ours installs at a time (the matrix sets up two
        # interpreters of one chroot at once); the next finds them there.
        exec 7>"${TMPDIR:-/tmp}/extentcopy-setup.lock"
        flock 7
        mapfile -t missing < <(missing_packages)
        if ((${#missing[@]})); then
            echo "setup: installing ${missing[*]}"
            apt_get update -qq
            apt_get install -y -qq "${missing[@]}" >/dev/null
        fi
        flock -u 7
    else
        echo "setup: not root, or no apt-get: install these Debian packages first:" \
             "${missing[*]}" >&2
        if [[ -z $IN_CHROOT ]] && ! can_build; then
            echo "setup: the modules cannot be built without" \
                 "${BUILD_PACKAGES[*]} (or their like for $PYTHON)" >&2
            exit 1
        fi
        [[ $FOR == example ]] || echo "setup: the tests that need the others skip, naming them" >&2
    fi
fi

# bundled_pip PYTHON: the newest pip wheel that came with the interpreter,
# in ensurepip's own directory or in the one its distribution keeps wheels
# in (Debian's).
bundled_pip() {
    "$1" - <<'PY'
import ensurepip, glob, os, re, sysconfig
places = [os.path.join(os.path.dirname(ensurepip.__file__), "_bundled"),
          sysconfig.get_config_var("WHEEL_PKG_DIR") or "/usr/share/python-wheels"]
wheels = [w for place in places for w in glob.glob(os.path.join(place, "pip-*.whl"))]
version = lambda w: [int(n) for n in re.findall(r"\d+", os.path.basename(w).split("-")[1])]
print(max(wheels, key=version))
PY
}

# One set-up of a venv at a time: CI runs the matrix and the sanitizer suite
# at once, and both make sure of .venv.
mkdir -p "$(dirname "$VENV")"
exec 9>"$VENV.lock"
flock 9
# The venv is made without pip: ensurepip installs and compiles a pip that
# the newest replaces at once (a fifth of a venv's set-up). The pip wheel
# that comes with the interpreter runs from its file instead.
[[ -x $VENV/bin/python ]] || "$PYTHON" -m venv --without-pip "$VENV"
if [[ -n $BUILD_ONLY ]] && "$VENV/bin/python" -c 'import pip, scikit_build_core' 2>/dev/null; then
    exit 0
fi
# A venv set up from the same sources, the same way, is left as it is: CI
# sets up .venv from three scripts at once, and one that built and
# installed the modules again took them away from under another's tests.
extras=${EXTRAS:-test}
tools=()
if [[ $VENV == .venv ]]; then  # the default venv builds the documentation, runs nox, releases
    extras=${EXTRAS:-test,docs}
    tools=(nox build twine)
fi
[[ $FOR == example ]] && extras="" tools=()  # the modules alone
source scripts/sources.sh
built_from=$({ find "${BUILD_SOURCES[@]}" -type f -print0 | sort -z | xargs -0 sha256sum
               echo "$BUILD_SETTING"; } | sha256sum)
# What the venv holds besides the modules, one word a line: the example's
# set-up asks for none of it, the tests' for all, which comes on top.
wanted=$(printf '%s\n' ${extras//,/ } "${tools[@]}" | sed '/^$/d' | sort -u)
has=$(cat "$VENV/wheel/installed" 2>/dev/null || true)
if [[ -z $BUILD_ONLY && $(cat "$VENV/wheel/built-from" 2>/dev/null) == "$built_from" ]] \
    && compgen -G "$VENV/lib/*/site-packages/extentcopy*.so" >/dev/null \
    && compgen -G "$VENV/lib/*/site-packages/casemap*.so" >/dev/null; then
    if [[ -z $(comm -23 <(echo "$wanted") <(echo "$has")) ]]; then
        exit 0
    fi
    # The same modules, more tools: installed beside them.
    "$VENV/bin/python" -m pip install -q --prefer-binary \
        "$(ls "$VENV"/wheel/extentcopy-*.whl)${extras:+[$extras]}" "${tools[@]}"
    sort -u <(echo "$has") <(echo "$wanted") | sed '/^$/d' >"$VENV/wheel/installed"
    exit 0
fi
pip=(-m pip)
"$VENV/bin/python" -c 'import pip' 2>/dev/null || pip=("$(bundled_pip "$VENV/bin/python")/pip")
# Where the interpreters write bytecode, each module is compiled on its
# first import, and only what is imported: pip's compiling of every file
# of every package was another quarter.
compile=--no-compile
[[ -n ${PYTHONDONTWRITEBYTECODE:-} ]] && compile=--compile
# Build tools first, with pip's newest (one run of pip: each start of it
# took seconds): the test suite builds wheels without build isolation, and
# so does the build here. The test tools come as wheels where an older
# release has one for this interpreter and the newest has none (on PyPy
# 3.11, hypothesis's newest would build from source, with Rust).
"$VENV/bin/python" "${pip[@]}" install -q "$compile" --upgrade pip scikit-build-core cmake ninja
[[ -n $BUILD_ONLY ]] && exit 0
sources=$(mktemp -d)
copy_sources "$sources"
# The modules' wheel is built as pip builds it for a user and kept in the
# venv (wheel/): the packaging tests check that one (BUILT_WHEEL, set by
# the scripts that run them) rather than build it again.
rm -rf "$VENV/wheel"
"$VENV/bin/python" -m pip wheel -q --no-deps --no-build-isolation -w "$VENV/wheel" \
    ${BUILD_SETTING:+-C "$BUILD_SETTING"} "$sources"
rm -rf "$sources"
# pip keeps an installed release of the same version as the wheel's.
"$VENV/bin/python" -m pip uninstall -q -y extentcopy 2>/dev/null || true
"$VENV/bin/python" -m pip install -q "$compile" --prefer-binary \
    "$(ls "$VENV"/wheel/extentcopy-*.whl)${extras:+[$extras]}" "${tools[@]}"
echo "$built_from" >"$VENV/wheel/built-from"
echo "$wanted" | sed '/^$/d' >"$VENV/wheel/installed"
