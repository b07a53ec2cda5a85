// Traced errors: every failure of the library is a returned value, never an exception.
//
//   Result<T, E> = std::expected<T, Traced<E>>
//
// E is an error set (StorageError, ApiError, ...: a closed list of kinds ending with
// Internal, see sets.h), a single kind (InvalidPath, ...) or Internal. A Traced<E> is the
// error value together with its Trace: at most 16 source locations, oldest first, each
// with an optional message. Locations are captured by defaulted std::source_location
// arguments; they are never written by hand.
//
// Raising a failure (the first location is the caller's, without message):
//
//   return fail(NotFound{});                        // converts into any set that lists NotFound
//   return fail<StorageError>(InvalidArguments{"offset beyond end"});
//   return fail_message("failed to find a branch point");   // Internal from a text
//   return std::unexpected(Traced<StorageError>::from_source(ec, "flush file"));
//
// Passing a lower failure on. Inside a normal function (a GNU statement expression; the
// message, fixed or built by fmt_msg, is built only on failure; success costs one test):
//
//   Result<Bytes, HandleError> read(...) {
//     Bytes data = BREL_TRY_CTX(store.read(addr), "Failed to read file");
//     BREL_TRY_CTX(list_dir(dir), fmt_msg("Failed to list directory files in {}", dir));
//     auto meta = BREL_TRY(load_meta(...));     // same set, a kind it lists, or Internal:
//     ...                                       // passed on without a new location
//   }
//
// BREL_TRY / BREL_CO_TRY / BREL_CO_CHECK also pass a plain (untraced) error on unchanged,
// for functions whose result is std::expected<T, E> of that same E.
//
// Inside an asio::awaitable coroutine (statement expressions cannot hold co_return):
//
//   asio::awaitable<Result<void, StorageError>> flush(...) {
//     BREL_CO_TRY_CTX(auto n, co_await write_all(fd, buf), "write to file");
//     BREL_CO_CHECK_CTX(co_await fsync(fd), "flush file");   // value not needed
//     BREL_CO_TRY(auto x, co_await step());
//     co_return {};
//   }
//
// BREL_TRY_CTX / BREL_CO_TRY_CTX accept a lower result whose error is a Traced<...> of any
// set or kind (the kind survives where the function's own set lists it, everything else
// becomes Internal, the trace gains one location with the message) or any foreign error
// such as std::error_code (it becomes the source of an Internal whose trace starts here).
// Without the macros: forward<Target>(result, msg), context(result, msg), convert<Target>.
#pragma once

#include <atomic>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <expected>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <system_error>
#include <tuple>
#include <type_traits>
#include <utility>
#include <algorithm>
#include <new>
#include <vector>

#include <fmt/core.h>

#include "brel-error-set/debug.h"

namespace brel_error_set {

// ---------------------------------------------------------------------------------------
// Shared texts and locations

// An immutable text shared by reference count (atomic); copies share the characters.
// Default-constructed it holds nothing ("no message"); an empty message is a present,
// empty text. The characters are followed by a NUL.
class SharedText {
 public:
  SharedText() noexcept = default;
  explicit SharedText(std::string_view text);
  SharedText(const SharedText& other) noexcept : block_(other.block_) {
    if (block_ != nullptr) block_->refs.fetch_add(1, std::memory_order_relaxed);
  }
  SharedText(SharedText&& other) noexcept : block_(std::exchange(other.block_, nullptr)) {}
  SharedText& operator=(SharedText other) noexcept {
    std::swap(block_, other.block_);
    return *this;
  }
  ~SharedText() { release(); }

  bool has_value() const noexcept { return block_ != nullptr; }
  explicit operator bool() const noexcept { return has_value(); }
  // The text; empty when there is none.
  std::string_view view() const noexcept {
    return block_ == nullptr ? std::string_view{} : std::string_view(block_->data, block_->size);
  }
  const char* c_str() const noexcept { return block_ == nullptr ? nullptr : block_->data; }
  // Number of holders (for tests and diagnostics).
  std::size_t use_count() const noexcept {
    return block_ == nullptr ? 0 : block_->refs.load(std::memory_order_relaxed);
  }

 private:
  struct Block {
    std::atomic<std::uint32_t> refs;
    std::size_t size;
    char data[1];
  };
  void release() noexcept;
  Block* block_ = nullptr;
};

// One entry of a trace: where a failure was raised or passed a context point.
struct Location {
  const char* file = "";  // static text: source path relative to the source tree
  std::uint32_t line = 0;
  std::uint32_t column = 0;
  SharedText context;  // the message, if any

  Location() = default;
  Location(const char* file_, std::uint32_t line_, std::uint32_t column_, SharedText context_ = {})
      : file(file_), line(line_), column(column_), context(std::move(context_)) {}
  // The call site, with or without a message (the message is copied into a new shared text).
  static Location here(std::source_location loc = std::source_location::current()) {
    return Location(loc.file_name(), loc.line(), loc.column());
  }
  static Location at(std::source_location loc, std::string_view message) {
    return Location(loc.file_name(), loc.line(), loc.column(), SharedText(message));
  }
  static Location at(std::source_location loc) { return Location(loc.file_name(), loc.line(), loc.column()); }

  void debug(std::string& out, bool alternate) const;
};

// The locations of one failure, oldest first; at most 16 are kept.
struct Trace {
  static constexpr std::size_t kMaxLocations = 16;
  static constexpr std::size_t kInitialRoom = 8;

  std::vector<Location> locations;
  bool overflow = false;

  Trace() = default;
  // A new trace with room for 8 locations holding `first`.
  static Trace starting_with(Location first) {
    Trace t;
    t.locations.reserve(kInitialRoom);
    t.locations.push_back(std::move(first));
    return t;
  }

