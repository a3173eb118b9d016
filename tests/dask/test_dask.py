"""Conditions in a Dask cluster of separate worker processes.

Starts a distributed.LocalCluster (two worker processes of one thread each,
everything, HTTP included, on 127.0.0.1 only, no dashboard), reads generated
files as a Dask bag of lines, filters it with a prepared condition (shipped to
the workers by pickling) and checks that the lines are condgrep's on the same
files, in the same order. The cluster is closed however the tests end.

Run with pytest; CONDGREP names the condgrep binary and the condengine
package must be importable (PYTHONPATH).
"""

import logging
import operator
import os
import pickle
import random
import subprocess

import pytest

import condengine
import dask.bag
from distributed import Client, LocalCluster

CONDGREP = os.environ["CONDGREP"]

# Pieces of lines: either case, non-ASCII letters (which only match as
# written), quotes, backslashes, percent signs, several blanks in a row.
PIECES = ["phone", "Phone", "PHONE", "up", "mary", "Mary", "sue", "SUE",
          "candy", "100%", "a_b", "o'neil", 'say "hi"', "c:\\dir", "café",
          "CAFÉ", "École", "straße", "Istanbul", "日本語", "🙂", "x", "ab"]

CONDITIONS = ["phone", "phone and (mary or sue)", "not phone",
              "Mary or café and not up", "(candy or 100%) and not (x or ab)",
              "phone  up", "É", "é and not sue", "o'neil or \"hi\" or \\"]


# Without a dashboard the scheduler and the workers still serve HTTP (health
# and metrics), on every interface unless told an address.
HTTP_ON_LOOPBACK = {"scheduler_kwargs": {"dashboard_address": "127.0.0.1:0"},
                    "worker_dashboard_address": "127.0.0.1:0"}


def generated_lines(count, seed):
    rng = random.Random(seed)
    return [" " * rng.randrange(3) +
            (" " * rng.randrange(1, 3)).join(
                rng.choice(PIECES) for _ in range(rng.randrange(1, 7)))
            for _ in range(count)]


def condgrep_lines(condition, paths):
    run = subprocess.run([CONDGREP, "-h", "--", condition, *paths],
                         capture_output=True, check=False, timeout=120)
    assert run.returncode in (0, 1), f"condgrep failed: {run.stderr!r}"
    return run.stdout.decode("utf-8").splitlines()


@pytest.fixture(scope="module")
def paths(tmp_path_factory):
    folder = tmp_path_factory.mktemp("lines")
    written = []
    for part in range(4):
        path = folder / f"part{part}.txt"
        path.write_text("\n".join(generated_lines(2500, part)) + "\n",
                        encoding="utf-8", newline="\n")
        written.append(str(path))
    return written


@pytest.fixture(scope="module")
def client():
    with LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                      host="127.0.0.1", dashboard_address=None,
                      **HTTP_ON_LOOPBACK, silence_logs=logging.ERROR) as cluster, \
            Client(cluster) as connected:
        connected.wait_for_workers(2, timeout=120)
        yield connected


def bag_of_lines(paths):
    # Only the package's and Dask's own functions travel to the workers: this
    # module is not importable there.
    return dask.bag.read_text(paths, encoding="utf-8").str.rstrip("\n")


@pytest.mark.parametrize("text", CONDITIONS)
def test_filtered_bag_is_what_condgrep_prints(client, paths, text):
    condition = condengine.Condition(text)
    found = bag_of_lines(paths).filter(condition.matches).compute()
    expected = condgrep_lines(text, paths)
    assert found == expected
    assert 0 < len(expected) < 4 * 2500  # the case selects some lines, not all


def test_workers_are_separate_processes(client):
    pids = client.run(os.getpid)
    assert len(set(pids.values())) == 2
    assert os.getpid() not in pids.values()


def http_hosts(dask_worker=None, dask_scheduler=None):
    server = (dask_worker or dask_scheduler).http_server
    return {socket.getsockname()[0] for socket in server._sockets.values()}


def test_cluster_listens_on_loopback_only(client):
    assert client.scheduler.address.startswith("tcp://127.0.0.1:")
    assert client.run_on_scheduler(http_hosts) == {"127.0.0.1"}
    workers = client.run(http_hosts)
    assert len(workers) == 2
    for address, hosts in workers.items():
        assert address.startswith("tcp://127.0.0.1:")
        assert hosts == {"127.0.0.1"}


@pytest.mark.parametrize("quoted", [False, True])
def test_condition_travels_as_its_text_and_options(client, quoted):
    condition = condengine.Condition('"phone up" and (mary or sue)',
                                     quoted_literals=quoted)
    assert pickle.loads(pickle.dumps(condition)) == condition
    seen = client.submit(operator.attrgetter("text", "words", "quoted"),
                         condition)
    assert seen.result(timeout=60) == (condition.text, condition.words,
                                       condition.quoted)


def test_refused_condition_raises_before_any_work(paths):
    with pytest.raises(condengine.RefusedCondition) as refused:
        bag_of_lines(paths).filter(
            condengine.Condition("phone and (mary").matches).compute()
    assert isinstance(refused.value, ValueError)
    assert refused.value.reason == condengine.RefusalReason.UNBALANCED_PARENTHESES
    assert refused.value.column == 11
