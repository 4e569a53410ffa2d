"""The cluster vocabulary example, a command line over mirel.dask: its
builds on a local cluster of two worker processes and on a running
scheduler, and its exit status for each kind of failure."""

import importlib.util
import subprocess
import sys
from pathlib import Path

import pytest

# Each module starts worker processes: its cases run in `make test` only.
pytestmark = pytest.mark.cluster

EXAMPLE = Path(__file__).resolve().parents[1] / "examples" / "cluster_vocab.py"

pytest.importorskip("distributed", reason="the test requirements (make test) install it")


@pytest.fixture(scope="module")
def vocab():
    spec = importlib.util.spec_from_file_location("cluster_vocab", EXAMPLE)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


@pytest.fixture
def corpus(tmp_path):
    # New symbols first met in later files, symbols met again there, an
    # empty file and one with nothing but punctuation.
    texts = [
        "the cat sat on the mat .",
        "",
        "a dog ; the cat ran",
        "( ( ) ) ;",
        "mat dog bird the fish",
        "zebra",
        "bird cat",
    ]
    for i, text in enumerate(texts):
        (tmp_path / f"doc{i}.txt").write_text(text + "\n")
    return tmp_path


def run(*args, timeout=240):
    return subprocess.run(
        [sys.executable, str(EXAMPLE), *map(str, args)],
        capture_output=True, text=True, timeout=timeout,
    )


def test_sequential_reference_reads_the_files_in_order(vocab, corpus):
    alphabet, ids = vocab.sequential(vocab.corpus([str(corpus)], "*.txt"))
    assert alphabet.symbols[:6] == ["the", "cat", "sat", "on", "mat", "."]
    assert len(ids) == 26


@pytest.mark.parametrize("partitions", [None, 1, 3, 12])
def test_on_a_local_cluster(corpus, partitions):
    asked = [] if partitions is None else ["--partitions", partitions]
    result = run(corpus, "--glob", "*.txt", "--workers", "2", *asked, "--check")
    assert result.returncode == 0, result.stdout + result.stderr
    assert "sequential  identical" in result.stdout
    # Unasked, a corpus of a few bytes is one partition, not one a worker.
    assert f"partitions  {partitions or 1}\n" in result.stdout
    assert "files       7" in result.stdout
    # A normal shutdown says nothing.
    assert result.stderr == ""


# A scheduler with one worker, in a process of its own (so that none of its
# threads stays behind in the test process), on loopback; it prints its
# address and serves until its standard input closes.
SERVE = """
import sys
import mirel.dask

with mirel.dask.local_cluster(1) as cluster:
    print(cluster.scheduler_address, flush=True)
    sys.stdin.read()
"""


def test_on_a_running_scheduler(corpus, monkeypatch, serve):
    with serve(SERVE) as address:
        # A relative path: the example hands the workers absolute ones.
        monkeypatch.chdir(corpus)
        result = run(".", "--glob", "*.txt", "--scheduler", address, "--check")
    assert result.returncode == 0, result.stdout + result.stderr
    assert "sequential  identical" in result.stdout


def test_usage_errors(tmp_path):
    result = run(tmp_path / "missing", timeout=60)
    assert result.returncode == 2 and "no such file" in result.stderr
    result = run(tmp_path, "--glob", "*.none", timeout=60)
    assert result.returncode == 2 and "no files" in result.stderr
    result = run(tmp_path, "--partitions", "0", timeout=60)
    assert result.returncode == 2 and "--partitions" in result.stderr
    result = run(tmp_path, "--workers", "3", "--scheduler", "tcp://127.0.0.1:1", timeout=60)
    assert result.returncode == 2 and "not allowed with" in result.stderr


@pytest.mark.parametrize(
    "data, message",
    [
        (b"ok\ncaf\xe9\n", "not UTF-8 (invalid continuation byte) at byte 6; --replace reads such bytes as U+FFFD"),
        (b"GIF89a\0\0", "looks binary (a NUL byte) at byte 6"),
    ],
)
def test_input_errors(corpus, data, message):
    bad = corpus / "doc3.txt"
    bad.write_bytes(data)
    result = run(corpus, "--glob", "*.txt", "--partitions", "4")
    assert result.returncode == 3, result.stdout + result.stderr
    assert result.stderr == f"error: {bad}: {message}\n"


def test_replacement_when_asked(corpus):
    (corpus / "doc3.txt").write_bytes(b"caf\xe9\n")
    result = run(corpus, "--glob", "*.txt", "--replace", "--check")
    assert result.returncode == 0, result.stdout + result.stderr
    assert "sequential  identical" in result.stdout


def test_cluster_failures(corpus):
    result = run(corpus, "--glob", "*.txt", "--workers", "0", "--worker-timeout", "1")
    assert result.returncode == 4, result.stdout + result.stderr
    assert "error: cluster failure: " in result.stderr and "no workers for 1 s" in result.stderr
    assert "Traceback" not in result.stderr
    # Nothing listens there.
    result = run(corpus, "--glob", "*.txt", "--scheduler", "tcp://127.0.0.1:9", "--worker-timeout", "2")
    assert result.returncode == 4, result.stdout + result.stderr
    assert "error: cluster failure: " in result.stderr and "Traceback" not in result.stderr
