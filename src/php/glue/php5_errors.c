/* Where PHP 8 throws and PHP 5 warned and went on. A decoded script that
 * trips over one of these would end before the code it hides shows:
 *
 *   FOO (undefined)        the text FOO, with a warning
 *   built-in argument errors: a warning and NULL instead of a TypeError
 *   count, array_key_exists on what is no array: a warning, 1 / FALSE
 *   $s['x'] = v on a string: a warning, offset 0 written
 *   call_user_func of what is not callable: a warning and NULL
 *
 * Errors thrown by the script's own code (its functions' type checks, its
 * own throw) stay as they are.
 */
#include <string.h>

#include "bubble.h"
#include "operands.h"
#include "zend_exceptions.h"
#include "zend_interfaces.h"

/* ---- undefined constants -------------------------------------------------
 * PHP 5 read an undefined constant as its own name (a bare word as a
 * string), with a notice; PHP 8 throws. Obfuscators write base64 text and
 * function names as bare words. */

static int undefined_constant_as_name(zend_execute_data *execute_data) {
  const zend_op *opline = EX(opline);
  zend_constant *cached = CACHED_PTR(opline->extended_value);
  if (cached != NULL && !IS_SPECIAL_CACHE_VAL(cached)) {
    return ZEND_USER_OPCODE_DISPATCH;
  }
  /* Literals: the name as written, the lookup key, and for an unqualified
   * name inside a namespace the global fallback. */
  zval *written = RT_CONSTANT(opline, opline->op2);
  bool unqualified = (opline->op1.num & IS_CONSTANT_UNQUALIFIED_IN_NAMESPACE) != 0;
  if (zend_get_constant(Z_STR_P(written + 1)) != NULL ||
      (unqualified && zend_get_constant(Z_STR_P(written + 2)) != NULL)) {
    return ZEND_USER_OPCODE_DISPATCH;
  }
  zend_string *name = unqualified ? Z_STR_P(written + 2) : Z_STR_P(written);
  zend_error(E_WARNING, "Use of undefined constant %s - assumed '%s'", ZSTR_VAL(name), ZSTR_VAL(name));
  zval result;
  ZVAL_STR_COPY(&result, name);
  return bubble_complete(execute_data, opline, &result);
}

/* ---- argument errors of built-in functions -------------------------------
 * PHP 5 warned and returned NULL where PHP 8 throws a TypeError,
 * ArgumentCountError or ValueError for a built-in function's arguments
 * (fclose(false), implode(',', null), call_user_func of a non-callable...).
 * Such an error, thrown while the built-in itself is running (and, but for
 * ValueErrors, naming it),
 * is turned back into the warning: the function returns at once with NULL
 * (the engine's initial return value) and the script goes on. Errors thrown
 * in script code, and any other exception, are left alone. */

static void (*previous_throw_hook)(zend_object *ex);
/* The thrower may still read the exception it made; it is released at the
 * next such error or at the request's end. */
static zend_object *turned_into_warning;

static void release_turned_error(void) {
  if (turned_into_warning != NULL) {
    OBJ_RELEASE(turned_into_warning);
    turned_into_warning = NULL;
  }
}

static bool names_function(const zend_string *message, const zend_function *fn) {
  const char *text = ZSTR_VAL(message);
  if (fn->common.scope != NULL) {
    size_t n = ZSTR_LEN(fn->common.scope->name);
    if (strncmp(text, ZSTR_VAL(fn->common.scope->name), n) != 0 || strncmp(text + n, "::", 2) != 0) {
      return false;
    }
    text += n + 2;
  }
  size_t n = ZSTR_LEN(fn->common.function_name);
  return strncmp(text, ZSTR_VAL(fn->common.function_name), n) == 0 &&
         (strncmp(text + n, "(): Argument #", 14) == 0 || strncmp(text + n, "() expects ", 11) == 0);
}

static void argument_errors_warn(zend_object *ex) {
  if (previous_throw_hook != NULL) {
    previous_throw_hook(ex);
  }
  zend_execute_data *frame = EG(current_execute_data);
  if (ex == NULL || EG(exception) != ex || frame == NULL || frame->func == NULL ||
      frame->func->type != ZEND_INTERNAL_FUNCTION || frame->func->common.function_name == NULL ||
      !(ex->ce == zend_ce_type_error || ex->ce == zend_ce_argument_count_error || ex->ce == zend_ce_value_error)) {
    return;
  }
  /* ValueErrors replaced PHP 5's warnings wholesale ("Path cannot be
   * empty"); type and count errors only where they name the function. */
  zval rv;
  zval *message = zend_read_property_ex(ex->ce, ex, ZSTR_KNOWN(ZEND_STR_MESSAGE), 1, &rv);
  if (Z_TYPE_P(message) != IS_STRING ||
      (ex->ce != zend_ce_value_error && !names_function(Z_STR_P(message), frame->func))) {
    return;
  }
  release_turned_error();
  turned_into_warning = ex;
  EG(exception) = NULL;
  zend_error(E_WARNING, "%s", Z_STRVAL_P(message));
}

