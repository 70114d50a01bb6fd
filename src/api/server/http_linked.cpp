// The tests' static library links cpp-httplib itself: its server calls need no loading.
#include "internal.h"

int kx_http_load(void) { return 0; }
