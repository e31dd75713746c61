// panic: formats the text, logs "panic: <text>" and then either aborts the process (default,
// with the line on standard error too, so a death test can match it) or throws
// sk::kernel_panic (the test controls' throw mode).
#include "kpi/log.h"

#include "host/host.h"
#include "kern/kern_internal.h"
#include "sk/testctl.h"

#include <atomic>
#include <cstdio>
#include <string>

namespace sk {
namespace {

std::atomic<int> mode{static_cast<int>(panic_mode::abort)};
std::atomic<uint64_t> count{0};

host::mutex &last_lock() {
  static host::mutex m;
  return m;
}
std::string &last_text() {
  static std::string s;
  return s;
}

} // namespace

panic_mode set_panic_mode(panic_mode m) {
  return static_cast<panic_mode>(mode.exchange(static_cast<int>(m)));
}
panic_mode get_panic_mode() { return static_cast<panic_mode>(mode.load()); }
uint64_t panic_count() { return count.load(); }
std::string last_panic_text() {
  last_lock().lock();
  std::string s = last_text();
  last_lock().unlock();
  return s;
}

} // namespace sk

void panic(const char *fmt, ...) {
  va_list ap, ap2;
  va_start(ap, fmt);
  va_copy(ap2, ap);
  int n = vsnprintf(nullptr, 0, fmt, ap);
  std::string text;
  if (n > 0) {
    text.assign(static_cast<size_t>(n) + 1, '\0');
    vsnprintf(text.data(), text.size(), fmt, ap2);
    text.resize(static_cast<size_t>(n));
  }
  va_end(ap2);
  va_end(ap);

  // The log line drops the text's trailing newlines; inner newlines make further lines.
  std::string line = "panic: " + text;
  while (!line.empty() && line.back() == '\n') line.pop_back();
  size_t start = 0;
  for (size_t i = 0; i <= line.size(); i++) {
    if (i == line.size() || line[i] == '\n') {
      sk::log_append_line(line.data() + start, i - start);
      start = i + 1;
    }
  }

  sk::count.fetch_add(1);
  sk::last_lock().lock();
  sk::last_text() = text;
  sk::last_lock().unlock();

  if (sk::get_panic_mode() == sk::panic_mode::throw_exception) throw sk::kernel_panic(text);
  line += "\n";
  host::log_write(line.data(), line.size());
  host::abort_process();
}
