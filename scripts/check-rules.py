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
  read from the build's objects (--build): every reference, from any function or datum of
  those objects, to a function that takes a path text (the C library's, glibc's own and
  fortified names, SQLite's and OpenSSL's openers, file streams, the filesystem libraries,
  Poco's file, stream, directory, process, channel, certificate, key, XML and zip classes), or
  to a helper of the tree that reaches one through its direct calls, a virtual table (whoever
  refers to it may call each of its functions), a std::function's invoker or a global its
  file's start-up fills (found from every object; the walk's boundary, NOT_BY_NAME_HELPERS,
  stops the search); a bind, connect or send to an address in a file of local sockets; and,
  from the text, the working folder's descriptor (AT_FDCWD, -100) that the *at calls' symbols
  cannot tell, file system calls by their number, and members that take a file's name unseen
  by the objects (sendFile, Context::Params' files). One function at a time may be excepted,
  named as the objects name it (the text by its whole qualified name), with its reason in
  BY_NAME_EXCEPTIONS; a row holds for its function's own calls: an excepted function that takes
  a path text is a path helper of its callers, save those NO_PATH_FROM_CALLERS names with why;
- a process started, waited for or signalled by pid outside the keeper (platform/Process.cpp
  waits and signals, platform/ProcessStart.cpp starts), from the objects: every function of
  libc's families as its headers group them, read from them (unistd.h's fork family, sched.h's
  clone, spawn.h, pty.h and login_tty, sys/wait.h, sys/pidfd.h; signal.h's dispositions, masks
  and waits, signalfd, prctl and ptrace), by any of its names (__vfork, __libc_fork), popen,
  pclose, system, daemon, Poco's Process::launch, wait, tryWait, kill and requestTermination,
  ProcessHandle::wait and ProcessRunner, GLib's g_spawn_*, g_subprocess_*, g_child_watch_* and
  app launches; the signal functions in either keeper file, elsewhere only in the functions
  SIGNAL_EXCEPTIONS names with their reasons, and nowhere outside the keeper with SIGCHLD or
  PR_SET_CHILD_SUBREAPER as a constant first argument (read from the code); a text of one of
  those names anywhere in an object from which a lookup by name (dlsym, dlvsym,
  Poco::SharedLibrary) is reached through calls, however many helpers deep (save what the code
  of a library emitted there holds); from the text: SYS_pidfd_*, CLONE_PIDFD and P_PIDFD
  outside platform/Process.cpp, SIGCHLD's handling (SIGCHLD, SIGCLD, SA_NOCLDWAIT, SA_NOCLDSTOP,
  a setter given 17) and process system calls by name (SYS_wait4, SYS_clone3, ...); from the
  objects, a syscall whose number is a wait, a start, a signal's handling, a reaper or a tracer,
  or cannot be read, even in a function SYSCALL_EXCEPTIONS names; and a system call by its number (syscall) outside the functions
  SYSCALL_EXCEPTIONS names with their reasons. With --build, what ships is judged by what the
  shipped programs link (read from build.ninja: what the build installs and the programs of
  docs/architecture.md's "Programs and their threads", their objects and those of the static
  and shared libraries they link), a testing/ file included; without it, by the path;
- a host name looked up in an object a shipped program links, outside common/NameLookup.cpp
  (--build): the C library's lookups (getaddrinfo, gethostbyname and their kin, getnameinfo,
  the res_ queries), Poco's (DNS, HostEntry, a SocketAddress made from a host text) and Asio's
  resolvers;
- who is at the seat asked in an object a shipped program links (--build): a reference to
  platform::activeSessionUser (either form), platform::activeSessionUid,
  platform::activeLoginSession, platform::consoleLoginSession, Helper::GetActiveUserToken or
  Helper::GetActiveUserSessionId outside the readers' own bodies and the functions of the judge
  of who may connect (and the few others) that SEAT_EXCEPTIONS names with why: an act names the
  user it was asked for;
- a name or a path in docs/architecture.md that the source does not have (check_doc_names.py).

What comments and strings hold (raw strings too) trips none of these.

    scripts/check-rules.py [--root DIR] [--build BUILD]