  // The one push rule: with 16 locations held, the oldest is removed (its message
  // released) and `overflow` set; a full list grows to twice its room (at least 4); the
  // new location goes last.
  void push(Location location);
  // Pushes the caller's location with the message and hands the trace back.
  [[nodiscard]] Trace push(std::string_view message,
                           std::source_location loc = std::source_location::current()) && {
    push(Location::at(loc, message));
    return std::move(*this);
  }
  // The newest message of the trace, if any location has one.
  const SharedText* newest_message() const noexcept {
    for (auto it = locations.rbegin(); it != locations.rend(); ++it)
      if (it->context) return &it->context;
    return nullptr;
  }
  // A copy that shares every message.
  Trace clone() const { return *this; }

  void debug(std::string& out, bool alternate) const;
};

// ---------------------------------------------------------------------------------------
// Error objects: type-erased errors with a stable type identity

// The identity of an error type: equal for two objects exactly when they are of one type.
struct TypeId {
  const void* tag;
  friend bool operator==(TypeId, TypeId) = default;
};
namespace detail {
template <class T>
inline char type_tag = 0;  // one distinct object per type; never read
}
template <class T>
constexpr TypeId type_id_of() noexcept {
  return TypeId{&detail::type_tag<std::remove_cvref_t<T>>};
}

template <class T>
class ErrorValue;

// What every error offers: display text, debug text, its source (the error it wraps) and
// its type identity. The only implementation is ErrorValue<T>, which holds one T; what a
// T shows is told by ErrorTraits<T>.
class ErrorObject {
 public:
  virtual ~ErrorObject() = default;
  virtual void display(std::string& out) const = 0;
  virtual void debug(std::string& out, bool alternate) const = 0;
  virtual const ErrorObject* source() const noexcept = 0;
  virtual TypeId type_id() const noexcept = 0;

  std::string to_string() const {
    std::string s;
    display(s);
    return s;
  }
  std::string debug_string(bool alternate = false) const {
    std::string s;
    debug(s, alternate);
    return s;
  }
  template <class T>
  bool is() const noexcept {
    return type_id() == type_id_of<T>();
  }
  // The held value when this object holds a T, else null.
  template <class T>
  const T* downcast() const noexcept;

 private:
  ErrorObject() = default;
  template <class T>
  friend class ErrorValue;
};

// An error object shared by atomic reference count: the source of an Internal.
using SharedError = std::shared_ptr<const ErrorObject>;

// Customisation point: how a type shows as an error. The default takes, in order, member
// functions display(std::string&) / debug(std::string&, bool) / source(), or
// message() / debug() returning texts, std::exception::what(), or a fmt formatter.
// Foreign types without any of these get one line with BREL_ERROR_SOURCE (below).
template <class T>
struct ErrorTraits;

namespace detail {
template <class T>
concept HasDisplayMember = requires(const T& v, std::string& out) { v.display(out); };
template <class T>
concept HasMessageMember = requires(const T& v) {
  { v.message() } -> std::convertible_to<std::string_view>;
};
template <class T>
concept HasDebugMember = requires(const T& v, std::string& out) { v.debug(out, false); };
template <class T>
concept HasDebugText = requires(const T& v) {
  { v.debug() } -> std::convertible_to<std::string_view>;
};
template <class T>
concept HasSourceMember = requires(const T& v) {
  { v.source() } -> std::convertible_to<const ErrorObject*>;
};
}  // namespace detail

template <class T>
struct ErrorTraits {
  static void display(const T& v, std::string& out) {
    if constexpr (detail::HasDisplayMember<T>) {
      v.display(out);
    } else if constexpr (detail::HasMessageMember<T>) {
      out += std::string_view(v.message());
    } else if constexpr (std::is_base_of_v<std::exception, T>) {
      out += v.what();
    } else if constexpr (fmt::is_formattable<T>::value) {
      fmt::format_to(std::back_inserter(out), "{}", v);
    } else {
      static_assert(sizeof(T) == 0, "no display text for this error type: use BREL_ERROR_SOURCE");
    }
  }
  static void debug(const T& v, std::string& out, bool alternate) {
    if constexpr (detail::HasDebugMember<T>) {
      v.debug(out, alternate);
    } else if constexpr (detail::HasDebugText<T>) {
      out += std::string_view(v.debug());
    } else {
      std::string text;
      display(v, text);
      debug::Tuple(out, alternate, "Error").text(text).finish();
    }
  }
  static const ErrorObject* source(const T& v) noexcept {
    if constexpr (detail::HasSourceMember<T>)
      return v.source();
    else
      return nullptr;
  }
};

template <class T>
class ErrorValue final : public ErrorObject {
 public:
  template <class... A>
  explicit ErrorValue(A&&... a) : value(std::forward<A>(a)...) {}
  void display(std::string& out) const override { ErrorTraits<T>::display(value, out); }
  void debug(std::string& out, bool alternate) const override { ErrorTraits<T>::debug(value, out, alternate); }
  const ErrorObject* source() const noexcept override { return ErrorTraits<T>::source(value); }
  TypeId type_id() const noexcept override { return type_id_of<T>(); }
  T value;
};

template <class T>
const T* ErrorObject::downcast() const noexcept {
  if (!is<T>()) return nullptr;
  return &static_cast<const ErrorValue<T>*>(this)->value;
}

// Moves a value of any error type into a new shared error object (one allocation).
template <class T>
SharedError make_shared_error(T&& value) {
  using V = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<V, SharedError>)
    return std::forward<T>(value);
  else
    return std::make_shared<const ErrorValue<V>>(std::forward<T>(value));
}

