#!/usr/bin/env python3
"""Every option a tool's --help lists is in its man page, and no other.

    check-man-options.py TOOL_EXECUTABLE PAGE.scd

The page's OPTIONS section documents each option as a term line beginning
with it in bold ("*--stub* _FILE_"). The options of a command go under the
subsection named after it ("## qvimage build"); those of the tool itself
anywhere else in OPTIONS. An option every command inherits from the tool
(--help, --help-all) is documented once, with the tool's. Fails naming each
option missing from its place, and each documented option the command
does not have.
"""

import os
import re
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../tools/completion"))
import tool_help  # noqa: E402


def options_section(page):
    """{command path or (): [lines]} of the OPTIONS section."""
    parts, current, inside = {}, (), False
    name = os.path.basename(page).split(".")[0]
    with open(page) as f:
        for line in f.read().splitlines():
            if line.startswith("# "):
                inside = line == "# OPTIONS"
                current = ()
                continue
            if not inside:
                continue
            if line.startswith("## "):
                words = line[3:].split()
                current = tuple(words[1:]) if words and words[0] == name and len(words) > 1 else ()
            parts.setdefault(current, []).append(line)
    return parts


def main():
    tool, page = sys.argv[1], sys.argv[2]
    top = tool_help.read(tool)
    inherited = {n for o in top.options for n in o.names}
    parts = options_section(page)
    if not parts:
        print("FAIL %s: no OPTIONS section" % page)
        return 1
    problems = []
    known_paths = set()
    for c in tool_help.walk(top):
        known_paths.add(c.path)
        lines = parts.get(c.path, [])
        where = "OPTIONS" if not c.path else "'## %s'" % " ".join((os.path.basename(tool),) + c.path)
        terms = [l for l in lines if l.startswith("*-")]
        documented = {n for l in terms for n in re.findall(r"\*(-[-\w]*)\*", l)}
        own = {n for o in c.options for n in o.names}
        for o in c.options:
            for n in o.names:
                if c.path and n in inherited:
                    continue
                if n not in documented:
                    problems.append("%s: %s is missing under %s" % (" ".join(c.path) or "the tool", n, where))
        allowed = own | inherited
        for n in sorted(documented - allowed):
            problems.append("%s: %s is documented under %s, but the tool has no such option there" %
                            (" ".join(c.path) or "the tool", n, where))
    for p in sorted(set(parts) - known_paths):
        problems.append("'## %s' names no command of the tool" % " ".join(p))
    for p in problems:
        print("FAIL %s: %s" % (page, p))
    if problems:
        return 1
    print("%s: every option of %s documented" % (os.path.basename(page), os.path.basename(tool)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
