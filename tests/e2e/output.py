"""Expected console bytes, built the way the tool writes them."""

import re

ESC = "\033"
RESET = ESC + "[0m"
TIMESTAMP = re.compile(rb"\d\d\.\d\d\.\d\d \d\d:\d\d:\d\d\.\d\d\d")


def sgr(*codes):
    return ESC + "[" + (";".join(codes) if codes else "0") + "m"


def scrub(data):
    """Replaces every timestamp by the fixed text TS so outputs compare."""
    return TIMESTAMP.sub(b"TS", data).decode()


def box(title, message_lines, background, with_time=True):
    """A titled box; `message_lines` are the already wrapped body lines."""
    head = "\n " + sgr(background, "97") + " " + title + " " + RESET
    head += (" TS:" if with_time else "") + "\n"
    body = "  " + RESET
    for i, line in enumerate(message_lines):
        if i:
            body += RESET + "\n  " + RESET
        body += line
    return head + body + RESET + "\n\n"


def error_box(title, *lines):
    return box(title, list(lines), "41")


def warning_box(title, *lines):
    return box(title, list(lines), "43")


def success_box(title, *lines):
    return box(title, list(lines), "42")


def message_box(title, *lines):
    return box(title, list(lines), "46", with_time=False)


def log_line(text):
    return RESET + "TS" + RESET + " " + sgr("97") + text + RESET + "\n"


def field(label, value, width, indent=2):
    cut = label[:width]
    pad = " " * (width - len(label)) if len(label) < width else ""
    return (" " * indent + sgr("97") + cut + RESET + ": " + pad + sgr("96") + value + RESET + "\n")
