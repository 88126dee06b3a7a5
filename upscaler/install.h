// Where the offline engine is installed, the tables of models, scales and formats with their
// defaults, the size limits, and the install check.
//
// The offline engine is an outside program, installed in a data folder named "upscaler" beside
// the engine's own executable, with its model files in a "models" folder inside it. Nothing here
// is produced by the engine's build; the check looks at the disk on every call, so installing or
// removing the offline engine while the engine runs is seen at once.
#pragma once

#include <array>
#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

namespace local_upscale {

// One offline model. `native_scale` is the model's own upscale factor, or 0 for the model that
// carries weights of its own for every factor.
struct Model {
  std::string_view name;   // handed to the offline engine as it is
  std::string_view label;  // shown by the panel
  std::string_view note;   // one line of advice shown by the panel
  int native_scale;
};

// The models in the order the panel offers them; the first is the default.
inline constexpr std::array<Model, 3> MODELS = {{
    {"realesrgan-x4plus-anime", "Artwork / Logos",
     "Holds hard edges and flat colour. Best for jersey prints, logos and text.", 4},
    {"realesrgan-x4plus", "Photo",
     "Rebuilds photographic detail. Use on mockups and photos, not on line art.", 4},
    {"realesr-animevideov3", "Fast",
     "Quickest pass, and the only model with real x2 and x3 weights. Softer result.", 0},
}};

// Accepted upscale factors and output formats (lower case), in the order the panel offers them.
inline constexpr std::array<int, 3> SCALES = {2, 3, 4};
inline constexpr std::array<std::string_view, 3> FORMATS = {"png", "jpg", "webp"};

inline constexpr std::string_view DEFAULT_MODEL = "realesrgan-x4plus-anime";
inline constexpr int DEFAULT_SCALE = 4;
inline constexpr std::string_view DEFAULT_FORMAT = "png";

// Longest output edge in pixels, checked only for outputs meant to be opened in Photoshop.
inline constexpr int MAX_EDGE_PX = 30000;
// Largest output in megapixels that the offline engine is trusted to allocate; half of it is
// the size above which the smallest tile is proposed.
inline constexpr int SAFE_OUTPUT_MP = 268;
// Output megapixels above which tiling is proposed.
inline constexpr int TILE_THRESHOLD_MP = 64;

// How long a run of the offline engine may go with neither a line on its standard error nor any
// use of the processor before it counts as stuck and is killed. Silence alone is no sign of a
// hang: the engine says nothing while it encodes a large output after its last percentage, nor
// during one large tile on a slow device, and either can take longer than this; but then it
// computes. A hung engine is silent and idle, and a worker blocked by it for ever would block
// every later job of the user.
inline constexpr std::chrono::milliseconds STALL_LIMIT = std::chrono::minutes(5);
// How long the GPU probe may run in all before it is killed and counts as failed.
inline constexpr std::chrono::milliseconds PROBE_LIMIT = std::chrono::seconds(40);

// The file name of the offline engine's executable on this platform.
#ifdef _WIN32
inline constexpr std::string_view EXE_NAME = "realesrgan-ncnn-vulkan.exe";
#else
inline constexpr std::string_view EXE_NAME = "realesrgan-ncnn-vulkan";
#endif

// The folder that holds the running program file, with links resolved.
std::filesystem::path _base_dir();

// Set once when the program loads and never changed, also not when the program is moved while
// it runs. Read them only once main() has started.
extern const std::filesystem::path BASE;
extern const std::filesystem::path UPSCALER_DIR;  // the data folder, also the working folder
extern const std::filesystem::path EXE;           // the offline engine's executable
extern const std::filesystem::path MODELS_DIR;    // its model files (*.bin)

// One installation of the offline engine and the limits its runs are held to. The engine uses
// installed(); tests make their own, in a folder of their own and with short limits.
struct Installation {
  std::filesystem::path upscaler_dir;
  std::filesystem::path exe;
  std::filesystem::path models_dir;
  std::chrono::milliseconds stall_limit = STALL_LIMIT;
  std::chrono::milliseconds probe_limit = PROBE_LIMIT;

  // The layout of an installation inside the data folder `upscaler_dir`.
  static Installation in(const std::filesystem::path& upscaler_dir);
};

// UPSCALER_DIR, EXE and MODELS_DIR with the real limits.
const Installation& installed();

// True when the executable is an existing file, the models folder an existing folder, and that
// folder holds at least one entry whose name ends in ".bin" in any letter case. Never throws.
bool is_available(const Installation& at = installed());

// "" when is_available() would answer true; otherwise one sentence for the user naming the full
// path of what is missing, in the platform's own form. The executable is checked first.
std::string missing_reason(const Installation& at = installed());

// The first row of MODELS whose name is exactly `name`; the first row when none is.
const Model& model_by_name(std::string_view name);

// The factor a run really uses for `scale`: truncated toward zero, and DEFAULT_SCALE when that is
// not one of SCALES (or `scale` is not a finite number).
int normalize_scale(double scale);

// The format a run really writes for `fmt`: lower-cased, and DEFAULT_FORMAT when that is empty or
// not one of FORMATS.
std::string normalize_format(std::string_view fmt);

// A path as UTF-8 text in the platform's own form (backslashes on Windows).
std::string display_path(const std::filesystem::path& path);

}  // namespace local_upscale
