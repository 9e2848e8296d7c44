/* The e modifier of preg_replace and preg_filter, which PHP 7 removed and
 * obfuscated scripts still use to run their payload: each match is replaced
 * by the value of the replacement evaluated as code, its backreferences
 * filled in with the groups' texts (backslashes added). Before each
 * evaluation the trace line
 *
 *   preg_replace("pattern,<replacement as passed>,<whole subject>")
 *
 * is written. Calls whose patterns carry no e modifier go to the stock
 * functions untouched.
 */
#include <ctype.h>
#include <string.h>

#include "bubble.h"
#include "ext/pcre/php_pcre.h"
#include "ext/standard/php_string.h"
#include "zend_exceptions.h"
#include "zend_smart_str.h"

/* preg_match_all flags, as scripts know them. */
#define SET_ORDER 2
/* With SET_ORDER each entry of the match array is one whole match, and with OFFSET_CAPTURE each of
   its groups is a pair [text, offset]; build_code and replace_by_code read exactly that shape. */
#define OFFSET_CAPTURE (1 << 8)

/* Filled by bubble_install_preg_eval. replace_with_code forwards every call without an e pattern
   to these, so the install has to run before any script calls the functions. */
static zif_handler stock_preg_replace;
static zif_handler stock_preg_filter;

/* Offset of the modifiers after the closing delimiter; false for a pattern
 * that is not delimited (the stock function reports it). */
static bool find_modifiers(const zend_string *regex, size_t *at) {
  const char *p = ZSTR_VAL(regex);
  const char *end = p + ZSTR_LEN(regex);
  while (p < end && isspace((unsigned char)*p)) {
    p++;
  }
  /* Leading whitespace is skipped. An alphanumeric or a backslash cannot open a pattern, so there
     are no modifiers to find. */
  if (p == end || isalnum((unsigned char)*p) || *p == '\\') {
    return false;
  }
  char open = *p++;
  /* A bracket delimiter closes with its partner four places on: '(' at index 0 closes with ')' at
     index 4. A closing bracket used as the opener lies in the second half, so it closes with
     itself. */
  const char *pairs = "([{<)]}>";
  const char *pair = strchr(pairs, open);
  char close = pair != NULL && pair < pairs + 4 ? pair[4] : open;
  /* Depth counts nested brackets of the same kind, so "{a{2}}i" closes at its last brace. With
     equal open and close characters, the first unescaped one closes the pattern. */
  int depth = 1;
  while (p < end) {
    /* An escaped character is skipped, so the "\/" in "/a\/b/e" does not close the pattern. */
    if (*p == '\\' && p + 1 < end) {
      p += 2;
      continue;
    }
    if (*p == close && --depth == 0) {
      break;
    }
    if (*p == open && open != close) {
      depth++;
    }
    p++;
  }
  if (p >= end) {
    return false;
  }
  *at = (size_t)(p + 1 - ZSTR_VAL(regex));
  return true;
}

static bool has_eval_modifier(const zend_string *regex) {
  size_t at;
  /* Any 'e' among the modifiers counts, wherever it stands after the closing delimiter. */
  return find_modifiers(regex, &at) && memchr(ZSTR_VAL(regex) + at, 'e', ZSTR_LEN(regex) - at) != NULL;
}

/* For an array of patterns, one e pattern sends the whole call down the evaluating path. Entries
   that are not strings never count. */
static bool any_eval_modifier(zval *regex) {
  if (Z_TYPE_P(regex) == IS_STRING) {
    return has_eval_modifier(Z_STR_P(regex));
  }
  if (Z_TYPE_P(regex) == IS_ARRAY) {
    zval *entry;
    ZEND_HASH_FOREACH_VAL(Z_ARRVAL_P(regex), entry) {
      ZVAL_DEREF(entry);
      if (Z_TYPE_P(entry) == IS_STRING && has_eval_modifier(Z_STR_P(entry))) {
        return true;
      }
    }
    ZEND_HASH_FOREACH_END();
  }
  return false;
}

/* Only reached after has_eval_modifier succeeded, so find_modifiers sets at. The pattern body is
   copied verbatim, and only the modifiers lose their 'e'. The buffer has the original length
   because the text can only shrink. */
