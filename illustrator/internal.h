// Helpers shared by the bridge's units; not part of its interface.
#pragma once

#include <cassert>
#include <cstdint>
#include <filesystem>
#include <string>

#include "platform/automation.h"

// Every function that talks to Illustrator runs on the thread prepared for automation (the
// engine's worker), because Illustrator's objects belong to the thread that obtained them.
#define VL_ASSERT_AUTOMATION_THREAD()                                   \
  assert(::vl_platform::automation::thread_prepared() &&                \
         "the Illustrator bridge runs only on the engine's worker thread")

namespace illustrator_com::internal {

namespace automation = vl_platform::automation;

// The path handed to Illustrator: absolute, because Illustrator is another process with a
// working folder of its own.
std::string path_for_illustrator(const std::filesystem::path& p);

// The number of items in a selection value: a list's length, a collection's Count, 0 for
// null. ConversionError for anything else.
std::int64_t count_items(const automation::Value& selection);

// The items of a selection value as a list (a collection is read through Count and Item).
automation::List items_of(const automation::Value& selection);

// The document's active artboard: Artboards.Item(GetActiveArtboardIndex() + 1), since the
// index counts from 0 and Item from 1.
automation::Object active_artboard(const automation::Object& doc);

// Documents.Count of the application, converted to an integer.
std::int64_t document_count(const automation::Object& app);

}  // namespace illustrator_com::internal
