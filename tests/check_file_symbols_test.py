#!/usr/bin/env python3
"""Tests of scripts/check-file-symbols on objects compiled here from planted sources.

Each planted source spells one raw file or descriptor call its own way; the test compiles them
(one compiler run, as the program's optimised build compiles with line tables), describes them in a
compile_commands.json of its own and asserts that the check refuses each one at its line, and that
the clean sources pass.

Usage: check_file_symbols_test.py REPOSITORY_ROOT CXX_COMPILER [INCLUDE_DIR...]
"""

import contextlib
import importlib.machinery
import importlib.util
import io
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.abspath(sys.argv.pop(1) if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), ".."))
CXX = sys.argv.pop(1) if len(sys.argv) > 1 else "c++"
# Where the headers of the libraries the planted sources hand a path to are (poppler-cpp's).
INCLUDES = [sys.argv.pop(1) for _ in range(len(sys.argv) - 1)] or ["/usr/include/poppler/cpp"]
SCRIPT = os.path.join(ROOT, "scripts", "check-file-symbols")


def load_script():
    loader = importlib.machinery.SourceFileLoader("check_file_symbols", SCRIPT)
    module = importlib.util.module_from_spec(importlib.util.spec_from_loader(loader.name, loader))
    loader.exec_module(module)
    return module


CHECK = load_script()

HEADERS = """#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <sqlite3.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
"""

# (name, the planted function, the symbols that may stand for it in the object): each must be
# refused at a line of its function. A fourth item, None: the call's address is kept in data, where
# no line table places it, so the check must refuse the source as a whole.
PLANTED = [
    ("std_fopen", 'std::FILE* f(const char* p) { return std::fopen(p, "r");  // here\n}', ("fopen", "fopen64")),
    ("std_remove", "int f(const char* p) { return std::remove(p);  // here\n}", ("remove",)),
    ("std_rename", "int f(const char* a, const char* b) { return std::rename(a, b);  // here\n}", ("rename",)),
    ("bare_fopen", 'FILE* f(const char* p) { return fopen(p, "w");  // here\n}', ("fopen", "fopen64")),
    ("freopen", 'FILE* f(const char* p) { return freopen(p, "r", stdin);  // here\n}', ("freopen", "freopen64")),
    ("macro", "#define SAVE_AS(p) ::creat(p, 0600)\nint f(const char* p) { return SAVE_AS(p);  // here\n}",
     ("creat", "creat64")),
    ("local_pointer", "int f(const char* p) {\n  auto* gone = &::unlink;\n  return gone(p);  // here\n}",
     ("unlink",)),
    ("pointer_in_data", "int (*g_gone)(const char*) = &::rmdir;\nint f(const char* p) { return g_gone(p); }",
     ("rmdir",), None),
    ("namespace_alias", "namespace disk = std::filesystem;\n"
     "bool f(const disk::path& p) { return disk::remove_all(p) > 0;  // here\n}", ("std::filesystem::remove_all",)),
    ("using_declaration", "using std::filesystem::exists;\n"
     "bool f(const std::filesystem::path& p) { return exists(p);  // here\n}",
     ("std::filesystem::exists", "std::filesystem::status")),
    ("is_empty", "bool f(const std::filesystem::path& p) { return std::filesystem::is_empty(p);  // here\n}",
     ("std::filesystem::is_empty",)),
    ("directory_listing", "int f(const std::filesystem::path& p) {\n  int n = 0;\n"
     "  for (const auto& e : std::filesystem::directory_iterator(p)) n += !e.path().empty();  // here\n  return n;\n}",
     ("std::filesystem::directory_iterator",)),
    ("open64", "int f(const char* p) { return ::open64(p, O_RDONLY);  // here\n}", ("open64", "open")),
    ("openat", "int f(const char* p) { return openat(AT_FDCWD, p, O_RDONLY | O_CLOEXEC);  // here\n}",
     ("openat", "openat64")),
    ("syscall_openat", "long f(const char* p) { return syscall(SYS_openat, AT_FDCWD, p, O_RDONLY);  // here\n}",
     ("syscall",)),
    ("sqlite_path", "sqlite3* f(const char* p) {\n  sqlite3* db = nullptr;\n"
     "  sqlite3_open_v2(p, &db, SQLITE_OPEN_READONLY, nullptr);  // here\n  return db;\n}", ("sqlite3_open_v2",)),
    ("ifstream", "std::string f(const std::string& p) {\n  std::ifstream in(p);  // here\n"
     "  std::string s;\n  in >> s;\n  return s;\n}", ("std::ifstream", "std::filebuf")),
    ("ofstream_open", "void f(const char* p) {\n  std::ofstream out;\n  out.open(p);  // here\n  out << 1;\n}",
     ("std::ofstream", "std::filebuf")),
    ("mkdir", "int f(const char* p) { return mkdir(p, 0700);  // here\n}", ("mkdir",)),
    ("truncate", "int f(const char* p) { return ::truncate(p, 0);  // here\n}", ("truncate", "truncate64")),
    ("symlink", "int f(const char* a, const char* b) { return ::symlink(a, b);  // here\n}", ("symlink",)),
    ("chmod", "int f(const char* p) { return ::chmod(p, 0600);  // here\n}", ("chmod",)),
    ("renameat2", "int f(const char* a, const char* b) { return renameat2(AT_FDCWD, a, AT_FDCWD, b, 0);  // here\n}",
     ("renameat2",)),
    ("realpath", "char* f(const char* p) { return realpath(p, nullptr);  // here\n}", ("realpath",)),
    ("dlopen", "void* f(const char* p) { return ::dlopen(p, RTLD_LAZY);  // here\n}", ("dlopen",)),
    ("template", "template <class Call> int twice(Call call, const char* p) { return call(p) + call(p); }\n"
     "int f(const char* p) {\n  return twice([](const char* q) { return ::access(q, R_OK);  // here\n  }, p);\n}",
     ("access",)),
    ("raw_pread", "long f(int fd, char* into) { return ::pread(fd, into, 16, 0);  // here\n}", ("pread", "pread64")),
    ("raw_poll", "int f(int fd) {\n  pollfd w{fd, POLLIN, 0};\n  return ::poll(&w, 1, 0);  // here\n}", ("poll",)),
    ("raw_fcntl", "int f(int fd) { return ::fcntl(fd, F_SETFL, O_NONBLOCK);  // here\n}", ("fcntl", "fcntl64")),
]