// An error made from a message alone. Display: the text; debug: StringError("text").
struct StringError {
  std::string text;
  void display(std::string& out) const { out += text; }
  void debug(std::string& out, bool alternate) const {
    debug::Tuple(out, alternate, "StringError").text(text).finish();
  }
};
inline SharedError string_error(std::string text) { return make_shared_error(StringError{std::move(text)}); }
inline SharedError string_error(std::string_view text) { return string_error(std::string(text)); }
inline SharedError string_error(const char* text) { return string_error(std::string(text)); }

// A caught exception of third-party code: its type-independent text.
struct CaughtException {
  std::string what;
  void display(std::string& out) const { out += what; }
  void debug(std::string& out, bool alternate) const {
    debug::Record(out, alternate, "CaughtException").text("what", what).finish();
  }
  // The exception being handled (call inside a catch block), or the given one.
  static CaughtException current() { return from(std::current_exception()); }
  static CaughtException from(std::exception_ptr e);
};

// An owned error object of any error type: the form in which a failure crosses from one
// error set into another. A kind without fields is boxed without an allocation.
class BoxedError {
 public:
  template <class T>
  static BoxedError box(T&& value) {
    using V = std::remove_cvref_t<T>;
    if constexpr (std::is_empty_v<V> && std::is_default_constructible_v<V>) {
      static const ErrorValue<V> unit{};
      return BoxedError(&unit, false);
    } else {
      return BoxedError(new ErrorValue<V>(std::forward<T>(value)), true);
    }
  }
  BoxedError(BoxedError&& other) noexcept
      : object_(std::exchange(other.object_, nullptr)), owned_(std::exchange(other.owned_, false)) {}
  BoxedError& operator=(BoxedError&& other) noexcept {
    if (this != &other) {
      reset();
      object_ = std::exchange(other.object_, nullptr);
      owned_ = std::exchange(other.owned_, false);
    }
    return *this;
  }
  BoxedError(const BoxedError&) = delete;
  BoxedError& operator=(const BoxedError&) = delete;
  ~BoxedError() { reset(); }

  const ErrorObject& object() const noexcept { return *object_; }
  TypeId type_id() const noexcept { return object_->type_id(); }
  template <class T>
  bool is() const noexcept {
    return object_->is<T>();
  }
  // True when the box owns a heap block (false for kinds without fields).
  bool owns_storage() const noexcept { return owned_; }
  // Moves the held T out and frees the box. Precondition: is<T>().
  template <class T>
  T take() && {
    if constexpr (std::is_empty_v<T> && std::is_default_constructible_v<T>) {
      reset();  // a kind without fields: nothing to move
      return T{};
    } else {
      auto* v = static_cast<ErrorValue<T>*>(const_cast<ErrorObject*>(object_));
      T out = std::move(v->value);
      reset();
      return out;
    }
  }
  // Hands the object over to a new shared holder (count one); the box is gone after.
  SharedError into_shared() &&;

  void display(std::string& out) const { object_->display(out); }
  void debug(std::string& out, bool alternate) const { object_->debug(out, alternate); }
  const ErrorObject* source() const noexcept { return object_->source(); }

 private:
  BoxedError(const ErrorObject* object, bool owned) : object_(object), owned_(owned) {}
  void reset() noexcept {
    if (owned_) delete object_;
    object_ = nullptr;
    owned_ = false;
  }
  const ErrorObject* object_;
  bool owned_;
};

// ---------------------------------------------------------------------------------------
// Internal: the kind of every foreign failure

struct Internal {
  static constexpr std::int32_t code = -1;
  static constexpr std::string_view name = "Internal";

  SharedError source;

  // Internal from a message: the text becomes the display text.
  static Internal message(std::string text) { return Internal{string_error(std::move(text))}; }
  template <class T>
  static Internal from(T&& source_error) {
    return Internal{make_shared_error(std::forward<T>(source_error))};
  }

  // Outside a set: the source's display text.
  void display(std::string& out) const {
    if (source) source->display(out);
  }
  void debug(std::string& out, bool alternate) const {
    debug::Record(out, alternate, "Internal")
        .field("source",
               [&](std::string& o, bool alt) {
                 if (source)
                   source->debug(o, alt);
                 else
                   o += "None";
               })
        .finish();
  }
};

template <>
struct ErrorTraits<Internal> {
  static void display(const Internal& v, std::string& out) { v.display(out); }
  static void debug(const Internal& v, std::string& out, bool alternate) { v.debug(out, alternate); }
  static const ErrorObject* source(const Internal& v) noexcept { return v.source.get(); }
};

// The display text of an Internal carried with a trace: the newest message of the trace,
// ": " and the source's text; the source's text alone when no location has a message.
void display_internal(const Internal& internal, const Trace& trace, std::string& out);

// ---------------------------------------------------------------------------------------
// Error sets

namespace detail {
template <class K, class... Ts>
constexpr std::size_t index_of() {
  constexpr bool match[] = {std::is_same_v<K, Ts>...};
  for (std::size_t i = 0; i < sizeof...(Ts); ++i)
    if (match[i]) return i;
  return sizeof...(Ts);
}
// Per-kind operations, shared by every set that lists the kind.
template <class K>
void destroy_kind(void* p) noexcept {
  static_cast<K*>(p)->~K();
}
template <class K>
void move_kind(void* to, void* from) noexcept {
  ::new (to) K(std::move(*static_cast<K*>(from)));
}
template <class K>
void copy_kind(void* to, const void* from) {
  ::new (to) K(*static_cast<const K*>(from));
}
template <class K>
void display_kind(const void* p, std::string& out) {
  static_cast<const K*>(p)->display(out);
}
template <class K>
void debug_kind(const void* p, std::string& out, bool alternate) {
  static_cast<const K*>(p)->debug(out, alternate);
}
template <class K>
BoxedError box_kind(void* p) {
  return BoxedError::box(std::move(*static_cast<K*>(p)));
}
}  // namespace detail

