// A throw-away directory for the runner tests: scripts to run, marker files they write, and
// task log directories.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace halyard::client::testing {

class ScratchDir {
 public:
  ScratchDir() {
    char name[] = "/tmp/runner_test.XXXXXX";
    path_ = ::mkdtemp(name) != nullptr ? name : "";
  }
  ~ScratchDir() { std::filesystem::remove_all(path_); }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

  // Writes a shell script; returns its path (run it as "/bin/sh <path>").
  std::string Script(const std::string& name, const std::string& body) const {
    const std::string path = File(name);
    std::ofstream(path) << body;
    return path;
  }

  bool Exists(const std::string& name) const { return std::filesystem::exists(File(name)); }

  std::string Read(const std::string& path) const {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

 private:
  std::string path_;
};

}  // namespace halyard::client::testing
