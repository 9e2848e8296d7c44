// Values passed between the host and the embedded PHP interpreter.
//
// A `Value` is the host's handle of one interpreter value. It is made from a
// host value by `NewValue` or from an interpreter value by `NewValueFromPtr`,
// and read back with `Interface`, `Int`, `Float`, `Bool`, `String`, `Slice`
// and `Map`.
//
// Host values: nothing (std::monostate, nullptr), bool, signed integers of 8
// to 64 bits, float and double, texts (std::string, std::string_view, C
// strings and literals), std::vector of host values, std::map / std::unordered_map keyed
// by signed integers or texts, `HostValue` (a dynamic host value), and
// records: `HostRecord`, or a struct that publishes its fields through a
// static `PhpFields()` returning a tuple of `Field(...)` / `HiddenField(...)`:
//
//   struct Point {
//     int64_t X;
//     std::string note;
//     static auto PhpFields() {
//       return std::make_tuple(kx::php::Field("X", &Point::X),
//                              kx::php::HiddenField("note", &Point::note));
//     }
//   };
//
// Only public fields become object properties, named as declared. Any other
// sort (unsigned integers, plain char, pointers, fixed-size arrays...) fails
// with "Unable to create value of unknown type '<type>'".
//
// Texts cross into and out of the interpreter as zero-terminated texts: they
// are cut at their first zero byte.
//
// Lifetime: a Value holds memory of the PHP request in which it was made and
// must be destroyed (or go out of scope) before that request's context is
// destroyed. Not thread-safe: use it only on the thread that runs the engine.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <typeinfo>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.h"

extern "C" {
struct kx_php_value;
}

namespace kx::php {

// The kind of an interpreter value. The numbers are part of the interface.
enum class ValueKind : int32_t {
  kNull = 0,
  kLong = 1,    // 64-bit signed integer
  kDouble = 2,  // double-precision floating point
  kBool = 3,
  kString = 4,  // text (bytes)
  kList = 5,    // array whose keys are exactly 0, 1, 2, ... in order
  kMap = 6,     // any other array
  kObject = 7,
};

class HostValue;
struct HostField;

// A record: named fields in declaration order; only exported ones convert.
struct HostRecord {
  std::vector<HostField> fields;
};

using HostList = std::vector<HostValue>;
using HostMap = std::map<std::string, HostValue>;
using HostIntMap = std::map<int64_t, HostValue>;

// A dynamic host value. Read-backs produce monostate, bool, int64_t, double,
// std::string, HostList or HostMap.
class HostValue {
 public:
  using Storage =
      std::variant<std::monostate, bool, int64_t, double, std::string, HostList, HostMap, HostIntMap, HostRecord>;

  HostValue() = default;
  HostValue(std::nullptr_t) {}
  HostValue(bool b) : v_(b) {}
  template <class T>
  requires(std::is_integral_v<T>&& std::is_signed_v<T> && !std::is_same_v<T, char> && !std::is_same_v<T, bool>)
      HostValue(T n)
      : v_(static_cast<int64_t>(n)) {}
  HostValue(float d) : v_(static_cast<double>(d)) {}
  HostValue(double d) : v_(d) {}
  HostValue(const char* s) : v_(std::string(s)) {}
  HostValue(std::string s) : v_(std::move(s)) {}
  HostValue(std::string_view s) : v_(std::string(s)) {}
  HostValue(HostList l) : v_(std::move(l)) {}
  HostValue(HostMap m) : v_(std::move(m)) {}
  HostValue(HostIntMap m) : v_(std::move(m)) {}
  HostValue(HostRecord r) : v_(std::move(r)) {}

  const Storage& storage() const { return v_; }
  bool IsNull() const { return std::holds_alternative<std::monostate>(v_); }
  template <class T>
  bool Is() const {
    return std::holds_alternative<T>(v_);
  }
  // The alternative T; throws std::bad_variant_access when it is another.
  template <class T>
  const T& As() const {
    return std::get<T>(v_);
  }