Without --build only the source rules run (the working folder's part of the by-name rule
included).
"""

import argparse
import functools
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_doc_names  # noqa: E402 (beside this script)
import object_references  # noqa: E402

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
# The rule reads the build's objects: spellings are endless, the symbols they end in are not.
BY_NAME_FOLDERS = ("service/", "updatemodule/", "launcher/")
# Programs that never run as root: what they reach by name is their own user's reach. The
# layering table keeps the service and the update module from including them.
SESSION_USER_FOLDERS = {
    "updater/": "zelvoupdater runs as the session user, in the folder the service judged",
}

# The C library's calls (glibc's own and fortified names too), SQLite's and OpenSSL's openers
# that take a path text, by their symbols. The *at forms are by name only from AT_FDCWD, which
# their symbol cannot tell: the text rule below refuses that name instead.
BY_NAME_SYMBOLS = frozenset((
    "open", "open64", "__open_2", "__open64_2", "creat", "creat64", "fopen", "fopen64", "freopen", "freopen64",
    "stat", "stat64", "lstat", "lstat64", "__xstat", "__xstat64", "__lxstat", "__lxstat64", "access",
    "euidaccess", "eaccess", "mkdir", "rmdir", "unlink", "remove", "rename", "link", "symlink", "readlink",
    "__readlink_chk", "realpath", "__realpath_chk", "canonicalize_file_name", "chmod", "lchmod", "chown",
    "lchown", "truncate", "truncate64", "utime", "utimes", "lutimes", "mkfifo", "mknod", "__xmknod", "chdir",
    "chroot", "opendir", "scandir", "scandir64", "nftw", "nftw64", "ftw", "ftw64", "fts_open", "glob",
    "glob64", "statfs", "statfs64", "statvfs", "statvfs64", "pathconf", "mkstemp", "mkstemp64", "mkstemps",
    "mkostemp", "mkostemps", "mkdtemp", "tmpnam", "tempnam", "setxattr", "lsetxattr", "getxattr",
    "lgetxattr", "removexattr", "lremovexattr", "listxattr", "llistxattr", "inotify_add_watch", "mount",
    "umount", "umount2", "shm_open", "shm_unlink", "setmntent", "acl_get_file", "acl_set_file",
    "dlopen", "dlmopen", "popen", "system", "execl", "execlp", "execle", "execv", "execvp", "execvpe", "execve",
    "posix_spawn", "posix_spawnp", "posix_spawn_file_actions_addopen", "posix_spawn_file_actions_addchdir_np",
    "sqlite3_open", "sqlite3_open_v2", "sqlite3_open16",
    "BIO_new_file", "SSL_CTX_use_certificate_file", "SSL_CTX_use_PrivateKey_file",
    "SSL_CTX_use_RSAPrivateKey_file", "SSL_CTX_use_certificate_chain_file", "SSL_use_certificate_file",
    "SSL_use_PrivateKey_file", "SSL_use_RSAPrivateKey_file", "SSL_use_certificate_chain_file",
    "SSL_CTX_load_verify_locations", "SSL_CTX_load_verify_file", "SSL_CTX_load_verify_dir",
    "SSL_load_client_CA_file", "SSL_add_file_cert_subjects_to_stack", "SSL_add_dir_cert_subjects_to_stack",
    "X509_LOOKUP_file", "X509_LOOKUP_hash_dir", "X509_STORE_load_locations", "X509_STORE_load_file",
    "X509_STORE_load_path", "X509_load_cert_file", "X509_load_crl_file", "X509_load_cert_crl_file",
    "CONF_modules_load_file", "NCONF_load", "RAND_load_file", "RAND_write_file", "OSSL_STORE_open"))
# The C++ libraries' functions that take a path text, by their demangled names (as
# object_references.simple_name gives them).
BY_NAME_DEMANGLED = re.compile("|".join((
    # File streams: their constructors and open() from a name (not the empty or moving ones).
    r"std::basic_(?:i|o|)fstream<[^()]*>::(?:basic_\w*fstream|open)\((?!\)|std::basic_\w*fstream<[^()]*>&&\))",
    r"std::basic_filebuf<[^()]*>::open\(", r"std::__basic_file<char>::open\(",
    # The filesystem libraries: whatever takes a path, except the path class itself.
    r"(?:std::(?:experimental::)?|boost::)filesystem::(?!(?:[\w:]*::)?path::)(?!.*::filesystem_error::)"
    r"[\w:~<>, ]*\(.*\bfilesystem::(?:v1::)?(?:__cxx11::)?path(?: const&|&&)",
    # Poco's classes that reach files by name, whole.
    r"Poco::(?:File|FileImpl|FileInputStream|FileOutputStream|FileStream|FileIOS|FileStreamBuf|DirectoryIterator"
    r"|DirectoryIteratorImpl|RecursiveDirectoryIterator(?:Impl)?<[^()]*>|SortedDirectoryIterator|DirectoryWatcher"
    r"|TemporaryFile|Glob|SharedLibrary|SharedLibraryImpl|ClassLoader<[^()]*>|FileChannel|SimpleFileChannel"
    r"|LogFile|LogFileImpl|FileStreamFactory|ProcessRunner|Zip::\w+|Util::PropertyFileConfiguration"
    r"|Util::IniFileConfiguration|Util::LoggingConfigurator|Net::FilePartSource)::",
    # Poco's functions that take a file's name, or start a program by its name.
    r"Poco::(?:Process::launch|ProcessImpl::launch\w*|Path::find|Path::listRoots"
    r"|Util::Application::loadConfiguration|Net::HTTPServerResponse\w*::sendFile)\(",
    r"Poco::Util::(?:XML|JSON)Configuration::(?:\w+Configuration|load)\(std::string const&",
    r"Poco::XML::\w+::parse\(std::string const&\)", r"Poco::XML::InputSource::InputSource\(std::string const&\)",
    r"Poco::(?:Net|Crypto)::X509Certificate::(?:X509Certificate\(std::string const&\)|readPEM\(|writePEM\(|save\()",
    r"Poco::Crypto::(RSAKey|RSAKeyImpl|ECKey|ECKeyImpl|EVPPKey)::\1\(std::string const&, std::string const&",
    r"Poco::Crypto::(?:RSAKey|RSAKeyImpl|ECKey|ECKeyImpl|EVPPKey|KeyPair|KeyPairImpl)::save\(std::string const&",
    r"Poco::Crypto::PKCS12Container::PKCS12Container\(std::string const&",
    r"Poco::Net::Context::Context\(Poco::Net::Context::Usage, std::string const&",
    # Poco's members that take a file's name by a property or a factory: a context's key,
    # certificate and CA files (Params), the SSL manager's contexts from the configuration,
    # the opener of "file:" URIs, and the logging factory that makes a FileChannel by its name.
    r"Poco::Net::Context::Context\(Poco::Net::Context::Usage, Poco::Net::Context::Params const&",
    r"Poco::Net::SSLManager::default(?:Server|Client)Context\(",
    r"Poco::(?:URIStreamOpener|FileStreamFactory|LoggingFactory)::")))
# Members that take a file's name but that the objects do not show: a virtual call
# (HTTPServerResponse::sendFile) and the fields of Poco::Net::Context::Params.
PATH_MEMBERS = re.compile(r"(?:\.|->)\s*(?:sendFile|privateKeyFile|certificateFile|caLocation)\b")
# A socket of the local family: its address is a path. In a file that names that family, a
# bind, a connect or a send to an address reaches a file by its name.
UNIX_SOCKET_TEXT = re.compile(r"\b(?:AF_UNIX|AF_LOCAL|PF_UNIX|PF_LOCAL|sockaddr_un|UNIX_LOCAL)\b")
SOCKET_ADDRESSING = frozenset(("bind", "connect", "sendto", "sendmsg"))
POCO_SOCKET_ADDRESSING = re.compile(r"Poco::Net::\w*Socket\w*::(?:bind|connect)\w*\(")
# A system call by its number: what its symbol (syscall) cannot tell.
BY_NAME_SYSCALL = re.compile(
    r"\b(?:SYS|__NR)_(?:open|openat|openat2|creat|stat|lstat|newfstatat|statx|access|faccessat2?|mkdir|mkdirat"
    r"|rmdir|unlink|unlinkat|chmod|fchmodat|chown|lchown|fchownat|truncate|link|linkat|symlink|symlinkat"
    r"|readlink|readlinkat|execve|execveat|mknod|mknodat|rename|renameat2?)\b")
# The *at calls reach by name from the working folder: AT_FDCWD by its name, or its value.
WORKING_FOLDER = re.compile(r"\bAT_FDCWD\b|(?:[(,=?:{]|\breturn)\s*-\s*100\b(?![.\w])")

# Why the functions of the tree's own stores and machine places reach no file a caller names.
REGISTRY_STORES = ("the registry's stores: root's under var/lib/zelvo/registry of the machine root, made by "
                   "makeMachineFolders; a caller names keys, not files")
SERVICE_UNITS = "systemd's unit folder and systemctl, at fixed places of root's"
INSTANCE_LOCKS = ("lock files under run/zelvo/lock of the machine root, judged folder by folder (NamedMutex); "
                  "a caller names the lock, not a file")

# The walk, and what takes a path text yet reaches no file by it: a function of the tree that
# reaches one of the above through its direct calls is a path helper itself, save these, where
# the search stops. (file, function as the check prints it, why).
NOT_BY_NAME_HELPERS = (
    # The walk itself: it opens "/" by name, then each folder relative to the one before without
    # following links, and judges each on the descriptor it opened.
    ("common/HeldFolder.cpp",
     "Utilities::holdFolder(std::string const&, Utilities::MissingFolders, Poco::Logger&, Utilities::FolderUse, "
     "Utilities::FolderUser const&)",
     "the walk itself"),
    ("common/HeldFolder.cpp", "Utilities::holdProgram(std::string const&, Poco::Logger&, Utilities::FolderUser const&)",
     "the walk itself"),
    ("common/HeldFolder.cpp", "Utilities::openHeldFile(std::string const&, Poco::Logger&, Utilities::FolderUser const&)",
     "the walk itself"),
    # Fixed places that the kernel, systemd or root keep: the caller names no file.
    ("platform/ModulePath.cpp", "platform::getModuleFileName()", "/proc/self/exe, which the kernel keeps"),
    ("platform/ModulePath.cpp", "platform::getModuleHostPath()", "/proc/self/exe, which the kernel keeps"),
    ("platform/LoginSessions.cpp", "platform::activeLoginSession()", "/run/systemd/sessions, which systemd keeps"),
    ("platform/LoginSessions.cpp", "platform::consoleLoginSession()", "/run/systemd/sessions, which systemd keeps"),
    ("platform/LoginSessions.cpp", "platform::callerLoginSession()", "/proc and /run/systemd/sessions"),
    ("platform/LoginSessions.cpp", "platform::findLoginSession(unsigned int)", "/run/systemd/sessions"),
    ("platform/LoginSessions.cpp", "platform::seatSessionOf(unsigned int)", "/run/systemd/sessions and seats"),
    ("platform/LoginStateWatch.cpp", "platform::LoginStateWatch::start()",
     "watches /run/systemd/sessions and seats, which systemd keeps; reads only its events"),
    ("platform/UserEnvironment.cpp",
     "platform::userEnvironment(platform::SessionUser const&, std::optional<platform::LoginSession> const&)",
     "looks only (lstat) at the user's runtime folder and bus, judging their owner; passes no file on"),
    ("platform/Registry.cpp", "platform::RegistryKey::RegistryKey(std::string const&, bool)", REGISTRY_STORES),
    ("platform/Registry.cpp", "platform::RegistryKey::deleteValue(std::string const&)", REGISTRY_STORES),
    ("platform/Registry.cpp", "platform::RegistryKey::exists()", REGISTRY_STORES),
    ("platform/Registry.cpp", "platform::RegistryKey::exists(std::string const&)", REGISTRY_STORES),
    ("platform/Registry.cpp", "platform::RegistryKey::getBinary(std::string const&)", REGISTRY_STORES),
    ("platform/Registry.cpp", "platform::RegistryKey::getString(std::string const&)", REGISTRY_STORES),
    ("platform/Registry.cpp", "platform::RegistryKey::setBinary(std::string const&, std::vector<char, std::allocator<char> > const&)", REGISTRY_STORES),
    ("platform/Registry.cpp", "platform::RegistryKey::setInt(std::string const&, int)", REGISTRY_STORES),
    ("platform/Registry.cpp", "platform::RegistryKey::setString(std::string const&, std::string const&)", REGISTRY_STORES),
    ("platform/Registry.cpp", "platform::RegistryKey::type(std::string const&)", REGISTRY_STORES),
    ("platform/Registry.cpp", "platform::keepRegistryForPageThread()", REGISTRY_STORES),
    ("platform/RegistryStore.cpp", "platform::registryCurrentForPageThread()", REGISTRY_STORES),
    ("platform/RegistryConfiguration.cpp",
     "platform::RegistryConfiguration::enumerate(std::string const&, std::vector<std::string, std::allocator<std::string > >&) const",
     REGISTRY_STORES),
    ("platform/RegistryConfiguration.cpp", "platform::RegistryConfiguration::getRaw(std::string const&, std::string&) const",
     REGISTRY_STORES),
    ("platform/ServiceControl.cpp", "platform::ServiceControl::allowLocalUsersToStart()", SERVICE_UNITS),
    ("platform/ServiceControl.cpp", "platform::ServiceControl::isRegistered() const", SERVICE_UNITS),
    ("platform/ServiceControl.cpp", "platform::ServiceControl::isRunning() const", SERVICE_UNITS),
    ("platform/ServiceControl.cpp", "platform::ServiceControl::registerService(std::string const&, std::string const&)", SERVICE_UNITS),
    ("platform/ServiceControl.cpp", "platform::ServiceControl::removeStartRule()", SERVICE_UNITS),
    ("platform/ServiceControl.cpp", "platform::ServiceControl::setDescription(std::string const&)", SERVICE_UNITS),
    ("platform/ServiceControl.cpp", "platform::ServiceControl::setFailureActions(int, int, int)", SERVICE_UNITS),
    ("platform/ServiceControl.cpp", "platform::ServiceControl::setStartup(platform::ServiceControl::Startup)", SERVICE_UNITS),
    ("platform/ServiceControl.cpp", "platform::ServiceControl::start()", SERVICE_UNITS),
    ("platform/ServiceControl.cpp", "platform::ServiceControl::stop()", SERVICE_UNITS),
    ("platform/ServiceControl.cpp", "platform::ServiceControl::unregisterService()", SERVICE_UNITS),
    ("platform/InstanceLock.cpp", "platform::InstanceLock::isHeldElsewhere(std::string const&)", INSTANCE_LOCKS),
    ("platform/InstanceLock.cpp", "platform::InstanceLock::tryAcquire()", INSTANCE_LOCKS),
    ("platform/DataProtection.cpp", "platform::protectData(std::string const&, std::string&)",
     "the machine key at its fixed place of root's"),
    ("platform/DataProtection.cpp", "platform::unprotectData(std::string const&, std::string&)",
     "the machine key at its fixed place of root's"),
    ("platform/SpecialFolders.cpp", "platform::getFolderPath(int, std::string&)",
     "a known folder at its fixed place: root's machine folders, or made below the user's home by "
     "makeFoldersBelow, which opens each folder from the one before"),
    ("platform/SpecialFolders.cpp", "platform::getDesktopPathOf(std::optional<unsigned int>, std::string&)",
     "a user's desktop at its fixed place, made below the user's home by makeFoldersBelow, which opens each "
     "folder from the one before; the caller names a user, not a file"),
    ("platform/SpecialFolders.cpp", "platform::getTempPath()", "the temporary folder at its fixed place"),
    ("platform/PeerCredentials.cpp", "platform::loopbackPeerByProcNet(int)",
     "/proc/net/tcp and /proc/net/tcp6, which the kernel keeps; the caller names a socket"),
    ("platform/SystemdNotify.cpp", "platform::notifyServiceManager(std::string const&)",
     "the socket NOTIFY_SOCKET names, which systemd gives the service; the caller names a state"),
    ("downloader/TlsClientContext.cpp", "vav::makeContext()",
     "the system's CA files, and the CA file root's own configuration or environment names "
     "(setExtraCaFile, ZELVO_EXTRA_CA_FILE)"),
    ("common/Logging.cpp", "common::initLogging(common::ProgramKind, std::string const&, std::string const&)",
     "the program's own log folder"),
    ("common/Localization.cpp", "common::Localization::initialize()", "the language files beside the program"),
)

# Where code that runs as root may still go by name: one function each (file, function as the
# check prints it: its demangled signature, clones, lambdas and local classes counted as their
# function), and why no other account can change what the name reaches. The functions are
# those of an optimised build (-O2): a function the compiler inlined everywhere shows in its
# callers. A row whose function no longer goes by name is a fault.
BY_NAME_EXCEPTIONS = (
    ('updatemodule/DecoderProcess.cpp', 'updatemodule::readOnly(int, platform::Descriptor&)',
     "opens again, read-only, a descriptor of root's own through its /proc/self/fd name, which "
     "no one else can point elsewhere"),
    ('launcher/Launcher.cpp', 'launcher::runLauncher(std::string const&)',
     'runs as the session user and starts the program the service judged'),
    ('service/games/BriskManager.cpp',
     'BriskManager::readVersions(std::string const&, std::map<std::string, std::string, std::less<std::string >, std::allocator<std::pair<std::string const, std::string > > >&)',
     "reads the version list from root's private temporary folder"),
    ('service/games/BriskManager.cpp', 'BriskManager::retrieve(std::function<bool ()> const&)',
     "makes root's private temporary folder and downloads the version list into it"),
    ('service/games/BriskManager.cpp', 'TemporaryFile::~TemporaryFile()',
     "removes its version list from root's private temporary folder"),
    ('service/games/DiskSpace.cpp', 'Helper::GetDiskSpaceInfo(std::string const&, double&, double&)',
     'free space of the volume, read only'),
    ('service/games/DiskSpace.cpp', 'Helper::GetFreeDiskSpace(std::string const&)',
     'free space of the volume, read only, of the folder measured by looking only'),
    ('service/games/DiskSpace.cpp', 'Helper::SelectBestDrive()', 'free space of the volumes, read only'),
    ('service/games/FolderGuards.cpp', 'service::hostFormsOf(std::string const&)',
     "reads only, to judge other games' records; the walk decides"),
    ('service/games/FolderGuards.cpp', 'service::hostOf(std::string const&)',
     "reads only, to judge other games' records; the walk decides"),
    ('service/games/FolderGuards.cpp',
     'service::otherInstallationIn(service::GMG const&, setting::Settings const&, int, std::string const&)',
     "a listing only, to judge other games' records; the walk decides"),
    ('service/games/FolderGuards.cpp', 'service::recordedInstallation(setting::Settings const&, std::string const&)',
     "lstat only, to judge other games' records; the walk decides"),
    ('service/games/FolderGuards.cpp', 'service::updaterWorksIn(std::string const&)',
     'a non-blocking lock probe; the walk decides'),
    ('service/games/FolderGuards.cpp', 'service::within(std::string const&, std::string const&)',
     "stat only, to judge other games' records; the walk decides"),
    ('service/games/GameInfoReaders.cpp', 'data::GameInfoReaderFactory::create(std::string const&) const',
     "makes the reader of the game list the service's own configuration names, or of its cache"),
    ('service/games/GameInfoReaders.cpp', 'data::GameInfoReaderFactory::createReader(std::string const&) const',
     "makes the reader of the game list the service's own configuration names, or of its cache"),
    ('service/games/GameInfoReaders.cpp',
     'data::LocalGameInfoReader::LocalGameInfoReader(std::string const&, std::function<bool ()> const&)',
     "reads the game list the service's own configuration names"),
    ('service/games/GameInfoReaders.cpp',
     'data::RemoteGameInfoReader::RemoteGameInfoReader(std::string const&, std::string const&, '
     'std::function<bool ()> const&)',
     "makes, reads, replaces and removes files of root's private configuration cache"),
    ('service/games/GameInfoReaders.cpp', 'data::RemoteGameInfoReader::loadCacheFile(std::string const&)',
     "reads a file of root's private configuration cache"),
    ('service/games/GameInfoReaders.cpp', 'data::fileExists(std::string const&)',
     "looks at root's private configuration cache"),
    ('service/games/GameInfoReaders.cpp', 'data::removePrivateFile(std::string const&)',
     "removes a file of root's private configuration cache"),
    ('service/games/GameManager.cpp', 'service::GameManager::getUpdaterLogFile()',
     "makes the updater's log file in the service's own log folder"),
    ('service/games/GameManagerUpdaterEvents.cpp',
     'service::GameManager::checkDiskSpace(unsigned long, unsigned long, bool&, unsigned long&)',
     'whether a folder is there, read only'),
    ('service/games/GameManagerUpdaterModule.cpp', 'service::GameManager::updateModuleFile() const',
     'the update module beside the service'),
    ('service/games/ProcessLaunch.cpp',
     'Helper::LaunchProcessAsUser(Utilities::JudgedProgram const&, std::string const&, bool, std::vector<std::string, std::allocator<std::string > > const&, std::vector<std::string, std::allocator<std::string > > const&, common::network::Asker const&)',
     'starts only what the walk judged (Utilities::JudgedProgram)'),
    ('service/games/ProgramPaths.cpp', 'Helper::GetFileVersion(std::string const&)',
     "the version of one of the service's own programs"),
    ('service/games/ProgramPaths.cpp', 'Helper::GetProgramVersion(unsigned int)',
     "the version of one of the service's own programs, chosen by its number"),
    ('service/games/ProgramPaths.cpp', 'Helper::ProgramFileExists(unsigned int)',
     "whether one of the service's own programs is there"),
    ('service/games/ProgramPaths.cpp', 'Helper::hostFileOf(std::string const&)',
     "the service's own programs, judged again by the walk before a start"),
    ('service/games/Shortcuts.cpp',
     'Helper::CreateShortcut(std::basic_string<wchar_t, std::char_traits<wchar_t>, std::allocator<wchar_t> > const&, std::basic_string<wchar_t, std::char_traits<wchar_t>, std::allocator<wchar_t> > const&, std::basic_string<wchar_t, std::char_traits<wchar_t>, std::allocator<wchar_t> > const&, std::basic_string<wchar_t, std::char_traits<wchar_t>, std::allocator<wchar_t> > const&, bool, Utilities::FolderUser const&)',
     "the icon's host path, only written as text into the entry"),
    ('service/games/UninstallEntry.cpp', 'service::downloaderIconFetch(std::function<bool ()>)',
     "downloads an icon into the service's own icons folder that downloadIcon names"),
    ('service/games/UninstallEntry.cpp', 'service::UninstallEntry::copyUninstaller() const',
     "copies the service's own uninstaller within the service's folder"),
    ('service/games/UninstallEntry.cpp',
     'service::UninstallEntry::downloadIcon(setting::Settings&, std::function<bool (std::string const&, std::string const&, std::string&)> const&) const',
     "makes the service's own icons folder and downloads an icon into it"),
    ('service/games/UninstallEntry.cpp', 'service::UninstallEntry::write() const',
     "whether a file or a program of the service's own folder is there"),
    ('service/host/AutoUpdater.cpp',
     'service::AutoUpdater::AutoUpdater(std::string const&, std::string const&, std::function<bool ()>, Poco::AutoPtr<Poco::Util::AbstractConfiguration>)',
     "makes root's own self-update folder"),
    ('service/host/AutoUpdater.cpp', 'service::AutoUpdater::deleteInstaller()',
     "removes the installer from root's own self-update folder"),
    ('service/host/AutoUpdater.cpp', 'service::AutoUpdater::fetchSignature(DownloadOptions const&)',
     "removes a signature of root's own self-update folder"),
    ('service/host/AutoUpdater.cpp', 'service::AutoUpdater::downloadInstaller()', "root's own self-update folder"),
    ('service/host/AutoUpdater.cpp', 'service::AutoUpdater::isLocalInstallerCurrent()',
     "root's own self-update folder"),
    ('service/host/AutoUpdater.cpp', 'service::AutoUpdater::signatureHolds()', "root's own self-update folder"),
    ('service/host/AutoUpdater.cpp', 'service::removeQuietly(std::string const&)', "root's own self-update folder"),
    ('service/host/CrashDump.cpp', 'service::CrashDumpGuard::CrashDumpGuard()',
     "installs the handler on the service's own dump folder"),
    ('service/host/CrashDump.cpp', 'service::installCrashDumpHandler(std::string const&)',
     "the service's own dump folder"),
    ('service/host/CrashDump.cpp', 'service::reinstallCrashDumpHandler()', "the service's own dump folder"),
    ('service/host/ServerLogicGames.cpp', 'service::ServerLogic::checkForUpdates(bool, std::function<bool ()> const&)',
     "gives the self-updater root's own self-update folder"),
    ('service/host/ServerLogicGames.cpp', 'service::ServerLogic::readGameConfiguration(std::function<bool ()> const&)',
     "reads the game list at the place the service's own configuration names"),
    ('service/host/TheApplication.cpp', 'service::TheApplication::loadEnvironmentConfiguration()',
     "the service's own configuration files beside it"),
    ('service/sysinfo/EventStore.cpp', 'service::EventStore::appendLocked(std::string const&)',
     "the service's own events store"),
    ('service/sysinfo/EventStore.cpp', 'service::EventStore::readAndClearLocked()', "the service's own events store"),
    ('service/sysinfo/EventStore.cpp', 'service::EventStore::readLinesLocked() const',
     "the service's own events store"),
    ('service/sysinfo/EventStore.cpp',
     'service::EventStore::rewriteLocked(std::vector<std::string, std::allocator<std::string > > const&)',
     "the service's own events store"),
    ('service/sysinfo/EventStore.cpp',
     'service::EventStore::takeEventsJson(unsigned long, std::function<bool (std::string const&)> const&)',
     "the service's own events store"),
    ('service/sysinfo/SystemInfo.cpp', 'service::SystemInfo::lastUpdateTime() const', "the service's own data folder"),
    ('service/sysinfo/SystemInfo.cpp', 'service::SystemInfo::load()', "the service's own data folder"),
    ('service/sysinfo/SystemInfo.cpp', 'service::SystemInfo::save()', "the service's own data folder"),
    ('service/sysinfo/SystemProbe.cpp',
     'service::SystemProbe::backingDevices(std::string const&, std::string const&, std::string const&) const',
     'names places under /proc and /sys'),
    ('service/sysinfo/SystemProbe.cpp', 'service::SystemProbe::boardSerial() const', 'names a place under /sys'),
    ('service/sysinfo/SystemProbe.cpp', 'service::SystemProbe::firstObject(std::string const&) const',
     'names places under /sys'),
    ('service/sysinfo/SystemProbe.cpp', 'service::SystemProbe::operatingSystem() const',
     "names the system's release files"),
    ('service/sysinfo/SystemProbe.cpp', 'service::SystemProbe::processor() const', 'names /proc/cpuinfo'),
    ('service/sysinfo/SystemProbe.cpp', 'service::SystemProbe::systemDiskSerial() const',
     'names places under /proc and /sys'),
    ('service/sysinfo/SystemProbe.cpp', 'service::SystemProbe::zfsDevices(std::string const&) const',
     'names places under /proc and /sys'),
    ('service/sysinfo/SystemProbe.cpp', 'service::readLine(std::string const&)', '/proc and /sys'),
    ('service/sysinfo/SystemProbe.cpp', 'service::SystemProbe::blockDevice(std::string const&) const', '/sys'),
    ('service/sysinfo/SystemProbe.cpp', 'service::SystemProbe::btrfsDevices(std::string const&) const', '/sys'),
    ('service/sysinfo/SystemProbe.cpp', 'service::SystemProbe::diskSerial(std::string const&, int) const',
     "/sys, and the loop device's backing file by looking only"),
    ('service/sysinfo/SystemProbe.cpp', 'service::SystemProbe::fixedDriveBytes() const', '/sys'),
    ('service/sysinfo/SystemProbe.cpp', 'service::SystemProbe::readable() const', '/proc and /sys'),
    ('service/sysinfo/SystemProbe.cpp', 'service::SystemProbe::videoController() const',
     "/sys and the system's kernel modules"),
    ('service/sysinfo/SystemProbe.cpp', 'service::pciNames(std::string const&, std::string const&, std::string const&)',
     "the system's pci.ids"),
    ('service/sysinfo/SystemProbe.cpp', 'service::readText(std::string const&)', '/proc and /sys'),
    ('service/sysinfo/SystemProbe.cpp', 'service::sortedEntries(std::string const&)', '/proc and /sys'),
    ('service/sysinfo/TraceCleaner.cpp', 'service::TraceCleaner::isOwnFolder(stat const&) const',
     "whether a folder is the service's own, by looking only"),
    ('service/sysinfo/SystemProbe.cpp', 'service::SystemProbe::firstObject(std::string const&) const',
     "its text is a WMI class's name; the places are under /sys"),
    ('service/sysinfo/TraceCleaner.cpp', 'service::TraceCleaner::isOwnFolderNamed(std::string const&) const',
     "whether the earlier folder is the service's own, by looking only"),
    ('service/web/AuthorizationManager.cpp', 'service::AuthorizationManager::load()',
     "reads and removes the service's own credentials file"),
    ('service/web/AuthorizationManager.cpp', 'service::AuthorizationManager::save()',
     "replaces the service's own credentials file"),
    ('service/web/AuthorizationManager.cpp', 'service::readPrivateFile(std::string const&, unsigned long)',
     "the service's own credentials file"),
    ('service/web/Mediator.cpp', 'service::Mediator::startServers()',
     "the bridge's certificate in the service's own certificate folder"),
    ('service/web/NotificationServerConnector.cpp', 'service::NotificationServerConnector::attempt()',
     "the CA file the service's own configuration names"),
    ('updatemodule/FileSteps.cpp',
     'updatemodule::runPatchDecodeW(updatemodule::GameFolder const&, int, int, std::basic_string<wchar_t, std::char_traits<wchar_t>, std::allocator<wchar_t> > const&, std::atomic<bool> const&, std::function<void (unsigned char const*, unsigned long)> const&, unsigned long)',
     "starts the decoder at /usr/bin/xdelta3, or at the absolute path root's own environment names "
     "(ZELVO_QIV_DECODER_PROGRAM)"),
    ('updatemodule/DecoderProcess.cpp', 'updatemodule::idsInUse(unsigned long)',
     'reads /proc, which the kernel keeps, for the ids processes hold'),
    ('updatemodule/DecoderProcess.cpp',
     'updatemodule::runDecoder(std::string const&, int, int, updatemodule::DecoderIdentity const&, std::function<bool (unsigned char const*, unsigned long)> const&, std::atomic<bool> const&)',
     'starts /usr/bin/xdelta3 by its absolute path as an identity other than root, its errors to /dev/null'),
    ('updatemodule/Updater.cpp',
     'updatemodule::updater::updater(wchar_t const*, wchar_t const*, int, wchar_t const*, char const*, int)',
     "the update module's log, in the service's own log folder"),
    ('updatemodule/UpdaterLog.cpp',
     'updatemodule::UpdaterLog::UpdaterLog(int, std::basic_string<wchar_t, std::char_traits<wchar_t>, std::allocator<wchar_t> > const&)',
     "the update module's log, in the service's own log folder"),
    ('updatemodule/library/Exports.cpp', 'updater_create',
     "the module's C entry: the service's client hands it the module's log in the service's own log folder"),
    ('updatemodule/client/ModuleBinding.cpp',
     'updateclient::ModuleBinding::isTrustedByRoot(std::string const&, std::string&)',
     "judges the update module beside the service: root's, and no other account may write its folder"),
    ('updatemodule/client/ModuleBinding.cpp', 'updateclient::ModuleBinding::load()',
     'loads the update module isTrustedByRoot judged'),
    ('updatemodule/client/Updater.cpp', 'updater::create()',
     "the module's log in the service's own log folder, its old log removed there"),
    ('updatemodule/FileSteps.cpp',
     'updatemodule::runPatchDecodeW(updatemodule::GameFolder const&, int, int, std::basic_string<wchar_t, std::char_traits<wchar_t>, std::allocator<wchar_t> > const&, std::atomic<bool> const&, std::function<void (unsigned char const*, unsigned long)> const&, unsigned long)',
     "its text names a file within the game folder the walk holds (GameFolder); the decoder's program is "
     "not the caller's"),
    ('updatemodule/client/Updater.cpp',
     'updater::readVersionList(int (*)(wchar_t const*, wchar_t const*), std::basic_string<wchar_t, std::char_traits<wchar_t>, std::allocator<wchar_t> > const&, std::map<std::string, std::string, updateclient::NoCaseLess, std::allocator<std::pair<std::string const, std::string > > >&)',
     "reads the version list from root's private temporary folder"),
)


# The excepted functions whose texts are no path their callers choose (a command line, an
# event, a URL), or whose reason holds for any path they are given (they only look, and the
# walk decides): their callers are not checked for them. Every other excepted function that
# takes a text is a path helper of its callers. (file, function as the check prints it, why).
NO_PATH_FROM_CALLERS = (
    ('launcher/Launcher.cpp', 'launcher::runLauncher(std::string const&)',
     "the launcher runs as the session user: what its command line names is that user's reach"),
    ('service/games/FolderGuards.cpp',
     'service::otherInstallationIn(service::GMG const&, setting::Settings const&, int, std::string const&)',
     "a listing only, of any folder: the walk decides"),
    ('service/games/FolderGuards.cpp', 'service::updaterWorksIn(std::string const&)',
     'a non-blocking lock probe, of any folder: the walk decides'),
    ('service/games/DiskSpace.cpp', 'Helper::GetFreeDiskSpace(std::string const&)',
     'free space of the volume of any folder, read only, measured by looking only'),
    ('service/games/GameInfoReaders.cpp',
     'data::RemoteGameInfoReader::RemoteGameInfoReader(std::string const&, std::string const&, '
     'std::function<bool ()> const&)',
     "its texts are the list's location and environment; its files are root's private cache"),
    ('service/games/ProcessLaunch.cpp',
     'Helper::LaunchProcessAsUser(Utilities::JudgedProgram const&, std::string const&, bool, std::vector<std::string, std::allocator<std::string > > const&, std::vector<std::string, std::allocator<std::string > > const&, common::network::Asker const&)',
     'the program is what the walk judged; its texts are the command line and the environment'),
    ('service/games/Shortcuts.cpp',
     'Helper::CreateShortcut(std::basic_string<wchar_t, std::char_traits<wchar_t>, std::allocator<wchar_t> > const&, std::basic_string<wchar_t, std::char_traits<wchar_t>, std::allocator<wchar_t> > const&, std::basic_string<wchar_t, std::char_traits<wchar_t>, std::allocator<wchar_t> > const&, std::basic_string<wchar_t, std::char_traits<wchar_t>, std::allocator<wchar_t> > const&, bool, Utilities::FolderUser const&)',
     "any icon's host path is only written as text into the entry"),
    ('service/sysinfo/EventStore.cpp', 'service::EventStore::appendLocked(std::string const&)',
     "its text is an event's line; the store is the service's own"),
    ('service/sysinfo/SystemProbe.cpp', 'service::SystemProbe::firstObject(std::string const&) const',
     "its text is a WMI class's name; the places are under /sys"),
    ('service/sysinfo/TraceCleaner.cpp', 'service::TraceCleaner::isOwnFolderNamed(std::string const&) const',
     'looks only, at any folder, to judge whether it is the service\'s own'),
    ('updatemodule/FileSteps.cpp',
     'updatemodule::runPatchDecodeW(updatemodule::GameFolder const&, int, int, std::basic_string<wchar_t, std::char_traits<wchar_t>, std::allocator<wchar_t> > const&, std::atomic<bool> const&, std::function<void (unsigned char const*, unsigned long)> const&, unsigned long)',
     "its text names a file within the game folder the walk holds (GameFolder); the decoder's program is "
     "not the caller's"),
    ('updatemodule/client/Updater.cpp',
     'updater::readVersionList(int (*)(wchar_t const*, wchar_t const*), std::basic_string<wchar_t, std::char_traits<wchar_t>, std::allocator<wchar_t> > const&, std::map<std::string, std::string, updateclient::NoCaseLess, std::allocator<std::pair<std::string const, std::string > > >&)',
     "its text is the list's URL; the file is root's private temporary folder"),
)


def by_name_checked(path, linked=False):
    """Whether the by-name rule reads a file of the service, the update module or the
    launcher: code that ships, or that a shipped program links."""
    return (path.startswith(BY_NAME_FOLDERS) and (ships(path) or linked)
            and not path.startswith(tuple(SESSION_USER_FOLDERS)))


def goes_by_name(name, pretty):
    return name in BY_NAME_SYMBOLS or BY_NAME_DEMANGLED.match(pretty) is not None


def _row_name(function):
    """The qualified name of a row's function, without its parameters."""
    return object_references.owner_function(function).split("(")[0] if "(" in function else function


