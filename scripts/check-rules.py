#!/usr/bin/env python3
"""Fails when the C++ tree breaks a rule that docs/architecture.md states:

- an include between folders that the "Libraries" table does not allow: each row's "uses"
  column names the folders its files may include; test code (`*_test.cpp`, files below a
  `testing/` folder) may also include tests/support/; a folder with C++ files and no row fails;
- `rename(` called outside platform/ in code that ships: platform::replaceFile is the one
  atomic writer, and platform/ holds every other move;
- a secret masked by hand inside a log line: the log channel masks every line;
- a library that starts threads while the ThreadSanitizer pass of scripts/test.sh leaves it out.

    scripts/check-rules.py [--root DIR]
"""

import argparse
import os
import re
import subprocess
import sys

SOURCE_ENDINGS = (".cpp", ".h", ".hpp", ".cc", ".c")
ANY = "any"


def read(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        return f.read()


def source_files(root):
    try:
        listed = subprocess.run(["git", "ls-files", "--cached", "--others", "--exclude-standard"],
                                cwd=root, capture_output=True, text=True, check=True).stdout.split("\n")
    except (OSError, subprocess.CalledProcessError):
        listed = []
        for folder, subfolders, names in os.walk(root):
            subfolders[:] = [s for s in subfolders if not s.startswith(("build", "."))]
            listed += [os.path.relpath(os.path.join(folder, n), root) for n in names]
    return sorted(p for p in listed if p.endswith(SOURCE_ENDINGS) and os.path.isfile(os.path.join(root, p)))


def is_test_code(path):
    return path.endswith("_test.cpp") or "/testing/" in path


def ships(path):
    return not (is_test_code(path) or path.startswith(("tests/", "bench/")))


def strip_comments(text):
    """Blanks comments and string contents, keeping the line count."""
    def blank(match):
        kept = match.group(0)
        if kept.startswith(("//", "/*")):
            return re.sub(r"[^\n]", " ", kept)
        return kept[0] + re.sub(r"[^\n]", " ", kept[1:-1]) + kept[-1]
    return re.sub(r'//[^\n]*|/\*.*?\*/|"(?:\\.|[^"\\\n])*"|\'(?:\\.|[^\'\\\n])*\'', blank, text, flags=re.S)


# --- the table ---------------------------------------------------------------------------------

def library_table(root):
    """{folder: set of folders it may use, or ANY}, from the "Libraries" table."""
    doc = read(os.path.join(root, "docs", "architecture.md"))
    start = doc.find("\n## Libraries")
    if start < 0:
        raise SystemExit("rules check: docs/architecture.md has no \"## Libraries\" section")
    section = doc[start + 1:]
    end = section.find("\n## ")
    section = section[:end] if end >= 0 else section
    rows = [r for r in section.splitlines() if r.startswith("|")]
    header = [c.strip() for c in rows[0].strip("|").split("|")]
    if "uses" not in header:
        raise SystemExit("rules check: the \"Libraries\" table has no \"uses\" column")
    uses_column = header.index("uses")
    table = {}
    for row in rows[2:]:
        cells = [c.strip() for c in row.strip("|").split("|")]
        folder = cells[0]
        if not folder.endswith("/"):
            continue
        uses = cells[uses_column]
        if uses.startswith(ANY):
            table[folder] = ANY
        else:
            table[folder] = set(re.findall(r"[a-z0-9_./-]+/", uses.replace("`", " ")))
    above = set()
    for folder, uses in table.items():
        if uses != ANY:
            for used in sorted(uses - above):
                problem = "is below it" if used in table else "has no row"
                raise SystemExit(f"rules check: the row of {folder} uses {used}, which {problem}")
        above.add(folder)
    return table


def owner(path, table):
    best = None
    for folder in table:
        if path.startswith(folder) and (best is None or len(folder) > len(best)):
            best = folder
    return best


# --- the rules ---------------------------------------------------------------------------------

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def include_faults(root, files, table):
    faults = []
    known = set(files)
    for path in files:
        source = owner(path, table)
        if source is None:
            faults.append(f"{path}: its folder has no row in the \"Libraries\" table of docs/architecture.md")
            continue
        allowed = table[source]
        text = read(os.path.join(root, path))
        for match in INCLUDE.finditer(text):
            name = match.group(1)
            here = os.path.normpath(os.path.join(os.path.dirname(path), name))
            target = here if here in known else os.path.normpath(name)
            if target not in known:
                continue
            used = owner(target, table)
            if used in (None, source) or allowed == ANY or used in allowed:
                continue
            if used == "tests/support/" and is_test_code(path):
                continue
            line = text.count("\n", 0, match.start()) + 1
            faults.append(f"{path}:{line}: {source} includes {name} of {used}, which its row does not use")
    return faults


# A call of the C library's or the standard library's rename, not a method of our own.
RENAME = re.compile(r"(?<![\w.>:])(?:std::filesystem::|std::|fs::|::)?rename\s*\(")
DECLARED = re.compile(r"\b(?!return\b)[A-Za-z_][\w:<>]*[\s*&]+$")


def rename_faults(root, files):
    faults = []
    for path in files:
        if path.startswith("platform/") or not ships(path):
            continue
        code = strip_comments(read(os.path.join(root, path)))
        for match in RENAME.finditer(code):
            before = code[code.rfind("\n", 0, match.start()) + 1:match.start()]
            if match.group(0).startswith("rename") and DECLARED.search(before):
                continue  # a declaration such as "int rename(", not a call
            line = code.count("\n", 0, match.start()) + 1
            faults.append(f"{path}:{line}: rename( outside platform/: replace files with platform::replaceFile")
    return faults


LOG_CALL = re.compile(r"\b(?:LOG_[A-Z_]+|poco_[a-z_]+)\s*\(|\.(?:trace|debug|information|notice|warning|error|"
                      r"critical|fatal)\s*\(")
HAND_MASK = re.compile(r"\bmask(?:Passwords|LogText)\s*\(")


def balanced_end(code, open_paren):
    depth = 0
    for i in range(open_paren, len(code)):
        if code[i] == "(":
            depth += 1
        elif code[i] == ")":
            depth -= 1
            if depth == 0:
                return i
    return len(code)


def masking_faults(root, files):
    faults = []
    for path in files:
        code = strip_comments(read(os.path.join(root, path)))
        for match in LOG_CALL.finditer(code):
            call = code[match.start():balanced_end(code, match.end() - 1) + 1]
            if HAND_MASK.search(call):
                line = code.count("\n", 0, match.start()) + 1
                faults.append(f"{path}:{line}: a log line masks by hand: the log channel masks every line")
    return faults


THREAD_START = re.compile(r"\bstd::(?:thread|jthread|async)\b|\bPoco::Thread\b|\bpthread_create\s*\(")
LIBRARY = re.compile(r"zelvo_library\s*\(\s*zelvo_(\w+)")


def thread_faults(root, files):
    test_script = read(os.path.join(root, "scripts", "test.sh"))
    listed = re.search(r'tsan_libraries="([^"]*)"', test_script)
    if listed is None:
        return ["scripts/test.sh: no tsan_libraries list"]
    covered = set(listed.group(1).split())
    starters = {}
    for path in files:
        if not ships(path):
            continue
        if THREAD_START.search(strip_comments(read(os.path.join(root, path)))):
            folder = os.path.dirname(path)
            while folder and not os.path.exists(os.path.join(root, folder, "CMakeLists.txt")):
                folder = os.path.dirname(folder)
            starters.setdefault(folder, path)
    faults = []
    for folder, path in sorted(starters.items()):
        library = LIBRARY.search(read(os.path.join(root, folder, "CMakeLists.txt")))
        if library and library.group(1) not in covered:
            faults.append(f"{path}: starts threads, but {library.group(1)} is not in the ThreadSanitizer pass "
                          f"(tsan_libraries in scripts/test.sh)")
    return faults


def main():
    parser = argparse.ArgumentParser(description="Checks the tree's layering and one-way rules.")
    parser.add_argument("--root", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
    root = os.path.abspath(parser.parse_args().root)
    files = source_files(root)
    table = library_table(root)
    faults = (include_faults(root, files, table) + rename_faults(root, files) + masking_faults(root, files)
              + thread_faults(root, files))
    for fault in faults:
        print(fault, file=sys.stderr)
    if faults:
        print(f"rules check: {len(faults)} faults", file=sys.stderr)
        return 1
    print(f"rules check: {len(files)} files keep the layering and the one-way rules")
    return 0


if __name__ == "__main__":
    sys.exit(main())
