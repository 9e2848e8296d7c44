/* Interpreter values for the host: a record from the process heap holding
 * one zval (whose contents live in the request's memory) and its kind. */
#include <stdlib.h>
#include <string.h>

#include "php.h"
#include "zend_exceptions.h"

#include "glue.h"
#include "receivers.h"

/* The record lives on the process heap while its zval's contents are request memory. `kind` is
   cached, not recomputed from the zval: the setters and kx_php_value_set_zval write it, the index
   and key setters force it to map, and appending leaves it as it was. */
struct kx_php_value {
  zval internal;
  int32_t kind;
  HashPosition pos; /* our own iteration position: the table is never moved */
};

/* Array kinds: a list has exactly the keys 0, 1, 2, ... in iteration order
 * and no hole at its end (element count equals the next free key). */
static int32_t array_kind(HashTable *ht) {
  uint32_t count = zend_hash_num_elements(ht);
  if (count == 0) {
    return KX_PHP_KIND_LIST;
  }
  /* The element count must equal the next free key. For example, [5 => "x"] has count 1 but next
     free key 6, so it is a map, as is [0 => "a"] after appending "b" and unsetting key 1. */
  if (ht->nNextFreeElement != (zend_long)count) {
    return KX_PHP_KIND_MAP;
  }
  /* Counts agree, so the keys are walked in order. [1 => "a", 0 => "b"] has count 2 and next free
     key 2, but its first key is 1 where 0 is expected, so it is a map. */
  zend_ulong expected = 0;
  zend_ulong index;
  zend_string *key;
  ZEND_HASH_FOREACH_KEY(ht, index, key) {
    if (key != NULL || index != expected) {
      return KX_PHP_KIND_MAP;
    }
    expected++;
  }
  ZEND_HASH_FOREACH_END();
  return KX_PHP_KIND_LIST;
}

/* The kind of a dereferenced zval, or -1 for a type that has none. */
static int32_t kind_of(const zval *zv) {
  /* Both booleans share one kind. Every type not listed, such as resources, undef or references
     that were not dereferenced first, gets -1, and callers treat that as "cannot hold". */
  switch (Z_TYPE_P(zv)) {
    case IS_NULL: return KX_PHP_KIND_NULL;
    case IS_LONG: return KX_PHP_KIND_LONG;
    case IS_DOUBLE: return KX_PHP_KIND_DOUBLE;
    case IS_TRUE:
    case IS_FALSE: return KX_PHP_KIND_BOOL;
    case IS_STRING: return KX_PHP_KIND_STRING;
    case IS_ARRAY: return array_kind(Z_ARRVAL_P(zv));
    case IS_OBJECT: return KX_PHP_KIND_OBJECT;
    default: return -1;
  }
}

/* The Zend API takes zvals it only reads as non-const pointers. */
static zval *inner(const kx_php_value *v) { return (zval *)&v->internal; }

/* An INDIRECT slot is resolved before a reference, because symbol and property tables store
   INDIRECT entries that point at a slot that may itself hold a reference. */
static const zval *deref(const zval *zv) {
  if (Z_TYPE_P(zv) == IS_INDIRECT) {
    zv = Z_INDIRECT_P(zv);
  }
  if (Z_ISREF_P(zv)) {
    zv = Z_REFVAL_P(zv);
  }
  return zv;
}

/* Returns NULL only when malloc fails. A new value is null with its iteration position at zero. */
kx_php_value *kx_php_value_new(void) {
  kx_php_value *v = malloc(sizeof(*v));
  if (v == NULL) {
    return NULL;
  }
  ZVAL_NULL(&v->internal);
  v->kind = KX_PHP_KIND_NULL;
  v->pos = 0;
  return v;
}

/* Releases the zval's contents before freeing the record. A NULL argument is ignored. */
void kx_php_value_destroy(kx_php_value *v) {
  if (v == NULL) {
    return;
  }
  zval_ptr_dtor(&v->internal);
  free(v);
}

int32_t kx_php_value_kind(const kx_php_value *v) { return v->kind; }

void kx_php_value_set_null(kx_php_value *v) {
  ZVAL_NULL(&v->internal);
  v->kind = KX_PHP_KIND_NULL;
}

void kx_php_value_set_long(kx_php_value *v, int64_t n) {
  ZVAL_LONG(&v->internal, (zend_long)n);
  v->kind = KX_PHP_KIND_LONG;
}

void kx_php_value_set_double(kx_php_value *v, double d) {
  ZVAL_DOUBLE(&v->internal, d);
  v->kind = KX_PHP_KIND_DOUBLE;
}

