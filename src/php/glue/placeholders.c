/* Placeholder request input. A decoded script runs with no request behind
 * it; what it reads from $_POST, $_GET, $_COOKIE and $_SERVER becomes the
 * source text that names the element, e.g. $_POST["z0"], so code that the
 * script builds from its input shows where that input goes. Elements missing
 * from any other array read as "Undefined [key]" instead of a notice and
 * null. isset/empty of a request element say it is there, and a comparison
 * that meets a placeholder answers "equal" at once, so the branches a
 * password or a command check guards still run.
 *
 * A request array is recognised by its table, whichever variable reaches it;
 * a copy the engine makes on write is an ordinary array.
 */
#include <stdio.h>
#include <string.h>

#include "bubble.h"
#include "operands.h"
#include "SAPI.h"

/* Texts are formatted into a fixed buffer: a longer key is cut so that the
 * whole text is at most 1023 bytes. */
#define TEXT_BUFFER 1024

typedef struct {
  int track;              /* slot in PG(http_globals) */
  const char *text_form;  /* placeholder of a text key */
  const char *index_form; /* placeholder of an integer key */
} request_array;

static const request_array request_arrays[] = {
    {TRACK_VARS_POST, "$_POST[\"%s\"]", "$_POST[" ZEND_LONG_FMT "]"},
    {TRACK_VARS_GET, "$_GET[\"%s\"]", "$_GET[" ZEND_LONG_FMT "]"},
    {TRACK_VARS_COOKIE, "$_COOKIE[\"%s\"]", "$_COOKIE[" ZEND_LONG_FMT "]"},
    {TRACK_VARS_SERVER, "$_SERVER[\"%s\"]", "$_SERVER[" ZEND_LONG_FMT "]"},
};

/* The request array whose table `ht` is, or NULL. The shared immutable empty
 * table is never one: every empty literal array uses it. */
static const request_array *request_array_of(const HashTable *ht) {
  if (GC_FLAGS(ht) & IS_ARRAY_IMMUTABLE) {
    return NULL;
  }
  for (size_t i = 0; i < sizeof(request_arrays) / sizeof(request_arrays[0]); i++) {
    zval *global = &PG(http_globals)[request_arrays[i].track];
    if (Z_TYPE_P(global) == IS_ARRAY && Z_ARRVAL_P(global) == ht) {
      return &request_arrays[i];
    }
  }
  return NULL;
}

/* An element key by the engine's rules; `text` is borrowed. */
typedef struct {
  bool is_index;
  zend_long index;
  zend_string *text;
} element_key;

/* False for keys that are no keys (arrays, objects): the stock handler
 * reports those. */
static bool classify_key(zval *dim, element_key *key) {
  ZVAL_DEREF(dim);
  key->is_index = true;
  key->text = NULL;
  switch (Z_TYPE_P(dim)) {
    case IS_STRING: {
      zend_ulong index;
      if (ZEND_HANDLE_NUMERIC_STR(Z_STRVAL_P(dim), Z_STRLEN_P(dim), index)) {
        key->index = (zend_long)index;
        return true;
      }
      key->is_index = false;
      key->text = Z_STR_P(dim);
      return true;
    }
    case IS_UNDEF:
    case IS_NULL:
      key->is_index = false;
      key->text = ZSTR_EMPTY_ALLOC();
      return true;
    case IS_FALSE: key->index = 0; return true;
    case IS_TRUE: key->index = 1; return true;
    case IS_LONG: key->index = Z_LVAL_P(dim); return true;
    case IS_DOUBLE: key->index = zend_dval_to_lval(Z_DVAL_P(dim)); return true;
    case IS_RESOURCE: key->index = Z_RES_HANDLE_P(dim); return true;
    default: return false;
  }
}

static size_t format_text(char *buf, const char *text_form, const char *index_form, const element_key *key) {
  int n = key->is_index ? snprintf(buf, TEXT_BUFFER, index_form, key->index)
                        : snprintf(buf, TEXT_BUFFER, text_form, ZSTR_VAL(key->text));
  return n < 0 ? 0 : (size_t)n >= TEXT_BUFFER ? TEXT_BUFFER - 1 : (size_t)n;
}

