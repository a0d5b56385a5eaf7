// failure.cc - the calling thread's last failure reason.
#include "failure.h"

#include <cstring>

#include "recmgr.h"

namespace recmgr {
namespace {

std::string& Reason() {
  thread_local std::string reason;
  return reason;
}

}  // namespace

void ClearFailure() { Reason().clear(); }

void NoteFailure(const char* reason) {
  std::string& r = Reason();
  if (reason == nullptr || !r.empty()) return;
  // One line: libpq's messages run over several, indented with tabs.
  for (const char* p = reason; *p != '\0'; ++p) {
    if (*p != '\n') {
      r += *p;
      continue;
    }
    while (p[1] == '\t' || p[1] == ' ') ++p;
    if (p[1] != '\0') r += "; ";
  }
  while (!r.empty() && r.back() == ' ') r.pop_back();
}

const std::string& LastFailure() { return Reason(); }

}  // namespace recmgr

extern "C" RECMGR_API size_t recmgr_last_failure(char* text, size_t size) {
  const std::string& r = recmgr::LastFailure();
  if (text != nullptr && size > 0) {
    const size_t n = r.size() < size - 1 ? r.size() : size - 1;
    std::memcpy(text, r.data(), n);
    text[n] = '\0';
  }
  return r.size();
}
