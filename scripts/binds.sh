# shellcheck shell=bash
# Sourced by scripts/root.sh. bind ROOT SOURCE
# TARGET: SOURCE, with the mounts beneath it, at TARGET inside ROOT, once;
# nothing mounted there later comes back out to the host.
bind() {
    local target=$1$3
    mkdir -p "$target"
    mountpoint -q "$target" && return
    mount --rbind "$2" "$target"
    mount --make-rslave "$target"
}
