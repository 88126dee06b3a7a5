#include "engine/actions.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/marked_modes.h"
#include "engine/params.h"
#include "illustrator/connection.h"
#include "service/client.h"

namespace actions {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

std::vector<std::string> column(const Value& rows, const char* name) {
  std::vector<std::string> values;
  for (const Value& row : rows) values.push_back(row.at(name).get<std::string>());
  return values;
}

std::vector<std::string> keys(const Value& row) {
  std::vector<std::string> names;
  for (const auto& item : row.items()) names.push_back(item.key());
  return names;
}

std::vector<std::string> split(const std::string& text, const std::string& separator) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (std::size_t at; (at = text.find(separator, start)) != std::string::npos;) {
    parts.push_back(text.substr(start, at - start));
    start = at + separator.size();
  }
  parts.push_back(text.substr(start));
  return parts;
}

const Value& row_with(const Value& rows, const char* name, const std::string& value) {
  for (const Value& row : rows) {
    if (row.at(name) == value) return row;
  }
  throw std::out_of_range("no row with " + value);
}

// The embedded catalogue as one document again, for the tests that feed parse_catalogue a
// deliberately damaged copy.
Value document() {
  const Catalogue& c = embedded();
  return Value{{"ACTIONS", c.ACTIONS},
              {"PROVIDERS", c.PROVIDERS},
              {"UPSCALE_TIERS", c.UPSCALE_TIERS},
              {"UPSCALE_MENU", c.UPSCALE_MENU},
              {"FONT_CREATOR_TEMPLATE", c.FONT_CREATOR_TEMPLATE},
              {"FONT_CREATOR_DEFAULT_OUTPUT", c.FONT_CREATOR_DEFAULT_OUTPUT},
              {"FONT_CREATOR_TOOL_ID", c.FONT_CREATOR_TOOL_ID},
              {"LAYER_TIERS", c.LAYER_TIERS}};
}

TEST(Catalogue, RowsComeInTheirFixedOrder) {
  EXPECT_THAT(column(ACTIONS(), "id"),
              ElementsAre("vellora-1", "vellora-2", "convert-to-layers", "vellora-sleeves"));
  EXPECT_THAT(column(PROVIDERS(), "id"), ElementsAre("fal", "freepik", "brimholt"));
  EXPECT_THAT(column(PROVIDERS()[0]["servers"], "value"),
              ElementsAre("server-2", "server-5", "server-9", "server-10"));
  EXPECT_THAT(column(PROVIDERS()[1]["servers"], "value"),
              ElementsAre("tessik-server-1", "tessik-server-2", "tessik-server-3"));
  EXPECT_THAT(column(PROVIDERS()[2]["servers"], "value"),
              ElementsAre("brimholt-server-1", "brimholt-server-2"));
  EXPECT_THAT(column(UPSCALE_MENU(), "key"),
              ElementsAre("upscale-4k", "print-clean", "auto-vectorize", "crisp-upscale",
                          "hdr-high", "hifi-v3"));
  EXPECT_THAT(column(LAYER_TIERS(), "tool_id"),
              ElementsAre("ai-designer-layers", "ai-designer-layers-2k",
                          "ai-designer-layers-evolink"));
  EXPECT_THAT(column(UPSCALE_TIERS(), "tool_id"),
              ElementsAre("upscale-4k", "upscale-max", "upscale-24k"));
}

TEST(Catalogue, ColumnsComeInTheirFixedOrder) {
  for (const Value& row : ACTIONS()) {
    EXPECT_THAT(keys(row), ElementsAre("id", "label", "operation_type", "source", "tool_id",
                                       "description", "prompt"));
  }
  for (const Value& row : PROVIDERS()) {
    EXPECT_THAT(keys(row), ElementsAre("id", "label", "servers"));
    for (const Value& server : row["servers"]) {
      EXPECT_THAT(keys(server), ElementsAre("value", "label", "detail"));
    }
  }
  const std::vector<std::string> menu_columns = {
      "key", "label", "sub", "group", "cost", "operation_type", "provider", "model",
      "tool_id", "prompt", "options", "result", "description"};
  std::vector<std::string> priced_columns = menu_columns;
  priced_columns.insert(priced_columns.end() - 1, "scale_factors");
  for (const Value& row : UPSCALE_MENU()) {
    EXPECT_THAT(keys(row), ElementsAreArray(row["key"] == "hifi-v3" ? priced_columns
                                                                    : menu_columns))
        << row["key"];
  }
  for (const Value& row : LAYER_TIERS()) {
    EXPECT_THAT(keys(row),
                ElementsAre("tool_id", "label", "badge", "description", "per_layer", "max_hold"));
  }
}

