/* Placeholder comparisons inside the built-in list searches. in_array,
 * array_search and array_keys with a search value compare loosely the way
 * the comparison handlers do (placeholders.c): a request value checked
 * against a list of allowed words is found in it, so the branch the check
 * guards still runs. A search where no placeholder takes part (neither the
 * needle nor a text element of the list holds one), and every strict
 * search, goes to the stock function. Sorts stay stock: the order of
 * placeholders changes no trace.
 *
 * The compiler turns in_array over a literal list of words into an
 * instruction of its own (IN_ARRAY, the list held as a constant table keyed
 * by the words); a user opcode handler gives it the same answer.
 */
#include "bubble.h"
#include "operands.h"

static zif_handler stock_in_array;
static zif_handler stock_array_search;
static zif_handler stock_array_keys;

/* ---- which calls are ours ------------------------------------------------ */

static bool is_placeholder(zval *v) {
  ZVAL_DEREF(v);
  return Z_TYPE_P(v) == IS_STRING && bubble_holds_placeholder(Z_STR_P(v));
}

/* The arguments as passed, read without conversion or warnings: a loose
 * search (no third argument, or one that reads as false) in an array where
 * a placeholder takes part. Anything else, wrong arguments included, is the
 * stock function's to answer. */
static bool placeholder_search(zend_execute_data *execute_data, uint32_t needle_at, uint32_t list_at) {
  uint32_t argc = ZEND_NUM_ARGS();
  if (argc < 2 || argc > 3) {
    return false;
  }
  zval *list = ZEND_CALL_ARG(execute_data, list_at);
  ZVAL_DEREF(list);
  if (Z_TYPE_P(list) != IS_ARRAY) {
    return false;
  }
  if (argc == 3) {
    zval *strict = ZEND_CALL_ARG(execute_data, 3);
    ZVAL_DEREF(strict);
    if (Z_TYPE_P(strict) > IS_STRING || zend_is_true(strict)) {
      return false; /* strict, or no bool: the stock parse reports it */
    }
  }
  if (is_placeholder(ZEND_CALL_ARG(execute_data, needle_at))) {
    return true;
  }
  zval *entry;
  ZEND_HASH_FOREACH_VAL_IND(Z_ARRVAL_P(list), entry) {
    if (is_placeholder(entry)) {
      return true;
    }
  }
  ZEND_HASH_FOREACH_END();
  return false;
}

/* ---- the loose search ------------------------------------------------------ */

/* Loose equality with the placeholder handlers' answer where a string takes
 * part, the engine's elsewhere. False when it threw (EG(exception) set). */
static bool loosely_equal(zval *a, zval *b) {
  int order = 0;
  switch (bubble_order_as_strings(a, b, &order)) {
    case BUBBLE_ORDER_SET: return order == 0;
    case BUBBLE_ORDER_THREW: return false;
    default: return zend_compare(a, b) == 0 && EG(exception) == NULL;
  }
}

typedef enum { FIRST_KEY, ANY, ALL_KEYS } search_result;

/* Searches `list` for `needle`: FIRST_KEY sets the first matching key (or
 * false), ANY true or false, ALL_KEYS the list of matching keys. After an
 * exception the return value is left as it is. */
static void search(zval *needle, HashTable *list, search_result want, zval *return_value) {
  if (want == ALL_KEYS) {
    array_init(return_value);
  }
  zend_ulong index;
  zend_string *key;
  zval *entry;
  ZEND_HASH_FOREACH_KEY_VAL_IND(list, index, key, entry) {
    if (!loosely_equal(needle, entry)) {
      if (EG(exception) != NULL) {
        return;
      }
      continue;
    }
    zval found;
    if (key != NULL) {
      ZVAL_STR_COPY(&found, key);
    } else {
      ZVAL_LONG(&found, (zend_long)index);
    }
    switch (want) {
      case ANY: zval_ptr_dtor(&found); RETURN_TRUE;
      case FIRST_KEY: RETURN_COPY_VALUE(&found);
      case ALL_KEYS: zend_hash_next_index_insert_new(Z_ARRVAL_P(return_value), &found); break;
    }
  }
  ZEND_HASH_FOREACH_END();
  if (want != ALL_KEYS) {
    RETURN_FALSE;
  }
}

/* ---- the replacements ---------------------------------------------------- */

/* in_array and array_search: (needle, list[, strict]); they differ only in
 * what a hit answers. */
static void needle_first_search(INTERNAL_FUNCTION_PARAMETERS, zif_handler stock, search_result want) {
  if (!placeholder_search(execute_data, 1, 2)) {
    stock(execute_data, return_value);
    return;
  }
  zval *needle = NULL;
  HashTable *list = NULL;
  bool strict = false;
  ZEND_PARSE_PARAMETERS_START(2, 3)
    Z_PARAM_ZVAL(needle)
    Z_PARAM_ARRAY_HT(list)
    Z_PARAM_OPTIONAL
    Z_PARAM_BOOL(strict)
  ZEND_PARSE_PARAMETERS_END();
  (void)strict;
  search(needle, list, want, return_value);
}

static ZEND_NAMED_FUNCTION(placeholder_in_array) {
  needle_first_search(INTERNAL_FUNCTION_PARAM_PASSTHRU, stock_in_array, ANY);
}

static ZEND_NAMED_FUNCTION(placeholder_array_search) {
  needle_first_search(INTERNAL_FUNCTION_PARAM_PASSTHRU, stock_array_search, FIRST_KEY);
}

/* array_keys($list) alone lists every key: stock. */
static ZEND_NAMED_FUNCTION(placeholder_array_keys) {
  if (!placeholder_search(execute_data, 2, 1)) {
    stock_array_keys(execute_data, return_value);
    return;
  }
  HashTable *list = NULL;
  zval *needle = NULL;
  bool strict = false;
  ZEND_PARSE_PARAMETERS_START(2, 3)
    Z_PARAM_ARRAY_HT(list)
    Z_PARAM_ZVAL(needle)
    Z_PARAM_OPTIONAL
    Z_PARAM_BOOL(strict)
  ZEND_PARSE_PARAMETERS_END();
  (void)strict;
  search(needle, list, ALL_KEYS, return_value);
}

/* in_array over a literal list of words: the words are the keys of the
 * constant table; extended_value marks a strict search. A non-empty list of
 * words holds one that a placeholder equals. */
static int in_literal_list(zend_execute_data *execute_data) {
  const zend_op *opline = EX(opline);
  if (opline->extended_value != 0) {
    return ZEND_USER_OPCODE_DISPATCH;
  }
  zval *needle = bubble_operand(execute_data, opline, opline->op1_type, opline->op1);
  if (needle == NULL || !is_placeholder(needle)) {
    return ZEND_USER_OPCODE_DISPATCH;
  }
  zval result;
  ZVAL_BOOL(&result, zend_hash_num_elements(Z_ARRVAL_P(RT_CONSTANT(opline, opline->op2))) > 0);
  bubble_free_operand(execute_data, opline->op1_type, opline->op1);
  return bubble_complete(execute_data, opline, &result);
}

void bubble_install_list_search(void) {
  stock_in_array = bubble_swap_handler("in_array", placeholder_in_array);
  stock_array_search = bubble_swap_handler("array_search", placeholder_array_search);
  stock_array_keys = bubble_swap_handler("array_keys", placeholder_array_keys);
  zend_set_user_opcode_handler(ZEND_IN_ARRAY, in_literal_list);
}