# A project header whose inline function makes the call: the line table names the header.
INLINE_HEADER = "#pragma once\n#include <unistd.h>\ninline int drop(const char* p) {\n  return ::unlink(p);  // here\n}\n"


class Build:
    """A repository root and a build folder of its own: `sources` ({relative path: text}) are
    written under the root, `objects` ({object name: [relative sources]}) compiled in one compiler
    run (an object of several sources is a unity batch, as CMake writes one)."""

    def __init__(self, sources, objects, allowed=""):
        self.top = tempfile.mkdtemp(prefix="file-symbols-")
        self.root = os.path.join(self.top, "repo")
        self.build = os.path.join(self.root, "build")
        os.makedirs(os.path.join(self.root, "scripts"))
        with open(os.path.join(self.root, "scripts", "file-calls-allowed"), "w", encoding="utf-8") as f:
            f.write(allowed)
        for rel, text in sources.items():
            self.write(os.path.join(self.root, rel), text)
        target = os.path.join(self.build, "core", "CMakeFiles", "noxel_core.dir")
        os.makedirs(target)
        commands, units = [], []
        for name, rels in objects.items():
            if len(rels) == 1:
                unit = os.path.join(self.root, rels[0])
            else:
                unit = os.path.join(target, "Unity", f"unity_{name}_cxx.cxx")
                self.write(unit, "".join(f'#include "{os.path.join(self.root, rel)}"\n' for rel in rels))
            units.append((unit, os.path.join(target, name + ".o")))
            commands.append({"directory": self.build, "file": unit,
                             "command": f"c++ -c {unit} -o core/CMakeFiles/noxel_core.dir/{name}.o"})
        self.write(os.path.join(self.build, "compile_commands.json"), json.dumps(commands))
        self.units = units

    @staticmethod
    def write(path, text):
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)

    def compile(self):
        # One compiler run for every object, in a folder of its own (each source's object is named
        # after it there), then each object is moved to where compile_commands.json says.
        work = os.path.join(self.top, "objects")
        os.makedirs(work)
        includes = [word for folder in [os.path.join(self.root, "core"), *INCLUDES] for word in ("-I", folder)]
        subprocess.run([CXX, "-std=c++23", "-O2", "-g1", "-c", *includes, *[unit for unit, _ in self.units]],
                       cwd=work, check=True)
        for unit, obj in self.units:
            os.replace(os.path.join(work, os.path.splitext(os.path.basename(unit))[0] + ".o"), obj)
        return self

    def __enter__(self):
        return self

    def __exit__(self, *_):
        shutil.rmtree(self.top)

    def problems(self):
        return CHECK.check(self.build, self.root)


