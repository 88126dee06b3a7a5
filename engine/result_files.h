// Names of the files the engine writes into the results folder.
//
// Every result file carries the local time at which its job (or the request that starts it)
// began, as "%Y%m%d-%H%M%S" (for example 20240131-093005); every file that one job writes
// carries the same stamp, so a job takes its stamp once and uses it for all its names. Result
// files are never deleted or written over: placed images stay linked to them.
//
// A stamp has a resolution of one second, so two runs of one kind can begin in the same
// second. Each run therefore reserves its stamp, through reserve_run_stamp, before it writes
// any file: the plain stamp when no other run holds it, else the first free of "<stamp>-2",
// "<stamp>-3", ... A stamp is taken for a kind of run when
//   - a run of this process reserved it (whether or not it has written anything yet), or
//   - any file of the results folder is named as a file of that kind with that stamp (see
//     RunKind), which covers the runs of an engine that ran before this one in the same
//     second, and of one still finishing a job beside it.
// Names are compared with ASCII letter case ignored, on every platform, so that a name that
// Windows would take for an existing file is never chosen anywhere.
#pragma once

#include <ctime>
#include <filesystem>
#include <functional>
#include <string>

namespace vl_cep_engine {

// The stamp for a job that begins at `when`.
std::string result_stamp(std::time_t when);

// What tells the time for the stamps: std::time in the engine. Tests give their own, so that
// they decide in which second each run begins.
using StampClock = std::function<std::time_t()>;

// The names of one kind of run. Every file of a run stamped S is named `prefix` + "-" + S
// followed by "-" or "." and the rest of the name ("bg-remover-S-input.png",
// "marquee-capture-S.png"). A kind with a `trailing` ending also writes one file named
// "<any text>-" + S + `trailing`, whose beginning is known only at its end (the font job's
// "<font name>-S.ttf").
struct RunKind {
  std::string prefix;
  std::string trailing;
};

// The file kinds of the jobs whose names are fixed (a billed run's kind is its action id).
RunKind offline_run_kind();        // "offline-upscale-<stamp>-..."
RunKind font_run_kind();           // "font-generation-<stamp>-input.png", "<font>-<stamp>.ttf"
RunKind marking_capture_kind();    // "marquee-capture-<stamp>.png"
RunKind marked_run_kind(const std::string& mode);  // "marquee-<mode>-<stamp>-..."

// Reserves the stamp of one run of `kind` that begins at the time whose stamp is `stamp`, for
// files in `folder` (which need not exist yet), and answers it: `stamp` itself, or `stamp`
// followed by "-2", "-3", ... (see above). Once answered, no later call of this process
// answers it again for the same folder and kind. Safe to call from several threads at once.
// Fails with std::filesystem::filesystem_error when the folder exists but cannot be listed.
std::string reserve_run_stamp(const std::filesystem::path& folder, const RunKind& kind, const std::string& stamp);

// The same for a run that begins at `when`.
std::string reserve_run_stamp(const std::filesystem::path& folder, const RunKind& kind, std::time_t when);

}  // namespace vl_cep_engine
