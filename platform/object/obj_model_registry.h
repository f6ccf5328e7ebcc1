// Model registry: the list of registered object model heads, below every other
// part of the runtime. Registration links heads into it; lookups by name happen
// only in the public wrappers that take a model name, everything inside the
// runtime works on heads. Not part of the interface.
#pragma once

#include "obj_model_decl.h"

// The list registration links model heads into.
obj_list_t *obj_registry_list();
// The head registered under model, or null (also for null).
obj_model_head_t *obj_registry_find(const char *model);
// Walk in list order (last registered first); null at the end.
obj_model_head_t *obj_registry_first();
obj_model_head_t *obj_registry_next(const obj_model_head_t *head);
// Unlinks every head (their device lists are the table's to empty first).
void obj_registry_clear();
