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
- a file reached by a path text in code of the service, the update module or the launcher,
  however spelt: the C library's calls (with or without :: or std::, 64-bit and
  *at(AT_FDCWD, ...) forms, dlopen, popen, system, posix_spawn, the exec family), file streams,
  Poco's and the filesystem libraries' file, stream and directory classes and queries (also
  through namespace aliases and using-declarations), and the tree's own helpers that take a
  path text, found from their declarations; one function at a time may be excepted, named
  with its reason in BY_NAME_EXCEPTIONS;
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
# (Utilities::holdFolder, HeldFolder::program, Utilities::holdProgram, Utilities::openHeldFile) and the descriptors it
# holds: a Windows path turned into a host path again, or a path text stat'ed, opened, made,
# removed, renamed, changed, loaded or started, is a second resolver that another account may race.
BY_NAME_FOLDERS = ("service/", "updatemodule/", "launcher/", "updater/")
# Programs that never run as root: what they reach by name is their own user's reach. The
# layering table keeps the service and the update module from including them.
SESSION_USER_FOLDERS = {
    "updater/": "zelvoupdater runs as the session user, in the folder the service judged",
}

# The C library's calls that take a path text, with or without :: or std::, their 64-bit forms
# included. Renames are the rename rule's.
BY_NAME_C_CALLS = (
    "open", "open64", "creat", "creat64", "fopen", "fopen64", "freopen", "freopen64", "stat", "stat64",
    "lstat", "lstat64", "access", "euidaccess", "eaccess", "mkdir", "rmdir", "unlink", "chmod", "chown",
    "lchown", "opendir", "scandir", "scandir64", "nftw", "nftw64", "ftw", "ftw64", "glob", "glob64", "truncate",
    "truncate64", "statvfs", "statvfs64", "statfs", "statfs64", "utime", "utimes", "lutimes", "readlink",
    "realpath", "canonicalize_file_name", "link", "symlink", "linkat", "mknod", "mkfifo", "chdir", "chroot",
    "mkstemp", "mkstemps", "mkostemp", "mkostemps", "mkdtemp", "tmpnam", "tempnam", "setxattr", "lsetxattr",
    "getxattr", "lgetxattr", "removexattr", "lremovexattr", "listxattr", "llistxattr",
    "dlopen", "dlmopen", "popen", "system", "posix_spawn", "posix_spawnp", "posix_spawn_file_actions_addopen",
    "execl", "execlp", "execle", "execv", "execvp", "execvpe", "execve")
# Their forms relative to a folder descriptor: by name where that folder is the working folder.
BY_NAME_AT_CALLS = (
    "openat", "openat64", "fstatat", "fstatat64", "newfstatat", "statx", "faccessat", "faccessat2", "mkdirat",
    "unlinkat", "fchmodat", "fchownat", "readlinkat", "symlinkat", "mknodat", "mkfifoat", "utimensat",
    "futimesat", "name_to_handle_at", "execveat", "scandirat", "open_tree", "mount_setattr")
# remove(path) of the C library; std::remove(first, last, value) is the algorithm.
BY_NAME_ONE_ARGUMENT_CALLS = ("remove",)
BY_NAME_SYSCALL = re.compile(
    r"\b(?:SYS|__NR)_(?:open|openat|openat2|creat|stat|lstat|newfstatat|statx|access|faccessat2?|mkdir|mkdirat"
    r"|rmdir|unlink|unlinkat|chmod|fchmodat|chown|lchown|fchownat|truncate|link|linkat|symlink|symlinkat"
    r"|readlink|readlinkat|execve|execveat|mknod|mknodat)\b")

FILESYSTEMS = ("std::filesystem", "std::experimental::filesystem", "boost::filesystem")
# What of a filesystem library reaches the disk; its path class is text only.
FILESYSTEM_NAMES = (
    "directory_iterator", "recursive_directory_iterator", "directory_entry", "exists", "status", "symlink_status",
    "file_size", "canonical", "weakly_canonical", "relative", "proximate", "absolute", "is_directory",
    "is_regular_file", "is_symlink", "is_empty", "is_other", "is_fifo", "is_socket", "is_block_file",
    "is_character_file", "last_write_time", "permissions", "copy", "copy_file", "copy_symlink",
    "copy_directory", "create_directory", "create_directories", "create_hard_link", "create_symlink",
    "create_directory_symlink", "remove", "remove_all", "resize_file", "read_symlink", "space",
    "hard_link_count", "equivalent", "current_path", "ifstream", "ofstream", "fstream", "filebuf",
    "unique_path", "system_complete")
