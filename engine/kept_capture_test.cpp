#include "engine/kept_capture.h"

#include <gtest/gtest.h>

namespace vl_cep_engine {
namespace {

KeptCapture capture(const char* path, std::uint64_t taken) {
  KeptCapture c;
  c.path = path;
  c.taken = taken;
  return c;
}

TEST(KeptCaptureSlotTest, KeepsTheCaptureTakenLastWhateverOrderTheyArrive) {
  KeptCaptureSlot slot;
  EXPECT_EQ(slot.get(), nullptr);
  EXPECT_EQ(slot.next_taken(), 1u);
  EXPECT_EQ(slot.next_taken(), 2u);

  slot.keep(capture("second.png", 2));
  auto kept = slot.get();
  slot.keep(capture("first.png", 1));
  EXPECT_EQ(slot.get()->path, "second.png");
  slot.keep(capture("third.png", 3));
  EXPECT_EQ(slot.get()->path, "third.png");
  // A reader keeps the record it was given, whole.
  EXPECT_EQ(kept->path, "second.png");
}

}  // namespace
}  // namespace vl_cep_engine