  friend bool operator==(const HostValue& a, const HostValue& b);

 private:
  Storage v_;
};

struct HostField {
  std::string name;
  bool exported = true;
  HostValue value;
  friend bool operator==(const HostField&, const HostField&) = default;
};

inline bool operator==(const HostRecord& a, const HostRecord& b) { return a.fields == b.fields; }
inline bool operator==(const HostValue& a, const HostValue& b) { return a.v_ == b.v_; }

// A field of a struct that publishes itself with PhpFields().
template <class C, class M>
struct FieldDesc {
  const char* name;
  M C::*member;
  bool exported;
};
template <class C, class M>
constexpr FieldDesc<C, M> Field(const char* name, M C::*member) {
  return {name, member, true};
}
template <class C, class M>
constexpr FieldDesc<C, M> HiddenField(const char* name, M C::*member) {
  return {name, member, false};
}

// The host's handle of one interpreter value. Move-only; destroying it (or
// calling Destroy, which may be repeated) releases the interpreter value.
// A destroyed Value reads as null.
class Value {
 public:
  Value() = default;
  explicit Value(kx_php_value* record) : value_(record) {}
  Value(Value&& other) noexcept : value_(std::exchange(other.value_, nullptr)) {}
  Value& operator=(Value&& other) noexcept {
    if (this != &other) {
      Destroy();
      value_ = std::exchange(other.value_, nullptr);
    }
    return *this;
  }
  Value(const Value&) = delete;
  Value& operator=(const Value&) = delete;
  ~Value() { Destroy(); }

  ValueKind Kind() const;
  // By kind: Int, Float, Bool, String, Slice, or Map for maps and objects;
  // nothing for null.
  HostValue Interface() const;
  // Converted by the interpreter's rules when the kind differs.
  int64_t Int() const;
  double Float() const;
  bool Bool() const;
  // Objects give their text conversion, or an empty text without one.
  std::string String() const;
  // The elements in iteration order; a scalar gives a one-element list.
  HostList Slice() const;
  // Keys as texts (integer keys in decimal); a scalar gives {"0": value}.
  HostMap Map() const;
  // The glue record, for glue functions that take a value.
  kx_php_value* Ptr() const { return value_; }
  void Destroy();