BY_NAME_TYPES = tuple(f"{fs}::{name}" for fs in FILESYSTEMS for name in FILESYSTEM_NAMES) + tuple(
    f"std::{stream}" for stream in (
        "ifstream", "ofstream", "fstream", "filebuf", "wifstream", "wofstream", "wfstream", "wfilebuf",
        "basic_ifstream", "basic_ofstream", "basic_fstream", "basic_filebuf")) + tuple(
    f"Poco::{name}" for name in (
        "File", "FileInputStream", "FileOutputStream", "FileStream", "FileIOS", "FileStreamBuf",
        "DirectoryIterator", "RecursiveDirectoryIterator", "SortedDirectoryIterator",
        "SimpleRecursiveDirectoryIterator", "SiblingsFirstRecursiveDirectoryIterator", "DirectoryWatcher",
        "TemporaryFile", "Glob", "SharedLibrary", "FileChannel", "SimpleFileChannel", "Process::launch",
        "ProcessRunner", "Path::find", "Util::PropertyFileConfiguration",
        "Util::IniFileConfiguration", "Util::XMLConfiguration", "Util::JSONConfiguration",
        "Util::Application::loadConfiguration")) + (
    "boost::process", "boost::dll", "boost::iostreams::file", "boost::iostreams::file_source",
    "boost::iostreams::file_sink", "boost::iostreams::mapped_file", "boost::iostreams::mapped_file_source",
    "boost::iostreams::mapped_file_sink", "boost::iostreams::file_descriptor")

# Methods a class of a library inherits that load a file by its path text, however called.
BY_NAME_INHERITED = ("loadConfiguration",)
BY_NAME_INHERITED_CALL = re.compile(rf"(?:\.|->|(?<![\w:]))\s*(?P<name>{'|'.join(BY_NAME_INHERITED)})\s*\(")

# The project's own helpers that take a path text are found from their declarations in the
# headers of the folders that the checked folders' rows of the "Libraries" table use (platform/,
# common/, ...): a parameter of text type whose name says path, folder, directory or file.
# Those that touch no file, or are the walk itself, are named here with the reason.
PATH_PARAMETER = re.compile(r"(?i)path|folder|director|^dir$|file$|^file")
TEXT_TYPE = re.compile(r"\bstd\s*::\s*(?:string|string_view)\b|\bchar\s*\*")
# A parameter of a path type is a path text whatever its name.
PATH_TYPE = re.compile(r"\bPoco\s*::\s*(?:Path|File)\b|\bfilesystem\s*::\s*path\b")
NOT_BY_NAME_HELPERS = {
    "Utilities::holdFolder": "the walk itself",
    "Utilities::holdProgram": "the walk itself",
    "Utilities::openHeldFile": "the walk itself",
    "Utilities::refusedFolder": "makes a refusal, opens nothing",
    "Utilities::windowsAllowsFolderPath": "judges the text only",
    "common::throwFileError": "makes an exception's text",
    "Utilities::getDriveLetter": "reads the text only",
    "Utilities::joinCheckedPath": "joins texts",
    "FileFilter::FileFilter": "patterns of names, matched as text",
    "platform::windowsPath": "turns a host path's text into a Windows path's text",
    "platform::isWindowsPath": "judges the text only",
    "platform::hostPathComponents": "splits the text",
    "platform::withoutDeletedMark": "edits the text",
    "platform::programBaseName": "the text's last name",
    "platform::setDrive": "sets the drive table's text",
    "platform::walkLinkByLink": "the walk's own way, link by link",
    "platform::volumeSpaceAt": "asks the volume of an open descriptor; the path names only its drive",
    "Utilities::JudgedProgram::JudgedProgram": "made only by the walk, of what it judged",
}
# Helpers that reach a file by a path text held in what they take.
BY_NAME_HELPERS = {
    "platform::startProcess": "starts the program its options name by a path text",
}