TEST(Catalogue, TierPricesAreARealNumberAndAWholeCeiling) {
  const double expected_per_layer[] = {3.0, 8.0, 3.5};
  for (std::size_t i = 0; i < LAYER_TIERS().size(); ++i) {
    const Value& tier = LAYER_TIERS()[i];
    ASSERT_TRUE(tier["per_layer"].is_number_float()) << i;
    ASSERT_TRUE(tier["max_hold"].is_number_integer()) << i;
    EXPECT_EQ(tier["per_layer"].get<double>(), expected_per_layer[i]);
    // The most one run can hold: 17 layers, the largest count a run returns.
    EXPECT_EQ(tier["max_hold"].get<double>(), std::ceil(tier["per_layer"].get<double>() * 17));
  }
  EXPECT_EQ(LAYER_TIERS()[0]["per_layer"].dump(), "3.0");
  EXPECT_EQ(LAYER_TIERS()[0]["max_hold"].dump(), "51");
}

TEST(Catalogue, TextsKeepTheirExactCharacters) {
  const std::string em_dash = "\u2014";
  for (const Value& tier : LAYER_TIERS()) {
    EXPECT_THAT(tier["description"].get<std::string>(), HasSubstr(" " + em_dash + " "));
  }
  const Value& sleeves = row_with(ACTIONS(), "id", "vellora-sleeves");
  EXPECT_EQ(sleeves["tool_id"], "vellora-modal-ssleeves");
  EXPECT_THAT(sleeves["prompt"].get<std::string>(),
              HasSubstr("as the original " + em_dash + " just unwrapped"));
  EXPECT_EQ(LAYER_TIERS()[0]["badge"], "Fast Server");
  EXPECT_EQ(LAYER_TIERS()[1]["badge"], "");
  EXPECT_EQ(row_with(UPSCALE_MENU(), "key", "hdr-high")["options"], Value({{"hdrLevel", "high"}}));
}

TEST(Catalogue, PromptsAreParagraphsJoinedByOneEmptyLine) {
  std::vector<std::string> prompts;
  for (const Value* table : {&ACTIONS(), &UPSCALE_MENU(), &UPSCALE_TIERS()}) {
    for (const Value& row : *table) prompts.push_back(row["prompt"].get<std::string>());
  }
  for (const std::string& prompt : prompts) {
    if (prompt.empty()) continue;
    EXPECT_EQ(prompt.find('\r'), std::string::npos) << prompt;
    for (const std::string& paragraph : split(prompt, "\n\n")) {
      EXPECT_FALSE(paragraph.empty()) << prompt;
      EXPECT_EQ(paragraph.find('\n'), std::string::npos) << prompt;
      EXPECT_NE(paragraph.front(), ' ') << prompt;
      EXPECT_NE(paragraph.back(), ' ') << prompt;
    }
  }
  const auto layering = split(row_with(ACTIONS(), "id", "convert-to-layers")["prompt"], "\n\n");
  ASSERT_EQ(layering.size(), 9u);
  EXPECT_EQ(layering.front(),
            "Return name and description in english. Separate the source image into clean, "
            "independent, editable transparent PNG layers.");
  EXPECT_EQ(layering.back(), "Return clear and accurate layer names and descriptions in English.");
  EXPECT_EQ(split(row_with(UPSCALE_MENU(), "key", "upscale-4k")["prompt"], "\n\n").size(), 6u);
  EXPECT_EQ(row_with(ACTIONS(), "id", "vellora-1")["prompt"], "");
}

