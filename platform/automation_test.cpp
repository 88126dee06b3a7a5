#include "platform/automation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <thread>

namespace {

using vl_platform::automation::AutomationError;
using vl_platform::automation::ConversionError;
using vl_platform::automation::List;
using vl_platform::automation::Object;
using vl_platform::automation::ObjectImpl;
using vl_platform::automation::Value;

// Preparing a thread twice, or preparing several threads, is harmless: the worker may be the
// only caller in the engine, but tests start workers of their own.
TEST(AutomationThreadInit, CanBeCalledOnSeveralThreads) {
  vl_platform::automation::thread_init();
  bool other_prepared = false;
  std::thread other([&] {
    vl_platform::automation::thread_init();
    other_prepared = vl_platform::automation::thread_prepared();
  });
  other.join();
  vl_platform::automation::thread_init();
  EXPECT_TRUE(other_prepared);
  EXPECT_TRUE(vl_platform::automation::thread_prepared());
}

TEST(AutomationThreadInit, AFreshThreadIsNotPrepared) {
  bool prepared = true;
  std::thread other([&] { prepared = vl_platform::automation::thread_prepared(); });
  other.join();
  EXPECT_FALSE(prepared);
}

struct DoubleCase {
  Value value;
  std::optional<double> expected;  // absent: ConversionError
};

TEST(AutomationValue, ToDoubleAcceptsNumbersAndNumericTexts) {
  const DoubleCase cases[] = {
      {Value(3), 3.0},
      {Value(2.5), 2.5},
      {Value(true), 1.0},
      {Value("12.5"), 12.5},
      {Value("  -7 "), -7.0},
      {Value("+1e3"), 1000.0},
      {Value("1e999"), std::numeric_limits<double>::infinity()},
      {Value("abc"), std::nullopt},
      {Value("12.5pt"), std::nullopt},
      {Value(""), std::nullopt},
      {Value("--1"), std::nullopt},
      {Value(), std::nullopt},
      {Value(List{Value(1)}), std::nullopt},
      {Value(Object()), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.describe());
    if (c.expected) {
      EXPECT_EQ(c.value.to_double(), *c.expected);
    } else {
      EXPECT_THROW(c.value.to_double(), ConversionError);
    }
  }
  EXPECT_TRUE(std::isnan(Value("nan").to_double()));
}

TEST(AutomationValue, ToIntTruncatesTowardZeroAndRefusesWhatIsNotWhole) {
  EXPECT_EQ(Value(7).to_int(), 7);
  EXPECT_EQ(Value(3.9).to_int(), 3);
  EXPECT_EQ(Value(-3.9).to_int(), -3);
  EXPECT_EQ(Value(false).to_int(), 0);
  EXPECT_EQ(Value(" 42 ").to_int(), 42);
  EXPECT_THROW(Value("3.5").to_int(), ConversionError);
  EXPECT_THROW(Value(std::nan("")).to_int(), ConversionError);
  EXPECT_THROW(Value(1e300).to_int(), ConversionError);
  EXPECT_THROW(Value().to_int(), ConversionError);
}

TEST(AutomationValue, ToTextWritesNumbersInShortestForm) {
  EXPECT_EQ(Value("28.0.1").to_text(), "28.0.1");
  EXPECT_EQ(Value(28).to_text(), "28");
  EXPECT_EQ(Value(28.0).to_text(), "28.0");
  EXPECT_EQ(Value(0.1).to_text(), "0.1");
  EXPECT_EQ(Value(true).to_text(), "true");
  EXPECT_EQ(Value().to_text(), "");
  EXPECT_THROW(Value(List{}).to_text(), ConversionError);
}

TEST(AutomationValue, ExactAccessRefusesOtherKinds) {
  Value list(List{Value(1), Value("two")});
  ASSERT_TRUE(list.is_list());
  EXPECT_EQ(list.as_list().size(), 2u);
  EXPECT_EQ(list.as_list()[1].as_text(), "two");
  EXPECT_THROW(list.as_text(), ConversionError);
  EXPECT_THROW(Value(1).as_real(), ConversionError);
  EXPECT_EQ(Value(std::size_t{5}).kind(), Value::Kind::integer);
}

TEST(AutomationValue, FalsyValuesAreThoseAScriptTreatsAsFalse) {
  for (const Value& v : {Value(), Value(false), Value(0), Value(0.0), Value(""), Value(List{})})
    EXPECT_TRUE(v.is_falsy()) << v.describe();
  for (const Value& v : {Value(true), Value(2), Value("x"), Value(List{Value()}), Value(Object())})
    EXPECT_FALSE(v.is_falsy()) << v.describe();
}

// A recording object: the seam hands member names and arguments to the backend untouched.
class Recorder : public ObjectImpl {
 public:
  std::string last;
  Value get(std::string_view member) override {
    last = "get " + std::string(member);
    return Value(1);
  }
  void put(std::string_view member, const Value& value) override {
    last = "put " + std::string(member) + "=" + value.to_text();
  }
  Value call(std::string_view member, const List& args) override {
    last = "call " + std::string(member) + "/" + std::to_string(args.size());
    return Value();
  }
};

TEST(AutomationObject, ForwardsMembersToItsBackend) {
  vl_platform::automation::thread_init();
  auto impl = std::make_shared<Recorder>();
  Object o(impl);
  EXPECT_EQ(o.get("Count").to_int(), 1);
  EXPECT_EQ(impl->last, "get Count");
  o.put("Name", Value("x"));
  EXPECT_EQ(impl->last, "put Name=x");
  o.call("Item", {Value(1), Value(2)});
  EXPECT_EQ(impl->last, "call Item/2");
}

TEST(AutomationObject, AnEmptyObjectRefusesWithAnAutomationError) {
  vl_platform::automation::thread_init();
  EXPECT_THROW(Object().get("Version"), AutomationError);
}

#ifndef NDEBUG
TEST(AutomationObjectDeathTest, UseOnAnotherThreadIsCaughtInDebugBuilds) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  vl_platform::automation::thread_init();
  Object o(std::make_shared<Recorder>());
  EXPECT_DEATH(
      {
        std::thread other([&] {
          vl_platform::automation::thread_init();
          o.get("Version");
        });
        other.join();
      },
      "thread that obtained it");
}
#endif

// An unknown ProgID fails with the platform's own description: COM's text on Windows, the
// simulator-less backend's elsewhere.
TEST(AutomationCreate, AnUnknownProgIdFailsWithADescription) {
  vl_platform::automation::thread_init();
  try {
    vl_platform::automation::create("Vellora.NoSuchClass.1");
    FAIL() << "create succeeded";
  } catch (const AutomationError& e) {
    EXPECT_NE(std::string(e.what()), "");
  }
}

}  // namespace