void kx_php_value_set_bool(kx_php_value *v, int b) {
  ZVAL_BOOL(&v->internal, b != 0);
  v->kind = KX_PHP_KIND_BOOL;
}

void kx_php_value_set_string(kx_php_value *v, const char *s) {
  ZVAL_STRINGL(&v->internal, s, strlen(s));
  v->kind = KX_PHP_KIND_STRING;
}

void kx_php_value_set_array(kx_php_value *v, size_t size_hint) {
  /* The hint is clamped to the table's 32-bit size, so a hint of 2^33 becomes UINT32_MAX. The kind
     starts as list, which matches array_kind for an empty array. */
  array_init_size(&v->internal, (uint32_t)(size_hint > UINT32_MAX ? UINT32_MAX : size_hint));
  v->kind = KX_PHP_KIND_LIST;
}

void kx_php_value_set_object(kx_php_value *v) {
  object_init(&v->internal);
  v->kind = KX_PHP_KIND_OBJECT;
}

/* Returns -1 and leaves `v` untouched when the dereferenced source has no kind. Otherwise `v`
   takes an added reference to the source's contents. */
int kx_php_value_set_zval(kx_php_value *v, const void *zv) {
  const zval *src = deref((const zval *)zv);
  int32_t kind = kind_of(src);
  if (kind < 0) {
    return -1;
  }
  ZVAL_COPY(&v->internal, src);
  v->kind = kind;
  return 0;
}

/* ZVAL_COPY adds a reference, so `zv` and `v` share the contents and each releases its own hold. */
void kx_php_value_copy_into(const kx_php_value *v, void *zv) { ZVAL_COPY((zval *)zv, &v->internal); }

/* ---- element setters ---------------------------------------------------- */

/* Moves the element's content out, leaving it null. */
static void take(kx_php_value *elem, zval *out) {
  /* The content moves without a refcount change. Resetting the element to null keeps a later
     destroy of `elem` from releasing what the container now owns. */
  ZVAL_COPY_VALUE(out, &elem->internal);
  ZVAL_NULL(&elem->internal);
  elem->kind = KX_PHP_KIND_NULL;
}

void kx_php_value_array_next_set(kx_php_value *arr, kx_php_value *elem) {
  zval content;
  take(elem, &content);
  /* The append fails when no next integer key exists. The moved content is then released here,
     since the table did not take it. */
  if (zend_hash_next_index_insert(Z_ARRVAL(arr->internal), &content) == NULL) {
    zval_ptr_dtor(&content);
  }
}

void kx_php_value_array_index_set(kx_php_value *arr, int64_t key, kx_php_value *elem) {
  zval content;
  take(elem, &content);
  zend_hash_index_update(Z_ARRVAL(arr->internal), (zend_ulong)key, &content);
  /* The kind becomes map even when the key would keep list order, so setting key 0 on an empty
     array still reads back as a map. */
  arr->kind = KX_PHP_KIND_MAP;
}

void kx_php_value_array_key_set(kx_php_value *arr, const char *key, kx_php_value *elem) {
  zval content;
  take(elem, &content);
  /* The symtable variant stores a numeric string such as "12" under the integer key 12. */
  zend_symtable_str_update(Z_ARRVAL(arr->internal), key, strlen(key), &content);
  arr->kind = KX_PHP_KIND_MAP;
}

/* The object takes its own reference through its property-write handler. */
void kx_php_value_object_property_set(kx_php_value *obj, const char *name, kx_php_value *elem) {
  zval content;
  take(elem, &content);
  zend_object *object = Z_OBJ(obj->internal);
  zend_update_property(object->ce, object, name, strlen(name), &content);
  /* The handler took its own reference, so the content moved out of `elem` is released here. */
  zval_ptr_dtor(&content);
  /* While script code is running, the exception stays pending for that script to see. It is only
     cleared when no frame is active. */
  if (EG(exception) != NULL && EG(current_execute_data) == NULL) {
    /* e.g. an empty property name: nothing is set, nothing is left pending */
    zend_clear_exception();
  }
}

/* ---- element access ------------------------------------------------------ */

/* The table behind a list, map or object; NULL for the other kinds. */
static HashTable *table_of(const kx_php_value *v) {
  /* Objects expose the table returned by their get_properties handler. When it returns NULL, the
     shared empty array stands in, so the object reads as having no elements. */
  switch (v->kind) {
    case KX_PHP_KIND_LIST:
    case KX_PHP_KIND_MAP: return Z_ARRVAL(v->internal);
    case KX_PHP_KIND_OBJECT: {
      zend_object *object = Z_OBJ(v->internal);
      HashTable *props = object->handlers->get_properties(object);
      return props != NULL ? props : (HashTable *)&zend_empty_array;
    }
    default: return NULL;
  }
}