TEST(Catalogue, OnlyAutoVectorizeIsVectorAndOnlyHifiIsPricedBySize) {
  for (const Value& row : UPSCALE_MENU()) {
    const bool vector = row["key"] == "auto-vectorize";
    const bool priced = row["key"] == "hifi-v3";
    EXPECT_EQ(row["result"], vector ? "svg" : "image") << row["key"];
    EXPECT_EQ(row.contains("scale_factors"), priced) << row["key"];
    EXPECT_EQ(row["cost"] == 0, priced) << row["key"];
  }
  const Value& vectorize = row_with(UPSCALE_MENU(), "key", "auto-vectorize");
  EXPECT_EQ(vectorize["provider"], "");
  EXPECT_EQ(vectorize["model"], "");
  EXPECT_EQ(row_with(UPSCALE_MENU(), "key", "hifi-v3")["scale_factors"], Value({1, 2, 4}));
}

TEST(Catalogue, LayersRowCarriesTheDefaultTier) {
  const Value& layers = row_with(ACTIONS(), "id", "convert-to-layers");
  EXPECT_EQ(layers["tool_id"], LAYER_TIERS()[0]["tool_id"]);
  EXPECT_EQ(layers["label"], LAYER_TIERS()[0]["label"]);
}

// Values held elsewhere in the system that must stay equal to the catalogue. When the catalogue
// is produced again, a failure here names the constant that has to follow it.
TEST(Catalogue, AgreesWithTheValuesOtherUnitsHold) {
  // The service client's SLOW_TOOL_IDS: the tools whose jobs it waits for longer.
  const std::set<std::string> slow_tool_ids(vl_client::SLOW_TOOL_IDS.begin(),
                                             vl_client::SLOW_TOOL_IDS.end());
  const auto tiers = column(LAYER_TIERS(), "tool_id");
  EXPECT_EQ(std::set<std::string>(tiers.begin(), tiers.end()), slow_tool_ids)
      << "a layer tier was added or removed: SLOW_TOOL_IDS must follow";

  // MARQUEE_PROVIDER and MARQUEE_SERVER of the marked-region runs, whose job label names them
  // as "Norvane Server 5".
  const std::string marquee_provider(vl_cep_engine::MARQUEE_PROVIDER);
  const std::string marquee_server(vl_cep_engine::MARQUEE_SERVER);
  const Value& provider = row_with(PROVIDERS(), "id", marquee_provider);
  EXPECT_EQ(provider["label"], "Norvane");
  EXPECT_EQ(row_with(provider["servers"], "value", marquee_server)["label"], "Server 5");

  // The engine's lowest capture resolution is the bridge's.
  EXPECT_EQ(vl_cep_engine::MIN_PPI, illustrator_com::MIN_CAPTURE_PPI);

  EXPECT_EQ(FONT_CREATOR_TOOL_ID(), "result-font-creator");
  EXPECT_EQ(FONT_CREATOR_DEFAULT_OUTPUT(), "ABCDEFGHIJKLMNOPQRSTUVWXYZ");
}

TEST(Catalogue, FontTemplateHasItsHeadingsAndPlaceholders) {
  const auto paragraphs = split(FONT_CREATOR_TEMPLATE(), "\n\n");
  ASSERT_EQ(paragraphs.size(), 29u);
  EXPECT_EQ(paragraphs.front(),
            "Use the SELECTED font or text strictly as the visual reference for the font design.");
  // A heading is a paragraph of one line in capitals ending in a colon; the first heading shares
  // its paragraph with the placeholder below it. Every other paragraph of several lines is a
  // list whose lines begin with "- ".
  std::vector<std::string> headings;
  for (const std::string& p : paragraphs) {
    const bool capitals = std::none_of(p.begin(), p.end(), [](char c) { return std::islower(c); });
    if (p.find('\n') == std::string::npos) {
      if (p.back() == ':' && capitals) headings.push_back(p);
    } else if (p.rfind("SELECTED", 0) != 0) {
      for (const std::string& line : split(p, "\n")) EXPECT_EQ(line.rfind("- ", 0), 0u) << line;
    }
  }
  headings.insert(headings.begin(), split(paragraphs[2], "\n")[0]);
  EXPECT_THAT(headings, ElementsAre("SELECTED FONT OR TEXT:", "CHARACTER SET:",
                                    "REFERENCE MATCHING:", "STRICT BLACK-AND-WHITE OUTPUT:",
                                    "GLYPH-SHEET LAYOUT:", "FONT-CREATION REQUIREMENTS:",
                                    "STRICT RESTRICTIONS:", "FINAL OUTPUT:"));
  EXPECT_EQ(paragraphs[2], "SELECTED FONT OR TEXT:\n{reference}");
  EXPECT_EQ(paragraphs[3], "CHARACTER SET:");
  EXPECT_EQ(paragraphs[4],
            "Generate every character listed below, exactly once and in the exact order shown:");
  EXPECT_EQ(paragraphs[5], "{output}");
}

