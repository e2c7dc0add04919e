"""The release files in dist/ (`make dist`): what they hold, and that they install and run.

dist/ holds the sdist and one stable-ABI wheel per architecture, x86_64 and aarch64 (cross-
built). The x86_64 wheel is checked here in fresh venvs of every supported Python with the
system's Abseil libraries hidden from the dynamic loader (without-system-absl.sh); the
unrepaired wheel in build/dist-raw/ serves as the control that shows the hiding works. The
aarch64 wheel's contents are checked here too; scripts/test-arm64.sh runs it under qemu.
Run with `make test-dist`.
"""
import email.parser
import os
import re
import subprocess
import sys
import textwrap
import tomllib
import zipfile
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
DIST = ROOT / "dist"
RAW = ROOT / "build" / "dist-raw"
HIDE_ABSL = ROOT / "tests" / "dist" / "without-system-absl.sh"
PYTHONS = ["3.10", "3.11", "3.12", "3.13"]
VERSION = tomllib.loads((ROOT / "pyproject.toml").read_text())["project"]["version"]
ABSL_MESSAGE = "vexmora needs Abseil's C++ development files"

# Imports vexmora, proves which Abseil it uses and runs one job to completion.
SMOKE = textwrap.dedent(
    """
    import importlib.metadata, time, vexmora
    s = vexmora.Scheduler(max_workers=1)
    job_id = s.every("1s", lambda: None)
    s.start_background()
    deadline = time.monotonic() + 30
    while s.list_jobs()[0]["run_count"] < 1 and time.monotonic() < deadline:
        time.sleep(0.05)
    s.shutdown()
    import vexmora_plus
    p = vexmora_plus.Scheduler(max_workers=1, timezone="Europe/Berlin")
    job = p.every(0.05, lambda: None, first_run="now")
    p.start()
    while job.info().run_count < 1 and time.monotonic() < deadline:
        time.sleep(0.05)
    p.shutdown()
    absl = sorted({line.split()[-1] for line in open("/proc/self/maps") if "libabsl_" in line})
    print("version", importlib.metadata.version("vexmora"))
    print("runs", s.list_jobs()[0]["run_count"])
    print("plus", job.info().run_count)
    print("absl", *absl)
    """
)


def wheels(folder):
    return sorted(folder.glob("vexmora-*.whl"))


def wheel_tags(wheel):
    # name-version-python-abi-platform.whl
    _, _, python, abi, platform = wheel.name[: -len(".whl")].split("-")
    return python, abi, platform


def architecture(wheel):
    # manylinux_2_35_x86_64, linux_x86_64 (before the repair), ..._aarch64
    return re.search(r"(x86_64|aarch64)$", wheel_tags(wheel)[2])[1]


def the_wheel(found, arch="x86_64"):
    (wheel,) = [w for w in found if architecture(w) == arch]
    return wheel


def run(args, timeout, **kwargs):
    return subprocess.run([str(a) for a in args], capture_output=True, text=True,
                          timeout=timeout, **kwargs)


def interpreter(version):
    found = run([ROOT / "scripts" / "find-python.sh", version], timeout=60)
    assert found.returncode == 0, found.stderr
    return found.stdout.strip()


def fresh_venv(path, version):
    made = run([interpreter(version), "-m", "venv", path], timeout=300)
    assert made.returncode == 0, made.stderr
    return path / "bin" / "python"


def install(python, *args, timeout=300):
    done = run([python, "-m", "pip", "install", "-q", "--disable-pip-version-check", *args],
               timeout=timeout)
    assert done.returncode == 0, done.stdout + done.stderr
    return done


@pytest.fixture(scope="module")
def repaired():
    found = wheels(DIST)
    if not found:
        pytest.fail("no wheels in dist/: run `make dist` first")
    return found


# ELF e_machine of each architecture's shared objects.
MACHINES = {"x86_64": 0x3E, "aarch64": 0xB7}


def test_one_sdist_and_one_repaired_stable_abi_wheel_per_architecture(repaired):
    assert sorted(p.name for p in DIST.glob("*.tar.gz")) == [f"vexmora-{VERSION}.tar.gz"]
    assert sorted(architecture(w) for w in repaired) == sorted(MACHINES)
    for wheel in repaired:
        python, abi, platform = wheel_tags(wheel)
        assert (python, abi) == ("cp310", "abi3"), wheel.name
        assert re.fullmatch(r"manylinux_2_\d+_(x86_64|aarch64)", platform), wheel.name
    assert sorted(architecture(w) for w in wheels(RAW)) == sorted(MACHINES)


