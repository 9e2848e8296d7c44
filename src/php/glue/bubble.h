/* The `bubble` extension: everything kx changes in the interpreter lives
 * here, installed through the interpreter's public hook points. Internal to
 * the glue; includes the PHP headers. */
#ifndef KX_PHP_GLUE_BUBBLE_H
#define KX_PHP_GLUE_BUBBLE_H

#include "php.h"

/* Registered with php_module_startup as the additional module. */
extern zend_module_entry bubble_module_entry;

/* Module start-up, once per interpreter start: replaces the handlers of the
 * functions through which a script would act on the host, and removes the
 * ones that must not exist. Every compiled-in and ini-loaded function is in
 * the function table by then. */
void bubble_neutralise_functions(void);

/* After module start-up (classes of ini-loaded extensions exist only then):
 * replaces the method bodies that must not act, such as
 * ZipArchive::extractTo. */
void bubble_patch_classes(void);

/* Gives the built-in function `name` (lower case) the handler
 * `replacement`; the entry keeps its name, argument information and flags.
 * Returns the stock handler, or NULL (nothing changed) when this build has
 * no such built-in. */
zif_handler bubble_swap_handler(const char *name, zif_handler replacement);

/* True when `text` (up to its first zero byte) mentions one of the request
 * arrays: "_POST", "_GET", "_COOKIE" or "_SERVER", case-sensitively. */
bool bubble_names_request_input(const char *text);

/* True when `s` holds a request placeholder: "$_POST[", "$_GET[",
 * "$_COOKIE[" or "$_SERVER[" anywhere in it (placeholders.c). */
bool bubble_holds_placeholder(const zend_string *s);

/* The loose comparison the placeholder handlers give (placeholders.c): when
 * either value is a string, both compare as strings (numeric strings still
 * numerically) and a placeholder on either side makes them equal. The values
 * are only read (references followed). */
typedef enum {
  BUBBLE_ORDER_SET,   /* *order is below, at or above zero */
  BUBBLE_ORDER_STOCK, /* no string, or an undefined value: the engine's comparison applies */
  BUBBLE_ORDER_THREW  /* a conversion to string threw; EG(exception) is set */
} bubble_order;
bubble_order bubble_order_as_strings(zval *a, zval *b, int *order);

/* Each installs one group of changes; all run from the module start-up,
 * before anything is compiled (user opcode handlers and the AST hook only
 * reach code compiled after them). */
void bubble_install_trace(void);          /* trace.c: eval, assert, $name() */
void bubble_install_preg_eval(void);      /* preg_eval.c: the e modifier */
void bubble_install_placeholders(void);   /* placeholders.c: request input */
void bubble_install_list_search(void);    /* list_search.c: in_array... */
void bubble_install_php5_syntax(void);    /* php5_syntax.c: $s{0}, a?b:c?d:e... */
void bubble_install_php5_errors(void);    /* php5_errors.c: warnings, not throws */
void bubble_install_php5_functions(void); /* php5_functions.c: create_function... */

/* Request end: releases what php5_errors.c kept for the request. */
void bubble_php5_errors_request_end(void);

/* After a compilation that failed with a ParseError or CompileError: shows
 * it as PHP 5 did ("Parse error: ..." without ending the script), clears it
 * and points `frame` back at `opline` (the throw pointed it at the
 * engine's exception handling). False, and nothing done, for any other
 * exception or none. */
bool bubble_take_compile_error(zend_execute_data *frame, const zend_op *opline);

/* Receiver classes (receiver.c): entered in the class table at each request
 * start, since PHP drops classes added after start-up when a request ends;
 * freed when the interpreter shuts down. */
void bubble_receivers_request_start(void);
void bubble_receivers_request_end(void);
void bubble_receivers_release(void);

#endif /* KX_PHP_GLUE_BUBBLE_H */
