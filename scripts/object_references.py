"""Reads what the compiler made: which function of which object refers to which symbol.

Each object file of a build (ELF, x86-64) is read for its symbols and the relocations of its
code and data sections: a relocation inside a function (or a data object) is a reference from
it, to a named symbol or to a place of a section (a local function, its cold part). A call
from a function to a local one in the same section needs no relocation; `objdump -d` names
those, and it runs only where they matter (`add_local_calls`). Names are demangled in one
c++filt run and simplified (`simple_name`), as the rules check prints them and its rows name
them.

scripts/check-rules.py uses it for the by-name rule.
"""

import json
import os
import re
import shlex
import struct
import subprocess
from concurrent.futures import ThreadPoolExecutor

SHT_SYMTAB, SHT_RELA, SHT_NOBITS = 2, 4, 8
SHF_WRITE, SHF_ALLOC, SHF_EXECINSTR, SHF_STRINGS = 0x1, 0x2, 0x4, 0x20
STT_OBJECT, STT_FUNC, STT_SECTION = 1, 2, 3
STB_LOCAL = 0
# x86-64 relocations relative to the place: their addend counts from the end of the field.
PC_RELATIVE = {2, 4, 9, 41, 42}
# Sections whose relocations are no reference of the code: unwinding, exception tables, the
# start-up list, debug information (not allocated, so not read at all).
SKIPPED_SECTIONS = (".eh_frame", ".gcc_except_table", ".init_array", ".fini_array", ".note")


