// Traces: the push rule, constructors, display of Internal, debug texts.
#include <gtest/gtest.h>

#include <algorithm>

#include "brel-error-set/traced.h"

using namespace brel_error_set;

namespace {

Location loc(std::uint32_t line, std::string_view message = {}, bool with_message = false) {
  return Location("src/x.cpp", line, 1, with_message ? SharedText(message) : SharedText());
}

std::vector<std::uint32_t> lines(const Trace& t) {
  std::vector<std::uint32_t> out;
  for (const Location& l : t.locations) out.push_back(l.line);
  return out;
}

}  // namespace

TEST(Trace, PushKeepsTheNewestSixteen) {
  struct Case {
    std::size_t before;
    std::size_t after;
    bool overflow;
  };
  for (Case c : {Case{0, 1, false}, Case{15, 16, false}, Case{16, 16, true}}) {
    Trace t;
    for (std::uint32_t i = 0; i < c.before; ++i) t.push(loc(i + 1));
    t.push(loc(100));
    EXPECT_EQ(t.locations.size(), c.after);
    EXPECT_EQ(t.overflow, c.overflow);
    EXPECT_EQ(t.locations.back().line, 100u);
    if (c.before == 16) {
      EXPECT_EQ(t.locations.front().line, 2u);  // the former second
    }
  }
}

TEST(Trace, TwentyOnePushesKeepTheLastSixteenInOrder) {
  auto t = Traced<NotFound>::make(NotFound{});
  const std::uint32_t creation = t.trace.locations[0].line;
  for (std::uint32_t i = 1; i <= 20; ++i) t.push_frame(loc(1000 + i));
  ASSERT_EQ(t.trace.locations.size(), 16u);
  EXPECT_TRUE(t.trace.overflow);
  std::vector<std::uint32_t> expected;
  for (std::uint32_t i = 5; i <= 20; ++i) expected.push_back(1000 + i);
  EXPECT_EQ(lines(t.trace), expected);
  EXPECT_NE(t.trace.locations[0].line, creation);
  t.push_frame(loc(2000));
  EXPECT_TRUE(t.trace.overflow);  // never set back
}

TEST(Trace, RoomGrowsFromEightAndAnEmptyListGetsFour) {
  auto t = Traced<NotFound>::make(NotFound{});
  EXPECT_EQ(t.trace.locations.capacity(), 8u);
  for (int i = 0; i < 8; ++i) t.push_frame(loc(1));
  EXPECT_EQ(t.trace.locations.capacity(), 16u);
  Trace empty;
  empty.push(loc(1));
  EXPECT_EQ(empty.locations.capacity(), 4u);
}

TEST(Trace, DroppedMessageIsReleasedUnlessShared) {
  Trace t;
  SharedText first("first");
  t.push(Location("f", 1, 1, first));
  EXPECT_EQ(first.use_count(), 2u);
  Trace copy = t.clone();
  EXPECT_EQ(first.use_count(), 3u);  // copies share the text
  for (int i = 0; i < 16; ++i) t.push(loc(2));
  EXPECT_EQ(first.use_count(), 2u);
  EXPECT_EQ(copy.locations[0].context.view(), "first");
}

TEST(Traced, ConstructorsStartATraceAtTheCaller) {
  const std::uint32_t here = std::source_location::current().line() + 1;
  auto raised = Traced<StorageError>::make(InvalidArguments{"why"});
  ASSERT_EQ(raised.trace.locations.size(), 1u);
  const Location& l = raised.trace.locations[0];
  EXPECT_EQ(l.line, here);
  EXPECT_GT(l.column, 0u);
  EXPECT_EQ(std::string_view(l.file), "brel-error-set/tests/trace_test.cpp");
  EXPECT_FALSE(l.context);
  EXPECT_FALSE(raised.trace.overflow);
  EXPECT_EQ(raised.code(), 3);

  auto from_text = Traced<ApiError>::from_message("failed to find a branch point");
  EXPECT_FALSE(from_text.trace.locations[0].context);
  EXPECT_EQ(from_text.to_string(), "failed to find a branch point");
  EXPECT_EQ(from_text.code(), -1);

  auto from_source = Traced<StorageError>::from_source(os_error(ENOENT), "flush file");
  ASSERT_EQ(from_source.trace.locations.size(), 1u);
  EXPECT_EQ(from_source.trace.locations[0].context.view(), "flush file");
  EXPECT_TRUE(from_source.source()->is<std::error_code>());
  EXPECT_EQ(from_source.to_string(), "flush file: No such file or directory (errno 2)");
  auto with_message = Traced<Internal>::with_message(os_error(EIO), "write to file");
  EXPECT_EQ(with_message.trace.locations.size(), 1u);
  EXPECT_FALSE(with_message.trace.overflow);
}

