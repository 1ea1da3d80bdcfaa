#!/usr/bin/env python3
"""scripts/check-rules.py on a small tree: a clean one passes; each planted fault fails it
with a line that names the file. What ships is read from a build's link steps. Given a build
folder of the tree, also its rules on the build's objects: the real tree passes, each spelling
planted in a file compiled as the build compiles the service's is refused, named by file and
function, and so is each process start, wait and lookup planted in the tray, the dialog and
the updater, and in a testing/ file that a shipped program links, and each spelling of libc's
process, wait, signal and reaper families planted in the tray, the dialog, the launcher, the
plug-in, the updater and lockfind; and a question of who is at the seat planted in the service's
act code.

    check_rules_test.py [CHECK [BUILD]]
"""

import contextlib
import importlib.util
import io
import json
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
import textwrap
import unittest

CHECK = sys.argv.pop(1) if len(sys.argv) > 1 else os.path.join(
    os.path.dirname(__file__), "..", "..", "scripts", "check-rules.py")
BUILD = sys.argv.pop(1) if len(sys.argv) > 1 else None

TABLE = """\
# Architecture

## Where is ...
| behaviour | file | function |
|---|---|---|
| a menu click | tray/Menu.cpp | `tray::Menu::onClick`, `refresh` |
| replacing a file | platform/FileReplace.cpp | `platform::replaceFile` |
| a test's folder | tests/support/TempFolder.h, tests/support/tempfolder.py | `testsupport::TempFolder`, `TempTree` |

## Short names
| name | what it is |
|---|---|
| `RunnableEx` (common/RunnableEx.h) | a runnable that owns its thread; `stopAndJoin` |
| `tray` | the tray's namespace, beside the global `Folder` |

## Libraries
| folder | library | namespace | uses | what |
|---|---|---|---|---|
| platform/ | zelvo_platform | `platform` | — | stand-ins: `platform::replaceFile` |
| common/ | zelvo_common | `common`; global class `RunnableEx` | `platform/` | utilities |
| tray/ | zelvo_tray | `tray`; global class `Folder` | `platform/` `common/` | the tray |
| ui/ | zelvo_ui | `ui` | `platform/` `common/` | the dialog |
| tools/certtool/ | zelvo_cert_tool | `certtool` | `platform/` `common/` | the certificate tool |
| updatemodule/ | zelvo_updatemodule | `updatemodule` | `platform/` `common/` | the update module |
| updater/ | zelvo_updater | `updater` | `platform/` `common/` | a program of the session user |
| service/games/ | zelvo_games | `service` | `platform/` `common/` `updatemodule/` | the service's games |
| tests/support/ | zelvo_testsupport | `testsupport` | — | test peers |
| tests/ | — | — | any library | process-level tests |

## Programs
"""

CLEAN = {
    "docs/architecture.md": TABLE,
    "scripts/test.sh": 'tsan_libraries="platform common\n  tray"\n',
    "platform/CMakeLists.txt": "zelvo_library(zelvo_platform)\n",
    "platform/FileReplace.h": "namespace platform {\nvoid replaceFile(const char* from, const char* to);\n"
                              "class Forward;\n}\n",
    "platform/FileReplace.cpp": textwrap.dedent("""\
        #include "platform/FileReplace.h"
        namespace {
        class Helper {};
        }
        namespace platform {
        void replaceFile(const char* from, const char* to) { ::rename(from, to); }
        } // namespace platform
        """),
    # The keeper's start may name what no other code may.
    "platform/ProcessStart.cpp": "namespace platform {\nint start(long* arguments) {\n"
                                 "  ::signal(SIGCHLD, SIG_DFL);\n"
                                 "  return ::syscall(SYS_clone3, arguments, sizeof *arguments);\n}\n}\n",
    "common/CMakeLists.txt": "zelvo_library(zelvo_common DEPS zelvo_platform)\n",
    "common/Text.h": '#include "platform/FileReplace.h"\nnamespace platform { class Text; }\n'
                     "namespace common {\nclass Text;\nstd::string trimmed(const std::string& text);\n}\n",
    "common/RunnableEx.h": "class RunnableEx {\npublic:\n    void stopAndJoin();\n};\n",
    "common/RunnableEx.cpp": '#include "common/RunnableEx.h"\nvoid RunnableEx::stopAndJoin() {}\n',
    "common/Worker.cpp": "#include <thread>\nvoid go() { struct Local {}; std::thread t(run); t.join(); }\n",
    "common/Pulse.h": '#include "common/RunnableEx.h"\nnamespace common {\nclass Pulse : public RunnableEx {};\n}\n',
    "common/Text_test.cpp": '#include "tests/support/TempFolder.h"\n#include "testing/Peer.h"\n'
                            "namespace files = std::filesystem;\nvoid t() { files::rename(a, b); }\n"
                            "class TextTest {};\n",
    "common/testing/Peer.h": '#include "tests/support/ChildProcess.h"\nclass Peer {};\n',
    "tray/CMakeLists.txt": "zelvo_library(zelvo_tray DEPS zelvo_common)\n",
    "tray/Folder.h": "struct Folder {\npublic: int rename(const char* from, const char* to) const;\n"
                     "  void renameTo(const char* name); };\n",
    "tray/Client.cpp": textwrap.dedent("""\
        #include "common/Text.h"
        #include "tray/Folder.h"
        #include <Poco/File.h>
        // std::rename( and LOG_INFO(logger(), maskPasswords(x)) in a comment are no calls
        /* nor are ::renameat(a, b, c, d), boost::filesystem::rename(a, b), file.moveTo(b),
        #include H or std::thread t(run) in a block comment */
        int Folder::rename(const char* from, const char* to) const { return 0; }
        void f(Folder& folder, bool again) {
            folder.rename("a", "b");
            if (again) folder.rename("b", "c");
            else folder.rename("c", "d");
            LOG_INFO(logger(), "sent: " << text);
            reply(common::maskPasswords(text));
            reply.error(common::maskPasswords(text));
            dialog().warning(maskLogText(text));
            const char* said = "rename( renameTo( moveTo( renameat2( boost::thread(";
            const char* script = R"js(
        #include H
        var done = rename(a, "b"); std::thread t(run);
        )js";
        }
        """),
    "tray/Menu.h": "namespace tray {\nclass Menu {\npublic:\n    void onClick(int item);\n    void refresh();\n};\n}\n",
    "tray/Menu.cpp": '#include "tray/Menu.h"\nnamespace tray {\n'
                     "void Menu::onClick(int item) { if (item) { refresh(); } }\n}\n",
    "ui/CMakeLists.txt": "zelvo_library(zelvo_ui DEPS zelvo_common)\n",
    "ui/Dialog.cpp": '#include "common/Text.h"\n#include <common/Text.h>\n#include <thread>\n'
                     "namespace ui {\nvoid show();\n}\n",
    "ui/Sizes.cpp": textwrap.dedent("""\
        #include <Poco/Timestamp.h>
        #include <Poco/Net/TCPServerConnection.h>
        namespace asio = boost::asio;
        unsigned workers() { return std::thread::hardware_concurrency(); }
        unsigned cores() { return boost::thread::hardware_concurrency(); }
        asio::io_context io;
        Poco::Net::HTTPServerParams::Ptr params;
        Poco::Net::TCPServerConnection* connection(const Poco::Net::StreamSocket& socket);
        void nap() { Poco::Thread::sleep(10); if (Poco::Thread::current() == nullptr) {} }
        int spare() { return Poco::ThreadPool::defaultPool().available(); }
        Poco::Timestamp started;
        """),
    "ui/Layout.cpp": textwrap.dedent("""\
        #include "common/Text.h" // not H
        #  include <vector> /* nor H */
        namespace ui {
        struct Control { void moveTo(int x, int y); };
        void place(Control& control) { control.moveTo(1, 2); }
        const long kLots = 1'000'000;
        }
        """),
    "tools/certtool/CMakeLists.txt": "zelvo_library(zelvo_cert_tool DEPS zelvo_common)\n",
    "tools/certtool/CertTool.cpp": '#include "common/Pulse.h"\nnamespace certtool {\nint run();\n}\n',
    "platform/Paths.h": "namespace platform {\nstd::string hostPath(const std::string& path);\n"
                        "std::string windowsPath(const std::string& hostPath);\n}\n",
    "common/Files.h": textwrap.dedent("""\
        namespace common {
        void readFile(const std::string& path, std::string& bytes);
        bool isSafeName(const std::string& name);
        class Listing
        {
        public:
            Listing();
            void rescan(const std::string& folder);
            std::size_t count() const;
        };
        class Tree
        {
        public:
            explicit Tree(const Poco::Path& root);
        };
        }
        """),
    "updatemodule/CMakeLists.txt": "zelvo_library(zelvo_updatemodule DEPS zelvo_common)\n",
    "updatemodule/Steps.cpp": "namespace updatemodule {\n"
                              "int step(int folder) { return ::openat(folder, \"a\", 0); }\n}\n",
    "updater/CMakeLists.txt": "zelvo_library(zelvo_updater DEPS zelvo_common)\n",
    "updater/Copy.cpp": "namespace updater {\nvoid copy() { std::ifstream in(path); ::unlinkat(AT_FDCWD, path, 0); }\n}\n",
    "service/games/CMakeLists.txt": "zelvo_library(zelvo_games DEPS zelvo_common)\n",
    "service/games/Cache.cpp": textwrap.dedent("""\
        #include "common/Files.h"
        #include "platform/Paths.h"
        namespace service {
        // ::open(path) and std::ifstream in a comment are no calls
        int Cache::read(const std::string& path) { return ::openat(AT_FDCWD, path.c_str(), O_RDONLY); }
        int reopen(int folder, Kind kind)
        {
            struct stat info;
            ::fstat(folder, &info);
            const int file = ::openat(folder, "cache", O_RDONLY | O_NOFOLLOW);
            std::vector<int> kept{1, 2};
            kept.erase(std::remove(kept.begin(), kept.end(), 2), kept.end());
            const std::filesystem::path text = std::filesystem::path("a") / "b";
            const char* said = "fopen( Poco::File system(";
            common::Listing listing;
            const bool safe = common::isSafeName(platform::windowsPath(said)) && listing.count() > 0;
            switch (kind) { case Kind::open: break; default: break; }
            return safe ? file : -1;
        }
        int open(const char* name);
        }
        """),
    "service/games/Cache_test.cpp": "void t() { ::openat(AT_FDCWD, path, O_RDONLY); }\n",
    "tests/support/TempFolder.h": "namespace testsupport {\nclass TempFolder {};\n}\n",
    "tests/support/tempfolder.py": "class TempTree:\n    pass\n",
    "tests/support/ChildProcess.h": "",
    "tests/play/driver.cpp": '#include "tray/Folder.h"\n#include "tests/support/TempFolder.h"\n'
                             '#include "common/testing/Peer.h"\nvoid g() { std::rename(a, b); }\n',
}

