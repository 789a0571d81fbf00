"""The committed type stubs match the built module (regenerate with `make stubs`)."""
import pathlib
import subprocess
import sys

REPO = pathlib.Path(__file__).resolve().parents[2]


def test_committed_stub_matches_the_module():
    r = subprocess.run([sys.executable, str(REPO / "scripts" / "gen_stubs.py"), "--check"], capture_output=True,
                       text=True, timeout=300)
    assert r.returncode == 0, r.stdout[-4000:] + r.stderr
