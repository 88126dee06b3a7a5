// Font generation: the safe file name of a font.

#include "engine/fonts.h"

#include <gtest/gtest.h>

namespace vl_cep_engine {
namespace {

TEST(SafeFontFileNameTest, KeepsOnlyCharactersWithoutAMeaningInAPath) {
  struct Case {
    const char* name;
    const char* safe;
  };
  const Case cases[] = {
      {"My Font 2", "My_Font_2"},
      {"\xC3\x9Cn\xC3\xAF" "code/Name", "_n_code_Name"},  // Ünïcode/Name
      {"Retro-Sans_v1.2", "Retro-Sans_v1.2"},
      {"  //\\\\ :*?\"<>|  ", "_"},
      {"\xE2\x86\x92\xE2\x80\xA6", "_"},
      {"..\\..\\evil", ".._.._evil"},
      {"C:\\Windows\\fonts", "C_Windows_fonts"},
      {"", "custom-font"},
  };
  for (const Case& c : cases) EXPECT_EQ(safe_font_file_name(c.name), c.safe) << c.name;
}

}  // namespace
}  // namespace vl_cep_engine
