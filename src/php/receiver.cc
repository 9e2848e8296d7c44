/*
 * Host side of receivers. ReceiverTable maps class names to Receivers, each with a factory and its
 * live objects, keyed by the glue's object pointer. Define registers the name with the glue before
 * storing the Receiver. The extern "C" callbacks reach objects only through the table set by
 * SetCurrent, then the class name, then the object pointer. New stores what the factory makes and
 * Free erases it. Between those, Get, Set, Exists and Call dispatch to the HostObject's named
 * getters, setters and callers, and no C++ exception leaves a callback.
 */
#include "php/receiver.h"

#include <cstdlib>
#include <cstring>
#include <exception>

#include "glue/receivers.h"

namespace kx::php {
namespace {

const Error& ErrInstantiate() {
  // A function-local static built on first use and shared by every failed instantiation.
  static const Error e = Error::New("Failed to instantiate method receiver");
  return e;
}

// A malloc'd copy for the glue, which frees it.
char* GlueText(const std::string& text) { return strdup(text.c_str()); }

}  // namespace

// ---- HostObject ------------------------------------------------------------------

HostObject& HostObject::AddField(const std::string& name, Getter get, Setter set) {
  // A later field of the same name replaces the earlier one. Returning *this lets definitions
  // chain.
  values_[name] = FieldHandle{std::move(get), std::move(set)};
  return *this;
}

HostObject& HostObject::AddMethod(const std::string& name, Caller call) {
  methods_[name] = std::move(call);
  return *this;
}

// Only exported fields are bound. Each getter and setter holds a shared_ptr to the record, keeping
// it alive as long as any object that uses it. A read-only binding leaves the setter empty, so
// writes are dropped while reads and Exists still work.
void HostObject::BindRecord(const std::shared_ptr<HostRecord>& self, bool writable) {
  for (size_t i = 0; i < self->fields.size(); i++) {
    const HostField& field = self->fields[i];
    if (!field.exported) continue;
    // By index: the record's fields are fixed once it is shared.
    Getter get = [self, i]() { return NewValue(self->fields[i].value); };
    Setter set;
    if (writable) {
      // A record's field holds any host value.
      set = [self, i](const HostValue& v) {
        // Null writes are ignored here as well as in ReceiverObject::Set.
        if (!v.IsNull()) self->fields[i].value = v;
      };
    }
    AddField(field.name, std::move(get), std::move(set));
  }
}

// ---- ReceiverObject ----------------------------------------------------------------

Result<Value> ReceiverObject::Get(const std::string& name) const {
  auto it = instance_.values_.find(name);
  // A field with no getter reads as missing, even though Exists still reports it.
  if (it == instance_.values_.end() || !it->second.get) {
    return {Value(), Errorf("Value '{}' does not exist or is not addressable", name)};
  }
  return it->second.get();
}

void ReceiverObject::Set(const std::string& name, const HostValue& value) {
  auto it = instance_.values_.find(name);
  // Unknown names, read-only fields and null values are dropped without any report.
  if (it == instance_.values_.end() || !it->second.set || value.IsNull()) return;
  it->second.set(value);
}

// Only fields are counted: a method name reports false.
bool ReceiverObject::Exists(const std::string& name) const { return instance_.values_.count(name) != 0; }

Value ReceiverObject::Call(const std::string& name, const HostList& args) {
  auto it = instance_.methods_.find(name);
  // An unknown method or an empty caller yields a default Value, not an error.
  if (it == instance_.methods_.end() || !it->second) return Value();
  return it->second(args);
}

// ---- Receiver ------------------------------------------------------------------------

Result<std::unique_ptr<ReceiverObject>> Receiver::NewObject(const HostList& args) const {
  // A destroyed receiver (no factory left) and a factory that returns nothing give the same error.
  if (!create_) return {nullptr, ErrInstantiate()};
  std::optional<HostObject> made = create_(args);
  if (!made) return {nullptr, ErrInstantiate()};
  return {std::make_unique<ReceiverObject>(std::move(*made)), {}};
}

// Running twice does nothing, because the factory is cleared. Clearing `objects_` means later
// callbacks for objects still alive in the request find nothing: reads report unfilled and calls
// produce no result.
void Receiver::Destroy() {
  if (!create_) return;
  kx_php_receiver_destroy(name_.c_str());
  create_ = nullptr;
  objects_.clear();
}

// ---- ReceiverTable -----------------------------------------------------------------------

namespace {
// Callbacks see receivers only through this pointer. While it is null, every class counts as
// unknown.
ReceiverTable* g_current_table = nullptr;
}  // namespace

void ReceiverTable::SetCurrent(ReceiverTable* table) { g_current_table = table; }

// Both checks run before the glue is called, so the glue never enters a class this table would
// reject. A name such as "Foo" followed by a zero byte would otherwise register as "Foo".
Error ReceiverTable::Define(const std::string& name, ReceiverFactory factory) {
  if (receivers_.count(name) != 0) return Errorf("Failed to define duplicate receiver '{}'", name);
  // The glue sees names up to their first zero byte.
  if (name.find('\0') != std::string::npos) return Errorf("Failed to define receiver '{}'", name);
  switch (kx_php_receiver_define(name.c_str())) {
    case KX_PHP_RECEIVER_OK: break;
    case KX_PHP_RECEIVER_NAME_TAKEN: return Errorf("Failed to define receiver '{}': the class name is taken", name);
    default: return Errorf("Failed to define receiver '{}'", name);
  }
  // The Receiver is stored only after the glue accepted the name, so a taken name leaves the table
  // unchanged.
  receivers_[name] = std::make_unique<Receiver>(name, std::move(factory));
  return {};
}

void ReceiverTable::DestroyAll() {
  // Each Destroy tells the glue to stop entering the class before clearing the map drops the
  // Receivers.
  for (auto& [name, receiver] : receivers_) receiver->Destroy();
  receivers_.clear();
}

// ---- callbacks of the glue ----------------------------------------------------------------
//
// Nothing may unwind through the interpreter: every callback catches all.

struct ReceiverCallbacks {
  static Receiver* FindReceiver(const char* class_name) {
    ReceiverTable* table = g_current_table;
    if (table == nullptr) return nullptr;
    auto it = table->receivers_.find(class_name);
    return it == table->receivers_.end() ? nullptr : it->second.get();
  }

