"""Runs every Python example of README.md and docs/*.md, each in a fresh interpreter.

An example is a fenced block opened with ```python. Each runs on its own, as a script in
an empty folder, and must exit with status 0 within the time limit. A block that cannot
run here (it needs a server that is not installed) is preceded by the line
`<!-- docs-test: skip (<reason>) -->`; it is still compiled, so it cannot rot into invalid
Python. Run with `make test-docs`.
"""
import re
import signal
import subprocess
import sys
import tomllib
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
PAGES = [ROOT / "README.md", *sorted((ROOT / "docs").glob("*.md"))]
SKIP = re.compile(r"<!-- docs-test: skip \((?P<reason>[^)]+)\) -->")
TIMEOUT = 120

# The Ctrl+C example stops on a SIGINT that it sends itself. A suite started in the background
# by a shell without job control (nohup, `cmd &` in a script) starts with SIGINT ignored, and
# an ignored signal stays ignored in every child, where Python then installs no handler for
# it. A handled signal is reset to the default at exec, so the examples get the disposition
# of a process started from a terminal.
if signal.getsignal(signal.SIGINT) == signal.SIG_IGN:
    signal.signal(signal.SIGINT, signal.default_int_handler)


def examples(page):
    """(line of the opening fence, code, skip reason or None) for each python block."""
    lines = page.read_text().splitlines()
    found, i = [], 0
    while i < len(lines):
        if lines[i].strip() == "```python":
            start = i
            end = lines.index("```", i + 1)
            before = next((l for l in reversed(lines[:start]) if l.strip()), "")
            marker = SKIP.fullmatch(before.strip())
            found.append((start + 1, "\n".join(lines[start + 1:end]) + "\n",
                          marker["reason"] if marker else None))
            i = end
        i += 1
    return found


ALL = [(page, line, code, skip) for page in PAGES for line, code, skip in examples(page)]


def test_examples_are_found_in_the_readme_and_the_guide():
    names = {p.relative_to(ROOT).as_posix() for p, *_ in ALL}
    assert "README.md" in names
    assert any(name.startswith("docs/") for name in names)


def test_skip_markers_stand_right_before_a_python_block():
    for page in PAGES:
        lines = page.read_text().splitlines()
        for i, line in enumerate(lines):
            if "docs-test:" in line:
                assert SKIP.fullmatch(line.strip()), f"{page.name}:{i + 1}: malformed marker"
                following = next(l for l in lines[i + 1:] if l.strip())
                assert following.strip() == "```python", f"{page.name}:{i + 1}: stray marker"


def test_the_package_description_has_no_relative_links():
    # The wheel's long description (pyproject's readme) is shown on a package index, where
    # a link or image relative to this checkout leads nowhere.
    readme = tomllib.loads((ROOT / "pyproject.toml").read_text())["project"]["readme"]
    page = ROOT / readme
    assert page in PAGES, "its Python examples are not run"
    targets = re.findall(r'\]\(([^)]*)\)|\b(?:src|href)="([^"]*)"', page.read_text())
    relative = [t for pair in targets for t in pair if t and not re.match(r"https?://", t)]
    assert not relative, relative


@pytest.mark.parametrize(
    "page, line, code, skip", ALL,
    ids=[f"{p.relative_to(ROOT).as_posix()}:{line}" for p, line, _, _ in ALL])
def test_example_runs(page, line, code, skip, tmp_path):
    script = tmp_path / "example.py"
    script.write_text(code)
    compile(code, f"{page.name}:{line}", "exec")
    if skip:
        pytest.skip(skip)
    out = subprocess.run([sys.executable, script.name], cwd=tmp_path, capture_output=True,
                         text=True, timeout=TIMEOUT)
    assert out.returncode == 0, (
        f"{page.name}:{line} exited with {out.returncode}\n"
        f"--- stdout\n{out.stdout}\n--- stderr\n{out.stderr}")
