#!/usr/bin/env python3
"""Fails when the C++ tree breaks a rule that docs/architecture.md states:

- an include between folders that the "Libraries" table does not allow: each row's "uses"
  column names the folders its files may include ("..." and <...> alike); a folder with C++
  files and no row fails; an include must name its file as "..." or <...>: one written
  through a macro (`#include HEADER`) cannot be read, so it fails wherever it is;
- code that ships including test code: tests/support/ and every `testing/` folder are for test
  code only (`*_test.cpp`, files below a `testing/` folder, tests/, bench/);
- a file renamed or moved outside platform/ in code that ships: `rename(`, `renameat(` and
  `renameat2(` of the C library (with or without `::`), the standard library's and Boost's
  filesystem rename (in full, through any namespace alias of the tree, or as
  `filesystem::rename` under a using-directive), a rename system call (`SYS_rename...`), and
  Poco::File's `renameTo` and `moveTo` (`moveTo` only where Poco is in reach: a file that
  names it or includes, through the tree's headers, a Poco header). platform::replaceFile is
  the one atomic writer, and platform/ holds every other move;
- a secret masked by hand inside a log line: the log channel masks every line;
- a library that starts threads while the ThreadSanitizer pass of scripts/test.sh leaves it
  out, each place named by its line: threads (std, Boost, Poco, POSIX), timers, pools, task
  managers, activities, active methods, Poco's TCP and HTTP servers (also under a namespace
  alias of the tree, or shortened by the file's using-directive or using-declaration), and a
  class derived from RunnableEx, directly or through another: its work runs on a worker thread
  of its own;
- a name or a path in docs/architecture.md that the source does not have (check_doc_names.py).

What comments and strings hold (raw strings too) trips none of these.

    scripts/check-rules.py [--root DIR]
"""

import argparse
import functools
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


# Comments, raw strings, strings and character literals; a quote after a digit is a digit
# separator (1'000), not a literal.
LITERAL = re.compile(r'//[^\n]*|/\*.*?\*/|\b(?:u8|[uUL])?R"(?P<delimiter>[^()\\\s"]{0,16})\(.*?\)(?P=delimiter)"'
                     r'|"(?:\\.|[^"\\\n])*"|(?<![\w\'])(?:u8|[uUL])?\'(?:\\.|[^\'\\\n])*\'', re.S)


def strip_comments(text):
    """Blanks comments and string contents, keeping every offset and the line count."""
    def blank(match):
        kept = match.group(0)
        if kept.startswith(("//", "/*")):
            return re.sub(r"[^\n]", " ", kept)
        opening = kept.index(kept[-1]) + 1
        return kept[:opening] + re.sub(r"[^\n]", " ", kept[opening:-1]) + kept[-1]
    return LITERAL.sub(blank, text)


def line_of(text, offset):
    return text.count("\n", 0, offset) + 1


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
ANY_INCLUDE = re.compile(r"^[ \t]*#[ \t]*include\b[ \t]*([^\n]*)", re.M)


def included_file(path, match, known):
    """The tree's file an include names, or None for one outside the tree."""
    quoted, angled = match.group(1), match.group(2)
    if quoted is not None:
        here = os.path.normpath(os.path.join(os.path.dirname(path), quoted))
        if here in known:
            return here
    target = os.path.normpath(quoted if quoted is not None else angled)
    return target if target in known else None


def includes(path, text, code, known):
    """(line, name as written, the tree's file or None) of each include outside comments."""
    found = []
    for match in INCLUDE.finditer(text):
        if code[match.start():match.end()].strip().startswith("#"):
            found.append((line_of(text, match.start(match.lastindex)), match.group(match.lastindex),
                          included_file(path, match, known)))
    return found


def include_fault(path, name, target, source, allowed, table):
    if is_test_only(target) and ships(path):
        return f"{name} is test code: code that ships may not include a testing/ folder or tests/support/"
    used = owner(target, table)
    if used in (None, source) or allowed == ANY or used in allowed or used == "tests/support/":
        return None
    return f"{source} includes {name} of {used}, which its row does not use"


