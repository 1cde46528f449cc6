// The store's path and file access, for the code that included them from
// here before the tree left the library: see store_file.h, and for the tree,
// which is a model outside the library, model/store_tree.h.
#ifndef ZARN_PERSISTENT_STORE_TREE_H
#define ZARN_PERSISTENT_STORE_TREE_H

#include "persistent/store_file.h"

#endif