def _excepted_in_text(path, function, exceptions):
    if function is None:
        return None
    # The whole qualified name: a function of another class or namespace with the same last
    # part is another function.
    for row in exceptions:
        if row[0] == path and _row_name(row[1]) == function:
            return row
    return None


def working_folder_faults(codes, exceptions, linked_sources=()):
    """The uses of the working folder's descriptor (AT_FDCWD, or -100) and of file system calls by
    their number in checked code, and the rows they used."""
    faults, used = [], set()
    for path, code in sorted(codes.items()):
        if not by_name_checked(path, path in linked_sources):
            continue
        uses = [(m.start(), "AT_FDCWD", "from the working folder") for m in WORKING_FOLDER.finditer(code)]
        uses += [(m.start(), m.group(0), "from the working folder") for m in BY_NAME_SYSCALL.finditer(code)]
        uses += [(m.start(), squeezed(m.group(0)).lstrip(".->"), "in a member the objects do not show")
                 for m in PATH_MEMBERS.finditer(code)]
        blocks = scopes(code) if uses else []
        for offset, what, how in sorted(uses):
            function = function_at(blocks, offset)
            row = _excepted_in_text(path, function, exceptions)
            if row:
                used.add(row[:2])
                continue
            where = f"in {function}" if function else "outside any function"
            faults.append(f"{path}:{line_of(code, offset)}: {what} {where} reaches a file by a path text {how}: "
                          f"reach it through the walk's descriptors, or give that function a row of "
                          f"BY_NAME_EXCEPTIONS with its reason")
    return faults, used


