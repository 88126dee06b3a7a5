// The fixed parts of marked-region runs, which need no Api: the two modes with their prompts,
// provider and server, what the marked picture must begin with, and the names of a run's files
// and their reservation.
//
// Files, in the results folder, each named with the local time stamp of its call:
//   marquee-capture-<stamp>.png            the capture of annotate_capture
//   marquee-<mode>-<stamp>-marked.png      the marked picture as received (request thread)
//   marquee-<mode>-<stamp>-result.png      the service's result (the job), from a data URL or
//                                          downloaded from the service's URL
// A call never writes over the files of another: each reserves its stamp first, which takes
// "-2", "-3", ... appended when another capture or run of its kind holds the stamp
// (result_files.h), so that a queued job never uploads a picture that a later request is
// rewriting and a kept capture is never replaced on disk.
// None of these files is deleted; placed images stay linked to their files.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "engine/value.h"

namespace vl_cep_engine {

// The provider and server of every marked-region run (a PROVIDERS id and one of its server
// values, sent as provider and model). Job labels name them as " on Norvane Server 5".
inline constexpr std::string_view MARQUEE_PROVIDER = "fal";
inline constexpr std::string_view MARQUEE_SERVER = "server-5";

// The prompts: lines joined by single line feeds, no line feed at the end.
extern const std::string MARQUEE_REMOVE_PROMPT;   // 441 characters
extern const std::string MARQUEE_EXTRACT_PROMPT;  // 699 characters

// What annotate_capture's image begins with, and what annotate_run requires of the marked
// picture, compared exactly (letter case included).
inline constexpr std::string_view MARKED_IMAGE_PREFIX = "data:image/png;base64,";

// The capture resolution of annotate_capture when the panel sets none.
inline constexpr int MARKED_DEFAULT_PPI = 72;

// One of the two modes of a run.
struct MarkedMode {
  std::string name;            // "remove" or "extract"; part of the file names
  std::string label;           // the job label
  std::string operation_type;  // sent to the service
  std::string tool_id;         // sent to the service
  const std::string* prompt;   // MARQUEE_REMOVE_PROMPT or MARQUEE_EXTRACT_PROMPT
  std::string placed_name;     // the name of the placed result
};

// The mode a run's `mode` parameter selects: exactly the text "remove" selects removal; any
// other value, or none, extraction.
const MarkedMode& marked_mode(const Value& mode);

// "marquee-capture-<stamp>.png".
std::string marked_capture_name(const std::string& stamp);

// The two files of one run, sharing one stamp.
struct MarkedFiles {
  std::filesystem::path marked;  // marquee-<mode>-<stamp>-marked.png
  std::filesystem::path result;  // marquee-<mode>-<stamp>-result.png
};

// Chooses the files of a run of `mode` begun at `stamp` in `folder` and creates the marked
// picture's file, empty: the names of the stamp that reserve_run_stamp reserves for the run
// (`stamp` itself when no other run of the mode holds it, else the first free "<stamp>-2",
// "<stamp>-3", ...). Safe to call from several request threads at once. Fails with
// std::filesystem::filesystem_error when the folder cannot be read or the file created.
MarkedFiles reserve_marked_files(const std::filesystem::path& folder, const std::string& mode,
                                 const std::string& stamp);

}  // namespace vl_cep_engine
