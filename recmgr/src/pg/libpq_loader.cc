// libpq_loader.cc - opening libpq at run time, and the hidden forwarders
// the backend calls in its place.
#include "pg/libpq_loader.h"

#include <dlfcn.h>
#include <libpq-fe.h>
#include <stdlib.h>

#include <atomic>
#include <mutex>

// Every libpq function the backend calls; a new call needs a line here and
// a forwarder below.
#define RECMGR_LIBPQ_FUNCTIONS(X) \
  X(PQbackendPID)                 \
  X(PQclear)                      \
  X(PQcmdStatus)                  \
  X(PQconndefaults)               \
  X(PQconnectdbParams)            \
  X(PQconninfoFree)               \
  X(PQerrorMessage)               \
  X(PQexec)                       \
  X(PQexecParams)                 \
  X(PQexecPrepared)               \
  X(PQfinish)                     \
  X(PQgetisnull)                  \
  X(PQgetlength)                  \
  X(PQgetResult)                  \
  X(PQgetvalue)                   \
  X(PQntuples)                    \
  X(PQprepare)                    \
  X(PQputCopyData)                \
  X(PQputCopyEnd)                 \
  X(PQreset)                      \
  X(PQresultErrorField)           \
  X(PQresultStatus)               \
  X(PQsetNoticeProcessor)         \
  X(PQsslInUse)                   \
  X(PQstatus)                     \
  X(PQtransactionStatus)

