"""Shell completion scripts and the Debian package: loaded by each shell, device names offered
for -D, and a package that installs and runs."""
import gzip
import os
import re
import shlex
import shutil
import subprocess
import tempfile
import unittest

from harness import BINARY, ROOT, Workdir, environment_for, wait_until

COMPLETIONS = os.path.join(ROOT, "completions")


class Completion(unittest.TestCase):
    def test_each_shell_reads_its_script(self):
        for shell, script in (("bash", "voiceqa.bash"), ("zsh", "_voiceqa"), ("fish", "voiceqa.fish")):
            with self.subTest(shell=shell):
                if shutil.which(shell) is None:
                    self.skipTest(f"{shell} is not installed")
                proc = subprocess.run([shell, "-n", os.path.join(COMPLETIONS, script)],
                                      capture_output=True)
                self.assertEqual((proc.returncode, proc.stderr), (0, b""))

    def bash_complete(self, workdir, *words):
        """What the bash completion offers for the last of the words."""
        script = (f"source {os.path.join(COMPLETIONS, 'voiceqa.bash')}\n"
                  'COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); _voiceqa\n'
                  'printf "%s\\n" "${COMPREPLY[@]}"\n')
        proc = subprocess.run(["bash", "-c", script, "voiceqa", BINARY, *words], cwd=workdir.path,
                              env=environment_for(workdir), capture_output=True, check=True)
        return proc.stdout.decode().split()

    def test_bash_offers_devices_options_and_files(self):
        workdir = Workdir()
        self.addCleanup(workdir.remove)
        listed = subprocess.run([BINARY, "-L"], env=environment_for(workdir), capture_output=True,
                                check=True).stdout.decode()
        capture, playback = (
            [line.strip() for line in part.splitlines() if line.startswith("  ") and line[2] != " "]
            for part in listed.split("Playback devices:"))
        self.assertIn("voiceqa_mic", capture)
        self.assertEqual(self.bash_complete(workdir, "-D", ""), capture)
        self.assertEqual(self.bash_complete(workdir, "--playback-device", ""), playback)
        self.assertEqual(self.bash_complete(workdir, "-D", "voiceqa_m"), ["voiceqa_mic"])
        self.assertEqual(self.bash_complete(workdir, "--no-"),
                         ["--no-stream", "--no-eager", "--no-config"])
        self.assertEqual(self.bash_complete(workdir, "-i", "fix"), ["fixture.pcm"])
        self.assertEqual(self.bash_complete(workdir, "-t", ""), [])

    def test_bash_completes_values_as_typed_in_a_terminal(self):
        """bash in a terminal splits words at "=" and ":", which a completion must undo."""
        for tool in ("bash", "tmux"):
            if shutil.which(tool) is None:
                self.skipTest(f"{tool} is not installed")
        if os.path.basename(BINARY) != "voiceqa":
            self.skipTest("the program under test is not named voiceqa")
        workdir = Workdir()
        self.addCleanup(workdir.remove)
        workdir.write("take:1.pcm", b"")
        rcfile = workdir.write("bashrc", (
            f"PS1='$ '\nsource {shlex.quote(os.path.join(COMPLETIONS, 'voiceqa.bash'))}\n"
            f"PATH={shlex.quote(os.path.dirname(BINARY))}:$PATH\n"
            f"cd {shlex.quote(workdir.path)}\n").encode())
        socket = f"voiceqa-completion-{os.getpid()}"
        env = dict(environment_for(workdir), TERM="screen", INPUTRC="/dev/null",
                   HISTFILE="/dev/null")

        def tmux(*args):
            return subprocess.run(["tmux", "-L", socket, *args], env=env, capture_output=True,
                                  check=True, timeout=10).stdout.decode()

        def line():
            return tmux("capture-pane", "-p", "-t", "t").rstrip("\n").split("\n")[-1].rstrip()

        tmux("-f", "/dev/null", "new-session", "-d", "-s", "t", "-x", "200", "-y", "10",
             f"bash --noprofile --rcfile {shlex.quote(rcfile)} -i")
        self.addCleanup(subprocess.run, ["tmux", "-L", socket, "kill-server"],
                        capture_output=True, timeout=10)
        self.assertTrue(wait_until(lambda: line() == "$"), line())
        for typed, completed in [
                ("voiceqa --capture-device=voiceqa_m", "voiceqa --capture-device=voiceqa_mic"),
                ("voiceqa -D voiceqa_s", "voiceqa -D voiceqa_speaker"),
                ("voiceqa --playback-device=voiceqa_s", "voiceqa --playback-device=voiceqa_speaker"),
                ("voiceqa -m claude-haik", "voiceqa -m claude-haiku-4-5"),
                ("voiceqa --model=claude-haik", "voiceqa --model=claude-haiku-4-5"),
                ("voiceqa --voice aura-2-thal", "voiceqa --voice aura-2-thalia-en"),
                ("voiceqa --voice=aura-2-zeu", "voiceqa --voice=aura-2-zeus-en"),
                ("voiceqa --stt-model=nova-", "voiceqa --stt-model=nova-"),
                ("voiceqa -i take:", "voiceqa -i take:1.pcm"),
                ("voiceqa --history=take", "voiceqa --history=take\\:1.pcm"),
                ("voiceqa --strea", "voiceqa --stream")]:
            with self.subTest(typed):
                tmux("send-keys", "-t", "t", "C-u")
                self.assertTrue(wait_until(lambda: line() == "$"), line())
                tmux("send-keys", "-t", "t", "-l", typed)
                tmux("send-keys", "-t", "t", "Tab")
                self.assertTrue(wait_until(lambda: line() == "$ " + completed, timeout=5),
                                line())

    def test_model_and_voice_names_start_with_the_programs_defaults(self):
        help_text = subprocess.run([BINARY, "--help"], capture_output=True,
                                   check=True).stdout.decode()
        flat = " ".join(help_text.split())
        workdir = Workdir()
        self.addCleanup(workdir.remove)
        for option in ("-m", "--model", "--voice", "--stt-model"):
            with self.subTest(option):
                long_name = "--model" if option == "-m" else option
                default = re.search(re.escape(long_name) + r" NAME [^(]*\(default ([^)]*)\)",
                                    flat).group(1)
                offered = self.bash_complete(workdir, option, "")
                self.assertEqual(offered[0], default)
                self.assertEqual(len(offered), len(set(offered)))


