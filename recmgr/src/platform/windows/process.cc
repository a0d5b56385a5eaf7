// process.cc - the process and its threads on Windows.
#include "platform/process.h"

#include <windows.h>

#include <cstdio>
#include <utility>
#include <vector>

namespace recmgr {
namespace platform {
namespace {

using Calls = std::vector<std::pair<void (*)(void*), void*>>;

// Fiber-local storage's callback runs on a thread's exit with that
// thread's value (FlsAlloc), for threads the application made with
// CreateThread as well as the C run-time's.
void WINAPI RunThreadExitCalls(void* value) {
  Calls* calls = static_cast<Calls*>(value);
  if (calls == nullptr) return;
  while (!calls->empty()) {
    std::pair<void (*)(void*), void*> call = calls->back();
    calls->pop_back();
    call.first(call.second);
  }
  delete calls;
}

DWORD ThreadExitSlot() {
  static const DWORD slot = [] {
    // The callback lives in this DLL: it must stay loaded while a thread
    // may still end, so the first registration pins it.
    HMODULE self;
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                       reinterpret_cast<LPCWSTR>(&RunThreadExitCalls), &self);
    return FlsAlloc(RunThreadExitCalls);
  }();
  return slot;
}

}  // namespace

uint64_t ProcessId() { return GetCurrentProcessId(); }

bool ProcessAlive(uint64_t pid) {
  if (pid == 0 || pid > 0xFFFFFFFFu) return false;
  HANDLE p = OpenProcess(SYNCHRONIZE, FALSE, DWORD(pid));
  if (p == nullptr) return GetLastError() == ERROR_ACCESS_DENIED;
  const bool running = WaitForSingleObject(p, 0) == WAIT_TIMEOUT;
  CloseHandle(p);
  return running;
}

void AtFork(void (*)(), void (*)(), void (*)()) {}

void KeepLibraryLoaded() {
  static const bool kept = [] {
    HMODULE self = nullptr;
    return GetModuleHandleExW(
               GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
               reinterpret_cast<LPCWSTR>(&KeepLibraryLoaded), &self) != 0;
  }();
  (void)kept;
}

void AtThreadExit(void (*fn)(void*), void* arg) {
  const DWORD slot = ThreadExitSlot();
  if (slot == FLS_OUT_OF_INDEXES) return;
  Calls* calls = static_cast<Calls*>(FlsGetValue(slot));
  if (calls == nullptr) {
    calls = new Calls;
    if (!FlsSetValue(slot, calls)) {
      delete calls;
      return;
    }
  }
  calls->emplace_back(fn, arg);
}

const std::string& BootIdentity() {
  // Windows names no boot: the time of it, the clock now less the time
  // since, to the minute.  Processes that disagree (near a minute's edge,
  // or after the clock was set) only take a note for another boot's, which
  // costs a page walk, never a check skipped; a later boot never matches.
  static const std::string boot = [] {
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    const unsigned long long ticks =
        (static_cast<unsigned long long>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
    const unsigned long long booted_at = ticks / 10000 - GetTickCount64();
    char text[40];
    std::snprintf(text, sizeof text, "windows-boot-%llu", booted_at / 60000);
    return std::string(text);
  }();
  return boot;
}

}  // namespace platform
}  // namespace recmgr
