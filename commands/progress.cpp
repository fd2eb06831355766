/*
 * Shows one status line on standard error, redrawn in place by returning to the line start and
 * erasing it. shown_ records whether a line is up, so clear erases only then, and the destructor
 * clears whatever is left. When built disabled, every call does nothing.
 */
#include "commands/progress.h"

#include <unistd.h>

#include <cstdio>

#include <fmt/format.h>

namespace zerin_commands {

Progress::Progress(bool enabled) : enabled_(enabled) {}

Progress::~Progress() { clear(); }

void Progress::fraction(const std::string& label, std::uint64_t done, std::uint64_t total) {
  if (!enabled_) {
    return;
  }
  const auto now = std::chrono::steady_clock::now();
  // Redraws at most once every 100 ms, except that the first line and a finished count are always
  // drawn.
  if (shown_ && done < total && now - last_draw_ < std::chrono::milliseconds(100)) {
    return;
  }
  last_draw_ = now;
  const double percent =
      total == 0 ? 100.0 : 100.0 * static_cast<double>(done) / static_cast<double>(total);
  draw(fmt::format("{}  {:3.0f}%", label, percent));
}

void Progress::stage(const std::string& label) {
  if (enabled_) {
    draw(label + " ...");
  }
}

void Progress::clear() {
  if (enabled_ && shown_) {
    std::fputs("\r\033[K", stderr);
    std::fflush(stderr);
    shown_ = false;
  }
}

void Progress::draw(const std::string& line) {
  // Return to the line start and erase it, so shorter lines leave no tail.
  std::fputs("\r\033[K", stderr);
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
  shown_ = true;
}

bool stderr_is_terminal() { return isatty(STDERR_FILENO) == 1; }

}  // namespace zerin_commands
