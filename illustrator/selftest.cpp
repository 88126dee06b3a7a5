#include "illustrator/selftest.h"

#include <chrono>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cxxabi.h>
#include <iostream>
#include <string>
#include <typeinfo>
#include <vector>

#include "illustrator/capture.h"
#include "illustrator/connection.h"
#include "illustrator/internal.h"
#include "illustrator/place.h"
#include "text/path_utf8.h"

namespace illustrator_com {

namespace automation = vl_platform::automation;
using automation::List;
using automation::Object;

namespace {

const char* const kDash = " \xE2\x80\x94 ";

// A failure's type as a person reads it: the C++ type without namespaces.
std::string type_name(const std::exception& e) {
  if (dynamic_cast<const IllustratorError*>(&e) != nullptr) return "IllustratorError";
  int status = 0;
  char* demangled = abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status);
  std::string name = status == 0 && demangled ? demangled : typeid(e).name();
  std::free(demangled);
  size_t cut = name.rfind("::", name.find('<'));
  return cut == std::string::npos ? name : name.substr(cut + 2);
}

// A text as a quoted literal: in single quotes, or double quotes when it holds a single quote
// and no double quote; backslashes, the quote and control characters escaped.
std::string quoted(const std::string& s) {
  char q = (s.find('\'') != std::string::npos && s.find('"') == std::string::npos) ? '"' : '\'';
  std::string out(1, q);
  for (unsigned char c : s) {
    if (c == '\\' || c == static_cast<unsigned char>(q)) {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      char buf[8];
      snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + q;
}

// A number rounded to one decimal (halves to even) in its shortest form with one decimal.
std::string one_decimal(double v) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 1);
  return ec == std::errc() ? std::string(buf, end) : std::to_string(v);
}

}  // namespace

int _probe() {
  automation::thread_init();
  std::vector<std::string> results;
  auto ok = [&](const std::string& label, const std::string& detail = "") {
    results.push_back("  OK    " + label + (detail.empty() ? "" : kDash + detail));
  };
  auto fail = [&](const std::string& label, const std::exception& e) {
    results.push_back("  FAIL  " + label + kDash + type_name(e) + ": " + e.what());
  };
  auto write_lines = [&] {
    for (size_t i = 0; i < results.size(); ++i) std::cout << results[i] << "\n";
  };

  std::cout << "Connecting to Illustrator (this may launch it)\xE2\x80\xA6" << std::endl;
  Object app;
  try {
    app = get_app();
    ok("connect", "version " + app.get("Version").to_text());
  } catch (const std::exception& e) {
    std::cout << "  FAIL  connect" << kDash << e.what() << std::endl;
    return 1;
  }

  Object scratch;
  try {
    scratch = app.get("Documents").as_object().call("Add").as_object();
    ok("Documents.Add", "scratch doc " + quoted(scratch.get("Name").to_text()));
  } catch (const std::exception& e) {
    fail("Documents.Add", e);
    write_lines();
    std::cout.flush();
    return 1;
  }

  Object rect;
  bool have_rect = false;
  try {
    rect = scratch.get("PathItems").as_object().call("Rectangle", {400, 100, 200, 150}).as_object();
    rect.put("Filled", true);
    have_rect = true;
    ok("PathItems.Rectangle", "test art created");
  } catch (const std::exception& e) {
    fail("PathItems.Rectangle", e);
  }
  if (have_rect) {
    try {
      Bounds b = Bounds::from_list(rect.get("VisibleBounds"));
      ok("VisibleBounds", "(" + one_decimal(b.left) + ", " + one_decimal(b.top) + ", " + one_decimal(b.right) + ", " +
                              one_decimal(b.bottom) + ")");
    } catch (const std::exception& e) {
      fail("VisibleBounds", e);
    }
    try {
      scratch.put("Selection", List{rect});
      ok("set Selection", std::to_string(internal::count_items(scratch.get("Selection"))) + " item(s)");
    } catch (const std::exception& e) {
      fail("set Selection", e);
    }
  }

  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  std::filesystem::path capture_path =
      std::filesystem::temp_directory_path() / ("vl-ai-probe-" + std::to_string(seconds.count()) + ".png");
  std::optional<CaptureInfo> capture;
  try {
    capture = capture_selection(capture_path, 150);
    ok("ImageCapture", std::to_string(capture->bytes) + " bytes at " + vl_text::utf8_of(capture->path));
  } catch (const std::exception& e) {
    fail("ImageCapture", e);
  }
  if (capture) {
    try {
      place_image(capture->path, capture->bounds, PlaceOptions{.name = "probe result"});
      ok("PlacedItems.Add + File", "result placed back");
    } catch (const std::exception& e) {
      fail("PlacedItems.Add + File", e);
    }
  }
  try {
    scratch.call("Close", {AI_DO_NOT_SAVE_CHANGES});
    ok("Close(no save)", "scratch document discarded");
  } catch (const std::exception& e) {
    fail("Close(no save)", e);
  }

  std::cout << "\nIllustrator COM probe\n";
  write_lines();
  std::cout.flush();
  for (const auto& line : results)
    if (line.rfind("  OK", 0) != 0) return 1;
  return 0;
}

}  // namespace illustrator_com
