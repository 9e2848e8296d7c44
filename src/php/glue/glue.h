/* The C interface between the host side of the PHP bridge (C++) and the glue
 * that talks to the interpreter through the Zend API. This header includes
 * no PHP header: the host sees interpreter values only as opaque pointers.
 *
 * Everything here runs on the one thread that owns the interpreter; nothing
 * is locked. Texts passed in are zero-terminated and read up to their first
 * zero byte.
 */
#ifndef KX_PHP_GLUE_GLUE_H
#define KX_PHP_GLUE_GLUE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct kx_php_context kx_php_context;
typedef struct kx_php_value kx_php_value;

/* ---- engine ---------------------------------------------------------- */

/* Starts the interpreter with our server module and the `bubble` extension.
 * `ini_text` replaces the built-in settings text when not NULL.
 * `open_basedir`, when not NULL, is the interpreter's open_basedir for the
 * engine's life: it is handed over as a value, never parsed as settings
 * text, so a path in it cannot add a setting. Returns 0 on success, -1 when
 * start-up failed (the server layer is shut down again). */
int kx_php_engine_init(const char *ini_text, const char *open_basedir);

/* Shuts the interpreter down. Every context must have been destroyed. */
void kx_php_engine_shutdown(void);

/* The built-in settings text. */
const char *kx_php_engine_ini(void);

/* ---- contexts (one PHP request each) ---------------------------------- */

/* Starts a request. `host` is handed back to the host callbacks below for
 * everything the request writes. NULL when the request cannot start. */
kx_php_context *kx_php_context_new(void *host);

/* Runs the script file `path`. Fatal errors and exit inside the script end
 * the script, not the call. Returns 0, or -1 when a bailout escaped it. */
int kx_php_context_exec(kx_php_context *ctx, const char *path);

/* Compiles and runs `code` (no open tag). On success returns 0 and stores
 * in *result a new interpreter value holding what the code returned (null
 * without a return statement); release it with kx_php_zval_free. Returns -1
 * when the code does not compile (the parse error went to the output). */
int kx_php_context_eval(kx_php_context *ctx, const char *code, void **result);

/* Sets the global variable `name` to a copy of `value`; a variable that is
 * a PHP reference keeps being one and receives the value as its content. */
void kx_php_context_bind(kx_php_context *ctx, const char *name, const kx_php_value *value);

/* Ends the request (shutdown functions, destructors and output buffers still
 * write through the host callbacks) and frees the context. */
void kx_php_context_destroy(kx_php_context *ctx);

/* Releases a value returned by kx_php_context_eval. */
void kx_php_zval_free(void *zv);

/* ---- host callbacks (implemented by the host side) -------------------- */

/* The request output: returns the number of bytes taken, or -1. A result
 * other than `len` aborts the script as a closed connection does. */
long kx_php_host_write_out(void *host, const char *bytes, size_t len);
/* The interpreter's log messages: same contract, the result is not used. */
long kx_php_host_write_log(void *host, const char *bytes, size_t len);
/* A header operation: 0 replace, 1 add, 2 delete; `text` is the header line. */
void kx_php_host_set_header(void *host, int op, const char *text, size_t len);

/* ---- values ----------------------------------------------------------- */

/* Value kinds; the numbers are part of the interface. */
enum {
  KX_PHP_KIND_NULL = 0,
  KX_PHP_KIND_LONG = 1,
  KX_PHP_KIND_DOUBLE = 2,
  KX_PHP_KIND_BOOL = 3,
  KX_PHP_KIND_STRING = 4,
  KX_PHP_KIND_LIST = 5,
  KX_PHP_KIND_MAP = 6,
  KX_PHP_KIND_OBJECT = 7
};

/* A new value holding null; NULL when the process heap is exhausted. Values
 * hold request memory: destroy them before their request ends. */
kx_php_value *kx_php_value_new(void);
void kx_php_value_destroy(kx_php_value *v);
int32_t kx_php_value_kind(const kx_php_value *v);

/* Setters: applied to fresh null values only. */
void kx_php_value_set_null(kx_php_value *v);
void kx_php_value_set_long(kx_php_value *v, int64_t n);
void kx_php_value_set_double(kx_php_value *v, double d);
void kx_php_value_set_bool(kx_php_value *v, int b);
void kx_php_value_set_string(kx_php_value *v, const char *s);
void kx_php_value_set_array(kx_php_value *v, size_t size_hint);
void kx_php_value_set_object(kx_php_value *v);
/* Copies the interpreter value `zv` in. -1 (value unchanged) for a type
 * that has no kind (resources and the interpreter's internal types). */
int kx_php_value_set_zval(kx_php_value *v, const void *zv);

/* Element setters. The element's content moves into the container; the
 * element is left holding null and is still to be destroyed by the caller. */
void kx_php_value_array_next_set(kx_php_value *arr, kx_php_value *elem);
void kx_php_value_array_index_set(kx_php_value *arr, int64_t key, kx_php_value *elem);
void kx_php_value_array_key_set(kx_php_value *arr, const char *key, kx_php_value *elem);
void kx_php_value_object_property_set(kx_php_value *obj, const char *name, kx_php_value *elem);

/* Element access. The getters return new values (null when missing, or
 * when the process heap is exhausted: check for NULL). */
size_t kx_php_value_array_size(const kx_php_value *v);
void kx_php_value_array_reset(kx_php_value *v);
kx_php_value *kx_php_value_array_next_get(kx_php_value *v);
kx_php_value *kx_php_value_array_index_get(const kx_php_value *v, int64_t key);
kx_php_value *kx_php_value_array_key_get(const kx_php_value *v, const char *key);
kx_php_value *kx_php_value_array_keys(const kx_php_value *v);

/* Read-backs, converted by the interpreter's rules where the kind differs.
 * kx_php_value_get_string returns a malloc'd, zero-terminated text. */
int64_t kx_php_value_get_long(const kx_php_value *v);
double kx_php_value_get_double(const kx_php_value *v);
int kx_php_value_get_bool(const kx_php_value *v);
char *kx_php_value_get_string(const kx_php_value *v);

#ifdef __cplusplus
}
#endif

#endif /* KX_PHP_GLUE_GLUE_H */