# Type information names classes, no function; a virtual table (and a table of them) points at
# every virtual function of its class: whoever refers to it (a constructor, so whoever makes
# such an object) may call each of them through it.
TYPE_DATA = ("_ZTI", "_ZTS")
VIRTUAL_TABLES = ("_ZTV", "_ZTT")
CLASS_DATA = TYPE_DATA + VIRTUAL_TABLES
# What a path text may travel in: a parameter of one of these types makes a function one that
# takes a path text.
PATH_PARAMETER = re.compile(r"std::(?:basic_)?string\b(?!_view<char16)|std::(?:basic_)?string_view"
                            r"|std::basic_string<wchar_t|(?<!unsigned )(?<!signed )\b(?:char|wchar_t)(?: const)?\*"
                            r"|Poco::Path\b|Poco::File\b|filesystem::(?:\w+::)*path\b")


def parameters(function):
    """The parameters of a function as the check prints it, split at their own commas."""
    at = function.find("(")
    if at < 0:
        return []
    found, depth, start = [], 0, at + 1
    for i in range(at, len(function)):
        ch = function[i]
        if ch in "<(":
            depth += 1
        elif ch in ">)":
            depth -= 1
            if depth == 0:
                found.append(function[start:i])
                break
        elif ch == "," and depth == 1:
            found.append(function[start:i])
            start = i + 1
    return [p.strip() for p in found if p.strip()]


def takes_path_text(function):
    """Whether a function (as the check prints it) has a parameter that can bring it a path
    text: not a callback's (std::function, a function pointer), nor an answer's (a reference to
    change)."""
    for parameter in parameters(function):
        if parameter.startswith("std::function<") or "(*)" in parameter:
            continue
        if parameter.endswith("&") and not parameter.endswith(("const&", "&&")):
            continue
        if PATH_PARAMETER.search(parameter):
            return True
    return False