// A closed list of kinds, Internal last. A concrete set derives from it:
//   struct PathError : ErrorSet<PathError, InvalidPath> { using ErrorSet::ErrorSet; ... };
// (BREL_ERROR_SET in sets.h does this). A value holds exactly one kind value; the trace
// lives beside it in Traced<Set>.
template <class Self, class... Kinds>
class ErrorSet {
 public:
  static constexpr std::size_t variant_count = sizeof...(Kinds) + 1;
  template <class K>
  static constexpr std::size_t index_of = detail::index_of<K, Kinds..., Internal>();
  template <class K>
  static constexpr bool holds = index_of<K> < variant_count;
  // The kinds' codes by variant, Internal (-1) last.
  static constexpr std::int32_t codes[variant_count] = {Kinds::code..., Internal::code};
  static constexpr std::string_view variant_names[variant_count] = {Kinds::name..., Internal::name};

  template <class K>
    requires holds<std::remove_cvref_t<K>>
  ErrorSet(K&& kind) : index_(static_cast<std::uint8_t>(index_of<std::remove_cvref_t<K>>)) {
    ::new (static_cast<void*>(storage_)) std::remove_cvref_t<K>(std::forward<K>(kind));
  }
  ErrorSet(ErrorSet&& other) noexcept : index_(other.index_) {
    kMove[index_](storage_, other.storage_);
  }
  ErrorSet(const ErrorSet& other) : index_(other.index_) { kCopy[index_](storage_, other.storage_); }
  ErrorSet& operator=(ErrorSet&& other) noexcept {
    if (this != &other) {
      kDestroy[index_](storage_);
      index_ = other.index_;
      kMove[index_](storage_, other.storage_);
    }
    return *this;
  }
  ErrorSet& operator=(const ErrorSet& other) {
    if (this != &other) *this = ErrorSet(other);
    return *this;
  }
  ~ErrorSet() { kDestroy[index_](storage_); }

  std::size_t index() const noexcept { return index_; }
  std::int32_t code() const noexcept { return codes[index_]; }
  std::string_view variant_name() const noexcept { return variant_names[index_]; }
  bool is_internal() const noexcept { return index_ == variant_count - 1; }
  template <class K>
  bool is() const noexcept {
    return index_ == index_of<K>;
  }
  template <class K>
    requires holds<K>
  const K* get_if() const noexcept {
    return is<K>() ? std::launder(reinterpret_cast<const K*>(storage_)) : nullptr;
  }
  template <class K>
    requires holds<K>
  K* get_if() noexcept {
    return is<K>() ? std::launder(reinterpret_cast<K*>(storage_)) : nullptr;
  }
  // Calls f with the held kind value (const&, or && on an rvalue set).
  template <class F>
  decltype(auto) visit(F&& f) const& {
    return visit_at<0>(*this, f);
  }
  template <class F>
  decltype(auto) visit(F&& f) && {
    return visit_at<0>(std::move(*this), f);
  }

  // The held kind's own display text (an Internal's source text, without any message).
  void display_kind(std::string& out) const { kDisplay[index_](storage_, out); }
  void debug_kind(std::string& out, bool alternate) const { kDebug[index_](storage_, out, alternate); }
  // The source of the Internal variant; none for every kind.
  const ErrorObject* source() const noexcept {
    if (auto* in = get_if<Internal>()) return in->source.get();
    return nullptr;
  }
  // Moves the held kind value into a boxed error; an Internal boxes itself with its source.
  BoxedError into_boxed() && { return kBox[index_](storage_); }
  // The set's variant for the boxed kind, compared in variant order (Internal never
  // matches); none, with the box untouched, when the set does not list it.
  static std::optional<Self> from_boxed(BoxedError& box) {
    std::optional<Self> out;
    (void)((box.is<Kinds>() ? (out.emplace(std::move(box).template take<Kinds>()), true) : false) || ...);
    return out;
  }

 private:
  template <std::size_t I>
  using KindAt = std::tuple_element_t<I, std::tuple<Kinds..., Internal>>;
  template <std::size_t I, class S, class F>
  static decltype(auto) visit_at(S&& self, F& f) {
    using K = KindAt<I>;
    using P = std::conditional_t<std::is_const_v<std::remove_reference_t<S>>, const K*, K*>;
    auto* p = std::launder(reinterpret_cast<P>(self.storage_));
    if constexpr (I + 1 == variant_count) {
      if constexpr (std::is_lvalue_reference_v<S>)
        return f(*p);
      else
        return f(std::move(*p));
    } else {
      if (self.index_ == I) {
        if constexpr (std::is_lvalue_reference_v<S>)
          return f(*p);
        else
          return f(std::move(*p));
      }
      return visit_at<I + 1>(std::forward<S>(self), f);
    }
  }

  static constexpr void (*kDestroy[variant_count])(void*) noexcept = {&detail::destroy_kind<Kinds>...,
                                                                       &detail::destroy_kind<Internal>};
  static constexpr void (*kMove[variant_count])(void*, void*) noexcept = {&detail::move_kind<Kinds>...,
                                                                           &detail::move_kind<Internal>};
  static constexpr void (*kCopy[variant_count])(void*, const void*) = {&detail::copy_kind<Kinds>...,
                                                                       &detail::copy_kind<Internal>};
  static constexpr void (*kDisplay[variant_count])(const void*, std::string&) = {
      &detail::display_kind<Kinds>..., &detail::display_kind<Internal>};
  static constexpr void (*kDebug[variant_count])(const void*, std::string&, bool) = {
      &detail::debug_kind<Kinds>..., &detail::debug_kind<Internal>};
  static constexpr BoxedError (*kBox[variant_count])(void*) = {&detail::box_kind<Kinds>...,
                                                               &detail::box_kind<Internal>};