def _blank_directives(code):
    return re.sub(r"^[ \t]*#[^\n]*", lambda match: " " * len(match.group(0)), code, flags=re.M)


CONTROL_WORDS = {"if", "for", "while", "switch", "catch", "return", "sizeof", "alignof", "decltype", "noexcept",
                 "static_assert", "throw", "new", "delete", "void", "int", "bool", "char", "unsigned", "long",
                 "alignas", "typeid", "defined", "__attribute__", "requires"}
HEAD_NAME = re.compile(r"(?P<name>~?[A-Za-z_]\w*(?:\s*::\s*~?[A-Za-z_]\w*)*|operator\s*(?:\(\s*\)|[^\s(]+))\s*\(")
SCOPE_HEAD = re.compile(r"\s*(?:(?:public|private|protected)\s*:(?!:)\s*)*(?:template\s*<.*>\s*)?"
                        r"(?:(?P<kind>namespace|class|struct|union|enum|extern)\b(?P<rest>[^(]*))", re.S)


def _function_name(head):
    for match in HEAD_NAME.finditer(head):
        name = squeezed(match.group("name"))
        if name.split("::")[-1] not in CONTROL_WORDS:
            return name
    return None


def scopes(code):
    """(start, end, kind, name) of each brace block: namespaces, classes, and the functions
    outside any other function (a lambda's or a block's braces belong to their function); a
    function starts at its head, so that a constructor's member list is its own."""
    code = _blank_directives(code)
    blocks, stack, boundary = [], [], 0
    for match in re.finditer(r"[{};]", code):
        at, mark = match.start(), match.group(0)
        inside = any(kind == "function" for kind, _, _ in stack)
        if mark == ";":
            boundary = at + 1
        elif mark == "{":
            head = code[boundary:at]
            if inside:
                kind, name = "block", None
            elif re.search(r"[\w>]\s*$", head) and re.search(r"\)\s*(?:const\s*)?(?:noexcept\s*)?:(?!:)", head):
                kind, name = "initializer", None  # a member's braced value in a constructor's list
            elif SCOPE_HEAD.match(head) and "=" not in SCOPE_HEAD.match(head).group("rest"):
                scope = SCOPE_HEAD.match(head)
                words = re.findall(r"[A-Za-z_]\w*(?:\s*::\s*\w+)*", scope.group("rest").split(":")[0]
                                   if scope.group("kind") != "namespace" else scope.group("rest"))
                kind, name = scope.group("kind"), squeezed(words[-1]) if words else None
            elif "=" in re.sub(r"\([^()]*\)|<[^<>]*>|==|!=|<=|>=|operator\s*\S+", "", head):
                kind, name = "value", None
            else:
                name = _function_name(head)
                kind = "function" if name else "block"
            stack.append((kind, name, boundary if kind == "function" else at))
            if kind != "initializer":
                boundary = at + 1
        elif stack:
            kind, name, start = stack.pop()
            if kind in ("function", "namespace", "class", "struct", "union"):
                owners = [n for k, n, _ in stack if k in ("class", "struct", "union") and n]
                if kind == "function" and owners and "::" not in name:
                    name = "::".join(owners + [name])
                blocks.append((start, at, kind, name))
            if kind != "initializer":
                boundary = at + 1
    return blocks


def function_at(blocks, offset):
    """The name of the function whose head or body holds offset, or None."""
    return next((name for start, end, kind, name in blocks if kind == "function" and start < offset < end), None)


def split_arguments(text):
    """The top-level, comma-separated parts of a parameter or argument list."""
    parts, depth, current = [], 0, ""
    for ch in text:
        if ch in "(<[{":
            depth += 1
        elif ch in ")>]}":
            depth -= 1
        if ch == "," and depth == 0:
            parts.append(current)
            current = ""
        else:
            current += ch
    if current.strip():
        parts.append(current)
    return parts


def takes_path_text(parameters):
    for parameter in split_arguments(parameters):
        parameter = parameter.split("=")[0].strip()
        words = re.findall(r"[A-Za-z_]\w*", parameter)
        output = "&" in parameter and "const" not in words
        if len(words) > 1 and not output and (PATH_TYPE.search(parameter) or TEXT_TYPE.search(parameter)
                                              and PATH_PARAMETER.search(words[-1])):
            return True
    return False


