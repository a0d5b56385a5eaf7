// sql.h - the SQL of the PostgreSQL backend.
//
// Layout, in the schema "recmgr" of the database libpq reaches:
//   recmgr.files       one row per file: its name (a parameter, never SQL
//                      text), the number of its table, its creation block
//   recmgr.file_ids    the sequence that numbers file tables
//   recmgr."f<N>"      the records of file number N: id (bigserial, so ids
//                      grow with every insert), data (the stored record),
//                      and k0..k<n-1>, each key's index key with trailing
//                      NUL bytes trimmed (that keeps the order of the
//                      fixed-length keys, and equality)
//   recmgr."f<N>_k<i>" the index of key i: on (k<i>, id), so duplicates
//                      keep insertion order; UNIQUE on (k<i>) for a key
//                      without duplicates
// bytea compares as unsigned bytes, the order recmgr's keys need.  Every
// identifier is quoted and made of our own numbers only.
#ifndef RECMGR_PG_SQL_H
#define RECMGR_PG_SQL_H

#include <cstdint>
#include <string>
#include <vector>

#include "file_spec.h"
#include "storage.h"

namespace recmgr::pg {

// "recmgr"."f<id>"
std::string TableName(int64_t file_id);

// The statements that make file_id's table and indexes for spec.
std::vector<std::string> CreateFileSql(int64_t file_id, const FileSpec& spec);

// INSERT of (data, k0..k<n-1>) returning the new id and the transaction's
// id; a duplicate value of a unique key inserts nothing and returns no row
// (so a transaction goes on after it).
std::string InsertSql(int64_t file_id, size_t key_count);

// $1 new record ids from the table's sequence, in increasing order: ids
// that a transaction gives to the records it streams in by COPY.
std::string ReserveIdsSql(int64_t file_id);

// COPY of (id, data, k0..k<n-1>) from the client, in binary.
std::string CopySql(int64_t file_id, size_t key_count);

// The first entry of key `key` chosen by `how`: parameters $1 the trimmed
// index key, and for kAfter $2 the current id.  Returns id, k, data.
std::string SeekSql(int64_t file_id, unsigned key, Seek how, bool duplicates);

// The entries of key `key` after ($1, $2) ($1 only for a key without
// duplicates), in order, at most $3 (or $2) of them: id, k, data.  For
// walks along a key, read ahead.
std::string StepsSql(int64_t file_id, unsigned key, bool duplicates);

// The entries of key `key` from $1 on (the first not below it), in order,
// at most $2 of them: id, k, data.  The first read of a walk.
std::string FromSql(int64_t file_id, unsigned key, bool duplicates);

// The record with the first id not below $1: id, data.
std::string SeekRecordSql(int64_t file_id);
// The records from id $1 on, in id order, at most $2: id, data.
std::string RecordsFromSql(int64_t file_id);

// A copy's two steps: every row of one file's table into another's (of
// the same keys and record layout), ids kept; then the other's ids to go
// on above them.
std::string CopyRowsSql(int64_t from_id, int64_t to_id, size_t key_count);
std::string FollowIdsSql(int64_t file_id);

// Whether transaction $1 still runs on the server, and whether the record
// with id $2, xmin $1 and data $3 is there (outcome.h).
std::string OutcomeSql(int64_t file_id);

// The number of records.
std::string CountSql(int64_t file_id);

// The consistency check's queries (check.cc):
//  - per key (0..key_count-1, as int8): whether its index is there and
//    usable, and whether it is unique;
//  - a cursor named recmgr_check over (id, data, k0..k<n-1)
//    in id order;
//  - the number of entries of key `key`'s index, counted by the index
//    (the caller turns plans without it off);
//  - the ids of the rows whose value of key `key` an earlier row already
//    has, in (key, id) order, with that value.
std::string CheckIndexesSql(int64_t file_id, size_t key_count);
std::string CheckCursorSql(int64_t file_id, size_t key_count);
std::string IndexEntriesSql(int64_t file_id, unsigned key);
std::string RepeatedValuesSql(int64_t file_id, unsigned key);

// Storage information: the table's bytes with its indexes, the bytes of
// its main fork, the page size, the sessions on the database and the most
// the server allows (the counterpart of LMDB's reader slots).
std::string SizeSql(int64_t file_id);

}  // namespace recmgr::pg

#endif  // RECMGR_PG_SQL_H
