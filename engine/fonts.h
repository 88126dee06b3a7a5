// Font generation: the panel turns a picture of lettering into a font. `font_generate` takes an
// image file that the panel names or, without one, the artwork selected in Illustrator, and
// queues the user job "Font Generation"; the job sends the picture to the web service's font
// generation (which charges credits), writes the downloaded TTF into the results folder under a
// name made from the font's name, refreshes the balance and finishes with a FontRunResult:
//   {"font": {"path": <the TTF written>, "name": <the font's name as the service gave it>,
//             "charged": <credits>}, "account": <AccountSummary or null>}
//
// Files of one run, in the results folder, with the stamp of the job's start:
//   "font-generation-<stamp>-input.png"   the captured selection, only when no file was given
//   "<safe name>-<stamp>.ttf"             the font
// A given image file is sent where it lies and is never copied or changed. The stamp is
// reserved when the job starts (result_files.h), so a run begun in the same second as another
// takes "<stamp>-2" for both its files, whatever the fonts are called.
#pragma once

#include <string>

namespace vl_cep_engine {

// The job label, which is also the busy label while a font job is queued or running.
inline constexpr const char* FONT_JOB_LABEL = "Font Generation";

// The capture resolution of a font run when the request sets none.
inline constexpr int FONT_DEFAULT_PPI = 72;

// The font's name made safe for a file name: every run of characters other than the ASCII
// letters and digits, "_", "." and "-" becomes one "_", so that no path separator, drive letter
// or other character with a meaning in a path can reach the file name; an empty name gives
// "custom-font". "My Font 2" gives "My_Font_2".
std::string safe_font_file_name(const std::string& font_name);

}  // namespace vl_cep_engine
