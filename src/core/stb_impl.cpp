// The stb single-file libraries' implementations, compiled once for the whole library.
// Their symbols stay hidden like every other non-API symbol. The loader hands stb only the
// formats without a codec of their own (BMP, GIF, TGA, PNM, PSD, HDR, PIC); its JPEG and PNG
// code stays compiled for the tests and benchmarks that compare against it.
#include <cstdlib>

#define STB_IMAGE_IMPLEMENTATION
#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STB_IMAGE_RESIZE_IMPLEMENTATION
#define STBI_FAILURE_USERMSG
// A cut file leaves pixels that the decoder never writes: zeroed buffers keep whatever the heap
// held before out of the pixels it returns.
#define STBI_MALLOC(size) calloc(1, size)
#define STBI_REALLOC(p, size) realloc(p, size)
#define STBI_FREE(p) free(p)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wunused-parameter"
#pragma GCC diagnostic ignored "-Wunused-but-set-variable"
#include "stb_image.h"
#include "stb_image_write.h"
#include "stb_image_resize2.h"
#pragma GCC diagnostic pop
