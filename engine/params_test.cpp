#include "engine/params.h"

#include <functional>
#include <stdexcept>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/api.h"
#include "engine/errors.h"
#include "engine/offline_job.h"
#include "engine/run_request.h"
#include "tests/support/temp_folder.h"
#include "upscaler/install.h"

namespace vl_cep_engine {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(IsSet, FalsyValuesAreNotSetAndEverythingElseIs) {
  for (const char* unset : {"null", "false", "0", "0.0", "-0.0", "\"\"", "[]", "{}"}) {
    EXPECT_FALSE(is_set(Value::parse(unset))) << unset;
  }
  for (const char* set : {"true", "1", "-1", "0.5", "\"0\"", "\" \"", "\"false\"", "[0]",
                          "{\"a\": null}"}) {
    EXPECT_TRUE(is_set(Value::parse(set))) << set;
  }
}

TEST(IsSet, KeyOfAnObject) {
  const Value p = Value::parse(R"({"a": 0, "b": "x", "c": null})");
  EXPECT_FALSE(is_set(p, "a"));
  EXPECT_TRUE(is_set(p, "b"));
  EXPECT_FALSE(is_set(p, "c"));
  EXPECT_FALSE(is_set(p, "missing"));
  EXPECT_FALSE(is_set(Value::array({"b"}), "b"));
}

TEST(ParamsObject, UnsetValuesGiveAnEmptyObjectAndOtherNonObjectsFail) {
  EXPECT_EQ(params_object(Value::parse(R"({"ppi": 72})")), Value::parse(R"({"ppi": 72})"));
  for (const char* unset : {"null", "false", "0", "\"\"", "[]", "{}"}) {
    EXPECT_EQ(params_object(Value::parse(unset)), Value::object()) << unset;
  }
  for (const char* bad : {"[1]", "\"ppi\"", "5", "true"}) {
    EXPECT_THROW(params_object(Value::parse(bad)), std::invalid_argument) << bad;
  }
}

TEST(AsText, NumbersBecomeTheirDecimalText) {
  EXPECT_EQ(as_text(Value("vellora-1")), "vellora-1");
  EXPECT_EQ(as_text(Value(5)), "5");
  EXPECT_EQ(as_text(Value(-7)), "-7");
  EXPECT_EQ(as_text(Value(2.5)), "2.5");
  EXPECT_EQ(as_text(Value(nullptr)), "");
  EXPECT_EQ(as_text(Value::parse(R"(["a", 1])")), R"(["a",1])");
  EXPECT_EQ(as_text(Value("caf\u00e9 \u2014")), "caf\u00e9 \u2014");
}

TEST(ToInt, ConvertsNumbersAndWholeDecimalTexts) {
  const struct {
    const char* value;
    std::int64_t expected;
  } cases[] = {
      {"450", 450},
      {"299.9", 299},
      {"-299.9", -299},
      {"\"450\"", 450},
      {"\"  -12\\t\\n\"", -12},
      {"\"+7\"", 7},
      {"\"007\"", 7},
      {"9223372036854775807", INT64_MAX},
      {"\"-9223372036854775808\"", INT64_MIN},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_int(Value::parse(c.value), "ppi"), c.expected) << c.value;
    EXPECT_EQ(to_int(Value::parse(c.value), "ppi", Booleans::counted), c.expected) << c.value;
  }
}

TEST(ToInt, CountsTrueAndFalseOnlyWhenAskedTo) {
  EXPECT_EQ(to_int(Value(true), "scale", Booleans::counted), 1);
  EXPECT_EQ(to_int(Value(false), "scale", Booleans::counted), 0);
  for (bool b : {true, false}) {
    try {
      to_int(Value(b), "scale");
      ADD_FAILURE() << b << " was converted";
    } catch (const RequestRefused& e) {
      EXPECT_EQ(std::string(e.what()), std::string("The value of scale must be a whole number, not ") +
                                           (b ? "true" : "false") + ".");
    }
  }
}

TEST(ToInt, RefusesWhatIsNotAWholeNumberNamingTheParameter) {
  for (const char* bad : {"\"abc\"", "\"4.5\"", "\"1e3\"", "\"\"", "\" \"", "\"-\"", "\"1 2\"",
                          "\"1_000\"", "\"0x10\"", "null", "[300]", "{\"ppi\": 300}", "true", "false"}) {
    try {
      to_int(Value::parse(bad), "ppi");
      ADD_FAILURE() << bad << " was converted";
    } catch (const RequestRefused& e) {
      EXPECT_THAT(e.what(), StartsWith("The value of ppi must be a whole number")) << bad;
    }
  }
}

TEST(ToInt, RefusesWholeNumbersBeyondSixtyFourBits) {
  for (const char* bad : {"\"9223372036854775808\"", "\"-9223372036854775809\"",
                          "18446744073709551615", "1e300", "-1e300"}) {
    try {
      to_int(Value::parse(bad), "scale");
      ADD_FAILURE() << bad << " was converted";
    } catch (const RequestRefused& e) {
      EXPECT_THAT(e.what(), StartsWith("The value of scale is out of range")) << bad;
    }
  }
}

