#!/usr/bin/env python3
"""Tests of scripts/check-layers on trees built here, and on a copy of the repository's own sources
with an upward include planted in it.

Usage: check_layers_test.py REPOSITORY_ROOT
"""

import contextlib
import importlib.machinery
import importlib.util
import io
import os
import shutil
import subprocess
import sys
import tempfile
import unittest
from itertools import pairwise

ROOT = os.path.abspath(sys.argv.pop(1) if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), ".."))
SCRIPT = os.path.join(ROOT, "scripts", "check-layers")


def load_script():
    loader = importlib.machinery.SourceFileLoader("check_layers", SCRIPT)
    module = importlib.util.module_from_spec(importlib.util.spec_from_loader(loader.name, loader))
    loader.exec_module(module)
    return module


CHECK_LAYERS = load_script()


def run_check(root):
    """The check's exit status and output on a tree, run in this process (the small trees are many,
    and starting an interpreter for each would cost more than the checks)."""
    out = io.StringIO()
    with contextlib.redirect_stdout(out), contextlib.redirect_stderr(io.StringIO()):
        code = CHECK_LAYERS.main([SCRIPT, root])
    return code, out.getvalue()


def run_program(root):
    done = subprocess.run([sys.executable, SCRIPT, root], capture_output=True, text=True, check=False)
    return done.returncode, done.stdout


