#!/usr/bin/env python3
"""No function under src/ runs past 60 lines, except those the allow-list names with a reason.

A function is counted from the line where its name starts to the line of its closing brace;
lambdas and local classes count with the function that holds them. Prints each function over
the limit that the list does not name, and each entry of the list that names no such function
(a stale entry), and fails on either.
"""
import os
import re
import sys

LIMIT = 60
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
ALLOW = os.path.join(ROOT, "tools", "long-functions.txt")
NOT_FUNCTIONS = re.compile(r"^(if|for|while|switch|catch|return|else|do|namespace|struct|class|enum|union|extern)\b")


def blank(text):
    """The text with comments, string and character literals and preprocessor lines blanked,
    newlines kept, so that braces and parentheses are code and line numbers hold."""
    out = []
    i, n = 0, len(text)
    line_start = True
    while i < n:
        c = text[i]
        if line_start and c == "#":
            j = i
            while j < n and (text[j] != "\n" or text[j - 1] == "\\"):
                j += 1
            out.append(re.sub(r"[^\n]", " ", text[i:j]))
            i = j
            continue
        if c == "\n":
            line_start = True
            out.append(c)
            i += 1
            continue
        if not c.isspace():
            line_start = False
        if text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            out.append(" " * (j - i))
            i = j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append(re.sub(r"[^\n]", " ", text[i:j]))
            i = j
        elif c == "R" and text.startswith('R"', i) and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")):
            k = text.find("(", i)
            delim = ")" + text[i + 2:k] + '"'
            j = text.find(delim, k)
            j = n if j < 0 else j + len(delim)
            out.append(re.sub(r"[^\n]", " ", text[i:j]))
            i = j
        elif c in "\"'":
            if c == "'" and i > 0 and text[i - 1].isalnum():  # a digit separator
                out.append(" ")
                i += 1
                continue
            j = i + 1
            while j < n and text[j] != c:
                j += 2 if text[j] == "\\" else 1
            out.append(" " * (j + 1 - i))
            i = j + 1
        else:
            out.append(c)
            i += 1
    return "".join(out)


def functions(path):
    """(name, first line, last line) of each function defined at namespace or class level."""
    code = blank(open(path, encoding="utf-8").read())
    found = []
    stack = []  # for each open brace: "function" or "scope"
    head_start = 0  # where the text before the next brace begins
    for i, c in enumerate(code):
        if c == "{":
            head = code[head_start:i]
            kind = "scope"
            if "function" not in stack:
                text = " ".join(head.split())
                if "(" in text and not NOT_FUNCTIONS.match(text) and not text.endswith("="):
                    kind = "function"
                    m = re.search(r"([A-Za-z_~][A-Za-z0-9_:~<>]*(?:operator\s*\S+)?)\s*\(", text)
                    name = m.group(1) if m else "?"
                    lead = len(head) - len(head.lstrip())
                    first = code.count("\n", 0, head_start + lead) + 1
                    stack.append(kind)
                    found.append([name, first, None, len(stack)])
                    head_start = i + 1
                    continue
            stack.append("function-inner" if "function" in stack else kind)
            head_start = i + 1
        elif c == "}":
            if stack:
                top = stack.pop()
                if top == "function":
                    for f in reversed(found):
                        if f[2] is None:
                            f[2] = code.count("\n", 0, i) + 1
                            break
            head_start = i + 1
        elif c == ";" and "function" not in stack:
            head_start = i + 1
        elif c == ":" and "function" not in stack and re.search(r"(public|private|protected)\s*$", code[head_start:i]):
            head_start = i + 1
    return [(name, first, last) for name, first, last, _ in found if last is not None]


def main():
    allowed = {}
    for line in open(ALLOW, encoding="utf-8"):
        line = line.strip()
        if not line or line.startswith("#"):
            continue
        key, _, reason = line.partition(" ")
        if not reason.strip():
            print(f"long-functions.txt: {key} gives no reason")
            return 1
        allowed[key] = reason.strip()
    status = 0
    seen = set()
    for folder, _, files in os.walk(os.path.join(ROOT, "src")):
        for file in sorted(files):
            if not file.endswith((".cpp", ".h")):
                continue
            path = os.path.join(folder, file)
            rel = os.path.relpath(path, ROOT)
            for name, first, last in functions(path):
                length = last - first + 1
                key = f"{rel}:{name}"
                if length <= LIMIT:
                    continue
                if key in allowed:
                    seen.add(key)
                    continue
                print(f"{rel}:{first}: {name} is {length} lines (at most {LIMIT})")
                status = 1
    for key in sorted(set(allowed) - seen):
        print(f"long-functions.txt: {key} is not over {LIMIT} lines any more; take it off the list")
        status = 1
    if status == 0:
        print(f"every function under src/ is at most {LIMIT} lines, or listed with its reason")
    return status


if __name__ == "__main__":
    sys.exit(main())
