# Sourced by the scripts that run tests or benchmarks. As root, PRIVATE is
# the command prefix that gives a run a mount namespace of its own: whatever
# ends the run, even a kill of its every process, the filesystems it mounted
# go with it (and the loop devices under them). Its FUSE daemons run in its
# process group (tests/media.py); what is left in its temporary directory
# the next run clears (tests/leftovers.py). In a chroot, whose root is no
# mount point, the namespace that scripts/sid.sh made for it serves.
PRIVATE=()
if [[ $(id -u) == 0 ]] && command -v unshare >/dev/null && mountpoint -q /; then
    PRIVATE=(unshare --mount --propagation private --)
fi