def include_faults(files, table, codes, included):
    faults = []
    for path in files:
        source = owner(path, table)
        if source is None:
            faults.append(f"{path}: its folder has no row in the \"Libraries\" table of docs/architecture.md")
            continue
        for line, name, target in included[path]:
            fault = target and include_fault(path, name, target, source, table[source], table)
            if fault:
                faults.append(f"{path}:{line}: {fault}")
        for match in ANY_INCLUDE.finditer(codes[path]):
            operand = match.group(1).strip()
            if not operand.startswith(('"', "<")):
                line = line_of(codes[path], match.start(1))
                faults.append(f"{path}:{line}: #include {operand or '(nothing)'} names no file: write it as "
                              f"\"...\" or <...>, which the layering check reads")
    return faults


# --- names as the code spells them ------------------------------------------------------------

QUALIFIED = r"[A-Za-z_]\w*(?:\s*::\s*[A-Za-z_]\w*)*"
NAMESPACE_ALIAS = re.compile(rf"\bnamespace\s+(\w+)\s*=\s*(?:::\s*)?({QUALIFIED})\s*;")
USING = re.compile(rf"\busing\s+(namespace\s+)?(?:::\s*)?({QUALIFIED})\s*;")


def squeezed(name):
    return re.sub(r"\s+", "", name)


class Spellings:
    """How code may spell a qualified name: in full (with or without a leading ::), through a
    namespace alias of the tree, or shortened by a using-directive or a using-declaration of the
    file itself."""

    def __init__(self, codes):
        self.aliases = {}
        for code in codes.values():
            for alias, target in NAMESPACE_ALIAS.findall(code):
                self.aliases.setdefault(alias, set()).add(squeezed(target))

    def unaliased(self, name):
        head, _, rest = name.partition("::")
        return {target + ("::" + rest if rest else "") for target in self.aliases.get(head, ())} | {name}

    def of(self, qualified, usings=()):
        parts = qualified.split("::")
        found = {qualified}
        for cut in range(1, len(parts)):
            prefix, rest = "::".join(parts[:cut]), "::".join(parts[cut:])
            found |= {f"{alias}::{rest}" for alias, targets in self.aliases.items() if prefix in targets}
        for directive, written in usings:
            for used in self.unaliased(squeezed(written)):
                if directive and qualified.startswith(used + "::"):
                    found.add(qualified[len(used) + 2:])
                elif not directive and used == qualified:
                    found.add(parts[-1])
        return found

    def pattern(self, names, code=""):
        """An alternation of every spelling of names, longest first, after no name character."""
        return self.spelt(names, tuple(USING.findall(code)))

    @functools.lru_cache(maxsize=None)
    def spelt(self, names, usings):
        spelt = sorted({s for name in names for s in self.of(name, usings)}, key=lambda s: (-len(s), s))
        either = "|".join(r"\s*::\s*".join(re.escape(part) for part in s.split("::")) for s in spelt)
        return rf"(?<![\w.:])(?<!->)(?:::\s*)?(?:{either})"


# --- renames -------------------------------------------------------------------------------------

# The C library's calls, and the standard library's and Boost's filesystem rename in any of its
# spellings; a method of our own (folder.rename, Folder::rename) is none of these.
RENAMES = ("rename", "renameat", "renameat2", "std::rename", "std::filesystem::rename",
           "std::experimental::filesystem::rename", "boost::filesystem::rename",
           "filesystem::rename", "experimental::filesystem::rename")
RENAME_CALL = r"(?P<name>{spellings})\s*\("
RENAME_SYSCALL = re.compile(r"\b(?:SYS|__NR)_rename(?:at2?)?\b")
POCO_MOVE = re.compile(r"(?P<qualifier>\.|->|\bPoco\s*::\s*File\s*::)\s*(?P<name>renameTo|moveTo)\s*\(")
STATEMENT_WORDS = r"return|else|do|throw|co_return|co_yield|co_await|case|and|or|not|xor|bitand|bitor"
# The type before a declared name: a qualified name holds "::" only, so a word that ends in one
# ":" is a label ("default:", "done:", "case Kind::move:") and what follows it a statement.
DECLARED = re.compile(rf"\b(?!(?:{STATEMENT_WORDS})\b)[A-Za-z_](?:[\w<>]|::)*[\s*&]+$")
POCO = re.compile(r"\bPoco\s*::")