@pytest.mark.parametrize("arch", sorted(MACHINES))
def test_wheel_contents_and_metadata(repaired, arch):
    wheel = the_wheel(repaired, arch)
    stub = (ROOT / "src" / "vexmora.pyi").read_bytes()
    with zipfile.ZipFile(wheel) as archive:
        names = archive.namelist()
        assert archive.read("vexmora.pyi") == stub
        assert archive.read("vexmora-stubs/__init__.pyi") == stub
        once = ROOT / "src" / "vexmora_once"
        for source in sorted(once.glob("*.py")) + [once / "py.typed"]:
            assert archive.read(f"vexmora_once/{source.name}") == source.read_bytes()
        plus = ROOT / "src" / "vexmora_plus"
        for source in sorted(plus.glob("*.py")) + [plus / "_engine.pyi", plus / "py.typed"]:
            assert archive.read(f"vexmora_plus/{source.name}") == source.read_bytes()
        info = f"vexmora-{VERSION}.dist-info"
        assert archive.read(f"{info}/licenses/LICENSE") == (ROOT / "LICENSE").read_bytes()
        metadata = email.parser.Parser().parsestr(archive.read(f"{info}/METADATA").decode())
        # Both modules are named for the stable ABI and built for the wheel's architecture.
        for module in ("vexmora.abi3.so", "vexmora_plus/_engine.abi3.so"):
            header = archive.read(module)[:20]
            assert header[:4] == b"\x7fELF"
            assert int.from_bytes(header[18:20], "little") == MACHINES[arch], module
        grafted = [n for n in names if n.startswith("vexmora.libs/")]
    assert not [n for n in names if re.search(r"cpython-.*\.so$", n)], names
    assert any("libabsl_time-" in n for n in grafted), names
    assert all("libabsl_" in n for n in grafted if not n.endswith("/")), grafted
    assert metadata["Name"] == "vexmora" and metadata["Version"] == VERSION
    assert metadata["Requires-Python"] == ">=3.10"
    assert metadata["License-Expression"] == "MIT"
    classifiers = metadata.get_all("Classifier")
    for v in PYTHONS:
        assert f"Programming Language :: Python :: {v}" in classifiers
    assert "Typing :: Typed" in classifiers
    # The long description is the package index's page, not the checkout's README.
    assert metadata["Description-Content-Type"] == "text/markdown"
    assert metadata.get_payload() == (ROOT / "docs" / "pypi.md").read_text()


def test_wheels_use_nothing_outside_the_stable_abi(repaired):
    # abi3audit reads each module's imported symbols against the stable ABI's list of 3.10.
    audit = Path(sys.executable).parent / "abi3audit"
    out = run([audit, "--strict", "--summary", *repaired], timeout=300)
    assert out.returncode == 0, out.stdout + out.stderr
    assert "0 ABI violations" in out.stdout + out.stderr, out.stdout + out.stderr


needs_root = pytest.mark.skipif(
    os.geteuid() != 0, reason="hiding the system's Abseil needs a mount namespace (root)")


def run_without_system_absl(python, scratch, code):
    scratch.mkdir()
    return run([HIDE_ABSL, scratch, python, "-c", code], timeout=120)


@needs_root
def test_the_loader_really_loses_the_system_absl(tmp_path):
    probe = "import ctypes; ctypes.CDLL('libabsl_time.so.20220623')"
    assert run([sys.executable, "-c", probe], timeout=60).returncode == 0
    hidden = run_without_system_absl(sys.executable, tmp_path / "scratch", probe)
    assert hidden.returncode != 0
    assert "libabsl_time.so.20220623" in hidden.stderr


