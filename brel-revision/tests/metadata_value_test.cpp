// The JSON form of single metadata values.
#include <string>
#include <vector>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "brel-revision/metadata_value.h"

namespace metadata_value_test_cases {

namespace {

namespace mv = brel_revision::metadata_value;
using Bytes = std::vector<std::uint8_t>;

TEST(MetadataValueJson, EveryKind) {
  Bytes address(48, 0);
  address[0] = 0xAB;
  Bytes context(16, 0);
  context[15] = 0x0F;
  struct Case {
    const char* name;
    std::uint32_t tag;
    Bytes value;
    std::string json;
  } cases[] = {
      {"largest number", 5, Bytes(8, 0xFF), R"({"tagName":"numeric","data":18446744073709551615})"},
      {"true", 2, {7}, R"({"tagName":"boolean","data":true})"},
      {"false", 2, {0}, R"({"tagName":"boolean","data":false})"},
      {"empty binary", 255, {}, R"({"tagName":"binary","data":""})"},
      {"three bytes", 255, {'a', 'b', 'c'}, R"({"tagName":"binary","data":"YWJj"})"},
      {"one byte", 255, {0xFF}, R"({"tagName":"binary","data":"/w=="})"},
      {"two bytes", 255, {0xFB, 0xEF}, R"({"tagName":"binary","data":"++8="})"},
      {"tag 7 is binary", 7, {'a'}, R"({"tagName":"binary","data":"YQ=="})"},
      {"address with zero context", 1, address,
       R"({"tagName":"address","data":"ab)" + std::string(62, '0') + "-" + std::string(32, '0') + R"("})"},
      {"context", 3, context, R"({"tagName":"context","data":")" + std::string(30, '0') + R"(0f"})"},
      {"hash", 4, Bytes(32, 0x11), R"({"tagName":"hash","data":")" + std::string(64, '1') + R"("})"},
      {"string with escapes", 6, {'a', '"', '\n', 0xC3, 0xA9}, "{\"tagName\":\"string\",\"data\":\"a\\\"\\n\xC3\xA9\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto value = mv::from_entry(c.tag, c.value);
    ASSERT_TRUE(value) << value.error().to_string();
    auto json = mv::write_json(*value);
    ASSERT_TRUE(json) << json.error().to_string();
    EXPECT_EQ(*json, c.json);
  }
}

TEST(MetadataValueJson, RefusedValues) {
  auto bad_text = mv::write_json(mv::Text{"\xFF"});
  EXPECT_FALSE(bad_text);
  for (auto [tag, size] : {std::pair{1u, 47u}, {2u, 2u}, {3u, 15u}, {4u, 33u}, {5u, 4u}}) {
    SCOPED_TRACE(tag);
    auto value = mv::from_entry(tag, Bytes(size, 0));
    ASSERT_FALSE(value);
    EXPECT_EQ(value.error().to_string(), "metadata type mismatch");
  }
}

// Writes down what the compact encoder is handed, one line per value.
class RecordingWriter : public mv::CompactWriter {
 public:
  std::vector<std::string> calls;
  void variant(std::uint32_t index) override {
    calls.push_back(fmt::format("variant {}", index));
  }
  void flag(std::uint8_t value) override { calls.push_back(fmt::format("flag {}", value)); }
  void u64(std::uint64_t value) override { calls.push_back(fmt::format("u64 {}", value)); }
  void fixed_bytes(std::span<const std::uint8_t> bytes) override {
    calls.push_back(fmt::format("fixed {:02x}", fmt::join(bytes, "")));
  }
  void byte_string(std::span<const std::uint8_t> bytes) override {
    calls.push_back(fmt::format("bytes {:02x}", fmt::join(bytes, "")));
  }
};

TEST(MetadataValueCompact, VariantIndexThenPayload) {
  Bytes address(48, 0);
  address[0] = 0xAB;
  address[47] = 0xCD;
  Bytes context(16, 0);
  context[15] = 0x0F;
  struct Case {
    const char* name;
    std::uint32_t tag;
    Bytes value;
    std::vector<std::string> calls;
  } cases[] = {
      {"address", 1, address, {"variant 0", "fixed ab" + std::string(92, '0') + "cd"}},
      {"true from any non-zero byte", 2, {7}, {"variant 1", "flag 1"}},
      {"false", 2, {0}, {"variant 1", "flag 0"}},
      {"binary", 255, {0x01, 0x02}, {"variant 2", "bytes 0102"}},
      {"tag 7 is binary", 7, {}, {"variant 2", "bytes "}},
      {"context", 3, context, {"variant 3", "bytes " + std::string(30, '0') + "0f"}},
      {"hash", 4, Bytes(32, 0x11), {"variant 4", "fixed " + std::string(64, '1')}},
      {"largest number", 5, Bytes(8, 0xFF), {"variant 5", "u64 18446744073709551615"}},
      {"string, not checked", 6, {'a', 0xFF}, {"variant 6", "bytes 61ff"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto value = mv::from_entry(c.tag, c.value);
    ASSERT_TRUE(value) << value.error().to_string();
    RecordingWriter writer;
    mv::write_compact(*value, writer);
    EXPECT_EQ(writer.calls, c.calls);
  }
}

}  // namespace

}  // namespace metadata_value_test_cases