/* An entry of a property table may point at an unset declared property. */
static const zval *visible(const zval *slot) {
  if (slot == NULL) {
    return NULL;
  }
  slot = deref(slot);
  /* A declared property that was unset still has a slot, but that slot holds undef. Such a slot
     counts as absent here. */
  return Z_TYPE_P(slot) == IS_UNDEF ? NULL : slot;
}

/* A NULL source or a kindless one yields a null value. The result is NULL only when allocation
   fails. */
static kx_php_value *copy_of(const zval *zv) {
  kx_php_value *out = kx_php_value_new();
  if (out != NULL && zv != NULL) {
    kx_php_value_set_zval(out, zv); /* a type without kind stays null */
  }
  return out;
}

/* Scalars count as one element (the value itself, at key 0) and null counts as zero. For objects,
   the _IND walk skips unset declared properties, so the count matches the keys
   kx_php_value_array_keys lists. */
size_t kx_php_value_array_size(const kx_php_value *v) {
  switch (v->kind) {
    case KX_PHP_KIND_NULL: return 0;
    case KX_PHP_KIND_LIST:
    case KX_PHP_KIND_MAP: return zend_hash_num_elements(Z_ARRVAL(v->internal));
    case KX_PHP_KIND_OBJECT: {
      size_t count = 0;
      zval *slot;
      ZEND_HASH_FOREACH_VAL_IND(table_of(v), slot) {
        (void)slot;
        count++;
      }
      ZEND_HASH_FOREACH_END();
      return count;
    }
    default: return 1;
  }
}

void kx_php_value_array_reset(kx_php_value *v) {
  HashTable *ht = table_of(v);
  if (ht != NULL) {
    /* The position is kept in `v`, not in the table. Two values sharing one array therefore
       iterate independently. */
    zend_hash_internal_pointer_reset_ex(ht, &v->pos);
  }
}

kx_php_value *kx_php_value_array_next_get(kx_php_value *v) {
  HashTable *ht = table_of(v);
  if (ht == NULL) {
    /* A scalar has no table, so every call returns a copy of the scalar itself and never reaches
       an end. Null returns null. */
    return copy_of(v->kind == KX_PHP_KIND_NULL ? NULL : &v->internal);
  }
  for (;;) {
    zval *slot = zend_hash_get_current_data_ex(ht, &v->pos);
    if (slot == NULL) {
      return copy_of(NULL); /* past the end: the position stays */
    }
    /* The position advances before the visibility check, so an unset slot is stepped past once and
       is not seen again. */
    zend_hash_move_forward_ex(ht, &v->pos);
    const zval *value = visible(slot);
    if (value != NULL) {
      return copy_of(value);
    }
  }
}

kx_php_value *kx_php_value_array_index_get(const kx_php_value *v, int64_t key) {
  HashTable *ht = table_of(v);
  if (ht == NULL) {
    /* A scalar answers only key 0: 5 at key 0 gives 5, and 5 at key 1 gives null. */
    bool itself = v->kind != KX_PHP_KIND_NULL && key == 0;
    return copy_of(itself ? &v->internal : NULL);
  }
  return copy_of(visible(zend_hash_index_find(ht, (zend_ulong)key)));
}

kx_php_value *kx_php_value_array_key_get(const kx_php_value *v, const char *key) {
  HashTable *ht = table_of(v);
  if (ht == NULL) {
    return copy_of(NULL);
  }
  /* The key is looked up verbatim, without the numeric-string conversion
     kx_php_value_array_key_set applies. */
  return copy_of(visible(zend_hash_str_find(ht, key, strlen(key))));
}

kx_php_value *kx_php_value_array_keys(const kx_php_value *v) {
  kx_php_value *keys = kx_php_value_new();
  if (keys == NULL) {
    return NULL;
  }
  /* Keys follow iteration order: string keys stay strings and integer keys become longs. A scalar
     yields [0] and null yields []. */
  kx_php_value_set_array(keys, kx_php_value_array_size(v));
  HashTable *ht = table_of(v);
  if (ht == NULL) {
    if (v->kind != KX_PHP_KIND_NULL) {
      add_next_index_long(&keys->internal, 0);
    }
    return keys;
  }
  zend_ulong index;
  zend_string *name;
  zval *slot;
  /* The _IND walk skips unset declared properties, so the key list matches
     kx_php_value_array_size. */
  ZEND_HASH_FOREACH_KEY_VAL_IND(ht, index, name, slot) {
    (void)slot;
    if (name != NULL) {
      add_next_index_str(&keys->internal, zend_string_copy(name));
    } else {
      add_next_index_long(&keys->internal, (zend_long)index);
    }
  }
  ZEND_HASH_FOREACH_END();
  return keys;
}

