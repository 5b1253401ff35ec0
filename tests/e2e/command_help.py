"""Help texts of the commands' option descriptions as the tool prints them."""

from output import scrub


def help_text(sandbox, caption, next_caption):
    """The description titled `caption` with its closing newline, cut from the
    command list (which prints every description followed by a newline)."""
    listing = scrub(sandbox.run().stdout)
    start = listing.index(caption + ":\n")
    return listing[start:listing.index(next_caption + ":\n", start)]
