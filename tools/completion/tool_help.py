"""A tool's commands and options, read out of its own --help.

Both tools print their help with CLI11: sections "Positionals:", "Options:"
and "Subcommands:", one entry per line indented by two spaces (the
description either beside it or on the next lines, indented deeper):

  -o,--output TEXT REQUIRED   output file
  --platform TEXT:{s32g,qemu-virt}
                              s32g or qemu-virt ...
  --el UINT:INT in [1 - 3]    exception level
  --no-board-checks{false}    build even an image ...

The shell completion (make-completion.py) and the man page check
(tests/install/check-man-options.py) take their words from here, so that
neither can drift from what the tools accept.
"""

import re
import subprocess


class Option:
    def __init__(self, names, type_text):
        self.names = names                # "-o", "--output"
        self.type_text = type_text        # "TEXT:{a,b}", "" for a flag
        self.values = values_of(type_text)

    @property
    def takes_value(self):
        return self.type_text != ""

    @property
    def is_file(self):
        # A value without a set of its own and not a number: a path, or a
        # text for which file names are as good a guess as any.
        t = self.type_text.split()[0] if self.type_text else ""
        return self.takes_value and not self.values and t.split(":")[0] in ("TEXT", "FILE")


class Command:
    def __init__(self, path):
        self.path = path                  # () for the tool itself, ("build",) ...
        self.options = []
        self.positionals = []
        self.subcommands = []             # Command objects


def values_of(type_text):
    """The values a type text enumerates ({a,b}, INT in [1 - 3]), or []."""
    m = re.search(r"\{([^}]*)\}", type_text)
    if m:
        return [v for v in m.group(1).split(",") if v]
    m = re.search(r"in \[(-?\d+) - (-?\d+)\]", type_text)
    if m and int(m.group(2)) - int(m.group(1)) <= 16:
        return [str(v) for v in range(int(m.group(1)), int(m.group(2)) + 1)]
    return []


def parse(text):
    """(options, positionals, subcommand names) of one help text."""
    options, positionals, subcommands = [], [], []
    section = None
    for line in text.splitlines():
        if not line.strip():
            section = None                # a section ends at an empty line (footers follow)
            continue
        if re.match(r"^[A-Z][A-Za-z ]*:$", line):
            section = line[:-1]
            continue
        if not line.startswith("  ") or line.startswith("   ") or not section:
            continue
        entry = re.split(r"\s{2,}", line.strip(), maxsplit=1)[0]
        if section == "Subcommands":
            subcommands.append(entry.split()[0])
        elif section == "Positionals":
            positionals.append(entry.split()[0])
        elif section == "Options":
            first, _, rest = entry.partition(" ")
            names = [re.sub(r"\{[^}]*\}$", "", n) for n in first.split(",")]
            rest = re.sub(r"\s*(REQUIRED|\.\.\.)\s*", " ", rest).strip()
            options.append(Option(names, rest))
    return options, positionals, subcommands


def read(tool, path=()):
    """The command tree of tool (its executable), from `tool PATH... --help`."""
    text = subprocess.run([tool, *path, "--help"], check=True, capture_output=True, text=True).stdout
    c = Command(tuple(path))
    c.options, c.positionals, names = parse(text)
    c.subcommands = [read(tool, (*path, n)) for n in names]
    return c


def walk(command):
    """The command and every command below it."""
    yield command
    for s in command.subcommands:
        yield from walk(s)
