"""Generates the type stubs of the built module (stubs/vexa_gpu.pyi) with pybind11-stubgen, or checks them.

    python scripts/gen_stubs.py           # rewrite stubs/vexa_gpu.pyi from the importable vexa_gpu
    python scripts/gen_stubs.py --check   # exit 1, showing the difference, when the committed stub is out of date

The module is the one `import vexa_gpu` finds (the build tree after `make build`). A few private functions are
registered before the scene-manager class they take, so their signatures name the C++ type
(`vexa::embree::EmbreeSceneManager`): such names become the module's class of the same name. Some functions take a required parameter after one with a default (a keyword caller
may leave the earlier one out), which Python syntax cannot state: such parameters get the stub default `...`,
so that the stub parses; the generated text is then checked to be valid Python.
"""
import argparse
import ast
import difflib
import os
import re
import subprocess
import sys
import tempfile

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
STUB = os.path.join(REPO, "stubs", "vexa_gpu.pyi")


def _split_top_level(params):
    parts, depth, start = [], 0, 0
    for i, ch in enumerate(params):
        if ch in "([{":
            depth += 1
        elif ch in ")]}":
            depth -= 1
        elif ch == "," and depth == 0:
            parts.append(params[start:i])
            start = i + 1
    parts.append(params[start:])
    return [p.strip() for p in parts if p.strip()]


def _default_after_default(line):
    """A one-line `def` whose required parameters follow a defaulted one, with `= ...` on those."""
    head, sep, rest = line.partition("(")
    if not sep or not head.lstrip().startswith("def "):
        return line
    depth, end = 1, None
    for i, ch in enumerate(rest):
        depth += ch in "([{"
        depth -= ch in ")]}"
        if depth == 0:
            end = i
            break
    params = _split_top_level(rest[:end])
    seen_default, changed = False, False
    for k, p in enumerate(params):
        if p.startswith("*"):
            break
        if "=" in p.replace("==", ""):
            seen_default = True
        elif seen_default:
            params[k] = p + " = ..."
            changed = True
    return head + "(" + ", ".join(params) + rest[end:] if changed else line


def generate():
    with tempfile.TemporaryDirectory() as out:
        subprocess.run([sys.executable, "-m", "pybind11_stubgen", "vexa_gpu", "--output-dir", out,
                        "--ignore-invalid-expressions", "vexa::", "--print-invalid-expressions-as-is",
                        "--exit-code"],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        with open(os.path.join(out, "vexa_gpu.pyi"), encoding="utf-8") as f:
            text = "".join(_default_after_default(line) for line in f.read().splitlines(True))
    classes = set(re.findall(r"^class (\w+)", text, re.M))
    text = re.sub(r"vexa::(?:\w+::)*(\w+)", lambda m: m.group(1) if m.group(1) in classes else m.group(0), text)
    ast.parse(text, "vexa_gpu.pyi")
    return text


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