/* ---- read-backs ------------------------------------------------------------ */

int64_t kx_php_value_get_long(const kx_php_value *v) {
  if (v->kind == KX_PHP_KIND_LONG) {
    return Z_LVAL(v->internal);
  }
  /* Other kinds go through the engine's conversion, so a double 3.9 reads as 3. */
  return zval_get_long(inner(v));
}

double kx_php_value_get_double(const kx_php_value *v) {
  if (v->kind == KX_PHP_KIND_DOUBLE) {
    return Z_DVAL(v->internal);
  }
  return zval_get_double(inner(v));
}

/* The engine's truthiness decides the result: "0", "" and an empty array give 0. */
int kx_php_value_get_bool(const kx_php_value *v) { return zend_is_true(inner(v)) ? 1 : 0; }

static char *dup_text(const char *text, size_t len) {
  /* Copies `len` bytes explicitly, zero bytes included, and returns NULL when malloc fails. The
     caller frees the result. */
  char *out = malloc(len + 1);
  if (out != NULL) {
    memcpy(out, text, len);
    out[len] = '\0';
  }
  return out;
}

char *kx_php_value_get_string(const kx_php_value *v) {
  if (v->kind == KX_PHP_KIND_STRING) {
    return dup_text(Z_STRVAL(v->internal), Z_STRLEN(v->internal));
  }
  if (v->kind == KX_PHP_KIND_OBJECT) {
    /* The class's own text conversion, or an empty text without one. */
    zend_object *object = Z_OBJ(v->internal);
    zval text;
    /* A successful cast leaves a string in `text` that this code owns and must release. */
    if (object->handlers->cast_object(object, &text, IS_STRING) == SUCCESS) {
      char *out = dup_text(Z_STRVAL(text), Z_STRLEN(text));
      zval_ptr_dtor(&text);
      return out;
    }
    if (EG(exception) != NULL && EG(current_execute_data) == NULL) {
      zend_clear_exception();
    }
    return dup_text("", 0);
  }
  /* Uses the engine's string conversion, so true gives "1", null gives "" and 1.5 gives "1.5". */
  zend_string *text = zval_get_string(inner(v));
  char *out = dup_text(ZSTR_VAL(text), ZSTR_LEN(text));
  zend_string_release(text);
  return out;
}

/* ---- binding into the running request ------------------------------------- */

void kx_php_context_bind(kx_php_context *ctx, const char *name, const kx_php_value *value) {
  (void)ctx;
  /* While a function runs, this returns its symbol table with compiled variables as INDIRECT
     entries. With no frame it returns NULL, and the globals are used. */
  zend_array *symbols = zend_rebuild_symbol_table();
  if (symbols == NULL) {
    symbols = &EG(symbol_table);
  }
  size_t len = strlen(name);
  zval *var = zend_hash_str_find(symbols, name, len);
  if (var != NULL && Z_TYPE_P(var) == IS_INDIRECT) {
    var = Z_INDIRECT_P(var);
  }
  zval copy;
  /* The binding shares `value`'s contents by reference count, so `value` stays valid and
     separately owned. */
  ZVAL_COPY(&copy, &value->internal);
  /* When the variable is a reference, the new content is written inside it so every holder of the
     reference sees it. The old content is released only after the new one is installed. */
  if (var != NULL && Z_ISREF_P(var)) {
    zval old;
    ZVAL_COPY_VALUE(&old, Z_REFVAL_P(var));
    ZVAL_COPY_VALUE(Z_REFVAL_P(var), &copy);
    zval_ptr_dtor(&old);
  } else if (var != NULL && Z_TYPE_P(var) != IS_UNDEF) {
    zval old;
    ZVAL_COPY_VALUE(&old, var);
    ZVAL_COPY_VALUE(var, &copy);
    zval_ptr_dtor(&old);
  } else if (var != NULL) {
    ZVAL_COPY_VALUE(var, &copy); /* an unset compiled variable's slot */
  } else {
    /* An unknown name becomes a new entry, and the table takes the copy. */
    zend_hash_str_update(symbols, name, len, &copy);
  }
}
