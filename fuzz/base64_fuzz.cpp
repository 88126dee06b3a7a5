// The lenient Base64 decoder and the data-URL decoder, which read images from the web service
// and from the panel, and the saved session token.
//
// An input whose first byte is even is a text to decode. The decoder must give what its rules
// give when applied one character at a time (a text with a character outside ASCII fails;
// characters outside the alphabet other than "=" are skipped; decoding ends with the first
// complete padded group; a last group of one character, or of two or three without padding,
// fails), and decode_image must write exactly those bytes for the payload its rules choose, or
// leave an empty file when the payload fails.
//
// An input whose first byte is odd is bytes to encode: the encoder's text must have the length
// it announces and only alphabet characters before its padding; it must decode to the same
// bytes, also with skipped characters scattered through it and, when it ends with padding, with
// anything after it; texts of pieces must join into the text of the whole; and a file must come
// back unchanged through encode_image and decode_image.
#include <fuzzer/FuzzedDataProvider.h>

#include <optional>

#include "fuzz/fuzz_support.h"
#include "service/base64.h"
#include "service/data_url.h"
#include "service/error.h"
#include "service/mime.h"

namespace {

namespace fs = std::filesystem;
using vl_fuzz::printable;

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The decoding rules applied one character at a time; absent when the text fails.
std::optional<std::string> decode_by_the_rules(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return std::nullopt;
  }
  std::string out;
  int quad = 0, pads = 0;
  unsigned left = 0;
  for (char c : text) {
    if (c == '=') {
      if (quad >= 2 && quad + ++pads >= 4) return out;
      continue;
    }
    std::size_t v = kAlphabet.find(c);
    if (v == std::string_view::npos) continue;
    pads = 0;
    switch (quad) {
      case 0: left = static_cast<unsigned>(v); break;
      case 1:
        out += static_cast<char>((left << 2) | (v >> 4));
        left = v & 0x0f;
        break;
      case 2:
        out += static_cast<char>((left << 4) | (v >> 2));
        left = v & 0x03;
        break;
      default: out += static_cast<char>((left << 6) | v); break;
    }
    quad = (quad + 1) % 4;
  }
  if (quad != 0) return std::nullopt;
  return out;
}

std::optional<std::string> decode(std::string_view text) {
  try {
    return vl_client::base64_decode_lenient(text);
  } catch (const vl_client::Base64Error&) {
    return std::nullopt;
  }
}

// The payload decode_image must decode: after the first "," when the text, without leading
// blanks and in lower case, begins with "data:"; otherwise the whole text.
std::string_view payload_of(std::string_view text) {
  std::size_t comma = text.find(',');
  if (comma == std::string_view::npos) return text;
  std::size_t b = text.find_first_not_of(" \t\n\r\f\v");
  if (b == std::string_view::npos) return text;
  std::string start(text.substr(b, 5));
  for (char& c : start) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return start == "data:" ? text.substr(comma + 1) : text;
}

void decode_text(std::string_view text) {
  std::optional<std::string> expected = decode_by_the_rules(text);
  std::optional<std::string> got = decode(text);
  VL_FUZZ_CHECK(got == expected, "decoded " + (got ? printable(*got) : "a failure") + " from " + printable(text) +
                                     ", the rules give " + (expected ? printable(*expected) : "a failure"));

  const fs::path out = vl_fuzz::scratch_folder() / "decoded.bin";
  vl_fuzz::write_bytes(out, "left over");
  std::string url(text);
  try {
    fs::path answered = vl_client::decode_image(url, out);
    VL_FUZZ_CHECK(answered == out, answered.string());
    std::optional<std::string> wanted = decode_by_the_rules(payload_of(url));
    VL_FUZZ_CHECK(wanted.has_value(), "decoded a payload that fails: " + printable(url));
    VL_FUZZ_CHECK(vl_fuzz::read_bytes(out) == *wanted, printable(url));
  } catch (const vl_client::VLError& e) {
    VL_FUZZ_CHECK(url.empty(), e.what());
    VL_FUZZ_CHECK(vl_fuzz::read_bytes(out) == "left over", "an empty result touched the file");
  } catch (const vl_client::Base64Error&) {
    VL_FUZZ_CHECK(!decode_by_the_rules(payload_of(url)), "refused a payload that decodes: " + printable(url));
    VL_FUZZ_CHECK(vl_fuzz::read_bytes(out).empty(), "a failed payload left bytes in the file");
  }
}

