"""Finds where docs/architecture.md names what the source does not have:

- a path of the "Where is ..." table or of the "Short names" table that is no file;
- a name of those tables that no C++ or Python file declares: a qualified name
  (`service::GameManager::install`) must be declared by one of the files its row gives, or
  the header or source beside one; a bare name after a qualified one (`startUpdaterThread`)
  is looked up beside it, else among the names those files declare;
- a name of the "namespace" column of the "Libraries" table that the library's code (not its
  tests) does not declare at that place (`TNetStat` at the global scope, `common::network` as
  a namespace), or a qualified name of its "what" column that it does not declare; and a
  namespace or a class the library declares at the global scope that its row does not name
  (or whose subfolder it does not name, as plugin/npapi/).

scripts/check-rules.py runs it.
"""

import os
import re

DOC = os.path.join("docs", "architecture.md")
BESIDE = {".cpp": (".h",), ".h": (".cpp",), ".py": ()}
DECLARING = (".cpp", ".h", ".hpp", ".cc", ".c", ".py")
SKIPPED = {"...", "…"}

# --- what the source declares --------------------------------------------------------------

TOKEN = re.compile(r'"(?:\\.|[^"\\\n])*"|\'(?:\\.|[^\'\\\n])*\'|[A-Za-z_]\w*|::|->|[{}()<>;=,:\[\]~]')
CLASS_KEYS = {"class", "struct", "union", "enum"}
DEFINE = re.compile(r"^[ \t]*#[ \t]*define[ \t]+([A-Za-z_]\w*)", re.M)
PREPROCESSOR = re.compile(r"^[ \t]*#(?:[^\n]*\\\n)*[^\n]*", re.M)
COMMENT = re.compile(r'//[^\n]*|/\*.*?\*/|"(?:\\.|[^"\\\n])*"|R"\((?:.|\n)*?\)"', re.S)


def code_tokens(text):
    """The tokens of a C++ file without comments, string contents and preprocessor lines."""
    text = COMMENT.sub(lambda m: '""' if m.group(0).startswith(('"', 'R"')) else " ", text)
    return [t for t in TOKEN.findall(PREPROCESSOR.sub(" ", text)) if not t.startswith(("'", '"'))]


def without_template_heads(head):
    """Drops `template <...>` groups from a declaration's tokens."""
    kept, i = [], 0
    while i < len(head):
        if head[i] == "template" and i + 1 < len(head) and head[i + 1] == "<":
            depth, i = 0, i + 1
            while i < len(head):
                depth += {"<": 1, ">": -1}.get(head[i], 0)
                i += 1
                if depth == 0:
                    break
            continue
        kept.append(head[i])
        i += 1
    return kept


def qualified_before(head, end):
    """The possibly qualified name (`A::B::c`, `~A`) whose last token ends at head[end - 1]."""
    start = end - 1
    if start < 0 or not re.match(r"[A-Za-z_]", head[start]):
        return None
    while start >= 2 and head[start - 1] == "::" and re.match(r"[A-Za-z_]", head[start - 2]):
        start -= 2
    return "::".join(t for t in head[start:end] if t != "::")


def declarator(head):
    """What a declaration at namespace or class scope declares: ("function", name),
    ("class", name), ("variable", name), ("forward", name) or None."""
    head = without_template_heads(head)
    if not head or head[0] in ("friend", "using") and "=" not in head or head[0] in ("public", "private"):
        return None
    angle = paren = 0
    for i, token in enumerate(head):
        if token == "(" and angle == 0 and paren == 0:
            return ("function", qualified_before(head, i))
        if token == "=" and angle == 0 and paren == 0:
            return ("variable", qualified_before(head, i))
        angle += {"<": 1, ">": -1}.get(token, 0) if paren == 0 else 0
        paren += {"(": 1, ")": -1}.get(token, 0)
        if token in CLASS_KEYS and angle == 0 and paren == 0:
            rest = [t for t in head[i + 1:] if t not in ("class", "struct")]
            ends = [j for j, t in enumerate(rest) if t in (":", "final", "<", "{")] + [len(rest)]
            name = qualified_before(rest, ends[0])
            if name is None:
                return None
            return ("class", name) if len(rest) > ends[0] or head[-1] == "{" else ("forward", name)
    return ("variable", qualified_before(head, len(head)))


