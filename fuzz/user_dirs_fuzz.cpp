// The reader of the XDG user-dirs file, where the engine finds the user's Documents folder on
// Linux (and so the results folder): any text a user's `user-dirs.dirs` may hold.
//
// The input's first byte chooses the home folder (among them none, and one with a blank and a
// quote in it) and how a path is written back (below); the rest is the file. The rules:
//   * the answer is absent or an absolute path;
//   * only the first line assigning XDG_DOCUMENTS_DIR counts: the file answers what that line
//     alone answers, whatever comes before or after it, and absent without such a line;
//   * an answer under the home folder moves with it: read with another home folder, the same
//     file answers the other home joined with the same rest; any other answer is the same for
//     every home folder, and an unknown home folder answers only the latter;
//   * what the writer of the file would write reads back: an absolute path, and "$HOME/" with a
//     rest, quoted, with `"`, `\` and `$` escaped by a backslash, blanks or tabs before it and a
//     CR at its end or not, give the path and the home joined with the rest.
#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "platform/paths_posix.h"
#include "text/ascii.h"

namespace {

namespace fs = std::filesystem;
using vl_fuzz::printable;

std::optional<fs::path> read(std::string_view text, const fs::path& home) {
  std::istringstream in{std::string(text)};
  return vl_platform::paths::posix::documents_in_user_dirs(in, home);
}

std::string shown(const std::optional<fs::path>& p) { return p ? "\"" + printable(p->string()) + "\"" : "absent"; }

// The first line that assigns the Documents folder, as the file's lines are read.
std::optional<std::string> first_assignment(std::string_view text) {
  std::istringstream in{std::string(text)};
  std::string line;
  while (std::getline(in, line)) {
    if (vl_text::trim_leading(line, " \t").substr(0, 18) == "XDG_DOCUMENTS_DIR=") return line;
  }
  return std::nullopt;
}

// `p` in the file's quoted form.
std::string written_quoted(std::string_view p) {
  std::string out = "\"";
  for (char c : p) {
    if (c == '"' || c == '\\' || c == '$') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static const fs::path homes[] = {"/home/user", "/home/other user", "", "/srv/h\"q/"};
  const std::uint8_t choice = data[0];
  const fs::path& home = homes[choice & 3];
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::string what = "for home \"" + home.string() + "\" and " + printable(text, 600);

  const std::optional<fs::path> answer = read(text, home);
  VL_FUZZ_CHECK(!answer || answer->string().rfind('/', 0) == 0, shown(answer) + " " + what);

  const std::optional<std::string> line = first_assignment(text);
  if (!line) {
    VL_FUZZ_CHECK(!answer, shown(answer) + " without an assignment " + what);
  } else {
    VL_FUZZ_CHECK(read(*line, home) == answer, shown(read(*line, home)) + " from the line alone, " + shown(answer) +
                                                   " from the file " + what);
  }

  // Two known homes, one of them the chosen one when it is known, and none.
  const fs::path& one = home.empty() ? homes[0] : home;
  const fs::path& two = one == homes[1] ? homes[0] : homes[1];
  const std::optional<fs::path> in_one = read(text, one), in_two = read(text, two), homeless = read(text, fs::path());
  const std::string answers = shown(in_one) + " with home \"" + one.string() + "\", " + shown(in_two) + " with \"" +
                              two.string() + "\", " + shown(homeless) + " without " + what;
  const bool same_for_all = in_one == in_two && in_one == homeless;
  bool moves_with_home = false;
  if (in_one && !homeless && in_one->string().rfind(one.string(), 0) == 0) {
    const fs::path rest = fs::path(in_one->string().substr(one.string().size())).relative_path();
    moves_with_home = in_two == two / rest;
  }
  VL_FUZZ_CHECK(same_for_all || moves_with_home, answers);

  // The writer's form, for the text as a path: the line breaks and NULs it cannot write left out.
  std::string path;
  for (char c : text) {
    if (c != '\n' && c != '\0') path += c;
  }
  const std::string lead = (choice & 4) ? " \t" : "";
  const std::string end = (choice & 8) ? "\r" : "";
  const std::string before = (choice & 16) ? "# made by the desktop\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\n" : "";
  if (path.rfind('/', 0) == 0) {
    const std::string file = before + lead + "XDG_DOCUMENTS_DIR=" + written_quoted(path) + end + "\n";
    const std::optional<fs::path> back = read(file, home);
    VL_FUZZ_CHECK(back == fs::path(path), shown(back) + " for the written " + printable(file, 600));
  }
  const std::string rest = path.substr(0, path.find('/'));  // a single name
  if (!rest.empty() && !home.empty()) {
    // "$HOME/" as the form has it, then the name with its escapes.
    const std::string file = before + lead + "XDG_DOCUMENTS_DIR=\"$HOME/" + written_quoted(rest).substr(1) + end + "\n";
    const std::optional<fs::path> back = read(file, home);
    VL_FUZZ_CHECK(back == home / rest, shown(back) + " for the written " + printable(file, 600));
  }
  return 0;
}
