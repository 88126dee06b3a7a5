#include "engine/dispatch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string_view>

#include "engine/errors.h"

namespace vl_cep_engine {
namespace {

// The protocol's operations that run without a session token.
constexpr std::array<std::string_view, 9> OPEN_METHODS = {
    "answer_quote", "bootstrap",    "clear_done", "illustrator_status", "login",
    "logout",       "open_results", "poll",       "save_prefs"};

Method method(std::string name, std::vector<Param> params, Access access = Access::signed_in) {
  return Method{std::move(name), access, std::move(params), nullptr};
}

TEST(Dispatch, FitsPositionalArgumentsAndFillsDefaults) {
  Method login = method("login", {with_default("email", ""), with_default("password", ""),
                                  with_default("remember", true)});
  EXPECT_EQ(Value(fit_arguments(login, {})), Value::array({"", "", true}));
  EXPECT_EQ(Value(fit_arguments(login, {"a@b", nullptr})), Value::array({"a@b", nullptr, true}));

  struct Case {
    Method m;
    std::vector<Value> given;
    std::string message;
  };
  const Case refused[] = {
      {method("poll", {}), {1}, "poll takes no arguments, but 1 was given."},
      {method("save_prefs", {with_default("prefs", nullptr)}), {1, 2},
       "save_prefs takes at most 1 argument, but 2 were given."},
      {method("run", {required("kind"), with_default("params", nullptr)}), {},
       "run needs the argument \"kind\"."},
  };
  for (const Case& c : refused) {
    try {
      fit_arguments(c.m, c.given);
      ADD_FAILURE() << c.message;
    } catch (const RequestRefused& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

TEST(Dispatch, OnlyPublicNamesRegisterAndEachOnce) {
  MethodTable t;
  t.add(method("poll", {}, Access::open));
  EXPECT_THROW(t.add(method("poll", {}, Access::open)), std::logic_error);
  EXPECT_THROW(t.add(method("_submit", {})), std::logic_error);
  EXPECT_THROW(t.add(method("Poll", {}, Access::open)), std::logic_error);
  EXPECT_THROW(t.add(method("run", {with_default("a", 1), required("b")})), std::logic_error);
  EXPECT_NE(t.find("poll"), nullptr);
  EXPECT_EQ(t.find("POLL"), nullptr);
}

TEST(Dispatch, TheEnginesTableHoldsOnlyBuiltPublicOperations) {
  const auto names = method_table().names();
  for (const char* built : {"poll", "clear_done", "save_prefs"}) {
    EXPECT_NE(std::find(names.begin(), names.end(), built), names.end()) << built;
  }
  for (const auto& n : names) EXPECT_TRUE(is_public_method(n)) << n;
  // The open list is a part of the public one.
  for (auto n : OPEN_METHODS) EXPECT_TRUE(is_public_method(n)) << n;
  EXPECT_FALSE(is_open_method("run"));
  EXPECT_TRUE(is_open_method("poll"));
  // Exactly these run without a session: every other public operation is registered as
  // needing one.
  for (auto n : PUBLIC_METHODS) {
    const bool open = std::find(OPEN_METHODS.begin(), OPEN_METHODS.end(), n) != OPEN_METHODS.end();
    EXPECT_EQ(is_open_method(n), open) << n;
  }
}

}  // namespace
}  // namespace vl_cep_engine
