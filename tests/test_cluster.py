"""The cluster vocabulary example: the merge of partition alphabets, and one
run on a local Dask cluster of two worker processes."""

import importlib.util
import subprocess
import sys
from pathlib import Path

import pytest

from mirel.alphabet import Alphabet

EXAMPLE = Path(__file__).resolve().parents[1] / "examples" / "cluster_vocab.py"


@pytest.fixture(scope="module")
def vocab():
    spec = importlib.util.spec_from_file_location("cluster_vocab", EXAMPLE)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


@pytest.fixture
def corpus(tmp_path):
    # New symbols first met in later partitions, symbols met again there,
    # an empty file and one with nothing but punctuation.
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


@pytest.mark.parametrize("count", [1, 2, 3, 7, 20])
def test_merged_partitions_equal_the_sequential_build(vocab, corpus, count):
    paths = vocab.corpus([str(corpus)], "*.txt")
    parts = [vocab.encode_partition(p) for p in vocab.partitions(paths, count)]
    alphabet, stream = vocab.merge(parts)
    reference, reference_stream = vocab.sequential(paths)
    assert alphabet == reference
    assert stream == reference_stream
    assert alphabet.symbols[:4] == ["the", "cat", "sat", "on"]


def test_partitions_keep_the_order_and_every_file(vocab):
    paths = [f"f{i}" for i in range(7)]
    runs = vocab.partitions(paths, 3)
    assert [len(r) for r in runs] == [3, 2, 2]
    assert sum(runs, []) == paths
    assert vocab.partitions(paths, 10) == [[p] for p in paths]


def test_merge_of_nothing(vocab):
    alphabet, stream = vocab.merge([])
    assert alphabet == Alphabet() and len(stream) == 0


def test_on_a_local_cluster(corpus):
    pytest.importorskip("distributed", reason="the test requirements (make test) install it")
    result = subprocess.run(
        [sys.executable, str(EXAMPLE), str(corpus), "--glob", "*.txt",
         "--workers", "2", "--partitions", "3", "--check"],
        capture_output=True, text=True, timeout=240,
    )
    assert result.returncode == 0, result.stdout + result.stderr
    assert "sequential  identical" in result.stdout
    assert "partitions  3" in result.stdout
    assert "files       7" in result.stdout


# A scheduler with one worker, in a process of its own (so that none of its
# threads stays behind in the test process), on loopback; it prints its
# address and serves until its standard input closes.
SERVE = """
import sys
from distributed import LocalCluster

with LocalCluster(n_workers=1, processes=False, protocol="tcp", host="127.0.0.1",
                  dashboard_address=None) as cluster:
    print(cluster.scheduler_address, flush=True)
    sys.stdin.read()
"""


def test_on_a_running_scheduler(corpus):
    pytest.importorskip("distributed", reason="the test requirements (make test) install it")
    server = subprocess.Popen(
        [sys.executable, "-c", SERVE], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
        stderr=subprocess.DEVNULL, text=True,
    )
    try:
        address = server.stdout.readline().strip()
        assert address.startswith("tcp://127.0.0.1:"), address
        result = subprocess.run(
            [sys.executable, str(EXAMPLE), str(corpus), "--glob", "*.txt",
             "--scheduler", address, "--check"],
            capture_output=True, text=True, timeout=240,
        )
    finally:
        server.stdin.close()
        server.wait(timeout=60)
    assert result.returncode == 0, result.stdout + result.stderr
    assert "sequential  identical" in result.stdout


def test_usage_errors(tmp_path):
    result = subprocess.run(
        [sys.executable, str(EXAMPLE), str(tmp_path / "missing")],
        capture_output=True, text=True, timeout=60,
    )
    assert result.returncode == 2 and "no such file" in result.stderr
    result = subprocess.run(
        [sys.executable, str(EXAMPLE), str(tmp_path), "--glob", "*.none"],
        capture_output=True, text=True, timeout=60,
    )
    assert result.returncode == 2 and "no files" in result.stderr