  alignas(Internal) alignas(Kinds...) unsigned char storage_[std::max({sizeof(Kinds)..., sizeof(Internal)})];
  std::uint8_t index_;
};

template <class T>
concept IsErrorSet = requires {
  T::variant_count;
  { T::set_name } -> std::convertible_to<std::string_view>;
};

// An error kind: a value type with a code, a name, display and debug texts.
template <class T>
concept IsKind = !IsErrorSet<T> && requires(const T& k, std::string& out) {
  { T::code } -> std::convertible_to<std::int32_t>;
  { T::name } -> std::convertible_to<std::string_view>;
  k.display(out);
  k.debug(out, false);
};

// Whether an error of type E (a set, a kind or Internal) may become a Target without a
// new location: the same type, a kind the target set lists, or Internal into any set.
template <class E, class Target>
constexpr bool converts_losslessly = [] {
  if constexpr (std::is_same_v<E, Target>)
    return true;
  else if constexpr (IsErrorSet<Target> && !IsErrorSet<E>)
    return Target::template holds<E>;
  else
    return false;
}();

// ---------------------------------------------------------------------------------------
// Traced

template <class E>
struct Traced;

namespace detail {
template <class T>
struct IsTracedT : std::false_type {};
template <class E>
struct IsTracedT<Traced<E>> : std::true_type {};
}  // namespace detail
template <class T>
concept IsTraced = detail::IsTracedT<std::remove_cvref_t<T>>::value;

template <class E>
void display_traced(const Traced<E>& t, std::string& out);
template <class E>
void debug_traced(const Traced<E>& t, std::string& out, bool alternate);

template <class T, class E>
using Result = std::expected<T, Traced<E>>;

// An error value (a kind, a set value, Internal or a boxed error) with its trace.
template <class E>
struct Traced {
  E inner;
  Trace trace;

  Traced(E inner_, Trace trace_) : inner(std::move(inner_)), trace(std::move(trace_)) {}

  // A kind (or Internal) enters a set that lists it: value and trace move, no location.
  template <class K>
    requires(!std::is_same_v<K, E> && converts_losslessly<K, E>)
  Traced(Traced<K>&& other) : inner(std::move(other.inner)), trace(std::move(other.trace)) {}

  // Raises a failure: `inner` with a new trace (room for 8) holding the caller's location
  // without message.
  template <class V>
    requires std::constructible_from<E, V&&>
  static Traced make(V&& value, std::source_location loc = std::source_location::current()) {
    return Traced(E(std::forward<V>(value)), Trace::starting_with(Location::at(loc)));
  }
  // Internal from a message (E is a set or Internal): the text is the source's display
  // text; the first location has no message.
  static Traced from_message(std::string text, std::source_location loc = std::source_location::current())
    requires std::constructible_from<E, Internal>
  {
    return Traced(E(Internal::message(std::move(text))), Trace::starting_with(Location::at(loc)));
  }
  // A foreign error (any error value, a shared error object, a boxed error or a whole
  // traced set value with its own trace inside) becomes the source of an Internal; the
  // first location is the caller's with the message.
  template <class S>
  static Traced from_source(S&& source, std::string_view message,
                            std::source_location loc = std::source_location::current())
    requires std::constructible_from<E, Internal>
  {
    return Traced(E(Internal{share_source(std::forward<S>(source))}),
                  Trace::starting_with(Location::at(loc, message)));
  }
  // The same as from_source (kept for the name callers know it by).
  template <class S>
  static Traced with_message(S&& source, std::string_view message,
                             std::source_location loc = std::source_location::current())
    requires std::constructible_from<E, Internal>
  {
    return from_source(std::forward<S>(source), message, loc);
  }
  // A new error `value` that continues the trace of `other` (any traced error, consumed;
  // its messages are shared, not copied) and gains the caller's location with the message.
  template <class V, class O>
  static Traced inherit_trace(V&& value, Traced<O>&& other, std::string_view message,
                              std::source_location loc = std::source_location::current()) {
    Trace t = std::move(other.trace);
    t.push(Location::at(loc, message));
    return Traced(E(std::forward<V>(value)), std::move(t));
  }

  // Pushes a ready-made location by the push rule.
  void push_frame(Location location) { trace.push(std::move(location)); }
  // Pushes the caller's location with a message.
  void push_context(std::string_view message, std::source_location loc = std::source_location::current()) {
    trace.push(Location::at(loc, message));
  }

  // The public code: the kind's code, -1 for Internal.
  std::int32_t code() const noexcept {
    if constexpr (IsErrorSet<E>)
      return inner.code();
    else if constexpr (std::is_same_v<E, BoxedError>)
      return -1;
    else
      return E::code;
  }
  // The underlying error: the source of an Internal, none for every kind.
  const ErrorObject* source() const noexcept {
    if constexpr (IsErrorSet<E>)
      return inner.source();
    else if constexpr (std::is_same_v<E, Internal>)
      return inner.source.get();
    else if constexpr (std::is_same_v<E, BoxedError>)
      return inner.source();
    else
      return nullptr;
  }
  void display(std::string& out) const { display_traced(*this, out); }
  void debug(std::string& out, bool alternate) const { debug_traced(*this, out, alternate); }
  // The display text (the message the host receives).
  std::string to_string() const {
    std::string s;
    display(s);
    return s;
  }
  std::string debug_string(bool alternate = false) const {
    std::string s;
    debug(s, alternate);
    return s;
  }
  // A copy sharing messages and sources (set values only).
  Traced clone() const
    requires std::copy_constructible<E>
  {
    return Traced(inner, trace.clone());
  }