void round_trip(FuzzedDataProvider& p) {
  const std::string bytes = p.ConsumeRandomLengthString(4096);
  const std::string text = vl_client::base64_encode(bytes);
  VL_FUZZ_CHECK(text.size() == vl_client::base64_encoded_size(bytes.size()), printable(text));
  std::size_t data_end = text.find('=');
  if (data_end == std::string::npos) data_end = text.size();
  VL_FUZZ_CHECK(text.substr(0, data_end).find_first_not_of(kAlphabet) == std::string::npos, printable(text));
  VL_FUZZ_CHECK(text.find_first_not_of('=', data_end) == std::string::npos, printable(text));
  VL_FUZZ_CHECK(decode(text) == bytes, printable(text));

  // Skipped characters anywhere, and anything after the padding, change nothing.
  std::string noisy;
  const std::string_view skipped = " \t\r\n-_:.*~!\"#$%&'()";
  for (char c : text) {
    while (p.remaining_bytes() > 0 && p.ConsumeBool()) {
      noisy += skipped[p.ConsumeIntegralInRange<std::size_t>(0, skipped.size() - 1)];
    }
    noisy += c;
  }
  if (bytes.size() % 3 != 0) {
    for (char c : p.ConsumeRandomLengthString(32)) noisy += static_cast<char>(c & 0x7f);
  }
  VL_FUZZ_CHECK(decode(noisy) == bytes, printable(noisy));

  // Pieces whose lengths are multiples of 3, but for the last, join into the whole.
  std::string joined;
  for (std::size_t at = 0; at < bytes.size();) {
    std::size_t n = 3 * p.ConsumeIntegralInRange<std::size_t>(1, 40);
    vl_client::base64_append(joined, std::string_view(bytes).substr(at, n));
    at += n;
  }
  VL_FUZZ_CHECK(joined == text, printable(joined) + " != " + printable(text));

  // A file through a data URL and back (for some inputs only: each encoding sets up a reading
  // buffer of a few MiB, which would otherwise dominate the run).
  if (!p.ConsumeBool()) return;
  static const char* const names[] = {"capture.png", "photo.JPG", "scan.jpeg", "noext", "art.webp", "a.GIF"};
  const fs::path file = vl_fuzz::scratch_folder() / names[p.ConsumeIntegralInRange<int>(0, 5)];
  vl_fuzz::write_bytes(file, bytes);
  const std::string url = vl_client::encode_image(file);
  const std::string prefix = "data:" + vl_client::media_type_for(file) + ";base64,";
  VL_FUZZ_CHECK(url == prefix + text, printable(url));
  VL_FUZZ_CHECK(vl_client::image_data_url_length(file) == url.size(), printable(url));
  static const char* const starts[] = {"", " \t", "\r\n "};
  std::string sent = starts[p.ConsumeIntegralInRange<int>(0, 2)] + url;
  if (p.ConsumeBool()) {
    for (std::size_t i = 0; i < sent.size() && sent[i] != ','; ++i) {
      if (sent[i] >= 'a' && sent[i] <= 'z') sent[i] = static_cast<char>(sent[i] - 'a' + 'A');
    }
  }
  const fs::path out = vl_fuzz::scratch_folder() / "decoded.bin";
  vl_fuzz::remove_file(out);
  if (sent.empty()) return;
  vl_client::decode_image(sent, out);
  VL_FUZZ_CHECK(vl_fuzz::read_bytes(out) == bytes, printable(sent));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  if (data[0] % 2 == 0) {
    decode_text(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
  } else {
    FuzzedDataProvider p(data + 1, size - 1);
    round_trip(p);
  }
  return 0;
}