# Each thing that starts threads, on the last line of its code, and how the check names it.
THREAD_STARTERS = {
    "a Poco timer": ("Poco::Timer timer(0, 100);", "Poco::Timer"),
    "a Poco utility timer": ("Poco::Util::Timer timer;", "Poco::Util::Timer"),
    "a thread pool of its own": ("auto pool = std::make_unique<Poco::ThreadPool>(1, 4);", "Poco::ThreadPool"),
    "the default thread pool": ("void s() { Poco::ThreadPool::defaultPool().start(runnable); }",
                                "the default thread pool"),
    "a Poco task manager": ("Poco::TaskManager tasks;", "Poco::TaskManager"),
    "a Poco activity": ("Poco::Activity<Poller> activity{this, &Poller::run};", "Poco::Activity"),
    "a Poco active method": ("Poco::ActiveMethod<int, int, Job> method{this, &Job::run};", "Poco::ActiveMethod"),
    "a started Poco TCP server": ("void s() {\n  Poco::Net::TCPServer server(factory, socket); server.start(); }",
                                  "Poco::Net::TCPServer"),
    "a Poco HTTP server": ("auto server = std::make_unique<Poco::Net::HTTPServer>(factory, socket, params);",
                           "Poco::Net::HTTPServer"),
    "a TCP server under a using-directive": ("using namespace Poco::Net;\nTCPServer server(factory, socket);",
                                             "TCPServer"),
    "an HTTP server under a using-declaration": ("using Poco::Net::HTTPServer;\nHTTPServer server(f, s, p);",
                                                 "HTTPServer"),
    "a TCP server through a namespace alias": ("namespace net = Poco::Net;\nnet::TCPServer server(f, s);",
                                               "net::TCPServer"),
    "a Poco thread under a using-directive": ("using namespace Poco;\nThread worker;", "Thread"),
    "a standard thread under a using-directive": ("using namespace std;\nthread worker(run);", "thread"),
    "a Boost thread": ("boost::thread worker(run);", "boost::thread"),
    "a Boost thread group": ("boost::thread_group workers;", "boost::thread_group"),
    "an Asio thread pool through the tree's alias": ("asio::thread_pool pool(2);", "asio::thread_pool"),
    "a POSIX thread": ("void s() { ::pthread_create(&id, nullptr, run, nullptr); }", "pthread_create"),
}

# Each rename call outside platform/, and how the check names it.
RENAME_CALLS = {
    "::renameat": ("::renameat(a, t, b, n)", "renameat("),
    "renameat": ("renameat(a, t, b, n)", "renameat("),
    "::renameat2": ("::renameat2(a, t, b, n, RENAME_NOREPLACE)", "renameat2("),
    "renameat2": ("renameat2(a, t, b, n, RENAME_NOREPLACE)", "renameat2("),
    "boost::filesystem::rename": ("boost::filesystem::rename(a, b)", "boost::filesystem::rename("),
    "::boost::filesystem::rename": ("::boost::filesystem::rename(a, b)", "boost::filesystem::rename("),
    "std::experimental::filesystem::rename": ("std::experimental::filesystem::rename(a, b)",
                                              "std::experimental::filesystem::rename("),
    "a rename system call": ("::syscall(SYS_renameat2, a, t, b, n, 0)", "SYS_renameat2"),
}

# Each statement that calls rename after a label: no declaration, whatever the label's word.
LABELLED_RENAMES = {
    "a default label": "switch (how) {\n  default: rename(a, b);\n  }",
    "a goto label": "goto done;\ndone: rename(a, b);",
    "a case of a scoped enumerator": "switch (how) {\n  case Kind::move: rename(a, b);\n  }",
}

# The function of the clean tree's service that may go by name: the check's table gets this row.
FIXTURE_EXCEPTIONS = (("service/games/Cache.cpp", "service::Cache::read(std::string const&)",
                       "the fixture's own cache"),)

# Each spelling of a use of the working folder that the objects cannot tell from a folder's
# descriptor (the *at calls from AT_FDCWD), or of a system call by its number: what stands
# before the function (or ""), the statement in it, and how the check names the use.
WORKING_FOLDER_SPELLINGS = [
    ("", "::openat(AT_FDCWD, path, O_RDONLY)", "AT_FDCWD"),
    ("", "const int where = AT_FDCWD;\n  ::openat(where, path, O_RDONLY)", "AT_FDCWD"),
    ("", "int where = folder;\n  where = AT_FDCWD", "AT_FDCWD"),
    ("", "::fstatat(-100, path, &info, 0)", "AT_FDCWD"),
    ("", "::unlinkat(ready ? folder : - 100, path, 0)", "AT_FDCWD"),
    ("#define HERE AT_FDCWD", "::mkdirat(HERE, path, 0700)", "AT_FDCWD"),
    ("", "::syscall(SYS_openat, folder, path, O_RDONLY)", "SYS_openat"),
]
# A plant of each spelling in the service and in the update module.
def working_folder_plant(folder, before, statement, what):
    text = f"{before}\nint plant() {{\n  {statement};\n  return 0;\n}}\n"
    marker = re.search(r"AT_FDCWD|- ?100|SYS_", text)
    line = text.count("\n", 0, marker.start()) + 1
    return (f"{what} ({statement}) in {folder}", {f"{folder}Plant.cpp": text},
            f"{folder}Plant.cpp:{line}: {what}" + (" in plant" if line > 2 else ""))


BY_NAME_PLANTS = [working_folder_plant(folder, *spelling) for folder in ("service/games/", "updatemodule/")
                  for spelling in WORKING_FOLDER_SPELLINGS]

# Each spelling of SIGCHLD's handling and of a process's system call by its name that only the
# text shows, and how the check names it.
PROCESS_TEXT_SPELLINGS = [
    ("::signal(SIGCHLD, SIG_IGN)", "SIGCHLD"),
    ("std::signal( 17, onChild)", "signal(17)"),
    ("action.sa_flags = SA_NOCLDWAIT", "SA_NOCLDWAIT"),
    ("::sigaction(SIGCLD, &action, nullptr)", "SIGCLD"),
    ("::syscall(SYS_wait4, -1, &status, 0, nullptr)", "SYS_wait4"),
    ("::syscall(__NR_waitid, P_ALL, 0, &info, WEXITED)", "__NR_waitid"),
    ("::syscall(SYS_clone3, &arguments, sizeof arguments)", "SYS_clone3"),
    ("::syscall(SYS_vfork)", "SYS_vfork"),
    ("::syscall(SYS_rt_sigaction, 17, &action, nullptr, 8)", "SYS_rt_sigaction"),
]
# Refused in every program that ships: the tray, the dialog, the updater, the tools, and the
# libraries they share.
PROCESS_TEXT_PLANTS = [
    (f"{what} in {folder}", {f"{folder}Kids.cpp": f"int kids() {{\n  {statement};\n  return 0;\n}}\n"},
     f"{folder}Kids.cpp:2: {what} outside the keeper")
    for folder in ("tray/", "ui/", "updater/", "tools/certtool/", "common/") for statement, what in PROCESS_TEXT_SPELLINGS
]