TEST(Traced, InternalDisplaysTheNewestMessageBeforeItsSource) {
  struct Case {
    std::vector<int> messages;  // indexes of locations that carry a message
    std::size_t count;
    std::string expected;
  };
  const Case cases[] = {
      {{}, 0, "source text"},
      {{}, 4, "source text"},
      {{0, 2}, 4, "m2: source text"},
      {{0}, 3, "m0: source text"},
      {{3}, 4, "m3: source text"},
  };
  for (const Case& c : cases) {
    Trace t;
    for (std::size_t i = 0; i < c.count; ++i) {
      bool has = std::find(c.messages.begin(), c.messages.end(), static_cast<int>(i)) != c.messages.end();
      t.push(loc(static_cast<std::uint32_t>(i), "m" + std::to_string(i), has));
    }
    Traced<Internal> in(Internal::message("source text"), std::move(t));
    EXPECT_EQ(in.to_string(), c.expected);
    Traced<PathError> in_set(PathError(in.inner), in.trace.clone());
    EXPECT_EQ(in_set.to_string(), c.expected);
  }
  // An empty message is a message: "" then ": ".
  Traced<Internal> empty(Internal::message("x"), Trace::starting_with(loc(1, "", true)));
  EXPECT_EQ(empty.to_string(), ": x");
}

TEST(Traced, InheritTraceContinuesAnotherErrorsTrace) {
  auto lookup = Traced<BranchError>::make(BranchNotFound{"dev"});
  for (int i = 0; i < 15; ++i) lookup.push_frame(loc(10 + i));
  ASSERT_EQ(lookup.trace.locations.size(), 16u);
  auto t = Traced<RevisionNotFound>::inherit_trace(RevisionNotFound{"dev"}, std::move(lookup),
                                                    "target revision not found");
  EXPECT_EQ(t.trace.locations.size(), 16u);
  EXPECT_TRUE(t.trace.overflow);
  EXPECT_EQ(t.trace.locations.back().context.view(), "target revision not found");
  EXPECT_EQ(t.to_string(), "revision not found: dev");

  Traced<NotFound> bare(NotFound{}, Trace{});
  auto one = Traced<InvalidPath>::inherit_trace(InvalidPath{"p"}, std::move(bare), "m");
  EXPECT_EQ(one.trace.locations.size(), 1u);
  EXPECT_FALSE(one.trace.overflow);
}

TEST(Traced, TracePushHandsTheTraceBack) {
  auto storage = Traced<StorageError>::make(AddressNotFound{});
  Trace t = std::move(storage.trace).push("state data address not found");
  ASSERT_EQ(t.locations.size(), 2u);
  EXPECT_EQ(t.locations[1].context.view(), "state data address not found");
  Traced<StateError> moved(StateError(AddressNotFound{}), std::move(t));
  EXPECT_EQ(moved.code(), 80);
}

TEST(Traced, DebugTexts) {
  Traced<StorageError> e(StorageError(NotFound{}), Trace::starting_with(Location("a.cpp", 3, 7)));
  e.push_frame(Location("b.cpp", 9, 2, SharedText("ctx \"q\"")));
  EXPECT_EQ(e.debug_string(),
            "NotFound(Traced { inner: NotFound, trace: Trace { locations: ["
            "Location { file: \"a.cpp\", line: 3, column: 7, context: None }, "
            "Location { file: \"b.cpp\", line: 9, column: 2, context: Some(\"ctx \\\"q\\\"\") }], "
            "overflow: false } })");
  Traced<MessageError> only_internal(MessageError(Internal::message("x")), Trace{});
  EXPECT_EQ(only_internal.debug_string(),
            "Internal(Traced { inner: Internal { source: StringError(\"x\") }, "
            "trace: Trace { locations: [], overflow: false } })");
  Traced<NotFound> kind(NotFound{}, Trace{});
  EXPECT_EQ(kind.debug_string(), "Traced { inner: NotFound, trace: Trace { locations: [], overflow: false } }");
  EXPECT_EQ(kind.debug_string(true),
            "Traced {\n    inner: NotFound,\n    trace: Trace {\n        locations: [],\n"
            "        overflow: false,\n    },\n}");
}