TEST(ParseCatalogue, KeepsUnknownColumnsAndHoldsEveryPerLayerAsARealNumber) {
  Value doc = document();
  doc["LAYER_TIERS"][0]["per_layer"] = 3;
  doc["ACTIONS"][0]["note"] = "kept";
  const Catalogue c = parse_catalogue(doc.dump());
  EXPECT_EQ(c.LAYER_TIERS[0]["per_layer"].dump(), "3.0");
  EXPECT_EQ(c.ACTIONS[0]["note"], "kept");
  EXPECT_EQ(c.UPSCALE_MENU, UPSCALE_MENU());
}

TEST(ParseCatalogue, RefusesADocumentOfTheWrongShapeNamingThePlace) {
  const struct {
    const char* what;
    void (*damage)(Value&);
    const char* message;
  } cases[] = {
      {"table missing", [](Value& d) { d.erase("UPSCALE_MENU"); }, "UPSCALE_MENU is missing"},
      {"table not a list", [](Value& d) { d["ACTIONS"] = Value::object(); }, "ACTIONS is not a list"},
      {"row not a record", [](Value& d) { d["ACTIONS"][1] = "vellora-2"; },
       "ACTIONS row 2 is not a record"},
      {"text column missing", [](Value& d) { d["ACTIONS"][3].erase("prompt"); },
       "ACTIONS row 4 has no text column \"prompt\""},
      {"text column of another type", [](Value& d) { d["LAYER_TIERS"][2]["label"] = 7; },
       "LAYER_TIERS row 3 has no text column \"label\""},
      {"server without value", [](Value& d) { d["PROVIDERS"][0]["servers"][1].erase("value"); },
       "PROVIDERS servers row 2 has no text column \"value\""},
      {"cost not whole", [](Value& d) { d["UPSCALE_MENU"][0]["cost"] = 1.5; },
       "UPSCALE_MENU row 1 has no integer column \"cost\""},
      {"unknown result", [](Value& d) { d["UPSCALE_MENU"][2]["result"] = "vector"; },
       "UPSCALE_MENU row 3 has a column \"result\" that is not"},
      {"scale factors not whole", [](Value& d) { d["UPSCALE_MENU"][5]["scale_factors"] = {1, "2"}; },
       "UPSCALE_MENU row 6 has a column \"scale_factors\""},
      {"max hold not whole", [](Value& d) { d["LAYER_TIERS"][0]["max_hold"] = 51.0; },
       "LAYER_TIERS row 1 has no integer column \"max_hold\""},
      {"no tiers", [](Value& d) { d["LAYER_TIERS"] = Value::array(); }, "LAYER_TIERS is empty"},
      {"template not a text", [](Value& d) { d["FONT_CREATOR_TEMPLATE"] = Value::array(); },
       "FONT_CREATOR_TEMPLATE is not a text"},
  };
  for (const auto& c : cases) {
    Value doc = document();
    c.damage(doc);
    try {
      parse_catalogue(doc.dump());
      ADD_FAILURE() << c.what << ": accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.message)) << c.what;
    }
  }
  EXPECT_THROW(parse_catalogue("{\"ACTIONS\": ["), std::runtime_error);
  EXPECT_THROW(parse_catalogue("[]"), std::runtime_error);
}

}  // namespace
}  // namespace actions
