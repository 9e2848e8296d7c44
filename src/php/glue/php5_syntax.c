/* PHP 5 syntax that PHP 8 refuses at compile time, accepted again by mending
 * the syntax tree before it is compiled (eval'd code included). Without it
 * a decoded script meets a compile error where PHP 5 ran on, and the code
 * it hides never shows. */
#include "bubble.h"

/* Before compilation the syntax tree is mended:
 *  - $s{0}: the parser still reads it and marks it; the mark is cleared, so
 *    it is an ordinary offset;
 *  - a ? b : c ? d : e: PHP 5 read it left to right, which is how the
 *    parser nests it; the inner condition is marked as parenthesised;
 *  - break/continue outside any loop or switch: PHP 5 failed only when it
 *    was reached (and ended the script); it becomes exit there. */

static zend_ast_process_t previous_ast_process;

static bool is_loop(zend_ast_kind kind) {
  return kind == ZEND_AST_WHILE || kind == ZEND_AST_DO_WHILE || kind == ZEND_AST_FOR || kind == ZEND_AST_FOREACH ||
         kind == ZEND_AST_SWITCH;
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
    case ZEND_AST_DIM: ast->attr &= ~ZEND_DIM_ALTERNATIVE_SYNTAX; break;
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
    default: break;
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

void bubble_install_php5_syntax(void) {
  /* An engine started again in the same process finds the hook still set. */
  if (zend_ast_process != process_ast) {
    previous_ast_process = zend_ast_process;
    zend_ast_process = process_ast;
  }
}