@needs_root
@pytest.mark.parametrize("version", PYTHONS)
def test_wheel_runs_without_the_system_absl(repaired, tmp_path, version):
    # The one x86_64 wheel, built against 3.10's stable ABI, on every Python.
    wheel = the_wheel(repaired)
    python = fresh_venv(tmp_path / "venv", version)
    install(python, "--no-index", "--no-deps", wheel)
    out = run_without_system_absl(python, tmp_path / "scratch", SMOKE)
    assert out.returncode == 0, out.stderr
    lines = dict(line.split(" ", 1) for line in out.stdout.splitlines())
    assert lines["version"] == VERSION
    assert int(lines["runs"]) >= 1
    assert int(lines["plus"]) >= 1
    loaded = lines["absl"].split()
    assert loaded and all("/vexmora.libs/" in path for path in loaded), loaded

    # The control: the same module before auditwheel fails in the same conditions.
    unrepaired = the_wheel(wheels(RAW))
    control = fresh_venv(tmp_path / "control", version)
    install(control, "--no-index", "--no-deps", unrepaired)
    out = run_without_system_absl(control, tmp_path / "scratch-control", SMOKE)
    assert out.returncode != 0
    assert re.search(r"ImportError: libabsl_\w+\.so\.20220623: cannot open", out.stderr), \
        out.stderr


@needs_root
def test_wheel_passes_the_test_suites_on_the_newest_python(repaired, tmp_path):
    # Built against the stable ABI of 3.10, run by the newest interpreter supported (the
    # oldest runs the same build in test-all), with nothing of the system's Abseil.
    python = fresh_venv(tmp_path / "venv", PYTHONS[-1])
    install(python, "--no-index", "--no-deps", the_wheel(repaired))
    install(python, "pytest>=7")
    for suite in ("python", "plus"):  # each folder has a conftest of its own
        out = run([HIDE_ABSL, tmp_path / f"scratch-{suite}", python, "-m", "pytest", "-q",
                   "-p", "no:cacheprovider", ROOT / "tests" / suite], timeout=1800, cwd=ROOT)
        assert out.returncode == 0, out.stdout[-6000:] + out.stderr[-3000:]
        assert re.search(r"\d+ passed", out.stdout), out.stdout[-2000:]


@pytest.fixture(scope="module")
def sdist_venv(tmp_path_factory):
    return fresh_venv(tmp_path_factory.mktemp("sdist") / "venv", "3.11")


def sdist():
    (found,) = DIST.glob("vexmora-*.tar.gz")
    return found


def test_sdist_installs_in_a_fresh_venv(sdist_venv):
    # pip builds it in an isolated environment, fetching the build backend as a user's would.
    install(sdist_venv, sdist(), timeout=1200)
    out = run([sdist_venv, "-c", SMOKE], timeout=120)
    assert out.returncode == 0, out.stderr
    assert f"version {VERSION}" in out.stdout
    assert re.search(r"^runs [1-9]", out.stdout, re.M), out.stdout
    stubs = run([sdist_venv, "-c", "import sysconfig; print(sysconfig.get_path('platlib'))"],
                timeout=60)
    platlib = Path(stubs.stdout.strip())
    assert (platlib / "vexmora.pyi").is_file()
    assert (platlib / "vexmora-stubs" / "__init__.pyi").is_file()


def check_one_clear_message(output):
    assert output.count(ABSL_MESSAGE) == 1, output
    for package in ("apt-get install libabsl-dev", "dnf install abseil-cpp-devel",
                    "brew install abseil"):
        assert package in output
    # Not CMake's generic advice about package configuration files, nor a call stack.
    for noise in ("absl_DIR", "abslConfig.cmake", "Call Stack"):
        assert noise not in output


def documented_message():
    """The message as docs/installing.md shows it, white space collapsed."""
    page = (ROOT / "docs" / "installing.md").read_text()
    block = re.search(r"```text\n(\s*vexmora needs.*?)```", page, re.S)
    assert block, "docs/installing.md no longer shows the message"
    return " ".join(block[1].split())


def test_configure_without_absl_stops_with_one_clear_message(tmp_path):
    cmake = Path(sys.executable).parent / "cmake"
    out = run([cmake if cmake.exists() else "cmake", "-S", ROOT, "-B", tmp_path,
               "-DCMAKE_DISABLE_FIND_PACKAGE_absl=TRUE"], timeout=300)
    assert out.returncode != 0
    check_one_clear_message(out.stderr)
    assert documented_message() in " ".join(out.stderr.split())


def test_sdist_without_absl_stops_with_one_clear_message(sdist_venv):
    out = run([sdist_venv, "-m", "pip", "install", "--no-cache-dir", "--force-reinstall",
               "--no-deps", "--config-settings=cmake.define.CMAKE_DISABLE_FIND_PACKAGE_absl=TRUE",
               sdist()], timeout=1200)
    assert out.returncode != 0
    check_one_clear_message(out.stdout + out.stderr)