static zend_string *without_eval_modifier(const zend_string *regex) {
  size_t at = 0;
  find_modifiers(regex, &at);
  zend_string *out = zend_string_alloc(ZSTR_LEN(regex), 0);
  memcpy(ZSTR_VAL(out), ZSTR_VAL(regex), at);
  size_t len = at;
  for (size_t i = at; i < ZSTR_LEN(regex); i++) {
    if (ZSTR_VAL(regex)[i] != 'e') {
      ZSTR_VAL(out)[len++] = ZSTR_VAL(regex)[i];
    }
  }
  ZSTR_VAL(out)[len] = '\0';
  ZSTR_LEN(out) = len;
  return out;
}

/* A backreference at *walk: \n, $n or ${n} with one or two digits. */
static bool read_backref(const char **walk, int *number) {
  /* For "${12}" this yields 12 with the walk past '}'. "\123" reads 12 and leaves '3' as plain
     text. On failure (for instance "$x") the walk is not moved. */
  const char *p = *walk + 1;
  bool braced = false;
  if (**walk == '$' && *p == '{') {
    braced = true;
    p++;
  }
  if (!isdigit((unsigned char)*p)) {
    return false;
  }
  int n = *p++ - '0';
  if (isdigit((unsigned char)*p)) {
    n = n * 10 + (*p++ - '0');
  }
  if (braced) {
    if (*p != '}') {
      return false;
    }
    p++;
  }
  *number = n;
  *walk = p;
  return true;
}

/* The code text: the replacement with each backreference replaced by its
 * group's text, backslashes added (a group that took no part is empty). */
static zend_string *build_code(const zend_string *replacement, HashTable *groups) {
  smart_str code = {0};
  const char *walk = ZSTR_VAL(replacement);
  const char *end = walk + ZSTR_LEN(replacement);
  /* Set after an unescaped backslash, so "\\1" stays literal: the first backslash is copied, the
     second is copied as escaped, and the digit follows as text. */
  bool escaped = false;
  while (walk < end) {
    if ((*walk == '\\' || *walk == '$') && !escaped) {
      int n;
      if (read_backref(&walk, &n)) {
        zval *group = zend_hash_index_find(groups, n);
        /* Group n's text sits at [n][0]. A number beyond the groups present appends nothing. */
        zval *text = group != NULL && Z_TYPE_P(group) == IS_ARRAY ? zend_hash_index_find(Z_ARRVAL_P(group), 0) : NULL;
        if (text != NULL && Z_TYPE_P(text) == IS_STRING) {
          /* Quotes and backslashes in the group text get a backslash, so a group such as it's
             becomes it\'s inside a quoted literal in the code. */
          zend_string *slashed = php_addslashes(Z_STR_P(text));
          smart_str_append(&code, slashed);
          zend_string_release(slashed);
        }
        continue;
      }
      escaped = *walk == '\\';
      smart_str_appendc(&code, *walk++);
      continue;
    }
    escaped = false;
    smart_str_appendc(&code, *walk++);
  }
  smart_str_0(&code);
  return code.s != NULL ? code.s : ZSTR_EMPTY_ALLOC();
}

/* Evaluates one replacement. NULL (with the script ended or an exception
 * pending) when the code fails. */
static zend_string *evaluate(zend_string *code) {
  zval value;
  /* With a result zval the engine compiles the text as a returned expression, so the replacement
     must be an expression. */
  if (zend_eval_stringl(ZSTR_VAL(code), ZSTR_LEN(code), &value, "regexp code") == FAILURE) {
    if (EG(exception) != NULL) {
      zend_clear_exception();
    }
    /* An E_ERROR ends the script, so this call does not come back. NULL is returned only for a
       pending exception or a value whose string conversion threw. */
    zend_error_noreturn(E_ERROR, "Failed evaluating code: %s%s", PHP_EOL, ZSTR_VAL(code));
  }
  if (EG(exception) != NULL) {
    zval_ptr_dtor(&value);
    return NULL;
  }
  zend_string *text = zval_try_get_string(&value);
  zval_ptr_dtor(&value);
  return text;
}

/* One pattern under the e modifier over one subject. NULL on a regex error
 * (reported by the pcre extension) or when an evaluation threw. */