def planted_sources():
    """One source with every planted spelling in a namespace of its own (what the line table names
    is the line), and a source apiece for those no line names. Gives the sources, the objects and,
    per expected refusal, (source, line or None, the symbols that may stand for it)."""
    text, expected = HEADERS, []
    sources, objects = {}, {}
    for case in PLANTED:
        name, body, symbols = case[:3]
        if len(case) == 3:
            start = text.count("\n") + 2
            text += f"namespace planted_{name} {{\n{body}\n}}\n"
            expected.append(("core/store/planted.cpp", (start, start + body.count("\n")), symbols))
        else:
            rel = f"core/store/planted_{name}.cpp"
            sources[rel] = HEADERS + body + "\n"
            objects[name] = [rel]
            expected.append((rel, None, symbols))
    sources["core/store/planted.cpp"] = text
    objects["planted"] = ["core/store/planted.cpp"]
    return sources, objects, expected


def refused(problem, rel, lines, symbols):
    """Whether `problem` refuses one of `symbols` in `rel` at a line of `lines` (first, last), or
    in `rel` as a whole when `lines` is None."""
    if lines is None:
        head, _, rest = problem.partition("): ")
        return head.startswith(f"{rel} (object ") and any(rest.startswith(f"{s} [") for s in symbols)
    where, _, rest = problem.partition(": ")
    file, _, line = where.rpartition(":")
    return (file == rel and line.isdigit() and lines[0] <= int(line) <= lines[1]
            and any(rest.startswith(f"{s} [") for s in symbols))


