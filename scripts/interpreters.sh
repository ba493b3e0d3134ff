# Sourced by the scripts that run on every interpreter: finds CPython 3.7 to
# 3.13. PYTHONS (interpreter paths, space-separated) overrides the search;
# otherwise each version is looked for under pyenv, then as pythonX.Y on PATH.
#
# Sets INTERPRETERS (version -> path) and MISSING (versions not found).

MATRIX_VERSIONS=(3.7 3.8 3.9 3.10 3.11 3.12 3.13)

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