DECLARATION = re.compile(r"(?P<name>~?[A-Za-z_]\w*)\s*\((?P<parameters>[^()]*(?:\([^()]*\)[^()]*)*)\)")


def helper_folders(table):
    """The folders outside the checked ones that the checked folders' rows use."""
    used = set()
    for folder, uses in table.items():
        if folder.startswith(BY_NAME_FOLDERS) and uses != ANY:
            used |= uses
    return tuple(sorted(folder for folder in used if not folder.startswith(BY_NAME_FOLDERS)))


def path_helpers(codes, folders):
    """{qualified name: whether it is a class's member} of each function or constructor that a
    header of folders declares taking a path text; a class's member is "Class::member"."""
    helpers = {}
    for path, code in codes.items():
        if not path.startswith(folders) or not path.endswith((".h", ".hpp")) or not ships(path):
            continue
        code = re.sub(r"=\s*\{[^{};]*\}", lambda match: " " * len(match.group(0)), _blank_directives(code))
        blocks = scopes(code)
        for statement in re.finditer(r"[^;{}]+(?=[;{])", code):
            text = statement.group(0)
            if re.match(r"\s*(?:(?:public|private|protected)\s*:(?!:)\s*)*(?:using|typedef|return|friend)\b", text):
                continue
            match = DECLARATION.search(text)
            if not match or match.group("name") in CONTROL_WORDS or not takes_path_text(match.group("parameters")):
                continue
            enclosing = [(start, kind, name) for start, end, kind, name in blocks
                         if start < statement.start() < end and name]
            if any(kind not in ("namespace", "class", "struct", "union") for _, kind, _ in enclosing):
                continue
            enclosing.sort()
            member = bool(enclosing) and enclosing[-1][1] in ("class", "struct", "union")
            helpers["::".join([name for _, _, name in enclosing] + [match.group("name")])] = member
    helpers.update({name: False for name in BY_NAME_HELPERS})
    return {name: member for name, member in helpers.items() if name not in NOT_BY_NAME_HELPERS}


