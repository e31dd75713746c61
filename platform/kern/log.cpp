// The kernel log: kern_printf and the captured lines the test controls read. A call's text is
// formatted on the caller's stack, split at newlines, and every completed line is appended to
// the log under one lock; text after the last newline waits in the thread's own buffer until a
// later call completes the line, so lines of concurrent threads never mix.
#include "kpi/log.h"

#include "host/host.h"
#include "kern/kern_internal.h"
#include "sk/testctl.h"

#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

namespace sk {
namespace {

host::mutex &log_lock() {
  static host::mutex m;
  return m;
}
std::vector<std::string> &log_store() {
  static std::vector<std::string> lines;
  return lines;
}
// KELVRA_LOG_ECHO=1 in the environment starts the echo on, for debugging a test run.
std::atomic<bool> log_echo{host::env_flag("KELVRA_LOG_ECHO")};

// The calling thread's unfinished line; a thread that ends with one still logs it.
struct partial_buffer {
  std::string text;
  ~partial_buffer();
};
thread_local partial_buffer partial;

} // namespace

void log_append_line(const char *text, size_t len) {
  bool echo = log_echo.load(std::memory_order_relaxed);
  std::string line(text, len);
  host::mutex &m = log_lock();
  m.lock();
  if (echo) {
    // Under the log lock, so that echoed lines keep the log's order.
    std::string out = line + "\n";
    host::log_write(out.data(), out.size());
  }
  log_store().push_back(std::move(line));
  m.unlock();
}

std::vector<std::string> log_lines() {
  host::mutex &m = log_lock();
  m.lock();
  std::vector<std::string> copy = log_store();
  m.unlock();
  return copy;
}

std::vector<std::string> log_take() {
  std::vector<std::string> out;
  host::mutex &m = log_lock();
  m.lock();
  out.swap(log_store());
  m.unlock();
  return out;
}

void log_clear() { (void)log_take(); }

bool log_contains(std::string_view needle) {
  bool found = false;
  host::mutex &m = log_lock();
  m.lock();
  for (const std::string &l : log_store()) {
    if (l.find(needle) != std::string::npos) {
      found = true;
      break;
    }
  }
  m.unlock();
  return found;
}

bool log_set_echo(bool on) { return log_echo.exchange(on); }

partial_buffer::~partial_buffer() {
  if (!text.empty()) log_append_line(text.data(), text.size());
}

// Adds formatted text to the calling thread's line buffer and emits every completed line.
static void log_emit(const char *text, size_t len) {
  std::string &partial_line = partial.text;
  size_t start = 0;
  for (size_t i = 0; i < len; i++) {
    if (text[i] != '\n') continue;
    if (partial_line.empty()) {
      log_append_line(text + start, i - start);
    } else {
      partial_line.append(text + start, i - start);
      log_append_line(partial_line.data(), partial_line.size());
      partial_line.clear();
    }
    start = i + 1;
  }
  if (start < len) partial_line.append(text + start, len - start);
}

} // namespace sk

int kern_vprintf(const char *fmt, va_list ap) {
  char small[512];
  va_list ap2;
  va_copy(ap2, ap);
  int n = vsnprintf(small, sizeof(small), fmt, ap);
  if (n < 0) {
    va_end(ap2);
    return 0;
  }
  if (static_cast<size_t>(n) < sizeof(small)) {
    sk::log_emit(small, static_cast<size_t>(n));
  } else {
    std::string big(static_cast<size_t>(n) + 1, '\0');
    vsnprintf(big.data(), big.size(), fmt, ap2);
    sk::log_emit(big.data(), static_cast<size_t>(n));
  }
  va_end(ap2);
  return n;
}

int kern_printf(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int n = kern_vprintf(fmt, ap);
  va_end(ap);
  return n;
}