  template <class S>
  static SharedError share_source(S&& source) {
    using V = std::remove_cvref_t<S>;
    if constexpr (std::is_same_v<V, BoxedError>)
      return std::move(source).into_shared();
    else if constexpr (!std::is_same_v<V, std::exception_ptr>)
      return make_shared_error(std::forward<S>(source));
    else
      return make_shared_error(CaughtException::from(source));
  }
};

// A traced set value is itself an error object (with the set's identity): its display
// text, its debug text, and the Internal's source as its source.
template <class E>
struct ErrorTraits<Traced<E>> {
  static void display(const Traced<E>& v, std::string& out) { v.display(out); }
  static void debug(const Traced<E>& v, std::string& out, bool alternate) { v.debug(out, alternate); }
  static const ErrorObject* source(const Traced<E>& v) noexcept { return v.source(); }
};

template <class E>
void display_traced(const Traced<E>& t, std::string& out) {
  if constexpr (IsErrorSet<E>) {
    if (auto* in = t.inner.template get_if<Internal>())
      display_internal(*in, t.trace, out);
    else
      t.inner.display_kind(out);
  } else if constexpr (std::is_same_v<E, Internal>) {
    display_internal(t.inner, t.trace, out);
  } else if constexpr (std::is_same_v<E, BoxedError>) {
    if (auto* in = t.inner.object().template downcast<Internal>())
      display_internal(*in, t.trace, out);
    else
      t.inner.display(out);
  } else {
    t.inner.display(out);
  }
}

// Set values: Variant(Traced { inner: <kind>, trace: <trace> }); anything else:
// Traced { inner: ..., trace: ... }.
template <class E>
void debug_traced(const Traced<E>& t, std::string& out, bool alternate) {
  auto record = [&](std::string& o, bool alt) {
    debug::Record(o, alt, "Traced")
        .field("inner",
               [&](std::string& oo, bool a) {
                 if constexpr (IsErrorSet<E>)
                   t.inner.debug_kind(oo, a);
                 else
                   t.inner.debug(oo, a);
               })
        .field("trace", [&](std::string& oo, bool a) { t.trace.debug(oo, a); })
        .finish();
  };
  if constexpr (IsErrorSet<E>) {
    debug::Tuple(out, alternate, t.inner.variant_name()).value(record).finish();
  } else {
    record(out, alternate);
  }
}

// ---------------------------------------------------------------------------------------
// Erasing, recovering and converting between sets

// Erases a traced set value (or kind, or Internal) into a traced boxed error; the trace
// moves unchanged.
template <class E>
Traced<BoxedError> into_boxed(Traced<E>&& t) {
  if constexpr (IsErrorSet<E>)
    return Traced<BoxedError>(std::move(t.inner).into_boxed(), std::move(t.trace));
  else if constexpr (std::is_same_v<E, BoxedError>)
    return std::move(t);
  else
    return Traced<BoxedError>(BoxedError::box(std::move(t.inner)), std::move(t.trace));
}

// The target set's variant for the boxed kind with the trace moved over; the traced boxed
// error itself, unchanged, when the set does not list the kind (or it is an Internal).
template <class S>
  requires IsErrorSet<S>
std::expected<Traced<S>, Traced<BoxedError>> from_boxed(Traced<BoxedError>&& t) {
  if (auto found = S::from_boxed(t.inner)) return Traced<S>(std::move(*found), std::move(t.trace));
  return std::unexpected(std::move(t));
}

// The Internal of the target (a set or Internal itself): a boxed Internal gives up its
// source (no Internal inside an Internal); anything else becomes the source in a new
// shared holder. The trace moves over unchanged.
template <class S>
Traced<S> internal_from_boxed(Traced<BoxedError>&& t) {
  SharedError source = t.inner.template is<Internal>()
                           ? std::move(t.inner).template take<Internal>().source
                           : std::move(t.inner).into_shared();
  return Traced<S>(S(Internal{std::move(source)}), std::move(t.trace));
}

namespace detail {
template <class Target, class K>
Traced<Target> convert_kind(K&& kind, Trace&& trace) {
  constexpr bool kept = [] {
    if constexpr (std::is_same_v<K, Internal>)
      return true;
    else if constexpr (IsErrorSet<Target>)
      return Target::template holds<K>;
    else
      return false;
  }();
  if constexpr (kept)
    return Traced<Target>(Target(std::move(kind)), std::move(trace));
  else
    return Traced<Target>(Target(Internal{make_shared_error(std::move(kind))}), std::move(trace));
}
}  // namespace detail

// Converts a failure into the Target set (or into Traced<Internal>), pushing `location`
// first when one is given: the kind survives where Target lists it, everything else
// becomes Internal with the kind as its source, an Internal keeps its very source, and the
// trace keeps every location. The same rule as erasing with into_boxed and recovering with
// from_boxed / internal_from_boxed, without the round trip through a box.
template <class Target, class E>
Traced<Target> convert(Traced<E>&& t, std::optional<Location> location = std::nullopt) {
  static_assert(IsErrorSet<Target> || std::is_same_v<Target, Internal>,
                "a failure converts into an error set or into Internal");
  if (location) t.trace.push(std::move(*location));
  if constexpr (std::is_same_v<E, Target>) {
    return std::move(t);
  } else if constexpr (IsErrorSet<E>) {
    return std::move(t.inner).visit([&](auto&& kind) -> Traced<Target> {
      return detail::convert_kind<Target>(std::move(kind), std::move(t.trace));
    });
  } else if constexpr (std::is_same_v<E, BoxedError>) {
    if constexpr (IsErrorSet<Target>) {
      auto r = from_boxed<Target>(std::move(t));
      if (r) return std::move(*r);
      return internal_from_boxed<Target>(std::move(r.error()));
    } else {
      return internal_from_boxed<Target>(std::move(t));
    }
  } else {
    return detail::convert_kind<Target>(std::move(t.inner), std::move(t.trace));
  }
}

