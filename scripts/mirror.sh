# shellcheck shell=bash
# Sourced by scripts/root.sh. host_mirror [ETC]: the Debian archive that this
# machine's apt uses (ETC default /etc), found in its sources.list and in
# the one-line and deb822 files of sources.list.d: the first enabled deb
# source that serves the host's own release (its codename as a suite), so
# that neither the security archive nor another vendor's repository is
# taken. Prints nothing where there is none.
# shellcheck disable=SC2120  # ETC: the tests give one of their own
host_mirror() {
    local etc=${1:-/etc} codename file line key value uris suites types enabled word
    codename=$(. "$etc/os-release" 2>/dev/null && echo "${VERSION_CODENAME:-}")
    [[ -n $codename ]] || return 0
    for file in "$etc"/apt/sources.list "$etc"/apt/sources.list.d/*.list; do
        [[ -f $file ]] || continue
        while read -r -a word; do
            [[ ${word[0]:-} == deb ]] || continue
            word=("${word[@]:1}")
            if [[ ${word[0]:-} == "["* ]]; then  # [options], maybe several words
                while ((${#word[@]})) && [[ ${word[0]} != *"]" ]]; do word=("${word[@]:1}"); done
                word=("${word[@]:1}")
            fi
            [[ ${word[1]:-} == "$codename" ]] && { echo "${word[0]}"; return; }
        done <"$file"
    done
    for file in "$etc"/apt/sources.list.d/*.sources; do
        [[ -f $file ]] || continue
        uris="" suites="" types="" enabled=yes
        while IFS= read -r line; do
            if [[ -z ${line//[[:space:]]/} ]]; then  # a stanza ends
                if [[ " $types " == *" deb "* && $enabled != no && " $suites " == *" $codename "* ]]; then
                    echo "${uris%% *}"
                    return
                fi
                uris="" suites="" types="" enabled=yes
                continue
            fi
            [[ $line == *:* && $line != [[:space:]#]* ]] || continue
            key=${line%%:*} value=${line#*:}
            read -r -a word <<<"$value"
            value=${word[*]}  # trimmed, words single-spaced
            case ${key,,} in
                types) types=$value ;; uris) uris=$value ;;
                suites) suites=$value ;; enabled) enabled=${value,,} ;;
            esac
        done < <(cat "$file"; echo)
    done
}

# bootstrap_mirror WHO: the archive to make a root from, DEBIAN_MIRROR or
# else this machine's; with debootstrap installed to make it. Where there is
# none, says so (as WHO) and fails.
bootstrap_mirror() {
    local mirror=${DEBIAN_MIRROR:-$(host_mirror)}
    if [[ -z $mirror ]]; then
        echo "$1: this machine's apt sources name no Debian archive for its release;" \
             "name one with DEBIAN_MIRROR=URL" >&2
        return 1
    fi
    command -v debootstrap >/dev/null \
        || apt-get -o DPkg::Lock::Timeout=600 install -y -qq debootstrap >/dev/null
    echo "$mirror"
}
