/* Reading the operands of the instruction a user opcode handler runs on.
 * Internal to the glue. The engine's own accessors emit warnings for
 * undefined variables; these only look. */
#ifndef KX_PHP_GLUE_OPERANDS_H
#define KX_PHP_GLUE_OPERANDS_H

#include "php.h"

/* The operand's slot, INDIRECT followed (write fetches leave a pointer to
 * the real slot in a VAR); NULL for an unused operand. The slot may hold
 * UNDEF or a reference. */
static inline zval *bubble_operand(zend_execute_data *execute_data, const zend_op *opline, zend_uchar type,
                                   znode_op node) {
  zval *zv;
  switch (type) {
    case IS_CONST: return RT_CONSTANT(opline, node);
    case IS_TMP_VAR:
    case IS_VAR:
    case IS_CV:
      zv = EX_VAR(node.var);
      if (Z_TYPE_P(zv) == IS_INDIRECT) {
        zv = Z_INDIRECT_P(zv);
      }
      return zv;
    default: return NULL;
  }
}

/* Releases a temporary operand as the stock handler would on completion. */
static inline void bubble_free_operand(zend_execute_data *execute_data, zend_uchar type, znode_op node) {
  if (type & (IS_TMP_VAR | IS_VAR)) {
    zval_ptr_dtor_nogc(EX_VAR(node.var));
  }
}

/* Completes the instruction with `value` (taken over) as its result and
 * moves on to the next one; the caller has released the operands. When an
 * error handler threw meanwhile, the value is dropped and the engine goes
 * on with the exception (the throw already pointed the frame at it). */
static inline int bubble_complete(zend_execute_data *execute_data, const zend_op *opline, zval *value) {
  if (EG(exception) != NULL) {
    zval_ptr_dtor(value);
    return ZEND_USER_OPCODE_CONTINUE;
  }
  ZVAL_COPY_VALUE(EX_VAR(opline->result.var), value);
  EX(opline) = opline + 1;
  return ZEND_USER_OPCODE_CONTINUE;
}

#endif /* KX_PHP_GLUE_OPERANDS_H */
