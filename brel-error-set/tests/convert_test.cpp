// Erasing a failure into a boxed error, recovering it in another set, and converting.
#include <gtest/gtest.h>

#include "brel-error-set/traced.h"

using namespace brel_error_set;

namespace {

// A trace of `n` locations, every other one with a message; `overflow` as given.
Trace trace_of(std::size_t n, bool overflow = false) {
  Trace t;
  for (std::size_t i = 0; i < n; ++i)
    t.push(Location("t.cpp", static_cast<std::uint32_t>(i + 1), 1,
                    i % 2 ? SharedText("m" + std::to_string(i)) : SharedText()));
  t.overflow = overflow;
  return t;
}

void expect_same_trace(const Trace& got, const Trace& want) {
  ASSERT_EQ(got.locations.size(), want.locations.size());
  EXPECT_EQ(got.overflow, want.overflow);
  for (std::size_t i = 0; i < got.locations.size(); ++i) {
    EXPECT_EQ(got.locations[i].line, want.locations[i].line);
    EXPECT_EQ(got.locations[i].context.c_str(), want.locations[i].context.c_str());  // shared, not copied
  }
}

template <class... K>
void every_common_kind_survives(KindList<K...>) {
  auto one = [](auto kind) {
    using Kd = decltype(kind);
    if constexpr (StateError::holds<Kd>) {
      Traced<StateError> in(StateError(kind), trace_of(2));
      auto out = convert<RevertError>(std::move(in));
      EXPECT_TRUE(out.inner.template is<Kd>()) << Kd::name;
      EXPECT_EQ(out.code(), Kd::code);
      auto back = convert<StateError>(into_boxed(std::move(out)));
      EXPECT_TRUE(back.inner.template is<Kd>()) << Kd::name;
    }
  };
  (one(K{}), ...);
}

}  // namespace

TEST(BoxedErrors, RecoveringAKindTheSetHoldsKeepsValueAndTrace) {
  Trace original = trace_of(16, true);
  Traced<StorageError> storage(StorageError(NotFound{}), original.clone());
  auto boxed = into_boxed(std::move(storage));
  EXPECT_FALSE(boxed.inner.owns_storage());  // a kind without fields allocates nothing
  EXPECT_EQ(boxed.to_string(), "Not found");
  auto api = from_boxed<ApiError>(std::move(boxed));
  ASSERT_TRUE(api);
  EXPECT_TRUE(api->inner.is<NotFound>());
  expect_same_trace(api->trace, original);
}

TEST(BoxedErrors, ValuesMoveBitForBit) {
  std::string text(100, 'x');
  const char* buffer = text.data();
  auto file = from_boxed<ApiError>(into_boxed(Traced<FileNotFound>(FileNotFound{std::move(text)}, Trace{})));
  ASSERT_TRUE(file);
  EXPECT_EQ(file->inner.get_if<FileNotFound>()->resource.data(), buffer);  // moved, not copied

  auto hierarchy = from_boxed<StateError>(into_boxed(Traced<InvalidNodeHierarchy>({4294967295u, 1, 2}, Trace{})));
  EXPECT_EQ(*hierarchy->inner.get_if<InvalidNodeHierarchy>(), (InvalidNodeHierarchy{4294967295u, 1, 2}));

  AddressNotFound a;
  a.address.hash.fill(0x5a);
  a.address.context.fill(0xc3);
  auto address = from_boxed<StorageError>(into_boxed(Traced<AddressNotFound>(a, Trace{})));
  EXPECT_EQ(*address->inner.get_if<AddressNotFound>(), a);

  PayloadNotFound p;
  p.hash.fill(0x11);
  auto payload = from_boxed<StorageError>(into_boxed(Traced<PayloadNotFound>(p, Trace{})));
  EXPECT_EQ(*payload->inner.get_if<PayloadNotFound>(), p);
}

TEST(BoxedErrors, AKindTheSetLacksIsHandedBackThenBecomesInternal) {
  Trace original = trace_of(3);
  auto boxed = into_boxed(Traced<StorageError>(StorageError(SlowDown{}), original.clone()));
  auto r = from_boxed<HandleError>(std::move(boxed));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().inner.is<SlowDown>());
  expect_same_trace(r.error().trace, original);
  auto in = internal_from_boxed<HandleError>(std::move(r.error()));
  EXPECT_EQ(in.code(), -1);
  EXPECT_TRUE(in.source()->is<SlowDown>());
  EXPECT_EQ(in.source()->to_string(), "Store overloaded, slow down");
  expect_same_trace(in.trace, original);
}

