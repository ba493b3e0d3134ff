"""What a module binary of each architecture that wheels are built for must
show, and what its build needs: one row each, read by the lanes, the cross
builds, the release and the binary checks."""

from dataclasses import dataclass
from typing import Optional


@dataclass(frozen=True)
class Architecture:
    """What a module binary of one architecture must show."""

    name: str
    triplet: str  # Debian's cross compilers are <triplet>-g++
    e_machine: str  # as pyelftools names it
    glibc_floor: tuple  # the newest glibc symbol version it may need
    needed: tuple  # the libraries it may need
    control_flow: Optional[tuple]  # (GNU property, the feature bits it must set)
    byteorder: str  # of its ELF files, and so of the debug link's CRC
    blksize_bits: int  # of struct stat's st_blksize: int on aarch64, long elsewhere
    manylinux: str  # the oldest policy there is for it, which its wheels meet


# One row each architecture that Linux wheels are built for. glibc's first
# release for aarch64 and ppc64le was 2.17; aarch64's stack protector reads
# its guard from the dynamic loader; x86-64 marks IBT (1) and shadow stacks
# (2), aarch64 BTI (1) and pointer authentication (2); ppc64le and s390x have
# no such protection. manylinux begins at glibc 2.17 on all but x86-64.
ARCHITECTURES = {
    "x86_64": Architecture(
        "x86-64",
        "x86_64-linux-gnu",
        "EM_X86_64",
        (2, 4),
        ("libc.so.6",),
        ("GNU_PROPERTY_X86_FEATURE_1_AND", 0x3),
        "little",
        64,
        "manylinux_2_5_x86_64",
    ),
    "aarch64": Architecture(
        "aarch64",
        "aarch64-linux-gnu",
        "EM_AARCH64",
        (2, 17),
        ("libc.so.6", "ld-linux-aarch64.so.1"),
        ("GNU_PROPERTY_AARCH64_FEATURE_1_AND", 0x3),
        "little",
        32,
        "manylinux_2_17_aarch64",
    ),
    "ppc64le": Architecture(
        "ppc64le",
        "powerpc64le-linux-gnu",
        "EM_PPC64",
        (2, 17),
        ("libc.so.6",),
        None,
        "little",
        64,
        "manylinux_2_17_ppc64le",
    ),
    "s390x": Architecture(
        "s390x",
        "s390x-linux-gnu",
        "EM_S390",
        (2, 4),
        ("libc.so.6",),
        None,
        "big",
        64,
        "manylinux_2_17_s390x",
    ),
    # The 32-bit targets: glibc's first release for ARM's EABI was 2.4, as
    # was the stack protector's symbol on x86; ARM's stack protector reads
    # its guard from the dynamic loader, as aarch64's does. Linux enforces
    # no control-flow protection for 32-bit programs, and RISC-V's has no
    # compiler support here.
    "i686": Architecture(
        "i686",
        "i686-linux-gnu",
        "EM_386",
        (2, 4),
        ("libc.so.6",),
        None,
        "little",
        32,
        "manylinux_2_5_i686",
    ),
    "armv7l": Architecture(
        "armv7l",
        "arm-linux-gnueabihf",
        "EM_ARM",
        (2, 4),
        ("libc.so.6", "ld-linux-armhf.so.3"),
        None,
        "little",
        32,
        "manylinux_2_17_armv7l",
    ),
    "riscv64": Architecture(
        "riscv64",
        "riscv64-linux-gnu",
        "EM_RISCV",
        (2, 27),
        ("libc.so.6", "ld-linux-riscv64-lp64d.so.1"),
        None,
        "little",
        32,
        "manylinux_2_31_riscv64",
    ),
}


def architecture_of(e_machine):
    return next(a for a in ARCHITECTURES.values() if a.e_machine == e_machine)
