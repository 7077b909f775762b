#!/usr/bin/env python3
"""Finds values that g++ 12 destroys twice: a capturing lambda, or an object built with braces,
made inside a co_await expression (src/rt/NOTES.md). The second destruction frees memory still in
use, which shows only as a crash or under AddressSanitizer, and only with g++ (not clang, which
the sanitizer build uses). The cure is to build the value in a named variable first and pass it
with std::move.

    scripts/check-coawait-temporaries.py [FOLDER...]     (default: src tests bench fuzz tools)

Prints each finding as file:line: text and exits 1 when there is one. Lambdas that capture only
references or `this`, and values with nothing to free (spans, views, error codes, durations), are
let through; a brace-built value that is known to be safe (a class with a user-declared
constructor, not an aggregate) can be marked with a comment "coawait-ok" on the line of the
co_await.
"""

import pathlib
import re
import sys

SUFFIXES = {".cpp", ".hpp", ".h", ".cc"}


def blank_comments_and_literals(text):
    """The text with comments and the insides of string and character literals replaced by
    spaces (line breaks kept), so that positions and line numbers stay as they were."""
    out = list(text)
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            for k in range(i, j):
                out[k] = " "
            i = j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            for k in range(i, j):
                if out[k] != "\n":
                    out[k] = " "
            i = j
        elif c == "R" and text.startswith('R"', i) and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")):
            m = re.match(r'R"([^(\s]*)\(', text[i:])
            if not m:
                i += 1
                continue
            end = text.find(")" + m.group(1) + '"', i + m.end())
            end = n if end < 0 else end + len(m.group(1)) + 2
            for k in range(i + 2, end - 1):
                if out[k] != "\n":
                    out[k] = " "
            i = end
        elif c in "\"'":
            # A digit separator (1'000) is not a literal.
            if c == "'" and i > 0 and text[i - 1].isalnum() and i + 1 < n and text[i + 1].isalnum():
                i += 1
                continue
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            for k in range(i + 1, min(j, n)):
                out[k] = " "
            i = j + 1
        else:
            i += 1
    return "".join(out)


CLOSERS = {")": "(", "]": "[", "}": "{"}


def expression_after(code, start):
    """The text of the expression a co_await at `start` awaits: up to the ';' or ',' at its own
    nesting level, or the bracket that closes the one it stands in."""
    depth = []
    i = start
    while i < len(code):
        c = code[i]
        if c in "([{":
            depth.append(c)
        elif c in ")]}":
            if not depth:
                break
            depth.pop()
        elif c in ";," and not depth:
            break
        i += 1
    return code[start:i]


# A lambda with something in its capture list: '[' that does not follow a name, ')' or ']' (which
# would make it an index), a non-empty capture, then the parameters, the body or a specifier.
CAPTURING_LAMBDA = re.compile(r"(?<![\w\)\]>\s])\s*\[\s*([^\]\s][^\]]*)\]\s*(?:\(|\{|mutable|->|noexcept)")
# A type name followed by braces: `Name{`, `ns::Name{`, `Name<...>{`.
BRACED_VALUE = re.compile(r"(?<![\w.>-])((?:\w+::)*[A-Za-z_]\w*(?:<[^<>;(){}]*>)?)\s*\{")
NOT_TYPES = {"return", "co_return", "co_await", "else", "do", "try", "const", "constexpr", "mutable", "noexcept"}
# Values with nothing to free: destroying them twice does no harm.
TRIVIAL_TYPES = re.compile(r"(^|::)(span|string_view|error_code|milliseconds|microseconds|nanoseconds|seconds|minutes|"
                           r"hours|duration|time_point|const_buffer|mutable_buffer)(<|$)")


def reference_only(captures):
    """Whether a capture list holds references and `this` only (nothing a second destruction frees)."""
    parts = [p.strip() for p in captures.split(",") if p.strip()]
    return all(p == "&" or p == "this" or (p.startswith("&") and "=" not in p) for p in parts)


def findings(path):
    text = path.read_text(encoding="utf-8", errors="replace")
    code = blank_comments_and_literals(text)
    lines = text.splitlines()
    for m in re.finditer(r"\bco_await\b", code):
        expr = expression_after(code, m.end())
        line_no = code.count("\n", 0, m.start()) + 1
        if "coawait-ok" in lines[line_no - 1]:
            continue
        problems = []
        for lm in CAPTURING_LAMBDA.finditer(" " + expr):
            if reference_only(lm.group(1)):
                continue
            problems.append("capturing lambda [" + lm.group(1).strip() + "]")
        for bm in BRACED_VALUE.finditer(expr):
            name = bm.group(1)
            if name.split("::")[-1].split("<")[0] in NOT_TYPES or TRIVIAL_TYPES.search(name.split("<")[0]):
                continue
            problems.append("brace-built " + name + "{...}")
        for p in problems:
            yield line_no, p, lines[line_no - 1].strip()


def main(argv):
    root = pathlib.Path(__file__).resolve().parent.parent
    folders = argv[1:] or ["src", "tests", "bench", "fuzz", "tools"]
    found = 0
    for folder in folders:
        base = root / folder if not pathlib.Path(folder).is_absolute() else pathlib.Path(folder)
        for path in sorted(base.rglob("*")):
            if path.suffix not in SUFFIXES or not path.is_file():
                continue
            for line_no, problem, line in findings(path):
                found += 1
                print(f"{path.relative_to(root) if path.is_relative_to(root) else path}:{line_no}: {problem}: {line}")
    if found:
        print(f"{found} value(s) made inside a co_await expression: name them first (see src/rt/NOTES.md)",
              file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
