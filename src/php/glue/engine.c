/* Our server module ("hostphp-engine"), engine start-up and the requests
 * (contexts) through which the host runs scripts and code texts.
 *
 * The interpreter is a non-thread-safe build with process-wide state: one
 * engine per process, one request at a time, all on one thread. The current
 * request's context is the server module's per-request pointer
 * (SG(server_context)); the callbacks hand its host pointer back to the host.
 */
#include <dlfcn.h>
#include <stdlib.h>
#include <string.h>

#include "php.h"
#include "php_main.h"
#include "php_output.h"
#include "php_variables.h"
#include "SAPI.h"
#include "zend_exceptions.h"

#include "bubble.h"
#include "glue.h"

struct kx_php_context {
  void *host;
};

/* The settings every engine starts with. The first eight lines keep the
 * interpreter quiet about itself and pass output on at once; the rest make
 * PHP 8 behave as the decoder needs: errors displayed into the output and not
 * logged, a PHP 5 style error level, assert calls compiled and warning
 * instead of throwing, no URL streams, and the extensions that are shared
 * objects in this build loaded explicitly (no php.ini is read, see below).
 * The regex JIT stays off: PHP 5 had none, so patterns behave as there (no
 * JIT stack limit failures), and the decoder maps no executable memory for
 * a script's patterns.
 * Start-up errors are not displayed: outside a request the interpreter writes
 * them straight to standard output, which may be a protocol pipe; they reach
 * the log callback instead. */
static const char engine_ini_defaults[] =
    "expose_php = 0\n"
    "default_mimetype =\n"
    "html_errors = 0\n"
    "register_argc_argv = 1\n"
    "implicit_flush = 1\n"
    "output_buffering = 0\n"
    "max_execution_time = 0\n"
    "max_input_time = -1\n"
    "display_errors = 1\n"
    "display_startup_errors = 0\n"
    "log_errors = 0\n"
    "error_reporting = E_ALL & ~E_NOTICE & ~E_STRICT & ~E_DEPRECATED\n"
    "zend.assertions = 1\n"
    "assert.exception = 0\n"
    "allow_url_fopen = 0\n"
    "allow_url_include = 0\n"
    "pcre.jit = 0\n"
#if defined(__SANITIZE_ADDRESS__)
    ;
#else
    "extension = zip\n"
    "extension = ctype\n";
#endif

#if defined(__SANITIZE_ADDRESS__)
/* Under the address sanitizer: its runtime refuses dlopen with RTLD_DEEPBIND,
 * which the interpreter uses for "extension =" lines. The same shared
 * extensions are then loaded here, without deep binding, and registered at
 * the point and in the way those lines would register them (before the
 * modules start). */
static const char *const sanitized_extensions[] = {"zip", "ctype"};
static int (*builtin_register_extensions)(void);

static int register_extensions_without_deep_binding(void) {
  if (builtin_register_extensions() == FAILURE) {
    return FAILURE;
  }
  for (size_t i = 0; i < sizeof sanitized_extensions / sizeof sanitized_extensions[0]; i++) {
    char path[MAXPATHLEN];
    snprintf(path, sizeof path, "%s/%s.so", PG(extension_dir), sanitized_extensions[i]);
    void *handle = dlopen(path, RTLD_LAZY | RTLD_GLOBAL);
    if (handle == NULL) {
      php_error(E_CORE_WARNING, "Unable to load dynamic library '%s': %s", path, dlerror());
      return FAILURE;
    }
    zend_module_entry *(*get_module)(void) = (zend_module_entry * (*)(void)) dlsym(handle, "get_module");
    zend_module_entry *module = get_module != NULL ? get_module() : NULL;
    if (module == NULL || module->zend_api != ZEND_MODULE_API_NO ||
        strcmp(module->build_id, ZEND_MODULE_BUILD_ID) != 0) {
      php_error(E_CORE_WARNING, "'%s' is not an extension of this interpreter", path);
      dlclose(handle);
      return FAILURE;
    }
    module->type = MODULE_PERSISTENT;
    module->module_number = zend_next_free_module();
    module->handle = handle;
    if (zend_register_module_ex(module) == NULL) {
      dlclose(handle);
      return FAILURE;
    }
  }
  return SUCCESS;
}
#endif

static char *engine_ini_copy;
static bool signals_started;
/* The open_basedir of the engine being started, NULL for none. */
static const char *engine_open_basedir;

const char *kx_php_engine_ini(void) { return engine_ini_defaults; }

static void *current_host(void) {
  kx_php_context *ctx = (kx_php_context *)SG(server_context);
  return ctx != NULL ? ctx->host : NULL;
}

/* Output of the current request. A write that the host does not take in full
 * is a closed connection: the script is ended unless it ignores user aborts.
 * Without a bailout point (a host call outside any script) the output is only
 * switched off, as there is nowhere to unwind to. */
