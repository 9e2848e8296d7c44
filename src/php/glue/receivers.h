/* Receivers: host objects that scripts construct and use as PHP classes.
 * The C interface between the host side (receiver.cc) and the glue
 * (receiver.c). This header includes no PHP header.
 *
 * A receiver class is ours for the life of the interpreter: it is entered in
 * the interpreter's class table for every request from its definition on (PHP
 * drops classes added after start-up when a request ends, so each request
 * start enters them again). Everything runs on the interpreter's thread.
 */
#ifndef KX_PHP_GLUE_RECEIVERS_H
#define KX_PHP_GLUE_RECEIVERS_H

#include "glue.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
  KX_PHP_RECEIVER_OK = 0,
  /* The interpreter already knows a class of that name, in any case. */
  KX_PHP_RECEIVER_NAME_TAKEN = -1,
  /* An empty name, no engine, or no memory. */
  KX_PHP_RECEIVER_FAILED = -2
};

/* Makes the class `name` (case kept) whose objects the host callbacks below
 * serve; it is usable at once when a request runs, else from the next one. */
int kx_php_receiver_define(const char *name);

/* The class `name` is not entered again from the next request on; objects
 * and the class stay valid until their request ends. */
void kx_php_receiver_destroy(const char *name);

/* Copies the interpreter value held by `v` into the zval `zv` (whose old
 * content is not released). */
void kx_php_value_copy_into(const kx_php_value *v, void *zv);

/* ---- host callbacks (implemented by the host side) --------------------
 * `class_name` is the object's class, `object` identifies the object for
 * its whole life; names are zero-terminated. Value arguments are pointers
 * to interpreter values (`args` an array); `out` is a zval holding null that
 * the callback may fill with kx_php_value_copy_into. */

/* `new`: 0 when the host made its object, 1 otherwise. */
int kx_php_host_receiver_new(const char *class_name, void *object, const void *args);
/* Property read: 1 when `out` was filled. */
int kx_php_host_receiver_get(const char *class_name, void *object, const char *name, void *out);
void kx_php_host_receiver_set(const char *class_name, void *object, const char *name, const void *value);
/* 1 when the host object has a public field `name`. */
int kx_php_host_receiver_exists(const char *class_name, void *object, const char *name);
/* Method call: fills `out` with the result, if any. When the host method
 * failed, returns a malloc'd message (the caller frees it) for the script's
 * exception; else NULL. */
char *kx_php_host_receiver_call(const char *class_name, void *object, const char *method, const void *args, void *out);
/* The interpreter releases the object. */
void kx_php_host_receiver_free(const char *class_name, void *object);

#ifdef __cplusplus
}
#endif

#endif /* KX_PHP_GLUE_RECEIVERS_H */
