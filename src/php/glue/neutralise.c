/* Neutralised built-in functions.
 *
 * A decoded script runs only so that we can see the code it reveals. The
 * functions through which it would act on the host (write, remove or
 * re-permission files, run programs, send mail, open sockets, sleep, change
 * its settings or environment) get handlers that do nothing and hand back a
 * fixed result, so the script runs on past them. The swap changes the
 * handler of the function-table entry by name: the entry keeps its name,
 * argument information (by-reference parameters included) and flags, so a
 * direct call, a call through a variable or callback and the backtick
 * operator all reach the replacement.
 */
#include <string.h>

#include "bubble.h"

/* ---- fixed-result handlers ---------------------------------------------
 * They neither read nor check their arguments and print nothing. */

static ZEND_NAMED_FUNCTION(stub_true) {
  (void)execute_data;
  RETURN_TRUE;
}

static ZEND_NAMED_FUNCTION(stub_false) {
  (void)execute_data;
  RETURN_FALSE;
}

static ZEND_NAMED_FUNCTION(stub_zero) {
  (void)execute_data;
  RETURN_LONG(0);
}

static ZEND_NAMED_FUNCTION(stub_minus_one) {
  (void)execute_data;
  RETURN_LONG(-1);
}

/* The engine prepared the return value as null; leave it so. */
static ZEND_NAMED_FUNCTION(stub_null) {
  (void)execute_data;
  (void)return_value;
}

static ZEND_NAMED_FUNCTION(stub_empty_string) {
  (void)execute_data;
  RETURN_EMPTY_STRING();
}

/* ---- handlers that pass some calls on to the stock function ------------ */

static zif_handler stock_fopen;
static zif_handler stock_strrev;
static zif_handler stock_error_log;

/* fopen: every opening is read-only. Mode "r" goes to the stock function as
 * it is; any other non-empty mode is swapped for "r" for the duration of the
 * call (the caller's value is untouched: arguments are passed by value); an
 * empty mode opens nothing and returns NULL. */
static ZEND_NAMED_FUNCTION(readonly_fopen) {
  zend_string *filename = NULL;
  zend_string *mode = NULL;
  bool use_include_path = false;
  zval *zcontext = NULL;

  ZEND_PARSE_PARAMETERS_START(2, 4)
    Z_PARAM_STR(filename)
    Z_PARAM_STR(mode)
    Z_PARAM_OPTIONAL
    Z_PARAM_BOOL(use_include_path)
    Z_PARAM_RESOURCE_OR_NULL(zcontext)
  ZEND_PARSE_PARAMETERS_END();
  (void)filename;
  (void)use_include_path;
  (void)zcontext;

  const char *m = ZSTR_VAL(mode);
  if (m[0] == '\0') {
    return;
  }
  if (m[0] == 'r' && m[1] == '\0') {
    stock_fopen(execute_data, return_value);
    return;
  }
  zval *mode_arg = ZEND_CALL_ARG(execute_data, 2);
  zval given;
  ZVAL_COPY_VALUE(&given, mode_arg);
  ZVAL_CHAR(mode_arg, 'r');
  stock_fopen(execute_data, return_value);
  ZVAL_COPY_VALUE(mode_arg, &given);
}

bool bubble_names_request_input(const char *text) {
  return strstr(text, "_POST") != NULL || strstr(text, "_GET") != NULL || strstr(text, "_COOKIE") != NULL ||
         strstr(text, "_SERVER") != NULL;
}

/* Texts that name request input (the placeholders that reads of the request
 * arrays yield) are not reversed, so a script that reverses a name to hide it
 * still shows it. */
static ZEND_NAMED_FUNCTION(request_name_strrev) {
  zend_string *text = NULL;

  ZEND_PARSE_PARAMETERS_START(1, 1)
    Z_PARAM_STR(text)
  ZEND_PARSE_PARAMETERS_END();

  if (bubble_names_request_input(ZSTR_VAL(text))) {
    RETURN_STR_COPY(text);
  }
  stock_strrev(execute_data, return_value);
}

