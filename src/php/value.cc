#include "php/value.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>

#include "glue/glue.h"

namespace kx::php {
namespace {

const Error& ErrInstantiate() {
  static const Error e = Error::New("Unable to instantiate PHP value");
  return e;
}
const Error& ErrCreate() {
  static const Error e = Error::New("Unable to create new PHP value");
  return e;
}
const Error& ErrNilPointer() {
  static const Error e = Error::New("Cannot create value from 'nil' pointer");
  return e;
}
const Error& ErrFromPointer() {
  static const Error e = Error::New("Unable to set PHP value from pointer");
  return e;
}

// Takes ownership of a record returned by a glue getter.
Value Adopt(kx_php_value* record) { return Value(record); }

}  // namespace

ValueKind Value::Kind() const {
  if (value_ == nullptr) return ValueKind::kNull;
  return static_cast<ValueKind>(kx_php_value_kind(value_));
}

int64_t Value::Int() const { return value_ != nullptr ? kx_php_value_get_long(value_) : 0; }

double Value::Float() const { return value_ != nullptr ? kx_php_value_get_double(value_) : 0.0; }

bool Value::Bool() const { return value_ != nullptr && kx_php_value_get_bool(value_) != 0; }

std::string Value::String() const {
  if (value_ == nullptr) return {};
  std::unique_ptr<char, decltype(&std::free)> text(kx_php_value_get_string(value_), &std::free);
  return text ? std::string(text.get()) : std::string();
}

HostList Value::Slice() const {
  HostList out;
  if (value_ == nullptr) return out;
  size_t n = kx_php_value_array_size(value_);
  out.reserve(n);
  kx_php_value_array_reset(value_);
  for (size_t i = 0; i < n; i++) {
    Value elem = Adopt(kx_php_value_array_next_get(value_));
    out.push_back(elem.Interface());
  }
  return out;
}

HostMap Value::Map() const {
  HostMap out;
  if (value_ == nullptr) return out;
  Value keys = Adopt(kx_php_value_array_keys(value_));
  for (const HostValue& key : keys.Slice()) {
    if (key.Is<int64_t>()) {
      Value elem = Adopt(kx_php_value_array_index_get(value_, key.As<int64_t>()));
      out[std::to_string(key.As<int64_t>())] = elem.Interface();
    } else if (key.Is<std::string>()) {
      const std::string& name = key.As<std::string>();
      Value elem = Adopt(kx_php_value_array_key_get(value_, name.c_str()));
      out[name] = elem.Interface();
    }
  }
  return out;
}

HostValue Value::Interface() const {
  switch (Kind()) {
    case ValueKind::kLong: return HostValue(Int());
    case ValueKind::kDouble: return HostValue(Float());
    case ValueKind::kBool: return HostValue(Bool());
    case ValueKind::kString: return HostValue(String());
    case ValueKind::kList: return HostValue(Slice());
    case ValueKind::kMap:
    case ValueKind::kObject: return HostValue(Map());
    default: return HostValue();
  }
}

void Value::Destroy() {
  if (value_ != nullptr) {
    kx_php_value_destroy(value_);
    value_ = nullptr;
  }
}

Result<Value> NewValueFromPtr(const void* zv) {
  if (zv == nullptr) return {Value(), ErrNilPointer()};
  kx_php_value* record = kx_php_value_new();
  if (record == nullptr) return {Value(), ErrCreate()};
  if (kx_php_value_set_zval(record, zv) != 0) {
    kx_php_value_destroy(record);
    return {Value(), ErrFromPointer()};
  }
  return {Value(record), {}};
}

namespace detail {

Result<Value> MakeValue() {
  kx_php_value* record = kx_php_value_new();
  if (record == nullptr) return {Value(), ErrInstantiate()};
  return {Value(record), {}};
}

void SetBool(Value& v, bool b) { kx_php_value_set_bool(v.Ptr(), b ? 1 : 0); }
void SetLong(Value& v, int64_t n) { kx_php_value_set_long(v.Ptr(), n); }
void SetDouble(Value& v, double d) { kx_php_value_set_double(v.Ptr(), d); }
void SetString(Value& v, const std::string& text) { kx_php_value_set_string(v.Ptr(), text.c_str()); }
void SetArray(Value& v, size_t size_hint) { kx_php_value_set_array(v.Ptr(), size_hint); }
void SetObject(Value& v) { kx_php_value_set_object(v.Ptr()); }

void Append(Value& list, Value&& elem) {
  Value spent = std::move(elem);
  kx_php_value_array_next_set(list.Ptr(), spent.Ptr());
}

void SetIndex(Value& array, int64_t key, Value&& elem) {
  Value spent = std::move(elem);
  kx_php_value_array_index_set(array.Ptr(), key, spent.Ptr());
}

void SetKey(Value& array, const std::string& key, Value&& elem) {
  Value spent = std::move(elem);
  kx_php_value_array_key_set(array.Ptr(), key.c_str(), spent.Ptr());
}

void SetProperty(Value& object, const std::string& name, Value&& elem) {
  Value spent = std::move(elem);
  kx_php_value_object_property_set(object.Ptr(), name.c_str(), spent.Ptr());
}

std::string TypeName(const std::type_info& type) {
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> name(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status),
                                                   &std::free);
  return status == 0 && name ? std::string(name.get()) : std::string(type.name());
}

}  // namespace detail
}  // namespace kx::php
