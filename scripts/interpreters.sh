# Sourced by the scripts that run on every interpreter: finds CPython 3.7 to
# 3.15. PYTHONS (interpreter paths, space-separated) overrides the search;
# otherwise each version is looked for under pyenv, then as pythonX.Y on PATH,
# and 3.14 and 3.15 where neither has them in a Debian unstable chroot
# (scripts/sid.sh; as root, unless SID=no).
#
# Sets INTERPRETERS (version -> path, or sid:pythonX.Y for the chroot's) and
# MISSING (versions not found); in_place VERSION COMMAND... runs a command
# where that version's interpreter lives.

MATRIX_VERSIONS=(3.7 3.8 3.9 3.10 3.11 3.12 3.13 3.14 3.15)
SID_VERSIONS=" 3.14 3.15 "

python_version() {
    "$1" -c 'import sys; print("%d.%d" % sys.version_info[:2])'
}

find_python() {
    local version=$1 root candidate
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
            python=sid:python$version
        fi
        if [[ -n $python ]]; then
            INTERPRETERS[$version]=$python
        else
            MISSING+=("$version")
        fi
    done
fi

# The versions found, oldest first.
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
