#!/usr/bin/env python3
"""kavra-firefox-policy on a table of existing policy files: what the package's
installation and removal leave in Firefox's policy file."""
import json
import os
import stat
import subprocess
import sys
import tempfile
import unittest

TOOL = os.path.join(os.path.dirname(os.path.abspath(__file__)),
                    "..", "..", "packaging", "browsers", "kavra-firefox-policy")
MODULE = "/opt/apps/com.crv.orba/files/bin/libV8P11_ORBA_XJ.so"
OURS = {"Kavra UKey": MODULE}
OTHER = {"DisableTelemetry": True, "Homepage": {"URL": "https://bank.example/", "Locked": True}}


def run(*args):
    return subprocess.run([sys.executable, TOOL, *args], capture_output=True, text=True)


class PolicyFileTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.path = os.path.join(self.dir.name, "policies", "policies.json")

    def tearDown(self):
        self.dir.cleanup()

    def write(self, content):
        os.makedirs(os.path.dirname(self.path), exist_ok=True)
        with open(self.path, "w", encoding="utf-8") as f:
            f.write(content if isinstance(content, str) else json.dumps(content))

    def read(self):
        with open(self.path, encoding="utf-8") as f:
            return json.load(f)

    def raw(self):
        with open(self.path, "rb") as f:
            return f.read()

    def test_add_merges_into_what_is_there(self):
        cases = [
            ("no file", None, {"policies": {"SecurityDevices": {"Add": OURS}}}),
            ("empty file", "", {"policies": {"SecurityDevices": {"Add": OURS}}}),
            ("empty object", {}, {"policies": {"SecurityDevices": {"Add": OURS}}}),
            ("other policies", {"policies": OTHER},
             {"policies": {**OTHER, "SecurityDevices": {"Add": OURS}}}),
            ("other devices", {"policies": {"SecurityDevices": {"Add": {"Other": "/usr/lib/o.so"},
                                                                "Delete": ["Old"]}}},
             {"policies": {"SecurityDevices": {"Add": {"Other": "/usr/lib/o.so", **OURS},
                                               "Delete": ["Old"]}}}),
            ("devices in the plain form", {"policies": {"SecurityDevices": {"Other": "/usr/lib/o.so"}}},
             {"policies": {"SecurityDevices": {"Other": "/usr/lib/o.so", **OURS}}}),
            ("ours at another path", {"policies": {"SecurityDevices": {"Add": {"Kavra UKey": "/old/x.so"}}}},
             {"policies": {"SecurityDevices": {"Add": OURS}}}),
            ("other settings beside the policies", {"comment": "site", "policies": {}},
             {"comment": "site", "policies": {"SecurityDevices": {"Add": OURS}}}),
        ]
        for name, before, after in cases:
            with self.subTest(name):
                if os.path.exists(self.path):
                    os.unlink(self.path)
                if before is not None:
                    self.write(before)
                r = run("add", MODULE, "--file", self.path)
                self.assertEqual(0, r.returncode, r.stderr)
                self.assertEqual(after, self.read())

    def test_our_entry_already_there_leaves_the_file_untouched(self):
        self.write('{ "policies": {"SecurityDevices": {"Add": {"Kavra UKey": "%s"}}, "X": 1} }' % MODULE)
        before = self.raw()
        for _ in range(2):
            self.assertEqual(0, run("add", MODULE, "--file", self.path).returncode)
        self.assertEqual(before, self.raw())

    def test_a_file_it_cannot_read_as_policies_is_left_alone(self):
        cases = [
            ("not JSON", '{"policies": {"DisableTelemetry": true,}'),
            ("not UTF-8", b'{"policies": {"Homepage": "\xff"}}'),
            ("an array", "[1, 2]"),
            ("policies not an object", '{"policies": ["x"]}'),
            ("SecurityDevices not an object", '{"policies": {"SecurityDevices": "x"}}'),
            ("Add not an object", '{"policies": {"SecurityDevices": {"Add": ["x"]}}}'),
        ]
        for name, content in cases:
            for action in (["add", MODULE], ["remove"]):
                with self.subTest(name, action=action[0]):
                    os.makedirs(os.path.dirname(self.path), exist_ok=True)
                    with open(self.path, "wb") as f:
                        f.write(content if isinstance(content, bytes) else content.encode())
                    before = self.raw()
                    r = run(*action, "--file", self.path)
                    self.assertEqual(2, r.returncode)
                    self.assertIn("left unchanged", r.stderr)
                    self.assertEqual(before, self.raw())

    def test_an_administrator_who_deletes_the_module_keeps_it_out(self):
        self.write({"policies": {"SecurityDevices": {"Delete": ["Kavra UKey"]}}})
        before = self.raw()
        r = run("add", MODULE, "--file", self.path)
        self.assertEqual(0, r.returncode)
        self.assertIn("not added", r.stderr)
        self.assertEqual(before, self.raw())

    def test_remove_takes_out_only_our_entry(self):
        cases = [
            ("other policies", {"policies": {**OTHER, "SecurityDevices": {"Add": OURS}}},
             {"policies": OTHER}),
            ("other devices", {"policies": {"SecurityDevices": {"Add": {"Other": "/o.so", **OURS},
                                                                "Delete": ["Old"]}}},
             {"policies": {"SecurityDevices": {"Add": {"Other": "/o.so"}, "Delete": ["Old"]}}}),
            ("only a Delete list beside", {"policies": {"SecurityDevices": {"Add": OURS, "Delete": ["Old"]}}},
             {"policies": {"SecurityDevices": {"Delete": ["Old"]}}}),
            ("devices in the plain form", {"policies": {"SecurityDevices": {"Other": "/o.so", **OURS}}},
             {"policies": {"SecurityDevices": {"Other": "/o.so"}}}),
            ("nothing but ours", {"policies": {"SecurityDevices": {"Add": OURS}}}, None),
        ]
        for name, before, after in cases:
            with self.subTest(name):
                self.write(before)
                r = run("remove", "--file", self.path)
                self.assertEqual(0, r.returncode, r.stderr)
                if after is None:
                    self.assertFalse(os.path.exists(self.path))
                else:
                    self.assertEqual(after, self.read())

    def test_remove_without_our_entry_changes_nothing(self):
        self.assertEqual(0, run("remove", "--file", self.path).returncode)
        self.assertFalse(os.path.exists(self.path))
        for content in ({}, {"policies": OTHER}, {"policies": {"SecurityDevices": {"Add": {"Other": "/o.so"}}}}):
            with self.subTest(content=content):
                self.write(content)
                before = self.raw()
                self.assertEqual(0, run("remove", "--file", self.path).returncode)
                self.assertEqual(before, self.raw())

    def test_install_then_removal_gives_back_the_administrators_policies(self):
        self.write({"policies": OTHER})
        os.chmod(self.path, 0o640)
        self.assertEqual(0, run("add", MODULE, "--file", self.path).returncode)
        self.assertEqual(0o640, stat.S_IMODE(os.stat(self.path).st_mode))
        self.assertEqual(0, run("remove", "--file", self.path).returncode)
        self.assertEqual({"policies": OTHER}, self.read())
        self.assertEqual(["policies.json"], os.listdir(os.path.dirname(self.path)))

    def test_a_linked_file_is_written_through_the_link(self):
        real = os.path.join(self.dir.name, "site-policies.json")
        with open(real, "w") as f:
            json.dump({"policies": OTHER}, f)
        os.makedirs(os.path.dirname(self.path))
        os.symlink(real, self.path)
        self.assertEqual(0, run("add", MODULE, "--file", self.path).returncode)
        self.assertTrue(os.path.islink(self.path))
        self.assertEqual(OURS, self.read()["policies"]["SecurityDevices"]["Add"])

    def test_bad_arguments_are_refused(self):
        for args in ([], ["add"], ["add", "relative.so"], ["remove", "x"], ["frob"], ["add", MODULE, "--file"]):
            with self.subTest(args=args):
                self.assertEqual(1, run(*args).returncode)


if __name__ == "__main__":
    unittest.main()
