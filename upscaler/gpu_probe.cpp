#include "upscaler/gpu_probe.h"

#include <zlib.h>

#include <cstdint>
#include <fstream>
#include <random>
#include <string>
#include <system_error>

#include "platform/child_process.h"
#include "platform/paths.h"
#include "text/path_utf8.h"

namespace fs = std::filesystem;
namespace child_process = vl_platform::child_process;

namespace local_upscale {

namespace {

void put_be32(std::string& out, std::uint32_t v) {
  out += static_cast<char>(v >> 24);
  out += static_cast<char>(v >> 16);
  out += static_cast<char>(v >> 8);
  out += static_cast<char>(v);
}

// A new, empty folder in the system's temporary folder whose name begins with "vl_vk_".
fs::path make_probe_folder() {
  std::random_device random;
  fs::path temp = vl_platform::paths::temp_folder();
  for (int attempt = 0;; ++attempt) {
    std::uint64_t tag = (static_cast<std::uint64_t>(random()) << 32) ^ random();
    char name[32];
    std::snprintf(name, sizeof name, "vl_vk_%016llx", static_cast<unsigned long long>(tag));
    std::error_code ec;
    fs::path folder = temp / name;
    if (fs::create_directory(folder, ec)) return folder;
    if (attempt >= 16) {
      throw fs::filesystem_error("cannot create a folder for the GPU probe", folder,
                                 ec ? ec : std::make_error_code(std::errc::file_exists));
    }
  }
}

}  // namespace

void _tiny_png(const fs::path& path, int n) {
  // A chunk: length, type, data, and the CRC-32 of type and data, all numbers big-endian.
  auto chunk = [](const std::string& typ, const std::string& data) {
    std::string out;
    put_be32(out, static_cast<std::uint32_t>(data.size()));
    std::string body = typ + data;
    out += body;
    uLong crc = crc32(0L, Z_NULL, 0);
    crc = crc32(crc, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()));
    put_be32(out, static_cast<std::uint32_t>(crc));
    return out;
  };

  std::string line(1, '\0');
  for (int i = 0; i < n; ++i) line += "\x80\x80\x80";
  std::string image;
  for (int i = 0; i < n; ++i) image += line;

  std::string header;
  put_be32(header, static_cast<std::uint32_t>(n));
  put_be32(header, static_cast<std::uint32_t>(n));
  header += std::string("\x08\x02\x00\x00\x00", 5);

  uLongf packed_size = compressBound(static_cast<uLong>(image.size()));
  std::string packed(packed_size, '\0');
  if (compress2(reinterpret_cast<Bytef*>(packed.data()), &packed_size,
                reinterpret_cast<const Bytef*>(image.data()), static_cast<uLong>(image.size()),
                6) != Z_OK) {
    throw std::ios_base::failure("the image data could not be compressed");
  }
  packed.resize(packed_size);

  std::string content = "\x89PNG\r\n\x1a\n";
  content += chunk("IHDR", header);
  content += chunk("IDAT", packed);
  content += chunk("IEND", "");

  std::ofstream out;
  out.exceptions(std::ios::failbit | std::ios::badbit);
  out.open(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  out.close();
}

namespace detail {

bool VulkanProbe::ok() {
  int known = answer_.load();
  if (known >= 0) return known == 1;
  if (!is_available(at_)) {
    answer_.store(0);
    return false;
  }
  fs::path folder = make_probe_folder();
  fs::path input = folder / "p.png";
  fs::path output = folder / "o.png";
  bool answer = false;
  try {
    _tiny_png(input, 16);
    child_process::Command command;
    command.program = at_.exe;
    command.args = {"-i", vl_text::utf8_of(input), "-o", vl_text::utf8_of(output), "-m", display_path(at_.models_dir),
                    "-n", std::string(DEFAULT_MODEL), "-s", "2", "-f", "png"};
    command.working_folder = at_.upscaler_dir;
    command.time_limit = at_.probe_limit;
    child_process::Child child(command);
    child_process::Exit exit = child.wait();
    std::error_code ec;
    answer = exit.killed == child_process::Killed::no && exit.code == 0 &&
             fs::is_regular_file(output, ec);
  } catch (const std::exception&) {
    answer = false;
  }
  std::error_code ignored;
  fs::remove_all(folder, ignored);
  answer_.store(answer ? 1 : 0);
  return answer;
}

}  // namespace detail

bool vulkan_ok() {
  static detail::VulkanProbe probe(installed());
  return probe.ok();
}

}  // namespace local_upscale