# Each plant: files to add or replace, and what the check must say.
PLANTS = [
    ("a sideways include", {"ui/Dialog.cpp": '#include "tray/Folder.h"\n'},
     "ui/Dialog.cpp:1: ui/ includes tray/Folder.h of tray/"),
    ("an upward include", {"common/Up.cpp": '#include "tray/Folder.h"\n'}, "common/Up.cpp:1: common/ includes"),
    ("test support in code that ships", {"common/Peer.h": '#include "tests/support/TempFolder.h"\n'},
     "common/Peer.h:1: tests/support/TempFolder.h is test code"),
    ("a testing header of its own folder in code that ships",
     {"common/Save.cpp": '#include "common/Text.h"\n#include "testing/Peer.h"\n'},
     "common/Save.cpp:2: testing/Peer.h is test code"),
    ("a testing header of a used folder in code that ships",
     {"tray/Peer.cpp": '#include <common/testing/Peer.h>\n'}, "tray/Peer.cpp:1: common/testing/Peer.h is test code"),
    ("an angle-bracket include sideways", {"ui/Dialog.cpp": "#include <tray/Folder.h>\n"},
     "ui/Dialog.cpp:1: ui/ includes tray/Folder.h of tray/"),
    ("an include after a blank line", {"ui/Dialog.cpp": '#include "common/Text.h"\n\n#include "tray/Folder.h"\n'},
     "ui/Dialog.cpp:3: ui/ includes tray/Folder.h"),
    ("a folder with no row", {"tools/reg/Main.cpp": "int main() {}\n"}, "tools/reg/Main.cpp: its folder has no row"),
    ("std::rename outside platform", {"common/Save.cpp": "void s() {\n  std::rename(a, b);\n}\n"},
     "common/Save.cpp:2: std::rename( outside platform/"),
    ("rename after else", {"common/Save.cpp": "void s(bool done) {\n  if (done) return;\n  else rename(a, b);\n}\n"},
     "common/Save.cpp:3: rename( outside platform/"),
    ("rename after a digit separator",
     {"common/Save.cpp": "void s() { long n = 1'000; rename(a, b); char c = 'x'; }\n"},
     "common/Save.cpp:1: rename( outside platform/"),
    ("::rename outside platform", {"tray/Link.cpp": "bool l() { return ::rename(t, n) == 0; }\n"},
     "tray/Link.cpp:1: rename( outside platform/"),
    ("filesystem rename outside platform", {"ui/Move.cpp": "void m() { std::filesystem::rename(a, b); }\n"},
     "ui/Move.cpp:1: std::filesystem::rename( outside platform/"),
    ("rename through a namespace alias", {"ui/Move.cpp": "namespace stdfs = std::filesystem;\n"
                                                        "void m() { stdfs::rename(a, b); }\n"},
     "ui/Move.cpp:2: stdfs::rename( outside platform/"),
    ("rename through an alias of a header", {"ui/Paths.h": "namespace disk = std::filesystem;\n",
                                             "ui/Move.cpp": "void m() {\n  disk::rename(a, b);\n}\n"},
     "ui/Move.cpp:2: disk::rename( outside platform/"),
    ("Boost's rename through a namespace alias", {"ui/Move.cpp": "namespace bfs = boost::filesystem;\n"
                                                                "void m() { ::bfs::rename(a, b); }\n"},
     "ui/Move.cpp:2: bfs::rename( outside platform/"),
    ("filesystem::rename under a using-directive",
     {"ui/Move.cpp": "using namespace std;\nvoid m() { filesystem::rename(a, b); }\n"},
     "ui/Move.cpp:2: filesystem::rename( outside platform/"),
    ("Poco::File::renameTo", {"ui/Move.cpp": "void m() {\n  Poco::File(a).renameTo(b);\n}\n"},
     "ui/Move.cpp:2: Poco::File::renameTo outside platform/"),
    ("Poco::File::renameTo through a pointer", {"ui/Move.cpp": "void m() { file->renameTo(b); }\n"},
     "ui/Move.cpp:1: Poco::File::renameTo outside platform/"),
    ("Poco::File::moveTo", {"ui/Move.cpp": "#include <Poco/File.h>\nvoid m() {\n  Poco::File(a).moveTo(b);\n}\n"},
     "ui/Move.cpp:3: Poco::File::moveTo outside platform/"),
    ("Poco::File::moveTo through a pointer", {"ui/Move.cpp": "void m(Poco::File* file) { file->moveTo(b); }\n"},
     "ui/Move.cpp:1: Poco::File::moveTo outside platform/"),
    ("Poco::File::moveTo on a file a header holds",
     {"ui/Cache.h": "#include <Poco/File.h>\nnamespace ui { struct Cache { Poco::File file; }; }\n",
      "ui/Move.cpp": '#include "ui/Cache.h"\nvoid m(ui::Cache& cache) { cache.file.moveTo(b); }\n'},
     "ui/Move.cpp:2: Poco::File::moveTo outside platform/"),
    ("Poco::File::moveTo of a derived class", {"ui/Move.cpp": "void Kept::m() { Poco::File::moveTo(b); }\n"},
     "ui/Move.cpp:1: Poco::File::moveTo outside platform/"),
    ("a masked log line", {"tray/Log.cpp": 'void l() {\n  LOG_INFO(logger(), "msg RCVD: "\n'
                                           "    << common::maskPasswords(text));\n}\n"},
     "tray/Log.cpp:2: a log line masks by hand"),
    ("a masked Poco log call", {"ui/Log.cpp": "void l() { logger.warning(maskLogText(line)); }\n"},
     "ui/Log.cpp:1: a log line masks by hand"),
    ("a masked log call through a pointer", {"ui/Log.cpp": "void l() { m_logger->error(maskPasswords(line)); }\n"},
     "ui/Log.cpp:1: a log line masks by hand"),
    ("a masked log call on a named logger",
     {"ui/Log.cpp": 'void l() { Poco::Logger::get("ui").error(maskPasswords(line)); }\n'},
     "ui/Log.cpp:1: a log line masks by hand"),
    ("an include through a macro", {"ui/Dialog.cpp": '#define H "tray/TrayClient.h"\n#include H\n'},
     "ui/Dialog.cpp:2: #include H names no file"),
    ("an include through a function-like macro",
     {"common/Up.cpp": '#include "common/Text.h"\n#  include INCLUDE_OF(tray, Folder) // "tray/Folder.h"\n'},
     "common/Up.cpp:2: #include INCLUDE_OF(tray, Folder) names no file"),
    ("a thread starter left out of the ThreadSanitizer pass",
     {"ui/Poll.cpp": "void p() { auto done = std::async(std::launch::async, run); }\n"},
     "ui/Poll.cpp:1: starts threads (std::async), but ui is not in the ThreadSanitizer pass"),
    ("every place of a library that starts threads",
     {"ui/Poll.cpp": "#include <thread>\nstd::thread first(run);\nvoid p() { std::thread second(run); }\n",
      "ui/Wait.cpp": "void w() {\n  Poco::Timer timer;\n}\n"},
     ("ui/Poll.cpp:2: starts threads (std::thread)", "ui/Poll.cpp:3: starts threads (std::thread)",
      "ui/Wait.cpp:2: starts threads (Poco::Timer)")),
    ("a RunnableEx worker of the certificate tool",
     {"tools/certtool/Spinner.cpp": textwrap.dedent("""\
        #include "common/RunnableEx.h"
        namespace certtool {
        class Spinner final : public RunnableEx
        {
            void runImpl() override {}
        };
        void spin() { Spinner spinner; spinner.start(); }
        }
        """)},
     "tools/certtool/Spinner.cpp:3: starts threads (Spinner, derived from RunnableEx), but cert_tool is not in"),
    ("a worker derived from a RunnableEx of another library",
     {"tools/certtool/Beat.h": '#include "common/Pulse.h"\nnamespace certtool {\n'
                               "struct Beat : private Quiet<int, long>, public common::Pulse {};\n}\n"},
     "tools/certtool/Beat.h:3: starts threads (Beat, derived from Pulse), but cert_tool is not in"),
    ("a thread starter that no library builds",
     {"tools/certtool/CMakeLists.txt": "zelvo_program(zelvo-cert-tool)\n",
      "tools/certtool/Wait.cpp": "void w() { std::thread worker(run); }\n"},
     "tools/certtool/Wait.cpp:1: starts threads (std::thread), but no zelvo_library builds it"),
] + [
    (f"{name} left out of the ThreadSanitizer pass", {"ui/Poll.cpp": f"#include <Poco/Timer.h>\n{starter}\n"},
     f"ui/Poll.cpp:{starter.count(chr(10)) + 2}: starts threads ({what}), but ui is not in the ThreadSanitizer pass")
    for name, (starter, what) in THREAD_STARTERS.items()
] + [
    (f"{name} outside platform", {"tray/Link.cpp": f"bool l() {{\n  return {call} == 0;\n}}\n"},
     f"tray/Link.cpp:2: {what} outside platform/")
    for name, (call, what) in RENAME_CALLS.items()
] + [
    (f"rename after {name}", {"common/Save.cpp": f"void s(Kind how) {{\n  {body}\n}}\n"},
     f"common/Save.cpp:{2 + body[:body.index('rename(')].count(chr(10))}: rename( outside platform/")
    for name, body in LABELLED_RENAMES.items()
] + BY_NAME_PLANTS + PROCESS_TEXT_PLANTS + [
    ("the working folder beside the one function of the file that may go by name",
     {"service/games/Cache.cpp": CLEAN["service/games/Cache.cpp"].replace(
         "struct stat info;", "struct stat info;\n    ::fstatat(AT_FDCWD, \"cache\", &info, 0);")},
     "service/games/Cache.cpp:9: AT_FDCWD in service::reopen"),
    ("the working folder in a function of the excepted one's last name",
     {"service/games/Cache.cpp": CLEAN["service/games/Cache.cpp"] + textwrap.dedent("""\
        namespace service {
        int read(const std::string& path) { return ::openat(AT_FDCWD, path.c_str(), O_RDONLY); }
        }
        """)},
     "service/games/Cache.cpp:23: AT_FDCWD in service::read"),
    ("a file sent by its name", {"service/games/Send.cpp": "namespace service {\nclass Page final : public Base {\n"
                                                         "  void s(Response& response) {\n"
                                                         "    response.sendFile(path, \"text/html\");\n  }\n};\n}\n"},
     "service/games/Send.cpp:4: sendFile in service::Page::s reaches a file by a path text in a member"),
    ("a context's key file by its name", {"updatemodule/Tls.cpp": "void t(Params& params) {\n"
                                                                  "  params->privateKeyFile = name;\n}\n"},
     "updatemodule/Tls.cpp:2: privateKeyFile in t reaches a file by a path text in a member"),
    ("a pidfd outside the keeper", {"tools/certtool/Kids.cpp": "int k(int pid) {\n"
                                                               "  return ::syscall(SYS_pidfd_open, pid, 0);\n}\n"},
     "tools/certtool/Kids.cpp:2: SYS_pidfd_open outside platform/Process.cpp"),
    ("a clone that hands back a pidfd", {"updater/Start.cpp": "int s(clone_args& args) {\n"
                                                             "  args.flags = CLONE_PIDFD;\n  return 0;\n}\n"},
     "updater/Start.cpp:2: CLONE_PIDFD outside platform/Process.cpp"),
    ("the working folder in a constructor's member list",
     {"service/games/Reader.cpp": "Reader::Reader(const std::string& path)\n  : m_in(::openat(AT_FDCWD, path, 0)), "
                                  "m_size{0}\n{\n}\n"},
     "service/games/Reader.cpp:2: AT_FDCWD in Reader::Reader"),
    ("the working folder outside any function",
     {"updatemodule/Log.cpp": "namespace updatemodule {\nconst int kHere = AT_FDCWD;\n}\n"},
     "updatemodule/Log.cpp:2: AT_FDCWD outside any function"),
    ("a row that uses one below it",
     {"docs/architecture.md": TABLE.replace("| `platform/` | utilities", "| `platform/` `tray/` | utilities")},
     "the row of common/ uses tray/, which is below it"),
]




