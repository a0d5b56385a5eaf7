# Google Benchmark, LMDB, SQLite and the dictionary: scripts/bench; the
# sqlite3 shell for its one-shot rows (mdb_stat comes with lmdb-utils).
packages libbenchmark-dev liblmdb-dev libsqlite3-dev pkg-config mecab-ipadic sqlite3
