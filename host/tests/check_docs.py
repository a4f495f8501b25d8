#!/usr/bin/env python3
"""check_docs.py SOURCE_DIR PROGRAM...: fails when the options a program's --help lists and the
options its manual page (docs/man) and docs/commands.md describe differ, subcommand by
subcommand, when a subcommand has no SYNOPSIS of its own, or when a page lacks one of the
sections an admin looks for.

Each PROGRAM is a path to a built program: veskar-host (read through --help-all, one set of
options per subcommand), veskar-ntlm-auth, veskar-authd (one set each). Option names are
compared, not their text."""

import re
import subprocess
import sys
from pathlib import Path

# The sections every page has, by the page's manual section.
REQUIRED = {
    "1": ["NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "EXIT STATUS", "ENVIRONMENT", "FILES",
          "EXAMPLES", "SEE ALSO"],
    "8": ["NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "EXIT STATUS", "ENVIRONMENT", "FILES",
          "EXAMPLES", "SEE ALSO"],
    "5": ["NAME", "SYNOPSIS", "DESCRIPTION", "FILES", "ENVIRONMENT", "EXAMPLES", "SEE ALSO"],
}
# What veskar-host's top level is called in its page: the options every subcommand takes.
TOP = ""
TOP_IN_PAGE = "Common options"

OPTION = re.compile(r"^--?[A-Za-z][A-Za-z0-9-]*$")


def help_sections(text):
    """The option names of a CLI11 help text, by subcommand (TOP for the program's own)."""
    sections = {TOP: set()}
    current = TOP
    in_subcommands = False
    for line in text.splitlines():
        if line.startswith("Subcommands:"):
            in_subcommands = True
            continue
        if in_subcommands and re.fullmatch(r"[a-z][a-z-]*", line):
            current = line
            sections.setdefault(current, set())
            continue
        stripped = line.strip()
        if not stripped.startswith("-"):
            continue
        for name in stripped.split()[0].split(","):
            if OPTION.match(name):
                sections[current].add(name)
    return sections


def page_sections(roff):
    """The section names of a page, and the option names of its OPTIONS section's .TP tags, by
    .SS subsection."""
    names = []
    options = {}
    current_sh = None
    current_ss = TOP
    tag_next = False
    for line in roff.splitlines():
        if line.startswith(".SH "):
            current_sh = line[4:].strip().strip('"')
            names.append(current_sh)
            current_ss = TOP
            continue
        if current_sh != "OPTIONS":
            continue
        if line.startswith(".SS "):
            current_ss = line[4:].strip().strip('"')
            continue
        if line.startswith(".TP"):
            tag_next = True
            continue
        if tag_next:
            tag_next = False
            text = line.replace("\\-", "-")
            found = options.setdefault(current_ss, set())
            for name in re.findall(r"(?<![\w-])(--?[A-Za-z][A-Za-z0-9-]*)", text):
                found.add(name)
    return names, options


def commands_md_sections(markdown, program):
    """The option names of `program`'s block in docs/commands.md."""
    match = re.search(r"^## " + re.escape(program) + r"\n.*?```\n(.*?)```", markdown,
                      re.S | re.M)
    return help_sections(match.group(1)) if match else None


def compare(what, want, got, faults):
    for section in sorted(set(want) | set(got)):
        missing = want.get(section, set()) - got.get(section, set())
        extra = got.get(section, set()) - want.get(section, set())
        where = f"{what} ({section or 'top level'})"
        if missing:
            faults.append(f"{where}: lacks {', '.join(sorted(missing))} that --help lists")
        if extra:
            faults.append(f"{where}: has {', '.join(sorted(extra))} that --help does not list")


def main():
    source = Path(sys.argv[1])
    programs = [Path(p) for p in sys.argv[2:]]
    commands_md = (source / "docs" / "commands.md").read_text(encoding="utf-8")
    faults = []
    for program in programs:
        name = program.name
        subcommands = name == "veskar-host"
        help_text = subprocess.run([str(program), "--help-all" if subcommands else "--help"],
                                   capture_output=True, text=True, timeout=30,
                                   check=True).stdout
        want = help_sections(help_text)
        if not subcommands:
            want = {TOP: set().union(*want.values())}
        pages = sorted((source / "docs" / "man").glob(name + ".[0-9]"))
        if len(pages) != 1:
            faults.append(f"{name}: expected one page docs/man/{name}.N, found {len(pages)}")
            continue
        page = pages[0]
        roff = page.read_text(encoding="utf-8")
        names, options = page_sections(roff)
        for section in REQUIRED[page.suffix[1:]]:
            if section not in names:
                faults.append(f"{page.name}: no {section} section")
        if subcommands:
            synopsis = re.search(r"^\.SH SYNOPSIS\n(.*?)^\.SH ", roff, re.S | re.M)
            for sub in sorted(set(want) - {TOP}):
                if not synopsis or not re.search(r"^\.B " + re.escape(sub) + "$", synopsis.group(1),
                                                 re.M):
                    faults.append(f"{page.name}: the SYNOPSIS has no line for {sub}")
            options[TOP] = options.pop(TOP_IN_PAGE, set()) | options.get(TOP, set())
        else:
            options = {TOP: set().union(*options.values())} if options else {}
        compare(page.name, want, options, faults)
        documented = commands_md_sections(commands_md, name)
        if documented is None:
            faults.append(f"docs/commands.md: no block for {name}")
        else:
            if not subcommands:
                documented = {TOP: set().union(*documented.values())}
            compare("docs/commands.md " + name, want, documented, faults)
    # The directory file's own page.
    page = source / "docs" / "man" / "veskar-directory.5"
    names, _ = page_sections(page.read_text(encoding="utf-8"))
    for section in REQUIRED["5"]:
        if section not in names:
            faults.append(f"{page.name}: no {section} section")
    for fault in faults:
        print("docs:", fault)
    if not faults:
        print("docs: the manual pages and docs/commands.md list every option of --help")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