def said_at(marker, text):
    """What the check says of the doc's first line that holds marker."""
    number = next(number for number, line in enumerate(TABLE.split("\n"), 1) if marker in line)
    return f"docs/architecture.md:{number}: {text}"


def doc_with(old, new):
    assert old in TABLE, old
    return {"docs/architecture.md": TABLE.replace(old, new)}


# Each plant of a name or path the doc gives that the source does not have.
DOC_PLANTS = [
    ("a misspelt qualified name", doc_with("`tray::Menu::onClick`", "`tray::Menu::onClik`"),
     said_at('a menu click', "names `tray::Menu::onClik`, which tray/Menu.cpp does not")),
    ("a misspelt name after a qualified one", doc_with("`refresh`", "`reload`"),
     said_at('a menu click', "names `reload`, which tray/Menu.cpp does not declare")),
    ("a name that another file declares", doc_with("platform/FileReplace.cpp |", "tray/Menu.cpp |"),
     said_at('replacing a file', "names `platform::replaceFile`, which tray/Menu.cpp")),
    ("a file that does not exist", doc_with("| tray/Menu.cpp |", "| tray/Menus.cpp |"),
     said_at('a menu click', "names tray/Menus.cpp, which does not exist")),
    ("a Python name the file does not declare", doc_with("`TempTree`", "`TempFolders`"),
     said_at('a test', "names `TempFolders`")),
    ("a global class put in a namespace", doc_with("`RunnableEx` (common", "`common::RunnableEx` (common"),
     said_at('owns its thread', "names `common::RunnableEx`, which common/RunnableEx.h")),
    ("a name only declared ahead",
     doc_with("`RunnableEx` (common/RunnableEx.h)", "`platform::Forward` (platform/FileReplace.h)"),
     said_at('owns its thread', "names `platform::Forward`, which platform/FileReplace.h")),
    ("a short name's text naming nothing", doc_with("`stopAndJoin`", "`stopAndJoinAll`"),
     said_at('owns its thread', "names `stopAndJoinAll`, which the source does not declare")),
    ("a namespace the library lacks", doc_with("| `ui` |", "| `ui`, `dialog` |"),
     said_at('| ui/ |', "the namespace column of ui/ names `dialog`, which its code does not")),
    ("a qualified name the library's text gives wrongly",
     doc_with("stand-ins: `platform::replaceFile`", "stand-ins: `platform::replace`"),
     said_at('| platform/ |', "the row of platform/ names `platform::replace`")),
]

# Each plant of code whose global names its row leaves out.
CODE_PLANTS = [
    ("a global class left out", {"ui/Window.h": "class Window {\npublic:\n    void show();\n};\n"},
     said_at('| ui/ |', "the namespace column of ui/ leaves out the global class `Window`")),
    ("a namespace left out",
     {"common/UpdaterFolders.h": 'namespace Patcher {\nconstexpr const char* kFolder = ".qiv";\n}\n'},
     said_at('| common/ |', "the namespace column of common/ leaves out the namespace")),
]


def load_check():
    spec = importlib.util.spec_from_file_location("check_rules", CHECK)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


CHECK_MODULE = load_check()


def run_check(files):
    """The check's exit code and what it said on a tree of files."""
    with tempfile.TemporaryDirectory() as root:
        for path, text in files.items():
            full = os.path.join(root, path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "w") as f:
                f.write(text)
        return run_check_at(root)


def run_check_at(root, *options, fixture_rows=FIXTURE_EXCEPTIONS):
    """The check's exit code and what it said, run in this process: a program start per plant
    would cost more than the check."""
    said = io.StringIO()
    arguments = sys.argv
    sys.argv = [CHECK, "--root", root, *options]
    exceptions = CHECK_MODULE.BY_NAME_EXCEPTIONS
    CHECK_MODULE.BY_NAME_EXCEPTIONS = exceptions + fixture_rows
    try:
        with contextlib.redirect_stdout(said), contextlib.redirect_stderr(said):
            code = CHECK_MODULE.main()
    except SystemExit as stopped:
        code = stopped.code if isinstance(stopped.code, int) else 1
        said.write(f"{stopped.code}\n")
    finally:
        sys.argv = arguments
        CHECK_MODULE.BY_NAME_EXCEPTIONS = exceptions
    return code, said.getvalue()


class RulesCheckTest(unittest.TestCase):
    def test_a_tree_that_keeps_the_rules_passes(self):
        code, said = run_check(CLEAN)
        self.assertEqual(0, code, said)

    def test_the_source_tree_keeps_the_rules(self):
        code, said = run_check_at(os.path.join(os.path.dirname(os.path.abspath(CHECK)), ".."))
        self.assertEqual(0, code, said)

    def test_each_planted_fault_fails_and_is_named(self):
        for name, plant, expected in PLANTS:
            with self.subTest(name):
                code, said = run_check({**CLEAN, **plant})
                self.assertEqual(1, code, said)
                for place in (expected,) if isinstance(expected, str) else expected:
                    self.assertIn(place, said)
                self.assertIn("rules check:", said)

    def test_each_name_of_the_doc_that_the_source_lacks_fails_and_is_named(self):
        for name, plant, expected in DOC_PLANTS + CODE_PLANTS:
            with self.subTest(name):
                code, said = run_check({**CLEAN, **plant})
                self.assertEqual(1, code, said)
                self.assertIn(expected, said)

# --- what ships ---------------------------------------------------------------------------------

# A build's link steps, as Ninja names them: a static library with a testing/ file, a program
# the build installs, a program the architecture names, a library of the build that one links,
# and a test program and the demo, which ship nothing.
LINK_STEPS = """\
rule CXX_EXECUTABLE_LINKER__zelvo-tray_Release
  command = c++ $in -o $out
build tray/libzelvo_tray.a: CXX_STATIC_LIBRARY_LINKER__zelvo_tray_Release tray/CMakeFiles/t.dir/Menu.cpp.o $
    tray/CMakeFiles/t.dir/testing/Reaper.cpp.o || cmake_object_order_depends_target_zelvo_tray
build tray/zelvo-tray: CXX_EXECUTABLE_LINKER__zelvo-tray_Release tray/CMakeFiles/z.dir/main.cpp.o | $
    tray/libzelvo_tray.a /usr/lib/x86_64-linux-gnu/libglib-2.0.so || tray/libzelvo_tray.a
build tools/reg/libreg$ helpers.so: CXX_SHARED_LIBRARY_LINKER__reg_helpers_Release tools/reg/CMakeFiles/h.dir/Helpers.cpp.o
build tools/reg/zelvo-reg: CXX_EXECUTABLE_LINKER__zelvo-reg_Release tools/reg/CMakeFiles/r.dir/main.cpp.o $
    tools/reg/CMakeFiles/r.dir/Reg$ Tool.cpp.o | tools/reg/libreg$ helpers.so
build tray/zelvo_tray_tests: CXX_EXECUTABLE_LINKER__zelvo_tray_tests_Release tray/CMakeFiles/u.dir/Menu_test.cpp.o $
    tray/CMakeFiles/u.dir/testing/Peer.cpp.o | tray/libzelvo_tray.a
build demo/zelvo-demo: CXX_EXECUTABLE_LINKER__zelvo-demo_Release demo/CMakeFiles/d.dir/main.cpp.o
build zelvo-tray: phony tray/zelvo-tray
"""


