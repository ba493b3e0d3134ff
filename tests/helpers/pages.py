"""The pages of the checkout as the tests read them: the README and docs/."""

import os
import re

from tests.helpers import TOP


def page(name):
    """The text of README.md or of docs/NAME."""
    with open(os.path.join(TOP, name)) as f:
        return f.read()


def python_block(containing, name="README.md"):
    """The page's one Python example that holds the given text."""
    blocks = re.findall(r"```python\n(.*?)```", page(name), re.S)
    (block,) = [b for b in blocks if containing in b]
    return block
