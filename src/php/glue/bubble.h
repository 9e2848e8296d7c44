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

/* Receiver classes (receiver.c): entered in the class table at each request
 * start, since PHP drops classes added after start-up when a request ends;
 * freed when the interpreter shuts down. */
void bubble_receivers_request_start(void);
void bubble_receivers_request_end(void);
void bubble_receivers_release(void);

#endif /* KX_PHP_GLUE_BUBBLE_H */
