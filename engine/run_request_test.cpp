#include "engine/run_request.h"

#include <ostream>
#include <stdexcept>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/actions.h"
#include "engine/errors.h"

namespace vl_cep_engine {

// Shown by GoogleTest when two ActionSpec values differ.
void PrintTo(const ActionSpec& s, std::ostream* os) {
  Value j{{"id", s.id}, {"label", s.label}, {"operation_type", s.operation_type},
         {"tool_id", s.tool_id}, {"prompt", s.prompt.substr(0, 30)}};
  if (s.provider) j["provider"] = *s.provider;
  if (s.model) j["model"] = *s.model;
  if (s.options) j["options"] = *s.options;
  if (s.result) j["result"] = *s.result;
  if (s.auto_quote) j["auto_quote"] = true;
  if (s.source) j["source"] = *s.source;
  if (s.description) j["description"] = *s.description;
  *os << j.dump();
}

namespace {

using ::testing::ElementsAre;
using ::testing::StartsWith;

const Value& row_with(const Value& rows, const char* name, const std::string& value) {
  for (const Value& row : rows) {
    if (row.at(name) == value) return row;
  }
  throw std::out_of_range("no row with " + value);
}

ActionSpec tool(const char* kind, const char* params) {
  return resolve_tool(Value(kind), Value::parse(params));
}

std::string refusal(const Value& kind, const Value& params) {
  try {
    resolve_run(kind, params);
  } catch (const RequestRefused& e) {
    return e.what();
  }
  return "(not refused)";
}

// The ActionSpec of a named action, as its catalogue row gives it.
ActionSpec from_row(const std::string& id) {
  const Value& row = row_with(actions::ACTIONS(), "id", id);
  return {.id = row["id"],
          .label = row["label"],
          .operation_type = row["operation_type"],
          .tool_id = row["tool_id"],
          .prompt = row["prompt"],
          .source = row["source"].get<std::string>(),
          .description = row["description"].get<std::string>()};
}

TEST(ResolveTool, NamedActionCopiesItsRowAndPassesThePanelsChoiceOn) {
  ActionSpec expected = from_row("vellora-sleeves");
  expected.provider = "freepik";
  expected.model = "tessik-server-2";
  EXPECT_EQ(tool("action", R"({"id": "vellora-sleeves", "provider": "freepik",
                               "server": "tessik-server-2"})"),
            expected);
  // `expected` took its tool_id from the catalogue itself, so this literal is what notices a
  // changed row.
  EXPECT_EQ(expected.tool_id, "vellora-modal-ssleeves");

  // Provider and server pass as sent, as text, and empty when not set.
  ActionSpec plain = from_row("vellora-1");
  plain.provider = "";
  plain.model = "";
  EXPECT_EQ(tool("action", R"({"id": "vellora-1"})"), plain);
  // false and 0 count as not set and give "", not "false" or "0", while the 5 below becomes "5".
  // The provider "nobody" passes too: the name is not checked against a list here.
  EXPECT_EQ(tool("action", R"({"id": "vellora-1", "provider": false, "server": 0})"), plain);
  plain.provider = "nobody";
  plain.model = "5";
  EXPECT_EQ(tool("action", R"({"id": "vellora-1", "provider": "nobody", "server": 5})"), plain);
}

TEST(ResolveTool, ConvertToLayersTakesTheTierAndNoProvider) {
  // The tier replaces both tool id and label. Provider and model stay unset in the expected value,
  // not empty, so the "fal" and "server-9" sent along must be dropped altogether.
  ActionSpec expected = from_row("convert-to-layers");
  expected.tool_id = "ai-designer-layers-2k";
  expected.label = "Convert to Layers 2K";
  EXPECT_EQ(tool("action", R"({"id": "convert-to-layers", "tier": "ai-designer-layers-2k",
                               "provider": "fal", "server": "server-9"})"),
            expected);

