#!/usr/bin/python3
"""The index's store against LMDB (Debian's python3-lmdb) holding the same
data: every posting list as the value of its trigram, every file record as
the value of its path. Measured: the size, the lookups a query makes (its
trigrams' lists, then every file's record by its path), and what an update
must write in each: after touching one file and 1 % of the files, LMDB
rewrites the list of every trigram those files hold, in one synced
transaction, where the index writes the files' records and lists as a delta.

Usage: /usr/bin/python3 bench/index_store_compare.py INDEX_DIRECTORY [RUNS]
INDEX_DIRECTORY holds an index written by `condgrep --index` (format 3). The
LMDB copy is made in a temporary directory beside it and removed."""

import os
import shutil
import statistics
import struct
import sys
import tempfile
import time

import lmdb

HEADER = struct.Struct("<8sIIQQq" + "QQ" * 7 + "QQQ")
RECORD = struct.Struct("<QIIQqqQQIIII")
ENTRY = struct.Struct("<IIQII")
LOWER = bytes(c + 32 if 65 <= c <= 90 else c for c in range(256))


def read_index(path):
    with open(path, "rb") as f:
        data = f.read()
    fields = HEADER.unpack_from(data)
    if fields[0] != b"CONDIDX\n" or fields[1] != 3:
        sys.exit("%s: not an index of format 3" % path)
    file_count, trigram_count = fields[3], fields[4]
    places = [(fields[6 + 2 * s], fields[7 + 2 * s]) for s in range(7)]
    postings = places[0][0]
    files_at, names_at = places[2][0], places[3][0]
    records = {}
    for i in range(file_count):
        record = RECORD.unpack_from(data, files_at + i * RECORD.size)
        if record[2] & 1:  # live
            name = data[names_at + record[0]:names_at + record[0] + record[1]]
            records[name] = data[files_at + i * RECORD.size:files_at + (i + 1) * RECORD.size]
    lists = {}
    directory_at = places[5][0]
    for i in range(trigram_count):
        trigram, count, offset, length, _ = ENTRY.unpack_from(data, directory_at + i * ENTRY.size)
        lists[trigram & 0xffffff] = (bytes([trigram >> 24]) +
                                     data[postings + offset:postings + offset + length])
    return records, lists, len(data)


def trigrams_of(path):
    with open(path, "rb") as f:
        text = f.read().translate(LOWER)
    return {text[i:i + 3] for i in range(len(text) - 2)}


def word_trigrams(word):
    word = word.encode().translate(LOWER)
    return {word[i:i + 3] for i in range(len(word) - 2)}


def key(trigram):
    return trigram if isinstance(trigram, bytes) else trigram.to_bytes(3, "big")


def rewrite(env, trigrams, lists_db):
    """One synced transaction rewriting each trigram's list, one id longer."""
    start = time.perf_counter()
    with env.begin(write=True, db=lists_db) as txn:
        for trigram in trigrams:
            old = txn.get(key(trigram)) or b"\0"
            txn.put(key(trigram), old + b"\x01")
    return time.perf_counter() - start


def main():
    directory = sys.argv[1]
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    records, lists, index_bytes = read_index(os.path.join(directory, "index"))
    work = tempfile.mkdtemp(prefix="lmdb-compare-", dir=os.path.dirname(os.path.abspath(directory)))
    try:
        env = lmdb.open(work, map_size=1 << 34, max_dbs=2)
        lists_db = env.open_db(b"lists")
        files_db = env.open_db(b"files")
        start = time.perf_counter()
        with env.begin(write=True) as txn:
            for trigram in sorted(lists):
                txn.put(trigram.to_bytes(3, "big"), lists[trigram], db=lists_db, append=True)
            for name in sorted(records):
                txn.put(name, records[name], db=files_db, append=True)
        load = time.perf_counter() - start
        env.sync(True)
        lmdb_bytes = os.path.getsize(os.path.join(work, "data.mdb"))

        # A query's lookups: the lists of its words' trigrams, then every
        # file's record by its path.
        names = sorted(records)
        query = word_trigrams("spinlock") | word_trigrams("deadlock")
        lookups = []
        for _ in range(runs):
            start = time.perf_counter()
            with env.begin() as txn:
                found = [txn.get(t, db=lists_db) for t in sorted(query)]
                for name in names:
                    txn.get(name, db=files_db)
            lookups.append(time.perf_counter() - start)
        assert all(found)

        # Updates: the trigrams of the touched files, each list rewritten.
        paths = [n.decode("utf-8", "surrogateescape") for n in names]
        one = []
        for i in range(runs):
            one.append(rewrite(env, trigrams_of(paths[i * 997 % len(paths)]), lists_db))
        touched = set()
        for path in paths[::100]:
            touched |= trigrams_of(path)
        many = rewrite(env, touched, lists_db)
        env.close()

        print("files %d, trigrams %d; LMDB loaded in %.1f s" % (len(records), len(lists), load))
        print("\n| | index file | LMDB |\n|---|---|---|")
        print("| size (MiB) | %.0f | %.0f |" % (index_bytes / 2**20, lmdb_bytes / 2**20))
        print("| a query's lookups: %d lists, %d paths (s, Python for LMDB) | - | %.3f |" % (
            len(query), len(names), statistics.median(lookups)))
        print("| update after touching 1 file: lists rewritten, synced (s) | - | %.3f |" %
              statistics.median(one))
        print("| update after touching 1 %% of files (%d lists) (s) | - | %.3f |" % (
            len(touched), many))
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
