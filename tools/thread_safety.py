#!/usr/bin/env python3
"""Runs clang's thread-safety analysis over every source the build compiles, the tests included.

    tools/thread_safety.py [BUILD_DIR]        (default build/thread-safety)

BUILD_DIR is configured once with clang-16 (nothing is built in it): each entry of its
compile_commands.json is checked with -fsyntax-only -Wthread-safety, several at a time. Sources
that the build generates (embedded assets) hold no locks and are left out; a test batch that
includes one is checked without it. Prints each warning and the count, and exits 1 when there is
one, so a script can hold the rule.
"""
import concurrent.futures
import json
import os
import pathlib
import re
import shlex
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
# As cmake/fuzz.cmake: libstdc++ 12 shows <expected> to clang 16 only with the newer concepts value,
# and Asio finds clang's co_await support only when told.
CLANG16 = ["-U__cpp_concepts", "-D__cpp_concepts=202002L", "-Wno-builtin-macro-redefined", "-DASIO_HAS_CO_AWAIT=1"]


def configure(build):
    if (build / "compile_commands.json").exists():
        return
    config = build / "fixture-config"
    subprocess.run([sys.executable, str(ROOT / "tests/fixtures/make_build_config.py"), str(config)],
                   check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "-G", "Ninja", "-S", str(ROOT), "-B", str(build), "-DCMAKE_BUILD_TYPE=Debug",
                    "-DVELMOR_TEST_SEAMS=ON", "-DVELMOR_PLACEHOLDER_PAGE=ON",
                    f"-DVELMOR_SERVER_CONFIG={config}/server.json",
                    f"-DVELMOR_MANIFEST_PUBKEY={config}/manifest-key.pub", f"-DVELMOR_EXTRA_CA={config}/ca.pem"],
                   check=True, stdout=subprocess.DEVNULL,
                   env=dict(os.environ, CC="clang-16", CXX="clang++-16"))


def check(entry, generated):
    source = entry["file"]
    args, skip = [], False
    for a in shlex.split(entry["command"]):
        if skip:
            skip = False
        elif a == "-o":
            skip = True
        elif a not in ("-c", "-Werror", source):
            args.append(a)
    text = pathlib.Path(source).read_text(errors="replace")
    missing = [line for line in text.splitlines()
               if line.startswith("#include") and generated in line and not pathlib.Path(line.split('"')[1]).exists()]
    stdin = None
    if missing:
        stdin = "\n".join(line for line in text.splitlines() if line not in missing) + "\n"
        source = "-"
    cmd = args + CLANG16 + ["-fsyntax-only", "-Wthread-safety"] + (["-x", "c++", "-"] if stdin else [source])
    run = subprocess.run(cmd, cwd=entry["directory"], input=stdin, capture_output=True, text=True)
    return entry["file"], run.returncode, run.stderr


def main():
    build = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else ROOT / "build/thread-safety").resolve()
    configure(build)
    generated = str(build / "generated") + "/"
    entries = [e for e in json.loads((build / "compile_commands.json").read_text())
               if not e["file"].startswith(generated)]
    warnings, broken = 0, 0
    jobs = int(os.environ.get("VELMOR_BUILD_JOBS", os.cpu_count() or 1))
    with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
        for source, code, err in pool.map(lambda e: check(e, generated), entries):
            found = [l for l in err.splitlines() if re.search(r"\[-Wthread-safety", l)]
            warnings += len(found)
            for line in found:
                print(line)
            if code != 0:
                broken += 1
                print(f"{source}: not checked, clang failed:\n{err[:2000]}")
    print(f"{len(entries)} sources, {warnings} thread-safety warnings, {broken} not checked")
    return 1 if warnings or broken else 0


if __name__ == "__main__":
    sys.exit(main())
