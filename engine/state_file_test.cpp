#include "engine/state_file.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "engine/wire.h"
#include "tests/support/temp_folder.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace vl_cep_engine {
namespace {

class StateFileTest : public ::testing::Test {
 protected:
  std::filesystem::path dir() { return tmp_ / "VelloraIllustratorCEP"; }
  std::filesystem::path file() { return dir() / "state.json"; }
  vl_test::TempFolder tmp_;
  StateFile state_{dir(), file()};
};

TEST_F(StateFileTest, MissingOrDamagedFilesReadAsEmpty) {
  EXPECT_EQ(to_wire(state_.load()), "{}");
  for (const std::string damaged : {"[1, 2]", "not json", "\"text\"", "{\"a\": \"\xff\"}", "{\"a\":",
                                    ""}) {
    vl_test::write_file(file(), damaged);
    EXPECT_EQ(to_wire(state_.load()), "{}") << damaged;
  }
  // The next update starts again from the empty object.
  vl_test::write_file(file(), "[1, 2]");
  state_.save({{"prefs", {{"tab", 1}}}});
  EXPECT_EQ(vl_test::read_file(file()), R"({"prefs": {"tab": 1}})");
}

TEST_F(StateFileTest, ShallowMergeKeepsOrderAndUnknownKeys) {
  vl_test::write_file(file(), R"({"token": "t", "future": [1], "prefs": {"a": 1, "b": 2}})");
  state_.save({{"prefs", {{"b", 3}}}, {"email", "d\xC3\xA9@x"}});
  // prefs is replaced whole; new keys come after the old ones; the file is pure ASCII with no
  // line break at the end.
  EXPECT_EQ(vl_test::read_file(file()),
            R"({"token": "t", "future": [1], "prefs": {"b": 3}, "email": "d\u00e9@x"})");
  EXPECT_EQ(state_.load()["email"], "d\xC3\xA9@x");
}

TEST_F(StateFileTest, NumbersBeyondTheRangeOfADoubleDoNotDamageTheFile) {
  // Valid JSON that a double cannot hold exactly: the file reads whole, and the next update
  // keeps the session and the email.
  vl_test::write_file(file(), "{\"token\": \"t\", \"email\": \"a@b.c\", \"prefs\": {\"zoom\": 1e400, "
                              "\"tiny\": -1e-400, \"long\": " + std::string(401, '9') + "}}");
  Value v = state_.load();
  EXPECT_EQ(v["token"], "t");
  EXPECT_EQ(v["email"], "a@b.c");
  state_.save({{"future", 1}});
  EXPECT_EQ(vl_test::read_file(file()),
            R"({"token": "t", "email": "a@b.c", "prefs": {"zoom": null, "tiny": -0.0, "long": null}, )"
            R"("future": 1})");
}

TEST_F(StateFileTest, CreatesTheFolderAndLeavesNoTemporaryFiles) {
  state_.save({{"token", ""}});
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir())) {
    names.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(names, std::vector<std::string>{"state.json"});
#ifndef _WIN32
  struct stat st {};
  ASSERT_EQ(stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
#endif
}

TEST_F(StateFileTest, AnUnwritableFolderDropsTheUpdateQuietly) {
  // A file where the folder should be: nothing can be created, and nothing throws.
  vl_test::write_file(tmp_ / "VelloraIllustratorCEP", "in the way");
  EXPECT_NO_THROW(state_.save({{"prefs", 1}}));
  EXPECT_EQ(to_wire(state_.load()), "{}");
}

TEST_F(StateFileTest, ConcurrentSavesLoseNoKey) {
  constexpr int kThreads = 8;
  constexpr int kSaves = 20;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < kSaves; ++i) {
        state_.save({{"k" + std::to_string(t), i}});
        // Readers meanwhile always see a whole object.
        EXPECT_TRUE(state_.load().is_object());
      }
    });
  }
  for (auto& th : threads) th.join();
  Value v = state_.load();
  ASSERT_EQ(v.size(), static_cast<std::size_t>(kThreads));
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(v["k" + std::to_string(t)], kSaves - 1);
}

}  // namespace
}  // namespace vl_cep_engine
