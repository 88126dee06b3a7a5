#include "service/base64.h"

#include <array>
#include <cstdint>
#include <cstring>

namespace vl_client {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr unsigned char kSkip = 0xFF;
constexpr unsigned char kPad = 0xFE;

constexpr std::array<unsigned char, 256> make_table() {
  std::array<unsigned char, 256> t{};
  for (auto& v : t) v = kSkip;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<unsigned char>(i);
  t['='] = kPad;
  return t;
}

constexpr std::array<unsigned char, 256> kTable = make_table();

bool all_ascii(std::string_view s) {
  const char* p = s.data();
  std::size_t n = s.size();
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, p + i, 8);
    if (w & 0x8080808080808080ull) return false;
  }
  for (; i < n; ++i) {
    if (static_cast<unsigned char>(p[i]) & 0x80) return false;
  }
  return true;
}

}  // namespace

void base64_append(std::string& out, std::string_view bytes) {
  const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t n = bytes.size();
  std::size_t start = out.size();
  out.resize(start + base64_encoded_size(n));
  char* o = out.data() + start;
  std::size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    std::uint32_t v = (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8) | in[i + 2];
    o[0] = kAlphabet[v >> 18];
    o[1] = kAlphabet[(v >> 12) & 63];
    o[2] = kAlphabet[(v >> 6) & 63];
    o[3] = kAlphabet[v & 63];
    o += 4;
  }
  if (i < n) {
    std::uint32_t v = std::uint32_t{in[i]} << 16;
    if (i + 1 < n) v |= std::uint32_t{in[i + 1]} << 8;
    o[0] = kAlphabet[v >> 18];
    o[1] = kAlphabet[(v >> 12) & 63];
    o[2] = i + 1 < n ? kAlphabet[(v >> 6) & 63] : '=';
    o[3] = '=';
  }
}

std::string base64_encode(std::string_view bytes) {
  std::string out;
  base64_append(out, bytes);
  return out;
}

std::string base64_decode_lenient(std::string_view text) {
  if (!all_ascii(text)) throw Base64Error("The Base64 text holds a character outside ASCII.");
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::string out;
  out.resize(n / 4 * 3 + 3);
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  std::size_t written = 0;

  int quad = 0;             // characters of the current group seen so far
  int pads = 0;             // "=" seen since the last data character, while quad >= 2
  std::size_t data_chars = 0;
  std::uint32_t left = 0;   // bits carried over inside the group
  std::size_t i = 0;
  while (i < n) {
    // Whole groups of four alphabet characters, the common case, go at full speed.
    if (quad == 0) {
      while (i + 4 <= n) {
        unsigned a = kTable[s[i]], b = kTable[s[i + 1]], c = kTable[s[i + 2]], d = kTable[s[i + 3]];
        if ((a | b | c | d) >= 64) break;
        std::uint32_t v = (a << 18) | (b << 12) | (c << 6) | d;
        o[written] = static_cast<unsigned char>(v >> 16);
        o[written + 1] = static_cast<unsigned char>(v >> 8);
        o[written + 2] = static_cast<unsigned char>(v);
        written += 3;
        data_chars += 4;
        i += 4;
      }
      if (i >= n) break;
    }
    unsigned v = kTable[s[i++]];
    if (v == kPad) {
      if (quad >= 2 && quad + ++pads >= 4) {
        out.resize(written);
        return out;
      }
      continue;
    }
    if (v == kSkip) continue;
    pads = 0;
    ++data_chars;
    switch (quad) {
      case 0:
        left = v;
        quad = 1;
        break;
      case 1:
        o[written++] = static_cast<unsigned char>((left << 2) | (v >> 4));
        left = v & 0x0f;
        quad = 2;
        break;
      case 2:
        o[written++] = static_cast<unsigned char>((left << 4) | (v >> 2));
        left = v & 0x03;
        quad = 3;
        break;
      default:
        o[written++] = static_cast<unsigned char>((left << 6) | v);
        quad = 0;
        break;
    }
  }
  if (quad == 1) {
    throw Base64Error("The Base64 text ends with a single character of a group (" +
                      std::to_string(data_chars) + " data characters), which cannot be decoded.");
  }
  if (quad != 0) throw Base64Error("The Base64 text lacks its \"=\" padding.");
  out.resize(written);
  return out;
}

}  // namespace vl_client
