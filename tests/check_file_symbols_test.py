#!/usr/bin/env python3
"""Tests of scripts/check-file-symbols on objects compiled here from planted sources.

Each planted source spells one raw file or descriptor call, or a call no list allows where it is
made, its own way; the test compiles them (one compiler run, as the program's optimised build
compiles with line tables), describes them in a compile_commands.json of its own and asserts that
the check refuses each one at its line under the repository's own lists, and that the clean sources
and what the lists allow pass.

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

HEADERS = """#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <ftw.h>
#include <glob.h>
#include <netdb.h>
#include <poll.h>
#include <spawn.h>
#include <sqlite3.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <zlib.h>

#include <openssl/bio.h>
#include <fmt/os.h>
#include <cmark-gfm.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

// Libraries whose headers the test does not need: the call is named the same without them.
extern "C" int g_file_get_contents(const char*, char**, unsigned long*, void**);
extern "C" void* curl_easy_init();
"""

# (name, the planted function, the symbols that may stand for it in the object): each must be
# refused at a line of its function. A fourth item, None: the call's address is kept in data, where
# no line table places it, so the check must refuse the source as a whole.
PLANTED = [
    ("std_fopen", 'std::FILE* f(const char* p) { return std::fopen(p, "r");  // here\n}', ("fopen", "fopen64")),
    ("std_remove", "int f(const char* p) { return std::remove(p);  // here\n}", ("remove",)),
    ("std_rename", "int f(const char* a, const char* b) { return std::rename(a, b);  // here\n}", ("rename",)),
    ("bare_fopen", 'FILE* f(const char* p) { return fopen(p, "w");  // here\n}', ("fopen", "fopen64")),
    ("freopen", 'FILE* f(const char* p, FILE* into) { return freopen(p, "r", into);  // here\n}',
     ("freopen", "freopen64")),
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
    # Calls a list of what is forbidden missed, each refused now as what no list allows here.
    ("dlsym", "void* f(void* h) { return ::dlsym(h, \"entry\");  // here\n}", ("dlsym",)),
    ("inotify", "int f(int fd, const char* p) { return inotify_add_watch(fd, p, IN_MODIFY);  // here\n}",
     ("inotify_add_watch",)),
    ("mkstemps", "int f(char* p) { return mkstemps(p, 4);  // here\n}", ("mkstemps", "mkstemps64")),
    ("scandir", "int f(const char* p) {\n  dirent** found = nullptr;\n"
     "  return scandir(p, &found, nullptr, nullptr);  // here\n}", ("scandir", "scandir64")),
    ("nftw", "int f(const char* p) { return nftw(p, nullptr, 4, FTW_PHYS);  // here\n}", ("nftw", "nftw64")),
    ("glob", "int f(const char* p, glob_t* g) { return glob(p, 0, nullptr, g);  // here\n}", ("glob", "glob64")),
    ("getxattr", "long f(const char* p, char* b) { return getxattr(p, \"user.x\", b, 4);  // here\n}",
     ("getxattr",)),
    ("setxattr", "int f(const char* p) { return setxattr(p, \"user.x\", \"v\", 1, 0);  // here\n}",
     ("setxattr",)),
    ("listxattr", "long f(const char* p, char* b) { return llistxattr(p, b, 64);  // here\n}", ("llistxattr",)),
    ("shm_open", "int f(const char* p) { return shm_open(p, O_RDONLY, 0);  // here\n}", ("shm_open",)),
    ("gzopen", "gzFile f(const char* p) { return gzopen(p, \"rb\");  // here\n}", ("gzopen", "gzopen64")),
    ("bio_new_file", "BIO* f(const char* p) { return BIO_new_file(p, \"r\");  // here\n}", ("BIO_new_file",)),
    ("fmt_output_file", "void f(const char* p) {\n  auto out = fmt::output_file(p);  // here\n  out.print(\"x\");\n}",
     ("fmt::file", "fmt::ostream")),
    ("wifstream", "std::wstring f(const char* p) {\n  std::wifstream in(p);  // here\n"
     "  std::wstring s;\n  in >> s;\n  return s;\n}", ("std::wifstream", "std::wfilebuf")),
    ("fstream", "bool f(const std::string& p) {\n  std::fstream io(p);  // here\n  return io.good();\n}",
     ("std::fstream", "std::filebuf")),
    ("filebuf", "bool f(const char* p) {\n  std::filebuf b;\n  return b.open(p, std::ios::in) != nullptr;  // here\n}",
     ("std::filebuf",)),
    ("recv", "long f(int fd, char* b) { return ::recv(fd, b, 4, 0);  // here\n}", ("recv",)),
    ("epoll_wait", "int f(int fd) {\n  epoll_event e{};\n  return epoll_wait(fd, &e, 1, 0);  // here\n}",
     ("epoll_wait",)),
    ("ioctl", "int f(int fd) {\n  int n = 0;\n  return ioctl(fd, FIONREAD, &n) == 0 ? n : -1;  // here\n}", ("ioctl",)),
    ("mmap", "void* f(int fd) { return mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE, fd, 0);  // here\n}",
     ("mmap", "mmap64")),
    ("fstat", "long f(int fd) {\n  struct stat s {};\n  return ::fstat(fd, &s) == 0 ? s.st_size : -1;  // here\n}",
     ("fstat", "fstat64", "__fxstat", "__fxstat64")),
    ("memfd", "int f() { return memfd_create(\"x\", 0);  // here\n}", ("memfd_create",)),
    ("eventfd", "int f() { return eventfd(0, 0);  // here\n}", ("eventfd",)),
    ("socket", "int f() { return socket(AF_UNIX, SOCK_STREAM, 0);  // here\n}", ("socket",)),
    ("readdir", "const char* f(DIR* d) { return readdir(d)->d_name;  // here\n}", ("readdir", "readdir64")),
    ("posix_spawn", "int f(pid_t* pid, const char* p, char* const* argv) {\n"
     "  return posix_spawn(pid, p, nullptr, nullptr, argv, nullptr);  // here\n}", ("posix_spawn",)),
    ("fork", "int f() { return fork();  // here\n}", ("fork", "_Fork")),
    ("getaddrinfo", "int f(const char* host, addrinfo** found) {\n"
     "  return getaddrinfo(host, nullptr, nullptr, found);  // here\n}", ("getaddrinfo",)),
    ("cmark_parse_file", "cmark_node* f(FILE* from) { return cmark_parse_file(from, 0);  // here\n}",
     ("cmark_parse_file",)),
    ("g_file_get_contents", "int f(const char* p, char** into) {\n"
     "  return g_file_get_contents(p, into, nullptr, nullptr);  // here\n}", ("g_file_get_contents",)),
    ("absolute", "std::filesystem::path f(const std::filesystem::path& p) {\n"
     "  return std::filesystem::absolute(p);  // here\n}", ("std::filesystem::absolute",)),
    # Calls nobody listed for core/store: a library used only elsewhere, and C and C++ library
    # calls no group holds.
    ("curl_elsewhere", "void* f() { return curl_easy_init();  // here\n}", ("curl_easy_init",)),
    ("getcwd", "char* f(char* b) { return getcwd(b, 64);  // here\n}", ("getcwd",)),
    ("random_device", "unsigned f() {\n  std::random_device seed;  // here\n  return seed();\n}",
     ("std::random_device::_M_init", "std::random_device::_M_getval", "std::random_device::_M_fini")),
]

# A project header whose inline function makes the call: the line table names the header.
INLINE_HEADER = "#pragma once\n#include <unistd.h>\ninline int drop(const char* p) {\n  return ::unlink(p);  // here\n}\n"


class Build:
    """A repository root and a build folder of its own: `sources` ({relative path: text}) are
    written under the root, `objects` ({object name: [relative sources]}) compiled in one compiler
    run (an object of several sources is a unity batch, as CMake writes one)."""

    def __init__(self, sources, objects, allowed="", layers=None):
        self.top = tempfile.mkdtemp(prefix="file-symbols-")
        self.root = os.path.join(self.top, "repo")
        self.build = os.path.join(self.root, "build")
        os.makedirs(os.path.join(self.root, "scripts"))
        with open(os.path.join(self.root, "scripts", "file-calls-allowed"), "w", encoding="utf-8") as f:
            f.write(allowed)
        # What each layer may call: the repository's own list unless a test gives one.
        if layers is None:
            with open(os.path.join(ROOT, "scripts", "layer-calls-allowed"), encoding="utf-8") as f:
                layers = f.read()
        with open(os.path.join(self.root, "scripts", "layer-calls-allowed"), "w", encoding="utf-8") as f:
            f.write(layers)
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

    def read(self, rel):
        with open(os.path.join(self.root, rel), encoding="utf-8") as f:
            return f.read()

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
        # A batch whose first source has no code: the line table's implicit file is the second one,
        # whose raw call must not be taken for the first source's (a wrapper's, which may make it).
        sources["core/util/quiet.cpp"] = "// a constant and no code\nconstexpr int kQuiet = 1;\n"
        sources["core/store/planted_late.cpp"] = (
            "#include <fcntl.h>\nint late(const char* p) {\n  return ::open(p, O_RDONLY);  // here\n}\n")
        expected.append(("core/store/planted_late.cpp", (2, 4), ("open", "open64")))
        objects["late"] = ["core/util/quiet.cpp", "core/store/planted_late.cpp", "core/util/door.cpp"]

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
        # Calls of the program's own, named like raw ones: another of its objects defines them.
        notes = "struct Notes { int open(const char* p); bool remove(int id); long read(int fd); };\n"
        member = (
            "#include <string>\n#include <vector>\n" + notes + "extern int open_nofollow(const char* p);\n"
            "int use(Notes& n, const char* p) {\n"
            '  const char* said = "::open(p) fopen(p) std::remove(p)";\n'
            "  return n.open(p) + n.remove(2) + static_cast<int>(n.read(3)) + open_nofollow(said);\n}\n")
        kept = (notes + "int Notes::open(const char* p) { return p[0]; }\nbool Notes::remove(int id) { return id > 1; }\n"
                "long Notes::read(int fd) { return fd; }\n")
        wrapper = "#include <fcntl.h>\nint open_nofollow(const char* p) { return ::open(p, O_RDONLY | O_NOFOLLOW); }\n"
        # What the repository's lists let every layer call: the C++ runtime, strings, containers,
        # threads, clocks, fmt's formatting, the C library's memory calls and the lexical path.
        runtime = (
            "#include <fmt/format.h>\n#include <charconv>\n#include <chrono>\n#include <condition_variable>\n"
            "#include <cstring>\n#include <filesystem>\n#include <map>\n#include <mutex>\n#include <sstream>\n"
            "#include <stdexcept>\n#include <string>\n#include <thread>\n#include <vector>\n"
            "std::string runtime(const std::filesystem::path& p, const char* text) {\n"
            "  std::map<std::string, std::vector<int>> seen;\n  std::mutex m;\n  std::condition_variable cv;\n"
            "  bool done = false;\n"
            "  std::thread worker([&] { std::lock_guard lock(m); seen[text].push_back(1); done = true; cv.notify_all(); });\n"
            "  { std::unique_lock lock(m); cv.wait(lock, [&] { return done; }); }\n  worker.join();\n"
            "  char digits[32];\n  auto end = std::to_chars(digits, digits + sizeof digits, 2.5).ptr;\n"
            "  std::ostringstream out;\n  out << std::string(digits, end) << std::strlen(text);\n"
            "  if (seen.empty()) throw std::runtime_error(\"nothing seen\");\n"
            "  auto since = std::chrono::steady_clock::now().time_since_epoch().count();\n"
            "  return fmt::format(\"{} {} {} {}\", p.parent_path().string(), out.str(), since, seen.size());\n}\n")
        # A library in the one place its group holds for.
        transfer = 'extern "C" void* curl_easy_init();\nvoid* start() { return curl_easy_init(); }\n'
        # A test's hook: a weak call that only a test program defines.
        hooked = ('extern "C" void noxel_planted_hook() __attribute__((weak));\n'
                  "void hooked() { if (noxel_planted_hook) noxel_planted_hook(); }\n")
        hook = 'extern "C" void noxel_planted_hook() {}\n'

        listed = "#include <dlfcn.h>\nvoid* load(const char* p) { return ::dlopen(p, RTLD_NOW); }\n"
        # The standard library's own inline code: its stop tokens wake waiting threads with futex(2).
        stopping = "#include <stop_token>\nbool stop(std::stop_source& s) { return s.request_stop(); }\n"
        sources = {
            "core/util/fd.cpp": raw + wrapper,
            "core/store/notes.cpp": member,
            "core/store/notes_kept.cpp": kept,
            "core/store/notes_test.cpp": raw,
            "shell/gen/make.cpp": raw,
            "platform/integration/probe.cpp": raw,
            "reader/part.cpp": listed,
            "core/store/stopping.cpp": stopping,
            "core/store/runtime.cpp": runtime,
            "core/providers/http.cpp": transfer,
            "core/store/hooked.cpp": hooked,
            "core/store/hooked_test.cpp": hook,
        }
        objects = {"fd": ["core/util/fd.cpp"], "notes": ["core/store/notes.cpp"], "notes_test":
                   ["core/store/notes_test.cpp"], "make": ["shell/gen/make.cpp"],
                   "probe": ["platform/integration/probe.cpp"], "part": ["reader/part.cpp"],
                   "stopping": ["core/store/stopping.cpp"], "runtime": ["core/store/runtime.cpp"],
                   "http": ["core/providers/http.cpp"], "hooked": ["core/store/hooked.cpp"],
                   "hooked_test": ["core/store/hooked_test.cpp"],
                   "kept": ["core/store/notes_kept.cpp"], "batch": ["core/util/fd.cpp", "core/store/notes.cpp"]}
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

    def test_each_group_holds_only_what_it_lists_where_it_says(self):
        layers = ("== the test's library\nin: core/store/\nwhy: what the test plants\n"
                  "g_*\ng_filename_to_uri\nfstat\nDoc::Doc(int)\n")
        declared = ('#pragma once\nextern "C" int g_main_loop_run(void*);\nextern "C" void* g_key_file_new();\n'
                    'extern "C" char* g_filename_to_uri(const char*, const char*, void*);\n'
                    'extern "C" int fstat(int, void*);\nstruct Doc { Doc(int); Doc(const char*); };\n'
                    "extern int helper(int);\nextern int nowhere(int);\n")
        # Each refused call is made on the line that says so (a tail call is placed at its
        # function's first line).
        store = '#include "store/declared.hpp"\n' + (
            "int run(void* loop) { return g_main_loop_run(loop); }\n"
            "void* keys() { return g_key_file_new(); }  // here: a name with file, let through by no *\n"
            "char* uri(const char* p) { return g_filename_to_uri(p, nullptr, nullptr); }\n"
            "int size(int fd, void* into) { return fstat(fd, into); }  // here: a raw call no group lets stand\n"
            "void count() { Doc d(1); }\n"
            "void name() { Doc d(\"x\"); }  // here: not the listed constructor\n")
        review = '#include "store/declared.hpp"\n' + (
            "int again(void* loop) { return g_main_loop_run(loop); }  // here: the group holds for core/store/ only\n"
            "int mine(int n) { return helper(n); }\n"
            "int theirs(int n) { return nowhere(n); }  // here: nothing of the program's own defines it\n")
        sources = {"core/store/declared.hpp": declared, "core/store/a.cpp": store, "core/review/b.cpp": review,
                   "core/review/c.cpp": "int helper(int n) { return n + 1; }\n"}
        objects = {"batch": ["core/store/a.cpp", "core/review/b.cpp"], "c": ["core/review/c.cpp"]}
        with Build(sources, objects, layers=layers).compile() as build:
            problems = build.problems()
            expected = [("core/store/a.cpp", "g_key_file_new"), ("core/store/a.cpp", "fstat"),
                        ("core/store/a.cpp", "Doc::Doc"), ("core/review/b.cpp", "g_main_loop_run"),
                        ("core/review/b.cpp", "nowhere")]
            text = {rel: build.read(rel).splitlines() for rel in ("core/store/a.cpp", "core/review/b.cpp")}
            for rel, symbol in expected:
                with self.subTest(source=rel, symbol=symbol):
                    found = [p for p in problems if p.startswith(rel + ":") and f": {symbol} [" in p]
                    self.assertEqual(len(found), 1, problems)
                    number = int(found[0].split(":")[1])
                    self.assertIn("// here", text[rel][number - 1], found[0])
            self.assertEqual(len(problems), len(expected), problems)
            self.assertTrue(any("g_key_file_new" in p and "the pattern 'g_*' at line 4" in p for p in problems),
                            problems)
            self.assertTrue(any(": fstat [" in p and "scripts/file-calls-allowed" in p for p in problems), problems)
            # A group must say where it holds and why.
            build.write(os.path.join(build.root, "scripts", "layer-calls-allowed"), "== unexplained\nin: core/\ng_*\n")
            self.assertTrue(any("'unexplained' gives no reason" in p for p in build.problems()))

    def test_the_program_says_what_it_refused(self):
        sources = {"ocr/main.cpp": "#include <fcntl.h>\n#include <unistd.h>\nint main(int, char** v) {\n"
                                   "  char here[64];\n  return ::open(v[1], O_RDONLY) + (getcwd(here, 64) != nullptr);\n}\n"}
        with Build(sources, {"main": ["ocr/main.cpp"]}).compile() as build:
            out = io.StringIO()
            with contextlib.redirect_stdout(out), contextlib.redirect_stderr(io.StringIO()):
                code = CHECK.main([SCRIPT, build.build, build.root])
            self.assertEqual(code, 1)
            said = out.getvalue()
            # The source line, the call, the target, what to do and the object.
            self.assertIn("ocr/main.cpp:5: open [noxel_core] calls the system or a library on a raw path", said)
            self.assertIn("list it in scripts/file-calls-allowed", said)
            self.assertIn("ocr/main.cpp:5: getcwd [noxel_core] is called where no list allows it", said)
            self.assertIn("add it to a group for ocr/main.cpp", said)
            self.assertIn("(object core/CMakeFiles/noxel_core.dir/main.o)", said)


if __name__ == "__main__":
    unittest.main()
