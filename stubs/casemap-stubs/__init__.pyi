def tolower(__c: int) -> int:
    """Convert to lower case using system locale."""

def toupper(__c: int) -> int:
    """Convert to upper case using system locale."""