# Where code that runs as root may still go by name: one function each, and why no other account
# can change what the name reaches. A row whose function no longer goes by name is a fault.
BY_NAME_EXCEPTIONS = (
    # The launcher runs as the session user: what it reaches by name is that user's own reach.
    ("launcher/Launcher.cpp", "targetHostPath", "runs as the session user; the host path of the program it is told"),
    ("launcher/Launcher.cpp", "runLauncher", "runs as the session user and starts the program the service judged"),
    # Root's own folders, which only root can change.
    ("service/games/BriskManager.cpp", "TemporaryFile::~TemporaryFile",
     "removes its version list from root's private temporary folder"),
    ("service/games/BriskManager.cpp", "makeTempFolder", "makes root's private temporary folder"),
    ("service/games/BriskManager.cpp", "downloadVersionList",
     "downloads the version list into root's private temporary folder"),
    ("service/games/BriskManager.cpp", "BriskManager::readVersions",
     "reads the version list from root's private temporary folder"),
    ("service/games/GameInfoReaders.cpp", "fileExists", "looks at root's private configuration cache"),
    ("service/games/GameInfoReaders.cpp", "makePrivateFolder", "makes root's private configuration cache folder"),
    ("service/games/GameInfoReaders.cpp", "openPrivateFile", "opens a file of root's private configuration cache"),
    ("service/games/GameInfoReaders.cpp", "removePrivateFile", "removes a file of root's private configuration cache"),
    ("service/games/GameInfoReaders.cpp", "downloadPrivateFile",
     "downloads into root's private configuration cache"),
    ("service/games/GameInfoReaders.cpp", "readPrivateFile", "reads a file of root's private configuration cache"),
    ("service/games/GameInfoReaders.cpp", "replacePrivateFile",
     "replaces a file of root's private configuration cache"),
    ("service/games/GameInfoReaders.cpp", "LocalGameInfoReader::LocalGameInfoReader",
     "reads the game list the service's own configuration names"),
    ("service/games/GameManager.cpp", "makeLogFile", "makes the updater's log file in the service's own log folder"),
    ("service/games/GameManagerUpdaterModule.cpp", "GameManager::updateModuleFile",
     "the update module beside the service"),
    ("service/games/ProgramPaths.cpp", "hostFileOf",
     "the service's own programs, judged again by the walk before a start"),
    ("service/games/ProgramPaths.cpp", "GetFileVersion", "the version of one of the service's own programs"),
    ("service/games/ProgramPaths.cpp", "ProgramFileExists", "whether one of the service's own programs is there"),
    ("service/games/UninstallEntry.cpp", "downloaderIconFetch",
     "downloads an icon into the service's own icons folder"),
    ("service/games/UninstallEntry.cpp", "fileIsThere", "whether a file of the service's own folder is there"),
    ("service/games/UninstallEntry.cpp", "programIsThere", "whether a program of the service's own folder is there"),
    ("service/games/UninstallEntry.cpp", "makeFolder", "makes the service's own icons folder"),
    ("service/games/UninstallEntry.cpp", "UninstallEntry::copyUninstaller",
     "copies the service's own uninstaller within the service's folder"),
    ("service/host/AutoUpdater.cpp", "removeQuietly", "root's own self-update folder"),
    ("service/host/AutoUpdater.cpp", "makeSelfUpdateFolder", "makes root's own self-update folder"),
    ("service/host/AutoUpdater.cpp", "AutoUpdater::downloadInstaller", "root's own self-update folder"),
    ("service/host/AutoUpdater.cpp", "AutoUpdater::fetchSignature", "root's own self-update folder"),
    ("service/host/AutoUpdater.cpp", "AutoUpdater::isLocalInstallerCurrent", "root's own self-update folder"),
    ("service/host/AutoUpdater.cpp", "AutoUpdater::signatureHolds", "root's own self-update folder"),
    ("service/host/CrashDump.cpp", "installCrashDumpHandler", "the service's own dump folder"),
    ("service/host/CrashDump.cpp", "reinstallCrashDumpHandler", "the service's own dump folder"),
    ("service/host/ServerLogic.cpp", "loadLanguages", "the language files in the service's own folder"),
    ("service/host/TheApplication.cpp", "TheApplication::loadEnvironmentConfiguration",
     "the service's own configuration files beside it"),
    ("service/settings/RegistrySettings.cpp", "RegistrySettings::RegistrySettings", "root's own settings store"),
    ("service/sysinfo/EventStore.cpp", "modeOf", "the service's own events store"),
    ("service/sysinfo/EventStore.cpp", "EventStore::add", "the service's own events store"),
    ("service/sysinfo/EventStore.cpp", "EventStore::readLinesLocked", "the service's own events store"),
    ("service/sysinfo/EventStore.cpp", "EventStore::rewriteLocked", "the service's own events store"),
    ("service/sysinfo/EventStore.cpp", "EventStore::readAndClearLocked", "the service's own events store"),
    ("service/sysinfo/EventStore.cpp", "EventStore::takeEventsJson", "the service's own events store"),
    ("service/sysinfo/SystemInfo.cpp", "SystemInfo::lastUpdateTime", "the service's own data folder"),
    ("service/sysinfo/SystemInfo.cpp", "SystemInfo::load", "the service's own data folder"),
    ("service/sysinfo/SystemInfo.cpp", "SystemInfo::save", "the service's own data folder"),
    ("service/web/AuthorizationManager.cpp", "readPrivateFile", "the service's own credentials file"),
    ("service/web/AuthorizationManager.cpp", "readCredentials", "reads the service's own credentials file"),
    ("service/web/AuthorizationManager.cpp", "removeCredentials", "removes the service's own credentials file"),
    ("service/web/AuthorizationManager.cpp", "writeCredentials", "replaces the service's own credentials file"),
    ("service/web/Mediator.cpp", "serverIdentity", "the bridge's certificate in the service's own certificate folder"),
    ("updatemodule/Updater.cpp", "prepareLogFile", "the update module's log, in the service's own log folder"),
    ("updatemodule/UpdaterLog.cpp", "openAppending", "the update module's log, in the service's own log folder"),
    ("updatemodule/client/ModuleBinding.cpp", "ModuleBinding::isTrustedByRoot",
     "judges the update module beside the service: root's, and no other account may write its folder"),
    ("updatemodule/client/ModuleBinding.cpp", "ModuleBinding::load",
     "loads the update module isTrustedByRoot judged"),
    ("updatemodule/client/Updater.cpp", "hostFile", "the module's log in the service's own log folder"),
    ("updatemodule/client/Updater.cpp", "PrivateFolder::PrivateFolder",
     "makes a private (0700) temporary folder of root"),
    ("updatemodule/client/Updater.cpp", "PrivateFolder::~PrivateFolder", "removes root's private temporary folder"),
    ("updatemodule/client/Updater.cpp", "removeOldLog", "removes the module's old log in the service's own log folder"),
    ("updatemodule/client/Updater.cpp", "updater::readVersionList",
     "reads the version list from root's private temporary folder"),
    ("updatemodule/DecoderProcess.cpp", "runChild",
     "starts /usr/bin/xdelta3 by its absolute path as an identity other than root"),
    ("updatemodule/DecoderProcess.cpp", "onlyTheDecodersDescriptors", "the decoder's errors go to /dev/null"),
    ("updatemodule/DecoderProcess.cpp", "idsInUse", "/proc, which the kernel keeps"),
    ("updatemodule/GameFolder.cpp", "GameFolder::linkPrivate",
     "links the module's unnamed file (a descriptor, empty path) into the held folder's descriptor"),
    # /proc and /sys, which the kernel keeps.
    ("service/sysinfo/SystemProbe.cpp", "readText", "/proc and /sys"),
    ("service/sysinfo/SystemProbe.cpp", "pciNames", "the system's pci.ids"),
    ("service/sysinfo/SystemProbe.cpp", "sortedEntries", "/proc and /sys"),
    ("service/sysinfo/SystemProbe.cpp", "SystemProbe::readable", "/proc and /sys"),
    ("service/sysinfo/SystemProbe.cpp", "SystemProbe::videoController", "/sys and the system's kernel modules"),
    ("service/sysinfo/SystemProbe.cpp", "SystemProbe::blockDevice", "/sys"),
    ("service/sysinfo/SystemProbe.cpp", "SystemProbe::diskSerial",
     "/sys, and the loop device's backing file by looking only"),
    ("service/sysinfo/SystemProbe.cpp", "isLoopDevice", "/sys"),
    ("service/sysinfo/SystemProbe.cpp", "SystemProbe::btrfsDevices", "/sys"),
    ("service/sysinfo/SystemProbe.cpp", "SystemProbe::fixedDriveBytes", "/sys"),
    # Judgements that open nothing they then use.
    ("service/games/DiskSpace.cpp", "queryVolume", "free space of the volume, read only"),
    ("service/games/DiskSpace.cpp", "measuredFolder", "the folder whose volume is measured, by looking only"),
    ("service/games/FolderGuards.cpp", "hostOf", "reads only, to judge other games' records; the walk decides"),
    ("service/games/FolderGuards.cpp", "hostFormsOf", "reads only, to judge other games' records; the walk decides"),
    ("service/games/FolderGuards.cpp", "foundWithinHost", "stat only, to judge other games' records; the walk decides"),
    ("service/games/FolderGuards.cpp", "holdsMetadata", "lstat only, to judge other games' records; the walk decides"),
    ("service/games/FolderGuards.cpp", "holdsEntries",
     "a listing only, to judge other games' records; the walk decides"),
    ("service/games/FolderGuards.cpp", "updaterWorksIn", "a non-blocking lock probe; the walk decides"),
    ("service/games/GameManagerUpdaterEvents.cpp", "folderExists", "whether a folder is there, read only"),
    ("service/games/GameChecks.cpp", "fileVersion", "getFileVersion of the descriptor the walk opened"),
    ("service/games/Shortcuts.cpp", "CreateShortcut", "the icon's host path, only written as text into the entry"),
    ("service/sysinfo/TraceCleaner.cpp", "TraceCleaner::isOwnFolder",
     "whether a folder is the service's own, by looking only"),
    ("service/sysinfo/TraceCleaner.cpp", "TraceCleaner::isOwnFolderNamed",
     "whether the earlier folder is the service's own, by looking only"),
    ("service/games/ProcessLaunch.cpp", "start", "starts only what the walk judged (Utilities::JudgedProgram)"),
)