def poco_in_reach(files, codes, included):
    """The files that name Poco or include a Poco header, themselves or through the tree's headers."""
    reach = {path for path in files
             if POCO.search(codes[path]) or any(name.startswith("Poco/") for _, name, _ in included[path])}
    grown = True
    while grown:
        grown = False
        for path in files:
            if path not in reach and any(target in reach for _, _, target in included[path]):
                reach.add(path)
                grown = True
    return reach


def rename_faults(codes, spellings, poco_reach):
    faults = []
    for path, code in codes.items():
        if path.startswith("platform/") or not ships(path) or ("rename" not in code and "moveTo" not in code):
            continue
        places = []
        for match in re.finditer(RENAME_CALL.format(spellings=spellings.pattern(RENAMES, code)), code):
            before = code[code.rfind("\n", 0, match.start()) + 1:match.start()]
            if "::" not in match.group("name") and DECLARED.search(before):
                continue  # a declaration such as "int rename(", not a call
            places.append((match.start(), f"{squeezed(match.group('name')).lstrip(':')}("))
        places += [(match.start(), match.group(0)) for match in RENAME_SYSCALL.finditer(code)]
        for match in POCO_MOVE.finditer(code):
            if match.group("name") == "renameTo" or "File" in match.group("qualifier") or path in poco_reach:
                places.append((match.start(), f"Poco::File::{match.group('name')}"))
        for offset, what in sorted(places):
            faults.append(f"{path}:{line_of(code, offset)}: {what} outside platform/: replace files with "
                          f"platform::replaceFile, move them with platform::moveFile or moveFileAt")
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
                faults.append(f"{path}:{line_of(code, start)}: a log line masks by hand: "
                              f"the log channel masks every line")
    return faults


# What starts a thread: a thread object (not its static members such as hardware_concurrency),
# POSIX threads, Poco's timers, pools, task managers, activities and active methods, and Poco's
# servers, which accept and serve on threads of their own.
THREAD_STARTERS = ("std::thread", "std::jthread", "std::async", "boost::thread", "boost::thread_group",
                   "boost::asio::thread_pool", "Poco::Thread", "Poco::Timer", "Poco::Util::Timer",
                   "Poco::ThreadPool", "Poco::TaskManager", "Poco::Activity", "Poco::ActiveMethod",
                   "Poco::Net::TCPServer", "Poco::Net::HTTPServer")
THREAD_CALLS = re.compile(r"\b(?P<name>pthread_create)\s*\(|\bdefaultPool\s*\(\s*\)\s*\.\s*start\w*\s*\(")
# The project's owner of one worker thread: whatever derives from it runs its work there.
WORKER_BASE = "RunnableEx"
CLASS_HEAD = re.compile(r"\b(?:class|struct)\s+(?:\[\[[^\]]*\]\]\s*)?(?:\w+\s+)*?(?P<name>\w+(?:\s*::\s*\w+)*)"
                        r"\s*(?:final\s*)?:(?!:)(?P<bases>[^;{}]*)\{")
LIBRARY = re.compile(r"zelvo_library\s*\(\s*zelvo_(\w+)")


def base_names(bases):
    """The last name of each base in a base clause: "public A<B, C>, private ::D" gives A, D."""
    while True:
        plain = re.sub(r"<[^<>]*>", "", bases)
        if plain == bases:
            break
        bases = plain
    return {re.findall(r"\w+", base)[-1] for base in bases.split(",") if re.search(r"\w", base)}


def workers(codes):
    """(path, offset, class name, its base) of each class of code that ships deriving from
    WORKER_BASE, directly or through other classes of the tree."""
    heads = [(path, match.start(), squeezed(match.group("name")).split("::")[-1], base_names(match.group("bases")))
             for path, code in codes.items() if ships(path) for match in CLASS_HEAD.finditer(code)]
    derived = {WORKER_BASE}
    grown = True
    while grown:
        known = len(derived)
        derived |= {name for _, _, name, bases in heads if bases & derived}
        grown = len(derived) > known
    return [(path, offset, name, sorted(bases & derived)[0]) for path, offset, name, bases in heads
            if bases & derived]


