/* Module record of `bubble`, the extension that carries kx's changes to the
 * interpreter. It is registered statically by our server module; its start-up
 * installs the changes before any script is compiled. */
#include "bubble.h"

#include "ext/standard/info.h"

#define BUBBLE_VERSION "0.1"

ZEND_BEGIN_ARG_INFO_EX(arginfo_confirm_bubble_compiled, 0, 0, 1)
  ZEND_ARG_INFO(0, arg)
ZEND_END_ARG_INFO()

/* Proof that the module is compiled in. */
static PHP_FUNCTION(confirm_bubble_compiled) {
  char *arg = NULL;
  size_t arg_len = 0;

  if (zend_parse_parameters(ZEND_NUM_ARGS(), "s", &arg, &arg_len) == FAILURE) {
    return;
  }
  RETURN_STR(strpprintf(0,
                        "Congratulations! You have successfully modified ext/%.78s/config.m4. "
                        "Module %.78s is now compiled into PHP.",
                        "bubble", arg));
}

// clang-format off: one entry a line, as the interpreter's own tables are written
static const zend_function_entry bubble_functions[] = {PHP_FE(confirm_bubble_compiled, arginfo_confirm_bubble_compiled)
                                                           PHP_FE_END};
// clang-format on

/* Hooks that change how the interpreter evaluates code are installed here as
 * well, all before the first compilation. */
static PHP_MINIT_FUNCTION(bubble) {
  (void)type;
  (void)module_number;
  bubble_neutralise_functions();
  bubble_install_trace();
  bubble_install_preg_eval();
  bubble_install_placeholders();
  bubble_install_list_search();
  bubble_install_php5_syntax();
  bubble_install_php5_errors();
  bubble_install_php5_functions();
  return SUCCESS;
}

static PHP_MSHUTDOWN_FUNCTION(bubble) {
  (void)type;
  (void)module_number;
  bubble_receivers_release();
  return SUCCESS;
}

static PHP_RINIT_FUNCTION(bubble) {
  (void)type;
  (void)module_number;
  bubble_receivers_request_start();
  return SUCCESS;
}

static PHP_RSHUTDOWN_FUNCTION(bubble) {
  (void)type;
  (void)module_number;
  bubble_receivers_request_end();
  bubble_php5_errors_request_end();
  return SUCCESS;
}

static PHP_MINFO_FUNCTION(bubble) {
  (void)zend_module;
  php_info_print_table_start();
  php_info_print_table_header(2, "bubble support", "enabled");
  php_info_print_table_end();
}

// clang-format off: one entry a line, as the interpreter's own tables are written
zend_module_entry bubble_module_entry = {
    STANDARD_MODULE_HEADER,    "bubble",
    bubble_functions,          PHP_MINIT(bubble),
    PHP_MSHUTDOWN(bubble), /* frees the receiver classes; the function replacements stay */
    PHP_RINIT(bubble),         PHP_RSHUTDOWN(bubble),
    PHP_MINFO(bubble),         BUBBLE_VERSION,
    STANDARD_MODULE_PROPERTIES};
// clang-format on
