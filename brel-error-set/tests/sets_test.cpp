// The error sets: their kinds, order, codes and texts.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>

#include "brel-error-set/traced.h"

using namespace brel_error_set;

namespace {

struct SetInfo {
  std::string_view name;
  std::vector<std::string_view> variants;
  std::vector<std::int32_t> codes;
};

template <class S>
SetInfo info() {
  return SetInfo{S::set_name, {std::begin(S::variant_names), std::end(S::variant_names)},
                 {std::begin(S::codes), std::end(S::codes)}};
}
template <class... S>
std::vector<SetInfo> infos(SetList<S...>) {
  return {info<S>()...};
}
template <class... K>
std::map<std::string_view, std::int32_t> kind_codes(KindList<K...>) {
  return {{K::name, K::code}...};
}

std::vector<std::string_view> split(std::string_view list) {
  std::vector<std::string_view> out;
  while (!list.empty()) {
    auto comma = list.find(", ");
    out.push_back(list.substr(0, comma));
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 2);
  }
  return out;
}

const std::vector<std::string_view> kCommon = split(
    "AddressNotFound, AlreadyLinked, BranchAdvanced, BranchAlreadyExists, BranchNotFound, Conflict, "
    "DeleteCurrent, DeleteDefault, DeleteProtected, Disconnected, Divergent, FileNotFound, IdenticalMetadata, "
    "InvalidArguments, InvalidNodeHierarchy, InvalidPath, LayerNotFound, LinkNotFound, LinkPathNotFound, "
    "LocalModifications, LockNotFound, LockNotOwned, Maintenance, MaxHistorySearchDepth, NodeNotFound, NoRemote, "
    "NotALayer, NotALink, NotAuthenticated, NotAuthorized, NotConnected, NotFound, NothingStaged, NotSupported, "
    "Oversized, PayloadNotFound, RepositoryAlreadyExists, RepositoryNotFound, RevisionNotFound, "
    "SharedStoreNotFound, SlowDown, TokenNotFound, WriteRequired");

}  // namespace

TEST(ErrorSets, EverySetEndsWithInternalAndReportsItsKindsCodes) {
  auto sets = infos(AllErrorSets{});
  EXPECT_EQ(sets.size(), 59u);
  auto codes = kind_codes(AllKinds{});
  for (const SetInfo& s : sets) {
    SCOPED_TRACE(std::string(s.name));
    ASSERT_FALSE(s.variants.empty());
    EXPECT_EQ(s.variants.back(), "Internal");
    EXPECT_EQ(s.codes.back(), -1);
    std::set<std::string_view> distinct(s.variants.begin(), s.variants.end());
    EXPECT_EQ(distinct.size(), s.variants.size()) << "a kind listed twice";
    for (std::size_t i = 0; i + 1 < s.variants.size(); ++i) EXPECT_EQ(s.codes[i], codes.at(s.variants[i]));
  }
}

TEST(ErrorSets, LargeSetsHoldTheCommonListAndMissingIdentity) {
  for (const SetInfo& s : infos(AllErrorSets{})) {
    if (s.variants.size() < 45) continue;
    SCOPED_TRACE(std::string(s.name));
    std::set<std::string_view> held(s.variants.begin(), s.variants.end());
    for (std::string_view k : kCommon) EXPECT_TRUE(held.count(k)) << k;
    const bool with_address = s.name == "FileError" || s.name == "ObliterateError";
    EXPECT_EQ(s.variants.size(), with_address ? 46u : 45u);
    EXPECT_EQ(held.count("InvalidAddress"), with_address ? 1u : 0u);
    EXPECT_EQ(held.count("ServiceUnavailable") + held.count("ShutDown"), 0u);
    const std::size_t missing = std::find(s.variants.begin(), s.variants.end(), "MissingIdentity") - s.variants.begin();
    EXPECT_EQ(missing, s.name == "CommitError" ? 3u : s.variants.size() - 2);
  }
}

