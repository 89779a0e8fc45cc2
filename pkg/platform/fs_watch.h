// File-system change notification on single directories (inotify).
//
// A watcher watches the directories added to it one by one, never the
// trees below them; adding follows no link. Changes arrive on the event
// stream as a path (the directory joined with the entry's name) and a set
// of kinds; lost notifications (the kernel's queue overflowed) and a full
// watch table (ENOSPC) arrive on the error stream. Close ends both streams,
// which ends every loop reading them. Add and Close may be called from any
// task; Close may be called more than once but not from a task that reads
// the streams while it waits for room.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "pkg/base/error.h"
#include "pkg/base/task.h"

namespace platform {

enum FsOp : uint32_t {
  kFsCreate = 1,
  kFsWrite = 2,
  kFsRemove = 4,
  kFsRename = 8,
  kFsChmod = 16,
};

struct FsEvent {
  std::string path;
  uint32_t ops = 0;  // FsOp bits
};

// "CREATE|WRITE", the kinds of an event as text.
std::string FsOpString(uint32_t ops);

inline const base::ErrorKind ErrFsEventOverflow{"fsnotify: queue or buffer overflow"};

class FsWatcher {
 public:
  virtual ~FsWatcher() = default;
  // Watches one directory for creations, writes, removals, moves and
  // attribute changes of its entries. A link or a non-directory is refused.
  virtual base::Status Add(const std::string& dir) = 0;
  virtual void Close() = 0;
  virtual std::shared_ptr<base::Channel<FsEvent>> Events() = 0;
  virtual std::shared_ptr<base::Channel<base::Error>> Errors() = 0;
};

base::Result<std::shared_ptr<FsWatcher>> NewFsWatcher();

}  // namespace platform