 private:
  kx_php_value* value_ = nullptr;
};

// A new Value holding a copy of the interpreter value `zv` (a zval*).
// Errors: "Cannot create value from 'nil' pointer", "Unable to create new
// PHP value", "Unable to set PHP value from pointer" (a resource or an
// internal type).
Result<Value> NewValueFromPtr(const void* zv);

namespace detail {

Result<Value> MakeValue();  // a fresh null, or "Unable to instantiate PHP value"
void SetBool(Value& v, bool b);
void SetLong(Value& v, int64_t n);
void SetDouble(Value& v, double d);
void SetString(Value& v, const std::string& text);
void SetArray(Value& v, size_t size_hint);
void SetObject(Value& v);
// The element's content moves into the container.
void Append(Value& list, Value&& elem);
void SetIndex(Value& array, int64_t key, Value&& elem);
void SetKey(Value& array, const std::string& key, Value&& elem);
void SetProperty(Value& object, const std::string& name, Value&& elem);
std::string TypeName(const std::type_info& type);

template <class T>
struct IsVector : std::false_type {};
template <class E, class A>
struct IsVector<std::vector<E, A>> : std::true_type {};

template <class T>
struct IsMap : std::false_type {};
template <class K, class V, class C, class A>
struct IsMap<std::map<K, V, C, A>> : std::true_type {};
template <class K, class V, class H, class E, class A>
struct IsMap<std::unordered_map<K, V, H, E, A>> : std::true_type {};

template <class T>
constexpr bool kIsHostInteger = std::is_integral_v<T>&& std::is_signed_v<T> && !std::is_same_v<T, char> &&
                                !std::is_same_v<T, bool>;

// Texts; a char array is a string literal.
template <class T>
constexpr bool kIsText = std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view> ||
                         std::is_same_v<T, const char*> || std::is_same_v<T, char*> ||
                         (std::is_array_v<T> && std::is_same_v<std::remove_cv_t<std::remove_extent_t<T>>, char>);

template <class T>
Error Fill(Value& out, const T& v);

template <class T>
Error FillElement(const T& elem, Value* made) {
  auto r = MakeValue();
  if (r.err) return r.err;
  if (Error err = Fill(r.value, elem)) return err;
  *made = std::move(r.value);
  return {};
}

template <class T>
Error Fill(Value& out, const T& v) {
  using D = std::remove_cv_t<T>;
  if constexpr (std::is_same_v<D, HostValue>) {
    return std::visit([&out](const auto& alt) { return Fill(out, alt); }, v.storage());
  } else if constexpr (std::is_same_v<D, std::monostate> || std::is_same_v<D, std::nullptr_t>) {
    return {};
  } else if constexpr (std::is_same_v<D, bool>) {
    SetBool(out, v);
    return {};
  } else if constexpr (kIsHostInteger<D>) {
    SetLong(out, static_cast<int64_t>(v));
    return {};
  } else if constexpr (std::is_same_v<D, float> || std::is_same_v<D, double>) {
    SetDouble(out, static_cast<double>(v));
    return {};
  } else if constexpr (kIsText<D>) {
    if constexpr (std::is_array_v<D>) {
      SetString(out, std::string(v));
    } else if constexpr (std::is_pointer_v<D>) {
      SetString(out, v != nullptr ? std::string(v) : std::string());
    } else {
      SetString(out, std::string(v));
    }
    return {};
  } else if constexpr (IsVector<D>::value) {
    SetArray(out, v.size());
    for (const auto& e : v) {
      Value elem;
      if (Error err = FillElement(e, &elem)) return err;
      Append(out, std::move(elem));
    }
    return {};
  } else if constexpr (IsMap<D>::value) {
    using K = typename D::key_type;
    if constexpr (kIsHostInteger<K> || std::is_same_v<K, std::string> || std::is_same_v<K, std::string_view>) {
      SetArray(out, v.size());
      for (const auto& [key, e] : v) {
        Value elem;
        if (Error err = FillElement(e, &elem)) return err;
        if constexpr (kIsHostInteger<K>) {
          SetIndex(out, static_cast<int64_t>(key), std::move(elem));
        } else {
          SetKey(out, std::string(key), std::move(elem));
        }
      }
      return {};
    } else {
      return Errorf("Unable to create value of unknown type '{}'", TypeName(typeid(D)));
    }
  } else if constexpr (std::is_same_v<D, HostRecord>) {
    SetObject(out);
    for (const auto& field : v.fields) {
      if (!field.exported) continue;
      Value elem;
      if (Error err = FillElement(field.value, &elem)) return err;
      SetProperty(out, field.name, std::move(elem));
    }
    return {};
  } else if constexpr (requires { D::PhpFields(); }) {
    SetObject(out);
    Error err;
    std::apply(
        [&](const auto&... fields) {
          auto one = [&](const auto& f) {
            if (err || !f.exported) return;
            Value elem;
            err = FillElement(v.*(f.member), &elem);
            if (!err) SetProperty(out, f.name, std::move(elem));
          };
          (one(fields), ...);
        },
        D::PhpFields());
    return err;
  } else {
    return Errorf("Unable to create value of unknown type '{}'", TypeName(typeid(D)));
  }
}

}  // namespace detail

// A new Value converted from a host value (see the top of this file). On
// error the partly built value is destroyed and nothing is returned.
template <class T>
Result<Value> NewValue(const T& v) {
  auto made = detail::MakeValue();
  if (made.err) return made;
  if (Error err = detail::Fill(made.value, v)) {
    made.value.Destroy();
    return {Value(), err};
  }
  return made;
}

}  // namespace kx::php