class ShippedLinksTest(unittest.TestCase):
    def test_what_ships_is_what_the_installed_and_named_programs_link(self):
        with tempfile.TemporaryDirectory() as build:
            with open(os.path.join(build, "build.ninja"), "w") as f:
                f.write(LINK_STEPS)
            os.makedirs(os.path.join(build, "tray"))
            with open(os.path.join(build, "tray", "cmake_install.cmake"), "w") as f:
                f.write(f'  file(INSTALL DESTINATION "${{CMAKE_INSTALL_PREFIX}}/." TYPE EXECUTABLE FILES '
                        f'"{build}/tray/zelvo-tray")\n')
            links = CHECK_MODULE.object_references.shipped_links(build, {"zelvo-reg", "lockfind"})
            objects = {os.path.relpath(program, build): sorted(os.path.relpath(o, build) for o in linked)
                       for program, linked in links.items()}
        self.assertEqual({
            "tray/zelvo-tray": ["tray/CMakeFiles/t.dir/Menu.cpp.o", "tray/CMakeFiles/t.dir/testing/Reaper.cpp.o",
                                "tray/CMakeFiles/z.dir/main.cpp.o"],
            "tools/reg/zelvo-reg": ["tools/reg/CMakeFiles/h.dir/Helpers.cpp.o", "tools/reg/CMakeFiles/r.dir/Reg Tool.cpp.o",
                                    "tools/reg/CMakeFiles/r.dir/main.cpp.o"],
        }, objects)

    def test_the_architecture_names_the_programs_that_ship(self):
        root = os.path.join(os.path.dirname(os.path.abspath(CHECK)), "..")
        names = CHECK_MODULE.shipped_program_names(root)
        self.assertTrue({"zelvo-service", "zelvoupdater", "zelvo-tray", "zelvo-ui", "zelvo-reg", "lockfind",
                         "libnppluginzelvo.so"} <= names, names)


# --- the objects' by-name rule ----------------------------------------------------------------

# Each spelling of a by-name file use that the compiler makes a reference of, planted as a
# function of its own in a file of the service: (function, its body, what the check names).
# The body has p (const char*), s (const std::string&) and argv at hand.
OBJECT_SPELLINGS = [
    ("plantCall", "return ::open(p, O_RDONLY);", "open64"),
    ("plantPointer", "auto opener = &::open;\n  return opener(p, O_RDONLY);", "open64"),
    ("plantMacro", "return PLANT_OPEN(p, O_RDONLY);", "open64"),
    ("plantParentheses", "return (::unlink)(p);", "unlink"),
    ("plantAndAlso", "const bool ready = s.size() > 1;\n  return ready && unlink(p);", "unlink"),
    ("plantTable", "static int (*const table[])(const char*) = {&::unlink, &::rmdir};\n"
                   "  return table[s.size() % 2](p);", "unlink"),
    ("plantLambda", "auto gone = [p] { return ::rmdir(p); };\n  return gone();", "rmdir"),
    ("plantFunctionObject", "std::function<int()> made = [p] { return ::mkdir(p, 0700); };\n  return made();",
     "mkdir"),
    ("plantUsing", "using namespace std;\n  return remove(p);", "remove"),
    ("plantStat", "struct stat info;\n  return ::stat(p, &info);", "stat"),
    ("plantAccess", "return ::access(p, R_OK);", "access"),
    ("plantChmod", "return ::chmod(p, 0600);", "chmod"),
    ("plantRealpath", "char* real = ::realpath(p, nullptr);\n  std::free(real);\n  return real != nullptr;",
     "realpath"),
    ("plantFopen", "std::FILE* file = std::fopen(p, \"r\");\n  return file != nullptr;", "fopen"),
    ("plantOpendir", "return ::opendir(p) != nullptr;", "opendir"),
    ("plantSqlite", "sqlite3* db = nullptr;\n  return sqlite3_open(p, &db);", "sqlite3_open"),
    ("plantBio", "return BIO_new_file(p, \"r\") != nullptr;", "BIO_new_file"),
    ("plantDlopen", "return ::dlopen(p, RTLD_NOW) != nullptr;", "dlopen"),
    ("plantExecv", "return ::execv(p, argv);", "execv"),
    ("plantSystem", "return std::system(p);", "system"),
    ("plantPopen", "return ::popen(p, \"r\") != nullptr;", "popen"),
    ("plantSpawn", "pid_t pid;\n  return ::posix_spawn(&pid, p, nullptr, nullptr, argv, argv);", "posix_spawn"),
    ("plantIfstream", "std::ifstream in(s);\n  return in.good();", "std::basic_"),
    ("plantOpenLater", "std::ofstream out;\n  out.open(p);\n  return out.good();", "std::basic_"),
    ("plantExists", "return std::filesystem::exists(s);", "std::filesystem::"),
    ("plantListing", "return std::filesystem::directory_iterator(s) != std::filesystem::directory_iterator();",
     "std::filesystem::directory_iterator::directory_iterator("),
    ("plantPocoFile", "return Poco::File(s).exists();", "Poco::File::"),
    ("plantPocoStream", "Poco::FileInputStream in(s);\n  return in.good();", "Poco::FileInputStream::"),
    ("plantPocoFolder", "Poco::DirectoryIterator it(s);\n  return it.name().empty();", "Poco::DirectoryIterator::"),
    ("plantLaunch", "Poco::Process::Args args;\n  return Poco::Process::launch(s, args).id();",
     "Poco::Process::launch("),
    ("plantCertificate", "Poco::Crypto::X509Certificate certificate(s);\n  return certificate.commonName().empty();",
     "Poco::Crypto::X509Certificate::X509Certificate(std::string const&)"),
    ("plantXml", "Poco::XML::DOMParser parser;\n  Poco::AutoPtr<Poco::XML::Document> document = parser.parse(s);\n"
                 "  return document.isNull();", "Poco::XML::DOMParser::parse(std::string const&)"),
    ("plantFileChannel", "Poco::AutoPtr<Poco::FileChannel> channel(new Poco::FileChannel(s));\n"
                         "  return channel.isNull();", "Poco::FileChannel::"),
    ("plantMoveFile", "Utilities::moveFile(s, s + \".old\");\n  return 0;", "Utilities::moveFile("),
    ("plantReadLink", "std::string target;\n  return platform::readLinkTarget(s, target);",
     "platform::readLinkTarget("),
    ("plantFileVersion", "std::wstring version;\n  return Utilities::getFileVersionW(L\"a\", version);",
     "Utilities::getFileVersionW("),
    ("plantNewHelper", "return platform::plantedStat(s);", "platform::plantedStat(std::string const&)"),
    ("plantVirtual", "return platform::plantedReader()->read(s);", "platform::plantedReader() (which reaches stat"),
    ("plantHandler", "return platform::plantedCheck()(s);", "platform::plantedCheck() (which reaches stat"),
    ("plantGlobalHandler", "return platform::plantedLinkCheck(s);", "platform::plantedLinkCheck (which reaches lstat"),
    ("plantSocket", "sockaddr_un address{};\n  address.sun_family = AF_UNIX;\n"
                    "  std::strncpy(address.sun_path, p, sizeof address.sun_path - 1);\n"
                    "  return ::bind(s.size(), reinterpret_cast<sockaddr*>(&address), sizeof address);", "bind"),
    ("plantExceptedCall", "return plantOpenExcepted(p);", "plantOpenExcepted(char const*) (which reaches open64)"),
]
# Rows of the plant: a function that may go by name, one that takes a path text and one that
# does not; only the first one's callers are refused.
PLANT_EXCEPTIONS = (
    ("service/games/Plant.cpp", "plantOpenExcepted(char const*)", "the fixture's own file, named by its caller"),
    ("service/games/Plant.cpp", "plantOpenFixed()", "the fixture's own file at a fixed place"),
)
# Each wait for a child and each system call by number, planted as above, and what the
# check names.
RAW_CALLS = [
    ("plantWaitpid", "int status = 0;\n  return ::waitpid(static_cast<pid_t>(s.size()), &status, WNOHANG);",
     "waitpid"),
    ("plantWaitid", "siginfo_t info{};\n  return ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG);", "waitid"),
    ("plantSyscall", "return static_cast<int>(::syscall(SYS_gettid));", "syscall"),
]

PLANT_HEAD = """\
#include "common/FileOperations.h"
#include "common/Utilities.h"
#include "platform/FileFacts.h"

#include <Poco/AutoPtr.h>
#include <Poco/Crypto/X509Certificate.h>
#include <Poco/DOM/DOMParser.h>
#include <Poco/DOM/Document.h>
#include <Poco/DirectoryIterator.h>
#include <Poco/File.h>
#include <Poco/FileChannel.h>
#include <Poco/FileStream.h>
#include <Poco/Process.h>
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <openssl/bio.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#define PLANT_OPEN ::open

namespace platform {
bool plantedStat(const std::string& path);
struct PlantedReader
{
    virtual ~PlantedReader() = default;
    virtual bool read(const std::string& path) const = 0;
};
std::unique_ptr<PlantedReader> plantedReader();
std::function<bool(const std::string&)> plantedCheck();
extern std::function<bool(const std::string&)> plantedLinkCheck;
}

__attribute__((noinline)) int plantOpenExcepted(const char* p) { return ::open(p, O_RDONLY); }
__attribute__((noinline)) int plantOpenFixed() { return ::open("/etc/hostname", O_RDONLY); }
int plantFixedCaller() { return plantOpenFixed(); }

// A pointer the program holds in its data, no function's.
int (*plantedOpener)(const char*, int, ...) = &::open;

int plantQuiet(const char* p) { return static_cast<int>(std::string(p).size()); }
"""

