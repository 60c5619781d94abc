#include "progress.h"

#include <cinttypes>
#include <cstdlib>
#include <utility>

namespace velorinth::cli {

namespace {

constexpr auto kRedrawInterval = std::chrono::milliseconds(250);
constexpr double kMegabyte = 1048576.0;

// The redraw interval: kRedrawInterval, or VLZ_PROGRESS_INTERVAL_MS milliseconds when that is a
// number from 0 to 60000.
std::chrono::steady_clock::duration redraw_interval() {
  const char* setting = std::getenv("VLZ_PROGRESS_INTERVAL_MS");
  if (setting == nullptr || *setting == '\0') return kRedrawInterval;
  char* end = nullptr;
  const long ms = std::strtol(setting, &end, 10);
  if (*end != '\0' || ms < 0 || ms > 60000) return kRedrawInterval;
  return std::chrono::milliseconds(ms);
}

std::string format(const char* pattern, double value) {
  char text[64];
  std::snprintf(text, sizeof text, pattern, value);
  return text;
}

}  // namespace

std::string human_size(uint64_t bytes) {
  static const char* const kUnits[] = {"KB", "MB", "GB", "TB"};
  if (bytes < 1024) return std::to_string(bytes) + " B";
  double value = static_cast<double>(bytes) / 1024;
  size_t unit = 0;
  // 999.95 and up would print as 1000.0: the next unit reads better.
  while (value >= 999.95 && unit + 1 < std::size(kUnits)) {
    value /= 1024;
    ++unit;
  }
  // Below 9.995 two decimals, so that every size shows three digits.
  return format(value < 9.995 ? "%.2f " : "%.1f ", value) + kUnits[unit];
}

std::string percent(uint64_t part, uint64_t whole) {
  if (whole == 0) return "-";
  return format("%.2f%%", 100.0 * static_cast<double>(part) / static_cast<double>(whole));
}

std::string clock_time(uint64_t seconds) {
  char text[32];
  if (seconds >= 3600) {
    std::snprintf(text, sizeof text, "%" PRIu64 ":%02u:%02u", seconds / 3600,
                  static_cast<unsigned>(seconds / 60 % 60), static_cast<unsigned>(seconds % 60));
  } else {
    std::snprintf(text, sizeof text, "%u:%02u", static_cast<unsigned>(seconds / 60),
                  static_cast<unsigned>(seconds % 60));
  }
  return text;
}

ProgressLine::ProgressLine(FILE* out, std::string name)
    : out_(out),
      name_(std::move(name)),
      start_(Clock::now()),
      last_draw_(start_),
      interval_(redraw_interval()) {}

void ProgressLine::update(const ProgressEvent& event) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (out_ == nullptr) return;
  const Clock::time_point now = Clock::now();
  if (now - last_draw_ < interval_) return;
  last_draw_ = now;
  const double seconds = std::chrono::duration<double>(now - start_).count();
  // A redraw right at the start (a zero interval) has no time to measure a rate over.
  const double rate = seconds > 0 ? static_cast<double>(event.done) / seconds : 0;
  std::string line = name_ + ": " + human_size(event.done);
  if (event.total > 0) {
    line += " of " + human_size(event.total) + " (" +
            std::to_string(event.done * 100 / event.total) + "%)";
  }
  line += ", " + format("%.1f MB/s", rate / kMegabyte);
  // The time left once a percent is done: the first bytes say little of the rate to come.
  if (event.total > 0 && event.done >= event.total / 100 && event.done > 0 &&
      event.done <= event.total && rate > 0) {
    const double left = static_cast<double>(event.total - event.done) / rate;
    line += ", " + clock_time(static_cast<uint64_t>(left + 0.5)) + " left";
  }
  // Spaces over what is left of a longer line drawn before.
  const size_t length = line.size();
  if (length < drawn_) line.append(drawn_ - length, ' ');
  std::fprintf(out_, "\r%s", line.c_str());
  std::fflush(out_);
  drawn_ = length;
}

void ProgressLine::finish() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (out_ == nullptr) return;
  if (drawn_ > 0) {
    std::fprintf(out_, "\r%s\r", std::string(drawn_, ' ').c_str());
    std::fflush(out_);
  }
  out_ = nullptr;
}

}  // namespace velorinth::cli