static void store_text(HashTable *ht, const element_key *key, const char *text, size_t len) {
  zval value;
  ZVAL_STRINGL(&value, text, len);
  if (key->is_index) {
    zend_hash_index_update(ht, key->index, &value);
  } else {
    zend_symtable_update(ht, key->text, &value);
  }
}

static bool element_exists(HashTable *ht, const element_key *key) {
  zval *found = key->is_index ? zend_hash_index_find(ht, key->index) : zend_hash_find(ht, key->text);
  if (found != NULL && Z_TYPE_P(found) == IS_INDIRECT) {
    found = Z_INDIRECT_P(found);
  }
  return found != NULL && Z_TYPE_P(found) != IS_UNDEF;
}

static bool is_read_fetch(zend_uchar opcode) {
  return opcode == ZEND_FETCH_DIM_R || opcode == ZEND_FETCH_DIM_IS || opcode == ZEND_FETCH_LIST_R ||
         opcode == ZEND_FETCH_DIM_FUNC_ARG;
}

/* Completes a read instruction with `value` (taken over). */
static int complete_read(zend_execute_data *execute_data, const zend_op *opline, zval *value) {
  bubble_free_operand(execute_data, opline->op2_type, opline->op2);
  if (opline->opcode != ZEND_FETCH_LIST_R) { /* list() frees its array after the last element */
    bubble_free_operand(execute_data, opline->op1_type, opline->op1);
  }
  return bubble_complete(execute_data, opline, value);
}

/* A text offset of a string, such as the missing-element text read one
 * level deeper ($a['x']['y']): PHP 8 throws, PHP 5 warned and read offset
 * 0. Numeric offsets take the stock path. */
static int read_string_offset(zend_execute_data *execute_data, const zend_op *opline, zval *container) {
  zval *dim = bubble_operand(execute_data, opline, opline->op2_type, opline->op2);
  if (dim == NULL) {
    return ZEND_USER_OPCODE_DISPATCH;
  }
  ZVAL_DEREF(dim);
  if (Z_TYPE_P(dim) != IS_STRING || is_numeric_string(Z_STRVAL_P(dim), Z_STRLEN_P(dim), NULL, NULL, true) != 0) {
    return ZEND_USER_OPCODE_DISPATCH;
  }
  zend_error(E_WARNING, "Illegal string offset '%s'", Z_STRVAL_P(dim));
  if (EG(exception) != NULL) {
    return ZEND_USER_OPCODE_DISPATCH; /* an error handler threw: the stock path throws on */
  }
  zval value;
  if (Z_STRLEN_P(container) > 0) {
    ZVAL_CHAR(&value, (zend_uchar)Z_STRVAL_P(container)[0]);
  } else {
    zend_error(E_NOTICE, "Uninitialized string offset: 0");
    ZVAL_EMPTY_STRING(&value);
  }
  return complete_read(execute_data, opline, &value);
}

/* Every element fetch of an array: request elements are replaced by their
 * placeholder, missing elements created with their missing-element text;
 * the stock handler then finds them. A temporary container (a call result,
 * a literal) has no table to keep the text in: the read yields it
 * directly. */
