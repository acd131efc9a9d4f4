#!/usr/bin/env python3
"""Lists the functions longer than a limit (60 lines by default) in the C++ sources.

    tools/long_functions.py [--limit N] [PATH...]      (default PATH: src/)

A function's length is the number of lines from the first line of its declaration to its closing
brace that hold code: blank lines and lines of comments alone are not counted (--all-lines counts
them too). The scanner reads the code as the compiler's lexer would for this purpose: comments,
string and character literals (raw strings too) and preprocessor lines are skipped, and braces are
paired. A brace block at namespace or class level whose head holds a "(" is a function (a lambda or
a block inside one counts as part of it); class, struct, union, enum, namespace and extern "C"
blocks are looked into. Prints "path:line: name: N lines", longest first, and exits 1 when there is
one, so a script can hold the rule.
"""
import argparse
import pathlib
import re
import sys

SUFFIXES = {".cc", ".cpp", ".h", ".hpp"}
CONTAINER = re.compile(r"^(template\s*<.*>\s*)?(class|struct|union|enum|namespace)\b|^extern\s*\"C", re.S)
NAME = re.compile(r"([~\w:]+|operator\s*\S+?)\s*\($")


def code_only(text):
    """The text with comments, literals and preprocessor lines blanked (line breaks kept)."""
    out = []
    i, n = 0, len(text)
    line_start = True
    while i < n:
        c = text[i]
        if line_start and c == "#" or (line_start and c in " \t" and text[i:].lstrip(" \t").startswith("#")):
            # A preprocessor line, with its continuations.
            while i < n and text[i] != "\n":
                if text[i] == "\\" and i + 1 < n and text[i + 1] == "\n":
                    out.append("\n")
                    i += 2
                    continue
                i += 1
            continue
        if c == "\n":
            out.append(c)
            line_start = True
            i += 1
            continue
        if c not in " \t":
            line_start = False
        if text.startswith("//", i):
            while i < n and text[i] != "\n":
                i += 1
            continue
        if text.startswith("/*", i):
            end = text.find("*/", i + 2)
            end = n if end < 0 else end + 2
            out.append("\n" * text.count("\n", i, end))
            i = end
            continue
        raw = re.match(r'(?:u8|u|U|L)?R"([^()\\ ]{0,16})\(', text[i:i + 24])
        if raw and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")):
            close = ")" + raw.group(1) + '"'
            end = text.find(close, i + raw.end())
            end = n if end < 0 else end + len(close)
            out.append('""' + "\n" * text.count("\n", i, end))
            i = end
            continue
        if c in "\"'":
            # A digit separator (1'000) is no literal.
            if c == "'" and i > 0 and text[i - 1].isalnum() and i + 1 < n and text[i + 1].isalnum() \
                    and re.search(r"\b\d[\w']*$", text[max(0, i - 32):i]):
                out.append(c)
                i += 1
                continue
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            out.append(c + c)
            i = j + 1
            continue
        out.append(c)
        i += 1
    return "".join(out)


def functions(path, all_lines=False):
    """(line, name, length) of each function defined in `path`."""
    code = code_only(path.read_text(encoding="utf-8", errors="replace"))
    lines = code.split("\n")
    found = []
    stack = []  # per open brace: "scope" (looked into), "function" or "other"
    head_start = 0  # where the current head at scope level began
    line = 1
    head_line = None
    function_start = None  # (line, name) of the function being read
    for i, c in enumerate(code):
        in_scope = all(kind == "scope" for kind in stack)
        if c == "\n":
            line += 1
            continue
        if in_scope and head_line is None and not c.isspace() and c not in ";{}":
            head_line = line
        if c == "{":
            if in_scope:
                head = code[head_start:i].strip()
                head = re.sub(r"^(public|private|protected)\s*:", "", head).strip()
                if CONTAINER.match(head) and "(" not in head.split("{")[0].split(":")[0]:
                    stack.append("scope")
                elif "(" in head and not head.endswith("="):
                    stack.append("function")
                    paren = head.find("(")
                    name = NAME.search(head[:paren + 1])
                    function_start = (head_line or line, name.group(1) if name else "?")
                else:
                    stack.append("other")
                head_start = i + 1
                head_line = None
            else:
                stack.append("inner")
        elif c == "}":
            kind = stack.pop() if stack else "scope"
            if kind == "function" and function_start:
                start, name = function_start
                span = lines[start - 1:line]
                found.append((start, name, len(span) if all_lines else sum(1 for l in span if l.strip())))
                function_start = None
            if all(k == "scope" for k in stack):
                head_start = i + 1
                head_line = None
        elif c == ";" and in_scope:
            head_start = i + 1
            head_line = None
        elif c == ":" and in_scope and re.search(r"\b(public|private|protected)\s*$", code[head_start:i]):
            head_start = i + 1
            head_line = None
    return found


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--limit", type=int, default=60)
    parser.add_argument("--all-lines", action="store_true", help="count blank and comment lines too")
    parser.add_argument("paths", nargs="*", default=["src"])
    args = parser.parse_args()
    rows = []
    for root in args.paths:
        root = pathlib.Path(root)
        files = [root] if root.is_file() else sorted(p for p in root.rglob("*") if p.suffix in SUFFIXES)
        for path in files:
            for start, name, length in functions(path, args.all_lines):
                if length > args.limit:
                    rows.append((length, str(path), start, name))
    for length, path, start, name in sorted(rows, key=lambda r: (-r[0], r[1], r[2])):
        print(f"{path}:{start}: {name}: {length} lines")
    return 1 if rows else 0


if __name__ == "__main__":
    sys.exit(main())