static zend_string *replace_by_code(zend_string *regex, zend_string *replacement, zend_string *subject, zend_long limit,
                                    size_t *count) {
  /* The pcre extension no longer accepts the e modifier, so the pattern is compiled without it. */
  zend_string *plain = without_eval_modifier(regex);
  pcre_cache_entry *pce = pcre_get_compiled_regex_cache(plain);
  zend_string_release(plain);
  if (pce == NULL) {
    return NULL;
  }
  zval found, matches;
  ZVAL_UNDEF(&matches);
  php_pcre_pce_incref(pce);
  /* global=1 collects every match at once, in the shape set by the flags, starting at offset 0. */
  php_pcre_match_impl(pce, subject, &found, &matches, 1, 1, SET_ORDER | OFFSET_CAPTURE, 0);
  php_pcre_pce_decref(pce);
  /* found holds the match count. Any other type means matching failed and pcre has reported it. */
  if (Z_TYPE(found) != IS_LONG || Z_TYPE(matches) != IS_ARRAY) {
    zval_ptr_dtor(&matches);
    return NULL;
  }

  smart_str out = {0};
  size_t last = 0;
  bool failed = false;
  zval *match;
  ZEND_HASH_FOREACH_VAL(Z_ARRVAL(matches), match) {
    /* A limit of -1 means no limit. *count already holds the replacements that earlier patterns
       made on this subject, so the limit caps their sum. */
    if (limit >= 0 && (zend_long)*count >= limit) {
      break;
    }
    zval *whole = zend_hash_index_find(Z_ARRVAL_P(match), 0);
    zval *text = zend_hash_index_find(Z_ARRVAL_P(whole), 0);
    zval *offset = zend_hash_index_find(Z_ARRVAL_P(whole), 1);
    size_t from = (size_t)Z_LVAL_P(offset);
    /* Copies the text between the previous match and this one: for subject "ab12" with "12"
       matched at 2, that is "ab". */
    smart_str_appendl(&out, ZSTR_VAL(subject) + last, from - last);

    zend_string *code = build_code(replacement, Z_ARRVAL_P(match));
    /* Printed before evaluating, so the line is out even when the code ends the script. */
    php_printf("preg_replace(\"%s,%s,%s\")\n", "pattern", ZSTR_VAL(replacement), ZSTR_VAL(subject));
    zend_string *value = evaluate(code);
    zend_string_release(code);
    if (value == NULL) {
      failed = true;
      break;
    }
    smart_str_append(&out, value);
    zend_string_release(value);
    /* Moves past the match: "12" at 2 gives 4. */
    last = from + Z_STRLEN_P(text);
    (*count)++;
  }
  ZEND_HASH_FOREACH_END();
  zval_ptr_dtor(&matches);
  /* A failed evaluation discards this subject's partial output entirely. */
  if (failed) {
    smart_str_free(&out);
    return NULL;
  }
  /* Appends the tail after the last match. With no match at all, the subject is copied whole. */
  smart_str_appendl(&out, ZSTR_VAL(subject) + last, ZSTR_LEN(subject) - last);
  smart_str_0(&out);
  return out.s != NULL ? out.s : ZSTR_EMPTY_ALLOC();
}

static zend_string *replace_one(zend_string *regex, zend_string *replacement, zend_string *subject, zend_long limit,
                                size_t *count) {
  /* Inside an array of patterns, those without e still take the stock pcre replacement. It
     receives -1 as the largest size_t, which it treats as no limit, and it returns NULL on a regex
     error. */
  if (has_eval_modifier(regex)) {
    return replace_by_code(regex, replacement, subject, limit, count);
  }
  size_t n = 0;
  zend_string *out = php_pcre_replace(regex, subject, ZSTR_VAL(subject), ZSTR_LEN(subject), replacement,
                                      limit < 0 ? (size_t)-1 : (size_t)limit, &n);
  *count += n;
  return out;
}

/* Every pattern in turn over one subject; the replacement array is walked
 * beside the pattern array (missing replacements are empty). */
static zend_string *replace_all(zval *regex, zval *replace, zend_string *subject, zend_long limit, size_t *count) {
  if (Z_TYPE_P(regex) != IS_ARRAY) {
    zend_string *pattern = zval_get_string(regex);
    /* A single pattern with an array replacement uses an empty replacement. */
    zend_string *replacement = Z_TYPE_P(replace) == IS_ARRAY ? ZSTR_EMPTY_ALLOC() : zval_get_string(replace);
    zend_string *out = replace_one(pattern, replacement, subject, limit, count);
    zend_string_release(pattern);
    zend_string_release(replacement);
    return out;
  }
  /* Each pattern runs over the previous pattern's output. current always holds exactly one
     reference, released once its successor exists. */
  zend_string *current = zend_string_copy(subject);
  uint32_t replace_at = 0;
  zval *entry;
  ZEND_HASH_FOREACH_VAL(Z_ARRVAL_P(regex), entry) {
    zend_string *pattern = zval_get_string(entry);
    zend_string *replacement;
    if (Z_TYPE_P(replace) == IS_ARRAY) {
      zval *r = NULL;
      /* The replacement array is walked by position, one value per pattern, with keys ignored.
         Once the walk runs out, the remaining patterns get an empty replacement. */
      while (replace_at < Z_ARRVAL_P(replace)->nNumUsed && r == NULL) {
        r = zend_hash_get_current_data_ex(Z_ARRVAL_P(replace), &replace_at);
        replace_at++;
        if (r != NULL && Z_TYPE_P(r) == IS_UNDEF) {
          r = NULL;
        }
      }
      replacement = r != NULL ? zval_get_string(r) : ZSTR_EMPTY_ALLOC();
    } else {
      replacement = zval_get_string(replace);
    }
    zend_string *out = replace_one(pattern, replacement, current, limit, count);
    zend_string_release(pattern);
    zend_string_release(replacement);
    zend_string_release(current);
    /* current was already released, so one failing pattern makes the whole chain NULL. */
    if (out == NULL) {
      return NULL;
    }
    current = out;
  }
  ZEND_HASH_FOREACH_END();
  return current;
}