/* ---- count and array_key_exists on what is no array ----------------------
 * Both are compiled to instructions of their own. PHP 5 warned: count gave
 * 1 (0 for null), the key test FALSE. */

static int count_of_non_countable(zend_execute_data *execute_data) {
  const zend_op *opline = EX(opline);
  zval *value = bubble_operand(execute_data, opline, opline->op1_type, opline->op1);
  if (value == NULL) {
    return ZEND_USER_OPCODE_DISPATCH;
  }
  ZVAL_DEREF(value);
  if (Z_TYPE_P(value) == IS_ARRAY || Z_TYPE_P(value) == IS_UNDEF ||
      (Z_TYPE_P(value) == IS_OBJECT && (Z_OBJ_HT_P(value)->count_elements != NULL ||
                                        zend_class_implements_interface(Z_OBJCE_P(value), zend_ce_countable)))) {
    return ZEND_USER_OPCODE_DISPATCH;
  }
  zend_long count = Z_TYPE_P(value) == IS_NULL ? 0 : 1;
  zend_error(E_WARNING, "%s(): Parameter must be an array or an object that implements Countable",
             opline->extended_value ? "sizeof" : "count");
  bubble_free_operand(execute_data, opline->op1_type, opline->op1);
  zval result;
  ZVAL_LONG(&result, count);
  return bubble_complete(execute_data, opline, &result);
}

static int key_exists_in_non_array(zend_execute_data *execute_data) {
  const zend_op *opline = EX(opline);
  zval *subject = bubble_operand(execute_data, opline, opline->op2_type, opline->op2);
  if (subject == NULL) {
    return ZEND_USER_OPCODE_DISPATCH;
  }
  ZVAL_DEREF(subject);
  if (Z_TYPE_P(subject) == IS_ARRAY) {
    return ZEND_USER_OPCODE_DISPATCH;
  }
  zend_error(E_WARNING, "array_key_exists() expects parameter 2 to be array, %s given", zend_zval_type_name(subject));
  bubble_free_operand(execute_data, opline->op1_type, opline->op1);
  bubble_free_operand(execute_data, opline->op2_type, opline->op2);
  /* Always materialised: a following JMPZ/JMPNZ reads it. */
  zval result;
  ZVAL_FALSE(&result);
  return bubble_complete(execute_data, opline, &result);
}

/* ---- writes to a text offset of a string --------------------------------
 * $s['info'] = v on a string (such as a placeholder, $_POST['a']['b'] = v):
 * PHP 8 throws, PHP 5 warned and wrote offset 0. */

static int assign_text_offset(zend_execute_data *execute_data) {
  const zend_op *opline = EX(opline);
  const zend_op *data = opline + 1;
  zval *container = bubble_operand(execute_data, opline, opline->op1_type, opline->op1);
  zval *dim = bubble_operand(execute_data, opline, opline->op2_type, opline->op2);
  zval *value = bubble_operand(execute_data, data, data->op1_type, data->op1);
  if (container == NULL || dim == NULL || value == NULL) {
    return ZEND_USER_OPCODE_DISPATCH;
  }
  ZVAL_DEREF(container);
  ZVAL_DEREF(dim);
  ZVAL_DEREF(value);
  if (Z_TYPE_P(container) != IS_STRING || Z_STRLEN_P(container) == 0 || Z_TYPE_P(dim) != IS_STRING ||
      is_numeric_string(Z_STRVAL_P(dim), Z_STRLEN_P(dim), NULL, NULL, true) != 0 || Z_TYPE_P(value) > IS_STRING) {
    return ZEND_USER_OPCODE_DISPATCH; /* the stock rules, errors included */
  }
  zend_string *text = zval_get_string(value);
  /* An empty value writes nothing. */
  if (ZSTR_LEN(text) > 0) {
    if (!Z_REFCOUNTED_P(container) || Z_REFCOUNT_P(container) > 1) {
      zend_string *copy = zend_string_init(Z_STRVAL_P(container), Z_STRLEN_P(container), 0);
      zval_ptr_dtor_str(container);
      ZVAL_NEW_STR(container, copy);
    }
    Z_STRVAL_P(container)[0] = ZSTR_VAL(text)[0];
    zend_string_forget_hash_val(Z_STR_P(container));
  }
  if (opline->result_type != IS_UNUSED) {
    ZVAL_STR_COPY(EX_VAR(opline->result.var),
                  ZSTR_LEN(text) > 0 ? ZSTR_CHAR((zend_uchar)ZSTR_VAL(text)[0]) : ZSTR_EMPTY_ALLOC());
  }
  zend_string_release(text);
  zend_string *key = zend_string_copy(Z_STR_P(dim));
  bubble_free_operand(execute_data, opline->op2_type, opline->op2);
  bubble_free_operand(execute_data, data->op1_type, data->op1);
  zend_error(E_WARNING, "Illegal string offset '%s'", ZSTR_VAL(key));
  zend_string_release(key);
  if (EG(exception) == NULL) {
    EX(opline) = opline + 2; /* past the value's OP_DATA */
  }
  return ZEND_USER_OPCODE_CONTINUE;
}

