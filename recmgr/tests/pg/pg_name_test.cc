/*
 * Checks the two steps for a postgresql: file name: a prefix test that only picks the backend,
 * then a parse that gives the bare name or status 11.
 */
#include "pg/name.h"

#include <gtest/gtest.h>

#include <string>

namespace recmgr::pg {
namespace {

TEST(PgFileName, PrefixSelectsTheBackend) {
  EXPECT_TRUE(IsPgFileName("postgresql:words"));
  // The prefix alone is enough here; ParsePgFileName is what refuses the empty name, with 11.
  EXPECT_TRUE(IsPgFileName("postgresql:"));
  EXPECT_FALSE(IsPgFileName("postgresql"));
  EXPECT_FALSE(IsPgFileName("POSTGRESQL:words"));
  EXPECT_FALSE(IsPgFileName("/tmp/postgresql:words"));
  EXPECT_FALSE(IsPgFileName(""));
}

TEST(PgFileName, OnlyLettersDigitsAndUnderscoresUpTo63Bytes) {
  struct Case {
    // A std::string so that the embedded NUL case keeps all 14 bytes: 11 of prefix, then a, NUL
    // and b.
    std::string full;
    int16_t status;
  } cases[] = {
      {"postgresql:words", 0},
      {"postgresql:Words_2024", 0},
      {"postgresql:_", 0},
      {"postgresql:" + std::string(63, 'a'), 0},
      {"postgresql:" + std::string(64, 'a'), 11},
      {"postgresql:", 11},
      {"postgresql:a b", 11},
      {"postgresql:a-b", 11},
      {"postgresql:a.b", 11},
      {"postgresql:a\"b", 11},
      {"postgresql:a'b", 11},
      {"postgresql:a;drop", 11},
      {"postgresql:host=x password=y", 11},
      {"postgresql:\xe6\x97\xa5", 11},  // non-ASCII
      {std::string("postgresql:a\0b", 14), 11},
      {"words", 11},
  };
  for (const Case& c : cases) {
    // A sentinel, to show that a refused name leaves the caller's string untouched.
    std::string name = "unchanged";
    EXPECT_EQ(ParsePgFileName(c.full, &name), c.status) << c.full;
    if (c.status == 0) {
      EXPECT_EQ(name, c.full.substr(kNamePrefix.size()));
    } else {
      EXPECT_EQ(name, "unchanged");
    }
  }
}

}  // namespace
}  // namespace recmgr::pg