def static_initialiser(name):
    return name.startswith("_GLOBAL__sub_I") or "__static_initialization_and_destruction" in name


class ByNameReach:
    """What the objects of a build reach by name: the path helpers of the tree (every function
    that reaches a by-name symbol through its direct calls, a virtual table, a std::function's
    invoker or a global its file's start-up fills, the walk's boundary excepted), and the
    refused uses in checked code. An excepted function of checked code that takes a path text
    is a path helper of its callers: its row is for its own calls only."""

    def __init__(self, objects, exceptions=None, walk=None, unix_socket_sources=()):
        self.exceptions = BY_NAME_EXCEPTIONS if exceptions is None else exceptions
        self.excepted = {(path, function) for path, function, _ in self.exceptions}
        self.callers_free = {(path, function) for path, function, _ in NO_PATH_FROM_CALLERS}
        self.unix_socket_sources = set(unix_socket_sources)
        walk = NOT_BY_NAME_HELPERS if walk is None else walk
        self.objects = [o for o in objects.values() if ships(o.source) or o.linked]
        names = set()
        for o in self.objects:
            names |= set(o.defined)
            for referring, referred in o.references.items():
                names |= referred
        self.pretty = {name: object_references.simple_name(said)
                       for name, said in object_references.demangled(names).items()}
        self.global_definitions = {}
        for o in self.objects:
            for name, is_global in o.defined.items():
                if is_global:
                    self.global_definitions.setdefault(name, []).append((o, name))
        stops = {(path, function) for path, function, _ in walk}
        # A call within one section needs no relocation: the objects that hold a path helper
        # are disassembled for those, until no new one holds one.
        disassembled = set()
        while True:
            self.helpers = self._helpers(stops)
            holding = {path for path, _ in self.helpers} - disassembled
            if not holding:
                break
            object_references.add_local_calls([objects[path] for path in sorted(holding)])
            disassembled |= holding
        self.disassembled = disassembled

    def function_of(self, name):
        return object_references.owner_function(self.pretty.get(name, name)) if name else None

    def _targets(self, o, name):
        return [(o, name)] if name in o.defined else self.global_definitions.get(name, [])

    def by_name(self, name, o=None):
        if goes_by_name(name, self.pretty.get(name, name)):
            return True
        # An address given to bind or connect in a file of local sockets is a path.
        return o is not None and o.source in self.unix_socket_sources and (
            name in SOCKET_ADDRESSING or POCO_SOCKET_ADDRESSING.match(self.pretty.get(name, name)) is not None)

    def references(self, o):
        """o's references, and for each global that o's start-up fills, the virtual tables and
        std::function invokers that start-up refers to: what the global may call."""
        found = dict(o.references)
        for referring, referred in o.references.items():
            if not referring or not static_initialiser(referring):
                continue
            callable_ = {name for name in referred
                         if name.startswith(VIRTUAL_TABLES) or "::_M_invoke(" in self.pretty.get(name, name)}
            for name in referred:
                if callable_ and name in o.defined and name not in o.functions and not name.startswith(CLASS_DATA):
                    found[name] = found.get(name, set()) | callable_
        return found

    def _joins(self, o, referring):
        """Whether a symbol of o is searched as a possible path helper: all outside the checked
        code; in it, the virtual tables and the excepted functions that take a path text."""
        if referring and referring.startswith(TYPE_DATA):
            return False
        if not by_name_checked(o.source, o.linked) or (referring and referring.startswith(VIRTUAL_TABLES)):
            return True
        function = self.function_of(referring) or ""
        return ((o.source, function) in self.excepted and takes_path_text(function)
                and (o.source, function) not in self.callers_free)

    def _helpers(self, stops):
        """{(object path, symbol): the by-name symbol it reaches} of each path helper."""
        callers, found, stopped = {}, {}, set()
        self.stopped_references = {}
        for o in self.objects:
            for referring, referred in self.references(o).items():
                if not self._joins(o, referring):
                    continue  # refused where it goes by name: no helper of others
                node = (o.path, referring)
                function = self.function_of(referring) or ""
                if (o.source, function) in stops:
                    stopped.add(node)
                    self.stopped_references[node] = (o, referred)
                    continue
                for name in referred:
                    if self.by_name(name, o):
                        found.setdefault(node, self.pretty.get(name, name))
                    else:
                        for target_object, target in self._targets(o, name):
                            callers.setdefault((target_object.path, target), []).append((node, name))
        self.stopped = stopped
        queue = list(found)
        while queue:
            node = queue.pop()
            for caller, _ in callers.get(node, ()):
                if caller not in found and caller not in stopped:
                    found[caller] = found[node]
                    queue.append(caller)
        return found

    def faults(self):
        """(faults, rows used) of the checked objects."""
        faults, used = set(), set()
        for o in self.objects:
            if not by_name_checked(o.source, o.linked):
                continue
            for referring, referred in self.references(o).items():
                if referring and (referring.startswith(CLASS_DATA) or self.by_name(referring, o)):
                    continue  # a library's own body, emitted here: its callers are refused
                function = self.function_of(referring)
                for name in sorted(referred):
                    if self.function_of(name) == function:
                        continue  # its own cold part, or itself
                    if self.by_name(name, o):
                        what = self.pretty.get(name, name)
                    elif any((t.path, s) in self.helpers for t, s in self._targets(o, name)):
                        reached = next(self.helpers[(t.path, s)] for t, s in self._targets(o, name)
                                       if (t.path, s) in self.helpers)
                        what = f"{self.function_of(name)} (which reaches {reached})"
                    else:
                        continue
                    if (o.source, function) in self.excepted:
                        used.add((o.source, function))
                        continue
                    where = f"in {function}" if function else "outside any function"
                    faults.add(f"{o.source}: {what} by a path text {where}: reach the file through the walk "
                               f"(Utilities::holdFolder, HeldFolder::program, Utilities::holdProgram, "
                               f"Utilities::openHeldFile) and its descriptors, or give that function a row of "
                               f"BY_NAME_EXCEPTIONS with its reason: (\"{o.source}\", \"{function}\", ...)")
        return sorted(faults), used

    def unused_walk_rows(self, walk=None):
        """A row of the walk's boundary whose function reaches nothing by name, the search
        going on through the rows below it, stops nothing: a fault, as an unused exception."""
        walk = NOT_BY_NAME_HELPERS if walk is None else walk
        reaching, grown = set(), True
        while grown:
            grown = False
            for node, (o, referred) in self.stopped_references.items():
                if node not in reaching and any(
                        self.by_name(name, o) or any((t.path, s) in self.helpers or (t.path, s) in reaching
                                                  for t, s in self._targets(o, name)) for name in referred):
                    reaching.add(node)
                    grown = True
        sources = {o.path: o.source for o in self.objects}
        used = {(sources[path], self.function_of(name)) for path, name in reaching}
        return [f"{path}: NOT_BY_NAME_HELPERS names {function}, which reaches no file by a path text there: "
                f"remove its row" for path, function, _ in walk if (path, function) not in used]


# --- one keeper of child processes, and system calls by number ----------------------------------

# platform::Process keeps every child: it alone waits for them and holds their pidfds, so that
# no other wait collects a child it keeps (or a pid the system gave again), and each wait has
# its deadline. platform::forkWithSignalsBlocked (under platform::startProcess) is the one
# start: its child waits until its record holds it by a pidfd. Nothing else of a shipped
# program starts, waits for or collects a process, changes how SIGCHLD is taken (which would
# let the system collect children, or run a handler that collects them), or looks one of
# those calls up by its name. The keeper's files, and why each is one:
CHILD_KEEPER = "platform/Process.cpp"
PROCESS_STARTER = "platform/ProcessStart.cpp"
KEEPER_FILES = {
    CHILD_KEEPER: ("waits", "platform::Process: it alone waits for children, collects them and holds their pidfds"),
    PROCESS_STARTER: ("starts", "platform::forkWithSignalsBlocked, under platform::startProcess: the one fork, whose "
                                "child waits until its record holds it by a pidfd"),
}
# The C library's names that its headers do not declare (popen's pclose waits too); the rest of
# its families are read from its headers (libc_families).
CHILD_WAITS = frozenset(("waitpid", "waitid", "wait4", "wait3", "wait", "__wait", "__waitpid",
                         "pidfd_open", "pidfd_send_signal", "pidfd_getfd"))
PROCESS_STARTS = frozenset(("fork", "vfork", "_Fork", "__fork", "clone", "clone3", "__clone", "__clone2",
                            "posix_spawn", "posix_spawnp", "popen", "pclose", "system", "daemon"))
# GLib's and GTK's: they start programs through g_spawn, whose child watch takes SIGCHLD and
# collects children.
GLIB_PROCESS_PREFIXES = ("g_spawn_", "g_subprocess_", "g_child_watch_", "g_app_info_launch",
                         "g_desktop_app_info_launch", "gtk_show_uri", "gdk_spawn_")
# Poco's: a start, and a wait or a signal by pid.
POCO_PROCESS_START = re.compile(r"Poco::(?:(?:Process|ProcessImpl)::launch\w*|ProcessRunner::\w+)\(")
POCO_PROCESS_WAIT = re.compile(r"Poco::(?:Process|ProcessImpl|ProcessHandle|ProcessHandleImpl)::"
                               r"(?:wait|tryWait|kill|requestTermination)\w*\(")
# What looks a function up by its name.
SYMBOL_LOOKUPS = frozenset(("dlsym", "dlvsym", "__libc_dlsym"))
POCO_SYMBOL_LOOKUP = re.compile(r"Poco::SharedLibrary(?:Impl)?::\w*[Ss]ymbol\w*\(")
# What makes or asks a pidfd that the symbols cannot tell: a system call by its number, a clone
# that hands one back, a waitid on one.
PIDFD_TEXT = re.compile(r"\b(?:(?:SYS|__NR)_pidfd_\w+|CLONE_PIDFD|P_PIDFD)\b")
# SIGCHLD's disposition, handler and flags (its old name, and its number given to a setter).
SIGCHLD_TEXT = re.compile(r"\b(?:SIGCHLD|SIGCLD|SA_NOCLDWAIT|SA_NOCLDSTOP)\b"
                          r"|\b(?:signal|sigaction|sigset|bsd_signal|sysv_signal)\s*\(\s*17\s*[,)]")
# A wait, a start or a signal handler by a system call's number, which no symbol shows.
PROCESS_SYSCALL_TEXT = re.compile(r"\b(?:SYS|__NR)_(?:wait4|waitid|waitpid|clone|clone3|fork|vfork|execve|execveat"
                                  r"|rt_sigaction|sigaction|signal|rt_sigprocmask|sigprocmask|rt_sigsuspend"
                                  r"|rt_sigtimedwait|signalfd4?|prctl|ptrace)\b")