class Scripts(unittest.TestCase):
    def test_readme_lists_every_package_setup_installs(self):
        with open(os.path.join(ROOT, "scripts", "setup")) as f:
            installed = set(re.search(r'^packages="([^"]*)"', f.read(), re.M).group(1).split())
        with open(os.path.join(ROOT, "README.md")) as f:
            readme = f.read()
        needs = readme[readme.index("## What it needs"):readme.index("## Quick start")]
        listed = set(re.findall(r"`([a-z0-9][a-z0-9.+-]*)`", needs[needs.index("scripts/setup"):]))
        self.assertGreater(len(installed), 20)
        self.assertEqual(listed, installed)

    def test_the_test_command_ends_with_a_verdict_naming_the_stage_that_failed(self):
        # Stand-ins for the build tools, each with the shell lines it runs.
        for stage, tools in [
                ("dev build", {"cmake": "exit 3"}),
                ("dev tests", {"cmake": "exit 0", "ctest": "exit 3"}),
                ("asan tests", {"cmake": "exit 0", "ctest": 'case "$*" in *asan*) exit 3;; esac'})]:
            with self.subTest(stage):
                bin_dir = tempfile.mkdtemp(prefix="voiceqa-tools-")
                self.addCleanup(shutil.rmtree, bin_dir, ignore_errors=True)
                for tool, body in tools.items():
                    with open(os.path.join(bin_dir, tool), "w") as f:
                        f.write(f"#!/bin/sh\n{body}\n")
                    os.chmod(os.path.join(bin_dir, tool), 0o755)
                env = dict(os.environ, PATH=bin_dir + os.pathsep + os.environ["PATH"])
                proc = subprocess.run([os.path.join(ROOT, "scripts", "test")], env=env,
                                      capture_output=True, timeout=60)
                self.assertEqual(proc.returncode, 3)
                self.assertEqual(proc.stdout.decode().splitlines()[-1],
                                 f"== test: FAILED in the {stage} (exit status 3)")