PLANT_HELPER = """\
#include <sys/stat.h>
#include <functional>
#include <memory>
#include <string>

namespace platform {
bool plantedStat(const std::string& path)
{
    struct stat info;
    return ::stat(path.c_str(), &info) == 0;
}

struct PlantedReader
{
    virtual ~PlantedReader() = default;
    virtual bool read(const std::string& path) const = 0;
};

namespace {
struct StatReader final : PlantedReader
{
    bool read(const std::string& path) const override
    {
        struct stat info;
        return ::stat(path.c_str(), &info) == 0;
    }
};
}

std::unique_ptr<PlantedReader> plantedReader() { return std::make_unique<StatReader>(); }

std::function<bool(const std::string&)> plantedCheck()
{
    return [](const std::string& path) {
        struct stat info;
        return ::stat(path.c_str(), &info) == 0;
    };
}

std::function<bool(const std::string&)> plantedLinkCheck = [](const std::string& path) {
    struct stat info;
    return ::lstat(path.c_str(), &info) == 0;
};
}
"""


def plant_source():
    functions = [f"int {name}(const char* p, const std::string& s, char* const* argv)\n{{\n"
                 f"  (void)p; (void)s; (void)argv;\n  {body}\n}}\n" for name, body, _ in OBJECT_SPELLINGS + RAW_CALLS]
    return PLANT_HEAD + "\n" + "\n".join(functions)


def compile_commands(build):
    with open(os.path.join(build, "compile_commands.json")) as f:
        return json.load(f)


def compile_plant(build, source_text, like, folder):
    """Compiles source_text as the build compiles the file like (its flags, its includes) into
    an object in folder; the object's path."""
    entry = next(e for e in compile_commands(build) if e["file"].endswith(like))
    words = shlex.split(entry["command"]) if "command" in entry else list(entry["arguments"])
    at = words.index("-o")
    del words[at:at + 2]
    at = words.index("-c")
    del words[at:at + 2]
    source = os.path.join(folder, os.path.basename(like).replace(".cpp", "_plant.cpp"))
    with open(source, "w") as f:
        f.write(source_text)
    output = source + ".o"
    words = [w for w in words if w != "-Werror"] + ["-o", output, "-c", source]
    subprocess.run(words, cwd=entry["directory"], check=True)
    return output


# Each start of, wait for or signal by pid to a process, each lookup of one by its name, and each
# system call of one by its number, that the compiler makes a reference of: planted as a
# function of its own in a file of each program that ships: (function, its body, what the
# check names). The body has p (const char*) and argv at hand.
PROCESS_SPELLINGS = [
    ("plantFork", "return ::fork();", "fork"),
    ("plantVfork", "return ::vfork();", "vfork"),
    ("plantClone", "static char stack[1 << 14];\n  return ::clone(plantChild, stack + sizeof stack, SIGCHLD, nullptr);",
     "clone"),
    ("plantSpawn", "pid_t pid;\n  return ::posix_spawn(&pid, p, nullptr, nullptr, argv, argv);", "posix_spawn"),
    ("plantSpawnByPath", "pid_t pid;\n  return ::posix_spawnp(&pid, p, nullptr, nullptr, argv, argv);",
     "posix_spawnp"),
    ("plantPopen", "return ::popen(p, \"r\") != nullptr;", "popen"),
    ("plantPclose", "return ::pclose(reinterpret_cast<std::FILE*>(const_cast<char**>(argv)));", "pclose"),
    ("plantSystem", "return std::system(p);", "system"),
    ("plantPocoLaunch", "return Poco::Process::launch(p, Poco::Process::Args()).id();", "Poco::Process::launch("),
    ("plantPocoHandleWait", "Poco::ProcessHandle handle = Poco::Process::launch(p, Poco::Process::Args());\n"
                            "  return handle.wait();", "Poco::ProcessHandle::wait("),
    ("plantPocoWait", "Poco::ProcessHandle handle = Poco::Process::launch(p, Poco::Process::Args());\n"
                      "  return Poco::Process::wait(handle);", "Poco::Process::wait("),
    ("plantPocoKill", "Poco::Process::kill(static_cast<Poco::Process::PID>(std::strlen(p)));\n  return 0;",
     "Poco::Process::kill(int)"),
    ("plantGlibSpawn", "return g_spawn_command_line_async(p, nullptr);", "g_spawn_command_line_async"),
    ("plantGlibSpawnSync", "return g_spawn_sync(nullptr, argv, nullptr, 0, nullptr, nullptr, nullptr, nullptr, "
                           "nullptr, nullptr);", "g_spawn_sync"),
    ("plantChildWatch", "return static_cast<int>(g_child_watch_add(std::atoi(p), nullptr, nullptr));",
     "g_child_watch_add"),
    ("plantWaitpid", "int status = 0;\n  return ::waitpid(-1, &status, WNOHANG);", "waitpid"),
    ("plantWaitid", "siginfo_t info{};\n  return ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG);", "waitid"),
    ("plantWait4", "int status = 0;\n  return ::wait4(-1, &status, WNOHANG, nullptr);", "wait4"),
    ("plantWait3", "int status = 0;\n  return ::wait3(&status, WNOHANG, nullptr);", "wait3"),
    ("plantWait", "int status = 0;\n  return ::wait(&status);", "wait"),
    ("plantLookUp", "return ::dlsym(RTLD_DEFAULT, \"waitpid\") != nullptr;", "a lookup of waitpid by its name"),
    ("plantLookUpThroughAHelper", "return plantLookUpName(\"fork\") != nullptr;", "a lookup of fork by its name"),
    ("plantLookUpFromAnArray", "static const char kName[] = \"system\";\n  return ::dlsym(RTLD_NEXT, kName) != nullptr;",
     "a lookup of system by its name"),
    ("plantLookUpAVersion", "return ::dlvsym(RTLD_NEXT, \"posix_spawn\", \"GLIBC_2.15\") != nullptr;",
     "a lookup of posix_spawn by its name"),
    ("plantLookUpGlib", "return ::dlsym(RTLD_DEFAULT, \"g_spawn_async\") != nullptr;",
     "a lookup of g_spawn_async by its name"),
    ("plantLookUpPoco", "return ::dlsym(RTLD_DEFAULT, \"_ZN4Poco7Process6launchERKNSt7__cxx1112basic_stringIcSt11"
                        "char_traitsIcESaIcEEERKSt6vectorIS6_SaIS6_EE\") != nullptr;",
     "a lookup of Poco::Process::launch("),
    ("plantWaitByNumber", "return static_cast<int>(::syscall(SYS_wait4, -1, nullptr, WNOHANG, nullptr));",
     "syscall 61 (wait4)"),
    ("plantCloneByNumber", "return static_cast<int>(::syscall(SYS_clone3, nullptr, 0));", "syscall 435 (clone3)"),
    ("plantSignalsByNumber", "return static_cast<int>(::syscall(SYS_rt_sigaction, 17, nullptr, nullptr, 8));",
     "syscall 13 (rt_sigaction)"),
    ("plantBareNumber", "return static_cast<int>(::syscall(61, -1, nullptr, 0, nullptr));", "syscall 61 (wait4)"),
    ("plantComputedNumber", "return static_cast<int>(::syscall(std::atol(p)));", "with a number the rules cannot read"),
]
# What a program may do: its own pid, a lookup of a name of its own, a system call of another
# number.
QUIET_PROCESS_SPELLINGS = [
    ("plantOwnPid", "return ::getpid();"),
    ("plantLookUpOwn", "return ::dlsym(RTLD_DEFAULT, \"updater_create\") != nullptr;"),
    ("plantThreadId", "return static_cast<int>(::syscall(SYS_gettid));"),
]
PROCESS_PLANT_HEAD = """\
#include <Poco/Process.h>
#include <dlfcn.h>
#include <sched.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" {
int g_spawn_command_line_async(const char* command, void** error);
int g_spawn_sync(const char* folder, char* const* argv, char** environment, int flags, void* setUp, void* data,
                 char** output, char** errors, int* status, void** error);
unsigned g_child_watch_add(int pid, void* function, void* data);
}

__attribute__((noinline)) void* plantLookUpName(const char* name) { return ::dlsym(RTLD_DEFAULT, name); }
int plantChild(void*) { return 0; }
"""
# The programs whose files get the plant, each compiled as the build compiles one of its files.
PROCESS_PLANT_PROGRAMS = [("tray/", "tray/TrayClient.cpp"), ("ui/", "ui/UIClient.cpp"),
                          ("updater/program/", "updater/program/LcsUpdater.cpp")]
PROCESS_SIGNATURE = "(char const*, char* const*)"
# The files of each program that hold the plant, and whether a shipped program links them.
PROCESS_PLANT_FILES = {
    "tray/": [("tray/ProcessPlant.cpp", True), ("tray/testing/ProcessPlant.cpp", True)],
    "ui/": [("ui/ProcessPlant.cpp", True), ("ui/testing/ProcessPlant.cpp", False)],
    "updater/program/": [("updater/program/ProcessPlant.cpp", True)],
}


def process_plant_source():
    bodies = [(name, body) for name, body, _ in PROCESS_SPELLINGS] + QUIET_PROCESS_SPELLINGS
    functions = [f"int {name}(const char* p, char* const* argv)\n{{\n  (void)p; (void)argv;\n  {body}\n}}\n"
                 for name, body in bodies]
    return PROCESS_PLANT_HEAD + "\n" + "\n".join(functions)


