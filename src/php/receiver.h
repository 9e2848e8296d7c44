// Receivers: host objects that PHP scripts construct and use as classes.
//
//   struct Counter {
//     int64_t n = 0;
//     int64_t Add(int64_t d) { return n += d; }
//     static auto PhpFields() { return std::make_tuple(kx::php::Field("n", &Counter::n)); }
//     static auto PhpMethods() { return std::make_tuple(kx::php::Method("Add", &Counter::Add)); }
//   };
//   engine->Define("Counter", [](const HostList&) -> std::optional<HostObject> {
//     return HostObject::Of(std::make_shared<Counter>());
//   });
//   // PHP: $c = new Counter(); $c->n = 5; echo $c->Add(2);   // 7
//
// A script's `new` calls the factory with the constructor's arguments; reads,
// writes and isset/empty/property_exists tests of properties, and method
// calls, are then served by the host object's public fields and methods,
// converted as value.h describes. Method names are matched exactly, case
// included. What a script cannot do is not an error for it: a missing or
// unconvertible property reads as null, a write that does not fit is ignored,
// a call that does not fit answers null. `new` throws the PHP Exception
// "Failed to instantiate method receiver" when the factory answers with
// nothing; a host method that throws raises a PHP Exception with its message.
//
// Everything runs on the interpreter's thread, inside the script; nothing is
// locked.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "base/error.h"
#include "php/value.h"

namespace kx::php {

// A method of a struct published through a static `PhpMethods()` returning a
// tuple of Method(...). Its parameters must be of the types that a script's
// values arrive as: int64_t, double, bool, std::string, HostList, HostMap or
// HostValue (any value but null), by value or const reference.
template <class C, class F>
struct MethodDesc {
  const char* name;
  F C::*fn;
};
template <class C, class F>
constexpr MethodDesc<C, F> Method(const char* name, F C::*fn) {
  static_assert(std::is_function_v<F>, "Method() takes a member function");
  return {name, fn};
}

namespace detail {

// The host types that script values arrive as, without conversion.
template <class P>
constexpr bool kIsArrivingType = std::is_same_v<P, HostValue> || std::is_same_v<P, int64_t> ||
                                 std::is_same_v<P, double> || std::is_same_v<P, bool> ||
                                 std::is_same_v<P, std::string> || std::is_same_v<P, HostList> ||
                                 std::is_same_v<P, HostMap>;

// Takes a script value into a host slot of type P when it fits as it is; a
// null never fits.
template <class P>
bool Take(const HostValue& v, P* out) {
  if (v.IsNull()) return false;
  if constexpr (std::is_same_v<P, HostValue>) {
    *out = v;
    return true;
  } else if constexpr (kIsArrivingType<P>) {
    if (!v.Is<P>()) return false;
    *out = v.As<P>();
    return true;
  } else {
    return false;  // no conversion between widths or types
  }
}

template <class F>
struct Signature;
template <class R, class... A>
struct Signature<R(A...)> {
  using Ret = R;
  using Params = std::tuple<std::remove_cvref_t<A>...>;
  static constexpr size_t kArity = sizeof...(A);
};
template <class R, class... A>
struct Signature<R(A...) const> : Signature<R(A...)> {};
template <class R, class... A>
struct Signature<R(A...) noexcept> : Signature<R(A...)> {};
template <class R, class... A>
struct Signature<R(A...) const noexcept> : Signature<R(A...)> {};

template <class T>
struct IsTuple : std::false_type {};
template <class... E>
struct IsTuple<std::tuple<E...>> : std::true_type {};
template <class A, class B>
struct IsTuple<std::pair<A, B>> : std::true_type {};

// One result converts as it is; several (a tuple or pair) as a list in
// order. A failed conversion gives an empty Value: no answer.
template <class R>
Value ConvertResult(const R& result) {
  if constexpr (IsTuple<R>::value) {
    auto list = MakeValue();
    if (list.err) return Value();
    SetArray(list.value, std::tuple_size_v<R>);
    bool ok = std::apply(
        [&](const auto&... elem) {
          auto one = [&](const auto& e) {
            auto made = NewValue(e);
            if (made.err) return false;
            Append(list.value, std::move(made.value));
            return true;
          };
          return (one(elem) && ...);
        },
        result);
    return ok ? std::move(list.value) : Value();
  } else {
    auto made = NewValue(result);
    return made.err ? Value() : std::move(made.value);
  }
}

}  // namespace detail

// A host object as scripts see it: public fields and methods by name. Made
// from a struct that publishes PhpFields() (value.h) and PhpMethods(), from a
// HostRecord, or by hand. Copyable; copies share the instance.
class HostObject {
 public:
  // Converts the field's current value.
  using Getter = std::function<Result<Value>()>;
  // Stores a script's value; ignores one that does not fit.
  using Setter = std::function<void(const HostValue&)>;
  // Calls with the script's arguments; an empty Value is no answer (the
  // arguments do not fit, no result, or a result that does not convert).
  // Exceptions pass through to the receiver.
  using Caller = std::function<Value(const HostList&)>;

  HostObject() = default;

  // A struct shared with the host: scripts read and write its fields (when
  // their type is one a script's values arrive as, see Method) and call its
  // methods; the host sees the changes.
  template <class T>
  static HostObject Of(std::shared_ptr<T> instance) {
    return Bind(std::move(instance), true);
  }
  // A copy of a struct: its fields can only be read; methods act on the copy.
  template <class T>
  static HostObject Copy(T instance) {
    return Bind(std::make_shared<T>(std::move(instance)), false);
  }