/* ---- call_user_func of something not callable ---------------------------
 * The compiler turns call_user_func(_array) into an instruction of its own,
 * so the throw above does not see a built-in running. PHP 5 warned and
 * returned NULL: the call is set up on a stand-in that takes any arguments
 * and returns NULL. */

static zend_function *stand_in;

static ZEND_FUNCTION(not_callable_stand_in) {
  (void)execute_data;
  (void)return_value;
}

static int user_call_of_non_callable(zend_execute_data *execute_data) {
  const zend_op *opline = EX(opline);
  zval *callback = bubble_operand(execute_data, opline, opline->op2_type, opline->op2);
  if (callback == NULL || stand_in == NULL || zend_is_callable(callback, 0, NULL)) {
    return ZEND_USER_OPCODE_DISPATCH;
  }
  zend_error(E_WARNING, "%s() expects parameter 1 to be a valid callback",
             Z_STRVAL_P(RT_CONSTANT(opline, opline->op1)));
  bubble_free_operand(execute_data, opline->op2_type, opline->op2);
  if (EG(exception) != NULL) {
    return ZEND_USER_OPCODE_CONTINUE; /* an error handler threw */
  }
  zend_execute_data *call = zend_vm_stack_push_call_frame(ZEND_CALL_NESTED_FUNCTION | ZEND_CALL_DYNAMIC, stand_in,
                                                          opline->extended_value, NULL);
  call->prev_execute_data = EX(call);
  EX(call) = call;
  EX(opline) = opline + 1;
  return ZEND_USER_OPCODE_CONTINUE;
}

ZEND_BEGIN_ARG_INFO_EX(arginfo_any, 0, 0, 0)
  ZEND_ARG_VARIADIC_INFO(0, args)
ZEND_END_ARG_INFO()

// clang-format off: one entry a line, as the interpreter's own tables are written
static const zend_function_entry stand_in_functions[] = {ZEND_FE(not_callable_stand_in, arginfo_any) ZEND_FE_END};
// clang-format on

/* Registered, then taken out of the function table (its memory stays: the
 * table's destructor is off for the removal), so no script can name it. */
static void make_stand_in(void) {
  if (zend_register_functions(NULL, stand_in_functions, NULL, MODULE_PERSISTENT) == FAILURE) {
    return;
  }
  stand_in = zend_hash_str_find_ptr(CG(function_table), ZEND_STRL("not_callable_stand_in"));
  dtor_func_t destructor = CG(function_table)->pDestructor;
  CG(function_table)->pDestructor = NULL;
  zend_hash_str_del(CG(function_table), ZEND_STRL("not_callable_stand_in"));
  CG(function_table)->pDestructor = destructor;
}

void bubble_install_php5_errors(void) {
  if (zend_throw_exception_hook != argument_errors_warn) {
    previous_throw_hook = zend_throw_exception_hook;
    zend_throw_exception_hook = argument_errors_warn;
  }
  zend_set_user_opcode_handler(ZEND_FETCH_CONSTANT, undefined_constant_as_name);
  zend_set_user_opcode_handler(ZEND_COUNT, count_of_non_countable);
  zend_set_user_opcode_handler(ZEND_ARRAY_KEY_EXISTS, key_exists_in_non_array);
  zend_set_user_opcode_handler(ZEND_ASSIGN_DIM, assign_text_offset);
  make_stand_in();
  zend_set_user_opcode_handler(ZEND_INIT_USER_CALL, user_call_of_non_callable);
}

void bubble_php5_errors_request_end(void) { release_turned_error(); }
