"""Generates the type stubs of the built module (stubs/vexa_gpu.pyi) with pybind11-stubgen, or checks them.

    python scripts/gen_stubs.py           # rewrite stubs/vexa_gpu.pyi from the importable vexa_gpu
    python scripts/gen_stubs.py --check   # exit 1, showing the difference, when the committed stub is out of date

The module is the one `import vexa_gpu` finds (the build tree after `make build`). A few private functions are
registered before the scene-manager class they take, so their signatures name the C++ type; stubgen writes
those parameters as `...`.
"""
import argparse
import difflib
import os
import subprocess
import sys
import tempfile

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
STUB = os.path.join(REPO, "stubs", "vexa_gpu.pyi")


def generate():
    with tempfile.TemporaryDirectory() as out:
        subprocess.run([sys.executable, "-m", "pybind11_stubgen", "vexa_gpu", "--output-dir", out,
                        "--ignore-invalid-expressions", "vexa::", "--exit-code"],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        with open(os.path.join(out, "vexa_gpu.pyi"), encoding="utf-8") as f:
            return f.read()


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--check", action="store_true")
    args = p.parse_args(argv)
    try:
        text = generate()
    except subprocess.CalledProcessError as e:
        sys.stderr.write(e.stderr)
        return 2
    if args.check:
        try:
            with open(STUB, encoding="utf-8") as f:
                committed = f.read()
        except FileNotFoundError:
            committed = ""
        if committed != text:
            sys.stdout.writelines(difflib.unified_diff(committed.splitlines(True), text.splitlines(True),
                                                       "stubs/vexa_gpu.pyi (committed)", "vexa_gpu (built)"))
            print("\nstubs/vexa_gpu.pyi does not match the built module: run `make stubs` and commit it")
            return 1
        return 0
    os.makedirs(os.path.dirname(STUB), exist_ok=True)
    with open(STUB, "w", encoding="utf-8") as f:
        f.write(text)
    print(f"wrote {os.path.relpath(STUB, REPO)}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
