// hostile.h - what the tests of hostile treatment share: entries inserted
// through the library, transactions through BTRCALL or a BTRCALLID client,
// a child body run with a bound on its time, a creation's leftovers, and
// another process's open and insert.
#ifndef RELIABILITY_HOSTILE_H
#define RELIABILITY_HOSTILE_H

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "entry_records.h"
#include "file_checks.h"
#include "lkup.h"
#include "recmgr.h"

namespace reliability {

namespace fs = std::filesystem;
using std::chrono::seconds;

inline const std::vector<uint32_t> kBase = IdRange(1, 20);

inline int32_t Insert(PositionBlock* block, uint32_t id) {
  const std::vector<unsigned char> record = MakeEntry(id);
  return LKUP_Insert(block, record.data(), static_cast<uint32_t>(record.size()));
}

inline int16_t Transaction(uint16_t op, void* client = nullptr) {
  uint32_t length = 0;
  return client ? BTRCALLID(op, nullptr, nullptr, &length, nullptr, 0, 0, client)
                : BTRCALL(op, nullptr, nullptr, &length, nullptr, 0, 0);
}

// A position block of a BTRCALLID client.
struct ClientBlock {
  uint8_t id[RM_CLIENT_ID_SIZE] = {};
  PositionBlock block;
  ClientBlock(char who, const std::string& file) {
    id[0] = static_cast<uint8_t>(who);
    std::memset(&block, 0, sizeof block);
    std::vector<char> name(file.begin(), file.end());
    name.push_back('\0');
    uint32_t length = 0;
    open_status = BTRCALLID(RM_OP_OPEN, &block, nullptr, &length, name.data(),
                            static_cast<uint8_t>(name.size()), RM_OPEN_NORMAL, id);
  }
  int16_t Insert(uint32_t entry) {
    std::vector<unsigned char> record = MakeEntry(entry);
    uint32_t length = static_cast<uint32_t>(record.size());
    char key[255] = {};
    return BTRCALLID(RM_OP_INSERT, &block, record.data(), &length, key, sizeof key, 0, id);
  }
  int16_t Do(uint16_t op) { return Transaction(op, id); }
  int16_t open_status;
};

// Runs body in a child process and gives its exit code, or -1 when it did
// not end within limit (it is killed then): the cases that used to hang.
inline int RunBounded(const std::function<int()>& body, seconds limit) {
  fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) _exit(body());
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

inline std::vector<std::string> Leftovers(const std::string& dir) {
  std::vector<std::string> found;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().find(".creating.") != std::string::npos)
      found.push_back(e.path().filename().string());
  return found;
}

// The statuses of another process's open and insert of entry 900.
inline std::pair<int, int> ChildOpensAndInserts(const std::string& file) {
  Child child({"insert", file, "900", "1"});
  Report report;
  std::pair<int, int> status{-1, -1};
  while (child.ReadReport(&report)) {
    if (report.id == kReportOpen)
      status.first = report.status;
    else if (status.second == -1)
      status.second = report.status;
  }
  child.Wait();
  return status;
}

inline int OpenStatusOfChild(const std::string& file) { return ChildOpensAndInserts(file).first; }

}  // namespace reliability

#endif  // RELIABILITY_HOSTILE_H
