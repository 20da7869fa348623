// Takes the file lock of deck/common/file_lock.h under Windows (or Wine) the
// ways the PC side will: a second handle on a held lock waits and is told
// "held", the lock ends with its last owner, and a lock file in a missing
// folder is an I/O error. Prints one line: "ok", or what went wrong.
//
//   file_lock_probe.exe FOLDER
#include <cstdio>
#include <string>

#include "common/file_lock.h"
#include "common/sys.h"

using ferrolt::FileLock;
using ferrolt::held_by_another;
using ferrolt::lock_file;
using std::chrono::milliseconds;

namespace {

int report(const std::string& line) {
  std::printf("%s\n", line.c_str());
  return line == "ok" ? 0 : 1;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 2) return report("usage: file_lock_probe.exe FOLDER");
  const std::string folder = ferrolt::utf8_from_wide(argv[1]);
  const std::string path = ferrolt::join_path(folder, "lock");

  ferrolt::Result<FileLock> first = lock_file(path, milliseconds(0));
  if (!first) return report("the first lock failed: " + first.error());
  const ferrolt::Result<FileLock> second = lock_file(path, milliseconds(200));
  if (second) return report("a second handle took a held lock");
  if (!held_by_another(second)) return report("a held lock gave an I/O error: " + second.error());

  // Moved, the lock stays held; it ends with its last owner.
  FileLock moved = std::move(first).value();
  if (!held_by_another(lock_file(path, milliseconds(0)))) return report("a moved lock was freed");
  { FileLock gone = std::move(moved); }
  const ferrolt::Result<FileLock> third = lock_file(path, milliseconds(0));
  if (!third) return report("a freed lock could not be taken: " + third.error());

  const ferrolt::Result<FileLock> missing =
      lock_file(ferrolt::join_path(folder, "missing\\lock"), milliseconds(0));
  if (missing || held_by_another(missing)) return report("a missing folder was not an I/O error");
  return report("ok");
}