  static ReceiverObject* Find(const char* class_name, void* object) {
    Receiver* receiver = FindReceiver(class_name);
    if (receiver == nullptr) return nullptr;
    auto it = receiver->objects_.find(object);
    return it == receiver->objects_.end() ? nullptr : it->second.get();
  }

  static int New(const char* class_name, void* object, const void* args) {
    Receiver* receiver = FindReceiver(class_name);
    if (receiver == nullptr) return 1;
    auto array = NewValueFromPtr(args);
    if (array.err) return 1;
    auto made = receiver->NewObject(array.value.Slice());
    if (made.err) return 1;
    // The object is keyed by the glue's pointer and replaces any earlier entry under the same
    // pointer. Any failure before this returns 1, and nothing is stored.
    receiver->objects_[object] = std::move(made.value);
    return 0;
  }

  static int Get(const char* class_name, void* object, const char* name, void* out) {
    ReceiverObject* obj = Find(class_name, object);
    if (obj == nullptr) return 0;
    auto value = obj->Get(name);
    // A failed read or a value with no interpreter value leaves `out` null and reports it
    // unfilled.
    if (value.err || value.value.Ptr() == nullptr) return 0;
    kx_php_value_copy_into(value.value.Ptr(), out);
    return 1;
  }

  static void Set(const char* class_name, void* object, const char* name, const void* value) {
    ReceiverObject* obj = Find(class_name, object);
    if (obj == nullptr) return;
    auto written = NewValueFromPtr(value);
    if (written.err) return;
    // The host value is taken out before the wrapper made by NewValueFromPtr is destroyed.
    HostValue host = written.value.Interface();
    written.value.Destroy();
    obj->Set(name, host);
  }

  static int Exists(const char* class_name, void* object, const char* name) {
    ReceiverObject* obj = Find(class_name, object);
    return obj != nullptr && obj->Exists(name) ? 1 : 0;
  }

  static char* Call(const char* class_name, void* object, const char* method, const void* args, void* out) {
    ReceiverObject* obj = Find(class_name, object);
    if (obj == nullptr) return nullptr;
    auto array = NewValueFromPtr(args);
    if (array.err) return nullptr;
    Value result;
    // Only the method itself is guarded here: its exception becomes a malloc'd message for the
    // script. A result of nullptr means no exception.
    try {
      result = obj->Call(method, array.value.Slice());
    } catch (const std::exception& e) {
      return GlueText(e.what());
    } catch (...) {
      return GlueText(std::string("Method '") + method + "' of receiver '" + class_name + "' failed");
    }
    // `out` is filled only when the result holds an interpreter value; otherwise it stays null.
    if (result.Ptr() != nullptr) kx_php_value_copy_into(result.Ptr(), out);
    return nullptr;
  }

  static void Free(const char* class_name, void* object) {
    // Erasing the entry destroys the ReceiverObject. A pointer that is not stored does nothing.
    if (Receiver* receiver = FindReceiver(class_name)) receiver->objects_.erase(object);
  }
};

}  // namespace kx::php

using kx::php::ReceiverCallbacks;

extern "C" int kx_php_host_receiver_new(const char* class_name, void* object, const void* args) {
  try {
    // Each wrapper maps an escaping exception to its neutral result, so nothing unwinds through
    // the interpreter's C frames.
    return ReceiverCallbacks::New(class_name, object, args);
  } catch (...) {
    return 1;  // a factory that throws makes nothing
  }
}

extern "C" int kx_php_host_receiver_get(const char* class_name, void* object, const char* name, void* out) {
  try {
    return ReceiverCallbacks::Get(class_name, object, name, out);
  } catch (...) {
    return 0;
  }
}

extern "C" void kx_php_host_receiver_set(const char* class_name, void* object, const char* name, const void* value) {
  try {
    ReceiverCallbacks::Set(class_name, object, name, value);
  } catch (...) {
    // the write is dropped
  }
}

extern "C" int kx_php_host_receiver_exists(const char* class_name, void* object, const char* name) {
  try {
    return ReceiverCallbacks::Exists(class_name, object, name);
  } catch (...) {
    return 0;
  }
}

extern "C" char* kx_php_host_receiver_call(const char* class_name, void* object, const char* method, const void* args,
                                           void* out) {
  try {
    return ReceiverCallbacks::Call(class_name, object, method, args, out);
  } catch (...) {
    // An exception from outside the guarded method call, such as argument conversion, gives no
    // script exception.
    return nullptr;
  }
}

extern "C" void kx_php_host_receiver_free(const char* class_name, void* object) {
  try {
    ReceiverCallbacks::Free(class_name, object);
  } catch (...) {
  }
}