TEST(ToInt, QuotesOnlyTheStartOfALongTextAndNeverSplitsACharacter) {
  const std::string long_text = std::string(39, 'x') + "\u00e9\u00e9" + std::string(10000, 'y');
  try {
    to_int(Value(long_text), "tile");
    FAIL();
  } catch (const RequestRefused& e) {
    const std::string message = e.what();
    EXPECT_THAT(message, HasSubstr("\"" + std::string(39, 'x') + "\u00e9\u2026\""));
    EXPECT_LT(message.size(), 120u);
  }
}

TEST(IntParam, TakesTheFallbackWhenNotSet) {
  const Value p = Value::parse(R"({"zero": 0, "none": null, "empty": "", "three": "3"})");
  EXPECT_EQ(int_param(p, "zero", 2), 2);
  EXPECT_EQ(int_param(p, "none", 2), 2);
  EXPECT_EQ(int_param(p, "empty", 2), 2);
  EXPECT_EQ(int_param(p, "absent", 2), 2);
  EXPECT_EQ(int_param(p, "three", 2), 3);
  EXPECT_THROW(int_param(Value::parse(R"({"scale": "big"})"), "scale", 2), RequestRefused);
}

TEST(PpiParam, DefaultsThenClampsIntoTheCaptureRange) {
  const struct {
    const char* params;
    int expected;
  } cases[] = {
      {"{}", 300},
      {R"({"ppi": null})", 300},
      {R"({"ppi": 0})", 300},
      {R"({"ppi": false})", 300},
      {R"({"ppi": ""})", 300},
      {R"({"ppi": 20})", 36},
      {R"({"ppi": 5000})", 1200},
      {R"({"ppi": 299.9})", 299},
      {R"({"ppi": "450"})", 450},
      {R"({"ppi": -72})", 36},
      {R"({"ppi": "0"})", 36},
      {R"({"ppi": 36})", 36},
      {R"({"ppi": 1200})", 1200},
      {R"({"ppi": "99999999999999999999999"})", 1200},
      {R"({"ppi": -1e300})", 36},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ppi_param(Value::parse(c.params), 300), c.expected) << c.params;
  }
  EXPECT_EQ(ppi_param(Value::object(), 72), 72);
  EXPECT_THROW(ppi_param(Value::parse(R"({"ppi": "high"})"), 300), RequestRefused);
  // true is refused, except where it counts as 1, which clamps to the lowest resolution.
  EXPECT_THROW(ppi_param(Value::parse(R"({"ppi": true})"), 300), RequestRefused);
  EXPECT_EQ(ppi_param(Value::parse(R"({"ppi": true})"), 300, Booleans::counted), 36);
  EXPECT_EQ(ppi_param(Value::parse(R"({"ppi": false})"), 300, Booleans::counted), 300);
}

TEST(SwitchDefaultOn, OnOnlyWhileTheKeyIsAbsent) {
  EXPECT_TRUE(switch_default_on(Value::object(), "reveal"));
  EXPECT_TRUE(switch_default_on(Value::parse(R"({"reveal": true})"), "reveal"));
  EXPECT_TRUE(switch_default_on(Value::parse(R"({"reveal": "yes"})"), "reveal"));
  EXPECT_FALSE(switch_default_on(Value::parse(R"({"reveal": null})"), "reveal"));
  EXPECT_FALSE(switch_default_on(Value::parse(R"({"reveal": false})"), "reveal"));
  EXPECT_FALSE(switch_default_on(Value::parse(R"({"reveal": 0})"), "reveal"));
}

// Each operation applies its own rule to true: only the offline upscale counts it as 1; every
// other integer parameter refuses it as a value that cannot be converted, before anything is
// queued.
TEST(BooleanParameters, OnlyTheOfflineOptionsCountTrueAsOne) {
  vl_test::TempFolder dir;
  EngineFiles files = state_files_under(dir.path());
  files.result_dir = dir / "results";
  Api api(files);
  api.client().set_token(std::string("session"));

  struct Refused {
    const char* operation;
    std::function<Value()> call;
    const char* name;
  };
  const Refused refused[] = {
      {"run bgremove ppi", [] { return Value(resolve_run("bgremove", Value{{"ppi", true}}).ppi); }, "ppi"},
      {"run menu hifi-v3 scale",
       [] { return *resolve_run("menu", Value{{"key", "hifi-v3"}, {"scale", true}}).action.options; }, "scale"},
      {"annotate_capture ppi", [&api] { return api.annotate_capture(Value{{"ppi", true}}); }, "ppi"},
      {"font_generate ppi", [&api] { return api.font_generate(Value{{"ppi", true}}); }, "ppi"},
  };
  for (const Refused& c : refused) {
    try {
      Value got = c.call();
      ADD_FAILURE() << c.operation << " took true as " << got.dump();
    } catch (const RequestRefused& e) {
      EXPECT_EQ(std::string(e.what()), "The value of " + std::string(c.name) + " must be a whole number, not true.")
          << c.operation;
    }
  }
  EXPECT_EQ(api._busy_label(), "");

  // The offline options: true is 1 and false is not set.
  const OfflineOptions counted = offline_options(Value{{"scale", true}, {"tile", true}});
  EXPECT_EQ(counted.tile, 1);
  EXPECT_EQ(counted.scale, local_upscale::normalize_scale(1.0));
  EXPECT_EQ(offline_options(Value{{"tile", false}}).tile, 0);
}

}  // namespace
}  // namespace vl_cep_engine
