#!/usr/bin/env python3
"""Tests of scripts/check-file-calls on trees built here.

Usage: check_file_calls_test.py REPOSITORY_ROOT
"""

import contextlib
import importlib.machinery
import importlib.util
import io
import os
import shutil
import sys
import tempfile
import unittest

ROOT = os.path.abspath(sys.argv.pop(1) if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), ".."))
SCRIPT = os.path.join(ROOT, "scripts", "check-file-calls")


def load_script():
    loader = importlib.machinery.SourceFileLoader("check_file_calls", SCRIPT)
    module = importlib.util.module_from_spec(importlib.util.spec_from_loader(loader.name, loader))
    loader.exec_module(module)
    return module


CHECK = load_script()


class Tree:
    """A temporary tree with a core/ folder and the given files ({relative path: text})."""

    def __init__(self, files):
        self.root = tempfile.mkdtemp(prefix="file-calls-")
        os.makedirs(os.path.join(self.root, "core"))
        for rel, text in files.items():
            path = os.path.join(self.root, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w", encoding="utf-8") as f:
                f.write(text)

    def __enter__(self):
        return self

    def __exit__(self, *_):
        shutil.rmtree(self.root)

    def problems(self):
        return CHECK.check(self.root)


class RawCalls(unittest.TestCase):
    def test_each_kind_of_raw_call_is_refused_with_its_line(self):
        cases = [
            ("std::ifstream in(path);", "std::ifstream"),
            ("std::ofstream out(path, std::ios::binary);", "std::ofstream"),
            ("FILE* f = fopen(path.c_str(), \"r\");", "fopen"),
            ("int fd = ::open(path.c_str(), O_RDONLY);", "::open"),
            ("if (::stat(p, &st) == 0) return;", "::stat"),
            ("return access(p, X_OK) == 0;", "access"),
            ("x = realpath(p, nullptr);", "realpath"),
            ("fs::remove_all(folder, ec);", "fs::remove_all"),
            ("for (fs::directory_iterator it(folder, ec), end; it != end;) {}", "fs::directory_iterator"),
            ("if (std::filesystem::exists(p)) return;", "fs::exists"),
            ("auto s = fs::symlink_status(p, ec);", "fs::symlink_status"),
            ("const fs::path real = fs::canonical(p, ec);", "fs::canonical"),
        ]
        for line, call in cases:
            with self.subTest(line=line), Tree({"core/store/a.cpp": f"void f() {{\n  {line}\n}}\n"}) as tree:
                problems = tree.problems()
                self.assertEqual(len(problems), 1, problems)
                self.assertTrue(problems[0].startswith(f"core/store/a.cpp:2: {call} acts on a path"), problems[0])

    def test_what_is_no_raw_call_passes(self):
        text = "\n".join([
            "// std::ifstream in(path); fs::remove(p) in a comment",
            "/* ::open(p, 0) */",
            'const char* s = "fs::exists(p) and ::unlink(p)";',
            'auto r = R"(std::ofstream out; fs::remove_all(x))";',
            "auto notes = TRY(notes::Notes::open(project));",
            "static Result<Peer> open(const flow::Studio& studio);",
            "store.remove(id); zip.open(bytes); list->rename(a, b);",
            "open('{');",
            "const fs::path p = fs::path(a) / b; auto n = p.filename();",
            "auto folder = folder::Folder::open(path);",
            "constexpr std::uint64_t kBig = 1'048'576;",
        ])
        with Tree({"core/store/a.cpp": text + "\n", "platform/b.hpp": text + "\n"}) as tree:
            self.assertEqual(tree.problems(), [])

    def test_the_allowed_places_keep_their_calls(self):
        raw = "void f() { fs::remove_all(p); std::ifstream in(p); }\n"
        own = 'auto self = fs::read_symlink("/proc/self/exe", ec);\n'
        with Tree({
            "core/util/fd.cpp": raw,
            "core/store/a_test.cpp": raw,
            "core/app/app_test_support.hpp": raw,
            "shell/testdata/checks.hpp": raw,
            "platform/integration/tray_integration.cpp": raw,
            "shell/gen/make_assets.cpp": raw,
            "tests/scenario/x.cpp": raw,
            "bench/b.cpp": raw,
            "shell/start.cpp": own,
        }) as tree:
            self.assertEqual(tree.problems(), [])
        with Tree({"shell/start.cpp": 'auto other = fs::read_symlink("/home/me/link", ec);\n'}) as tree:
            self.assertEqual(len(tree.problems()), 1)

    def test_the_repository_passes_and_the_program_says_so(self):
        out = io.StringIO()
        with contextlib.redirect_stdout(out), contextlib.redirect_stderr(io.StringIO()):
            code = CHECK.main([SCRIPT, ROOT])
        self.assertEqual(code, 0, out.getvalue())
        with Tree({"shell/a.cpp": "void f() { fs::remove(p); }\n"}) as tree:
            out = io.StringIO()
            with contextlib.redirect_stdout(out), contextlib.redirect_stderr(io.StringIO()):
                code = CHECK.main([SCRIPT, tree.root])
            self.assertEqual(code, 1)
            self.assertIn("shell/a.cpp:1: fs::remove", out.getvalue())


if __name__ == "__main__":
    unittest.main()
