// One file name from any text: only the characters some file systems refuse change, the
// character count stays, and the names of the directory itself and of its parent never
// come out.
#include "brel-revision/util/sanitize.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>

namespace sanitize_test_cases {

namespace {

using brel_revision::util::sanitize::sanitize_file_name;

std::size_t utf8_characters(const std::string& text) {
  std::size_t n = 0;
  for (const char c : text)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  return n;
}

TEST(SanitizeFileName, Table) {
  struct Case {
    const char* name;
    std::string input;
    std::string expected;
  };
  const Case cases[] = {
      {"empty", "", ""},
      {"colon and slash", "host:1234/repo", "host_1234_repo"},
      {"all nine refused characters", "\"*/:<>?\\|", "_________"},
      {"only refused characters keep their count", "<>", "__"},
      {"tab, line feed and DEL", std::string("a\tb\nc\x7f" "d"), "a_b_c_d"},
      {"NUL and unit separator", std::string("a\0b\x1f", 4), "a_b_"},
      {"space is the first admitted character", " ", " "},
      {"accented letter and emoji stay", "caf\xc3\xa9-\xf0\x9f\x98\x80", "caf\xc3\xa9-\xf0\x9f\x98\x80"},
      {"full stop, hyphen, space and percent stay", "a.b-c d%e", "a.b-c d%e"},
      // "." and ".." would name the directory itself or its parent.
      {"the directory itself", ".", "_"},
      {"the parent directory", "..", "__"},
      {"three dots are an ordinary name", "...", "..."},
      {"dots inside a name stay", "a..b", "a..b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = sanitize_file_name(c.input);
    EXPECT_EQ(out, c.expected);
    EXPECT_EQ(utf8_characters(out), utf8_characters(c.input));
  }
}

}  // namespace

}  // namespace sanitize_test_cases
