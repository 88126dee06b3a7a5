// A folder of its own for one test, removed with everything in it when the object goes.
#pragma once

#include <filesystem>
#include <string>

namespace vl_test {

class TempFolder {
 public:
  TempFolder();
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// The whole content of a file as bytes; empty when it cannot be read.
std::string read_file(const std::filesystem::path& p);
// Writes `bytes` to `p`, replacing it; creates missing parent folders.
void write_file(const std::filesystem::path& p, const std::string& bytes);

}  // namespace vl_test
