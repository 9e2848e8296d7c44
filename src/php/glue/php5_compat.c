/* PHP 5 forms that webshells and their obfuscators rely on and PHP 8 refuses.
 * Without them a decoded script meets a compile or fatal error where PHP 5
 * ran on, and the code it hides never shows.
 *
 *   $s{0}, $a{$i}          offsets with braces: accepted again
 *   a ? b : c ? d : e      read left to right again
 *   break outside a loop   ends the script where it is reached
 *   FOO (undefined)        the text FOO, with a warning
 *   built-in argument errors: a warning and NULL instead of a TypeError
 *   count, array_key_exists on what is no array: a warning, 1 / FALSE
 *   $s['x'] = v on a string: a warning, offset 0 written
 *   create_function        compiles "function (args) {code}" as a named lambda
 *   each                   key/value pair and internal pointer step
 *   ereg, eregi, ereg_replace, eregi_replace, split, spliti
 *                          POSIX extended expressions, through the C library
 *   get_magic_quotes_gpc, get_magic_quotes_runtime, set_magic_quotes_runtime
 *                          always FALSE, as PHP 5.4 and later answered
 *   convert_cyr_string     the text unchanged
 */
#include <regex.h>
#include <stdio.h>
#include <string.h>

#include "bubble.h"
#include "operands.h"
#include "zend_exceptions.h"
#include "zend_interfaces.h"
#include "zend_smart_str.h"

/* ---- syntax PHP 8 refuses at compile time ------------------------------
 * Before compilation the syntax tree is mended:
 *  - $s{0}: the parser still reads it and marks it; the mark is cleared, so
 *    it is an ordinary offset;
 *  - a ? b : c ? d : e: PHP 5 read it left to right, which is how the
 *    parser nests it; the inner condition is marked as parenthesised;
 *  - break/continue outside any loop or switch: PHP 5 failed only when it
 *    was reached (and ended the script); it becomes exit there. */

static zend_ast_process_t previous_ast_process;

static bool is_loop(zend_ast_kind kind) {
  return kind == ZEND_AST_WHILE || kind == ZEND_AST_DO_WHILE || kind == ZEND_AST_FOR ||
         kind == ZEND_AST_FOREACH || kind == ZEND_AST_SWITCH;
}

static void accept_php5_syntax(zend_ast *ast, zend_long loops) {
  if (ast == NULL) {
    return;
  }
  if (zend_ast_is_special(ast)) {
    if (ast->kind >= ZEND_AST_FUNC_DECL && ast->kind <= ZEND_AST_ARROW_FUNC) {
      zend_ast_decl *decl = (zend_ast_decl *)ast;
      for (size_t i = 0; i < sizeof(decl->child) / sizeof(decl->child[0]); i++) {
        accept_php5_syntax(decl->child[i], 0);
      }
    }
    return;
  }
  if (zend_ast_is_list(ast)) {
    zend_ast_list *list = zend_ast_get_list(ast);
    for (uint32_t i = 0; i < list->children; i++) {
      accept_php5_syntax(list->child[i], loops);
    }
    return;
  }
  switch (ast->kind) {
    case ZEND_AST_DIM:
      ast->attr &= ~ZEND_DIM_ALTERNATIVE_SYNTAX;
      break;
    case ZEND_AST_CONDITIONAL:
      if (ast->child[0] != NULL && ast->child[0]->kind == ZEND_AST_CONDITIONAL) {
        ast->child[0]->attr = ZEND_PARENTHESIZED_CONDITIONAL;
      }
      break;
    case ZEND_AST_BREAK:
    case ZEND_AST_CONTINUE: {
      zend_ast *depth = ast->child[0];
      zend_long levels = depth == NULL ? 1
                         : depth->kind == ZEND_AST_ZVAL && Z_TYPE_P(zend_ast_get_zval(depth)) == IS_LONG
                             ? Z_LVAL_P(zend_ast_get_zval(depth))
                             : 0;
      if (levels > loops) {
        ast->kind = ZEND_AST_EXIT;
      }
      return;
    }
    default:
      break;
  }
  if (is_loop(ast->kind)) {
    loops++;
  }
  uint32_t children = zend_ast_get_num_children(ast);
  for (uint32_t i = 0; i < children; i++) {
    accept_php5_syntax(ast->child[i], loops);
  }
}