class CppNames:
    """Every name a C++ file declares or defines, fully qualified ("names"), and the namespaces
    and classes it declares at the global scope ("globals"). A namespace counts once something
    is declared in it; anonymous namespaces and `extern "C"` are transparent; function bodies
    are not read."""

    def __init__(self, text):
        self.names = set(DEFINE.findall(text))
        self.globals = set()
        self.scope = []  # (kind, name): "namespace", "class", "enum" or "open"
        self.body_depth = 0  # braces inside a function body or an initialiser
        head = []
        for token in code_tokens(text):
            head = self.take(token, head)

    def here(self):
        return [name for kind, name in self.scope if kind in ("namespace", "class", "enum") and name]

    def record(self, name, kind=None):
        parts = self.here() + name.split("::")
        for length in range(1, len(parts) + 1):
            self.names.add("::".join(parts[:length]))
        if any(scope_kind == "namespace" and not scope_name for scope_kind, scope_name in self.scope):
            return  # local to the file
        named = [entry for entry in self.scope if entry[1]]
        if named and named[0][0] == "namespace":
            self.globals.add(("namespace", named[0][1].split("::")[0]))
        elif not named and kind == "class" and "::" not in name:
            self.globals.add(("class", name))

    def take(self, token, head):
        """Reads one token; returns the tokens of the declaration under way."""
        if self.body_depth:
            self.body_depth += {"{": 1, "}": -1}.get(token, 0)
            return head
        if token == "{":
            self.open(head)
            return []
        if token == "}":
            if self.scope:
                self.scope.pop()
            return []
        if self.scope and self.scope[-1][0] == "enum":
            if token not in (",", "=") and (not head or head[-1] == ",") and re.match(r"[A-Za-z_]", token):
                self.record(token)
            return head + [token]
        if token == ";":
            found = declarator(head)
            if found and found[1] and found[0] != "forward":
                self.record(found[1], found[0])
            return []
        if token == ":" and head in (["public"], ["private"], ["protected"]):
            return []
        head.append(token)
        return head

    def open(self, head):
        if "namespace" in head[:2]:
            self.scope.append(("namespace", "::".join(t for t in head[head.index("namespace") + 1:] if t != "::")))
        elif head == ["extern"]:
            self.scope.append(("open", None))
        else:
            found = declarator(head + ["{"])
            if found and found[1]:
                self.record(found[1], found[0])
            if found and found[1] and found[0] == "class":
                self.scope.append(("enum" if "enum" in head else "class", found[1]))
            else:
                self.body_depth = 1


PY_DECLARED = re.compile(r"^[ \t]*(?:class|def)[ \t]+([A-Za-z_]\w*)|^([A-Za-z_]\w*)[ \t]*=", re.M)


class PythonNames:
    """The classes, functions and module-level names of a Python file."""

    def __init__(self, text):
        self.names = {a or b for a, b in PY_DECLARED.findall(text)}
        self.globals = set()


def read_names(root, path, cache):
    """What a C++ or a Python file declares, read once."""
    if path not in cache:
        with open(os.path.join(root, path), encoding="utf-8", errors="replace") as f:
            text = f.read()
        cache[path] = PythonNames(text) if path.endswith(".py") else CppNames(text)
    return cache[path]


def leaf(name):
    return name.rsplit("::", 1)[-1]


# --- what the doc says -----------------------------------------------------------------------

NAME = re.compile(r"^~?[A-Za-z_]\w*(?:::~?[A-Za-z_]\w*)*$")
PATH = re.compile(r"^[\w.-]+(?:/[\w.-]+)+/?$")
BACKTICKED = re.compile(r"`([^`]+)`")
THIRD_PARTY = {"std", "Poco", "boost", "asio"}


def table(doc, title):
    """The header cells and the (line number, cells) of each row of the table below the
    heading that starts with title."""
    rows, inside = [], False
    for number, line in enumerate(doc.split("\n"), 1):
        if line.startswith("## "):
            inside = line[3:].startswith(title)
        elif inside and line.startswith("|") and not re.match(r"^\|[-| ]+\|$", line):
            rows.append((number, [cell.strip() for cell in line.strip().strip("|").split("|")]))
    return (rows[0][1], rows[1:]) if rows else ([], [])


def paths_in(cell):
    return [word for word in re.split(r"[\s,()`]+", cell) if PATH.match(word)]


def names_in(cell):
    return [name for name in BACKTICKED.findall(cell) if NAME.match(name) and name not in SKIPPED]


def beside(path):
    stem, ending = os.path.splitext(path)
    return [path] + [stem + other for other in BESIDE.get(ending, ())]


