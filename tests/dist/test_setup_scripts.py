"""What the set-up behind `make dist` installs, and how its scripts meet a busy package manager.

`make dist` must install nothing for arm64 (that is `make dist-aarch64`'s); the scripts that
call apt-get wait, with a bound, while another apt or dpkg holds the package locks. apt-get
is replaced by a stand-in on PATH here, so nothing is installed.
"""
import os
import re
import subprocess
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
SCRIPTS = ROOT / "scripts"


def test_make_dist_installs_nothing_for_arm64():
    # A dry run lists every command `make dist` runs, those of its sub-makes too.
    done = subprocess.run(["make", "-n", "dist"], cwd=ROOT, capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 0, done.stderr
    assert "scripts/build-dist.sh" in done.stdout
    assert not re.search(r"arm64|aarch64", done.stdout, re.IGNORECASE), done.stdout
    scripts = set(re.findall(r"scripts/[\w.-]+", done.stdout))
    assert scripts == {"scripts/setup-system.sh", "scripts/setup-venv.sh",
                          "scripts/find-python.sh", "scripts/build-dist.sh"}, done.stdout


# Fails like apt-get on a held lock for its first `LOCKED_FOR` calls, then as `THEN` says.
FAKE_APT_GET = """#!/bin/sh
n=$(($(cat "$STATE/calls" 2>/dev/null || echo 0) + 1))
echo "$n" >"$STATE/calls"
echo "$*" >>"$STATE/args"
if [ "$n" -le "$LOCKED_FOR" ]; then
  echo "E: Could not get lock /var/lib/dpkg/lock-frontend. It is held by process 4242 (apt-get)" >&2
  echo "E: Unable to acquire the dpkg frontend lock (/var/lib/dpkg/lock-frontend), is another process using it?" >&2
  exit 100
fi
if [ "$THEN" = fail ]; then
  echo "E: Unable to locate package vexmora-no-such-package" >&2
  exit 100
fi
exit 0
"""


@pytest.fixture
def fake_apt(tmp_path):
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    fake = bin_dir / "apt-get"
    fake.write_text(FAKE_APT_GET)
    fake.chmod(0o755)

    def run(command, locked_for, then="ok", wait=60):
        env = dict(os.environ, PATH=f"{bin_dir}:{os.environ['PATH']}", STATE=str(tmp_path),
                   LOCKED_FOR=str(locked_for), THEN=then, VEXMORA_APT_LOCK_WAIT=str(wait))
        done = subprocess.run(command, cwd=ROOT, env=env, capture_output=True, text=True,
                              timeout=120)
        args = tmp_path / "args"
        return done, args.read_text().splitlines() if args.exists() else []

    return run


@pytest.mark.parametrize(
    "locked_for, then, wait, ok, calls",
    [
        (2, "ok", 60, True, 3),         # the lock is let go: the third attempt goes through
        (1000, "ok", 1, False, None),   # held past the bound: gives up
        (0, "fail", 60, False, 1),      # any other failure: at once, not tried again
    ],
    ids=["released", "held-past-the-bound", "other-failure"],
)
def test_apt_wait_waits_for_the_lock_with_a_bound(fake_apt, locked_for, then, wait, ok, calls):
    done, made = fake_apt([SCRIPTS / "apt-wait.sh", "apt-get", "update", "-qq"], locked_for,
                          then, wait)
    assert (done.returncode == 0) == ok, done.stderr
    if calls is not None:
        assert len(made) == calls, done.stderr
    if not ok and then == "ok":
        assert "giving up" in done.stderr
    # apt-get itself waits for dpkg's locks, for what is left of the bound.
    for args in made:
        assert re.fullmatch(r"-o DPkg::Lock::Timeout=\d+ update -qq", args), args


@pytest.mark.skipif(os.geteuid() != 0, reason="setup-system.sh calls apt-get as root only")
def test_setup_system_waits_for_a_held_lock(fake_apt):
    done, made = fake_apt([SCRIPTS / "setup-system.sh", "vexmora-no-such-package"], 2)
    assert done.returncode == 0, done.stdout + done.stderr
    # update: held twice, then done; install: done
    assert [a.split()[-1] for a in made] == ["-qq"] * 3 + ["vexmora-no-such-package"], made