# The same numbers as the compiler leaves them in the objects (x86-64).
PROCESS_SYSCALL_NUMBERS = {61: "wait4", 247: "waitid", 56: "clone", 435: "clone3", 57: "fork", 58: "vfork",
                           59: "execve", 322: "execveat", 13: "rt_sigaction", 434: "pidfd_open",
                           424: "pidfd_send_signal", 438: "pidfd_getfd", 14: "rt_sigprocmask", 130: "rt_sigsuspend",
                           128: "rt_sigtimedwait", 282: "signalfd", 289: "signalfd4", 157: "prctl", 101: "ptrace"}
NOT_SHIPPED_PROGRAMS = ("demo/",)
KEEPER_ADVICE = ("use platform::startProcess (or platform::forkWithSignalsBlocked) and platform::Process "
                 "(wait, kill, end)")

# libc's families as its headers group them: (header, the keeper's part, which of its functions
# by name; None: all). A header's bits/ headers are its own. "handles": SIGCHLD's disposition, a
# mask or a wait that may hold it, a child reaper or a tracer; both keeper files may, and the
# functions SIGNAL_EXCEPTIONS names with why.
FAMILY_HEADERS = (
    ("unistd.h", "starts", re.compile(r"(?i)^_?v?fork$").search),
    ("sched.h", "starts", re.compile(r"^clone").search),
    ("spawn.h", "starts", None),
    ("pty.h", "starts", None),
    ("utmp.h", "starts", re.compile(r"^login_tty$").search),
    ("sys/wait.h", "waits", None),
    ("sys/pidfd.h", "waits", None),
    ("signal.h", "handles", lambda name: name not in SIGNAL_HARMLESS),
    ("sys/signalfd.h", "handles", None),
    ("sys/prctl.h", "handles", None),
    ("sys/ptrace.h", "handles", None),
)
# What <signal.h> declares that neither sets how a signal is taken nor blocks or waits for one:
# building and reading sets, sending, printing, the handlers' stack.
SIGNAL_HARMLESS = frozenset((
    "sigemptyset", "sigfillset", "sigaddset", "sigdelset", "sigismember", "sigisemptyset", "sigandset", "sigorset",
    "sigpending", "siggetmask", "kill", "killpg", "raise", "gsignal", "sigqueue", "pthread_kill", "pthread_sigqueue",
    "tgkill", "psignal", "psiginfo", "sigreturn", "sigaltstack", "sigstack", "__libc_current_sigrtmin",
    "__libc_current_sigrtmax"))
HEADER_FOLDERS = ("/usr/include/x86_64-linux-gnu", "/usr/include")
# A value of the first argument refused even in a function SIGNAL_EXCEPTIONS names: (header,
# macro) of SIGCHLD for what takes a signal first, of PR_SET_CHILD_SUBREAPER for prctl.
SIGCHLD_MACRO = ("signal.h", "SIGCHLD")
SUBREAPER_MACRO = ("sys/prctl.h", "PR_SET_CHILD_SUBREAPER")
DECLARATION = re.compile(r"\bextern\s+[^;{}()#]*?\b(\w+)\s*\(([^;{}]*?)\)\s*(?:__\w+\s*(?:\([^;{}]*?\))?\s*)*;")
REDIRECT = re.compile(r"^__REDIRECT\w*$")
ASM_NAME = re.compile(r'__asm__\s*\(\s*"(\w+)"')
BITS_INCLUDE = re.compile(r'^[ \t]*#[ \t]*include[ \t]*<((?:bits|linux|asm|asm-generic)/[^>]+)>', re.M)


def header_file(header):
    return next((os.path.join(folder, header) for folder in HEADER_FOLDERS
                 if os.path.exists(os.path.join(folder, header))), None)


def header_texts(header):
    """The text of a header and of the bits/ (linux/, asm/) headers it includes, each once,
    comments blanked."""
    texts, queue, seen = [], [header], set()
    while queue:
        name = queue.pop()
        path = header_file(name)
        if name in seen or path is None:
            continue
        seen.add(name)
        text = re.sub(r"/\*.*?\*/", " ", read(path), flags=re.S)
        texts.append(text)
        queue += BITS_INCLUDE.findall(text)
    return texts


def declared_functions(header):
    """[(name, its parameters)] of each function a header declares, by its name and by the name
    its __REDIRECT or __asm__ gives."""
    found = []
    for text in header_texts(header):
        for match in DECLARATION.finditer(re.sub(r"\\\n", " ", text)):
            name, parameters = match.group(1), match.group(2)
            names = [name]
            if REDIRECT.match(name):
                # __REDIRECT (name, (parameters), its symbol's name)
                redirect = re.match(r"\s*(\w+)\s*,\s*\((.*)\)\s*,\s*(\w+)\s*$", parameters, re.S)
                if not redirect:
                    continue
                names, parameters = [redirect.group(1), redirect.group(3)], redirect.group(2)
            names += ASM_NAME.findall(match.group(0))
            found += [(each, parameters) for each in names]
    return found


@functools.lru_cache(maxsize=None)
def libc_families():
    """({name: "starts", "waits" or "handles"} of libc's process, wait, signal and reaper
    functions, read from its headers; the names of those that take a signal first)."""
    families, signal_first = {}, set()
    for header, part, which in FAMILY_HEADERS:
        if header_file(header) is None:
            raise SystemExit(f"rules check: {header} is not in {' or '.join(HEADER_FOLDERS)}: libc's process and "
                             f"signal families are read from its headers: install libc's development files")
        for name, parameters in declared_functions(header):
            if which is None or which(name):
                families[name] = part
                if re.match(r"\s*int\s+__sig(?:no)?\b", parameters):
                    signal_first.add(name)
    for name in CHILD_WAITS:
        families.setdefault(name, "waits")
    for name in PROCESS_STARTS:
        families.setdefault(name, "starts")
    return families, frozenset(signal_first)


@functools.lru_cache(maxsize=None)
def header_constant(header, macro):
    """The number a header (or its bits/ headers) defines a macro as."""
    for text in header_texts(header):
        found = re.search(rf"^[ \t]*#[ \t]*define[ \t]+{macro}[ \t]+(\w+)", text, re.M)
        if found:
            return int(found.group(1), 0)
    raise SystemExit(f"rules check: {header} defines no {macro}")


@functools.lru_cache(maxsize=None)
def libc_part(name):
    """The family of a C library symbol, by any of its names (fork, __fork, __libc_fork,
    __xpg_sigpause, __wait4_time64): "starts", "waits", "handles" or None."""
    families, _ = libc_families()
    name = name.split("@")[0]
    if name in families:
        return families[name]
    bare = re.sub(r"^_*(?:libc_|xpg_)?", "", name)
    for candidate in (bare, re.sub(r"(?:_time)?64$", "", bare)):
        part = _bare_families().get(candidate)
        if part:
            return part
    return None


@functools.lru_cache(maxsize=None)
def _bare_families():
    families, _ = libc_families()
    return {re.sub(r"^_*", "", name): part for name, part in families.items()}


@functools.lru_cache(maxsize=None)
def takes_signal_first(name):
    _, signal_first = libc_families()
    name = re.sub(r"^_*(?:libc_|xpg_)?", "", name.split("@")[0])
    return name in {re.sub(r"^_*", "", first) for first in signal_first}


def keeper_checked(path, linked=False):
    """Whether the keeper's rule reads a file: code that ships, or that a shipped program
    links (the keeper's own files too: each for what is not its part)."""
    return linked or (ships(path) and not path.startswith(NOT_SHIPPED_PROGRAMS))


def child_text_faults(codes, linked_sources=()):
    """What the symbols cannot tell, from the text of checked code: pidfds outside the keeper,
    SIGCHLD's handling, and process system calls by their number, even in a function that
    SYSCALL_EXCEPTIONS names for other system calls."""
    faults = []
    for path, code in sorted(codes.items()):
        if not keeper_checked(path, path in linked_sources):
            continue
        if path != CHILD_KEEPER:
            faults += [f"{path}:{line_of(code, m.start())}: {m.group(0)} outside {CHILD_KEEPER}: only "
                       f"platform::Process waits for children and holds their pidfds"
                       for m in PIDFD_TEXT.finditer(code)]
        if path in KEEPER_FILES:
            continue
        faults += [f"{path}:{line_of(code, m.start())}: {sigchld_spelling(m.group(0))} outside the keeper: "
                   f"SIGCHLD's handling is the keeper's (a child collected by the system or a handler is lost to "
                   f"its record): leave it as it is" for m in SIGCHLD_TEXT.finditer(code)]
        faults += [f"{path}:{line_of(code, m.start())}: {m.group(0)} outside the keeper: a process system call by "
                   f"its number: {KEEPER_ADVICE}" for m in PROCESS_SYSCALL_TEXT.finditer(code)]
    return faults


def sigchld_spelling(found):
    """How a fault names a SIGCHLD spelling: the name, or the setter with the number."""
    found = squeezed(found)
    return found.rstrip(",)") + ")" if "(" in found else found


def process_call(name, pretty):
    """What a referred symbol does to processes: "waits" (for them, or signals them by pid),
    "starts", "handles" (SIGCHLD's disposition, a mask or a wait of signals, a reaper, a
    tracer), or None."""
    if POCO_PROCESS_WAIT.match(pretty):
        return "waits"
    if name.startswith(GLIB_PROCESS_PREFIXES) or POCO_PROCESS_START.match(pretty):
        return "starts"
    return None if name.startswith("_Z") else libc_part(name)


def keeper_of(what):
    return next(path for path, (part, _) in KEEPER_FILES.items() if part == what)


def is_symbol_lookup(name, pretty):
    return name in SYMBOL_LOOKUPS or POCO_SYMBOL_LOOKUP.match(pretty) is not None


# A system call by its number is one the other rules cannot read (a file reached by name, a
# child waited for, an identity changed): each is named here, one function at a time, with why.
RAW_IDENTITY = ("a child between fork and exec sets its groups and ids: glibc's wrappers would try to "
                "reach the parent's other threads")
THREAD_IDENTITY = ("setfsuid, setfsgid and setgroups of the calling thread alone: glibc's setgroups changes "
                   "every thread, and its fs calls answer nothing to check")
SYSCALL_EXCEPTIONS = (
    ("platform/CrashHandler.cpp", "platform::writeDump(int, siginfo_t const*, void*)",
     "gettid in the crash handler, where only async-signal-safe calls may run"),
    ("platform/Process.cpp", "platform::Process::ofChild(int, unsigned int)",
     "pidfd_open: the keeper's own descriptor of its child"),
    ("platform/Process.cpp", "platform::Process::kill(int)",
     "pidfd_send_signal: the keeper signals its child by its descriptor, never a pid given again"),
    ("platform/ProcessStart.cpp", "platform::startProcess(platform::ProcessStartOptions const&)", RAW_IDENTITY),
    ("platform/UserFsIdentity.cpp", "platform::UserFsIdentity::enter(platform::SessionUser const&, unsigned int)",
     THREAD_IDENTITY),
    ("platform/UserFsIdentity.cpp", "platform::UserFsIdentity::restore()", THREAD_IDENTITY),
    ("updatemodule/DecoderProcess.cpp",
     "updatemodule::runDecoder(std::string const&, int, int, updatemodule::DecoderIdentity const&, std::function<bool (unsigned char const*, unsigned long)> const&, std::atomic<bool> const&)",
     RAW_IDENTITY),
)