def _opened_namespaces(code):
    return tuple(("namespace ", name) for name in re.findall(rf"\bnamespace\s+({QUALIFIED})\s*\{{", code))


def _is_constructor(name):
    parts = name.split("::")
    return len(parts) > 1 and parts[-1] == parts[-2]


def _call_spellings(helpers):
    """The functions whose calls go by name; a helper's constructor is a type's use instead."""
    functions = set(BY_NAME_C_CALLS) | set(BY_NAME_AT_CALLS) | set(BY_NAME_ONE_ARGUMENT_CALLS)
    functions |= {f"std::{name}" for name in functions}
    return tuple(sorted(functions | {name for name in helpers if not _is_constructor(name)}))


def _members(helpers):
    """{class's last name: (qualified class, {member names})} of helpers that are members."""
    members = {}
    for name, member in helpers.items():
        parts = name.split("::")
        if member:
            qualified = "::".join(parts[:-1])
            members.setdefault(parts[-2], (qualified, set()))[1].add(parts[-1])
    return members


def by_name_uses(code, spellings, helpers):
    """(offset, what) of every by-name file use in code."""
    usings = tuple(USING.findall(code)) + _opened_namespaces(code)
    members = _members(helpers)
    constructed = tuple(name.rsplit("::", 1)[0] for name in helpers if _is_constructor(name))
    calls = re.compile(rf"(?P<name>{spellings.spelt(_call_spellings(helpers), usings)})\s*\(")
    types = re.compile(rf"(?P<name>{spellings.spelt(BY_NAME_TYPES + constructed, usings)})\b")
    uses = []
    for match in calls.finditer(code):
        name = squeezed(match.group("name")).lstrip(":")
        last = name.split("::")[-1]
        before = code[code.rfind("\n", 0, match.start()) + 1:match.start()]
        if "::" not in name and DECLARED.search(before):
            continue  # a declaration of its own, not a call
        arguments = code[match.end():balanced_end(code, match.end() - 1)]
        if last in BY_NAME_AT_CALLS and last not in BY_NAME_C_CALLS and "AT_FDCWD" not in arguments:
            continue
        if last in BY_NAME_ONE_ARGUMENT_CALLS and len(split_arguments(arguments)) != 1:
            continue
        uses.append((match.start(), name))
    uses += [(match.start(), squeezed(match.group("name")).lstrip(":")) for match in types.finditer(code)]
    uses += [(match.start(), match.group(0)) for match in BY_NAME_SYSCALL.finditer(code)]
    for match in BY_NAME_INHERITED_CALL.finditer(code):
        if not DECLARED.search(code[code.rfind("\n", 0, match.start()) + 1:match.start()]):
            uses.append((match.start("name"), match.group("name")))
    for last, (qualified, names) in members.items():
        if re.search(rf"\b{last}\b", code):
            for match in re.finditer(rf"(?:\.|->)\s*(?P<name>{'|'.join(sorted(names))})\s*\(", code):
                uses.append((match.start(), f"{qualified}::{match.group('name')}"))
    return sorted(set(uses))