TEST(ErrorSets, VariantOrdersAsListed) {
  struct Case {
    std::string_view set;
    std::string_view variants;
  };
  const Case cases[] = {
      {"ApiError",
       "RepositoryAlreadyExists, RepositoryNotFound, NodeNotFound, LinkNotFound, NotFound, FileNotFound, "
       "RevisionNotFound, BranchNotFound, BranchAlreadyExists, WriteRequired, Oversized, InvalidPath, "
       "InvalidNodeHierarchy, InvalidArguments, AddressNotFound, PayloadNotFound, AlreadyLinked, LayerNotFound, "
       "Disconnected, SlowDown, NotAuthorized, NotAuthenticated, Maintenance, NoRemote, NotSupported, "
       "SharedStoreNotFound, Conflict, NothingStaged, BranchAdvanced, LinkPathNotFound, NotALink, NotALayer, "
       "LockNotFound, LockNotOwned, TokenNotFound, IdenticalMetadata, LocalModifications, DeleteCurrent, "
       "DeleteDefault, DeleteProtected, Divergent, MaxHistorySearchDepth, NotConnected, MissingIdentity, Internal"},
      {"MetadataBlockError",
       "InvalidArguments, FileNotFound, Oversized, NodeNotFound, LinkNotFound, NotFound, WriteRequired, InvalidPath, "
       "AddressNotFound, PayloadNotFound, Disconnected, SlowDown, Maintenance, NoRemote, NotAuthenticated, "
       "NotAuthorized, NotConnected, NotSupported, Internal"},
      {"StorageError",
       "AddressNotFound, PayloadNotFound, Disconnected, InvalidArguments, Maintenance, NoRemote, NotAuthenticated, "
       "NotAuthorized, NotConnected, NotFound, NotSupported, Oversized, SlowDown, Internal"},
      {"RemoteStoreError",
       "AddressNotFound, PayloadNotFound, NotConnected, Disconnected, SlowDown, Oversized, InvalidArguments, "
       "Maintenance, NoRemote, NotAuthenticated, NotAuthorized, NotFound, NotSupported, Internal"},
      {"StoreClientError",
       "AddressNotFound, PayloadNotFound, SlowDown, Oversized, NotFound, Disconnected, NotAuthorized, "
       "NotAuthenticated, Maintenance, NoRemote, NotSupported, Internal"},
      {"TransportError",
       "Disconnected, SlowDown, NotAuthorized, NotAuthenticated, Maintenance, NotFound, AddressNotFound, NoRemote, "
       "NotSupported, Oversized, Internal"},
      {"InstanceError",
       "WriteRequired, NodeNotFound, LinkNotFound, NotFound, FileNotFound, Oversized, InvalidPath, AddressNotFound, "
       "PayloadNotFound, Disconnected, SlowDown, Maintenance, NotConnected, NoRemote, NotAuthenticated, "
       "NotAuthorized, NotSupported, Internal"},
      {"SharedStoreError",
       "SharedStoreNotFound, AddressNotFound, Disconnected, InvalidPath, Maintenance, NoRemote, NotAuthenticated, "
       "NotAuthorized, NotFound, NotSupported, Oversized, PayloadNotFound, SlowDown, Internal"},
      {"AuthError",
       "TokenNotFound, RepositoryNotFound, Disconnected, SlowDown, NotAuthorized, NotAuthenticated, Maintenance, "
       "NotFound, AddressNotFound, NoRemote, NotSupported, Oversized, Internal"},
      {"LockQueryError",
       "Disconnected, InvalidArguments, SlowDown, NotAuthorized, NotAuthenticated, Maintenance, NotFound, "
       "AddressNotFound, NoRemote, NotSupported, InvalidPath, Oversized, Internal"},
      {"AuthLoginError",
       "Disconnected, SlowDown, NotAuthorized, NotAuthenticated, Maintenance, NotFound, AddressNotFound, NoRemote, "
       "NotSupported, Oversized, TokenNotFound, Internal"},
      {"AnchorError", "InvalidArguments, WriteRequired, Internal"},
      {"DiffStreamError", "InvalidArguments, SlowDown, Internal"},
      {"TreeEditError", "InvalidArguments, Oversized, Internal"},
      {"RevisionTreeLoadError", "InvalidArguments, AddressNotFound, PayloadNotFound, NotFound, Internal"},
      {"HandleError", "InvalidArguments, Internal"},
      {"ServiceError", "ServiceUnavailable, Internal"},
      {"ShutdownError", "ShutDown, Internal"},
      {"PathError", "InvalidPath, Internal"},
      {"UnsupportedError", "NotSupported, Internal"},
      {"TokenError", "TokenNotFound, Internal"},
      {"FindError", "SlowDown, Internal"},
      {"OpaqueError", "Internal"},
  };
  auto sets = infos(AllErrorSets{});
  for (const Case& c : cases) {
    auto it = std::find_if(sets.begin(), sets.end(), [&](const SetInfo& s) { return s.name == c.set; });
    ASSERT_NE(it, sets.end()) << c.set;
    EXPECT_EQ(it->variants, split(c.variants)) << c.set;
  }
  EXPECT_EQ(std::vector<std::int32_t>(ApiError::codes, ApiError::codes + 8),
            (std::vector<std::int32_t>{58, 89, 83, 84, 79, 82, 88, 87}));
}

TEST(ErrorSets, DisplayAndCodeOfAValue) {
  struct Case {
    std::int32_t code;
    std::string display;
    std::int32_t got_code;
    std::string got_display;
  };
  auto c = [](auto traced, std::int32_t code, std::string display) {
    return Case{code, std::move(display), traced.code(), traced.to_string()};
  };
  const Case cases[] = {
      c(Traced<ServiceError>::make(ServiceUnavailable{"gone"}), 32, "Brel service unavailable: gone"),
      c(Traced<ShutdownError>::make(ShutDown{}), 193, "Brel has been shut down"),
      c(Traced<HandleError>::make(InvalidArguments{"x"}), 3, "invalid arguments: x"),
      c(Traced<FileError>::make(InvalidAddress{"q"}), 5, "invalid address: q"),
      c(Traced<ObliterateError>::make(InvalidAddress{"q"}), 5, "invalid address: q"),
      c(Traced<ApiError>::make(MissingIdentity{}), 110, std::string(MissingIdentity::message)),
      c(Traced<LinkError>::make(NothingStaged{}), 40, "Nothing staged for commit"),
      c(Traced<OpaqueError>::from_message("m"), -1, "m"),
  };
  for (const Case& k : cases) {
    EXPECT_EQ(k.got_code, k.code);
    EXPECT_EQ(k.got_display, k.display);
  }
}

TEST(ErrorSets, CopyKeepsVariantFieldsAndSharesMessagesAndSource) {
  auto e = Traced<CloneError>::make(BranchNotFound{"dev"});
  e.push_context("m");
  auto copy = e.clone();
  EXPECT_EQ(copy.inner.get_if<BranchNotFound>()->branch, "dev");
  EXPECT_EQ(copy.trace.locations[1].context.c_str(), e.trace.locations[1].context.c_str());
  auto in = Traced<CloneError>::from_message("x");
  auto in_copy = in.clone();
  EXPECT_EQ(in_copy.source(), in.source());
}
