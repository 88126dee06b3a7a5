// The web service's answers: the reader of an answer's body by the lenient rules, with its
// bounds, and what the client reads out of an answer (the error's message, status fields and
// refund, the finished job's payload).
//
// The input is an answer body. Rules:
// - parse_answer reads what the JSON library reads, as the same value, unless it nests lists
//   and objects more than vl_json::MAX_JSON_DEPTH deep, which it refuses;
// - it reads everything that the strict rules read, as the same value, and refuses nothing
//   that they read;
// - a byte that is not UTF-8 counts as U+FFFD: the body reads as the body with every such byte
//   replaced (vl_text::to_valid_utf8), or both are refused;
// - every text and key it reads is UTF-8;
// - the message the client makes of an error answer is a non-empty UTF-8 text: the `message` of
//   an `error` object or the `error` itself in text form when set, else "Request failed (<status>).";
// - the refund's whole number follows its rule for numbers: cut toward zero, held at the ends
//   of a 64-bit integer;
// - the finished job's payload is made of any answer without a failure that is not
//   VLError, and every text in it is UTF-8.
#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

#include "fuzz/fuzz_support.h"
#include "service/client.h"
#include "service/error.h"
#include "service/values.h"
#include "json/read.h"
#include "text/utf8.h"

namespace {

using vl_client::Value;
using vl_fuzz::depth_of;
using vl_fuzz::printable;

bool utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = vl_fuzz::utf8_sequence_at(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

bool all_utf8(const Value& v) {
  if (v.is_string()) return utf8(v.get_ref<const std::string&>());
  if (v.is_array()) return std::all_of(v.begin(), v.end(), [](const Value& item) { return all_utf8(item); });
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (!utf8(it.key()) || !all_utf8(it.value())) return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);
  const Value answer = vl_client::parse_answer(body);
  const Value mended = vl_client::parse_answer(vl_text::to_valid_utf8(body));
  VL_FUZZ_CHECK(answer.is_discarded() == mended.is_discarded() && (answer.is_discarded() || answer == mended),
                "a byte that is not UTF-8 read otherwise than U+FFFD: " + printable(body));
  std::optional<Value> strict;
  try {
    strict = vl_json::read_json(body, vl_json::Rules::strict);
  } catch (const vl_json::JsonTextError&) {
  }
  if (strict) VL_FUZZ_CHECK(!answer.is_discarded() && answer == *strict, "read otherwise than strictly: " + printable(body));
  if (answer.is_discarded()) {
    VL_FUZZ_CHECK(!strict, "refused what the strict rules read: " + printable(body));
    return 0;
  }
  VL_FUZZ_CHECK(all_utf8(answer), "read a text that is not UTF-8: " + printable(body));
  // The library takes a NUL byte for the end of its input, so it reads "1\0" as 1; such text is
  // not JSON, and its reading says nothing.
  const Value library = Value::parse(body, nullptr, /*allow_exceptions=*/false);
  if (!library.is_discarded() && body.find('\0') == std::string::npos) {
    VL_FUZZ_CHECK(depth_of(body) <= vl_json::MAX_JSON_DEPTH, "read an answer " + std::to_string(depth_of(body)) + " levels deep");
    VL_FUZZ_CHECK(answer == library, "read as " + vl_fuzz::dumped(answer) + ": " + printable(body));
  }

  // An error answer, as the client reads it.
  const Value data_object = answer.is_object() ? answer : Value::object();
  const Value* err = vl_client::member(data_object, "error");
  const Value* message = err && err->is_object() ? vl_client::member(*err, "message") : err;
  const std::string text = vl_client::is_set(message) ? vl_client::text_form(*message) : "Request failed (502).";
  VL_FUZZ_CHECK(!text.empty() && utf8(text), printable(text));
  if (err && err->is_object()) {
    const Value* refund = vl_client::member(*err, "creditsRefunded");
    long long credits = vl_client::whole_number(refund);
    if (refund && refund->is_number() && vl_client::is_set(refund)) {
      long double v = refund->is_number_unsigned()  ? static_cast<long double>(refund->get<unsigned long long>())
                      : refund->is_number_integer() ? static_cast<long double>(refund->get<long long>())
                                                    : std::trunc(static_cast<long double>(refund->get<double>()));
      long double lo = static_cast<long double>(std::numeric_limits<long long>::min());
      long double hi = static_cast<long double>(std::numeric_limits<long long>::max());
      long long expected = v <= lo   ? std::numeric_limits<long long>::min()
                           : v >= hi ? std::numeric_limits<long long>::max()
                                     : static_cast<long long>(v);
      VL_FUZZ_CHECK(credits == expected, vl_fuzz::dumped(*refund) + " gave " + std::to_string(credits));
    }
    if (!vl_client::is_set(refund)) VL_FUZZ_CHECK(credits == 0, printable(body));
  }

  // A finished job's payload.
  try {
    vl_client::JobPayload payload = vl_client::VelloraClient::_payload(data_object);
    VL_FUZZ_CHECK(utf8(payload.result) && utf8(payload.result_type) && utf8(payload.recovery_id), printable(body));
    for (const auto& layer : payload.layers) {
      VL_FUZZ_CHECK(utf8(layer.name) && utf8(layer.image) && !layer.name.empty(), printable(body));
    }
  } catch (const vl_client::VLError& e) {
    VL_FUZZ_CHECK(std::string(e.what()).size() > 0, printable(body));
  }
  return 0;
}