def thread_starts(codes, spellings):
    """{path: [(offset, what)]} of every place in code that ships that starts a thread."""
    starts = {}
    for path, code in codes.items():
        if not ships(path):
            continue
        code = ANY_INCLUDE.sub(lambda match: " " * len(match.group(0)), code)
        starter = rf"(?P<name>{spellings.pattern(THREAD_STARTERS, code)})\b(?!\s*::)"
        found = [(match.start(), squeezed(match.group("name")).lstrip(":"))
                 for match in re.finditer(starter, code)]
        found += [(match.start(), match.group("name") or "the default thread pool")
                  for match in THREAD_CALLS.finditer(code)]
        if found:
            starts[path] = found
    for path, offset, name, base in workers(codes):
        starts.setdefault(path, []).append((offset, f"{name}, derived from {base}"))
    return starts


def library_of(root, path):
    """The zelvo_library the nearest CMakeLists.txt above path builds, or None."""
    folder = os.path.dirname(path)
    while folder and not os.path.exists(os.path.join(root, folder, "CMakeLists.txt")):
        folder = os.path.dirname(folder)
    cmake = os.path.join(root, folder, "CMakeLists.txt")
    library = LIBRARY.search(read(cmake)) if os.path.exists(cmake) else None
    return library.group(1) if library else None


def thread_faults(root, codes, spellings):
    test_script = read(os.path.join(root, "scripts", "test.sh"))
    listed = re.search(r'tsan_libraries="([^"]*)"', test_script)
    if listed is None:
        return ["scripts/test.sh: no tsan_libraries list"]
    covered = set(listed.group(1).split())
    faults = []
    for path, found in sorted(thread_starts(codes, spellings).items()):
        library = library_of(root, path)
        if library in covered:
            continue
        left_out = (f"{library} is not in the ThreadSanitizer pass (tsan_libraries in scripts/test.sh)" if library
                    else "no zelvo_library builds it, so the ThreadSanitizer pass cannot cover it")
        for offset, what in sorted(found):
            faults.append(f"{path}:{line_of(codes[path], offset)}: starts threads ({what}), but {left_out}")
    return faults


# --- by-name file access -------------------------------------------------------------------------

# Code that may run as root reaches a game's or a program's file only through the walk
# (Utilities::holdFolder, HeldFolder::program, Utilities::holdProgram) and the descriptors it
# holds: a Windows path turned into a host path again, or a path text stat'ed, opened, made,
# removed, renamed, changed or started, is a second resolver that another account may race.
BY_NAME_FOLDERS = ("service/", "updatemodule/", "launcher/", "updater/")
BY_NAME_CALLS = re.compile(
    r"(?<![\w.>])(?:"
    r"(?:platform\s*::\s*)?(?:hostPath|programHostPath|hostPathsByCase|fileExists|isFolder|nearestExistingFolder)"
    r"|(?:std\s*::\s*filesystem\s*::\s*|fs\s*::\s*)(?:create_directories|create_directory|remove|remove_all|exists"
    r"|status|symlink_status|is_directory|is_regular_file|permissions|copy_file|file_size|last_write_time)"
    r"|::\s*(?:open|stat|lstat|mkdir|rmdir|unlink|chmod|chown|lchown|opendir|fopen|truncate|access|execv|execve"
    r"|execvp|statvfs)"
    r"|platform\s*::\s*(?:startProcess|replaceFile|isLockedFile|volumeSpace|getFileVersion)"
    r")\s*\(|\bPoco\s*::\s*File\b|\bstd\s*::\s*[io]?fstream\b")

