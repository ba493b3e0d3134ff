def tolower(c: int, /) -> int:
    """Convert to lower case using system locale."""

def toupper(c: int, /) -> int:
    """Convert to upper case using system locale."""
