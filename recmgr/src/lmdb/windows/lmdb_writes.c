/* lmdb_writes.c - LMDB's positioned page writes without a completion
 * (lmdb_writes.h says why). */
#include "lmdb/windows/lmdb_writes.h"

#include <winternl.h>

/* ntdll's, as WriteFile itself calls it; mingw's winternl.h leaves it out. */
NTSTATUS NTAPI NtWriteFile(HANDLE file, HANDLE event, PIO_APC_ROUTINE apc, PVOID apc_context,
                           PIO_STATUS_BLOCK io, PVOID data, ULONG length, PLARGE_INTEGER offset,
                           PULONG key);

BOOL WINAPI RecmgrLmdbWriteFile(HANDLE file, LPCVOID data, DWORD length, LPDWORD written,
                                LPOVERLAPPED at) {
  LARGE_INTEGER offset;
  /* The OVERLAPPED's first two words are the status block, as for WriteFile. */
  IO_STATUS_BLOCK* io = (IO_STATUS_BLOCK*)at;
  NTSTATUS status;
  if (at == NULL || at->hEvent != NULL) return WriteFile(file, data, length, written, at);
  offset.LowPart = at->Offset;
  offset.HighPart = (LONG)at->OffsetHigh;
  at->Internal = (ULONG_PTR)STATUS_PENDING;
  status = NtWriteFile(file, NULL, NULL, NULL, io, (PVOID)data, length, &offset, NULL);
  /* Only a handle opened for overlapped I/O (never one of LMDB's) leaves
     the write pending; its end is signalled on the handle itself. */
  if (status == STATUS_PENDING) {
    WaitForSingleObject(file, INFINITE);
    status = (NTSTATUS)at->Internal;
  }
  if (written != NULL) *written = NT_SUCCESS(status) ? (DWORD)at->InternalHigh : 0;
  if (!NT_SUCCESS(status)) {
    SetLastError(RtlNtStatusToDosError(status));
    return FALSE;
  }
  return TRUE;
}