class ObjectFile:
    """The functions and data objects one object defines, and what each refers to."""

    def __init__(self, path, source):
        self.path = path
        self.source = source
        self.defined = {}      # name -> whether it is global (or weak)
        self.functions = set()  # names of the defined functions
        self.references = {}   # name of the referring symbol, or None for none -> set of names
        self.strings = {}      # name of the referring symbol, or None -> set of name-like texts it refers to
        self.executable = set()  # indexes of code sections, for add_local_calls
        self.aliases = []
        self.linked = False    # whether a program or library the build ships links it (read_build)
        self.data_texts = []   # (the datum that holds it, or None; text) of each name-like text of its data
        self._read()

    def _read(self):
        with open(self.path, "rb") as f:
            data = f.read()
        if data[:4] != b"\x7fELF" or data[4] != 2:
            raise ValueError(f"{self.path}: not a 64-bit ELF object")
        shoff, = struct.unpack_from("<Q", data, 0x28)
        shentsize, shnum, shstrndx = struct.unpack_from("<HHH", data, 0x3A)
        sections = [struct.unpack_from("<IIQQQQIIQQ", data, shoff + i * shentsize) for i in range(shnum)]
        names_at = sections[shstrndx][4]

        def section_name(index):
            start = names_at + sections[index][0]
            return data[start:data.index(b"\0", start)].decode()

        symtab = next((i for i, s in enumerate(sections) if s[1] == SHT_SYMTAB), None)
        if symtab is None:
            return
        _, _, _, _, sym_offset, sym_size, strtab, _, _, _ = sections[symtab]
        strings = sections[strtab][4]
        symbols = []
        # Per section: sorted (start, end, name) of what is defined there.
        placed = {}
        for name_at, info, _, shndx, value, size in struct.iter_unpack("<IBBHQQ", data[sym_offset:sym_offset + sym_size]):
            kind, binding = info & 0xF, info >> 4
            start = strings + name_at
            name = data[start:data.index(b"\0", start)].decode(errors="replace")
            symbols.append((name, kind, shndx, value))
            if kind in (STT_FUNC, STT_OBJECT) and name and 0 < shndx < 0xFF00:
                self.defined[name] = self.defined.get(name, False) or binding != STB_LOCAL
                if kind == STT_FUNC:
                    self.functions.add(name)
                placed.setdefault(shndx, []).append((value, value + size, name))
        # Read-only data objects that hold one name-like text (a char array of a name).
        texts = {}
        for shndx, spans in placed.items():
            _, kind, flags, _, offset, size, *_rest = sections[shndx]
            if kind == SHT_NOBITS or flags & (SHF_WRITE | SHF_EXECINSTR):
                continue
            for start, end, name in spans:
                if name not in self.functions and 0 < end - start <= NAME_TEXT_LIMIT + 1:
                    text = _name_text(data, offset + start, offset + end)
                    if text:
                        texts[name] = text
        self._read_data_texts(data, sections, placed)
        for spans in placed.values():
            spans.sort()
            # A symbol of no size (a function's cold part) runs to the next one.
            for i, (start, end, name) in enumerate(spans):
                if end <= start:
                    spans[i] = (start, spans[i + 1][0] if i + 1 < len(spans) else 1 << 62, name)
        self.placed = placed
        # Names of one place (identical code folded, a constructor's complete and base forms):
        # each refers to what any of them does.
        at = {}
        for shndx, spans in placed.items():
            for start, _, name in spans:
                at.setdefault((shndx, start), []).append(name)
        self.aliases = [names for names in at.values() if len(names) > 1]
        for index, (_, kind, flags, *_rest) in enumerate(sections):
            if kind != SHT_RELA:
                continue
            target = sections[index][7]
            if not sections[target][2] & SHF_ALLOC or section_name(target).startswith(SKIPPED_SECTIONS):
                continue
            if sections[target][2] & SHF_EXECINSTR:
                self.executable.add(target)
            spans = placed.get(target, [])
            offset, size = sections[index][4], sections[index][5]
            for r_offset, r_info, addend in struct.iter_unpack("<QQq", data[offset:offset + size]):
                name, kind, shndx, value = symbols[r_info >> 32]
                referring = _containing(spans, r_offset)
                at = addend + 4 if (r_info & 0xFFFFFFFF) in PC_RELATIVE else addend
                if 0 < shndx < len(sections) and sections[shndx][2] & SHF_STRINGS:
                    # A text of a merged string section, by the section or a local label in it.
                    start = sections[shndx][4] + (0 if kind == STT_SECTION else value) + at
                    text = _name_text(data, start, min(start + NAME_TEXT_LIMIT + 1, len(data)))
                    if text:
                        self.strings.setdefault(referring, set()).add(text)
                    continue
                if kind == STT_SECTION:
                    name = _containing(placed.get(shndx, []), at)
                    if name is None:
                        continue
                elif not name:
                    continue
                if name in texts:
                    self.strings.setdefault(referring, set()).add(texts[name])
                self.references.setdefault(referring, set()).add(name)
        self._share_aliases()

    def _read_data_texts(self, data, sections, placed):
        """Every name-like text of the object's data, wherever it stands (a string, an array of
        names, a member of a structure), with the datum that holds it where one does."""
        for index, (_, kind, flags, _, offset, size, *_rest) in enumerate(sections):
            if kind == SHT_NOBITS or not flags & SHF_ALLOC or flags & SHF_EXECINSTR:
                continue
            spans = sorted(placed.get(index, []))
            for found in DATA_TEXT.finditer(data, offset, offset + size):
                self.data_texts.append((_containing(spans, found.start() - offset), found.group(1).decode()))

    def _share_aliases(self):
        for names in self.aliases:
            shared = set().union(*(self.references.get(name, set()) for name in names))
            if shared:
                for name in names:
                    self.references[name] = set(shared)

    def add_local_calls(self):
        """Adds the calls and addresses of local functions that need no relocation (a call
        within one section), as objdump's disassembly names them."""
        listing = subprocess.run(["objdump", "-dr", "--no-show-raw-insn", "-w", self.path],
                                 capture_output=True, text=True, check=True).stdout
        current, pending = None, None
        for line in listing.splitlines():
            if RELOCATION.match(line):
                pending = None  # a relocated call: objdump's "<name>" is only the next place
                continue
            if pending:
                self.references.setdefault(current, set()).add(pending)
                pending = None
            head = FUNCTION_HEAD.match(line)
            if head:
                current = head.group(1)
                continue
            target = DIRECT_TARGET.search(line)
            if current and target and target.group(1) in self.functions and target.group(1) != current:
                pending = target.group(1)
        if pending:
            self.references.setdefault(current, set()).add(pending)
        self._share_aliases()


    def syscall_numbers(self):
        """[(function, number or None)] of each call of syscall(): the number its first
        argument holds where the code sets it to a constant before the call (None where it
        does not)."""
        return [(function, number) for function, _, number in self.first_arguments({"syscall"})]

    def first_arguments(self, callees):
        """[(function, callee, value or None)] of each call of one of callees (named as the
        object names them): the value its first argument holds where the code sets it to a
        constant before the call (None where it does not)."""
        listing = subprocess.run(["objdump", "-dr", "--no-show-raw-insn", "-w", self.path],
                                 capture_output=True, text=True, check=True).stdout
        found, current, number = [], None, None
        for line in listing.splitlines():
            head = FUNCTION_HEAD.match(line)
            if head:
                current, number = head.group(1), None
                continue
            instruction, _, relocation = line.partition("R_X86_64_")
            if CALL_OR_JUMP.search(instruction):
                target = CALL_TARGET.match(relocation)
                if target and target.group(1) in callees:
                    found.append((current, target.group(1), number))
                number = None  # the callee may change the register
                continue
            setting = FIRST_ARGUMENT.search(instruction)
            if setting:
                number = int(setting.group(1), 16) if setting.group(1) else (0 if setting.group(2) else None)
        return found


