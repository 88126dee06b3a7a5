// The fixed parts of marked-region runs: the prompts and modes, the run's files.

#include "engine/marked_modes.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/actions.h"
#include "tests/support/temp_folder.h"

namespace vl_cep_engine {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end - start));
    if (end == std::string::npos) return lines;
    start = end + 1;
  }
}

TEST(MarkedPromptsTest, AreTheirLinesJoinedBySingleLineFeeds) {
  struct Case {
    const std::string& prompt;
    std::size_t length;
    std::size_t lines;
    const char* first;
    const char* last;
  };
  const Case cases[] = {
      {MARQUEE_REMOVE_PROMPT, 441, 6, "STRICT OPERATION: INPAINTING.",
       "5. OUTPUT must be the clean image with NO red mask left visible."},
      {MARQUEE_EXTRACT_PROMPT, 699, 8, "STRICT OPERATION: OBJECT EXTRACTION.",
       "7. OUTPUT must be only the isolated selected object on a clean white background."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.first);
    EXPECT_EQ(c.prompt.size(), c.length);
    auto lines = lines_of(c.prompt);
    ASSERT_EQ(lines.size(), c.lines);
    EXPECT_EQ(lines.front(), c.first);
    EXPECT_EQ(lines.back(), c.last);
    for (const auto& line : lines) {
      ASSERT_FALSE(line.empty());
      EXPECT_NE(line.front(), ' ') << line;
      EXPECT_NE(line.back(), ' ') << line;
    }
  }
}

TEST(MarkedModeTest, OnlyTheExactTextRemoveSelectsRemoval) {
  const MarkedMode& remove = marked_mode("remove");
  EXPECT_EQ(remove.name, "remove");
  EXPECT_EQ(remove.label, "Remove marked on Norvane Server 5");
  EXPECT_EQ(remove.operation_type, "mask-remove");
  EXPECT_EQ(remove.tool_id, "mask-marked-remove");
  EXPECT_EQ(remove.prompt, &MARQUEE_REMOVE_PROMPT);
  EXPECT_EQ(remove.placed_name, "VL Remove region");

  for (const Value& other : {Value("Remove"), Value("extract"), Value(" remove"), Value(nullptr), Value(""),
                             Value(1), Value::array({"remove"})}) {
    const MarkedMode& mode = marked_mode(other);
    EXPECT_EQ(mode.name, "extract") << other.dump();
    EXPECT_EQ(mode.label, "Extract marked on Norvane Server 5");
    EXPECT_EQ(mode.operation_type, "mask-recreate");
    EXPECT_EQ(mode.tool_id, "mask-marked-extract");
    EXPECT_EQ(mode.prompt, &MARQUEE_EXTRACT_PROMPT);
    EXPECT_EQ(mode.placed_name, "VL Extract region");
  }
}

// The job labels name the provider and server by their labels in the catalogue.
TEST(MarkedModeTest, ProviderAndServerAreTheCataloguesNorvaneServer5) {
  const Value* provider = nullptr;
  for (const auto& row : actions::PROVIDERS()) {
    if (row["id"] == MARQUEE_PROVIDER) provider = &row;
  }
  ASSERT_NE(provider, nullptr) << "MARQUEE_PROVIDER is not a provider of the catalogue";
  EXPECT_EQ((*provider)["label"], "Norvane");
  const Value* server = nullptr;
  for (const auto& row : (*provider)["servers"]) {
    if (row["value"] == MARQUEE_SERVER) server = &row;
  }
  ASSERT_NE(server, nullptr) << "MARQUEE_SERVER is not a server of MARQUEE_PROVIDER";
  EXPECT_EQ((*server)["label"], "Server 5");
}

TEST(MarkedFilesTest, ARunNeverTakesTheFilesOfAnother) {
  vl_test::TempFolder dir;
  const fs::path folder = dir / "results";  // created on the way

  MarkedFiles first = reserve_marked_files(folder, "remove", "20240102-030405");
  EXPECT_EQ(first.marked, folder / "marquee-remove-20240102-030405-marked.png");
  EXPECT_EQ(first.result, folder / "marquee-remove-20240102-030405-result.png");
  ASSERT_TRUE(fs::exists(first.marked));
  EXPECT_EQ(fs::file_size(first.marked), 0u);

  // The same second again: the marked picture of the first run is not written over.
  vl_test::write_file(first.marked, "first");
  MarkedFiles second = reserve_marked_files(folder, "remove", "20240102-030405");
  EXPECT_EQ(second.marked, folder / "marquee-remove-20240102-030405-2-marked.png");
  EXPECT_EQ(second.result, folder / "marquee-remove-20240102-030405-2-result.png");
  EXPECT_EQ(vl_test::read_file(first.marked), "first");

  // A result left without its marked picture still holds its stamp.
  vl_test::write_file(folder / "marquee-extract-20240102-030405-result.png", "kept");
  EXPECT_EQ(reserve_marked_files(folder, "extract", "20240102-030405").marked,
            folder / "marquee-extract-20240102-030405-2-marked.png");
  // The other mode's files do not count.
  EXPECT_EQ(reserve_marked_files(folder, "extract", "20240102-030406").marked,
            folder / "marquee-extract-20240102-030406-marked.png");
}

TEST(MarkedFilesTest, RequestsOfOneSecondTakeDistinctFiles) {
  vl_test::TempFolder dir;
  std::vector<MarkedFiles> got(8);
  std::vector<std::thread> threads;
  for (auto& slot : got) {
    threads.emplace_back([&dir, &slot] { slot = reserve_marked_files(dir.path(), "extract", "20240102-030405"); });
  }
  for (auto& t : threads) t.join();
  std::set<fs::path> names;
  for (const auto& f : got) names.insert(f.marked);
  EXPECT_EQ(names.size(), got.size());
}

}  // namespace
}  // namespace vl_cep_engine