# Each spelling that a list of names, SIGCHLD read from the text, or a lookup followed one caller
# deep let by, planted in a file of the shipped program named: (the program's folder, a file of
# it whose flags the plant takes, the function, its body, what the check names). The body has p
# and argv at hand.
FAMILY_SPELLINGS = [
    ("tray/", "tray/TrayClient.cpp", "plantForkPty",
     "int terminal = -1;\n  return ::forkpty(&terminal, nullptr, nullptr, nullptr);", "forkpty"),
    ("ui/", "ui/UIClient.cpp", "plantInnerVfork", "return __vfork();", "__vfork"),
    ("launcher/", "launcher/Launcher.cpp", "plantLibcFork", "return __libc_fork();", "__libc_fork"),
    ("plugin/", "plugin/PluginClient.cpp", "plantChildIgnoredByName",
     "return ::signal(kChildSignal, SIG_IGN) == SIG_ERR;", "signal"),
    ("plugin/", "plugin/PluginClient.cpp", "plantChildIgnoredByHex", "return ::signal(0x11, SIG_IGN) == SIG_ERR;",
     "signal"),
    ("updater/program/", "updater/program/LcsUpdater.cpp", "plantSubreaper",
     "return ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);", "prctl"),
    ("updater/program/", "updater/program/LcsUpdater.cpp", "plantChildDescriptor",
     "sigset_t set;\n  sigemptyset(&set);\n  sigaddset(&set, SIGCHLD);\n  return ::signalfd(-1, &set, SFD_CLOEXEC);",
     "signalfd"),
    ("updater/program/", "updater/program/LcsUpdater.cpp", "plantChildTimedWait",
     "sigset_t set;\n  sigemptyset(&set);\n  sigaddset(&set, SIGCHLD);\n  const timespec none{};\n"
     "  return ::sigtimedwait(&set, nullptr, &none);", "sigtimedwait"),
    ("tools/lockfind/", "tools/lockfind/LockFinder.cpp", "plantLookUpTwoDeep",
     "return plantOuterLookUp(\"waitpid\") != nullptr;", "a lookup of waitpid by its name"),
]
# What a row of SIGNAL_EXCEPTIONS lets by: another signal's disposition, beside the plugin's plants.
QUIET_FAMILY_SPELLINGS = [("plugin/", "plantPipeIgnored", "return ::signal(SIGPIPE, SIG_IGN) == SIG_ERR;")]
FAMILY_PLANT_HEAD = """\
#include <dlfcn.h>
#include <pty.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <csignal>
#include <ctime>

extern "C" pid_t __vfork(void);
extern "C" pid_t __libc_fork(void);
void* plantOuterLookUp(const char* name);
constexpr int kChildSignal = 17;
"""
# The helpers that the lockfind plant hands its name to, in another file of lockfind.
FAMILY_LOOKUP_HELPERS = """\
#include <dlfcn.h>

__attribute__((noinline)) void* plantInnerLookUp(const char* name) { return ::dlsym(RTLD_DEFAULT, name); }
__attribute__((noinline)) void* plantOuterLookUp(const char* name) { return plantInnerLookUp(name); }
"""


def family_plant_sources():
    """{(the program's folder, a file of it): the plant's text} of each program planted."""
    sources = {}
    for folder, like, name, body, _ in FAMILY_SPELLINGS:
        sources.setdefault((folder, like), []).append((name, body))
    for folder, name, body in QUIET_FAMILY_SPELLINGS:
        like = next(like for (planted, like) in sources if planted == folder)
        sources[(folder, like)].append((name, body))
    return {key: FAMILY_PLANT_HEAD + "\n" + "\n".join(
        f"int {name}(const char* p, char* const* argv)\n{{\n  (void)p; (void)argv;\n  {body}\n}}\n"
        for name, body in bodies) for key, bodies in sources.items()}


# Each name lookup of the C library, Poco and Asio, planted in a file of the service: (function,
# its body, what the check names). The body has host (const char*) at hand.
LOOKUP_SPELLINGS = [
    ("plantGetaddrinfo", "addrinfo* list = nullptr;\n  return ::getaddrinfo(host, nullptr, nullptr, &list);",
     "getaddrinfo"),
    ("plantGethostbyname", "return ::gethostbyname(host) != nullptr;", "gethostbyname"),
    ("plantPocoDns", "return Poco::Net::DNS::hostByName(host).addresses().size();", "Poco::Net::DNS::hostByName("),
    ("plantPocoAddress", "return Poco::Net::SocketAddress(std::string(host), 80).port();",
     "Poco::Net::SocketAddress::SocketAddress("),
    ("plantAsio", "boost::asio::io_context io;\n  boost::asio::ip::tcp::resolver resolver(io);\n"
     "  return resolver.resolve(host, \"80\").size();", ""),  # a resolver's member or the C library's, as inlined
]
LOOKUP_PLANT_HEAD = """\
#include <Poco/Net/DNS.h>
#include <Poco/Net/HostEntry.h>
#include <Poco/Net/SocketAddress.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <netdb.h>

#include <string>
"""


def lookup_plant_source():
    return LOOKUP_PLANT_HEAD + "\n".join(f"int {name}(const char* host)\n{{\n  {body}\n}}\n"
                                         for name, body, _ in LOOKUP_SPELLINGS)


# A step of a run that asks who is at the seat, as the desktop's owner once did, planted in a file
# of the service's act code.
SEAT_PLANT = """\
#include "platform/Session.h"

int plantDesktopOwner()
{
    const std::optional<platform::SessionUser> user = platform::activeSessionUser();
    return user ? static_cast<int>(user->uid) : -1;
}
"""