# A name's text: what dlsym looks up (a C library's or a mangled name).
NAME_TEXT_LIMIT = 128
NAME_TEXT = re.compile(rb"[A-Za-z_][A-Za-z0-9_.@]*\0")


# A name-like text that ends at a NUL and follows no printable character, as the data holds it
# (the last word of a message is none).
DATA_TEXT = re.compile(rb"(?<![\x20-\x7e])([A-Za-z_][A-Za-z0-9_.@]{0,%d})\0" % NAME_TEXT_LIMIT)


def _name_text(data, start, end):
    """The name-like NUL-terminated text at start (before end), or None."""
    found = NAME_TEXT.match(data, start, end)
    return found.group(0)[:-1].decode() if found else None


FUNCTION_HEAD = re.compile(r"^[0-9a-f]+ <([^>]+)>:$")
# objdump -w puts an instruction's relocation on its line, after "R_X86_64_".
CALL_TARGET = re.compile(r"\w+\s+([\w.@]+?)(?:[-+]0x[0-9a-f]+)?\s*$")
CALL_OR_JUMP = re.compile(r"\s(?:call|jmp)\w*\s")
# What sets the first argument (edi/rdi): a constant, or anything else (the number unknown).
FIRST_ARGUMENT = re.compile(r"\s(?:mov\w*\s+\$0x([0-9a-f]+),%[er]di|xor\w*\s+(%[er]di),%[er]di|\w+\s+[^,]*,%[er]di)(?:\s+[0-9a-f]+:)?\s*$")
RELOCATION = re.compile(r"^\s+[0-9a-f]+: R_")
# "call 1a0 <name>" or "lea 0x0(%rip),%rax # 1a0 <name>": a function's start, not a place in one.
DIRECT_TARGET = re.compile(r"\s(?:call|jmp|lea)\w*\s[^<]*<([^<>+]+)>\s*$")


def _containing(spans, offset):
    """The name of the span that holds offset: the last one starting at or before it."""
    low, high = 0, len(spans)
    while low < high:
        middle = (low + high) // 2
        if spans[middle][0] <= offset:
            low = middle + 1
        else:
            high = middle
    if low == 0:
        return None
    start, end, name = spans[low - 1]
    return name if offset < max(end, start + 1) else None


