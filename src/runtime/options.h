// The engine options: one table of names, types, ranges, defaults and help, read by the C
// setter and getter, the CLI, the Python package and the README check.
#ifndef KESTRIX_OPTIONS_H
#define KESTRIX_OPTIONS_H

#include <cstddef>

#include "runtime/engine.h"

// Which option a name is, or -1.
int kx_option_find(const char *name);
// Parses `value` for option `index` into `set`. 0, or -1 with KESTRIX_E_ARGUMENT and a text
// naming what is allowed ("score must be in [0, 1], got '-1'").
int kx_option_apply(int index, const char *value, kx_settings &set);
// The option's value in `set` as set_option takes it; returns the whole length.
int kx_option_format(int index, const kx_settings &set, char *buf, size_t size);
// True for the options that pick a model file (detector, swapper, enhancer).
bool kx_option_is_model(int index);

#endif