# Where code may still go by name, and why no other account can change what the name reaches.
BY_NAME_EXCEPTIONS = {
    # Programs of the session user: what they reach by name is that user's own reach.
    "updater/": "the updater runs as the session user, in the folder the service judged",
    "launcher/Launcher.cpp": "runs as the session user and starts the host path the service judged",
    "updatemodule/client/": "in the service: root's own log and private temporary folders",
    # Root's own folders, which only root can change.
    "service/sysinfo/EventStore.cpp": "the service's own data folder",
    "service/sysinfo/SystemInfo.cpp": "the service's own data folder",
    "service/sysinfo/SystemProbe.cpp": "/proc and /sys",
    "service/web/Mediator.cpp": "the service's own data folder",
    "service/web/AuthorizationManager.cpp": "the service's own data folder",
    "service/host/TheApplication.cpp": "the service's own folder and its settings store",
    "service/host/AutoUpdater.cpp": "root's own self-update folder (C:\\ProgramData\\zelvo\\SelfUpdate)",
    "service/games/ProgramPaths.cpp": "the service's own programs, judged again by the walk before a start",
    "service/games/GameManagerUpdaterModule.cpp": "the update module beside the service",
    "service/games/GameInfoReaders.cpp": "the service's private cache folder",
    "service/games/ProcessLaunch.cpp": "starts only what the walk judged (Utilities::JudgedProgram)",
    # Judgements that open nothing they then use.
    "service/games/FolderGuards.cpp": "reads only, to judge other games' records (stat, a listing, a "
                                      "non-blocking lock probe); the walk decides",
    "service/games/DiskSpace.cpp": "free space of the volume, read only",
    "service/games/GameManagerUpdaterEvents.cpp": "whether a folder is there, read only",
    "service/games/GameChecks.cpp": "a dependency check's file outside game folders: opened non-blocking, "
                                    "without following its last name, a regular file only, read only",
    "service/games/GameManager.cpp": "a log file in the service's own log folder",
    "service/games/BriskManager.cpp": "its version list in root's private temporary folder",
    "service/games/Shortcuts.cpp": "the icon's host path, only written as text into the entry, which "
                                   "goes into the folder the walk held",
    "service/games/UninstallEntry.cpp": "the uninstaller and the icons in the service's own folder",
    "service/sysinfo/TraceCleaner.cpp": "whether the earlier folder is the service's own, by looking only; "
                                        "what it deletes is in the folder the walk held",
    "updatemodule/GameFolder.h": "a cursor's isFolder of the held folder, no path text",
    "updatemodule/GameFolder.cpp": "a cursor's isFolder of the held folder, no path text",
    "updatemodule/FileMd5.cpp": "md5OfHostFile, for the benchmark; refuses links and what is no regular file",
    "updatemodule/DecoderProcess.cpp": "starts root's own decoder program at its absolute path, as an identity "
                                       "other than root, with /dev/null as its error output",
    "updatemodule/Updater.cpp": "the update module's log, in the service's own log folder",
    "updatemodule/UpdaterLog.cpp": "the update module's log, in the service's own log folder",
}


def by_name_exception(path):
    return next((reason for place, reason in BY_NAME_EXCEPTIONS.items()
                 if path == place or (place.endswith("/") and path.startswith(place))), None)


def by_name_faults(codes):
    faults = []
    for path, code in codes.items():
        if not path.startswith(BY_NAME_FOLDERS) or not ships(path) or by_name_exception(path):
            continue
        for match in BY_NAME_CALLS.finditer(code):
            faults.append(f"{path}:{line_of(code, match.start())}: {squeezed(match.group(0)).rstrip('(')} by a path "
                          f"text: reach the file through the walk (Utilities::holdFolder, HeldFolder::program, "
                          f"Utilities::holdProgram) and its descriptors")
    return faults


def main():
    parser = argparse.ArgumentParser(description="Checks the tree's layering and one-way rules.")
    parser.add_argument("--root", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
    root = os.path.abspath(parser.parse_args().root)
    listed = listed_files(root)
    files = [path for path in listed if path.endswith(SOURCE_ENDINGS)]
    table = library_table(root)
    texts = {path: read(os.path.join(root, path)) for path in files}
    codes = {path: strip_comments(text) for path, text in texts.items()}
    known = set(files)
    included = {path: includes(path, texts[path], codes[path], known) for path in files}
    spellings = Spellings(codes)
    faults = (include_faults(files, table, codes, included)
              + rename_faults(codes, spellings, poco_in_reach(files, codes, included)) + masking_faults(codes)
              + thread_faults(root, codes, spellings) + by_name_faults(codes)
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