static size_t engine_ub_write(const char *str, size_t str_length) {
  long taken = kx_php_host_write_out(current_host(), str, str_length);
  if (taken < 0 || (size_t)taken != str_length) {
    if (EG(bailout) != NULL) {
      php_handle_aborted_connection();
    } else {
      PG(connection_status) = PHP_CONNECTION_ABORTED;
      php_output_set_status(PHP_OUTPUT_DISABLED);
    }
  }
  return str_length;
}

static void engine_log_message(const char *message, int syslog_type) {
  (void)syslog_type;
  kx_php_host_write_log(current_host(), message, strlen(message));
}

/* Header lines go to the host only; returning 0 keeps the interpreter from
 * keeping a list of its own. */
static int engine_header_handler(sapi_header_struct *header, sapi_header_op_enum op, sapi_headers_struct *headers) {
  (void)headers;
  switch (op) {
    case SAPI_HEADER_REPLACE:
    case SAPI_HEADER_ADD:
    case SAPI_HEADER_DELETE: kx_php_host_set_header(current_host(), (int)op, header->header, header->header_len); break;
    default: break;
  }
  return 0;
}

static void engine_send_header(sapi_header_struct *header, void *server_context) {
  (void)header;
  (void)server_context;
}

static char *engine_read_cookies(void) { return NULL; }

static void engine_register_variables(zval *track_vars_array) { php_import_environment_variables(track_vars_array); }

/* Settings that are values rather than text: the interpreter takes them as
 * they are, before it reads the settings text (which does not name them). */
static void engine_ini_values(HashTable *configuration_hash) {
  if (engine_open_basedir != NULL) {
    zval value;
    ZVAL_PSTRING(&value, engine_open_basedir);
    zend_hash_str_update(configuration_hash, ZEND_STRL("open_basedir"), &value);
  }
}

/* php_ini_ignore: Debian's embed php.ini and conf.d would load opcache (which
 * bypasses our hooks), FFI, sockets and posix, and switch error display off. */
static sapi_module_struct engine_module = {
    .name = "hostphp-engine",
    .pretty_name = "Host PHP Engine Library",
    .shutdown = php_module_shutdown_wrapper,
    .ub_write = engine_ub_write,
    .sapi_error = zend_error,
    .header_handler = engine_header_handler,
    .send_header = engine_send_header,
    .read_cookies = engine_read_cookies,
    .register_server_variables = engine_register_variables,
    .log_message = engine_log_message,
    .php_ini_ignore = 1,
    .ini_defaults = engine_ini_values,
};

int kx_php_engine_init(const char *ini_text, const char *open_basedir) {
  engine_open_basedir = open_basedir;
#if defined(__SANITIZE_ADDRESS__)
  if (builtin_register_extensions == NULL) {
    builtin_register_extensions = php_register_internal_extensions_func;
    php_register_internal_extensions_func = register_extensions_without_deep_binding;
  }
#endif
  if (!signals_started) {
    zend_signal_startup();
    signals_started = true;
  }
  sapi_startup(&engine_module);

  const char *text = ini_text != NULL ? ini_text : engine_ini_defaults;
  size_t len = strlen(text);
  /* The settings parser wants two terminating zero bytes. */
  engine_ini_copy = malloc(len + 2);
  if (engine_ini_copy == NULL) {
    sapi_shutdown();
    return -1;
  }
  memcpy(engine_ini_copy, text, len);
  engine_ini_copy[len] = '\0';
  engine_ini_copy[len + 1] = '\0';
  engine_module.ini_entries = engine_ini_copy;

  if (php_module_startup(&engine_module, &bubble_module_entry) == FAILURE) {
    sapi_shutdown();
    engine_module.ini_entries = NULL;
    free(engine_ini_copy);
    engine_ini_copy = NULL;
    return -1;
  }
  bubble_patch_classes();
  return 0;
}

void kx_php_engine_shutdown(void) {
  php_module_shutdown();
  sapi_shutdown();
  engine_module.ini_entries = NULL;
  free(engine_ini_copy);
  engine_ini_copy = NULL;
}

/* Under open_basedir the interpreter switches its cache of resolved paths
 * off for every request, so that a link changed after it was checked cannot
 * pass for the old one, and each file access resolves its path element by
 * element again (a quarter of the decoding time of an application's files).
 * The cache is switched back on for the request only, emptied first: what
 * it remembers can be no older than the request itself, and where the
 * kernel has Landlock, it bounds the child's reads whatever a path did. The
 * request's end restores the setting's value; the next start-up switches
 * the cache off again. */
static void keep_path_cache_for_the_request(void) {
  if (PG(open_basedir) == NULL || *PG(open_basedir) == '\0') {
    return;
  }
  const char *size = zend_ini_string("realpath_cache_size", sizeof("realpath_cache_size") - 1, 0);
  if (size == NULL || *size == '\0') {
    return;
  }
  realpath_cache_clean();
  zend_string *name = zend_string_init(ZEND_STRL("realpath_cache_size"), 0);
  zend_alter_ini_entry_chars(name, size, strlen(size), ZEND_INI_SYSTEM, ZEND_INI_STAGE_RUNTIME);
  zend_string_release(name);
}