/* error_log: message types 1 (mail through the sendmail program) and 3
 * (append to a file) report success and do nothing; the others log as usual,
 * so what a script logs still reaches the host's log. */
#define ERROR_LOG_MAIL 1
#define ERROR_LOG_FILE 3

static ZEND_NAMED_FUNCTION(local_error_log) {
  zend_string *message = NULL;
  zend_long type = 0;
  zend_string *destination = NULL;
  zend_string *headers = NULL;

  ZEND_PARSE_PARAMETERS_START(1, 4)
    Z_PARAM_STR(message)
    Z_PARAM_OPTIONAL
    Z_PARAM_LONG(type)
    Z_PARAM_STR_OR_NULL(destination)
    Z_PARAM_STR_OR_NULL(headers)
  ZEND_PARSE_PARAMETERS_END();
  (void)message;
  (void)destination;
  (void)headers;

  if (type == ERROR_LOG_MAIL || type == ERROR_LOG_FILE) {
    RETURN_TRUE;
  }
  stock_error_log(execute_data, return_value);
}

/* ZipArchive::extractTo extracts nothing, reads no argument, warns not. */
static ZEND_NAMED_FUNCTION(zip_extract_to_nothing) {
  (void)execute_data;
  RETURN_FALSE;
}

/* ---- the replacement lists ---------------------------------------------- */

typedef struct {
  const char *name;    /* lower case, as the function table keys it */
  zif_handler handler; /* the replacement */
  zif_handler *stock;  /* where to keep the stock handler, when it is used */
} replacement;

/* The core list, in swap order. Names that this build does not have
 * ("delete", "dl" once removed, "mb_send_mail", "expect_popen") are skipped. */
static const replacement core_replacements[] = {
    {"chgrp", stub_true, NULL},
    {"chmod", stub_true, NULL},
    {"chown", stub_true, NULL},
    {"clearstatcache", stub_null, NULL},
    {"copy", stub_true, NULL},
    {"delete", stub_null, NULL},
    {"fflush", stub_true, NULL},
    {"file_put_contents", stub_zero, NULL},
    {"flock", stub_true, NULL},
    {"fopen", readonly_fopen, &stock_fopen},
    {"fpassthru", stub_zero, NULL},
    {"fputcsv", stub_zero, NULL},
    {"fputs", stub_null, NULL},
    {"ftruncate", stub_true, NULL},
    {"fwrite", stub_zero, NULL},
    {"link", stub_true, NULL},
    {"mkdir", stub_true, NULL},
    {"move_uploaded_file", stub_true, NULL},
    {"pclose", stub_zero, NULL},
    {"popen", stub_false, NULL},
    {"rename", stub_true, NULL},
    {"rmdir", stub_true, NULL},
    {"symlink", stub_true, NULL},
    {"tempnam", stub_false, NULL},
    {"tmpfile", stub_false, NULL},
    {"touch", stub_true, NULL},
    {"umask", stub_zero, NULL},
    {"unlink", stub_true, NULL},
    {"lchown", stub_true, NULL},
    {"lchgrp", stub_true, NULL},
    {"ini_alter", stub_false, NULL},
    {"ini_set", stub_false, NULL},
    {"putenv", stub_true, NULL},
    {"dl", stub_true, NULL},
    {"sleep", stub_zero, NULL},
    {"time_sleep_until", stub_true, NULL},
    {"time_nanosleep", stub_true, NULL},
    {"mail", stub_true, NULL},
    {"mb_send_mail", stub_true, NULL},
    {"exec", stub_empty_string, NULL},
    {"passthru", stub_null, NULL},
    {"proc_open", stub_false, NULL},
    {"proc_close", stub_zero, NULL},
    {"proc_terminate", stub_true, NULL},
    {"shell_exec", stub_empty_string, NULL},
    {"system", stub_empty_string, NULL},
    {"expect_popen", stub_false, NULL},
    {"stream_socket_client", stub_false, NULL},
    {"stream_socket_sendto", stub_zero, NULL},
    {"stream_socket_server", stub_false, NULL},
    {"ftok", stub_minus_one, NULL},
    {"feof", stub_true, NULL},
    {"strrev", request_name_strrev, &stock_strrev},
};

