// The fixed parts of marked-region runs: the modes and their prompts, and a run's files.

#include "engine/marked_modes.h"

#include <fstream>
#include <initializer_list>
#include <system_error>

#include "engine/result_files.h"

namespace vl_cep_engine {
namespace {

std::string joined_lines(std::initializer_list<std::string_view> lines) {
  std::string out;
  for (std::string_view line : lines) {
    if (!out.empty()) out += '\n';
    out += line;
  }
  return out;
}

}  // namespace

const std::string MARQUEE_REMOVE_PROMPT = joined_lines({
    "STRICT OPERATION: INPAINTING.",
    "1. DETECT the fixed red marked region and enclosed red loop area.",
    "2. TREAT the FULL AREA inside the enclosed red selection as the remove region, not just the red stroke "
    "line itself.",
    "3. REMOVE the object or content inside that marked region.",
    "4. FILL the removed area using context-aware generation so the surrounding background matches seamlessly.",
    "5. OUTPUT must be the clean image with NO red mask left visible.",
});

const std::string MARQUEE_EXTRACT_PROMPT = joined_lines({
    "STRICT OPERATION: OBJECT EXTRACTION.",
    "1. The target object is the one covered or outlined with RED brush marks. Use the red only as a pointer "
    "to the target; do not treat the red itself as artwork.",
    "2. Identify the main logo, emblem, text, badge, or design object under the red marks.",
    "3. Remove the surrounding garment fabric, background, shadows, wrinkles, and unrelated nearby elements.",
    "4. Preserve the selected object's original colors, gradients, lighting, texture, proportions, and details "
    "exactly.",
    "5. Do not tint, recolor, darken, redden, pink-shift, simplify, or invent details.",
    "6. Remove the red marks completely.",
    "7. OUTPUT must be only the isolated selected object on a clean white background.",
});

const MarkedMode& marked_mode(const Value& mode) {
  static const MarkedMode remove{"remove",
                                 "Remove marked on Norvane Server 5",
                                 "mask-remove",
                                 "mask-marked-remove",
                                 &MARQUEE_REMOVE_PROMPT,
                                 "VL Remove region"};
  static const MarkedMode extract{"extract",
                                  "Extract marked on Norvane Server 5",
                                  "mask-recreate",
                                  "mask-marked-extract",
                                  &MARQUEE_EXTRACT_PROMPT,
                                  "VL Extract region"};
  if (mode.is_string() && mode.get_ref<const std::string&>() == "remove") return remove;
  return extract;
}

std::string marked_capture_name(const std::string& stamp) { return "marquee-capture-" + stamp + ".png"; }

MarkedFiles reserve_marked_files(const std::filesystem::path& folder, const std::string& mode,
                                 const std::string& stamp) {
  std::filesystem::create_directories(folder);
  const std::string base = "marquee-" + mode + "-" + reserve_run_stamp(folder, marked_run_kind(mode), stamp);
  MarkedFiles files{folder / (base + "-marked.png"), folder / (base + "-result.png")};
  // The stamp is this run's alone; the empty file also shows it taken to an engine that starts
  // after this one.
  std::ofstream create(files.marked, std::ios::binary | std::ios::trunc);
  if (!create) {
    throw std::filesystem::filesystem_error("cannot create the marked image file", files.marked,
                                            std::make_error_code(std::errc::io_error));
  }
  return files;
}

}  // namespace vl_cep_engine