def build_objects(build):
    """[(source path relative to the source folder, object path)] of each C++ file the build
    compiles, from its compile_commands.json; the source folder is read from CMakeCache.txt."""
    commands = os.path.join(build, "compile_commands.json")
    if not os.path.exists(commands):
        raise SystemExit(f"rules check: {commands} is missing: configure the build with CMake first")
    source_folder = None
    cache = os.path.join(build, "CMakeCache.txt")
    if os.path.exists(cache):
        with open(cache, encoding="utf-8", errors="replace") as f:
            found = re.search(r"^CMAKE_HOME_DIRECTORY:INTERNAL=(.*)$", f.read(), re.M)
        source_folder = found and found.group(1)
    with open(commands, encoding="utf-8") as f:
        entries = json.load(f)
    objects = []
    for entry in entries:
        output = entry.get("output")
        if output is None:
            words = shlex.split(entry["command"]) if "command" in entry else entry["arguments"]
            output = words[words.index("-o") + 1]
        output = os.path.join(entry["directory"], output)
        source = entry["file"]
        if source_folder:
            source = os.path.relpath(os.path.join(entry["directory"], source), source_folder)
        objects.append((source, output))
    return objects


def _ninja_words(text):
    """The words of a Ninja build line, its escapes ($ , $:, $$) undone."""
    words, word, i = [], [], 0
    while i < len(text):
        ch = text[i]
        if ch == "$" and i + 1 < len(text):
            word.append(text[i + 1])
            i += 2
            continue
        if ch == " ":
            if word:
                words.append("".join(word))
            word = []
        else:
            word.append(ch)
        i += 1
    if word:
        words.append("".join(word))
    return words


def link_edges(build):
    """{output: (rule, inputs)} of each link step of the build's build.ninja: programs, shared
    libraries and static libraries, with every input named on the step (explicit and implicit),
    as absolute paths."""
    build = os.path.abspath(build)
    ninja = os.path.join(build, "build.ninja")
    if not os.path.exists(ninja):
        raise SystemExit(f"rules check: {ninja} is missing: what ships is read from the link steps of a "
                         f"Ninja build (cmake -G Ninja)")
    with open(ninja, encoding="utf-8", errors="replace") as f:
        text = re.sub(r"\$\n\s*", "", f.read())
    edges = {}
    for line in text.splitlines():
        if not line.startswith("build ") or "_LINKER__" not in line:
            continue
        words = _ninja_words(line[len("build "):])
        colon = next((i for i, w in enumerate(words) if w.endswith(":")), None)
        if colon is None or colon + 1 >= len(words):
            continue
        outputs = [w for w in words[:colon] + [words[colon][:-1]] if w and w != "|"]
        rule = words[colon + 1]
        inputs = []
        for word in words[colon + 2:]:
            if word == "||":
                break
            if word != "|":
                inputs.append(os.path.normpath(os.path.join(build, word)))
        for output in outputs[:1]:
            edges[os.path.normpath(os.path.join(build, output))] = (rule, inputs)
    return edges


def installed_files(build):
    """The absolute paths that the build's install scripts (cmake_install.cmake) install."""
    found = set()
    for folder, _, names in os.walk(build):
        if "cmake_install.cmake" not in names:
            continue
        with open(os.path.join(folder, "cmake_install.cmake"), encoding="utf-8", errors="replace") as f:
            script = f.read()
        for files in re.findall(r'file\(INSTALL [^)]*?\bTYPE (?:EXECUTABLE|SHARED_LIBRARY|MODULE) FILES ([^)]*)\)',
                                script):
            found |= {os.path.normpath(path) for path in re.findall(r'"([^"]+)"', files)}
    return found


def shipped_links(build, program_names):
    """{shipped program or library: the objects it links} of the build. What ships: what the
    build installs, and every program or shared library whose file name is one of
    program_names. What it links: its own objects, every object of the static libraries on its
    link step, and what the shared libraries of the build it links link."""
    build = os.path.abspath(build)
    edges = link_edges(build)
    installed = installed_files(build)

    def linked(output, seen):
        if output in seen:
            return set()
        seen.add(output)
        objects = {i for i in edges[output][1] if i.endswith(".o")}
        for used in edges[output][1]:
            if used in edges:
                objects |= linked(used, seen)
        return objects

    return {output: linked(output, set()) for output, (rule, _) in edges.items()
            if "STATIC_LIBRARY" not in rule and (output in installed or os.path.basename(output) in program_names)}


