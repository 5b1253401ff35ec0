"""Expected screen text of the dialogue commands (add, edit, register, user
commands), built the way the console writes it. Timestamps are compared as
"TS" (output.scrub)."""

from output import RESET, sgr

WIDTH = 96
WHITE = sgr("97")


def lines(text, indent, style=RESET, width=WIDTH):
    """A port of the console's word wrapping: `text` at `indent` in `style`
    (an SGR sequence), carriage returns as hard breaks. No final newline."""
    pad = " " * indent
    out = pad + style
    column = 0
    rest = text
    while rest:
        segment, cr, rest = rest.partition("\r")
        while segment:
            blank = segment.find(" ")
            word = segment if blank < 0 else segment[:blank + 1]
            segment = segment[len(word):]
            if column + len(word.rstrip()) > width:
                out += "\n" + pad
                column = 0
            out += word
            column += len(word)
        if rest:
            out += RESET + "\n" + pad + style
            column = 0
    return out + RESET


def after_banner(out):
    """The output after the banner's closing line of stars."""
    stars = "*" * 50 + "\n"
    return out[out.index(stars, len(stars)) + len(stars):]


def question(text):
    return text + "\n> \n"


def questions(*texts):
    return "".join(question(t) for t in texts)


def box(title, text, background, with_time=True):
    head = "\n " + sgr(background, "97") + " " + title + " " + RESET
    head += (" TS:" if with_time else "") + "\n"
    return head + lines(text, 2) + "\n\n"


def error(text):
    return box("ERROR", text, "41")


def success(text):
    return box("DONE", text, "42")


def message(title, text):
    return box(title, text, "46", with_time=False)


def field(label, value, width=20, indent=2):
    pad = " " * (width - len(label)) if len(label) < width else ""
    return (" " * indent + WHITE + label[:width] + RESET + ": " + pad +
            lines(value, width + indent + 2, sgr("96"), 94 - width)[width + indent + 2:] + "\n")


def summary(title, text, rows):
    return message(title, text) + "".join(field(label, value) for label, value in rows) + "\n"


def confirm(question_text="Are you OK with this?"):
    return ("  " + WHITE + question_text + RESET + "\n" +
            "  " + RESET + "(Type Y to agree and any other letter to cancel): " + RESET + "\n")


def log(text):
    return RESET + "TS" + RESET + " " + lines(text, 1, WHITE)[1:] + "\n"


def error_object(text, location):
    """The box of a command's error object with its one-entry trace."""
    return ("\n " + sgr("41", "97") + " ERROR " + RESET + " TS:\n" + lines(text, 2, WHITE) + "\n\n" +
            " " + RESET + "STACKTRACE:" + RESET + "\n" + "  " + RESET + location + RESET + "\n\n")


def exception(where, what, original="", trace=("kovrin::http::http_post_json()",)):
    out = ("\n " + sgr("41", "97") + " UNHANDLED EXCEPTION " + RESET + " in " + where + " on TS:\n" +
           lines(what, 2, WHITE) + "\n")
    if original:
        out += "\n " + RESET + "ORIGINAL MESSAGE:" + RESET + "\n" + lines(original, 2) + "\n"
    out += "\n " + RESET + "STACKTRACE:" + RESET + "\n"
    out += "".join("  " + RESET + entry + RESET + "\n" for entry in trace)
    return out + "\n"