class DebianPackage(unittest.TestCase):
    """The package scripts/package makes from the optimised build."""

    @classmethod
    def setUpClass(cls):
        for tool in ("cpack", "dpkg-deb", "dpkg-shlibdeps", "readelf"):
            if shutil.which(tool) is None:
                raise unittest.SkipTest(f"{tool} is not installed")
        cls.out = tempfile.mkdtemp(prefix="voiceqa-deb-")
        proc = subprocess.run([os.path.join(ROOT, "scripts", "package"), cls.out],
                              capture_output=True, timeout=850)
        if proc.returncode != 0:
            shutil.rmtree(cls.out, ignore_errors=True)
            raise AssertionError((proc.stdout + proc.stderr).decode(errors="replace"))
        cls.deb = proc.stdout.decode().splitlines()[-1]
        cls.root = os.path.join(cls.out, "root")
        subprocess.run(["dpkg", "-x", cls.deb, cls.root], check=True)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.out, ignore_errors=True)

    def test_package_holds_the_program_its_page_and_completions_and_runs(self):
        arch = subprocess.run(["dpkg", "--print-architecture"], capture_output=True,
                              check=True).stdout.decode().strip()
        version = subprocess.run([BINARY, "--version"], capture_output=True,
                                 check=True).stdout.decode().split()[1]
        self.assertEqual(os.path.basename(self.deb), f"voiceqa_{version}_{arch}.deb")

        listing = subprocess.run(["dpkg-deb", "-c", self.deb], capture_output=True,
                                 check=True).stdout.decode()
        files = {line.split()[-1] for line in listing.splitlines() if not line.endswith("/")}
        self.assertEqual(files, {"./usr/bin/voiceqa", "./usr/share/man/man1/voiceqa.1.gz",
                                 "./usr/share/doc/voiceqa/copyright",
                                 "./usr/share/doc/voiceqa/changelog.gz",
                                 "./usr/share/bash-completion/completions/voiceqa",
                                 "./usr/share/zsh/vendor-completions/_voiceqa",
                                 "./usr/share/fish/vendor_completions.d/voiceqa.fish"})
        depends = subprocess.run(["dpkg-deb", "-f", self.deb, "Depends"], capture_output=True,
                                 check=True).stdout.decode()
        for library in ("libasound2", "libcurl4", "libc6"):
            self.assertIn(library, depends)

        proc = subprocess.run([os.path.join(self.root, "usr", "bin", "voiceqa"), "--version"],
                              capture_output=True)
        self.assertEqual(proc.stdout, f"voiceqa {version}\n".encode())
        self.assertEqual(proc.returncode, 0)

    def test_program_is_the_optimised_build_stripped(self):
        program = os.path.join(self.root, "usr", "bin", "voiceqa")
        sections = subprocess.run(["readelf", "-SW", program], capture_output=True,
                                  check=True).stdout.decode()
        self.assertNotIn(".symtab", sections)
        self.assertNotIn(".debug_", sections)
        # Assertions are compiled out of the optimised build only.
        symbols = subprocess.run(["readelf", "--dyn-syms", "-W", program], capture_output=True,
                                 check=True).stdout.decode()
        self.assertNotIn("__assert_fail", symbols)

    def test_manual_page_is_compressed_and_whole(self):
        with gzip.open(os.path.join(self.root, "usr", "share", "man", "man1", "voiceqa.1.gz")) as f:
            packed = f.read()
        with open(os.path.join(ROOT, "man", "voiceqa.1"), "rb") as f:
            self.assertEqual(packed, f.read())

    def test_lintian_finds_no_error(self):
        if shutil.which("lintian") is None:
            self.skipTest("lintian is not installed")
        proc = subprocess.run(["lintian", "--fail-on", "error", self.deb], capture_output=True,
                              timeout=300)
        self.assertEqual(proc.returncode, 0, proc.stdout.decode() + proc.stderr.decode())
        self.assertNotRegex(proc.stdout.decode(), r"(?m)^E: ")


if __name__ == "__main__":
    unittest.main()