static int fetch_element(zend_execute_data *execute_data) {
  const zend_op *opline = EX(opline);
  if (opline->op2_type == IS_UNUSED) {
    return ZEND_USER_OPCODE_DISPATCH;
  }
  zval *slot = bubble_operand(execute_data, opline, opline->op1_type, opline->op1);
  if (slot == NULL) {
    return ZEND_USER_OPCODE_DISPATCH;
  }
  bool in_place = opline->op1_type == IS_CV ||
                  (opline->op1_type == IS_VAR && (Z_ISREF_P(slot) || EX_VAR(opline->op1.var) != slot));
  zval *container = slot;
  ZVAL_DEREF(container);
  if (Z_TYPE_P(container) == IS_STRING && opline->opcode == ZEND_FETCH_DIM_R) {
    return read_string_offset(execute_data, opline, container);
  }
  if (Z_TYPE_P(container) != IS_ARRAY) {
    return ZEND_USER_OPCODE_DISPATCH;
  }
  element_key key;
  if (!classify_key(bubble_operand(execute_data, opline, opline->op2_type, opline->op2), &key)) {
    return ZEND_USER_OPCODE_DISPATCH;
  }

  char text[TEXT_BUFFER];
  HashTable *ht = Z_ARRVAL_P(container);
  const request_array *request = request_array_of(ht);
  if (request != NULL) {
    store_text(ht, &key, text, format_text(text, request->text_form, request->index_form, &key));
    return ZEND_USER_OPCODE_DISPATCH;
  }
  if (element_exists(ht, &key)) {
    return ZEND_USER_OPCODE_DISPATCH;
  }
  size_t len = format_text(text, "Undefined [%s]", "Undefined [" ZEND_LONG_FMT "]", &key);
  if (in_place) {
    SEPARATE_ARRAY(container);
    store_text(Z_ARRVAL_P(container), &key, text, len);
    return ZEND_USER_OPCODE_DISPATCH;
  }
  if (!is_read_fetch(opline->opcode)) {
    return ZEND_USER_OPCODE_DISPATCH;
  }
  zval result;
  ZVAL_STRINGL(&result, text, len);
  return complete_read(execute_data, opline, &result);
}

/* isset($_POST['k']) / empty($_POST['k']) with a literal key: the element
 * is stored first, so the answer is "set" and "not empty". In this engine
 * the superglobal reaches the instruction as a temporary. */
static int isset_element(zend_execute_data *execute_data) {
  const zend_op *opline = EX(opline);
  if (!(opline->op1_type & (IS_TMP_VAR | IS_VAR)) || opline->op2_type != IS_CONST) {
    return ZEND_USER_OPCODE_DISPATCH;
  }
  zval *container = bubble_operand(execute_data, opline, opline->op1_type, opline->op1);
  ZVAL_DEREF(container);
  zval *dim = RT_CONSTANT(opline, opline->op2);
  if (Z_TYPE_P(container) != IS_ARRAY || Z_TYPE_P(dim) == IS_ARRAY) {
    return ZEND_USER_OPCODE_DISPATCH;
  }
  const request_array *request = request_array_of(Z_ARRVAL_P(container));
  if (request == NULL) {
    return ZEND_USER_OPCODE_DISPATCH;
  }
  element_key key = {.is_index = false, .index = 0, .text = zval_get_string(dim)};
  char text[TEXT_BUFFER];
  size_t len = format_text(text, request->text_form, request->index_form, &key);
  store_text(Z_ARRVAL_P(container), &key, text, len);
  zend_string_release(key.text);
  return ZEND_USER_OPCODE_DISPATCH;
}

/* ---- comparisons -------------------------------------------------------- */

bool bubble_holds_placeholder(const zend_string *s) {
  const char *text = ZSTR_VAL(s);
  return strstr(text, "$_POST[") != NULL || strstr(text, "$_GET[") != NULL || strstr(text, "$_COOKIE[") != NULL ||
         strstr(text, "$_SERVER[") != NULL;
}

bubble_order bubble_order_as_strings(zval *a, zval *b, int *order) {
  ZVAL_DEREF(a);
  ZVAL_DEREF(b);
  if (Z_TYPE_P(a) == IS_UNDEF || Z_TYPE_P(b) == IS_UNDEF || (Z_TYPE_P(a) != IS_STRING && Z_TYPE_P(b) != IS_STRING)) {
    return BUBBLE_ORDER_STOCK;
  }
  zend_string *s1 = zval_try_get_string(a);
  zend_string *s2 = s1 != NULL ? zval_try_get_string(b) : NULL;
  if (s2 == NULL) {
    if (s1 != NULL) {
      zend_string_release(s1);
    }
    return BUBBLE_ORDER_THREW;
  }
  *order = bubble_holds_placeholder(s1) || bubble_holds_placeholder(s2) ? 0 : zendi_smart_strcmp(s1, s2);
  zend_string_release(s1);
  zend_string_release(s2);
  return BUBBLE_ORDER_SET;
}

