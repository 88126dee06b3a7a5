// Font generation: the panel turns a picture of lettering into a font. `font_generate` takes an
// image file that the panel names or, without one, the artwork selected in Illustrator, and
// queues the user job "Font Generation"; the job sends the picture to the web service's font
// generation (which charges credits), writes the downloaded TTF into the results folder under a
// name made from the font's name, refreshes the balance and finishes with a FontRunResult
// (records.h), whose name is the font's name as the service gave it.
//
// Files of one run, in the results folder, with the stamp of the job's start:
//   "font-generation-<stamp>-input.png"   the captured selection, only when no file was given
//   "<safe name>-<stamp>.ttf"             the font
// A given image file is sent where it lies and is never copied or changed. The stamp is
// reserved when the job starts (result_files.h), so a run begun in the same second as another
// takes "<stamp>-2" for both its files, whatever the fonts are called.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

namespace vl_cep_engine {

// The job label, which is also the busy label while a font job is queued or running.
inline constexpr const char* FONT_JOB_LABEL = "Font Generation";

// The capture resolution of a font run when the request sets none.
inline constexpr int FONT_DEFAULT_PPI = 72;

// The font's name made safe for the beginning of a file name that goes on with "-" and the
// run's stamp: every run of characters other than the ASCII letters and digits, "_", "." and
// "-" becomes one "_", so that no path separator, drive letter or other character with a
// meaning in a path can reach the file name; an empty name gives "custom-font". "My Font 2"
// gives "My_Font_2". The result is ASCII, so each byte is one character, in UTF-8 and UTF-16.
//
// Two rules keep a name that Windows would take for something else, or refuse, out of it:
// - when the part before the first "." is a device name of Windows (CON, PRN, AUX, NUL, COM0
//   to COM9, LPT0 to LPT9, in any letter case), a "_" follows that part ("CON.old" gives
//   "CON_.old"), since Windows opens the device for such a name whatever comes after the dot;
// - the result has at most `max_length` characters (but at least one), cut at its end.
// A name that needs neither rule is only made safe.
std::string safe_font_file_name(const std::string& font_name, std::size_t max_length = std::string::npos);

// The longest safe name whose file, named safe name + `tail` ("-" + stamp + ".ttf"), fits in
// `folder` on every system: the file name within the longest name that both Windows and Linux
// take, and the whole path within the longest this platform's file calls take. Never less than
// one, so that a folder too deep for any name still gets a name and fails at the write, as any
// other file there would.
std::size_t font_file_name_room(const std::filesystem::path& folder, std::size_t tail_length);

}  // namespace vl_cep_engine