TEST(BoxedErrors, InternalIsNeverFoundAndKeepsItsVerySource) {
  auto api = Traced<ApiError>::from_message("root cause");
  const ErrorObject* source = api.source();
  auto boxed = into_boxed(std::move(api));
  EXPECT_TRUE(boxed.inner.is<Internal>());
  EXPECT_EQ(boxed.to_string(), "root cause");
  auto r = from_boxed<ApiError>(std::move(boxed));
  ASSERT_FALSE(r);
  auto in = internal_from_boxed<StateError>(std::move(r.error()));
  EXPECT_EQ(in.source(), source);
  EXPECT_EQ(in.inner.get_if<Internal>()->source.use_count(), 1);  // not wrapped, count unchanged
  EXPECT_FALSE(in.source()->is<Internal>());
}

TEST(BoxedErrors, AnObjectThatIsNoKindGetsANewSharedHolder) {
  Traced<BoxedError> foreign(BoxedError::box(os_error(EACCES)), trace_of(1));
  auto r = from_boxed<ApiError>(std::move(foreign));
  ASSERT_FALSE(r);
  auto in = internal_from_boxed<ApiError>(std::move(r.error()));
  EXPECT_TRUE(in.source()->is<std::error_code>());
  EXPECT_EQ(in.inner.get_if<Internal>()->source.use_count(), 1);
  EXPECT_EQ(in.trace.locations.size(), 1u);
}

TEST(Conversion, EveryCommonKindSurvivesBetweenLargeSets) { every_common_kind_survives(AllKinds{}); }

TEST(Conversion, KindsOutsideTheTargetBecomeInternalAndStayInternal) {
  Traced<BranchError> e(BranchError(BranchNotFound{"dev"}), trace_of(1));
  auto instance = convert<InstanceError>(std::move(e), Location("i.cpp", 5, 5, SharedText("loading branch latest")));
  EXPECT_EQ(instance.code(), -1);
  EXPECT_EQ(instance.to_string(), "loading branch latest: branch not found: dev");
  EXPECT_TRUE(instance.source()->is<BranchNotFound>());
  // Back into a set that lists BranchNotFound: still Internal, same source.
  const ErrorObject* source = instance.source();
  auto branch = convert<BranchError>(std::move(instance));
  EXPECT_TRUE(branch.inner.is_internal());
  EXPECT_EQ(branch.source(), source);

  // InvalidAddress survives only into the two sets that hold it.
  auto file = convert<ObliterateError>(Traced<FileError>::make(InvalidAddress{"a"}));
  EXPECT_EQ(file.code(), 5);
  auto api = convert<ApiError>(Traced<FileError>::make(InvalidAddress{"a"}));
  EXPECT_EQ(api.code(), -1);

  // FindError recovers SlowDown and nothing else.
  EXPECT_EQ(convert<FindError>(Traced<StateError>::make(SlowDown{})).code(), 31);
  EXPECT_EQ(convert<FindError>(Traced<StateError>::make(RevisionNotFound{"r"})).code(), -1);

  // Into a bare Internal every kind becomes the source, InvalidArguments included.
  auto bare = convert<Internal>(Traced<StorageError>::make(InvalidArguments{"x"}));
  EXPECT_TRUE(bare.source()->is<InvalidArguments>());
}

TEST(Conversion, AWholeSetValueCanBeTheSourceOfAnotherFailure) {
  auto state = Traced<StateError>::make(NodeNotFound{});
  state.push_context("inner message");
  auto outer = Traced<ApiError>::from_source(std::move(state), "Getting node's file info");
  EXPECT_EQ(outer.code(), -1);
  EXPECT_EQ(outer.trace.locations.size(), 1u);
  EXPECT_TRUE(outer.source()->is<Traced<StateError>>());
  EXPECT_EQ(outer.to_string(), "Getting node's file info: Node not found");
  EXPECT_EQ(outer.source()->downcast<Traced<StateError>>()->trace.locations.size(), 2u);
}

TEST(Conversion, FindKindLooksThroughLostKinds) {
  auto kept = Traced<StateError>::make(NotFound{});
  EXPECT_NE(find_kind<NotFound>(kept), nullptr);
  EXPECT_EQ(find_kind<SlowDown>(kept), nullptr);
  auto lost = convert<FindError>(Traced<StateError>::make(RevisionNotFound{"r"}));
  ASSERT_NE(find_kind<RevisionNotFound>(lost), nullptr);
  EXPECT_EQ(find_kind<RevisionNotFound>(lost)->revision, "r");
  auto foreign = Traced<FindError>::from_source(os_error(EIO), "io");
  EXPECT_EQ(find_kind<RevisionNotFound>(foreign), nullptr);
}
