// A one-line progress indicator on standard error, shown only when standard
// error is a terminal so that pipes and log files stay clean.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace zerin_commands {

class Progress {
 public:
  // `enabled` is normally stderr_is_terminal().
  explicit Progress(bool enabled);
  ~Progress();
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;
  Progress(Progress&&) = delete;
  Progress& operator=(Progress&&) = delete;

  // Shows "label  42%" for `done` of `total` units of work; redraws at most
  // ten times a second.
  void fraction(const std::string& label, std::uint64_t done, std::uint64_t total);

  // Shows a label for work whose progress cannot be measured ("analysing").
  void stage(const std::string& label);

  // Clears the line.
  void clear();

 private:
  void draw(const std::string& line);

  bool enabled_;
  bool shown_ = false;
  std::chrono::steady_clock::time_point last_draw_;
};

// Returns whether standard error is a terminal.
bool stderr_is_terminal();

}  // namespace zerin_commands