  // A field or method added by hand; a setter left empty makes the field
  // read-only. A later one of the same name replaces the earlier.
  HostObject& AddField(const std::string& name, Getter get, Setter set = nullptr);
  HostObject& AddMethod(const std::string& name, Caller call);

 private:
  friend class ReceiverObject;
  struct FieldHandle {
    Getter get;
    Setter set;
  };

  template <class T>
  static HostObject Bind(std::shared_ptr<T> self, bool writable) {
    HostObject obj;
    obj.instance_ = self;
    if constexpr (std::is_same_v<T, HostRecord>) {
      obj.BindRecord(self, writable);
    } else {
      if constexpr (requires { T::PhpFields(); }) {
        std::apply([&](const auto&... f) { (obj.BindField(self, f, writable), ...); }, T::PhpFields());
      }
      if constexpr (requires { T::PhpMethods(); }) {
        std::apply([&](const auto&... m) { (obj.BindMethod(self, m), ...); }, T::PhpMethods());
      }
    }
    return obj;
  }

  template <class T, class M>
  void BindField(const std::shared_ptr<T>& self, const FieldDesc<T, M>& f, bool writable) {
    if (!f.exported) return;
    M T::*member = f.member;
    Getter get = [self, member]() { return NewValue((*self).*member); };
    Setter set;
    if constexpr (detail::kIsArrivingType<M>) {
      if (writable) {
        set = [self, member](const HostValue& v) {
          M taken{};
          if (detail::Take(v, &taken)) (*self).*member = std::move(taken);
        };
      }
    }
    AddField(f.name, std::move(get), std::move(set));
  }

  void BindRecord(const std::shared_ptr<HostRecord>& self, bool writable);

  template <class T, class F>
  void BindMethod(const std::shared_ptr<T>& self, const MethodDesc<T, F>& m) {
    using Sig = detail::Signature<F>;
    F T::*fn = m.fn;
    AddMethod(m.name, [self, fn](const HostList& args) -> Value {
      if (args.size() != Sig::kArity) return Value();
      typename Sig::Params params;
      bool fits = std::apply(
          [&](auto&... p) {
            [[maybe_unused]] size_t i = 0;
            return (ParamFits(args[i++], &p) && ...);
          },
          params);
      if (!fits) return Value();
      if constexpr (std::is_void_v<typename Sig::Ret>) {
        std::apply([&](auto&... p) { ((*self).*fn)(p...); }, params);
        return Value();
      } else {
        return detail::ConvertResult(std::apply([&](auto&... p) { return ((*self).*fn)(p...); }, params));
      }
    });
  }

  template <class P>
  static bool ParamFits(const HostValue& v, P* out) {
    static_assert(detail::kIsArrivingType<P>,
                  "receiver method parameters take int64_t, double, bool, std::string, HostList, "
                  "HostMap or HostValue");
    return detail::Take(v, out);
  }

  std::shared_ptr<void> instance_;  // keeps what the handles reach alive
  std::map<std::string, FieldHandle> values_;
  std::map<std::string, Caller> methods_;
};

// Makes the host object for a script's `new` from the constructor's
// arguments; nothing makes `new` fail.
using ReceiverFactory = std::function<std::optional<HostObject>(const HostList& args)>;

// One object that a receiver's factory made.
class ReceiverObject {
 public:
  explicit ReceiverObject(HostObject instance) : instance_(std::move(instance)) {}

  // The public field's current value. Errors: "Value '<name>' does not exist
  // or is not addressable", or the conversion's.
  Result<Value> Get(const std::string& name) const;
  // Stores into the public field when it can be written and the value fits
  // its type as it is; otherwise nothing happens.
  void Set(const std::string& name, const HostValue& value);
  bool Exists(const std::string& name) const;
  // The method's answer; an empty Value when there is no such method or it
  // gives none. Exceptions of the method pass through.
  Value Call(const std::string& name, const HostList& args);

 private:
  HostObject instance_;
};

// A class defined with Engine::Define. Owned by the engine.
class Receiver {
 public:
  Receiver(std::string name, ReceiverFactory create) : name_(std::move(name)), create_(std::move(create)) {}
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;

  const std::string& Name() const { return name_; }

  // Calls the factory. Error: "Failed to instantiate method receiver" when it
  // answers with nothing (or the receiver is destroyed).
  Result<std::unique_ptr<ReceiverObject>> NewObject(const HostList& args) const;

  // Drops the factory and the objects; from the next request on, scripts no
  // longer see the class (objects that live in the current one read as
  // empty). Repeating it does nothing.
  void Destroy();

 private:
  friend struct ReceiverCallbacks;
  std::string name_;
  ReceiverFactory create_;
  // The objects scripts hold, by the interpreter's object; an entry leaves
  // when the interpreter releases the object.
  std::unordered_map<void*, std::unique_ptr<ReceiverObject>> objects_;
};

// The receivers defined in the running engine, by class name. The engine
// owns its table and makes it current while it runs; the interpreter's
// callbacks look receivers up in the current table.
class ReceiverTable {
 public:
  ReceiverTable() = default;
  ReceiverTable(const ReceiverTable&) = delete;
  ReceiverTable& operator=(const ReceiverTable&) = delete;

  // Defines the PHP class `name` in the running interpreter, with the errors
  // Engine::Define lists.
  Error Define(const std::string& name, ReceiverFactory factory);
  // Destroys every receiver; none is defined afterwards.
  void DestroyAll();
  // Makes `table` the one the callbacks use; nullptr: none.
  static void SetCurrent(ReceiverTable* table);

 private:
  friend struct ReceiverCallbacks;
  std::map<std::string, std::unique_ptr<Receiver>> receivers_;
};

}  // namespace kx::php
