# LMDB, which the record manager keeps files in, and its tools.
# lmdb-utils gives mdb_stat and mdb_dump, to inspect a file.
packages liblmdb-dev lmdb-utils
