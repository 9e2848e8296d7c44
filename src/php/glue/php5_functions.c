/* PHP 5 functions that webshells and their obfuscators use and PHP 8
 * removed, registered again:
 *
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

#include "bubble.h"
#include "zend_smart_str.h"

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

  // Builds "function __lambda_func(ARGS){CODE}" from the two arguments: args "$a" and code "return
  // $a;" give "function __lambda_func($a){return $a;}", which is compiled as an eval.
  smart_str source = {0};
  smart_str_appends(&source, "function __lambda_func(");
  smart_str_append(&source, args);
  smart_str_appends(&source, "){");
  smart_str_append(&source, code);
  smart_str_appends(&source, "}");
  smart_str_0(&source);

  // Frame and instruction are taken before the eval runs, so a compile error can be handed the
  // caller's position as it stood at the call.
  zend_execute_data *frame = EG(current_execute_data);
  const zend_op *opline = frame != NULL ? frame->opline : NULL;
  zend_result compiled = zend_eval_stringl(ZSTR_VAL(source.s), ZSTR_LEN(source.s), NULL, "runtime-created function");
  smart_str_free(&source);
  if (compiled == FAILURE) {
    bubble_take_compile_error(frame, opline);
    RETURN_FALSE;
  }
  // Compiling only declared the function; it runs later when called. An exception left pending by
  // the eval also yields FALSE.
  zend_function *fn = zend_hash_str_find_ptr(EG(function_table), ZEND_STRL("__lambda_func"));
  if (fn == NULL || EG(exception) != NULL) {
    RETURN_FALSE;
  }
  char name[32];
  // The %c writes a real zero byte, and len counts it: the first call gives "\0lambda_1" with len
  // 9. The buffer of 32 holds the largest unsigned long, with room to spare.
  int len = snprintf(name, sizeof(name), "%clambda_%lu", '\0', ++lambda_count);
  if (zend_hash_str_add_ptr(EG(function_table), name, (size_t)len, fn) == NULL) {
    RETURN_FALSE;
  }
  // The same function pointer now sits under both keys. With the destructor off, deleting the old
  // key leaves it alive for the new one. Restoring the destructor keeps later deletions from this
  // table normal.
  dtor_func_t destructor = EG(function_table)->pDestructor;
  EG(function_table)->pDestructor = NULL;
  zend_hash_str_del(EG(function_table), ZEND_STRL("__lambda_func"));
  EG(function_table)->pDestructor = destructor;
  // The name, leading zero byte included, is what the script passes back to call the lambda.
  RETURN_STRINGL(name, (size_t)len);
}

/* ---- each --------------------------------------------------------------- */

static ZEND_FUNCTION(each) {
  HashTable *table;

  // The last flag separates a shared array before the internal pointer moves, so other holders of
  // the same array keep their own pointer.
  ZEND_PARSE_PARAMETERS_START(1, 1)
    Z_PARAM_ARRAY_OR_OBJECT_HT_EX(table, 0, 1)
  ZEND_PARSE_PARAMETERS_END();

  zval *entry;
  // Property tables hold indirect slots, and unset properties leave UNDEF holes. Both are stepped
  // over, so only live entries are returned. Past the end the answer is FALSE and the pointer does
  // not move.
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
  // Entries go in the order 1, "value", 0, "key". The value is dereferenced first, so the result
  // holds plain copies and not the references.
  array_init_size(return_value, 4);
  ZVAL_DEREF(entry);
  Z_TRY_ADDREF_P(entry);
  zend_hash_index_add_new(Z_ARRVAL_P(return_value), 1, entry);
  Z_TRY_ADDREF_P(entry);
  zend_hash_str_add_new(Z_ARRVAL_P(return_value), ZEND_STRL("value"), entry);
  zval key;
  // The key arrives as a new zval (a long, or a string with its own reference), so only the second
  // slot needs an extra reference.
  zend_hash_get_current_key_zval(table, &key);
  zend_hash_index_add_new(Z_ARRVAL_P(return_value), 0, &key);
  Z_TRY_ADDREF(key);
  zend_hash_str_add_new(Z_ARRVAL_P(return_value), ZEND_STRL("key"), &key);
  // Stepping after the read makes the next call return the following pair.
  zend_hash_move_forward(table);
}

