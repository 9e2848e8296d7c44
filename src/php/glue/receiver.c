/* Receiver classes: PHP classes whose objects the host serves. Construction,
 * property reads, writes and tests and method calls on them go to the host
 * callbacks (receivers.h) through object handlers of our own.
 *
 * PHP 8 drops every class added to the class table after a request started
 * when that request ends, and would free it there. So our class entries are
 * ours: allocated once per definition, entered in the class table at each
 * request start (and at once when defined during a request), and held with an
 * extra reference so that the table's destructor never frees them. They are
 * freed when the interpreter shuts down, after the last request.
 */
#include <stdlib.h>
#include <string.h>

#include "php.h"
#include "zend_exceptions.h"

#include "bubble.h"
#include "receivers.h"

typedef struct receiver_class {
  zend_class_entry *ce;
  zend_string *key; /* the lower-case name, our own copy */
  bool active;      /* false once destroyed: not entered again */
  struct receiver_class *next;
} receiver_class;

static receiver_class *receivers;
static bool in_request;
static zend_object_handlers receiver_handlers;
/* One constructor record serves every receiver class; each lookup names it
 * after the object's class. */
static zend_internal_function receiver_constructor;

/* The host reads names up to their first zero byte. */
static const char *class_name_of(const zend_object *object) { return ZSTR_VAL(object->ce->name); }

/* Arguments of the running call, copied into a new array; -1 when they
 * cannot be copied. */
static int copy_arguments(uint32_t count, zval *args) {
  array_init_size(args, count);
  if (zend_copy_parameters_array(count, args) == FAILURE) {
    zval_ptr_dtor(args);
    ZVAL_NULL(args);
    return -1;
  }
  return 0;
}

/* ---- construction ---------------------------------------------------------- */

static zend_object *receiver_create(zend_class_entry *ce) {
  zend_object *object = zend_objects_new(ce);
  object->handlers = &receiver_handlers;
  return object;
}

static ZEND_NAMED_FUNCTION(receiver_construct) {
  (void)return_value;
  zend_object *object = Z_OBJ(EX(This));
  zval args;
  if (copy_arguments(ZEND_NUM_ARGS(), &args) != 0) {
    zend_throw_exception(zend_ce_exception, "Could not parse parameters for method receiver", 0);
    return;
  }
  if (kx_php_host_receiver_new(class_name_of(object), object, &args) != 0) {
    zend_throw_exception(zend_ce_exception, "Failed to instantiate method receiver", 0);
  }
  zval_ptr_dtor(&args);
}

static zend_function *receiver_get_constructor(zend_object *object) {
  receiver_constructor.scope = object->ce;
  receiver_constructor.function_name = object->ce->name;
  return (zend_function *)&receiver_constructor;
}

static void receiver_free(zend_object *object) {
  kx_php_host_receiver_free(class_name_of(object), object);
  zend_object_std_dtor(object);
}

/* ---- properties -------------------------------------------------------------- */

static zval *receiver_read_property(zend_object *object, zend_string *member, int type, void **cache_slot, zval *rv) {
  (void)type;
  (void)cache_slot;
  ZVAL_NULL(rv);
  kx_php_host_receiver_get(class_name_of(object), object, ZSTR_VAL(member), rv);
  return rv;
}

static zval *receiver_write_property(zend_object *object, zend_string *member, zval *value, void **cache_slot) {
  (void)cache_slot;
  kx_php_host_receiver_set(class_name_of(object), object, ZSTR_VAL(member), value);
  return value;
}

static int receiver_has_property(zend_object *object, zend_string *member, int has_set_exists, void **cache_slot) {
  (void)cache_slot;
  const char *name = ZSTR_VAL(member);
  if (!kx_php_host_receiver_exists(class_name_of(object), object, name)) {
    return 0;
  }
  if (has_set_exists == ZEND_PROPERTY_EXISTS) {
    return 1;
  }
  zval value;
  ZVAL_NULL(&value);
  if (!kx_php_host_receiver_get(class_name_of(object), object, name, &value)) {
    return 0;
  }
  int answer = 0;
  if (has_set_exists == ZEND_PROPERTY_NOT_EMPTY) {
    answer = zend_is_true(&value) ? 1 : 0;
  } else if (has_set_exists == ZEND_PROPERTY_ISSET) {
    answer = Z_TYPE(value) != IS_NULL;
  }
  zval_ptr_dtor(&value);
  return answer;
}

/* No pointer into a host field: compound assignments and increments fall
 * back to a read followed by a write. */
static zval *receiver_get_property_ptr_ptr(zend_object *object, zend_string *member, int type, void **cache_slot) {
  (void)object;
  (void)member;
  (void)type;
  (void)cache_slot;
  return NULL;
}

/* ---- methods -------------------------------------------------------------------- */

/* Runs every method of a receiver object. The function record is the one
 * made by receiver_get_method for this call: the callee releases it. */
static ZEND_NAMED_FUNCTION(receiver_call) {
  zend_function *fn = EX(func);
  zend_object *object = Z_OBJ(EX(This));
  zval args;
  if (copy_arguments(ZEND_NUM_ARGS(), &args) == 0) {
    char *failure = kx_php_host_receiver_call(class_name_of(object), object, ZSTR_VAL(fn->common.function_name), &args,
                                              return_value);
    if (failure != NULL) {
      zval_ptr_dtor(return_value);
      ZVAL_NULL(return_value);
      zend_throw_exception(zend_ce_exception, failure, 0);
      free(failure);
    }
    zval_ptr_dtor(&args);
  }
  zend_string_release_ex(fn->common.function_name, 0);
  zend_free_trampoline(fn);
}

