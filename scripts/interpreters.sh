# Sourced by the scripts that run on every interpreter: finds CPython 3.7 to
# 3.15 and PyPy 3.9 and 3.11. PYTHONS (interpreter paths, space-separated)
# overrides the search; otherwise each CPython is looked for under pyenv,
# then as pythonX.Y on PATH, each PyPy as pypyX.Y on PATH, and CPython 3.14
# and 3.15 and PyPy 3.11 where neither has them in a Debian unstable chroot
# (scripts/sid.sh; as root, unless SID=no).
#
# A version is X.Y for CPython, pypyX.Y for PyPy. Sets INTERPRETERS (version
# -> path, or sid:NAME for the chroot's) and MISSING (versions not found);
# in_place VERSION COMMAND... runs a command where that version's
# interpreter lives.

# MATRIX_ONLY (versions, space-separated) narrows the search to those.
MATRIX_VERSIONS=(${MATRIX_ONLY:-3.7 3.8 3.9 3.10 3.11 3.12 3.13 3.14 3.15 pypy3.9 pypy3.11})
SID_VERSIONS=" 3.14 3.15 pypy3.11 "

python_version() {
    "$1" -c 'import sys
prefix = "pypy" if sys.implementation.name == "pypy" else ""
print("%s%d.%d" % ((prefix,) + sys.version_info[:2]))'
}

# The interpreter's name on PATH, here or in the chroot.
command_name() {
    [[ $1 == pypy* ]] && echo "$1" || echo "python$1"
}

# The wheel tag's interpreter part: cp37, pp39.
wheel_tag() {
    [[ $1 == pypy* ]] && echo "pp${1#pypy}" | tr -d . || echo "cp${1/./}"
}

find_python() {
    local version=$1 root candidate
    if [[ $version == pypy* ]]; then
        command -v "$version" || true
        return
    fi
    if root=$(pyenv root 2>/dev/null); then
        candidate=$(ls -d "$root"/versions/"$version".[0-9]*/ 2>/dev/null | sort -V | tail -n 1)
        if [[ -n $candidate && -x ${candidate}bin/python ]]; then
            echo "${candidate}bin/python"
            return
        fi
    fi
    command -v "python$version" || true
}

declare -A INTERPRETERS=()
MISSING=()
if [[ -n ${PYTHONS:-} ]]; then
    for python in $PYTHONS; do
        INTERPRETERS[$(python_version "$python")]=$python
    done
else
    for version in "${MATRIX_VERSIONS[@]}"; do
        python=$(find_python "$version")
        if [[ -z $python && $SID_VERSIONS == *" $version "* && ${SID:-} != no && $(id -u) == 0 ]]; then
            python=sid:$(command_name "$version")
        fi
        if [[ -n $python ]]; then
            INTERPRETERS[$version]=$python
        else
            MISSING+=("$version")
        fi
    done
fi

# The versions found, CPython's oldest first, then PyPy's.
found_versions() {
    printf '%s\n' "${!INTERPRETERS[@]}" | sort -V
}

# in_place VERSION COMMAND...: in the chroot for its interpreters, else here.
in_place() {
    local version=$1
    shift
    if [[ ${INTERPRETERS[$version]} == sid:* ]]; then
        bash scripts/sid.sh "$@"
    else
        "$@"
    fi
}

# The interpreter's name where in_place runs it.
interpreter() {
    echo "${INTERPRETERS[$1]#sid:}"
}
