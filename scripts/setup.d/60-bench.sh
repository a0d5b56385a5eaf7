# Google Benchmark, LMDB, SQLite and the dictionary: scripts/bench.
packages libbenchmark-dev liblmdb-dev libsqlite3-dev pkg-config mecab-ipadic