@unittest.skipUnless(BUILD, "no build folder given")
class ObjectRulesTest(unittest.TestCase):
    """The by-name rule on what the compiler made of the real tree and of planted files."""

    @classmethod
    def setUpClass(cls):
        cls.objects, cls.missing = CHECK_MODULE.read_build(BUILD)
        cls.folder = tempfile.mkdtemp()
        cls.plant = compile_plant(BUILD, plant_source(), "service/games/GameManager.cpp", cls.folder)
        cls.helper = compile_plant(BUILD, PLANT_HELPER, "platform/FileFacts.cpp", cls.folder)
        cls.process_reach = cls.reach_with_process_plants()
        cls.process_faults = CHECK_MODULE.raw_call_faults(cls.process_reach)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.folder)

    def reach_with_plants(self, exceptions=None):
        objects = dict(self.objects)
        for source, path in (("service/games/Plant.cpp", self.plant), ("platform/PlantHelper.cpp", self.helper)):
            objects[path] = CHECK_MODULE.object_references.ObjectFile(path, source)
        rows = (CHECK_MODULE.BY_NAME_EXCEPTIONS if exceptions is None else exceptions) + PLANT_EXCEPTIONS
        sockets = CHECK_MODULE.unix_socket_sources({"service/games/Plant.cpp": plant_source()})
        return CHECK_MODULE.ByNameReach(objects, rows, unix_socket_sources=sockets)

    def faults_with_plants(self, exceptions=None):
        return self.reach_with_plants(exceptions).faults()

    def test_the_real_tree_keeps_the_rule(self):
        root = os.path.join(os.path.dirname(os.path.abspath(CHECK)), "..")
        code, said = run_check_at(root, "--build", BUILD, fixture_rows=())
        self.assertEqual(0, code, said)

    def test_each_planted_spelling_is_refused_with_its_file_and_function(self):
        faults, _ = self.faults_with_plants()
        planted = [fault for fault in faults if fault.startswith("service/games/Plant.cpp: ")]
        for name, _, what in OBJECT_SPELLINGS:
            with self.subTest(name):
                said = [fault for fault in planted if f" in {name}(char const*, std::string const&, char* const*)"
                        in fault]
                self.assertTrue(any(what in fault for fault in said), "\n".join(said or planted))
        self.assertTrue(any("open64 by a path text in plantedOpener:" in fault for fault in planted),
                        "\n".join(planted))
        self.assertFalse([fault for fault in planted if " in plantQuiet(" in fault])
        # A row is for its function's own calls: a caller that passes it a path text is refused,
        # one of a function that takes none is not.
        self.assertFalse([fault for fault in planted if " in plantOpenExcepted(" in fault or "plantFixed" in fault])
        # The new helper is found from its object, in platform/, which the rule does not check.
        self.assertFalse([fault for fault in faults if fault.startswith("platform/PlantHelper.cpp")])

    def test_a_row_excepts_its_one_function_and_an_unused_row_fails(self):
        signature = "plantCall(char const*, std::string const&, char* const*)"
        rows = CHECK_MODULE.BY_NAME_EXCEPTIONS + (
            ("service/games/Plant.cpp", signature, "the fixture's own file"),
            ("service/games/Plant.cpp", "plantQuiet(char const*)", "goes by no name"))
        faults, used = self.faults_with_plants(rows)
        self.assertFalse([fault for fault in faults if f" in {signature}" in fault])
        self.assertTrue([fault for fault in faults if " in plantPointer(" in fault])
        self.assertIn(("service/games/Plant.cpp", signature), used)
        self.assertNotIn(("service/games/Plant.cpp", "plantQuiet(char const*)"), used)

    def test_each_name_lookup_is_refused_but_in_the_helper(self):
        objects = dict(self.objects)
        made = compile_plant(BUILD, lookup_plant_source(), "service/sysinfo/NetStat.cpp", self.folder)
        for source, linked in (("service/sysinfo/LookupPlant.cpp", True), ("common/NameLookup.cpp", True),
                               ("service/sysinfo/UnlinkedPlant.cpp", False)):
            copy = os.path.join(self.folder, source.replace("/", "_") + ".o")
            shutil.copyfile(made, copy)
            planted = CHECK_MODULE.object_references.ObjectFile(copy, source)
            planted.linked = linked
            objects[copy] = planted
        faults = CHECK_MODULE.name_lookup_faults(CHECK_MODULE.ByNameReach(objects))
        for name, _, what in LOOKUP_SPELLINGS:
            with self.subTest(name):
                self.assertTrue([fault for fault in faults if fault.startswith("service/sysinfo/LookupPlant.cpp: ")
                                 and what in fault and f" in {name}(char const*)" in fault], "\n".join(faults))
        self.assertEqual([], [fault for fault in faults if not fault.startswith("service/sysinfo/LookupPlant.cpp: ")])

    def test_who_is_at_the_seat_is_asked_only_where_a_row_says_why(self):
        objects = dict(self.objects)
        made = compile_plant(BUILD, SEAT_PLANT, "service/games/GameManagerRun.cpp", self.folder)
        source = "service/games/GameManagerRunSeatPlant.cpp"
        planted = CHECK_MODULE.object_references.ObjectFile(made, source)
        planted.linked = True
        objects[made] = planted
        reach = CHECK_MODULE.ByNameReach(objects)
        faults = CHECK_MODULE.seat_faults(reach)
        self.assertEqual([f"{source}: platform::activeSessionUser() in plantDesktopOwner() asks who is at the seat: "
                          f"{CHECK_MODULE.SEAT_ADVICE}, or give that function a row of SEAT_EXCEPTIONS with its "
                          f"reason: (\"{source}\", \"plantDesktopOwner()\", ...)"], faults)
        row = (source, "plantDesktopOwner()", "the fixture's own")
        self.assertEqual([], CHECK_MODULE.seat_faults(reach, CHECK_MODULE.SEAT_EXCEPTIONS + (row,)))

    def test_each_wait_for_a_child_and_system_call_by_number_is_refused(self):
        faults = CHECK_MODULE.raw_call_faults(self.reach_with_plants())
        planted = [fault for fault in faults if fault.startswith("service/games/Plant.cpp: ")]
        for name, _, what in RAW_CALLS:
            with self.subTest(name):
                self.assertTrue([fault for fault in planted if fault.startswith(
                    f"service/games/Plant.cpp: {what} in {name}(char const*, std::string const&, char* const*)")],
                                "\n".join(planted))
        # The by-name plants that start a process are the keeper's rule's too; nothing else is.
        starts = [f" in {name}(" for name in ("plantSystem", "plantPopen", "plantSpawn", "plantLaunch")]
        others = [fault for fault in planted if not any(start in fault for start in starts)]
        self.assertEqual(len(RAW_CALLS), len(others), "\n".join(planted))
        self.assertEqual(len(starts), len(planted) - len(others), "\n".join(planted))

    @classmethod
    def reach_with_process_plants(cls):
        """The reach of the build's objects and of the process plant in a file of each shipped
        program, and in a testing/ file that a shipped program links and one that none does."""
        objects = dict(cls.objects)
        for folder, like in PROCESS_PLANT_PROGRAMS:
            made = compile_plant(BUILD, process_plant_source(), like, cls.folder)
            for source, linked in PROCESS_PLANT_FILES[folder]:
                copy = os.path.join(cls.folder, source.replace("/", "_") + ".o")
                shutil.copyfile(made, copy)
                planted = CHECK_MODULE.object_references.ObjectFile(copy, source)
                planted.linked = linked
                objects[copy] = planted
        cls.add_family_plants(objects)
        return CHECK_MODULE.ByNameReach(objects)

    @classmethod
    def add_family_plants(cls, objects):
        """Each family plant in a file of its program, which a shipped program links; lockfind's
        helpers in another file of it."""
        plants = list(family_plant_sources().items())
        plants.append((("tools/lockfind/", "tools/lockfind/ProcessStatus.cpp"), FAMILY_LOOKUP_HELPERS))
        folder = os.path.join(cls.folder, "family")
        os.makedirs(folder)
        for (_, like), text in plants:
            made = compile_plant(BUILD, text, like, folder)
            source = like.replace(".cpp", "FamilyPlant.cpp")
            planted = CHECK_MODULE.object_references.ObjectFile(made, source)
            planted.linked = True
            objects[made] = planted

    def test_each_process_start_wait_and_lookup_is_refused_in_every_shipped_program(self):
        for source in (f"{folder}ProcessPlant.cpp" for folder, _ in PROCESS_PLANT_PROGRAMS):
            planted = [fault for fault in self.process_faults if fault.startswith(f"{source}: ")]
            for name, _, what in PROCESS_SPELLINGS:
                with self.subTest(f"{name} in {source}"):
                    self.assertTrue([fault for fault in planted if fault.startswith(f"{source}: ") and what in fault
                                     and f" in {name}{PROCESS_SIGNATURE}" in fault], "\n".join(planted))
            for name, _ in QUIET_PROCESS_SPELLINGS:
                with self.subTest(f"{name} in {source}"):
                    self.assertFalse([fault for fault in planted if f" in {name}{PROCESS_SIGNATURE}" in fault
                                      and "a system call by its number, which the rules cannot read" not in fault])

    def test_each_family_spelling_is_refused_where_it_was_planted(self):
        for _, like, name, _, what in FAMILY_SPELLINGS:
            source = like.replace(".cpp", "FamilyPlant.cpp")
            with self.subTest(f"{name} in {source}"):
                planted = [fault for fault in self.process_faults if fault.startswith(f"{source}: ")]
                self.assertTrue([fault for fault in planted if fault.startswith(f"{source}: {what} in {name}"
                                                                                f"{PROCESS_SIGNATURE}")],
                                "\n".join(planted))
        # The helpers that look the name up hold no name of a process call.
        self.assertFalse([fault for fault in self.process_faults
                          if fault.startswith("tools/lockfind/ProcessStatusFamilyPlant.cpp")])

    def test_a_signal_row_holds_for_other_signals_than_sigchld_and_not_for_a_reaper(self):
        plugin, updater = "plugin/PluginClientFamilyPlant.cpp", "updater/program/LcsUpdaterFamilyPlant.cpp"
        planted = {plugin: ("plantChildIgnoredByName", "plantChildIgnoredByHex", "plantPipeIgnored"),
                   updater: ("plantSubreaper",)}
        rows = CHECK_MODULE.SIGNAL_EXCEPTIONS + tuple(
            (source, f"{name}{PROCESS_SIGNATURE}", "the fixture's own signal") for source, names in planted.items()
            for name in names) + (("tray/TrayClientFamilyPlant.cpp", f"plantForkPty{PROCESS_SIGNATURE}", "none"),)
        said = "\n".join(CHECK_MODULE.raw_call_faults(self.process_reach, signal_exceptions=rows))
        # A row of a function that handles no signal is refused as unused.
        self.assertIn(f"SIGNAL_EXCEPTIONS names plantForkPty{PROCESS_SIGNATURE}, which takes, blocks or waits for no "
                      f"signal there: remove its row", said)
        for name in planted[plugin][:2]:
            with self.subTest(name):
                self.assertIn(f"{plugin}: signal of SIGCHLD, 17, in {name}{PROCESS_SIGNATURE}", said)
        self.assertIn(f"{updater}: prctl of a child reaper (PR_SET_CHILD_SUBREAPER), 36, in plantSubreaper", said)
        self.assertNotIn("plantPipeIgnored", said)
        # Without its row, another signal's disposition is refused too.
        self.assertIn(f"{plugin}: signal in plantPipeIgnored{PROCESS_SIGNATURE}", "\n".join(self.process_faults))

    def test_a_process_system_call_is_refused_in_a_function_excepted_for_others(self):
        source = "updater/program/ProcessPlant.cpp"
        function = f"plantWaitByNumber{PROCESS_SIGNATURE}"
        rows = CHECK_MODULE.SYSCALL_EXCEPTIONS + ((source, function, "its other system calls"),)
        faults = CHECK_MODULE.raw_call_faults(self.process_reach, rows)
        self.assertIn(f"{source}: syscall 61 (wait4) in {function}: only the keeper", "\n".join(faults))
        self.assertFalse([fault for fault in faults if fault.startswith(f"{source}: syscall in {function}:")])

    def test_a_testing_file_is_checked_when_a_shipped_program_links_it(self):
        said = "\n".join(self.process_faults)
        self.assertIn(f"tray/testing/ProcessPlant.cpp: waitpid in plantWaitpid{PROCESS_SIGNATURE}", said)
        self.assertIn(f"tray/testing/ProcessPlant.cpp: fork in plantFork{PROCESS_SIGNATURE}", said)
        self.assertNotIn("ui/testing/ProcessPlant.cpp", said)

    def test_the_build_links_every_shipped_programs_objects_and_no_tests(self):
        linked = {o.source for o in self.objects.values() if o.linked}
        for source in ("tray/TrayClient.cpp", "ui/UIClient.cpp", "updater/program/AdapterChannel.cpp",
                       "tools/certtool/CertTool.cpp", "tools/reg/RegTool.cpp", "tools/lockfind/LockFinder.cpp",
                       "plugin/PluginClient.cpp", "updatemodule/DecoderProcess.cpp", "service/host/main.cpp",
                       "platform/Process.cpp"):
            self.assertIn(source, linked)
        self.assertFalse([source for source in linked if not CHECK_MODULE.ships(source)
                          or source.startswith(("demo/", "tests/", "bench/"))])


if __name__ == "__main__":
    unittest.main()