def make_tree(files, links=None):
    """A temporary tree holding the files ({relative path: text}) and symbolic links ({relative
    path: what the link holds}); removed by the caller."""
    root = tempfile.mkdtemp(prefix="layers-")
    os.makedirs(os.path.join(root, "core"), exist_ok=True)
    for rel, text in files.items():
        path = os.path.join(root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
    for rel, target in (links or {}).items():
        path = os.path.join(root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        os.symlink(target, path)
    return root


def includes(*targets):
    return "".join(f'#include "{t}"\n' for t in targets) + "\nint x;\n"


class SmallTrees(unittest.TestCase):
    def check(self, files, links=None):
        root = make_tree(files, links)
        self.addCleanup(shutil.rmtree, root)
        return run_check(root)

    def assert_fails_with(self, out, code, expected):
        """Exit status 1 and one output line per expected start, in order."""
        self.assertEqual(code, 1, out)
        lines = out.splitlines()
        self.assertEqual(len(lines), len(expected), out)
        for line, start in zip(lines, expected):
            self.assertTrue(line.startswith(start), out)

    def test_allowed_includes_pass(self):
        cases = {
            "downward and within a folder": {
                "core/util/text.hpp": includes(),
                "core/store/plan.hpp": includes("util/text.hpp"),
                "core/store/plan.cpp": includes("store/plan.hpp", "util/text.hpp"),
                "core/stage/lead.cpp": includes("store/plan.hpp"),
            },
            "each folder includes the folders below it": {
                "core/sources/connector.hpp": includes(),
                "core/outbound/remote.hpp": includes("sources/connector.hpp"),
                "core/code/code.cpp": includes("outbound/remote.hpp", "sources/connector.hpp"),
                "core/documents/look.hpp": includes("code/code.hpp"),
                "core/code/code.hpp": includes(),
                "core/store/plan.hpp": includes("process/helper.hpp", "textsafety/redact.hpp"),
                "core/process/helper.hpp": includes("textsafety/redact.hpp"),
                "core/textsafety/redact.hpp": includes("util/text.hpp"),
                "core/util/text.hpp": includes(),
            },
            "relative and angle-bracket includes that go down or stay in the folder": {
                "core/util/text.hpp": includes(),
                "core/store/plan.hpp": includes("../util/text.hpp", "plan_internal.hpp"),
                "core/store/plan_internal.hpp": includes(),
                "core/store/plan.cpp": '#include <store/plan.hpp>\n#include <util/text.hpp>\n#include <string>\n',
                "core/stage/lead.inl": includes("../store/plan.hpp"),
            },
            "a module's parts are one module": {
                "core/stage/engine.hpp": includes("stage/engine_internal.hpp"),
                "core/stage/engine_internal.hpp": includes("stage/engine.hpp"),
                "core/stage/engine_prepare.cpp": includes("stage/engine.hpp", "stage/engine_internal.hpp"),
            },
            "a part with a source of its own that only its module includes": {
                "core/store/flow.hpp": includes(),
                "core/store/flow.cpp": includes("store/flow.hpp", "store/flow_replay.hpp"),
                "core/store/flow_replay.hpp": includes("store/flow.hpp"),
                "core/store/flow_replay.cpp": includes("store/flow_replay.hpp", "store/flow.hpp"),
            },
            "a unit test may use a module that uses its own": {
                "core/store/plan.hpp": includes(),
                "core/store/flow.hpp": includes("store/plan.hpp"),
                "core/store/plan_test.cpp": includes("store/plan.hpp", "store/flow.hpp"),
            },
            "system headers and the top folders": {
                "core/util/a.cpp": '#include <nlohmann/json.hpp>\n#include "fmt/format.h"\n',
                "platform/keyring.cpp": includes("store/plan.hpp", "app/app.hpp"),
                "core/app/app.hpp": includes("review/review.hpp"),
                "core/review/review.hpp": includes("providers/http.hpp"),
                "core/providers/http.hpp": includes(),
                "core/store/plan.hpp": includes(),
            },
            "headers outside the layer folders that reach only lower layers": {
                "core/store/plan.cpp": includes("common.hpp", "fixtures/plans.hpp", "ocr/page_list.hpp"),
                "core/common.hpp": includes("util/text.hpp"),
                "tests/fixtures/plans.hpp": includes("store/plan.hpp"),
                "ocr/page_list.hpp": includes(),
                "ocr/page_list.cpp": includes("page_list.hpp"),
                "core/util/text.hpp": includes(),
                "core/store/plan.hpp": includes(),
            },
            "include text the compiler never sees, and files of other kinds": {
                "core/util/text.hpp": ('// #include "stage/engine.hpp"\n/* #include <app/app.hpp> */\n'
                                       'auto s = R"(\n#include "shell/window.hpp"\n)";\n'),
                "core/util/text.inc": includes(),
                "core/util/README.md": '#include "shell/window.hpp"\n',
                "core/stage/engine.hpp": includes(), "core/app/app.hpp": includes(),
                "shell/window.hpp": includes(),
            },
        }
        for name, files in cases.items():
            with self.subTest(name):
                code, out = self.check(files)
                self.assertEqual((code, out), (0, ""))

    def test_upward_includes_fail_with_file_and_line(self):
        cases = {
            "store includes stage": (
                {"core/store/plan.cpp": includes("util/text.hpp", "stage/lead.hpp"),
                 "core/util/text.hpp": includes(), "core/stage/lead.hpp": includes()},
                ["core/store/plan.cpp:2: store includes stage/lead.hpp"]),
            "util includes store, in a header": (
                {"core/util/text.hpp": includes("store/plan.hpp"), "core/store/plan.hpp": includes()},
                ["core/util/text.hpp:1: util includes store/plan.hpp"]),
            "a layer-two folder includes providers": (
                {"core/outbound/remote.cpp": includes("providers/hosts.hpp"), "core/providers/hosts.hpp": includes()},
                ["core/outbound/remote.cpp:1: outbound includes providers/hosts.hpp"]),
            "a unit test is held to the order too": (
                {"core/store/workflows_test.cpp": includes("store/workflows.hpp", "stage/lead.hpp"),
                 "core/store/workflows.hpp": includes(), "core/stage/lead.hpp": includes()},
                ["core/store/workflows_test.cpp:2: store includes stage/lead.hpp"]),
            "a test-kit header takes the layer of what it includes": (
                {"core/store/plan_test.cpp": includes("testkit/tempdir.hpp", "testkit/http_access.hpp"),
                 "tests/testkit/tempdir.hpp": includes(),
                 "tests/testkit/http_access.hpp": includes("providers/http.hpp"),
                 "core/providers/http.hpp": includes()},
                ["core/store/plan_test.cpp:2: store includes testkit/http_access.hpp"]),
            "a folder with no place in the order": (
                {"core/extras/x.cpp": includes()},
                ["core/extras/x.cpp:1: folder `extras` has no place in the layer order"]),
        }
        for name, (files, expected) in cases.items():
            with self.subTest(name):
                code, out = self.check(files)
                self.assertEqual(code, 1, out)
                lines = out.splitlines()
                self.assertEqual(len(lines), len(expected), out)
                for line, start in zip(lines, expected):
                    self.assertTrue(line.startswith(start), line)

    def test_cycle_between_modules_fails_at_each_include_of_the_cycle(self):
        code, out = self.check({
            "core/outbound/remote.hpp": includes("outbound/writes.hpp"),
            "core/outbound/remote.cpp": includes("outbound/remote.hpp"),
            "core/outbound/writes.hpp": includes(),
            "core/outbound/writes.cpp": includes("outbound/writes.hpp", "util/text.hpp", "outbound/remote.hpp"),
            "core/util/text.hpp": includes(),
        })
        self.assertEqual(code, 1)
        self.assertEqual(out.splitlines(), [
            "core/outbound/remote.hpp:1: includes outbound/writes.hpp: the modules outbound/remote, "
            "outbound/writes include each other in a cycle",
            "core/outbound/writes.cpp:3: includes outbound/remote.hpp: the modules outbound/remote, "
            "outbound/writes include each other in a cycle",
        ])

    def test_a_part_used_from_outside_is_a_module_of_its_own(self):
        code, out = self.check({
            "core/store/flow.hpp": includes(),
            "core/store/flow.cpp": includes("store/flow.hpp", "store/flow_replay.hpp"),
            "core/store/flow_replay.hpp": includes("store/flow.hpp"),
            "core/store/flow_replay.cpp": includes("store/flow_replay.hpp"),
            "core/stage/lead.cpp": includes("store/flow_replay.hpp"),
        })
        self.assertEqual(code, 1)
        self.assertEqual([line.split(": includes")[0] for line in out.splitlines()],
                         ["core/store/flow.cpp:2", "core/store/flow_replay.hpp:1"])

    def test_a_cycle_across_folders_fails_at_the_upward_include_and_at_each_include_of_the_cycle(self):
        code, out = self.check({
            "core/code/a.hpp": includes("outbound/b.hpp"),
            "core/outbound/b.hpp": includes("sources/c.hpp"),
            "core/sources/c.cpp": includes("code/a.hpp"),
        })
        self.assertEqual(code, 1)
        expected = ["core/sources/c.cpp:1: sources includes code/a.hpp from the higher layer code",
                    "core/code/a.hpp:1: includes outbound/b.hpp: the modules code/a, outbound/b, sources/c",
                    "core/outbound/b.hpp:1: includes", "core/sources/c.cpp:1: includes"]
        lines = out.splitlines()
        self.assertEqual(len(lines), len(expected), out)
        for line, start in zip(lines, expected):
            self.assertTrue(line.startswith(start), line)

    def test_every_spelling_and_kind_of_source_is_held_to_the_order(self):
        """Each tree hides one upward include; the check names it by the file and line it is on."""
        cases = {
            "a relative include": (
                {"core/store/plan.cpp": includes("plan.hpp", "../stage/engine.hpp"),
                 "core/store/plan.hpp": includes(), "core/stage/engine.hpp": includes()},
                "core/store/plan.cpp:2: store includes ../stage/engine.hpp (stage/engine.hpp) from the higher "
                "layer stage"),
            "a relative include of a header not written yet": (
                {"core/store/plan.cpp": includes("../stage/engine.hpp")},
                "core/store/plan.cpp:1: store includes ../stage/engine.hpp (stage/engine.hpp) from the higher "
                "layer stage"),
            "an angle-bracket include": (
                {"core/store/plan.cpp": "#include <vector>\n#include <stage/engine.hpp>\n",
                 "core/stage/engine.hpp": includes()},
                "core/store/plan.cpp:2: store includes stage/engine.hpp from the higher layer stage"),
            "an include spelt from the repository root": (
                {"core/util/text.cpp": includes("core/stage/engine.hpp"), "core/stage/engine.hpp": includes()},
                "core/util/text.cpp:1: util includes core/stage/engine.hpp (stage/engine.hpp) from the higher "
                "layer stage"),
            "an upward include in an .inl file": (
                {"core/store/plan.hpp": includes("store/plan.inl"),
                 "core/store/plan.inl": includes("review/review.hpp"), "core/review/review.hpp": includes()},
                "core/store/plan.inl:1: store includes review/review.hpp from the higher layer review"),
            "an upward include in a .cc source and in a .h header": (
                {"core/outbound/remote.cc": includes(), "core/outbound/remote.h": includes("app/app.hpp"),
                 "core/app/app.hpp": includes()},
                "core/outbound/remote.h:1: outbound includes app/app.hpp from the higher layer app"),
            "a unit test in a source kind of its own": (
                {"core/util/text_test.cc": includes("util/text.hpp", "store/plan.hpp"),
                 "core/util/text.hpp": includes(), "core/store/plan.hpp": includes()},
                "core/util/text_test.cc:2: util includes store/plan.hpp from the higher layer store"),
            "a text-safety module reaching the process helpers": (
                {"core/textsafety/redact.cpp": includes("process/helper.hpp"),
                 "core/process/helper.hpp": includes()},
                "core/textsafety/redact.cpp:1: textsafety includes process/helper.hpp from the higher layer "
                "process"),
            "the window shell reached from the platform": (
                {"platform/keyring.cpp": includes("shell/window.hpp"), "shell/window.hpp": includes()},
                "platform/keyring.cpp:1: platform includes shell/window.hpp from the higher layer shell"),
        }
        for name, (files, expected) in cases.items():
            with self.subTest(name):
                code, out = self.check(files)
                self.assertEqual(code, 1, out)
                self.assertEqual(len(out.splitlines()), 1, out)
                self.assertTrue(out.startswith(expected), out)

    def test_two_folders_that_include_each_other_fail_whichever_pair(self):
        """Every pair of neighbouring folders, the include spelt from core/ and relative in turn."""
        order = ["util", "textsafety", "process", "store", "sources", "outbound", "code", "documents",
                 "stage", "providers", "review", "app"]
        for index, (low, high) in enumerate(pairwise(order)):
            spelled = f"{high}/b.hpp" if index % 2 else f"../{high}/b.hpp"
            with self.subTest(low=low, high=high, spelled=spelled):
                code, out = self.check({
                    f"core/{low}/a.hpp": includes(spelled),
                    f"core/{low}/a.cpp": includes(f"{low}/a.hpp"),
                    f"core/{high}/b.hpp": includes(),
                    f"core/{high}/b.cpp": includes(f"{high}/b.hpp", f"{low}/a.hpp"),
                })
                self.assertEqual(code, 1, out)
                lines = out.splitlines()
                self.assertTrue(lines[0].startswith(f"core/{low}/a.hpp:1: {low} includes {spelled}"), out)
                self.assertTrue(lines[1:] and all("in a cycle" in line for line in lines[1:]), out)

    def test_every_spelling_of_the_directive_is_read(self):
        """Each text includes stage in a spelling the preprocessor accepts; the check names the
        include at the line its `#` stands on."""
        cases = {
            "the digraph %:": ('#include "util/text.hpp"\n%:include "stage/engine.hpp"\n', 2),
            "a comment between # and include": ('# /* kept */ include "stage/engine.hpp"\n', 1),
            "a comment across lines between # and include": ('#/* one\n two */include "stage/engine.hpp"\n', 1),
            "a comment before the # on its line": ('int x;\n/* a\n b */ #include "stage/engine.hpp"\n', 3),
            "a continuation inside the directive's name": ('\n#inc\\\nlude "stage/engine.hpp"\n', 2),
            "a continuation spaced from the line's end": ('#include \\  \n  "stage/engine.hpp"\n', 1),
            "#include_next": ('#include_next <stage/engine.hpp>\n', 1),
            "#import": ('#import "stage/engine.hpp"\n', 1),
            "a byte-order mark before it": ('\ufeff#include "stage/engine.hpp"\n', 1),
        }
        for name, (text, line) in cases.items():
            with self.subTest(name):
                code, out = self.check({"core/store/plan.cpp": text, "core/util/text.hpp": includes(),
                                        "core/stage/engine.hpp": includes()})
                self.assert_fails_with(out, code, [
                    f"core/store/plan.cpp:{line}: store includes stage/engine.hpp from the higher layer stage"])

    def test_include_text_the_compiler_never_sees_is_no_include(self):
        """Each text holds an include of stage that is no directive, then a real include of review:
        only the real one is named, at its own line."""
        cases = {
            "a line comment": '// #include "stage/engine.hpp"\n',
            "a line comment continued": '// see below \\\n#include "stage/engine.hpp"\n',
            "a block comment across lines": '/* old:\n#include "stage/engine.hpp"\n*/\n',
            "a raw string across lines": 'auto s = R"x(\n#include "stage/engine.hpp"\n)" )x";\n',
            "a prefixed raw string": 'auto s = u8R"(\n#include "stage/engine.hpp"\n)";\n',
            "a raw string whose would-be end a continuation splits":
                'auto s = R"x(\\\n)x\\\n";\n#include "stage/engine.hpp"\n)x";\n',
            "a string continued": 'auto s = "\\\n#include \\"stage/engine.hpp\\"";\n',
            "a block comment after a digit separator": "int n = 1'000 + 'x'; /* was:\n#include \"stage/engine.hpp\"\n*/\n",
            "a block comment after a prefixed character": "auto c = u8'/'; /* was:\n#include \"stage/engine.hpp\"\n*/\n",
            "a macro whose continuation holds it": '#define SHOW \\\n  #include "stage/engine.hpp"\n',
            "a # after code, past a comment across lines": 'int y; /* a\n */ #include "stage/engine.hpp"\n',
            "a # whose name is on the next line": '#\ninclude "stage/engine.hpp"\n',
        }
        for name, text in cases.items():
            with self.subTest(name):
                code, out = self.check({"core/store/plan.cpp": text + '#include "review/review.hpp"\n',
                                        "core/stage/engine.hpp": includes(), "core/review/review.hpp": includes()})
                self.assert_fails_with(out, code, [
                    f"core/store/plan.cpp:{text.count(chr(10)) + 1}: store includes review/review.hpp from the "
                    f"higher layer review"])

    def test_an_include_through_a_macro_is_refused(self):
        cases = {
            "in a source of a layer": (
                {"core/store/plan.cpp": '#include "util/text.hpp"\n#include PLAN_HEADER\n',
                 "core/util/text.hpp": includes()},
                "core/store/plan.cpp:2: includes `PLAN_HEADER` through a macro, which the check cannot follow"),
            "with arguments and a comment": (
                {"core/store/plan.cpp": '#define PICK(x) #x\n#  include PICK(stage/engine.hpp) // chosen\n'},
                "core/store/plan.cpp:2: includes `PICK(stage/engine.hpp)` through a macro"),
            "in a test-kit header that a unit test uses": (
                {"core/store/plan_test.cpp": includes("testkit/pick.hpp"),
                 "tests/testkit/pick.hpp": "#include HEADER\n"},
                "tests/testkit/pick.hpp:1: includes `HEADER` through a macro"),
        }
        for name, (files, expected) in cases.items():
            with self.subTest(name):
                code, out = self.check(files)
                self.assert_fails_with(out, code, [expected])

    def test_a_file_of_any_name_is_held_to_the_order(self):
        """Each tree has a file of a layer folder with an unusual name that includes stage."""
        cases = {
            "an .inc file a source includes": (
                {"core/store/plan.cpp": includes("store/plan_rows.inc"),
                 "core/store/plan_rows.inc": includes("stage/engine.hpp")}, "core/store/plan_rows.inc:1"),
            "a .def file included from beside it": (
                {"core/store/plan.cpp": includes("plan_fields.def"),
                 "core/store/plan_fields.def": includes("stage/engine.hpp")}, "core/store/plan_fields.def:1"),
            "a file with no suffix that nothing includes": (
                {"core/store/plan_table": includes("stage/engine.hpp")}, "core/store/plan_table:1"),
            "a file of another kind that a source includes": (
                {"platform/keys.cpp": includes("store/plan_rows.txt"),
                 "core/store/plan_rows.txt": includes("stage/engine.hpp")}, "core/store/plan_rows.txt:1"),
            "a file that only a benchmark includes": (
                {"bench/plan_bench.cpp": includes("store/plan_rows.inc"),
                 "core/store/plan_rows.inc": includes("stage/engine.hpp")}, "core/store/plan_rows.inc:1"),
        }
        for name, (files, where) in cases.items():
            with self.subTest(name):
                code, out = self.check(files | {"core/stage/engine.hpp": includes()})
                self.assert_fails_with(out, code, [
                    f"{where}: store includes stage/engine.hpp from the higher layer stage"])

    def test_a_header_outside_the_layer_folders_takes_the_layer_of_what_it_includes(self):
        cases = {
            "a header at the top of core/": (
                {"core/store/plan.cpp": includes("common.hpp"), "core/common.hpp": includes("stage/engine.hpp")},
                ["core/store/plan.cpp:1: store includes common.hpp, which reaches the layer of stage"]),
            "a header in tests/ outside the test kit": (
                {"core/store/plan_test.cpp": includes("fixtures/plans.hpp"),
                 "tests/fixtures/plans.hpp": includes("stage/engine.hpp")},
                ["core/store/plan_test.cpp:1: store includes fixtures/plans.hpp, which reaches the layer of stage"]),
            "a header of the recognition helper whose source reaches higher": (
                {"core/sources/scan.cpp": includes("ocr/page_list.hpp"), "ocr/page_list.hpp": includes(),
                 "ocr/page_list.cpp": includes("page_list.hpp", "stage/engine.hpp")},
                ["core/sources/scan.cpp:1: sources includes ocr/page_list.hpp, which reaches the layer of stage"]),
            "a chain of such headers": (
                {"core/store/plan.cpp": includes("common.hpp"), "core/common.hpp": includes("fixtures/plans.hpp"),
                 "tests/fixtures/plans.hpp": includes("stage/engine.hpp")},
                ["core/store/plan.cpp:1: store includes common.hpp, which reaches the layer of stage"]),
            "test-kit headers that include each other, used one after the other": (
                {"core/store/plan_test.cpp": includes("testkit/a.hpp", "testkit/b.hpp"),
                 "tests/testkit/a.hpp": includes("testkit/b.hpp", "stage/engine.hpp"),
                 "tests/testkit/b.hpp": includes("testkit/a.hpp")},
                ["core/store/plan_test.cpp:1: store includes testkit/a.hpp, which reaches the layer of stage",
                 "core/store/plan_test.cpp:2: store includes testkit/b.hpp, which reaches the layer of stage"]),
        }
        for name, (files, expected) in cases.items():
            with self.subTest(name):
                code, out = self.check(files | {"core/stage/engine.hpp": includes()})
                self.assert_fails_with(out, code, expected)

    def test_a_source_at_the_top_of_core_is_refused(self):
        for name in ("core/glue.cpp", "core/glue.cc", "core/glue_test.cpp"):
            with self.subTest(name):
                code, out = self.check({name: includes("util/text.hpp"), "core/util/text.hpp": includes()})
                self.assert_fails_with(out, code, [
                    f"{name}:1: a source at the top of core/, which the library compiles, has no layer"])

    def test_symbolic_links_are_refused(self):
        """A link is refused where it lies in a layer folder, and so is every include through one."""
        through = "through the symbolic link"
        cases = {
            "a header of a higher layer linked into a lower folder": (
                {"core/store/plan.cpp": includes("store/engine.hpp")},
                {"core/store/engine.hpp": "../stage/engine.hpp"},
                ["core/store/engine.hpp:1: a symbolic link (to ../stage/engine.hpp); links are refused",
                 f"core/store/plan.cpp:1: includes store/engine.hpp {through} core/store/engine.hpp"]),
            "a link that points down": (
                {"core/stage/lead.cpp": includes("plan.hpp"), "core/store/plan.hpp": includes()},
                {"core/stage/plan.hpp": "../store/plan.hpp"},
                ["core/stage/plan.hpp:1: a symbolic link (to ../store/plan.hpp)",
                 f"core/stage/lead.cpp:1: includes plan.hpp {through} core/stage/plan.hpp"]),
            "a folder linked into a layer folder": (
                {"core/store/plan.cpp": includes("parts/engine.hpp")},
                {"core/store/parts": "../stage"},
                ["core/store/parts:1: a symbolic link (to ../stage)",
                 f"core/store/plan.cpp:1: includes parts/engine.hpp {through} core/store/parts"]),
            "a folder linked at the repository root": (
                {"core/store/plan.cpp": includes("staged/engine.hpp")},
                {"staged": "core/stage"},
                [f"core/store/plan.cpp:1: includes staged/engine.hpp {through} staged"]),
            "a source of a higher layer linked into the library": (
                {"shell/hook.cpp": includes("shell/window.hpp"), "shell/window.hpp": includes()},
                {"core/util/hook.cpp": "../../shell/hook.cpp"},
                ["core/util/hook.cpp:1: a symbolic link (to ../../shell/hook.cpp)"]),
        }
        for name, (files, links, expected) in cases.items():
            with self.subTest(name):
                code, out = self.check(files | {"core/stage/engine.hpp": includes()}, links)
                self.assert_fails_with(out, code, expected)


class RepositoryCopy(unittest.TestCase):
    """The repository's own sources pass; the same sources with one planted upward include fail."""

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="layers-copy-")
        self.addCleanup(shutil.rmtree, self.root)
        for top in ("core", "platform", "shell", os.path.join("tests", "testkit")):
            if os.path.isdir(os.path.join(ROOT, top)):
                shutil.copytree(os.path.join(ROOT, top), os.path.join(self.root, top))

    def test_the_sources_pass(self):
        self.assertEqual(run_program(self.root), (0, ""))

    def test_a_planted_upward_include_fails(self):
        victim = os.path.join(self.root, "core", "store", "plan.cpp")
        with open(victim, encoding="utf-8") as f:
            lines = f.read().split("\n")
        lines.insert(1, '#include "stage/lead.hpp"')
        with open(victim, "w", encoding="utf-8") as f:
            f.write("\n".join(lines))
        code, out = run_program(self.root)
        self.assertEqual(code, 1)
        lines = out.splitlines()
        self.assertTrue(lines[0].startswith("core/store/plan.cpp:2: store includes stage/lead.hpp"), out)
        # The step lead reads plans, so the planted include also closes a cycle; nothing else is named.
        for line in lines[1:]:
            self.assertIn("in a cycle", line)
            self.assertTrue(line.startswith(("core/store/plan.cpp:2:", "core/stage/lead.")), line)


if __name__ == "__main__":
    unittest.main(verbosity=1)
