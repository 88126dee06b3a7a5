// The stand-in offline engine. It takes the offline engine's command line, prints its kind of
// start-up banner and one progress line per tile on standard error, really upscales the image
// (keeping its transparency), writes the output file and ends with the offline engine's kinds of
// exit code. Its fault modes are described in README.md beside this file.

#include <stb/stb_image.h>
#include <stb/stb_image_resize.h>
#include <stb/stb_image_write.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "text/ascii.h"
#include "text/path_utf8.h"

namespace fs = std::filesystem;

namespace {

std::string read_all(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The behaviour chosen by a test: from the environment variable VL_REALESRGAN_STANDIN
// (directives separated by ';') when it is set and not empty, else from the file
// standin-mode.txt beside this program (one directive a line). The program's own path is its
// first argument, which the engine always gives in full.
struct Mode {
  std::string fault;        // "", novulkan, oom, nooutput, hang, crash
  int delay_ms = 0;         // before each progress line
  int busy_ms = 0;          // working without a word after the last progress line
  std::string args_file;    // where to record the arguments received
  std::string finally;      // a line printed after the last progress line
  bool script = false;      // print a file's bytes and exit with a code
  int script_code = 0;
  std::string script_file;
};

Mode read_mode(const fs::path& self) {
  std::string text;
  if (const char* env = std::getenv("VL_REALESRGAN_STANDIN"); env != nullptr && *env != '\0') {
    text = env;
    for (char& c : text) {
      if (c == ';') c = '\n';
    }
  } else {
    text = read_all(self.parent_path() / "standin-mode.txt");
  }
  Mode mode;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::istringstream words(line);
    std::string verb;
    words >> verb;
    std::string rest;
    std::getline(words >> std::ws, rest);
    if (verb == "fault") {
      mode.fault = rest;
    } else if (verb == "delay") {
      mode.delay_ms = std::atoi(rest.c_str());
    } else if (verb == "busy") {
      mode.busy_ms = std::atoi(rest.c_str());
    } else if (verb == "finally") {
      mode.finally = rest;
    } else if (verb == "args") {
      mode.args_file = rest;
    } else if (verb == "script") {
      std::istringstream parts(rest);
      parts >> mode.script_code;
      std::getline(parts >> std::ws, mode.script_file);
      mode.script = true;
    }
  }
  return mode;
}

void say(const std::string& text) {
  std::fputs(text.c_str(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

void banner() {
  const char* gpu = "[0 Stand-in Vulkan Device]";
  say(std::string(gpu) + "  queueC=2[8]  queueG=0[16]  queueT=1[2]");
  say(std::string(gpu) + "  bugsbn1=0  bugbilz=0  bugcopc=0  bugihfa=0");
  say(std::string(gpu) + "  fp16-p/s/a=1/1/1  int8-p/s/a=1/1/1");
  say(std::string(gpu) + "  subgroup=32");
}

void usage() {
  say("usage: realesrgan-ncnn-vulkan -i INPUT -o OUTPUT [-m MODEL_FOLDER] [-n MODEL] [-s 2|3|4]");
  say("                              [-f png|jpg|webp] [-t TILE] [-x]");
  say("(stand-in offline engine for tests; see its README for the fault modes)");
}

// Keeps the processor busy for `ms` milliseconds, as the offline engine is while it encodes a
// large output after its last progress line.
void work_silently(int ms) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  volatile unsigned long sink = 0;
  while (std::chrono::steady_clock::now() < until) {
    for (int i = 0; i < 100000; ++i) sink = sink + static_cast<unsigned long>(i);
  }
}

[[noreturn]] void sleep_for_ever() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

// Ends as a program that touched memory it does not own: no message, an abnormal exit.
[[noreturn]] void crash() {
  std::fflush(stderr);
#ifdef _WIN32
  std::_Exit(static_cast<int>(0xC0000005u));
#else
  std::signal(SIGSEGV, SIG_DFL);
  std::raise(SIGSEGV);
  std::_Exit(139);
#endif
}

void append_bytes(void* context, void* data, int size) {
  static_cast<std::string*>(context)->append(static_cast<const char*>(data),
                                             static_cast<std::size_t>(size));
}

int run(const std::vector<std::string>& args, const fs::path& self) {
  Mode mode = read_mode(self);
  if (!mode.args_file.empty()) {
    std::ofstream out(vl_text::path_from_utf8(mode.args_file), std::ios::binary);
    for (const auto& a : args) out << a << '\n';
  }
  if (mode.script) {
    std::string bytes = read_all(vl_text::path_from_utf8(mode.script_file));
    std::fwrite(bytes.data(), 1, bytes.size(), stderr);
    std::fflush(stderr);
    return mode.script_code;
  }

  std::string input, output, model_path = "models", model = "realesrgan-x4plus-anime", format;
  int scale = 4, tile = 0;
  bool tta = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto value = [&]() -> std::string { return i + 1 < args.size() ? args[++i] : std::string(); };
    if (a == "-i") input = value();
    else if (a == "-o") output = value();
    else if (a == "-m") model_path = value();
    else if (a == "-n") model = value();
    else if (a == "-s") scale = std::atoi(value().c_str());
    else if (a == "-t") tile = std::atoi(value().c_str());
    else if (a == "-f") format = value();
    else if (a == "-x") tta = true;
    else {
      usage();
      return a == "-h" ? 0 : -1;
    }
  }
  (void)tta;
  if (input.empty() || output.empty()) {
    usage();
    return -1;
  }
  if (scale < 2 || scale > 4) {
    say("invalid scale argument");
    return -1;
  }
  if (mode.fault == "novulkan") {
    say("vkCreateInstance failed -9");
    return -1;
  }

  fs::path models = vl_text::path_from_utf8(model_path);
  fs::path weights = models / vl_text::path_from_utf8(model + "-x" + std::to_string(scale) + ".bin");
  if (!fs::exists(weights)) weights = models / vl_text::path_from_utf8(model + ".bin");
  fs::path params = weights;
  params.replace_extension(".param");
  if (!fs::exists(weights) || !fs::exists(params)) {
    say("could not open model file " + vl_text::utf8_of(params));
    return -1;
  }

  std::string encoded = read_all(vl_text::path_from_utf8(input));
  int w = 0, h = 0, channels = 0;
  unsigned char* pixels = encoded.empty() ? nullptr
      : stbi_load_from_memory(reinterpret_cast<const stbi_uc*>(encoded.data()),
                              static_cast<int>(encoded.size()), &w, &h, &channels, 4);
  if (pixels == nullptr) {
    say("could not read image " + input);
    return -1;
  }

  banner();
  int side = tile >= 32 ? tile : 200;
  long tiles = static_cast<long>((w + side - 1) / side) * ((h + side - 1) / side);
  if (mode.fault == "oom") {
    say("0.00%");
    say("vkAllocateMemory failed");
    say("vkAllocateMemory failed");
    stbi_image_free(pixels);
    return -1;
  }
  for (long t = 0; t < tiles; ++t) {
    if (mode.delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(mode.delay_ms));
    char line[32];
    std::snprintf(line, sizeof line, "%.2f%%", 100.0 * static_cast<double>(t) / tiles);
    say(line);
    if (mode.fault == "hang") sleep_for_ever();
    if (mode.fault == "crash") crash();
  }

  if (!mode.finally.empty()) say(mode.finally);
  if (mode.busy_ms > 0) work_silently(mode.busy_ms);

  const int out_w = w * scale, out_h = h * scale;
  std::vector<unsigned char> big(static_cast<std::size_t>(out_w) * out_h * 4);
  stbir_resize_uint8_generic(pixels, w, h, 0, big.data(), out_w, out_h, 0, 4, 3, 0,
                             STBIR_EDGE_CLAMP, STBIR_FILTER_DEFAULT, STBIR_COLORSPACE_SRGB, nullptr);
  stbi_image_free(pixels);
  if (mode.fault == "nooutput") return 0;

  // The format follows -f, else the output's extension, else png.
  if (format.empty()) {
    format = vl_text::utf8_of(vl_text::path_from_utf8(output).extension());
    if (!format.empty()) format.erase(0, 1);
  }
  format = vl_text::ascii_lower(format);
  std::string file;
  bool ok = false;
  if (format == "jpg" || format == "jpeg") {
    std::vector<unsigned char> rgb(static_cast<std::size_t>(out_w) * out_h * 3);
    for (std::size_t p = 0; p < static_cast<std::size_t>(out_w) * out_h; ++p) {
      for (int c = 0; c < 3; ++c) rgb[p * 3 + c] = big[p * 4 + c];
    }
    ok = stbi_write_jpg_to_func(append_bytes, &file, out_w, out_h, 3, rgb.data(), 95) != 0;
  } else if (format == "png" || format.empty()) {
    bool opaque = channels != 2 && channels != 4;
    if (opaque) {
      std::vector<unsigned char> rgb(static_cast<std::size_t>(out_w) * out_h * 3);
      for (std::size_t p = 0; p < static_cast<std::size_t>(out_w) * out_h; ++p) {
        for (int c = 0; c < 3; ++c) rgb[p * 3 + c] = big[p * 4 + c];
      }
      ok = stbi_write_png_to_func(append_bytes, &file, out_w, out_h, 3, rgb.data(), out_w * 3) != 0;
    } else {
      ok = stbi_write_png_to_func(append_bytes, &file, out_w, out_h, 4, big.data(), out_w * 4) != 0;
    }
  }
  // A format this stand-in cannot encode (webp) fails like any other encoding failure.
  if (ok) {
    std::ofstream out(vl_text::path_from_utf8(output), std::ios::binary);
    out.write(file.data(), static_cast<std::streamsize>(file.size()));
    out.close();
    ok = static_cast<bool>(out);
  }
  if (!ok) {
    // As the offline engine does, an image that could not be encoded or saved is reported, but
    // the run still ends with exit code 0.
    say("could not encode image " + output);
  }
  return 0;
}

}  // namespace

#ifdef _WIN32
int wmain(int argc, wchar_t** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.push_back(vl_text::utf8_of(fs::path(argv[i])));
  return run(args, fs::path(argv[0]));
}
#else
int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return run(args, fs::path(argv[0]));
}
#endif
