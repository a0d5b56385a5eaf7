# The benchmarks: Google Benchmark, LMDB and SQLite for the baselines, and
# the mecab-ipadic dictionary as the full run's data set.
. "$(dirname "$0")/lib.sh"
apt_install libbenchmark-dev liblmdb-dev libsqlite3-dev pkg-config mecab-ipadic
