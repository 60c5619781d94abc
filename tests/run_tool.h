// Runs the built program in a temporary folder and captures what it prints, for the
// whole-program tests.
#ifndef VELORINTH_RUN_TOOL_H
#define VELORINTH_RUN_TOOL_H

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "test_util.h"
#include "tool_process.h"

namespace velorinth::test {

struct ToolRun {
  std::string out;
  std::string err;
  int status = -1;  // exit status, or -(signal number) when the program was killed
};

// A fresh folder under $TMPDIR (or /tmp) holding `work`, where the program runs, and the
// captured output beside it; removed with everything in it when the object goes.
class ToolFolder {
 public:
  ToolFolder() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr ? tmp : "/tmp") + "/velorinth-tool-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (::mkdtemp(buffer.data()) != nullptr) root_ = buffer.data();
    std::filesystem::create_directory(work());
  }
  ~ToolFolder() {
    std::error_code ignored;
    if (!root_.empty()) std::filesystem::remove_all(root_, ignored);
  }
  ToolFolder(const ToolFolder&) = delete;
  ToolFolder& operator=(const ToolFolder&) = delete;

  std::filesystem::path work() const { return root_ / "work"; }
  std::filesystem::path root() const { return root_; }

  void write(const std::string& name, const Bytes& data) const {
    const auto path = work() / name;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  }
  bool exists(const std::string& name) const { return std::filesystem::exists(work() / name); }
  Bytes read(const std::string& name) const { return read_file((work() / name).string()); }

  // Every file and folder in the work folder, as sorted relative names.
  std::vector<std::string> listing() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::recursive_directory_iterator(work())) {
      names.push_back(std::filesystem::relative(e.path(), work()).string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

 private:
  std::filesystem::path root_;
};

// Runs the program with `args` (after its own name) in folder.work().
inline ToolRun run_tool(const ToolFolder& folder, const std::vector<std::string>& args) {
  const ProcessRun p = run_program(folder.work(), args);
  return ToolRun{p.out, p.err, p.signal != 0 ? -p.signal : p.status};
}

// The run of `chars` that follows the first `prefix` in `text`, or "" when there is none.
inline std::string field_after(const std::string& text, const std::string& prefix,
                               const char* chars) {
  const size_t at = text.find(prefix);
  if (at == std::string::npos) return "";
  const size_t from = at + prefix.size();
  return text.substr(from, text.find_first_not_of(chars, from) - from);
}

// Replaces the figures that depend on time (and the pool's address) with '#'.
// (Written out by hand: <regex> trips GCC 12's uninitialized-use warning under the sanitizers.)
inline std::string mask_times(const std::string& text) {
  static const struct {
    const char* prefix;
    const char* chars;
  } fields[] = {
      {"RAM-to-RAM performance: ", "0123456789"},
      {"starting address: ", "0123456789abcdefx"},
      {"copied in ", "0123456789"},
      {" clocks or ", "0123456789."},
      {"(bigger-the-better): ", "0123456789"},
  };
  std::string s = text;
  for (const auto& f : fields) {
    const std::string prefix = f.prefix;
    for (size_t at = s.find(prefix); at != std::string::npos; at = s.find(prefix, at)) {
      at += prefix.size();
      const size_t end = std::min(s.find_first_not_of(f.chars, at), s.size());
      if (end > at) s.replace(at, end - at, "#");
    }
  }
  return s;
}

}  // namespace velorinth::test

#endif  // VELORINTH_RUN_TOOL_H