/* preg_replace / preg_filter with at least one e pattern. preg_filter keeps
 * only the subjects in which something matched. */
static void replace_with_code(INTERNAL_FUNCTION_PARAMETERS, bool filter) {
  zval *regex, *replace, *subject, *zcount = NULL;
  zend_long limit = -1;

  ZEND_PARSE_PARAMETERS_START(3, 5)
    Z_PARAM_ZVAL(regex)
    Z_PARAM_ZVAL(replace)
    Z_PARAM_ZVAL(subject)
    Z_PARAM_OPTIONAL
    Z_PARAM_LONG(limit)
    Z_PARAM_ZVAL(zcount)
  ZEND_PARSE_PARAMETERS_END();

  /* The frame is passed on untouched, so the stock function parses the arguments again itself. */
  if (!any_eval_modifier(regex)) {
    (filter ? stock_preg_filter : stock_preg_replace)(execute_data, return_value);
    return;
  }
  zend_error(E_DEPRECATED, "%s(): The /e modifier is deprecated, use preg_replace_callback instead",
             filter ? "preg_filter" : "preg_replace");

  size_t total = 0;
  if (Z_TYPE_P(subject) == IS_ARRAY) {
    array_init(return_value);
    zend_string *key;
    zend_ulong index;
    zval *entry;
    /* Array subjects keep their keys in the result. */
    ZEND_HASH_FOREACH_KEY_VAL(Z_ARRVAL_P(subject), index, key, entry) {
      size_t n = 0;
      zend_string *text = zval_get_string(entry);
      zend_string *out = replace_all(regex, replace, text, limit, &n);
      zend_string_release(text);
      /* A subject that failed without an exception (a regex error) is left out. A pending
         exception stops the loop. */
      if (out == NULL) {
        if (EG(exception) != NULL) {
          break;
        }
        continue;
      }
      total += n;
      if (filter && n == 0) {
        zend_string_release(out);
        continue;
      }
      zval value;
      ZVAL_STR(&value, out);
      if (key != NULL) {
        zend_hash_update(Z_ARRVAL_P(return_value), key, &value);
      } else {
        zend_hash_index_update(Z_ARRVAL_P(return_value), index, &value);
      }
    }
    ZEND_HASH_FOREACH_END();
  } else {
    zend_string *text = zval_get_string(subject);
    zend_string *out = replace_all(regex, replace, text, limit, &total);
    zend_string_release(text);
    /* On failure, or under filter with nothing matched, the return value stays null, as the engine
       set it on entry. */
    if (out != NULL && !(filter && total == 0)) {
      RETVAL_STR(out);
    } else if (out != NULL) {
      zend_string_release(out);
    }
  }
  /* The count is written even when the call failed, and it totals the replacements over all
     subjects. */
  if (zcount != NULL) {
    ZEND_TRY_ASSIGN_REF_LONG(zcount, (zend_long)total);
  }
}

/* The two entry points differ only in the filter flag. */
static ZEND_NAMED_FUNCTION(preg_replace_with_code) { replace_with_code(INTERNAL_FUNCTION_PARAM_PASSTHRU, false); }
static ZEND_NAMED_FUNCTION(preg_filter_with_code) { replace_with_code(INTERNAL_FUNCTION_PARAM_PASSTHRU, true); }

void bubble_install_preg_eval(void) {
  stock_preg_replace = bubble_swap_handler("preg_replace", preg_replace_with_code);
  stock_preg_filter = bubble_swap_handler("preg_filter", preg_filter_with_code);
}