namespace recmgr::pg {
namespace {

// Opens libpq with dlopen and stands in for it under libpq's own function names. LoadLibpq runs
// Load once, which fills g_table and publishes its address in g_api if no function is missing.
// Each forwarder fetches that pointer through Loaded and passes its arguments on, or returns a
// fixed fallback while the pointer is null. One macro list produces both the table's fields and
// the lookups, so the two cannot drift apart.
struct Api {
// The type comes from the declaration in libpq-fe.h, so PQclear becomes a void (*)(PGresult*)
// field and a call through the table is checked like a direct one.
#define RECMGR_LIBPQ_POINTER(name) decltype(&::name) name;
  RECMGR_LIBPQ_FUNCTIONS(RECMGR_LIBPQ_POINTER)
#undef RECMGR_LIBPQ_POINTER
};

// Written by Load alone and read through g_api, so a partly filled table is not seen by a
// forwarder.
Api g_table;
// Null until every function is resolved; a forwarder reads it without
// taking the loader's lock (PQclear(nullptr) runs before any connection).
std::atomic<const Api*> g_api{nullptr};

// Any failure leaves g_api null, and since call_once does not run this again, it stays null.
void Load() {
  // secure_getenv gives null in a process running with raised privileges, such as a setuid one, so
  // the variable has no effect there.
  const char* file = secure_getenv("RECMGR_LIBPQ");
  if (file == nullptr || *file == '\0') file = "libpq.so.5";
  // Never closed: connections and results may outlive any caller.
  void* lib = dlopen(file, RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) return;
  bool all = true;
// Looking in lib by its handle finds libpq's own function and not the forwarder of the same name.
// One missing symbol makes all false for good, though the remaining names are still looked up.
#define RECMGR_LIBPQ_RESOLVE(name)                                       \
  g_table.name = reinterpret_cast<decltype(&::name)>(dlsym(lib, #name)); \
  all = all && g_table.name != nullptr;
  RECMGR_LIBPQ_FUNCTIONS(RECMGR_LIBPQ_RESOLVE)
#undef RECMGR_LIBPQ_RESOLVE
  if (all) g_api.store(&g_table, std::memory_order_release);
}

// The acquire pairs with the release store in Load: a thread that sees the pointer also sees the
// filled table.
const Api* Loaded() { return g_api.load(std::memory_order_acquire); }

}  // namespace

// Threads that arrive during the first call wait in call_once until Load has finished, so they get
// its final result.
bool LoadLibpq() {
  static std::once_flag once;
  std::call_once(once, Load);
  return Loaded() != nullptr;
}

}  // namespace recmgr::pg

// The forwarders.  Nothing can hold a connection or a result unless
// LoadLibpq() succeeded, so without libpq they only answer "nothing".
using recmgr::pg::Loaded;

// Declares a variable and returns, so it must be the last thing in a function body. It needs a
// value to return and at least one argument; forwarders without these spell the test out.
#define RECMGR_LIBPQ_CALL(name, fallback, ...) \
  const recmgr::pg::Api* api = Loaded();       \
  return api ? api->name(__VA_ARGS__) : fallback

extern "C" {

// Hidden visibility keeps these names out of the library's exported symbols, so a program that
// links libpq itself still reaches the real functions.
__attribute__((visibility("hidden"))) int PQbackendPID(const PGconn* conn) {
  RECMGR_LIBPQ_CALL(PQbackendPID, 0, conn);
}

__attribute__((visibility("hidden"))) void PQclear(PGresult* res) {
  if (const recmgr::pg::Api* api = Loaded()) api->PQclear(res);
}

__attribute__((visibility("hidden"))) char* PQcmdStatus(PGresult* res) {
  RECMGR_LIBPQ_CALL(PQcmdStatus, nullptr, res);
}

// Written out by hand because it has no arguments to give the macro.
__attribute__((visibility("hidden"))) PQconninfoOption* PQconndefaults(void) {
  const recmgr::pg::Api* api = Loaded();
  return api ? api->PQconndefaults() : nullptr;
}

__attribute__((visibility("hidden"))) PGconn* PQconnectdbParams(const char* const* keywords,
                                                                const char* const* values,
                                                                int expand_dbname) {
  RECMGR_LIBPQ_CALL(PQconnectdbParams, nullptr, keywords, values, expand_dbname);
}

// The list was allocated by the loaded libpq, so it must be freed by that same library.
__attribute__((visibility("hidden"))) void PQconninfoFree(PQconninfoOption* options) {
  if (const recmgr::pg::Api* api = Loaded()) api->PQconninfoFree(options);
}

// The fallback is null, whereas libpq returns a message even for a null connection.
__attribute__((visibility("hidden"))) char* PQerrorMessage(const PGconn* conn) {
  RECMGR_LIBPQ_CALL(PQerrorMessage, nullptr, conn);
}

// A null result needs no special case later: PQresultStatus reports it as a fatal error, with or
// without libpq.
__attribute__((visibility("hidden"))) PGresult* PQexec(PGconn* conn, const char* query) {
  RECMGR_LIBPQ_CALL(PQexec, nullptr, conn, query);
}

__attribute__((visibility("hidden"))) PGresult* PQexecParams(PGconn* conn, const char* command,
                                                             int nParams, const Oid* paramTypes,
                                                             const char* const* paramValues,
                                                             const int* paramLengths,
                                                             const int* paramFormats,
                                                             int resultFormat) {
  RECMGR_LIBPQ_CALL(PQexecParams, nullptr, conn, command, nParams, paramTypes, paramValues,
                    paramLengths, paramFormats, resultFormat);
}

__attribute__((visibility("hidden"))) PGresult* PQexecPrepared(
    PGconn* conn, const char* stmtName, int nParams, const char* const* paramValues,
    const int* paramLengths, const int* paramFormats, int resultFormat) {
  RECMGR_LIBPQ_CALL(PQexecPrepared, nullptr, conn, stmtName, nParams, paramValues, paramLengths,
                    paramFormats, resultFormat);
}

__attribute__((visibility("hidden"))) void PQfinish(PGconn* conn) {
  if (const recmgr::pg::Api* api = Loaded()) api->PQfinish(conn);
}

// Answers 1, SQL null, which agrees with the zero length and null value of the next two.
__attribute__((visibility("hidden"))) int PQgetisnull(const PGresult* res, int tup_num,
                                                      int field_num) {
  RECMGR_LIBPQ_CALL(PQgetisnull, 1, res, tup_num, field_num);
}

__attribute__((visibility("hidden"))) int PQgetlength(const PGresult* res, int tup_num,
                                                      int field_num) {
  RECMGR_LIBPQ_CALL(PQgetlength, 0, res, tup_num, field_num);
}

// Null is how libpq says that no results are left, so a loop that drains them ends at once.
__attribute__((visibility("hidden"))) PGresult* PQgetResult(PGconn* conn) {
  RECMGR_LIBPQ_CALL(PQgetResult, nullptr, conn);
}

__attribute__((visibility("hidden"))) char* PQgetvalue(const PGresult* res, int tup_num,
                                                       int field_num) {
  RECMGR_LIBPQ_CALL(PQgetvalue, nullptr, res, tup_num, field_num);
}

__attribute__((visibility("hidden"))) int PQntuples(const PGresult* res) {
  RECMGR_LIBPQ_CALL(PQntuples, 0, res);
}

__attribute__((visibility("hidden"))) PGresult* PQprepare(PGconn* conn, const char* stmtName,
                                                          const char* query, int nParams,
                                                          const Oid* paramTypes) {
  RECMGR_LIBPQ_CALL(PQprepare, nullptr, conn, stmtName, query, nParams, paramTypes);
}

// -1 is libpq's error answer; 0 would mean that the data could not be queued yet and should be
// tried again.
__attribute__((visibility("hidden"))) int PQputCopyData(PGconn* conn, const char* buffer,
                                                        int nbytes) {
  RECMGR_LIBPQ_CALL(PQputCopyData, -1, conn, buffer, nbytes);
}

__attribute__((visibility("hidden"))) int PQputCopyEnd(PGconn* conn, const char* errormsg) {
  RECMGR_LIBPQ_CALL(PQputCopyEnd, -1, conn, errormsg);
}

// Keeps the same PGconn and reconnects it in place, so pointers to it stay valid, unlike after
// PQfinish.
__attribute__((visibility("hidden"))) void PQreset(PGconn* conn) {
  if (const recmgr::pg::Api* api = Loaded()) api->PQreset(conn);
}

// libpq also returns null for a field the error does not carry, so callers have to expect null in
// any case.
__attribute__((visibility("hidden"))) char* PQresultErrorField(const PGresult* res, int fieldcode) {
  RECMGR_LIBPQ_CALL(PQresultErrorField, nullptr, res, fieldcode);
}

// The same status libpq gives for a null result.
__attribute__((visibility("hidden"))) ExecStatusType PQresultStatus(const PGresult* res) {
  RECMGR_LIBPQ_CALL(PQresultStatus, PGRES_FATAL_ERROR, res);
}

__attribute__((visibility("hidden"))) PQnoticeProcessor PQsetNoticeProcessor(
    PGconn* conn, PQnoticeProcessor proc, void* arg) {
  RECMGR_LIBPQ_CALL(PQsetNoticeProcessor, nullptr, conn, proc, arg);
}

__attribute__((visibility("hidden"))) int PQsslInUse(PGconn* conn) {
  RECMGR_LIBPQ_CALL(PQsslInUse, 0, conn);
}

// The same answer libpq gives for a null connection.
__attribute__((visibility("hidden"))) ConnStatusType PQstatus(const PGconn* conn) {
  RECMGR_LIBPQ_CALL(PQstatus, CONNECTION_BAD, conn);
}

// Unknown and not idle, so that a missing connection does not pass for one ready to begin a
// transaction.
__attribute__((visibility("hidden"))) PGTransactionStatusType PQtransactionStatus(
    const PGconn* conn) {
  RECMGR_LIBPQ_CALL(PQtransactionStatus, PQTRANS_UNKNOWN, conn);
}

}  // extern "C"