/* ---- POSIX expressions -------------------------------------------------- */

/* Like PHP 5, the expressions see the texts up to their first zero byte. */
static bool compile_posix(regex_t *re, const zend_string *pattern, int flags) {
  // REG_EXTENDED is always set; callers only add REG_ICASE.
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

/* Compiles `pattern` and allocates room for its groups (the whole match
 * first); NULL, with the warning given, when it does not compile. */
static regmatch_t *compile_with_groups(regex_t *re, const zend_string *pattern, int flags, size_t *count) {
  if (!compile_posix(re, pattern, flags)) {
    return NULL;
  }
  *count = re->re_nsub + 1;
  // safe_emalloc guards the multiplication; the caller frees the slots with efree.
  return safe_emalloc(*count, sizeof(regmatch_t), 0);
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
  size_t count;
  regmatch_t *groups = compile_with_groups(&re, pattern, flags, &count);
  if (groups == NULL) {
    RETURN_FALSE;
  }
  int err = regexec(&re, ZSTR_VAL(string), count, groups, 0);
  if (err == 0 && regs != NULL) {
    zval found;
    array_init(&found);
    for (size_t i = 0; i < count; i++) {
      // A group that took no part in the match has rm_so -1 and gets FALSE, so the indices stay
      // dense. "(a)|(b)" against "b" gives [0=>"b", 1=>FALSE, 2=>"b"].
      if (groups[i].rm_so >= 0 && groups[i].rm_eo >= groups[i].rm_so) {
        add_index_stringl(&found, i, ZSTR_VAL(string) + groups[i].rm_so, (size_t)(groups[i].rm_eo - groups[i].rm_so));
      } else {
        add_index_bool(&found, i, 0);
      }
    }
    ZEND_TRY_ASSIGN_REF_ARR(regs, Z_ARRVAL(found));
  }
  // The match length is computed only when regs was given; otherwise the result is 1. An empty
  // match also becomes 1 below. ereg("b+", "abbc", $m) returns 2; without $m it returns 1.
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
    // Only a backslash followed by a digit is special; any other backslash is copied as it stands.
    // "\\5" naming a group past count, or one that did not match, inserts nothing.
    if (*walk == '\\' && walk + 1 < end && walk[1] >= '0' && walk[1] <= '9') {
      size_t n = (size_t)(walk[1] - '0');
      if (n < count && groups[n].rm_so >= 0) {
        // Offsets are relative to subject, which the caller passes as text + pos.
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
  size_t count;
  regmatch_t *groups = compile_with_groups(&re, pattern, flags, &count);
  if (groups == NULL) {
    RETURN_FALSE;
  }
  const char *text = ZSTR_VAL(string);
  // strlen stops at the first zero byte, so the rest of the subject is dropped.
  size_t len = strlen(text);
  size_t pos = 0;
  smart_str out = {0};
  // REG_NOTBOL after the first pass keeps ^ from matching again mid-text. pos == len is still
  // tried, so an empty match at the very end is replaced too.
  while (pos <= len && regexec(&re, text + pos, count, groups, pos > 0 ? REG_NOTBOL : 0) == 0) {
    smart_str_appendl(&out, text + pos, (size_t)groups[0].rm_so);
    append_replacement(&out, replacement, text + pos, groups, count);
    // Replacing "x*" with "R" in "ab": at 0 an empty match gives "R" then "a"; at 1 it gives "R"
    // then "b"; at 2 it gives "R" only, and pos becomes 3. The result is "RaRbR".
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
  // With nothing appended, out.s was never allocated, so the empty string is returned directly.
  if (out.s == NULL) {
    RETURN_EMPTY_STRING();
  }
  RETURN_STR(out.s);
}

static void posix_split(INTERNAL_FUNCTION_PARAMETERS, int flags) {
  zend_string *pattern;
  zend_string *string;
  // -1, zero, or any negative limit means no limit on the number of pieces.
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
  // Stopping at limit - 1 pieces leaves room for the tail added below. split(",", "a,b,c", 2)
  // gives ["a", "b,c"]. A trailing delimiter ends the loop with pos == len, so "a," gives ["a",
  // ""].
  while ((limit <= 0 || (zend_long)zend_hash_num_elements(Z_ARRVAL_P(return_value)) < limit - 1) && pos < len &&
         regexec(&re, text + pos, 1, &match, pos > 0 ? REG_NOTBOL : 0) == 0) {
    // rm_eo of 0 means an empty match right at pos. An empty match further on still advances pos
    // by rm_eo, so the loop moves on in that case.
    if (match.rm_eo == 0) {
      /* An empty match at the start would never move on. */
      regfree(&re);
      php_error_docref(NULL, E_WARNING, "Invalid Regular Expression to split()");
      // The pieces gathered so far are freed before FALSE replaces the array.
      zend_array_destroy(Z_ARR_P(return_value));
      RETURN_FALSE;
    }
    add_next_index_stringl(return_value, text + pos, (size_t)match.rm_so);
    pos += (size_t)match.rm_eo;
  }
  // The remainder is always added, so an empty subject gives [""].
  add_next_index_stringl(return_value, text + pos, len - pos);
  regfree(&re);
}

// Each case-sensitive and case-insensitive pair shares one body and differs only by REG_ICASE.
static ZEND_FUNCTION(ereg) { posix_match(INTERNAL_FUNCTION_PARAM_PASSTHRU, 0); }
static ZEND_FUNCTION(eregi) { posix_match(INTERNAL_FUNCTION_PARAM_PASSTHRU, REG_ICASE); }
static ZEND_FUNCTION(ereg_replace) { posix_replace(INTERNAL_FUNCTION_PARAM_PASSTHRU, 0); }
static ZEND_FUNCTION(eregi_replace) { posix_replace(INTERNAL_FUNCTION_PARAM_PASSTHRU, REG_ICASE); }
static ZEND_FUNCTION(split) { posix_split(INTERNAL_FUNCTION_PARAM_PASSTHRU, 0); }
static ZEND_FUNCTION(spliti) { posix_split(INTERNAL_FUNCTION_PARAM_PASSTHRU, REG_ICASE); }

/* ---- magic quotes ------------------------------------------------------- */

static ZEND_FUNCTION(get_magic_quotes_gpc) {
  // Parsing no parameters still makes a call with extra arguments throw an ArgumentCountError.
  ZEND_PARSE_PARAMETERS_NONE();
  RETURN_FALSE;
}

static ZEND_FUNCTION(get_magic_quotes_runtime) {
  ZEND_PARSE_PARAMETERS_NONE();
  RETURN_FALSE;
}

// Any value is accepted and ignored; nothing is stored.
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
  // All three arguments are still parsed as strings, so wrong types fail as the real function's
  // would. from and to are then unused.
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
  // The same string comes back with one more reference, not a new copy.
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

// clang-format off: one entry a line, as the interpreter's own tables are written
static const zend_function_entry php5_functions[] = {
    ZEND_FE(create_function, arginfo_create_function) ZEND_FE(each, arginfo_each) ZEND_FE(ereg, arginfo_ereg)
        ZEND_FE(eregi, arginfo_ereg) ZEND_FE(ereg_replace, arginfo_ereg_replace)
            ZEND_FE(eregi_replace, arginfo_ereg_replace) ZEND_FE(split, arginfo_split) ZEND_FE(spliti, arginfo_split)
                ZEND_FE(get_magic_quotes_gpc, arginfo_none) ZEND_FE(get_magic_quotes_runtime, arginfo_none)
                    ZEND_FE(set_magic_quotes_runtime, arginfo_set_magic_quotes_runtime)
                        ZEND_FE(convert_cyr_string, arginfo_convert_cyr_string) ZEND_FE_END};
// clang-format on

void bubble_install_php5_functions(void) { zend_register_functions(NULL, php5_functions, NULL, MODULE_PERSISTENT); }
