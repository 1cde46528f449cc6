// For the code that includes the store's tree from here: the tree is a model
// outside the shared library (model/store_tree.h, linked from
// zarn_store_model), and the store's path and file access it builds on are
// in store_file.h.
#ifndef ZARN_PERSISTENT_STORE_TREE_H
#define ZARN_PERSISTENT_STORE_TREE_H

#include "persistent/model/store_tree.h"

#endif