  const ActionSpec fallback = from_row("convert-to-layers");
  EXPECT_EQ(fallback.tool_id, "ai-designer-layers");
  EXPECT_EQ(fallback.label, "Convert to Layers");
  // A tier that is missing, unknown, in other letter case or not text falls back to the catalogue
  // row without a refusal. An unknown "exclude" of the remove kind, by contrast, is refused.
  for (const char* params :
       {R"({"id": "convert-to-layers"})", R"({"id": "convert-to-layers", "tier": "nope"})",
        R"({"id": "convert-to-layers", "tier": "AI-DESIGNER-LAYERS-2K"})",
        R"({"id": "convert-to-layers", "tier": 2, "provider": "fal"})"}) {
    EXPECT_EQ(tool("action", params), fallback) << params;
  }
}

TEST(ResolveTool, RemoveSendsTheExclusionOnlyWhenOneIsChosen) {
  const ActionSpec plain{.id = "choose-what-to-remove",
                         .label = "Choose what to remove",
                         .operation_type = "layout",
                         .tool_id = "main-vellora-2",
                         .prompt = "",
                         .provider = "fal",
                         .model = "server-2"};
  for (const char* params : {R"({"provider": "fal", "server": "server-2"})",
                             R"({"provider": "fal", "server": "server-2", "exclude": ""})",
                             R"({"provider": "fal", "server": "server-2", "exclude": null})",
                             R"({"provider": "fal", "server": "server-2", "exclude": "all"})"}) {
    EXPECT_EQ(tool("remove", params), plain) << params;
  }
  ActionSpec excluding = plain;
  excluding.options = Value{{"vlExclude", "no-logo"}};
  EXPECT_EQ(tool("remove", R"({"provider": "fal", "server": "server-2", "exclude": "no-logo"})"),
            excluding);
  for (const Value& option : REMOVE_OPTIONS()) {
    if (option["id"] == "all") continue;
    const Value params{{"exclude", option["id"]}};
    EXPECT_EQ(resolve_tool("remove", params).options, Value({{"vlExclude", option["id"]}}));
  }
}

TEST(ResolveTool, CustomSendsTheInstructionTrimmedOfSurroundingWhiteSpace) {
  const ActionSpec expected{.id = "custom-prompt",
                            .label = "My prompt",
                            .operation_type = "layout",
                            .tool_id = "plugin-custom-prompt",
                            .prompt = "Make the  sky\nblue",
                            .provider = "brimholt",
                            .model = "brimholt-server-1"};
  // In this raw literal \t, \r and \n are JSON escapes that the parser decodes. Only the ends are
  // trimmed: the double space and the line break inside the instruction must survive.
  EXPECT_EQ(tool("custom", R"({"prompt": " \t\r\n Make the  sky\nblue \n",
                               "provider": "brimholt", "server": "brimholt-server-1"})"),
            expected);
  // A no-break space or an ideographic space typed around the instruction is white space too;
  // other characters at the ends, an em dash among them, are kept.
  EXPECT_EQ(tool("custom", "{\"prompt\": \"\u00a0\u3000Make it red\u2028\"}").prompt,
            "Make it red");
  // In UTF-8 the em dash is E2 80 94 and the line separator trimmed above is E2 80 A8. They share
  // two bytes, so trimming has to compare whole characters; a trim by single bytes would damage
  // this text.
  EXPECT_EQ(tool("custom", "{\"prompt\": \"\u2014 red \u00e9\"}").prompt, "\u2014 red \u00e9");
  EXPECT_EQ(tool("custom", R"({"prompt": 42})").prompt, "42");
}

TEST(ResolveTool, BackgroundRemovalIgnoresThePanelsChoice) {
  // The model is set but empty, unlike the layers action, whose model is absent. Both calls must
  // give this same value, whatever the panel sends.
  const ActionSpec expected{.id = "bg-remover",
                            .label = "Background Remover",
                            .operation_type = "remove-background",
                            .tool_id = "quick-remove-bg",
                            .prompt = "",
                            .provider = "fal",
                            .model = ""};
  EXPECT_EQ(tool("bgremove", "{}"), expected);
  EXPECT_EQ(tool("bgremove", R"({"provider": "freepik", "server": "tessik-server-1"})"),
            expected);
}

