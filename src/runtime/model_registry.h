// The model registry: every model file the engine knows, with its module, the name that picks
// it, its family, the load bit that loads it and its role. Init, the detector fallback,
// kestrix_model_file, the option table's name lists and the hints all read this one table.
#ifndef KESTRIX_MODEL_REGISTRY_H
#define KESTRIX_MODEL_REGISTRY_H

#include <string>

#include "kestrix.h"

// The first row of a module is its default; a module's rows are adjacent.
const kestrix_model_entry *kx_model_rows(int *count);
// The row of `module` picked by `name` (null or unknown: the module's default), or null for an
// unknown module.
const kestrix_model_entry *kx_model_find(const char *module, const char *name);
// "a, b, c": the names of a module's rows, as the option table lists them.
std::string kx_model_names(const char *module);
// Another file of `module` present in `dir`, other than `file`: its row, or null.
const kestrix_model_entry *kx_model_present_instead(const char *dir, const char *module, const char *file);

#endif
