// The Illustrator bridge's foundation: its constants, the cached connection to Illustrator and
// the status query that feeds the panel's status line.
//
// Threads: every function here talks to Illustrator and runs only on the thread prepared by
// vl_platform::automation::thread_init() (the engine's worker); debug builds assert it. The
// cached application object belongs to that thread and is kept per thread, so in the engine,
// which has one worker, there is one per process.
//
// Errors: IllustratorError carries a sentence for the user about a situation the user can fix;
// it replaces a lower failure only where listed, with that failure nested as its cause (for
// logs only). Every other failure (an AutomationError from Illustrator, a ConversionError from
// an answer of the wrong kind) passes out unchanged.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "illustrator/error.h"
#include "platform/automation.h"

namespace illustrator_com {

// Illustrator's option for closing a document without saving its changes (the self-test).
inline constexpr int AI_DO_NOT_SAVE_CHANGES = 2;
// Default pixel budget of a capture: width in pixels times height in pixels.
inline constexpr std::int64_t MAX_INPUT_PIXELS = 16000000;
// Default size budget of a capture file: 20 MiB.
inline constexpr std::int64_t MAX_INPUT_BYTES = 20 * 1024 * 1024;
// The lowest resolution, in pixels per inch, that a budget reduction may choose.
inline constexpr int MIN_CAPTURE_PPI = 36;

inline constexpr const char* CONNECT_FAILED_MESSAGE =
    "Could not connect to Illustrator. Make sure Adobe Illustrator is installed, and try opening it once by hand first.";
inline constexpr const char* NO_DOCUMENT_MESSAGE = "No document is open in Illustrator.";

// What illustrator_com::status() answers; keys of to_json in this order.
struct IllustratorStatus {
  bool connected = true;
  std::string version;
  std::int64_t documents = 0;
  std::optional<std::string> activeDocument;  // null when no document is open
  std::int64_t selection = 0;                 // 0 also when the selection cannot be read or counted
};
nlohmann::ordered_json to_json(const IllustratorStatus& status);

// The Illustrator application object. A cached object is reused after a successful read of its
// Version; when that read fails the cache is dropped and a new connection is made in the same
// call (COM attaches to the running Illustrator or starts it). IllustratorError with
// CONNECT_FAILED_MESSAGE when no connection can be made; the cache then stays empty, so the
// next call tries again. No retry and no time-out of its own: a call that hangs in Illustrator
// holds the thread until Illustrator answers.
vl_platform::automation::Object get_app();

// Connects and reports the version, the number of open documents, the active document's name
// and the number of selected items. Fails only as listed above: get_app's IllustratorError, or
// any failure while reading Documents.Count, Version, ActiveDocument or its Name; the
// selection count alone falls back to 0.
IllustratorStatus status();

// The selection of `doc`: a list with at least one page item, in Illustrator's order.
// IllustratorError "Could not read the selection." when reading fails, and "Nothing is
// selected in Illustrator. Select the artwork you want to send, then try again." when it is
// absent or empty.
vl_platform::automation::List _selection(const vl_platform::automation::Object& doc);

}  // namespace illustrator_com
