"""Shell completion scripts and the Debian package: loaded by each shell, device names offered
for -D, and a package that installs and runs."""
import os
import shutil
import subprocess
import tempfile
import unittest

from harness import BINARY, ROOT, Workdir, environment_for

COMPLETIONS = os.path.join(ROOT, "completions")
BUILD_DIR = os.environ.get("VOICEQA_BUILD_DIR", os.path.join(ROOT, "build"))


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


class DebianPackage(unittest.TestCase):
    def test_package_holds_the_program_its_page_and_completions_and_runs(self):
        for tool in ("cpack", "dpkg-deb", "dpkg-shlibdeps"):
            if shutil.which(tool) is None:
                self.skipTest(f"{tool} is not installed")
        out = tempfile.mkdtemp(prefix="voiceqa-deb-")
        self.addCleanup(shutil.rmtree, out, ignore_errors=True)
        proc = subprocess.run(["cpack", "-G", "DEB", "--config",
                               os.path.join(BUILD_DIR, "CPackConfig.cmake"), "-B", out],
                              capture_output=True, timeout=300)
        self.assertEqual(proc.returncode, 0, proc.stdout + proc.stderr)
        arch = subprocess.run(["dpkg", "--print-architecture"], capture_output=True,
                              check=True).stdout.decode().strip()
        version = subprocess.run([BINARY, "--version"], capture_output=True,
                                 check=True).stdout.decode().split()[1]
        deb = os.path.join(out, f"voiceqa_{version}_{arch}.deb")
        self.assertTrue(os.path.exists(deb), os.listdir(out))

        listing = subprocess.run(["dpkg-deb", "-c", deb], capture_output=True,
                                 check=True).stdout.decode()
        files = {line.split()[-1] for line in listing.splitlines() if not line.endswith("/")}
        self.assertEqual(files, {"./usr/bin/voiceqa", "./usr/share/man/man1/voiceqa.1",
                                 "./usr/share/bash-completion/completions/voiceqa",
                                 "./usr/share/zsh/vendor-completions/_voiceqa",
                                 "./usr/share/fish/vendor_completions.d/voiceqa.fish"})
        depends = subprocess.run(["dpkg-deb", "-f", deb, "Depends"], capture_output=True,
                                 check=True).stdout.decode()
        for library in ("libasound2", "libcurl4", "libc6"):
            self.assertIn(library, depends)

        root = os.path.join(out, "root")
        subprocess.run(["dpkg", "-x", deb, root], check=True)
        proc = subprocess.run([os.path.join(root, "usr", "bin", "voiceqa"), "--version"],
                              capture_output=True)
        self.assertEqual(proc.stdout, f"voiceqa {version}\n".encode())
        self.assertEqual(proc.returncode, 0)


if __name__ == "__main__":
    unittest.main()