static void process_ast(zend_ast *ast) {
  accept_php5_syntax(ast, 0);
  if (previous_ast_process != NULL) {
    previous_ast_process(ast);
  }
}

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
  zend_error(E_WARNING, "array_key_exists() expects parameter 2 to be array, %s given",
             zend_zval_type_name(subject));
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
      is_numeric_string(Z_STRVAL_P(dim), Z_STRLEN_P(dim), NULL, NULL, true) != 0 ||
      Z_TYPE_P(value) > IS_STRING) {
    return ZEND_USER_OPCODE_DISPATCH; /* the stock rules, errors included */
  }
  zend_string *text = zval_get_string(value);
  if (ZSTR_LEN(text) == 0) {
    zend_string_release(text);
    return ZEND_USER_OPCODE_DISPATCH;
  }
  if (!Z_REFCOUNTED_P(container) || Z_REFCOUNT_P(container) > 1) {
    zend_string *copy = zend_string_init(Z_STRVAL_P(container), Z_STRLEN_P(container), 0);
    zval_ptr_dtor_str(container);
    ZVAL_NEW_STR(container, copy);
  }
  Z_STRVAL_P(container)[0] = ZSTR_VAL(text)[0];
  zend_string_forget_hash_val(Z_STR_P(container));
  if (opline->result_type != IS_UNUSED) {
    ZVAL_CHAR(EX_VAR(opline->result.var), (zend_uchar)ZSTR_VAL(text)[0]);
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

/* ---- create_function ---------------------------------------------------- */

static unsigned long lambda_count;

/* The function is compiled under the name __lambda_func, then its table
 * entry is moved to "\0lambda_N" (a name no script can write) without being
 * destroyed. The description keeps the eval trace out of it. */
static ZEND_FUNCTION(create_function) {
  zend_string *args;
  zend_string *code;

  ZEND_PARSE_PARAMETERS_START(2, 2)
    Z_PARAM_STR(args)
    Z_PARAM_STR(code)
  ZEND_PARSE_PARAMETERS_END();

  smart_str source = {0};
  smart_str_appends(&source, "function __lambda_func(");
  smart_str_append(&source, args);
  smart_str_appends(&source, "){");
  smart_str_append(&source, code);
  smart_str_appends(&source, "}");
  smart_str_0(&source);

  zend_execute_data *frame = EG(current_execute_data);
  const zend_op *opline = frame != NULL ? frame->opline : NULL;
  zend_result compiled =
      zend_eval_stringl(ZSTR_VAL(source.s), ZSTR_LEN(source.s), NULL, "runtime-created function");
  smart_str_free(&source);
  if (compiled == FAILURE) {
    bubble_take_compile_error(frame, opline);
    RETURN_FALSE;
  }
  zend_function *fn = zend_hash_str_find_ptr(EG(function_table), ZEND_STRL("__lambda_func"));
  if (fn == NULL || EG(exception) != NULL) {
    RETURN_FALSE;
  }
  char name[32];
  int len = snprintf(name, sizeof(name), "%clambda_%lu", '\0', ++lambda_count);
  if (zend_hash_str_add_ptr(EG(function_table), name, (size_t)len, fn) == NULL) {
    RETURN_FALSE;
  }
  dtor_func_t destructor = EG(function_table)->pDestructor;
  EG(function_table)->pDestructor = NULL;
  zend_hash_str_del(EG(function_table), ZEND_STRL("__lambda_func"));
  EG(function_table)->pDestructor = destructor;
  RETURN_STRINGL(name, (size_t)len);
}

/* ---- each --------------------------------------------------------------- */

static ZEND_FUNCTION(each) {
  HashTable *table;

  ZEND_PARSE_PARAMETERS_START(1, 1)
    Z_PARAM_ARRAY_OR_OBJECT_HT_EX(table, 0, 1)
  ZEND_PARSE_PARAMETERS_END();

  zval *entry;
  for (;;) {
    entry = zend_hash_get_current_data(table);
    if (entry == NULL) {
      RETURN_FALSE;
    }
    if (Z_TYPE_P(entry) == IS_INDIRECT) {
      entry = Z_INDIRECT_P(entry);
    }
    if (Z_TYPE_P(entry) != IS_UNDEF) {
      break;
    }
    zend_hash_move_forward(table);
  }
  array_init_size(return_value, 4);
  ZVAL_DEREF(entry);
  Z_TRY_ADDREF_P(entry);
  zend_hash_index_add_new(Z_ARRVAL_P(return_value), 1, entry);
  Z_TRY_ADDREF_P(entry);
  zend_hash_str_add_new(Z_ARRVAL_P(return_value), ZEND_STRL("value"), entry);
  zval key;
  zend_hash_get_current_key_zval(table, &key);
  zend_hash_index_add_new(Z_ARRVAL_P(return_value), 0, &key);
  Z_TRY_ADDREF(key);
  zend_hash_str_add_new(Z_ARRVAL_P(return_value), ZEND_STRL("key"), &key);
  zend_hash_move_forward(table);
}

/* ---- POSIX expressions -------------------------------------------------- */

/* Like PHP 5, the expressions see the texts up to their first zero byte. */
static bool compile_posix(regex_t *re, const zend_string *pattern, int flags) {
  int err = regcomp(re, ZSTR_VAL(pattern), REG_EXTENDED | flags);
  if (err != 0) {
    char message[256];
    regerror(err, re, message, sizeof(message));
    php_error_docref(NULL, E_WARNING, "%s", message);
    regfree(re);
    return false;
  }
  return true;
}

static void posix_match(INTERNAL_FUNCTION_PARAMETERS, int flags) {
  zend_string *pattern;
  zend_string *string;
  zval *regs = NULL;

  ZEND_PARSE_PARAMETERS_START(2, 3)
    Z_PARAM_STR(pattern)
    Z_PARAM_STR(string)
    Z_PARAM_OPTIONAL
    Z_PARAM_ZVAL(regs)
  ZEND_PARSE_PARAMETERS_END();

  regex_t re;
  if (!compile_posix(&re, pattern, flags)) {
    RETURN_FALSE;
  }
  size_t count = re.re_nsub + 1;
  regmatch_t *groups = safe_emalloc(count, sizeof(regmatch_t), 0);
  int err = regexec(&re, ZSTR_VAL(string), count, groups, 0);
  if (err == 0 && regs != NULL) {
    zval found;
    array_init(&found);
    for (size_t i = 0; i < count; i++) {
      if (groups[i].rm_so >= 0 && groups[i].rm_eo >= groups[i].rm_so) {
        add_index_stringl(&found, i, ZSTR_VAL(string) + groups[i].rm_so,
                          (size_t)(groups[i].rm_eo - groups[i].rm_so));
      } else {
        add_index_bool(&found, i, 0);
      }
    }
    ZEND_TRY_ASSIGN_REF_ARR(regs, Z_ARRVAL(found));
  }
  zend_long length = err == 0 && regs != NULL ? (zend_long)(groups[0].rm_eo - groups[0].rm_so) : 1;
  efree(groups);
  regfree(&re);
  if (err != 0) {
    RETURN_FALSE;
  }
  RETURN_LONG(length > 0 ? length : 1);
}

/* The replacement with \0 .. \9 standing for the groups. */
static void append_replacement(smart_str *out, const zend_string *replacement, const char *subject,
                               const regmatch_t *groups, size_t count) {
  const char *walk = ZSTR_VAL(replacement);
  const char *end = walk + ZSTR_LEN(replacement);
  while (walk < end) {
    if (*walk == '\\' && walk + 1 < end && walk[1] >= '0' && walk[1] <= '9') {
      size_t n = (size_t)(walk[1] - '0');
      if (n < count && groups[n].rm_so >= 0) {
        smart_str_appendl(out, subject + groups[n].rm_so, (size_t)(groups[n].rm_eo - groups[n].rm_so));
      }
      walk += 2;
      continue;
    }
    smart_str_appendc(out, *walk++);
  }
}

static void posix_replace(INTERNAL_FUNCTION_PARAMETERS, int flags) {
  zend_string *pattern;
  zend_string *replacement;
  zend_string *string;

  ZEND_PARSE_PARAMETERS_START(3, 3)
    Z_PARAM_STR(pattern)
    Z_PARAM_STR(replacement)
    Z_PARAM_STR(string)
  ZEND_PARSE_PARAMETERS_END();

  regex_t re;
  if (!compile_posix(&re, pattern, flags)) {
    RETURN_FALSE;
  }
  size_t count = re.re_nsub + 1;
  regmatch_t *groups = safe_emalloc(count, sizeof(regmatch_t), 0);
  const char *text = ZSTR_VAL(string);
  size_t len = strlen(text);
  size_t pos = 0;
  smart_str out = {0};
  while (pos <= len && regexec(&re, text + pos, count, groups, pos > 0 ? REG_NOTBOL : 0) == 0) {
    smart_str_appendl(&out, text + pos, (size_t)groups[0].rm_so);
    append_replacement(&out, replacement, text + pos, groups, count);
    if (groups[0].rm_eo == groups[0].rm_so) {
      /* An empty match: keep one character and go on after it. */
      if (pos + (size_t)groups[0].rm_so < len) {
        smart_str_appendc(&out, text[pos + (size_t)groups[0].rm_so]);
      }
      pos += (size_t)groups[0].rm_so + 1;
    } else {
      pos += (size_t)groups[0].rm_eo;
    }
  }
  if (pos < len) {
    smart_str_appendl(&out, text + pos, len - pos);
  }
  efree(groups);
  regfree(&re);
  smart_str_0(&out);
  if (out.s == NULL) {
    RETURN_EMPTY_STRING();
  }
  RETURN_STR(out.s);
}

static void posix_split(INTERNAL_FUNCTION_PARAMETERS, int flags) {
  zend_string *pattern;
  zend_string *string;
  zend_long limit = -1;

  ZEND_PARSE_PARAMETERS_START(2, 3)
    Z_PARAM_STR(pattern)
    Z_PARAM_STR(string)
    Z_PARAM_OPTIONAL
    Z_PARAM_LONG(limit)
  ZEND_PARSE_PARAMETERS_END();

  regex_t re;
  if (!compile_posix(&re, pattern, flags)) {
    RETURN_FALSE;
  }
  array_init(return_value);
  const char *text = ZSTR_VAL(string);
  size_t len = strlen(text);
  size_t pos = 0;
  regmatch_t match;
  while ((limit <= 0 || (zend_long)zend_hash_num_elements(Z_ARRVAL_P(return_value)) < limit - 1) && pos < len &&
         regexec(&re, text + pos, 1, &match, pos > 0 ? REG_NOTBOL : 0) == 0) {
    if (match.rm_eo == 0) {
      /* An empty match at the start would never move on. */
      regfree(&re);
      php_error_docref(NULL, E_WARNING, "Invalid Regular Expression to split()");
      zend_array_destroy(Z_ARR_P(return_value));
      RETURN_FALSE;
    }
    add_next_index_stringl(return_value, text + pos, (size_t)match.rm_so);
    pos += (size_t)match.rm_eo;
  }
  add_next_index_stringl(return_value, text + pos, len - pos);
  regfree(&re);
}

static ZEND_FUNCTION(ereg) { posix_match(INTERNAL_FUNCTION_PARAM_PASSTHRU, 0); }
static ZEND_FUNCTION(eregi) { posix_match(INTERNAL_FUNCTION_PARAM_PASSTHRU, REG_ICASE); }
static ZEND_FUNCTION(ereg_replace) { posix_replace(INTERNAL_FUNCTION_PARAM_PASSTHRU, 0); }
static ZEND_FUNCTION(eregi_replace) { posix_replace(INTERNAL_FUNCTION_PARAM_PASSTHRU, REG_ICASE); }
static ZEND_FUNCTION(split) { posix_split(INTERNAL_FUNCTION_PARAM_PASSTHRU, 0); }
static ZEND_FUNCTION(spliti) { posix_split(INTERNAL_FUNCTION_PARAM_PASSTHRU, REG_ICASE); }

/* ---- magic quotes ------------------------------------------------------- */

static ZEND_FUNCTION(get_magic_quotes_gpc) {
  ZEND_PARSE_PARAMETERS_NONE();
  RETURN_FALSE;
}

static ZEND_FUNCTION(get_magic_quotes_runtime) {
  ZEND_PARSE_PARAMETERS_NONE();
  RETURN_FALSE;
}

static ZEND_FUNCTION(set_magic_quotes_runtime) {
  zval *setting;
  ZEND_PARSE_PARAMETERS_START(1, 1)
    Z_PARAM_ZVAL(setting)
  ZEND_PARSE_PARAMETERS_END();
  (void)setting;
  RETURN_FALSE;
}

/* ---- convert_cyr_string --------------------------------------------------
 * Converted between Cyrillic code pages; shells use it on what they print.
 * The text is handed back unchanged: only the script's flow matters here. */

static ZEND_FUNCTION(convert_cyr_string) {
  zend_string *text;
  zend_string *from;
  zend_string *to;
  ZEND_PARSE_PARAMETERS_START(3, 3)
    Z_PARAM_STR(text)
    Z_PARAM_STR(from)
    Z_PARAM_STR(to)
  ZEND_PARSE_PARAMETERS_END();
  (void)from;
  (void)to;
  RETURN_STR_COPY(text);
}

/* ---- registration ------------------------------------------------------- */

ZEND_BEGIN_ARG_INFO_EX(arginfo_create_function, 0, 0, 2)
  ZEND_ARG_INFO(0, args)
  ZEND_ARG_INFO(0, code)
ZEND_END_ARG_INFO()

ZEND_BEGIN_ARG_INFO_EX(arginfo_each, 0, 0, 1)
  ZEND_ARG_INFO(1, array)
ZEND_END_ARG_INFO()

ZEND_BEGIN_ARG_INFO_EX(arginfo_ereg, 0, 0, 2)
  ZEND_ARG_INFO(0, pattern)
  ZEND_ARG_INFO(0, string)
  ZEND_ARG_INFO(1, regs)
ZEND_END_ARG_INFO()

ZEND_BEGIN_ARG_INFO_EX(arginfo_ereg_replace, 0, 0, 3)
  ZEND_ARG_INFO(0, pattern)
  ZEND_ARG_INFO(0, replacement)
  ZEND_ARG_INFO(0, string)
ZEND_END_ARG_INFO()

ZEND_BEGIN_ARG_INFO_EX(arginfo_split, 0, 0, 2)
  ZEND_ARG_INFO(0, pattern)
  ZEND_ARG_INFO(0, string)
  ZEND_ARG_INFO(0, limit)
ZEND_END_ARG_INFO()

ZEND_BEGIN_ARG_INFO_EX(arginfo_none, 0, 0, 0)
ZEND_END_ARG_INFO()

ZEND_BEGIN_ARG_INFO_EX(arginfo_set_magic_quotes_runtime, 0, 0, 1)
  ZEND_ARG_INFO(0, new_setting)
ZEND_END_ARG_INFO()

ZEND_BEGIN_ARG_INFO_EX(arginfo_convert_cyr_string, 0, 0, 3)
  ZEND_ARG_INFO(0, str)
  ZEND_ARG_INFO(0, from)
  ZEND_ARG_INFO(0, to)
ZEND_END_ARG_INFO()

ZEND_BEGIN_ARG_INFO_EX(arginfo_any, 0, 0, 0)
  ZEND_ARG_VARIADIC_INFO(0, args)
ZEND_END_ARG_INFO()

static const zend_function_entry stand_in_functions[] = {
  ZEND_FE(not_callable_stand_in, arginfo_any)
  ZEND_FE_END
};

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

static const zend_function_entry php5_functions[] = {
  ZEND_FE(create_function, arginfo_create_function)
  ZEND_FE(each, arginfo_each)
  ZEND_FE(ereg, arginfo_ereg)
  ZEND_FE(eregi, arginfo_ereg)
  ZEND_FE(ereg_replace, arginfo_ereg_replace)
  ZEND_FE(eregi_replace, arginfo_ereg_replace)
  ZEND_FE(split, arginfo_split)
  ZEND_FE(spliti, arginfo_split)
  ZEND_FE(get_magic_quotes_gpc, arginfo_none)
  ZEND_FE(get_magic_quotes_runtime, arginfo_none)
  ZEND_FE(set_magic_quotes_runtime, arginfo_set_magic_quotes_runtime)
  ZEND_FE(convert_cyr_string, arginfo_convert_cyr_string)
  ZEND_FE_END
};

void bubble_install_php5_compat(void) {
  /* An engine started again in the same process finds the hook still set. */
  if (zend_ast_process != process_ast) {
    previous_ast_process = zend_ast_process;
    zend_ast_process = process_ast;
  }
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
  zend_register_functions(NULL, php5_functions, NULL, MODULE_PERSISTENT);
}

void bubble_php5_compat_request_end(void) { release_turned_error(); }
