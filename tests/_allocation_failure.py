"""Allocation failure in the calling thread only, for the sweeps of
test_nomemory.py: `set_nomemory(start, stop=0)` and `remove_mem_hooks()`,
numbered as the runtime's own `_testcapi` hooks number allocations.

The runtime's hooks fail every thread's allocations, and a pytest-xdist
worker has a second thread that reads the controller's messages: when it
runs during a sweep point its read fails and the message is lost, and the
run hangs or drops a worker.  _failing_allocator.cpp counts and fails the
arming thread's allocations alone.  It is compiled here, once per source
and interpreter, with the C++ compiler the package itself is built with
(CXX, else g++), into a folder of the temporary directory; concurrent test
workers each build their own copy and move it into place whole.
"""

import hashlib
import importlib.machinery
import importlib.util
import os
import shlex
import subprocess
import sys
import sysconfig
import tempfile
from pathlib import Path

NAME = "_failing_allocator"
SOURCE = Path(__file__).with_name(NAME + ".cpp")


def _build():
    suffix = importlib.machinery.EXTENSION_SUFFIXES[0]
    key = hashlib.sha256(
        SOURCE.read_bytes() + sys.executable.encode() + sys.version.encode()
    ).hexdigest()[:16]
    folder = Path(tempfile.gettempdir()) / f"mirel-tests-{os.getuid()}" / key
    target = folder / (NAME + suffix)
    if target.exists():
        return target
    folder.mkdir(parents=True, exist_ok=True)
    partial = folder / f".{NAME}-{os.getpid()}{suffix}"
    paths = sysconfig.get_paths()
    includes = {paths["include"], paths["platinclude"]}
    command = [
        *shlex.split(os.environ.get("CXX") or "g++"),
        "-std=c++20", "-O1", "-fPIC", "-shared", "-Wall", "-Wextra",
        *(f"-I{p}" for p in sorted(includes)),
        str(SOURCE), "-o", str(partial),
    ]
    # A sanitizer run preloads its runtime into every child: not into the
    # compiler.
    env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS")}
    done = subprocess.run(command, env=env, capture_output=True, text=True)
    if done.returncode != 0:
        raise RuntimeError(f"cannot build {SOURCE.name}: {shlex.join(command)}\n{done.stderr}")
    os.replace(partial, target)
    return target


def _load():
    spec = importlib.util.spec_from_file_location(NAME, _build())
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


_hooks = _load()
set_nomemory = _hooks.set_nomemory
remove_mem_hooks = _hooks.remove_mem_hooks