class Source:
    """The names the tree's files declare, each file read once."""

    def __init__(self, root, files):
        self.root = root
        self.files = set(files)
        self.cache = {}
        self.everything = None

    def exists(self, path):
        return path.rstrip("/") in self.files or os.path.isdir(os.path.join(self.root, path))

    def names(self, paths):
        """What the files declare, with the header or source beside each."""
        found = set()
        for path in paths:
            for near in beside(path):
                if near in self.files and near.endswith(DECLARING):
                    found |= read_names(self.root, near, self.cache).names
        return found

    def globals(self, path):
        return read_names(self.root, path, self.cache).globals

    def all_names(self):
        """What the headers and Python files declare: enough for a name given without its file."""
        if self.everything is None:
            self.everything = self.names(sorted(p for p in self.files if p.endswith((".h", ".hpp", ".py"))))
        return self.everything


def resolve(name, after, files, source):
    """Why a name of a row does not resolve, or None when it does."""
    known = source.names(files) if files else source.all_names()
    if "::" in name:
        found = name in known
    else:
        sibling = f"{after.rsplit('::', 1)[0]}::{name}" if after else None
        found = sibling in known or any(leaf(known_name) == name for known_name in known)
    return None if found else f"names `{name}`, which {', '.join(files) or 'the source'} does not declare"


def row_faults(number, path_cell, name_cell, source):
    """The paths and names of one row of the "Where is" or "Short names" table."""
    files = paths_in(path_cell)
    faults = [f"{DOC}:{number}: names {path}, which does not exist" for path in files if not source.exists(path)]
    files = [path for path in files if source.exists(path) and not path.endswith("/")]
    after = None
    for name in names_in(name_cell):
        fault = resolve(name, after, files, source)
        faults += [f"{DOC}:{number}: {fault}"] if fault else []
        after = name if "::" in name else after
    return faults


def where_is_faults(doc, source):
    _, rows = table(doc, "Where is")
    return [fault for number, cells in rows if len(cells) >= 3
            for fault in row_faults(number, cells[1], cells[2], source)]


def short_name_faults(doc, source):
    """The name and file of each row; the names its text gives must be declared somewhere."""
    _, rows = table(doc, "Short names")
    faults = []
    for number, cells in rows:
        faults += row_faults(number, cells[0], cells[0], source)
        for name in names_in(cells[1]) if len(cells) > 1 else []:
            fault = resolve(name, None, [], source)
            faults += [f"{DOC}:{number}: {fault}"] if fault else []
    return faults


def left_out(name, said, paths, source):
    """Whether a library's global name is neither named nor below a subfolder its row names."""
    if name in names_in(said):
        return False
    subfolders = [path for path in paths_in(said) if path.endswith("/")]
    return not any(path.startswith(below) and name in source.names([path]) for below in subfolders for path in paths)


def namespace_faults(doc, source, folder_of, is_test_code):
    """The "namespace" column of the "Libraries" table against each library's code but its tests."""
    header, rows = table(doc, "Libraries")
    column, library = header.index("namespace"), header.index("library")
    code = {}
    for path in sorted(source.files):
        if path.endswith((".cpp", ".h")) and not is_test_code(path):
            code.setdefault(folder_of(path), []).append(path)
    faults = []
    for number, cells in rows:
        folder, said = cells[0], cells[column]
        if cells[library].startswith("—"):
            continue  # tests and benchmarks: no library, no namespace to keep
        paths = code.get(folder, [])
        known = source.names(paths)
        faults += [f"{DOC}:{number}: the namespace column of {folder} names `{name}`, which its code does not declare"
                   for name in names_in(said) if name not in known]
        faults += [f"{DOC}:{number}: the row of {folder} names `{name}`, which its code does not declare"
                   for name in names_in(cells[-1]) if "::" in name and name not in known]
        for kind, name in sorted(set().union(*(source.globals(path) for path in paths))):
            if not (kind == "namespace" and name in THIRD_PARTY) and left_out(name, said, paths, source):
                what = "namespace" if kind == "namespace" else "global class"
                faults.append(f"{DOC}:{number}: the namespace column of {folder} leaves out the {what} `{name}`")
    return faults


def doc_faults(root, files, folder_of, is_test_code):
    """Every name and path of docs/architecture.md that the tree does not have."""
    with open(os.path.join(root, DOC), encoding="utf-8") as f:
        doc = f.read()
    source = Source(root, files)
    return (where_is_faults(doc, source) + short_name_faults(doc, source)
            + namespace_faults(doc, source, folder_of, is_test_code))
