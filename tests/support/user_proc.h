// A process for system-call tests: the calling thread runs as a new process (its own ids and
// user memory) for the life of the object; at the end its descriptors are closed, its memory
// unmapped and the previous process restored. str() and buf() map test memory into it.
#pragma once

#include "kpi/kernel.h"
#include "sk/syscalls.h"
#include "sk/testctl.h"
#include "sk/user.h"

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace kt {

class user_proc {
public:
  user_proc(uid_t uid, gid_t gid, pid_t pid = 4242)
      : proc_(sk::proc_create(pid, uid, gid, "user")), old_(sk::set_current_proc(proc_)) {}
  ~user_proc() {
    sk::proc_close_all(proc_);
    sk_user_unmap_all(proc_pid(proc_));
    sk::set_current_proc(old_);
    sk::proc_destroy(proc_);
  }
  user_proc(const user_proc &) = delete;
  user_proc &operator=(const user_proc &) = delete;
  proc_t proc() const { return proc_; }
  // A user copy of s (NUL-terminated); kept until the process ends.
  user_addr_t str(const std::string &s) {
    strings_.push_back(std::make_unique<std::string>(s));
    return sk_user_map(strings_.back()->data(), strings_.back()->size() + 1);
  }
  user_addr_t buf(void *p, size_t len) { return sk_user_map(p, len); }

private:
  proc_t proc_;
  proc_t old_;
  std::vector<std::unique_ptr<std::string>> strings_;
};

} // namespace kt