kx_php_context *kx_php_context_new(void *host) {
  kx_php_context *ctx = calloc(1, sizeof(*ctx));
  if (ctx == NULL) {
    return NULL;
  }
  ctx->host = host;
  SG(server_context) = ctx;
  if (php_request_startup() == FAILURE) {
    SG(server_context) = NULL;
    free(ctx);
    return NULL;
  }
  /* Start-up is over (the script runner says so itself, but code run by
   * kx_php_context_eval would otherwise be reported as "PHP Request Startup"). */
  PG(during_request_startup) = 0;
  keep_path_cache_for_the_request();
  return ctx;
}

/* The request arrays are created on first use; make sure the two that code
 * run by the host may reach without naming them exist. */
static void arm_request_arrays(void) {
  zend_is_auto_global_str(ZEND_STRL("_SERVER"));
  zend_is_auto_global_str(ZEND_STRL("_ENV"));
}

int kx_php_context_exec(kx_php_context *ctx, const char *path) {
  (void)ctx;
  volatile int status = 0;
  zend_file_handle file;

  zend_stream_init_filename(&file, path);
  zend_try {
    arm_request_arrays();
    /* Catches fatal errors and exit itself: their output is the result. */
    php_execute_script(&file);
  }
  zend_catch { status = -1; }
  zend_end_try();
  zend_destroy_file_handle(&file);
  return status;
}

/* Shows an exception that nothing caught as the interpreter does at the top
 * of a script: parse errors as "Parse error", others as "Uncaught ...". */
static void report_uncaught_exception(void) {
  if (EG(exception) == NULL) {
    return;
  }
  zend_try { zend_exception_error(EG(exception), E_ERROR); }
  zend_end_try();
  if (EG(exception) != NULL) {
    zend_clear_exception();
  }
}

int kx_php_context_eval(kx_php_context *ctx, const char *code, void **result) {
  (void)ctx;
  *result = NULL;

  JMP_BUF *outer_bailout = EG(bailout);
  zend_execute_data *outer_frame = EG(current_execute_data);
  uint32_t compiler_options = CG(compiler_options);
  zend_string *source = zend_string_init(code, strlen(code), 0);
  zend_op_array *volatile op_array = NULL;
  volatile bool bailed_out = false;

  /* Compiled as it is: the code yields a value only where it returns one.
   * The file name is what messages about this code show. */
  zend_try {
    arm_request_arrays();
    CG(compiler_options) = ZEND_COMPILE_DEFAULT_FOR_EVAL;
    op_array = zend_compile_string(source, "hostphp-engine", ZEND_COMPILE_POSITION_AFTER_OPEN_TAG);
  }
  zend_catch { bailed_out = true; }
  zend_end_try();
  CG(compiler_options) = compiler_options;
  zend_string_release(source);

  if (op_array == NULL) {
    if (!bailed_out) {
      report_uncaught_exception(); /* PHP 8 reports parse errors as ParseError */
    }
    EG(current_execute_data) = outer_frame;
    if (bailed_out && outer_bailout != NULL) {
      zend_bailout();
    }
    return -1;
  }

  zval *retval = emalloc(sizeof(zval));
  ZVAL_UNDEF(retval);
  zend_try {
    zend_execute(op_array, retval);
    report_uncaught_exception();
  }
  zend_catch { bailed_out = true; }
  zend_end_try();

  if (bailed_out) {
    /* A fatal error or exit ended the code. Inside a script run, the outer
     * bailout point takes it on as the interpreter's own eval does; called
     * from the host, the code simply ends with its output so far. */
    EG(current_execute_data) = outer_frame;
    destroy_op_array(op_array);
    efree_size(op_array, sizeof(zend_op_array));
    if (outer_bailout != NULL) {
      zval_ptr_dtor(retval);
      efree(retval);
      zend_bailout();
    }
    zval_ptr_dtor(retval);
    ZVAL_NULL(retval);
    *result = retval;
    return 0;
  }

  zend_destroy_static_vars(op_array);
  destroy_op_array(op_array);
  efree_size(op_array, sizeof(zend_op_array));
  if (Z_TYPE_P(retval) == IS_UNDEF) {
    ZVAL_NULL(retval);
  }
  *result = retval;
  return 0;
}

void kx_php_zval_free(void *zv) {
  if (zv == NULL) {
    return;
  }
  zval_ptr_dtor((zval *)zv);
  efree(zv);
}

void kx_php_context_destroy(kx_php_context *ctx) {
  php_request_shutdown(NULL);
  SG(server_context) = NULL;
  free(ctx);
}
