/* Trace lines: the moments a script hands a text over as code, or calls a
 * function through a run-time name, are written into the request output
 * through php_printf, the path of the script's own echo, so output buffers
 * treat them alike.
 *
 *   eval            "eval(%s);\n"   before the code is compiled
 *   assert          "assert(%s)"    string assertions, never evaluated
 *   $name()         "$%s()\n"       undefined name that mentions request input
 *
 * The replacement code of preg_replace's e modifier is traced in
 * preg_eval.c. Code compiled under any other description (create_function,
 * the e modifier, the host's own code texts) leaves no eval line.
 */
#include <string.h>

#include "bubble.h"
#include "operands.h"
#include "zend_exceptions.h"

/* ---- eval --------------------------------------------------------------- */

static zend_op_array *(*stock_compile_string)(zend_string *source, const char *filename,
                                              zend_compile_position position);

/* The engine describes eval'd code as "<file>(<line>) : eval()'d code". */
static bool is_eval_description(const char *filename) {
  static const char suffix[] = "eval()'d code";
  size_t len = filename != NULL ? strlen(filename) : 0;
  return len >= sizeof(suffix) - 1 && memcmp(filename + len - (sizeof(suffix) - 1), suffix, sizeof(suffix) - 1) == 0;
}

bool bubble_take_compile_error(zend_execute_data *frame, const zend_op *opline) {
  zend_object *ex = EG(exception);
  if (ex == NULL ||
      !(instanceof_function(ex->ce, zend_ce_parse_error) || instanceof_function(ex->ce, zend_ce_compile_error))) {
    return false;
  }
  GC_ADDREF(ex);
  zend_clear_exception();
  /* The throw pointed the running frame at the exception handler. */
  if (frame != NULL) {
    frame->opline = opline;
  }
  /* Shows "Parse error: ..." without ending the script, then releases ex. */
  zend_exception_error(ex, E_WARNING);
  return true;
}

/* PHP 8 throws ParseError where PHP 5 reported the error and let eval yield
 * FALSE; scripts that probe with broken code expect the latter. */
static zend_op_array *traced_compile_string(zend_string *source, const char *filename, zend_compile_position position) {
  if (!is_eval_description(filename)) {
    return stock_compile_string(source, filename, position);
  }
  php_printf("eval(%s);\n", ZSTR_VAL(source));

  zend_execute_data *frame = EG(current_execute_data);
  const zend_op *opline = frame != NULL ? frame->opline : NULL;
  zend_op_array *op_array = stock_compile_string(source, filename, position);
  if (op_array == NULL) {
    bubble_take_compile_error(frame, opline);
  }
  return op_array;
}

/* ---- assert ------------------------------------------------------------- */

static zif_handler stock_assert;

static ZEND_NAMED_FUNCTION(traced_assert) {
  zval *assertion = NULL;
  zval *description = NULL;

  ZEND_PARSE_PARAMETERS_START(1, 2)
    Z_PARAM_ZVAL(assertion)
    Z_PARAM_OPTIONAL
    Z_PARAM_ZVAL(description)
  ZEND_PARSE_PARAMETERS_END();
  (void)description;

  if (Z_TYPE_P(assertion) != IS_STRING) {
    stock_assert(execute_data, return_value);
    return;
  }
  if (zend_ini_long(ZEND_STRL("assert.active"), 0) != 0) {
    php_printf("assert(%s)", Z_STRVAL_P(assertion));
  }
  RETURN_TRUE;
}

/* ---- calls through a run-time name -------------------------------------- */

/* The engine's own lookup: one leading backslash dropped, case folded;
 * "Class::method" strings are not function names. */
static bool names_missing_function(zend_string *name) {
  const char *text = ZSTR_VAL(name);
  size_t len = ZSTR_LEN(name);
  if (len > 0 && text[0] == '\\') {
    text++;
    len--;
  }
  if (zend_memnstr(text, "::", 2, text + len) != NULL) {
    return false;
  }
  zend_string *given = zend_string_init(text, len, 0);
  zend_string *lower = zend_string_tolower(given);
  zend_string_release(given);
  bool missing = zend_hash_find(EG(function_table), lower) == NULL;
  zend_string_release(lower);
  return missing;
}

/* Writes the trace and lets the stock handler raise the usual error. */
static int trace_dynamic_call(zend_execute_data *execute_data) {
  const zend_op *opline = EX(opline);
  zval *name = bubble_operand(execute_data, opline, opline->op2_type, opline->op2);
  if (name != NULL) {
    ZVAL_DEREF(name);
    if (Z_TYPE_P(name) == IS_STRING && bubble_names_request_input(Z_STRVAL_P(name)) &&
        names_missing_function(Z_STR_P(name))) {
      php_printf("$%s()\n", Z_STRVAL_P(name));
    }
  }
  return ZEND_USER_OPCODE_DISPATCH;
}

void bubble_install_trace(void) {
  if (zend_compile_string != traced_compile_string) {
    stock_compile_string = zend_compile_string;
    zend_compile_string = traced_compile_string;
  }

  stock_assert = bubble_swap_handler("assert", traced_assert);
  zend_set_user_opcode_handler(ZEND_INIT_DYNAMIC_CALL, trace_dynamic_call);
}