def keeper_objects(reach):
    """The objects the keeper's rule reads: those of shipped code outside the keeper's files."""
    return [o for o in reach.objects if keeper_checked(o.source, o.linked) and o.source not in KEEPER_FILES]


# A disposition, mask or wait of signals, a reaper or a tracer outside the keeper's files is
# named here, one function at a time, with why: each may take SIGCHLD or a child from the
# keeper. A row holds for other signals only: SIGCHLD given to it as a constant is refused.
STOP_SIGNALS = "the stop signals (SIGINT, SIGTERM, SIGHUP), which platform::StopSignalWatcher takes by sigwait"
BROKEN_PIPE = "SIGPIPE blocked on the thread that writes to a socket or a pipe: a closed peer is a write's error"
SIGNAL_EXCEPTIONS = (
    ("common/network/WSClientImpl.cpp", "common::network::WSClientImpl::drive()", BROKEN_PIPE),
    ("platform/CrashHandler.cpp", "platform::installCrashHandler(std::string const&, std::string const&)",
     "the crash handler of the fatal signals (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT)"),
    ("platform/CrashHandler.cpp", "platform::onFatalSignal(int, siginfo_t*, void*)",
     "a fatal signal's default action put back, that the process ends by it once its dump is written"),
    ("platform/GuardedCopy.cpp", "platform::guardedCopy(void*, void const*, unsigned long)",
     "SIGBUS's handler, which turns a mapped view's in-page error into the copy's error"),
    ("platform/GuardedCopy.cpp", "platform::onBusError(int, siginfo_t*, void*)",
     "SIGBUS's default action put back for a fault outside a guarded copy"),
    ("platform/StopSignals.cpp", "platform::blockStopSignals(std::vector<int, std::allocator<int> > const&)",
     STOP_SIGNALS),
    ("platform/StopSignals.cpp", "platform::StopSignalWatcher::watch()", STOP_SIGNALS),
    ("service/games/PreLaunchRequest.cpp", "service::PreLaunchRequest::Exchange::run()", BROKEN_PIPE),
    ("service/web/WSRequestHandler.cpp",
     "service::WSRequestHandler::handleRequest(Poco::Net::HTTPServerRequest&, Poco::Net::HTTPServerResponse&)",
     BROKEN_PIPE),
    ("updater/distribution/DeltaDecoder.cpp",
     "Patcher::decodeXD3(std::string const&, std::string const&, std::string const&, std::string const&, "
     "InterruptionToken const*)",
     "prctl(PR_SET_PDEATHSIG) in the decoder's child, between the keeper's fork and exec: it dies with the updater"),
    ("updater/program/AdapterChannel.cpp", "Patcher::AdapterChannel::pumpLoop()", BROKEN_PIPE),
    ("updater/program/ConsoleControl.cpp", "Patcher::ConsoleControl::ConsoleControl()",
     "SIGPIPE ignored: the updater's writes to a closed console or adapter are errors"),
    ("updater/program/ConsoleControl.cpp", "Patcher::ConsoleControl::onSignal(int)",
     "a console signal (SIGINT, SIGQUIT, SIGHUP) no handler took: its default action, on this thread"),
)
# Libraries whose code, emitted in the tree's objects, blocks signals: (how their functions'
# names start, why). A mask only: they neither take nor wait for a signal.
LIBRARY_SIGNAL_MASKS = (
    ("boost::asio::", "Asio's scheduler blocks every signal while it starts its thread, so that the thread "
                      "takes none, and puts the calling thread's mask back"),
)
SIGNAL_MASKS = frozenset(("pthread_sigmask", "sigprocmask"))


def raw_call_faults(reach, syscall_exceptions=None, signal_exceptions=None):
    """Starts of, waits for and signals by pid to processes outside the keeper, the handling of
    signals outside the keeper and the functions SIGNAL_EXCEPTIONS names, lookups of those by
    their names, process system calls by their number anywhere outside the keeper, and system
    calls by their number outside the named functions, in every object that a shipped program
    links."""
    rows = SYSCALL_EXCEPTIONS if syscall_exceptions is None else syscall_exceptions
    signal_rows = SIGNAL_EXCEPTIONS if signal_exceptions is None else signal_exceptions
    excepted = {(path, function) for path, function, _ in rows}
    handling = {(path, function) for path, function, _ in signal_rows}
    faults, used, handled = set(), set(), set()
    checked = keeper_objects(reach)
    for o in reach.objects:
        if o.source.startswith(NOT_SHIPPED_PROGRAMS) and not o.linked:
            continue
        keeps = keeper_checked(o.source, o.linked) and KEEPER_FILES.get(o.source, (None,))[0]
        for referring, referred in o.references.items():
            function = reach.function_of(referring)
            where = f"in {function}" if function else "outside any function"
            if keeps is not False:
                for name in sorted(referred):
                    what = process_call(name, reach.pretty.get(name, name))
                    if what is None or what == keeps or (what == "handles" and keeps):
                        continue
                    if what != "handles":
                        faults.add(f"{o.source}: {reach.pretty.get(name, name)} {where}: only {keeper_of(what)} "
                                   f"{'waits for' if what == 'waits' else 'starts'} processes: {KEEPER_ADVICE}")
                    elif (o.source, function) in handling:
                        handled.add((o.source, function))
                    elif name in SIGNAL_MASKS and library_mask(function):
                        handled.add(library_mask(function))
                    else:
                        faults.add(f"{o.source}: {reach.pretty.get(name, name)} {where}: how signals are taken, "
                                   f"blocked or waited for, a reaper and a tracer are the keeper's (SIGCHLD taken "
                                   f"elsewhere loses a child to its record): leave them to platform::startProcess "
                                   f"and platform::StopSignalWatcher, or give that function a row of "
                                   f"SIGNAL_EXCEPTIONS with its reason: (\"{o.source}\", \"{function}\", ...)")
            if "syscall" in referred:
                if (o.source, function) in excepted:
                    used.add((o.source, function))
                else:
                    faults.add(f"{o.source}: syscall {where}: a system call by its number, which the rules cannot "
                               f"read: call its wrapper, or give that function a row of SYSCALL_EXCEPTIONS with its "
                               f"reason: (\"{o.source}\", \"{function}\", ...)")
    faults |= (process_syscall_faults(reach, checked) | lookup_faults(reach, checked)
               | child_argument_faults(reach, checked))
    faults = sorted(faults)
    faults += [f"{path}: SYSCALL_EXCEPTIONS names {function}, which makes no system call by its number there: "
               f"remove its row" for path, function, _ in rows if (path, function) not in used]
    faults += [f"{path}: SIGNAL_EXCEPTIONS names {function}, which takes, blocks or waits for no signal there: "
               f"remove its row" for path, function, _ in signal_rows if (path, function) not in handled]
    faults += [f"LIBRARY_SIGNAL_MASKS names {prefix}, whose code blocks no signal in any object: remove its row"
               for prefix, _ in LIBRARY_SIGNAL_MASKS if (None, prefix) not in handled]
    return faults


# --- name lookups ---------------------------------------------------------------------------------

# A host name's lookup waits on a resolver that may never answer: only the helper that a caller
# can give up looks names up (common::lookUpName, on the C library's own threads), and the update
# module, a library loaded beside programs of other trees, through it alone. Every other lookup in
# a shipped program, the C library's, Poco's or Asio's (whose resolvers end in the C library's),
# is refused.
NAME_LOOKUP_HELPERS = ("common/NameLookup.cpp",)
NAME_LOOKUP_SYMBOLS = frozenset((
    "getaddrinfo", "getaddrinfo_a", "gethostbyname", "gethostbyname2", "gethostbyname_r", "gethostbyname2_r",
    "gethostbyaddr", "gethostbyaddr_r", "gethostent", "gethostent_r", "getnameinfo", "getipnodebyname",
    "getipnodebyaddr", "res_query", "res_search", "res_querydomain", "res_send", "res_nquery", "res_nsearch",
    "res_nquerydomain", "res_nsend", "__res_query", "__res_search", "__res_querydomain", "__res_send",
    "__res_nquery", "__res_nsearch", "__res_nquerydomain", "__res_nsend"))
NAME_LOOKUP_DEMANGLED = re.compile(
    r"Poco::Net::(?:DNS|HostEntry)::|Poco::Net::SocketAddress(?:Impl)?::SocketAddress\((?:[^()]*, )?std::string const&"
    r"|boost::asio::(?:ip::basic_resolver<|detail::resolver_service|detail::socket_ops::(?:background_)?getaddrinfo)")
NAME_LOOKUP_ADVICE = "look names up through common::lookUpName, which the caller's stop gives up"


def is_name_lookup(name, pretty):
    return name.split("@")[0] in NAME_LOOKUP_SYMBOLS or bool(NAME_LOOKUP_DEMANGLED.match(pretty))


def name_lookup_faults(reach, helpers=NAME_LOOKUP_HELPERS):
    """Every reference to a name lookup from an object a shipped program links, outside the
    helper."""
    faults = set()
    for o in reach.objects:
        if not o.linked or o.source in helpers:
            continue
        for referring, referred in o.references.items():
            for name in referred:
                pretty = reach.pretty.get(name, name)
                if is_name_lookup(name, pretty):
                    function = reach.function_of(referring)
                    where = f"in {function}" if function else "outside any function"
                    faults.add(f"{o.source}: {pretty} {where}: a name lookup a caller cannot give up: "
                               f"{NAME_LOOKUP_ADVICE}")
    return sorted(faults)


# --- who is at the seat ---------------------------------------------------------------------------

# An act is its asker's to its last effect: what it does for a user (folders and files of the user,
# programs started, settings) names the user it was asked for, fixed when it was asked, never who
# is at the seat now. Who is at the seat is read only by the judge of who may connect; every other
# reference in what a shipped program links is refused, but in the functions SEAT_EXCEPTIONS names
# with why and in the readers' own bodies. (The readers, as the objects name them.)
SEAT_READERS = frozenset((
    "platform::activeSessionUser()", "platform::activeSessionUser(unsigned int&)", "platform::activeSessionUid()",
    "platform::activeLoginSession()", "platform::consoleLoginSession()", "Helper::GetActiveUserToken()",
    "Helper::GetActiveUserSessionId()"))
SEAT_JUDGE = "the judge of who may connect"
SEAT_EXCEPTIONS = (
    ("common/network/LinkUsers.cpp", "common::network::isActiveSessionUser(unsigned int)",
     f"{SEAT_JUDGE}: whether a user is the seat's, for the doors and the standing's generations"),
    ("common/network/LinkUsers.cpp", "common::network::servedSessionUser()",
     f"{SEAT_JUDGE}'s word before it has published one (no link serves: tools, tests): its own look"),
    ("service/host/CommunicatorZelvo.cpp", "service::CommunicatorZelvo::start()",
     f"{SEAT_JUDGE}: the session user it serves from its start"),
    ("service/host/CommunicatorZelvo.cpp", "service::CommunicatorZelvo::checkSessionUser(bool)",
     f"{SEAT_JUDGE}: its look at each change of logind's state and every 250 ms"),
    ("service/host/CommunicatorZelvo.cpp", "service::CommunicatorZelvo::noteWhoTheWatchSawLeave()",
     f"{SEAT_JUDGE}: who the watch saw leave, noted at the change"),
    ("platform/SpecialFolders.cpp", "platform::folderPath(int, unsigned int, std::string&)",
     "getFolderPath's all-users desktop, for the programs that act for whoever is at the seat (the tray, the "
     "tools); an act names its user's desktop through getDesktopPathOf"),
    ("tools/certtool/main.cpp", "main",
     "the certificate tool, run as root by the installer for the session user: it has no asker"),
)
SEAT_ADVICE = ("take the user of the act (common::network::actingUser of its asker) and hand it on; only the "
               "judge of who may connect reads who is at the seat")