/* Built-ins of this interpreter build beyond the core list that fork, run
 * programs, wait on or send signals, or write files. */
static const replacement sandbox_replacements[] = {
    /* pcntl: processes and signals */
    {"pcntl_fork", stub_minus_one, NULL},
    {"pcntl_exec", stub_false, NULL},
    {"pcntl_unshare", stub_false, NULL},
    {"pcntl_wait", stub_minus_one, NULL},
    {"pcntl_waitpid", stub_minus_one, NULL},
    {"pcntl_signal", stub_true, NULL},
    {"pcntl_alarm", stub_zero, NULL},
    {"pcntl_sigprocmask", stub_true, NULL},
    {"pcntl_sigwaitinfo", stub_false, NULL},
    {"pcntl_sigtimedwait", stub_false, NULL},
    {"pcntl_async_signals", stub_false, NULL},
    {"pcntl_setpriority", stub_true, NULL},
    /* session: no session is ever started, so no session file is written */
    {"session_start", stub_true, NULL},
    /* openssl: the functions that write their result into files */
    {"openssl_x509_export_to_file", stub_false, NULL},
    {"openssl_csr_export_to_file", stub_false, NULL},
    {"openssl_pkey_export_to_file", stub_false, NULL},
    {"openssl_pkcs12_export_to_file", stub_false, NULL},
    {"openssl_pkcs7_encrypt", stub_false, NULL},
    {"openssl_pkcs7_decrypt", stub_false, NULL},
    {"openssl_pkcs7_sign", stub_false, NULL},
    {"openssl_pkcs7_verify", stub_false, NULL},
    {"openssl_cms_encrypt", stub_false, NULL},
    {"openssl_cms_decrypt", stub_false, NULL},
    {"openssl_cms_sign", stub_false, NULL},
    {"openssl_cms_verify", stub_false, NULL},
    /* a chroot would strand every later request of a long-lived process */
    {"chroot", stub_true, NULL},
    /* mail and file destinations of error_log */
    {"error_log", local_error_log, &stock_error_log},
};

/* Functions that must not exist: `dl` would load arbitrary native code. */
static const char *const removed_functions[] = {"dl"};

zif_handler bubble_swap_handler(const char *name, zif_handler replacement) {
  zend_function *fn = zend_hash_str_find_ptr(CG(function_table), name, strlen(name));
  if (fn == NULL || fn->type != ZEND_INTERNAL_FUNCTION) {
    return NULL;
  }
  zif_handler stock = fn->internal_function.handler;
  fn->internal_function.handler = replacement;
  return stock;
}

static void swap_handlers(const replacement *list, size_t count) {
  for (size_t i = 0; i < count; i++) {
    zif_handler stock = bubble_swap_handler(list[i].name, list[i].handler);
    if (stock != NULL && list[i].stock != NULL) {
      *list[i].stock = stock;
    }
  }
}

void bubble_neutralise_functions(void) {
  for (size_t i = 0; i < sizeof(removed_functions) / sizeof(removed_functions[0]); i++) {
    zend_hash_str_del(CG(function_table), removed_functions[i], strlen(removed_functions[i]));
  }
  swap_handlers(core_replacements, sizeof(core_replacements) / sizeof(core_replacements[0]));
  swap_handlers(sandbox_replacements, sizeof(sandbox_replacements) / sizeof(sandbox_replacements[0]));
}

void bubble_patch_classes(void) {
  zend_class_entry *zip = zend_hash_str_find_ptr(CG(class_table), ZEND_STRL("ziparchive"));
  if (zip == NULL) {
    return;
  }
  zend_function *extract_to = zend_hash_str_find_ptr(&zip->function_table, ZEND_STRL("extractto"));
  if (extract_to != NULL && extract_to->type == ZEND_INTERNAL_FUNCTION) {
    extract_to->internal_function.handler = zip_extract_to_nothing;
  }
}