TEST(ResolveTool, MenuEntriesTakeTheirOwnProviderOrThePanels) {
  const Value& hdr = row_with(actions::UPSCALE_MENU(), "key", "hdr-high");
  const ActionSpec hdr_expected{.id = "upscale-hdr-high",
                                .label = "HDR High",
                                .operation_type = "hdr-enhance",
                                .tool_id = "result-hdr-high-download-menu",
                                .prompt = hdr["prompt"],
                                .provider = "freepik",
                                .model = "nano-banana-pro-4k",
                                .options = Value{{"hdrLevel", "high"}},
                                .result = "image"};
  EXPECT_EQ(tool("menu", R"({"key": "hdr-high", "provider": "fal", "server": "server-2"})"),
            hdr_expected);

  const ActionSpec vectorize =
      tool("menu", R"({"key": "auto-vectorize", "provider": "fal", "server": "server-9"})");
  EXPECT_EQ(vectorize.id, "upscale-auto-vectorize");
  EXPECT_EQ(vectorize.provider, "fal");
  EXPECT_EQ(vectorize.model, "server-9");
  EXPECT_EQ(vectorize.result, "svg");
  EXPECT_EQ(vectorize.options, Value::object());
  EXPECT_FALSE(vectorize.auto_quote);

  const ActionSpec crisp = tool(
      "menu", R"({"key": "crisp-upscale", "provider": "freepik", "server": "tessik-server-3"})");
  EXPECT_EQ(crisp.provider, "fal");
  EXPECT_EQ(crisp.model, "");
  EXPECT_EQ(crisp.result, "image");
}

TEST(ResolveTool, PricedEntryCarriesTheAskedScaleAndLeavesTheCatalogueAlone) {
  const struct {
    const char* params;
    std::int64_t scale;
  } cases[] = {
      {R"({"key": "hifi-v3"})", 2},
      {R"({"key": "hifi-v3", "scale": 0})", 2},
      {R"({"key": "hifi-v3", "scale": null})", 2},
      {R"({"key": "hifi-v3", "scale": 3})", 3},
      {R"({"key": "hifi-v3", "scale": "4"})", 4},
      {R"({"key": "hifi-v3", "scale": 4.9})", 4},
  };
  for (const auto& c : cases) {
    const ActionSpec action = tool("menu", c.params);
    EXPECT_EQ(action.options, Value({{"topazScaleFactor", c.scale}})) << c.params;
    EXPECT_TRUE(action.auto_quote);
    EXPECT_EQ(action.provider, "fal");
    EXPECT_EQ(action.model, "");
  }
  EXPECT_EQ(row_with(actions::UPSCALE_MENU(), "key", "hifi-v3")["options"], Value::object());
}

TEST(ResolveRun, RefusesWithTheUsersSentence) {
  const struct {
    Value kind;
    const char* params;
    const char* message;
  } cases[] = {
      {"Action", R"({"id": "vellora-1"})", "Unknown run kind: Action"},
      {"", "{}", "Unknown run kind: "},
      {5, "{}", "Unknown run kind: 5"},
      {nullptr, "{}", "Unknown run kind: "},
      // The kind is resolved before the resolution is read.
      {"upscale", R"({"ppi": "high"})", "Unknown run kind: upscale"},
      {"action", R"({"id": "vellora-3"})", "Unknown action: vellora-3"},
      {"action", R"({"id": "Vellora-1"})", "Unknown action: Vellora-1"},
      {"action", R"({"id": 1})", "Unknown action: 1"},
      {"action", "{}", "Unknown action: "},
      {"remove", R"({"exclude": "No-Logo"})", "Unknown removal option."},
      {"remove", R"({"exclude": "none"})", "Unknown removal option."},
      {"remove", R"({"exclude": 3})", "Unknown removal option."},
      {"custom", "{}", "Type an instruction first."},
      {"custom", R"({"prompt": " \n\t "})", "Type an instruction first."},
      {"custom", "{\"prompt\": \"\u00a0\u2003\"}", "Type an instruction first."},
      {"menu", R"({"key": "upscale-8k"})", "Unknown upscale entry: upscale-8k"},
      {"menu", R"({"key": "upscale-hifi-v3"})", "Unknown upscale entry: upscale-hifi-v3"},
      {"menu", "{}", "Unknown upscale entry: "},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(refusal(c.kind, Value::parse(c.params)), c.message) << c.kind << " " << c.params;
  }
  EXPECT_THAT(refusal("menu", Value::parse(R"({"key": "hifi-v3", "scale": "x2"})")),
              StartsWith("The value of scale must be a whole number"));
  EXPECT_THAT(refusal("action", Value::parse(R"({"id": "vellora-1", "ppi": "300dpi"})")),
              StartsWith("The value of ppi must be a whole number"));
  // A scale is read only for an entry priced by output size.
  EXPECT_NO_THROW(resolve_run("menu", Value::parse(R"({"key": "upscale-4k", "scale": "x2"})")));
}