def seat_faults(reach, exceptions=None):
    """Every reference to a reader of who is at the seat from an object a shipped program links,
    outside the readers' own bodies and the functions SEAT_EXCEPTIONS names; and each row whose
    function reads no seat."""
    rows = SEAT_EXCEPTIONS if exceptions is None else exceptions
    excepted = {(path, function) for path, function, _ in rows}
    faults, used = set(), set()
    for o in reach.objects:
        if not o.linked:
            continue
        for referring, referred in o.references.items():
            function = reach.function_of(referring)
            if function in SEAT_READERS:
                continue  # a reader's own body
            for name in referred:
                pretty = reach.pretty.get(name, name)
                if pretty not in SEAT_READERS:
                    continue
                if (o.source, function) in excepted:
                    used.add((o.source, function))
                    continue
                where = f"in {function}" if function else "outside any function"
                faults.add(f"{o.source}: {pretty} {where} asks who is at the seat: {SEAT_ADVICE}, or give that "
                           f"function a row of SEAT_EXCEPTIONS with its reason: (\"{o.source}\", \"{function}\", ...)")
    return sorted(faults) + [f"{path}: SEAT_EXCEPTIONS names {function}, which asks no one at the seat there: "
                             f"remove its row" for path, function, _ in rows if (path, function) not in used]


def library_mask(function):
    """(None, the row) of LIBRARY_SIGNAL_MASKS that a function's name (after its return type,
    if any) starts with, or None."""
    return next(((None, prefix) for prefix, _ in LIBRARY_SIGNAL_MASKS
                 if function and re.match(rf"(?:[^\s(]+\s+)?{re.escape(prefix)}", function)), None)


def process_syscall_faults(reach, checked):
    """The system calls of the checked objects whose number is a process's start, wait or
    signal handling, SYSCALL_EXCEPTIONS notwithstanding."""
    faults = set()
    for o in checked:
        if not any("syscall" in referred for referred in o.references.values()):
            continue
        for referring, number in o.syscall_numbers():
            function = reach.function_of(referring)
            if number is None:
                faults.add(f"{o.source}: syscall in {function} with a number the rules cannot read: it may be a "
                           f"process's start or wait: give it as a constant")
            elif number in PROCESS_SYSCALL_NUMBERS:
                faults.add(f"{o.source}: syscall {number} ({PROCESS_SYSCALL_NUMBERS[number]}) in {function}: only "
                           f"the keeper starts and waits for processes: {KEEPER_ADVICE}")
    return faults


def child_argument_faults(reach, checked):
    """SIGCHLD handed as a constant to what sets how a signal is taken, and a child reaper asked
    of prctl, in the checked objects, read from their code: SIGNAL_EXCEPTIONS notwithstanding."""
    refused = {"signal": header_constant(*SIGCHLD_MACRO), "prctl": header_constant(*SUBREAPER_MACRO)}
    faults = set()
    for o in checked:
        callees = {name for referred in o.references.values() for name in referred
                   if takes_signal_first(name) or re.sub(r"^_+", "", name.split("@")[0]) == "prctl"}
        if not callees:
            continue
        for referring, callee, value in o.first_arguments(callees):
            kind = "signal" if takes_signal_first(callee) else "prctl"
            if value == refused[kind]:
                what = "SIGCHLD" if kind == "signal" else "a child reaper (PR_SET_CHILD_SUBREAPER)"
                faults.add(f"{o.source}: {callee} of {what}, {value}, in {reach.function_of(referring)}: SIGCHLD's "
                           f"handling and the reaping of children are the keeper's: {KEEPER_ADVICE}")
    return faults


# Code of the libraries that the compiler emits in the tree's objects (inline functions and
# templates): what texts it holds are the library's own.
LIBRARY_CODE = re.compile(r"(?:[^\s(]+\s+)?(?:std|boost|Poco|__gnu_cxx|__cxxabiv1)::")


def lookup_faults(reach, checked):
    """A process call (or a signal's handling) looked up by its name: a text of one of those
    names in a checked object from which a lookup (dlsym and the like) is reached through calls,
    however many helpers deep: held by a function that reaches it or a datum that one refers
    to, by any other code or datum of the tree there, or by nothing the object names."""
    reaching = lookup_reachers(reach)
    named = set()
    for o in checked:
        holders = {holder for path, holder in reaching if path == o.path}
        if not holders:
            continue
        near = holders | {name for holder in holders for name in o.references.get(holder, ()) if name in o.defined}
        held = [(holder, text) for holder, texts in o.strings.items() for text in texts]
        placed = {text for holder, text in held if holder is not None}
        held += [(datum, text) for datum, text in o.data_texts if datum is not None or text not in placed]
        for holder, text in held:
            if (text.startswith("_Z") or process_call(text, text)) and (
                    holder is None or holder in near or not LIBRARY_CODE.match(reach.function_of(holder))):
                named.add((o, holder, text))
    said = object_references.demangled({text for _, _, text in named if text.startswith("_Z")})
    faults = set()
    for o, holder, text in named:
        pretty = object_references.simple_name(said.get(text, text))
        if process_call(text.split("@")[0], pretty):
            where = f"in {reach.function_of(holder)}" if holder else "outside any function"
            faults.add(f"{o.source}: a lookup of {pretty} by its name {where}: only the keeper starts and waits for "
                       f"processes and handles their signals: {KEEPER_ADVICE}")
    return faults


def lookup_reachers(reach):
    """{(object path, symbol)} of every function (or datum) from which a lookup by name is
    reached through references: calls, addresses, virtual tables. A call within one section
    needs no relocation: the objects that hold one are disassembled for those, until no new
    one does."""
    callers, lookers = {}, set()

    def add_edges(o):
        for referring, referred in o.references.items():
            if referring is None:
                continue
            for name in referred:
                if is_symbol_lookup(name, reach.pretty.get(name, name)):
                    lookers.add((o.path, referring))
                for target, symbol in reach._targets(o, name):
                    callers.setdefault((target.path, symbol), set()).add((o.path, referring))

    for o in reach.objects:
        add_edges(o)
    by_path = {o.path: o for o in reach.objects}
    while True:
        found, queue = set(lookers), list(lookers)
        while queue:
            for caller in callers.get(queue.pop(), ()):
                if caller not in found:
                    found.add(caller)
                    queue.append(caller)
        holding = [by_path[path] for path in sorted({path for path, _ in found}) if path not in reach.disassembled]
        if not holding:
            return found
        object_references.add_local_calls(holding)
        reach.disassembled |= {o.path for o in holding}
        for o in holding:
            add_edges(o)


def shipped_program_names(root):
    """The file names of the programs and libraries the "Programs and their threads" table of
    docs/architecture.md names."""
    doc = read(os.path.join(root, "docs", "architecture.md"))
    start = doc.find("\n## Programs and their threads")
    if start < 0:
        raise SystemExit("rules check: docs/architecture.md has no \"## Programs and their threads\" section")
    section = doc[start + 1:]
    end = section.find("\n## ", 1)
    rows = [r for r in (section[:end] if end >= 0 else section).splitlines() if r.startswith("|")]
    return {r.strip("|").split("|")[0].strip().strip("`") for r in rows[2:]}


def read_build(build, jobs=2, root=None):
    """{object path: ObjectFile} of every object the build compiled, each marked linked when a
    shipped program or library links it (what the build installs, and the programs that
    docs/architecture.md names), and faults for objects of code that ships that it has not
    made."""
    root = root or os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
    linked = set().union(*object_references.shipped_links(build, shipped_program_names(root)).values())
    objects, missing = [], []
    for source, output in object_references.build_objects(build):
        if os.path.exists(output):
            objects.append((source, output))
        elif by_name_checked(source) or os.path.normpath(output) in linked:
            missing.append(f"{source}: the build has no object for it ({output}): build first")
    read = object_references.read_objects(objects, jobs)
    for o in read.values():
        o.linked = os.path.normpath(o.path) in linked
    return read, missing


def unix_socket_sources(codes):
    return {path for path, code in codes.items() if UNIX_SOCKET_TEXT.search(code)}


def by_name_faults(codes, build, exceptions=None, root=None):
    exceptions = BY_NAME_EXCEPTIONS if exceptions is None else exceptions
    if build is None:
        faults, used = working_folder_faults(codes, exceptions)
        return faults + child_text_faults(codes)
    objects, missing = read_build(build, root=root)
    # What a shipped program links is read as code that ships, wherever it lies.
    linked_sources = {o.source for o in objects.values() if o.linked}
    faults, used = working_folder_faults(codes, exceptions, linked_sources)
    faults += child_text_faults(codes, linked_sources)
    reach = ByNameReach(objects, exceptions, unix_socket_sources=unix_socket_sources(codes))
    found, used_by_objects = reach.faults()
    faults += (missing + found + reach.unused_walk_rows() + raw_call_faults(reach) + name_lookup_faults(reach)
               + seat_faults(reach))
    used |= used_by_objects
    for path, function, _ in exceptions:
        if (path, function) not in used:
            faults.append(f"{path}: BY_NAME_EXCEPTIONS names {function}, which goes by no path text there: "
                          f"remove its row")
    excepted = {(path, function) for path, function, _ in exceptions}
    for path, function, _ in NO_PATH_FROM_CALLERS:
        if (path, function) not in excepted or not takes_path_text(function):
            faults.append(f"{path}: NO_PATH_FROM_CALLERS names {function}, which is no excepted function that "
                          f"takes a text: remove its row")
    return faults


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
                words = [w for w in words if w != "final"]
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
                # A function's whole qualified name, as a row names it: its namespaces, and its
                # classes where it is defined inside them.
                owners = [n for k, n, _ in stack if k in ("namespace", "class", "struct", "union") and n]
                if "::" in name:
                    owners = [n for k, n, _ in stack if k == "namespace" and n]
                if kind == "function" and owners:
                    name = "::".join(owners + [name])
                blocks.append((start, at, kind, name))
            if kind != "initializer":
                boundary = at + 1
    return blocks


def function_at(blocks, offset):
    """The name of the function whose head or body holds offset, or None."""
    return next((name for start, end, kind, name in blocks if kind == "function" and start < offset < end), None)




def main():
    parser = argparse.ArgumentParser(description="Checks the tree's layering and one-way rules.")
    parser.add_argument("--root", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
    parser.add_argument("--build", help="a build folder of the tree: its objects are read for the by-name rule")
    arguments = parser.parse_args()
    root = os.path.abspath(arguments.root)
    build = arguments.build and os.path.abspath(arguments.build)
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
              + thread_faults(root, codes, spellings) + by_name_faults(codes, build, root=root)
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