def by_name_faults(codes, spellings, table):
    helpers = path_helpers(codes, helper_folders(table))
    faults, used = [], set()
    excepted = {(path, function): reason for path, function, reason in BY_NAME_EXCEPTIONS}
    for path, code in sorted(codes.items()):
        if (not path.startswith(BY_NAME_FOLDERS) or not ships(path)
                or path.startswith(tuple(SESSION_USER_FOLDERS))):
            continue
        uses = by_name_uses(code, spellings, helpers)
        blocks = scopes(code) if uses else []
        for offset, what in uses:
            function = function_at(blocks, offset)
            if (path, function) in excepted:
                used.add((path, function))
                continue
            where = f"in {function}" if function else "outside any function"
            faults.append(f"{path}:{line_of(code, offset)}: {what} by a path text {where}: reach the file through "
                          f"the walk (Utilities::holdFolder, HeldFolder::program, Utilities::holdProgram, Utilities::openHeldFile) and its "
                          f"descriptors, or give that function a row of BY_NAME_EXCEPTIONS with its reason")
    for path, function, _ in BY_NAME_EXCEPTIONS:
        if path in codes and (path, function) not in used:
            faults.append(f"{path}: BY_NAME_EXCEPTIONS names {function}, which goes by no path text there: "
                          f"remove its row")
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
              + thread_faults(root, codes, spellings) + by_name_faults(codes, spellings, table)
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
