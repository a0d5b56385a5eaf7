// libpq_loader.h - libpq, loaded when the first postgresql: file is used.
//
// librecmgr.so does not link libpq: a process that only uses LMDB files
// would otherwise map libpq and the TLS, Kerberos and LDAP libraries it
// needs.  libpq_loader.cc defines, hidden inside the library, the libpq
// functions that the backend calls, each forwarding to the libpq that
// LoadLibpq() opened; the rest of the backend calls them as declared in
// libpq-fe.h.
#ifndef RECMGR_PG_LIBPQ_LOADER_H
#define RECMGR_PG_LIBPQ_LOADER_H

namespace recmgr::pg {

// Opens libpq and resolves its functions on the first call, in whichever
// thread comes first; true once they are all there.  A failure is final
// for the process.  RECMGR_LIBPQ, when set, names the library to open
// instead of libpq.so.5 (a test hook: the tests name a missing one).
bool LoadLibpq();

}  // namespace recmgr::pg

#endif  // RECMGR_PG_LIBPQ_LOADER_H