/* Any name is a method: the host decides at the call, by the name exactly as
 * the script wrote it. */
static zend_function *receiver_get_method(zend_object **object, zend_string *method, const zval *key) {
  (void)key;
  zend_function *fn = ecalloc(1, sizeof(zend_function));
  fn->internal_function.type = ZEND_INTERNAL_FUNCTION;
  fn->internal_function.fn_flags = ZEND_ACC_CALL_VIA_HANDLER | ZEND_ACC_PUBLIC;
  fn->internal_function.function_name = zend_string_copy(method);
  fn->internal_function.scope = (*object)->ce;
  fn->internal_function.handler = receiver_call;
  return fn;
}

/* ---- classes ------------------------------------------------------------------------ */

static void init_handlers(void) {
  memcpy(&receiver_handlers, &std_object_handlers, sizeof(receiver_handlers));
  receiver_handlers.offset = 0;
  receiver_handlers.free_obj = receiver_free;
  receiver_handlers.clone_obj = NULL; /* cloning is the interpreter's error */
  receiver_handlers.read_property = receiver_read_property;
  receiver_handlers.write_property = receiver_write_property;
  receiver_handlers.has_property = receiver_has_property;
  receiver_handlers.get_property_ptr_ptr = receiver_get_property_ptr_ptr;
  receiver_handlers.get_method = receiver_get_method;
  receiver_handlers.get_constructor = receiver_get_constructor;

  memset(&receiver_constructor, 0, sizeof(receiver_constructor));
  receiver_constructor.type = ZEND_INTERNAL_FUNCTION;
  receiver_constructor.fn_flags = ZEND_ACC_PUBLIC;
  receiver_constructor.handler = receiver_construct;
}

/* Enters the class for the running request; the extra reference keeps the
 * table's destructor from freeing it when the request ends. */
static void enter_class(receiver_class *r) {
  if (zend_hash_add_ptr(CG(class_table), r->key, r->ce) != NULL) {
    r->ce->refcount++;
  }
}

static bool name_taken(zend_string *key) {
  if (zend_hash_exists(CG(class_table), key)) {
    return true;
  }
  for (receiver_class *r = receivers; r != NULL; r = r->next) {
    if (zend_string_equals(r->key, key)) {
      return true;
    }
  }
  return false;
}

int kx_php_receiver_define(const char *name) {
  size_t len = strlen(name);
  if (len == 0) {
    return KX_PHP_RECEIVER_FAILED;
  }
  if (receivers == NULL) {
    init_handlers();
  }
  zend_string *key = zend_string_init(name, len, 1);
  zend_str_tolower(ZSTR_VAL(key), len);
  if (name_taken(key)) {
    zend_string_release_ex(key, 1);
    return KX_PHP_RECEIVER_NAME_TAKEN;
  }
  receiver_class *r = calloc(1, sizeof(*r));
  zend_class_entry *ce = calloc(1, sizeof(*ce));
  if (r == NULL || ce == NULL) {
    free(r);
    free(ce);
    zend_string_release_ex(key, 1);
    return KX_PHP_RECEIVER_FAILED;
  }
  ce->type = ZEND_INTERNAL_CLASS;
  ce->name = zend_string_init(name, len, 1);
  zend_initialize_class_data(ce, 0);
  /* Serialising would make an object without its host instance. */
  ce->ce_flags = ZEND_ACC_LINKED | ZEND_ACC_CONSTANTS_UPDATED | ZEND_ACC_RESOLVED_PARENT |
                 ZEND_ACC_RESOLVED_INTERFACES | ZEND_ACC_NOT_SERIALIZABLE;
  ce->create_object = receiver_create;
  ce->info.internal.module = zend_hash_str_find_ptr(&module_registry, ZEND_STRL("bubble"));

  r->ce = ce;
  r->key = key;
  r->active = true;
  r->next = receivers;
  receivers = r;
  if (in_request) {
    enter_class(r);
  }
  return KX_PHP_RECEIVER_OK;
}

void kx_php_receiver_destroy(const char *name) {
  for (receiver_class *r = receivers; r != NULL; r = r->next) {
    if (strcmp(ZSTR_VAL(r->ce->name), name) == 0) {
      r->active = false;
    }
  }
}

void bubble_receivers_request_start(void) {
  in_request = true;
  for (receiver_class *r = receivers; r != NULL; r = r->next) {
    if (r->active) {
      enter_class(r);
    }
  }
}

void bubble_receivers_request_end(void) { in_request = false; }

void bubble_receivers_release(void) {
  while (receivers != NULL) {
    receiver_class *r = receivers;
    receivers = r->next;
    /* Normally gone with the last request; never leave the table pointing
     * at a freed class. */
    zend_class_entry *listed = zend_hash_find_ptr(CG(class_table), r->key);
    if (listed == r->ce) {
      zend_hash_del(CG(class_table), r->key);
    }
    /* Only our own reference is left: let the interpreter free the class
     * (its tables and name) the way it frees internal classes. */
    zval entry;
    r->ce->refcount = 1;
    ZVAL_PTR(&entry, r->ce);
    destroy_zend_class(&entry);
    /* A request that ended fast left its table reference on the key. */
    pefree(r->key, 1);
    free(r);
  }
  in_request = false;
}