TEST(ResolveRun, ReadsTheCaptureValuesAfterTheAction) {
  const struct {
    const char* params;
    int ppi;
    bool reveal;
    bool whole;
  } cases[] = {
      {R"({"id": "vellora-2"})", 300, true, false},
      {R"({"id": "vellora-2", "ppi": 0, "reveal": true, "whole": true})", 300, true, true},
      {R"({"id": "vellora-2", "ppi": 20, "reveal": null})", 36, false, false},
      {R"({"id": "vellora-2", "ppi": 5000, "reveal": false, "whole": 0})", 1200, false, false},
      {R"({"id": "vellora-2", "ppi": 299.9, "whole": "yes"})", 299, true, true},
      {R"({"id": "vellora-2", "ppi": "450"})", 450, true, false},
      {R"({"id": "vellora-2", "ppi": -300})", 36, true, false},
  };
  for (const auto& c : cases) {
    const RunRequest r = resolve_run("action", Value::parse(c.params));
    EXPECT_EQ(r.action, resolve_tool("action", Value::parse(c.params))) << c.params;
    EXPECT_EQ(r.ppi, c.ppi) << c.params;
    EXPECT_EQ(r.reveal, c.reveal) << c.params;
    EXPECT_EQ(r.whole, c.whole) << c.params;
  }
}

TEST(ResolveRun, ParamsThatAreNotAnObject) {
  // Not set: an empty object, so only a kind without parameters resolves.
  for (const char* unset : {"null", "false", "0", "\"\"", "[]"}) {
    const RunRequest r = resolve_run("bgremove", Value::parse(unset));
    EXPECT_EQ(r.ppi, 300);
    EXPECT_TRUE(r.reveal);
    EXPECT_EQ(refusal("custom", Value::parse(unset)), "Type an instruction first.");
  }
  // Set but not an object: a fault of the caller, whatever the kind.
  for (const char* bad : {"[1]", "\"vellora-1\"", "3"}) {
    EXPECT_THROW(resolve_run("action", Value::parse(bad)), std::invalid_argument) << bad;
    EXPECT_THROW(resolve_run("nonsense", Value::parse(bad)), std::invalid_argument) << bad;
  }
}

TEST(RemoveOptions, ListsTheChoicesInOrder) {
  std::vector<std::string> ids;
  for (const Value& option : REMOVE_OPTIONS()) {
    ids.push_back(option["id"]);
    EXPECT_EQ(option.size(), 3u);
    EXPECT_TRUE(option["label"].is_string() && option["sub"].is_string());
  }
  EXPECT_THAT(ids, ElementsAre("all", "no-number-logo-text", "no-text-logo", "no-logo",
                               "no-text-number"));
  EXPECT_EQ(REMOVE_OPTIONS()[0]["label"], "Everything (plain Vellora 2)");
  EXPECT_EQ(REMOVE_OPTIONS()[0]["sub"], "No exclusion");
  EXPECT_EQ(REMOVE_OPTIONS()[3].dump(),
            R"({"id":"no-logo","label":"Logos only","sub":"Keep text and numbers"})");
}

// The fixed entries name catalogue values; a catalogue produced again must keep them.
TEST(FixedEntries, AgreeWithTheCatalogue) {
  EXPECT_EQ(resolve_tool("remove", Value::object()).tool_id,
            row_with(actions::ACTIONS(), "id", "vellora-2")["tool_id"]);
  EXPECT_NO_THROW(row_with(actions::PROVIDERS(), "id", *resolve_tool("bgremove", {}).provider));
  EXPECT_NO_THROW(row_with(actions::ACTIONS(), "id", "convert-to-layers"));
}

}  // namespace
}  // namespace vl_cep_engine
