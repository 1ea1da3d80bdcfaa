#!/usr/bin/env python3
"""Fails when the C++ tree breaks a rule that docs/architecture.md states:

- an include between folders that the "Libraries" table does not allow: each row's "uses"
  column names the folders its files may include ("..." and <...> alike); a folder with C++
  files and no row fails;
- code that ships including test code: tests/support/ and every `testing/` folder are for test
  code only (`*_test.cpp`, files below a `testing/` folder, tests/, bench/);
- a file renamed outside platform/ in code that ships (`rename(` of the C or the standard
  library, through any namespace alias, or `Poco::File::renameTo`): platform::replaceFile is
  the one atomic writer, and platform/ holds every other move;
- a secret masked by hand inside a log line: the log channel masks every line;
- a library that starts threads while the ThreadSanitizer pass of scripts/test.sh leaves it out;
- a name or a path in docs/architecture.md that the source does not have (check_doc_names.py).

    scripts/check-rules.py [--root DIR]
"""

import argparse
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_doc_names  # noqa: E402 (beside this script)

SOURCE_ENDINGS = (".cpp", ".h", ".hpp", ".cc", ".c")
ANY = "any"


def read(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        return f.read()


def listed_files(root):
    """Every file of the tree that git tracks or would track."""
    try:
        listed = subprocess.run(["git", "ls-files", "--cached", "--others", "--exclude-standard"],
                                cwd=root, capture_output=True, text=True, check=True).stdout.split("\n")
    except (OSError, subprocess.CalledProcessError):
        listed = []
        for folder, subfolders, names in os.walk(root):
            subfolders[:] = [s for s in subfolders if not s.startswith(("build", "."))]
            listed += [os.path.relpath(os.path.join(folder, n), root) for n in names]
    return sorted(p for p in listed if p and os.path.isfile(os.path.join(root, p)))


def is_test_code(path):
    return path.endswith("_test.cpp") or "/testing/" in "/" + path


def is_test_only(path):
    """Whether a file is there for tests alone, so that code that ships must not include it."""
    return "/testing/" in "/" + path or path.startswith("tests/support/")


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

# Quoted and angle-bracket includes alike: the project root is a public include folder.
INCLUDE = re.compile(r'^[ \t]*#[ \t]*include[ \t]*(?:"([^"]+)"|<([^>]+)>)', re.M)


def included_file(path, match, known):
    """The tree's file an include names, or None for one outside the tree."""
    quoted, angled = match.group(1), match.group(2)
    if quoted is not None:
        here = os.path.normpath(os.path.join(os.path.dirname(path), quoted))
        if here in known:
            return here
    target = os.path.normpath(quoted if quoted is not None else angled)
    return target if target in known else None


def include_fault(path, name, target, source, allowed, table):
    if is_test_only(target) and ships(path):
        return f"{name} is test code: code that ships may not include a testing/ folder or tests/support/"
    used = owner(target, table)
    if used in (None, source) or allowed == ANY or used in allowed or used == "tests/support/":
        return None
    return f"{source} includes {name} of {used}, which its row does not use"


def include_faults(root, files, table):
    faults = []
    known = set(files)
    for path in files:
        source = owner(path, table)
        if source is None:
            faults.append(f"{path}: its folder has no row in the \"Libraries\" table of docs/architecture.md")
            continue
        text = read(os.path.join(root, path))
        for match in INCLUDE.finditer(text):
            target = included_file(path, match, known)
            if target is None:
                continue
            name = match.group(match.lastindex)
            fault = include_fault(path, name, target, source, table[source], table)
            if fault:
                line = text.count("\n", 0, match.start(match.lastindex)) + 1
                faults.append(f"{path}:{line}: {fault}")
    return faults


# A call of the C library's or the standard library's rename, not a method of our own; the
# qualifiers are completed by the file system namespace aliases found in the tree.
RENAME = r"(?<![\w.>:])(?:std::filesystem::|std::|::{aliases})?rename\s*\("
RENAME_TO = re.compile(r"(?:\.|->|\bPoco::File::)\s*renameTo\s*\(")
FILESYSTEM_ALIAS = re.compile(r"\bnamespace\s+(\w+)\s*=\s*(?:::)?(?:std|boost)::(?:experimental::)?filesystem\s*;")
DECLARED = re.compile(r"\b(?!return\b)[A-Za-z_][\w:<>]*[\s*&]+$")


def rename_pattern(codes):
    aliases = sorted({alias for code in codes.values() for alias in FILESYSTEM_ALIAS.findall(code)} | {"fs"})
    return re.compile(RENAME.format(aliases="".join(f"|{alias}::" for alias in aliases)))


def rename_faults(codes):
    faults = []
    rename = rename_pattern(codes)
    for path, code in codes.items():
        if path.startswith("platform/") or not ships(path) or "rename" not in code:
            continue
        for match in rename.finditer(code):
            before = code[code.rfind("\n", 0, match.start()) + 1:match.start()]
            if match.group(0).startswith("rename") and DECLARED.search(before):
                continue  # a declaration such as "int rename(", not a call
            line = code.count("\n", 0, match.start()) + 1
            faults.append(f"{path}:{line}: rename( outside platform/: replace files with platform::replaceFile")
        for match in RENAME_TO.finditer(code):
            line = code.count("\n", 0, match.start()) + 1
            faults.append(f"{path}:{line}: Poco::File::renameTo outside platform/: replace files with "
                          f"platform::replaceFile")
    return faults


# Our log statements, and a Poco log call on an object whose name says it is a logger
# ("logger()", "m_log", "Poco::Logger::get(...)"); "reply.error(...)" is no log line.
LOG_MACRO = re.compile(r"\b(?:LOG_[A-Z_]+|poco_[a-z_]+)\s*\(")
POCO_LOG_CALL = re.compile(r"(?:\.|->)\s*(?:trace|debug|information|notice|warning|error|critical|fatal)\s*\(")
RECEIVER = re.compile(r"([A-Za-z_][\w:]*(?:\s*\([^()]*\))?)\s*$")
WORD = re.compile(r"[A-Z]?[a-z]+|[A-Z]+(?![a-z])")
HAND_MASK = re.compile(r"\bmask(?:Passwords|LogText)\s*\(")


def log_calls(code):
    """(start, opening parenthesis) of every log call."""
    for match in LOG_MACRO.finditer(code):
        yield match.start(), match.end() - 1
    for match in POCO_LOG_CALL.finditer(code):
        receiver = RECEIVER.search(code, max(0, match.start() - 200), match.start())
        if receiver and {word.lower() for word in WORD.findall(receiver.group(1))} & {"log", "logger"}:
            yield receiver.start(), match.end() - 1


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


def masking_faults(codes):
    faults = []
    for path, code in codes.items():
        for start, open_paren in log_calls(code):
            if HAND_MASK.search(code, start, balanced_end(code, open_paren) + 1):
                line = code.count("\n", 0, start) + 1
                faults.append(f"{path}:{line}: a log line masks by hand: the log channel masks every line")
    return faults


# What starts a thread: a thread object (not its static members such as hardware_concurrency),
# POSIX threads, and Poco's timers, pools, task managers and activities.
THREAD_START = re.compile(r"\bstd::(?:thread|jthread)\b(?!\s*::)|\bstd::async\b|\bPoco::Thread\b(?!\s*::)"
                          r"|\bpthread_create\s*\(|\bPoco::(?:Util::)?Timer\b|\bPoco::ThreadPool\b(?!\s*::)"
                          r"|\bdefaultPool\s*\(\s*\)\s*\.\s*start\w*\s*\(|\bPoco::TaskManager\b"
                          r"|\bPoco::Activity\b")
LIBRARY = re.compile(r"zelvo_library\s*\(\s*zelvo_(\w+)")


def thread_faults(root, codes):
    test_script = read(os.path.join(root, "scripts", "test.sh"))
    listed = re.search(r'tsan_libraries="([^"]*)"', test_script)
    if listed is None:
        return ["scripts/test.sh: no tsan_libraries list"]
    covered = set(listed.group(1).split())
    starters = {}
    for path, code in codes.items():
        if ships(path) and THREAD_START.search(code):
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
    listed = listed_files(root)
    files = [path for path in listed if path.endswith(SOURCE_ENDINGS)]
    table = library_table(root)
    codes = {path: strip_comments(read(os.path.join(root, path))) for path in files}
    faults = (include_faults(root, files, table) + rename_faults(codes) + masking_faults(codes)
              + thread_faults(root, codes)
              + check_doc_names.doc_faults(root, listed, lambda path: owner(path, table), is_test_code))
    for fault in faults:
        print(fault, file=sys.stderr)
    if faults:
        print(f"rules check: {len(faults)} faults", file=sys.stderr)
        return 1
    print(f"rules check: {len(files)} files keep the layering and the one-way rules")
    return 0


if __name__ == "__main__":
    sys.exit(main())