/* Loose comparisons where either side is a string compare both as strings
 * (numeric strings still numerically); one that meets a placeholder ends
 * as "equal". The operands are converted as copies: literals and values the
 * engine keeps beyond the request stay as they are. Undefined variables
 * take the stock path for its warnings. */
static int compare_as_strings(zend_execute_data *execute_data) {
  const zend_op *opline = EX(opline);
  zval *op1 = bubble_operand(execute_data, opline, opline->op1_type, opline->op1);
  zval *op2 = bubble_operand(execute_data, opline, opline->op2_type, opline->op2);
  if (op1 == NULL || op2 == NULL) {
    return ZEND_USER_OPCODE_DISPATCH;
  }
  int order = 0;
  bubble_order status = bubble_order_as_strings(op1, op2, &order);
  if (status == BUBBLE_ORDER_STOCK) {
    return ZEND_USER_OPCODE_DISPATCH;
  }

  bool keep_op1 = opline->opcode == ZEND_CASE; /* the switch value outlives each case */
  if (!keep_op1) {
    bubble_free_operand(execute_data, opline->op1_type, opline->op1);
  }
  bubble_free_operand(execute_data, opline->op2_type, opline->op2);
  if (status == BUBBLE_ORDER_THREW) {
    /* The engine already points the frame at its exception handling. */
    return ZEND_USER_OPCODE_CONTINUE;
  }

  bool answer;
  switch (opline->opcode) {
    case ZEND_IS_NOT_EQUAL: answer = order != 0; break;
    case ZEND_IS_SMALLER: answer = order < 0; break;
    case ZEND_IS_SMALLER_OR_EQUAL: answer = order <= 0; break;
    default: /* ZEND_IS_EQUAL, ZEND_CASE */ answer = order == 0; break;
  }
  /* Always materialised: a following JMPZ/JMPNZ reads it. */
  zval result;
  ZVAL_BOOL(&result, answer);
  return bubble_complete(execute_data, opline, &result);
}

/* A switch over strings jumps by exact match; a placeholder goes down the
 * chain of case tests instead, where it meets the first case. */
static int switch_on_string(zend_execute_data *execute_data) {
  const zend_op *opline = EX(opline);
  zval *op = bubble_operand(execute_data, opline, opline->op1_type, opline->op1);
  if (op != NULL) {
    ZVAL_DEREF(op);
    if (Z_TYPE_P(op) == IS_STRING && bubble_holds_placeholder(Z_STR_P(op))) {
      EX(opline) = opline + 1;
      return ZEND_USER_OPCODE_CONTINUE;
    }
  }
  return ZEND_USER_OPCODE_DISPATCH;
}

void bubble_install_placeholders(void) {
  static const zend_uchar fetches[] = {ZEND_FETCH_DIM_R,  ZEND_FETCH_DIM_IS,       ZEND_FETCH_DIM_W,
                                       ZEND_FETCH_DIM_RW, ZEND_FETCH_DIM_FUNC_ARG, ZEND_FETCH_DIM_UNSET,
                                       ZEND_FETCH_LIST_R, ZEND_ASSIGN_DIM_OP};
  for (size_t i = 0; i < sizeof(fetches); i++) {
    zend_set_user_opcode_handler(fetches[i], fetch_element);
  }
  zend_set_user_opcode_handler(ZEND_ISSET_ISEMPTY_DIM_OBJ, isset_element);
  static const zend_uchar comparisons[] = {ZEND_IS_EQUAL, ZEND_IS_NOT_EQUAL, ZEND_IS_SMALLER, ZEND_IS_SMALLER_OR_EQUAL,
                                           ZEND_CASE};
  for (size_t i = 0; i < sizeof(comparisons); i++) {
    zend_set_user_opcode_handler(comparisons[i], compare_as_strings);
  }
  zend_set_user_opcode_handler(ZEND_SWITCH_STRING, switch_on_string);
}