class PlantedSpellings(unittest.TestCase):
    def test_each_planted_spelling_is_refused_at_its_line(self):
        sources, objects, expected = planted_sources()
        # A library that reads a picture, and one that loads a PDF, each handed a path.
        sources["core/store/planted_libraries.cpp"] = (
            "#include <leptonica/allheaders.h>\n#include <poppler-document.h>\n#include <string>\n"
            "Pix* f(const char* p) { return pixRead(p);  // here\n}\n"
            "poppler::document* g(const std::string& p) {\n  return poppler::document::load_from_file(p);  // here\n}\n")
        expected.append(("core/store/planted_libraries.cpp", (4, 4), ("pixRead",)))
        expected.append(("core/store/planted_libraries.cpp", (5, 7), ("poppler::document::load_from_file",)))
        objects["libraries"] = ["core/store/planted_libraries.cpp"]
        # A header's inline function, and a unity batch where the wrappers' raw calls sit beside a
        # planted one: only the planted one is refused, at its own line.
        sources["core/store/drop.hpp"] = INLINE_HEADER
        sources["core/store/planted_header.cpp"] = '#include "store/drop.hpp"\nint g(const char* p) { return drop(p); }\n'
        expected.append(("core/store/drop.hpp", (3, 5), ("unlink",)))
        objects["header"] = ["core/store/planted_header.cpp"]
        sources["core/util/door.cpp"] = (
            "#include <fcntl.h>\n#include <unistd.h>\nint door(const char* p) { return ::open(p, O_RDONLY); }\n"
            "long door_read(int fd, char* b) { return ::read(fd, b, 4); }\n")
        sources["core/store/planted_batch.cpp"] = (
            "#include <fcntl.h>\nint h(const char* p) {\n  return ::open(p, O_RDONLY);  // here\n}\n")
        expected.append(("core/store/planted_batch.cpp", (2, 4), ("open", "open64")))
        objects["batch"] = ["core/util/door.cpp", "core/store/planted_batch.cpp"]

        with Build(sources, objects).compile() as build:
            problems = build.problems()
            for rel, lines, symbols in expected:
                with self.subTest(source=rel, lines=lines):
                    self.assertTrue(any(refused(p, rel, lines, symbols) for p in problems),
                                    (rel, lines, symbols, problems))
            # Nothing else is refused: no line of the wrappers, none twice.
            self.assertEqual(len(problems), len(expected), problems)

    def test_clean_sources_and_allowed_places_pass(self):
        raw = ("#include <fcntl.h>\n#include <stdio.h>\n#include <unistd.h>\n"
               "int raw(const char* p) { int fd = ::open(p, O_RDONLY); char b[4]; (void)::read(fd, b, 4);"
               " ::close(fd); return ::unlink(p); }\n")
        member = (
            "#include <string>\n#include <vector>\n"
            "struct Notes { int open(const char* p); bool remove(int id); long read(int fd); };\n"
            "extern int open_nofollow(const char* p);\n"
            "int use(Notes& n, const char* p) {\n"
            '  const char* said = "::open(p) fopen(p) std::remove(p)";\n'
            "  return n.open(p) + n.remove(2) + static_cast<int>(n.read(3)) + open_nofollow(said);\n}\n")
        listed = "#include <dlfcn.h>\nvoid* load(const char* p) { return ::dlopen(p, RTLD_NOW); }\n"
        # The standard library's own inline code: its stop tokens wake waiting threads with futex(2).
        stopping = "#include <stop_token>\nbool stop(std::stop_source& s) { return s.request_stop(); }\n"
        sources = {
            "core/util/fd.cpp": raw,
            "core/store/notes.cpp": member,
            "core/store/notes_test.cpp": raw,
            "shell/gen/make.cpp": raw,
            "platform/integration/probe.cpp": raw,
            "reader/part.cpp": listed,
            "core/store/stopping.cpp": stopping,
        }
        objects = {"fd": ["core/util/fd.cpp"], "notes": ["core/store/notes.cpp"], "notes_test":
                   ["core/store/notes_test.cpp"], "make": ["shell/gen/make.cpp"],
                   "probe": ["platform/integration/probe.cpp"], "part": ["reader/part.cpp"],
                   "stopping": ["core/store/stopping.cpp"],
                   "batch": ["core/util/fd.cpp", "core/store/notes.cpp"]}
        allowed = ("# symbol  source  why\ndlopen  reader/part.cpp  loads its own part from beside the program\n"
                   "syscall  <system>  the standard library's atomic waits\n")
        with Build(sources, objects, allowed).compile() as build:
            self.assertEqual(build.problems(), [])
            # The same line for another target, or a line that matches no call, is refused.
            build.write(os.path.join(build.root, "scripts", "file-calls-allowed"),
                        "dlopen reader/part.cpp@noxel-reader  only the program\n"
                        "open core/store/notes.cpp  no longer called\n")
            problems = build.problems()
            self.assertTrue(any(p.startswith("reader/part.cpp:2: dlopen [noxel_core]") for p in problems), problems)
            self.assertTrue(any("open in core/store/notes.cpp is allowed but no longer called" in p
                                for p in problems), problems)
            # The standard library's own code is the program's too unless the list says why it stands.
            self.assertTrue(any(p.startswith("core/store/stopping.cpp") and ": syscall [" in p for p in problems),
                            problems)
            # An object that is not built is never passed in silence.
            os.remove(os.path.join(build.build, "core", "CMakeFiles", "noxel_core.dir", "notes.o"))
            self.assertTrue(any("notes.o: not built" in p for p in build.problems()))

    def test_the_program_says_what_it_refused(self):
        sources = {"ocr/main.cpp": "#include <fcntl.h>\nint main(int, char** v) {\n  return ::open(v[1], O_RDONLY);\n}\n"}
        with Build(sources, {"main": ["ocr/main.cpp"]}).compile() as build:
            out = io.StringIO()
            with contextlib.redirect_stdout(out), contextlib.redirect_stderr(io.StringIO()):
                code = CHECK.main([SCRIPT, build.build, build.root])
            self.assertEqual(code, 1)
            self.assertIn("ocr/main.cpp:3: open [noxel_core]", out.getvalue())


if __name__ == "__main__":
    unittest.main()