def add_local_calls(objects, jobs=2):
    """Runs ObjectFile.add_local_calls on each of objects, a few at once."""
    with ThreadPoolExecutor(max_workers=jobs) as pool:
        list(pool.map(lambda o: o.add_local_calls(), objects))


def read_objects(objects, jobs=2):
    """{object path: ObjectFile} of [(source, object path)]; struct does the reading, so a
    few threads suffice."""
    with ThreadPoolExecutor(max_workers=jobs) as pool:
        read = list(pool.map(lambda pair: ObjectFile(pair[1], pair[0]), objects))
    return {o.path: o for o in read}


def demangled(names):
    """{name: its demangled form} of names, by one c++filt run."""
    names = sorted(set(names))
    if not names:
        return {}
    said = subprocess.run(["c++filt"], input="\n".join(names) + "\n", capture_output=True, text=True,
                          check=True).stdout.split("\n")
    return dict(zip(names, said))


SIMPLER = [
    (re.compile(r"\s*\[clone [^\]]*\]"), ""),
    (re.compile(r"^(\w+)(?:\.(?:cold|isra|part|constprop|lto_priv)(?:\.\d+)?)+$"), r"\1"),
    (re.compile(r"\[abi:\w+\]"), ""),
    (re.compile(r"\(anonymous namespace\)::"), ""),
    (re.compile(r"std::__cxx11::"), "std::"),
    (re.compile(r"std::filesystem::__cxx11::"), "std::filesystem::"),
    (re.compile(r"std::basic_string<char, std::char_traits<char>, std::allocator<char> >"), "std::string"),
    (re.compile(r"std::basic_string_view<char, std::char_traits<char> >"), "std::string_view"),
]


def simple_name(name):
    """A demangled name as the rules check prints it: clones and cold parts are their function,
    std::string is std::string, an anonymous namespace is left out."""
    for pattern, replacement in SIMPLER:
        name = pattern.sub(replacement, name)
    return name.strip()


def owner_function(name):
    """The function a simplified name belongs to: a lambda's or a local class's enclosing
    function ("f(int)::{lambda()#1}::operator()() const" is f(int)), also where a template is
    made for that lambda (a std::function invoker)."""
    lambda_at = name.find("::{lambda(")
    if lambda_at < 0:
        lambda_at = name.find("::{unnamed type#")
    if lambda_at >= 0:
        enclosing = _function_ending_at(name, lambda_at)
        if enclosing:
            return owner_function(enclosing)
    depth = 0
    for i, ch in enumerate(name):
        if ch in "<(":
            depth += 1
        elif ch in ">)":
            depth -= 1
            if depth == 0 and ch == ")":
                nested = re.match(r"((?:\s*(?:const|volatile|&&|&))*)::", name[i + 1:])
                return name[:i + 1] + nested.group(1) if nested else name
    return name


def _function_ending_at(name, end):
    """The function signature ("ns::f(int) const") that ends at end in name, or None."""
    text = name[:end]
    i = len(text)
    qualifiers = re.search(r"(?:\s*(?:const|volatile|&&|&))*$", text)
    i = qualifiers.start()
    if i == 0 or text[i - 1] != ")":
        return None
    depth = 0
    while i > 0:
        i -= 1
        if text[i] == ")":
            depth += 1
        elif text[i] == "(":
            depth -= 1
            if depth == 0:
                break
    depth = 0
    start = i
    while start > 0:
        ch = text[start - 1]
        if ch == ">":
            depth += 1
        elif ch == "<":
            if depth == 0:
                break
            depth -= 1
        elif depth == 0 and not (ch.isalnum() or ch in "_:~"):
            break
        start -= 1
    return text[start:].strip() or None
