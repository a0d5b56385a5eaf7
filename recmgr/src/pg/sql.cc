// sql.cc - the statements of the backend, built from our own numbers only.
#include "pg/sql.h"

namespace recmgr::pg {

namespace {

// The DDL and the queries all take key column names from here, so they cannot drift apart: key 2
// is "k2", quotes included.
std::string Column(unsigned key) { return "\"k" + std::to_string(key) + "\""; }

}  // namespace

// The schema is part of the name, so it does not depend on the session's search_path. Some callers
// put the result inside a single-quoted literal, which works because it holds double quotes but no
// single ones.
std::string TableName(int64_t file_id) { return "\"recmgr\".\"f" + std::to_string(file_id) + "\""; }

// The table's statement comes first because the index statements name the table, so they must run
// in this order. A spec with two keys gives three statements, one with no keys just the CREATE
// TABLE.
std::vector<std::string> CreateFileSql(int64_t file_id, const FileSpec& spec) {
  std::vector<std::string> out;
  std::string table = TableName(file_id);
  std::string create =
      "CREATE TABLE " + table + " (\"id\" bigserial PRIMARY KEY, \"data\" bytea NOT NULL";
  for (unsigned k = 0; k < spec.keys.size(); ++k) {
    create += ", " + Column(k) + " bytea NOT NULL";
  }
  out.push_back(create + ")");
  for (unsigned k = 0; k < spec.keys.size(); ++k) {
    std::string index = "\"f" + std::to_string(file_id) + "_k" + std::to_string(k) + "\"";
    if (spec.keys[k].duplicates) {
      out.push_back("CREATE INDEX " + index + " ON " + table + " (" + Column(k) + ", \"id\")");
    } else {
      out.push_back("CREATE UNIQUE INDEX " + index + " ON " + table + " (" + Column(k) + ")");
    }
  }
  return out;
}

std::string InsertSql(int64_t file_id, size_t key_count) {
  std::string cols = "\"data\"";
  std::string vals = "$1";
  for (unsigned k = 0; k < key_count; ++k) {
    cols += ", " + Column(k);
    // $1 is the data, so key k binds to $(k+2): two keys give VALUES ($1, $2, $3).
    vals += ", $" + std::to_string(k + 2);
  }
  // Without a conflict target, DO NOTHING covers every unique index of the table, so an empty
  // result does not tell which key clashed.
  return "INSERT INTO " + TableName(file_id) + " (" + cols + ") VALUES (" + vals +
         ") ON CONFLICT DO NOTHING RETURNING \"id\", pg_catalog.txid_current()";
}

// pg_get_serial_sequence parses its first argument as an identifier, hence the double quotes
// within the literal, but takes the column name as it is. Ids drawn from a sequence are not given
// back on rollback, so gaps can appear.
std::string ReserveIdsSql(int64_t file_id) {
  // The sequence of the bigserial column, found once per statement.
  return "SELECT pg_catalog.nextval(s.s::pg_catalog.regclass) FROM "
         "(SELECT pg_catalog.pg_get_serial_sequence('" +
         TableName(file_id) +
         "', 'id') AS s) s, pg_catalog.generate_series(1, $1::pg_catalog.int8) "
         "ORDER BY 1";
}

// Binary COPY matches fields by position, so the client must send them in this column order. COPY
// has no ON CONFLICT: a duplicate in a unique key fails the whole statement.
std::string CopySql(int64_t file_id, size_t key_count) {
  std::string cols = "\"id\", \"data\"";
  for (unsigned k = 0; k < key_count; ++k) cols += ", " + Column(k);
  return "COPY " + TableName(file_id) + " (" + cols + ") FROM STDIN (FORMAT binary)";
}

// With duplicates, kAfter compares the pair: among entries (A,3), (A,9), (B,4), the one after
// (A,3) is (A,9), and the one after (A,9) is (B,4). Without duplicates the text has no $2, so only
// one parameter may be bound.
std::string SeekSql(int64_t file_id, unsigned key, Seek how, bool duplicates) {
  std::string k = Column(key);
  std::string where;
  switch (how) {
    case Seek::kEqual:
      where = k + " = $1";
      break;
    case Seek::kGreaterOrEqual:
      where = k + " >= $1";
      break;
    case Seek::kAfter:
      // A unique key has no other entry with the current value.
      where = duplicates ? "(" + k + ", \"id\") > ($1, $2)" : k + " > $1";
      break;
  }
  // The ORDER BY matches the key's index, so this is one index probe.
  std::string order = duplicates ? k + ", \"id\"" : k;
  // StepsSql and FromSql cut " LIMIT 1" off by its length, so it must stay the last thing in this
  // text.
  return "SELECT \"id\", " + k + ", \"data\" FROM " + TableName(file_id) + " WHERE " + where +
         " ORDER BY " + order + " LIMIT 1";
}

std::string StepsSql(int64_t file_id, unsigned key, bool duplicates) {
  std::string sql = SeekSql(file_id, key, Seek::kAfter, duplicates);
  // The same read with a bound given by the caller.
  sql.resize(sql.size() - std::string(" LIMIT 1").size());
  return sql + (duplicates ? " LIMIT $3::pg_catalog.int8" : " LIMIT $2::pg_catalog.int8");
}

// This condition uses $1 alone even with duplicates, so the bound is $2 in both cases; duplicates
// changes only the ordering.
std::string FromSql(int64_t file_id, unsigned key, bool duplicates) {
  std::string sql = SeekSql(file_id, key, Seek::kGreaterOrEqual, duplicates);
  sql.resize(sql.size() - std::string(" LIMIT 1").size());
  return sql + " LIMIT $2::pg_catalog.int8";
}

std::string SeekRecordSql(int64_t file_id) {
  return "SELECT \"id\", \"data\" FROM " + TableName(file_id) +
         " WHERE \"id\" >= $1 ORDER BY \"id\" LIMIT 1";
}

std::string RecordsFromSql(int64_t file_id) {
  return "SELECT \"id\", \"data\" FROM " + TableName(file_id) +
         " WHERE \"id\" >= $1 ORDER BY \"id\" LIMIT $2::pg_catalog.int8";
}

// One column list serves both the INSERT and the SELECT, so values cannot land in the wrong
// column. Giving ids explicitly leaves the target's sequence where it was, which is why
// FollowIdsSql has to come after.
std::string CopyRowsSql(int64_t from_id, int64_t to_id, size_t key_count) {
  std::string cols = "\"id\", \"data\"";
  for (unsigned k = 0; k < key_count; ++k) cols += ", " + Column(k);
  return "INSERT INTO " + TableName(to_id) + " (" + cols + ") SELECT " + cols + " FROM " +
         TableName(from_id) + " ORDER BY \"id\"";
}

// With false as the last argument, the next nextval returns exactly the value set: 42 when the
// highest id is 41, and 1 for an empty table, where max is null.
std::string FollowIdsSql(int64_t file_id) {
  // The next id given is above every copied one, as in the source.
  return "SELECT pg_catalog.setval(pg_catalog.pg_get_serial_sequence('" + TableName(file_id) +
         "', 'id'), COALESCE(pg_catalog.max(\"id\"), 0) + 1, false) FROM " + TableName(file_id);
}

// xmin holds 32 bits while txid_current() counts in 64, hence the modulo: 4294967301 is compared
// as 5. IS NOT DISTINCT FROM turns the null that txid_status gives for a long-finished transaction
// into false.
std::string OutcomeSql(int64_t file_id) {
  // txid_status() refuses an id the server has not given yet (its log lost
  // with a failed host): that transaction is not running there.  Only an
  // id of our own, given now, is known to be above every id given before
  // (a snapshot's xmax is not: it follows the completed ones).
  return "SELECT CASE WHEN $1 >= pg_catalog.txid_current() "
         "THEN false ELSE pg_catalog.txid_status($1) IS NOT DISTINCT FROM 'in progress' END, "
         "EXISTS (SELECT 1 FROM " +
         TableName(file_id) +
         " WHERE \"id\" = $2 AND \"xmin\" = ($1 % 4294967296)::text::pg_catalog.xid "
         "AND \"data\" = $3)";
}

std::string CountSql(int64_t file_id) {
  return "SELECT pg_catalog.count(*) FROM " + TableName(file_id);
}

// The left join keeps a row for every key, so a missing index shows as false, false instead of
// vanishing. to_regclass gives null for a missing index, but the cast of the table's name raises
// an error if the table is missing.
std::string CheckIndexesSql(int64_t file_id, size_t key_count) {
  std::string f = "f" + std::to_string(file_id);
  return "SELECT k.k, COALESCE(i.indisvalid AND i.indisready, false), "
         "COALESCE(i.indisunique, false) "
         "FROM pg_catalog.generate_series(0::pg_catalog.int8, " +
         std::to_string(key_count) +
         " - 1) AS k(k) LEFT JOIN pg_catalog.pg_index i ON i.indexrelid = "
         "pg_catalog.to_regclass('\"recmgr\".\"" +
         f + "_k' || k.k || '\"') AND i.indrelid = '" + TableName(file_id) +
         "'::pg_catalog.regclass ORDER BY k.k";
}

// Declared without WITH HOLD, the cursor needs an open transaction and ends with it. It only moves
// forward.
std::string CheckCursorSql(int64_t file_id, size_t key_count) {
  std::string cols = "\"id\", \"data\"";
  for (unsigned k = 0; k < key_count; ++k) cols += ", " + Column(k);
  return "DECLARE \"recmgr_check\" NO SCROLL CURSOR FOR SELECT " + cols + " FROM " +
         TableName(file_id) + " ORDER BY \"id\"";
}

// Every bytea value is at or above the empty one and the column is NOT NULL, so the condition
// holds for every row; it is there to let the key's index serve the count.
std::string IndexEntriesSql(int64_t file_id, unsigned key) {
  return "SELECT pg_catalog.count(*) FROM " + TableName(file_id) + " WHERE " + Column(key) +
         " >= '\\x'::pg_catalog.bytea";
}

// Rows sharing a value are numbered by id, and the first is left out: ids 3, 8 and 12 with one
// value return 8 and 12.
std::string RepeatedValuesSql(int64_t file_id, unsigned key) {
  std::string k = Column(key);
  return "SELECT \"id\", " + k + " FROM (SELECT \"id\", " + k +
         ", pg_catalog.row_number() OVER (PARTITION BY " + k + " ORDER BY \"id\") AS n FROM " +
         TableName(file_id) + ") r WHERE n > 1 ORDER BY " + k + ", \"id\"";
}

// The session count includes the one asking and covers this database only, whereas max_connections
// is for the whole server.
std::string SizeSql(int64_t file_id) {
  std::string t = "'" + TableName(file_id) + "'::pg_catalog.regclass";
  return "SELECT pg_catalog.pg_total_relation_size(" + t + "), pg_catalog.pg_relation_size(" + t +
         "), pg_catalog.current_setting('block_size')::int8, "
         "(SELECT pg_catalog.count(*) FROM pg_catalog.pg_stat_activity "
         "WHERE datname = pg_catalog.current_database()), "
         "pg_catalog.current_setting('max_connections')::int8";
}

}  // namespace recmgr::pg