// The kind K of a failure wherever it is: held by the value itself, or the source of an
// Internal (a kind that was lost on the way into a set), or deeper in the chain of
// sources. Null when the failure is not, and did not come from, a K.
template <class K, class E>
const K* find_kind(const Traced<E>& t) noexcept {
  if constexpr (std::is_same_v<E, K>) {
    return &t.inner;
  } else {
    if constexpr (IsErrorSet<E>) {
      if constexpr (E::template holds<K>)
        if (auto* k = t.inner.template get_if<K>()) return k;
    } else if constexpr (std::is_same_v<E, BoxedError>) {
      if (auto* k = t.inner.object().template downcast<K>()) return k;
    }
    for (const ErrorObject* s = t.source(); s != nullptr; s = s->source())
      if (auto* k = s->downcast<K>()) return k;
    return nullptr;
  }
}

// ---------------------------------------------------------------------------------------
// Raising failures

// A failure of `value` (a kind or Internal) at the caller's location, ready to return; it
// converts into every set that lists the kind.
template <class S = void, class V>
[[nodiscard]] auto fail(V&& value, std::source_location loc = std::source_location::current()) {
  using E = std::conditional_t<std::is_void_v<S>, std::remove_cvref_t<V>, S>;
  return std::unexpected<Traced<E>>(Traced<E>::make(std::forward<V>(value), loc));
}
// An Internal failure whose source is the message; converts into every set.
[[nodiscard]] inline std::unexpected<Traced<Internal>> fail_message(
    std::string text, std::source_location loc = std::source_location::current()) {
  return std::unexpected<Traced<Internal>>(Traced<Internal>::from_message(std::move(text), loc));
}
// An Internal failure whose source is a foreign error and whose first location carries
// the message; converts into every set.
template <class F>
[[nodiscard]] std::unexpected<Traced<Internal>> fail_source(
    F&& source, std::string_view message, std::source_location loc = std::source_location::current()) {
  return std::unexpected<Traced<Internal>>(Traced<Internal>::from_source(std::forward<F>(source), message, loc));
}

// ---------------------------------------------------------------------------------------
// Context points

// A message built only on failure from a format string and arguments (held by reference:
// use it within the expression that passes it).
template <class... A>
struct FmtMessage {
  fmt::string_view format;  // checked against the arguments by fmt_msg
  std::tuple<const A&...> args;
  std::string operator()() const {
    return std::apply([&](const A&... a) { return fmt::vformat(format, fmt::make_format_args(a...)); }, args);
  }
};
template <class... A>
[[nodiscard]] FmtMessage<std::remove_cvref_t<A>...> fmt_msg(fmt::format_string<const A&...> format,
                                                            const A&... args) {
  return {fmt::string_view(format), std::tuple<const std::remove_cvref_t<A>&...>(args...)};
}

namespace detail {
// The text of a message: a constant text as it is, a builder run now.
inline std::string_view message_text(std::string_view text) { return text; }
inline std::string_view message_text(const char* text) { return text; }
inline std::string_view message_text(const std::string& text) { return text; }
template <class F>
  requires std::invocable<const F&>
std::string message_text(const F& build) {
  return std::string(build());
}

template <class T>
struct ExpectedParts;
template <class T, class E>
struct ExpectedParts<std::expected<T, E>> {
  using value_type = T;
  using error_type = E;
};
template <class E>
struct TracedInnerT {
  using type = void;
};
template <class E>
struct TracedInnerT<Traced<E>> {
  using type = E;
};
}  // namespace detail

// Passes a lower result on into the Target set with a context location (the call site and
// the message): a success moves through untouched (the message is not built); a failure
// keeps its kind where Target lists it, else becomes Internal; the trace gains one location.
template <class Target, class T, class E, class M>
[[nodiscard]] Result<T, Target> forward(std::expected<T, Traced<E>>&& result, const M& message,
                                        std::source_location loc = std::source_location::current()) {
  if (result.has_value()) [[likely]] {
    if constexpr (std::is_void_v<T>)
      return {};
    else
      return std::move(*result);
  }
  auto text = detail::message_text(message);
  return std::unexpected(convert<Target>(std::move(result.error()), Location::at(loc, text)));
}

// A lower call's foreign error (std::error_code, an exception caught as CaughtException, a
// decoder's error, or a whole traced set value taken as one opaque error) becomes the
// source of an Internal whose new trace holds the call site with the message.
template <class T, class F, class M>
[[nodiscard]] Result<T, Internal> context(std::expected<T, F>&& result, const M& message,
                                          std::source_location loc = std::source_location::current()) {
  if (result.has_value()) [[likely]] {
    if constexpr (std::is_void_v<T>)
      return {};
    else
      return std::move(*result);
  }
  auto text = detail::message_text(message);
  return std::unexpected(Traced<Internal>::from_source(std::move(result.error()), text, loc));
}

namespace detail {
// A failure on its way out of a function with a context location: converts into whatever
// Result the enclosing function returns.
template <class E, class M>
struct Propagating {
  E error;
  const M& message;
  std::source_location loc;

  template <class T, class Target>
  operator std::expected<T, Traced<Target>>() && {
    auto text = message_text(message);
    if constexpr (IsTraced<E>)
      return std::unexpected(convert<Target>(std::move(error), Location::at(loc, text)));
    else
      return std::unexpected(convert<Target>(Traced<Internal>::from_source(std::move(error), text, loc)));
  }
};
template <class E, class M>
Propagating<E, M> propagate(E&& error, const M& message, std::source_location loc = std::source_location::current()) {
  return Propagating<E, M>{std::move(error), message, loc};
}
// A failure on its way out without a new location: the same set, a kind the function's
// set lists, or Internal.
template <class E>
struct PassingOn {
  Traced<E> error;
  template <class T, class Target>
    requires converts_losslessly<E, Target>
  operator std::expected<T, Traced<Target>>() && {
    return std::unexpected(Traced<Target>(std::move(error)));
  }
};
template <class E>
PassingOn<E> pass_on(Traced<E>&& error) {
  return PassingOn<E>{std::move(error)};
}
// A plain error (a function whose result is std::expected<T, E> of an untraced E, such as
// an I/O error or a copy failure) is passed on as it is.
template <class E>
  requires(!IsTraced<E> && !std::is_lvalue_reference_v<E>)
std::unexpected<E> pass_on(E&& error) {
  return std::unexpected<E>(std::move(error));
}
}  // namespace detail

#define BREL_ES_CAT2(a, b) a##b
#define BREL_ES_CAT(a, b) BREL_ES_CAT2(a, b)

// Normal functions: the value of a successful lower result, or return its failure.
#define BREL_TRY(...)                                                                       \
  ({                                                                                        \
    auto brel_try_r_ = (__VA_ARGS__);                                                       \
    if (!brel_try_r_.has_value()) [[unlikely]]                                               \
      return ::brel_error_set::detail::pass_on(std::move(brel_try_r_).error());             \
    *std::move(brel_try_r_);                                                                \
  })
#define BREL_TRY_CTX(expr, message)                                                         \
  ({                                                                                        \
    auto brel_try_r_ = (expr);                                                              \
    if (!brel_try_r_.has_value()) [[unlikely]]                                               \
      return ::brel_error_set::detail::propagate(std::move(brel_try_r_).error(), message);  \
    *std::move(brel_try_r_);                                                                \
  })

// Coroutines: declare `decl` from a successful lower result, or co_return its failure.
#define BREL_CO_TRY(decl, ...)                                                               \
  auto BREL_ES_CAT(brel_co_r_, __LINE__) = (__VA_ARGS__);                                   \
  if (!BREL_ES_CAT(brel_co_r_, __LINE__).has_value()) [[unlikely]]                           \
    co_return ::brel_error_set::detail::pass_on(std::move(BREL_ES_CAT(brel_co_r_, __LINE__)).error()); \
  decl = *std::move(BREL_ES_CAT(brel_co_r_, __LINE__))
#define BREL_CO_TRY_CTX(decl, expr, message)                                                \
  auto BREL_ES_CAT(brel_co_r_, __LINE__) = (expr);                                          \
  if (!BREL_ES_CAT(brel_co_r_, __LINE__).has_value()) [[unlikely]]                           \
    co_return ::brel_error_set::detail::propagate(std::move(BREL_ES_CAT(brel_co_r_, __LINE__)).error(), message); \
  decl = *std::move(BREL_ES_CAT(brel_co_r_, __LINE__))
// Coroutines, when the value is not needed (or the result is Result<void, ...>).
#define BREL_CO_CHECK(...)                                                                  \
  do {                                                                                      \
    auto brel_co_r_ = (__VA_ARGS__);                                                        \
    if (!brel_co_r_.has_value()) [[unlikely]]                                                \
      co_return ::brel_error_set::detail::pass_on(std::move(brel_co_r_).error());           \
  } while (false)
#define BREL_CO_CHECK_CTX(expr, message)                                                    \
  do {                                                                                      \
    auto brel_co_r_ = (expr);                                                               \
    if (!brel_co_r_.has_value()) [[unlikely]]                                                \
      co_return ::brel_error_set::detail::propagate(std::move(brel_co_r_).error(), message); \
  } while (false)

// ---------------------------------------------------------------------------------------
// Foreign error types

// Gives a foreign type its display text in one line (at global namespace):
//   BREL_ERROR_SOURCE(toml::parse_error, "TomlError", std::string(e.description()));
// The expression sees the value as `e`; the debug text is Name("display text").
#define BREL_ERROR_SOURCE(Type, Name, ...)                                                  \
  template <>                                                                               \
  struct brel_error_set::ErrorTraits<Type> {                                                \
    static void display(const Type& e, std::string& out) { out += (__VA_ARGS__); }          \
    static void debug(const Type& e, std::string& out, bool alternate) {                    \
      std::string text;                                                                     \
      display(e, text);                                                                     \
      ::brel_error_set::debug::Tuple(out, alternate, Name).text(text).finish();             \
    }                                                                                       \
    static const ::brel_error_set::ErrorObject* source(const Type&) noexcept { return nullptr; } \
  }

// Operating-system errors: display "<message> (errno N)" for system/generic codes, else
// "<category>: <message>"; debug OsError { category: "...", code: N, message: "..." }.
template <>
struct ErrorTraits<std::error_code> {
  static void display(const std::error_code& e, std::string& out);
  static void debug(const std::error_code& e, std::string& out, bool alternate);
  static const ErrorObject* source(const std::error_code&) noexcept { return nullptr; }
};
// The error of an errno value.
inline std::error_code os_error(int errno_value) { return std::error_code(errno_value, std::system_category()); }

// A plain text error of a given type name, for foreign failures that only have a text.
struct TextError {
  std::string_view type_name;
  std::string text;
  void display(std::string& out) const { out += text; }
  void debug(std::string& out, bool alternate) const { debug::Tuple(out, alternate, type_name).text(text).finish(); }
};

}  // namespace brel_error_set

// fmt support: "{}" writes the display text of any traced error or error object.
template <class E>
struct fmt::formatter<brel_error_set::Traced<E>> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const brel_error_set::Traced<E>& v, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(v.to_string(), ctx);
  }
};

#include "brel-error-set/kinds.h"
#include "brel-error-set/sets.h"
