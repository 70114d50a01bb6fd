/* detect: the faces of an image as JSON on standard output, and drawn into a copy with --draw. */
#include "cli.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

static const int DETECT_SIDE = 640;           /* the detector input side every job uses */
enum { LANDMARK_POINTS = 68, KEY_POINTS = 5, EMBEDDING_SIZE = 512 };

static const char MSG_DRAWN[] = "drew %d faces into %s\n";
static const char MSG_CANNOT_WRITE[] = "kestrix: cannot write image '%s'\n";
static const char MSG_DETECT_FAILED[] = "kestrix: cannot detect faces in '%s': %s\n";

/* ---- detect: JSON on standard output ------------------------------------------------------- */

static void print_json_string(const char *s) {
    putchar('"');
    for (const unsigned char *p = (const unsigned char *)s; *p; ++p) {
        if (*p == '"' || *p == '\\') printf("\\%c", *p);
        else if (*p < 0x20) printf("\\u%04x", *p);
        else putchar(*p);
    }
    putchar('"');
}

/* JSON has no NaN or infinity: such a value is null. */
static void print_json_number(const char *format, double v) {
    if (isfinite(v)) printf(format, v);
    else printf("null");
}

static void print_points(const char *key, const float *xy, int count) {
    printf("\"%s\": [", key);
    for (int i = 0; i < count; ++i) {
        printf("%s[", i ? ", " : "");
        print_json_number("%.2f", xy[2 * i]);
        printf(", ");
        print_json_number("%.2f", xy[2 * i + 1]);
        printf("]");
    }
    printf("]");
}

/* Landmarks stay all zero until the landmarker has run on the face. */
static int has_landmarks(const kx_face *face) {
    for (int i = 0; i < 2 * LANDMARK_POINTS; ++i)
        if (face->landmarks68[i] != 0.0f) return 1;
    return 0;
}

static void print_face(const kx_face *f, float landmark_confidence, int embedding) {
    printf("    {\"box\": [");
    for (int i = 0; i < 4; ++i) {
        printf("%s", i ? ", " : "");
        print_json_number("%.2f", f->box[i]);
    }
    printf("], \"score\": ");
    print_json_number("%.4f", f->score);
    printf(",\n     ");
    print_points("kps", f->kps, KEY_POINTS);
    printf(",\n     ");
    print_points("kps5", f->kps5, KEY_POINTS);
    printf(",\n     ");
    if (has_landmarks(f)) {
        print_points("landmarks68", f->landmarks68, LANDMARK_POINTS);
        printf(",\n     \"landmark_confidence\": ");
        print_json_number("%.4f", landmark_confidence);
    } else {
        printf("\"landmarks68\": null, \"landmark_confidence\": null");
    }
    if (embedding) {
        printf(",\n     \"embedding\": [");
        for (int i = 0; i < EMBEDDING_SIZE; ++i) {
            printf("%s", i ? ", " : "");
            print_json_number("%.7g", f->embedding[i]);
        }
        printf("]");
    }
    printf("}");
}

/* ---- detect --draw: the faces as the options number them ------------------------------------ */

enum { GLYPH_W = 3, GLYPH_H = 5 };
/* Digits 0-9, five rows of three pixels each (bit 2 is the left pixel). */
static const unsigned char DIGITS[10][GLYPH_H] = {
    {7, 5, 5, 5, 7}, {2, 6, 2, 2, 7}, {7, 1, 7, 4, 7}, {7, 1, 7, 1, 7}, {5, 5, 7, 1, 1},
    {7, 4, 7, 1, 7}, {7, 4, 7, 5, 7}, {7, 1, 1, 1, 1}, {7, 5, 7, 5, 7}, {7, 5, 7, 1, 7},
};
static const unsigned char BOX_RGB[3] = {0, 255, 0}, POINT_RGB[3] = {255, 0, 0};
static const unsigned char LABEL_RGB[3] = {255, 255, 255}, LABEL_BACK_RGB[3] = {0, 0, 0};

/* Fills the rectangle [x0, x1) x [y0, y1), cut to the image. */
static void fill_rect(kx_image *im, int x0, int y0, int x1, int y1, const unsigned char *rgb) {
    if (x0 < 0) x0 = 0;
    if (y0 < 0) y0 = 0;
    if (x1 > im->width) x1 = im->width;
    if (y1 > im->height) y1 = im->height;
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x) memcpy(im->data + ((size_t)y * im->width + x) * 3, rgb, 3);
}

/* Face `index`'s box, five alignment points and its number in the box's top-left corner, in
 * strokes that grow with the face. */
static void draw_face(kx_image *im, const kx_face *f, int index) {
    int x0 = (int)f->box[0], y0 = (int)f->box[1], x1 = (int)f->box[2], y1 = (int)f->box[3];
    int side = x1 - x0 > y1 - y0 ? x1 - x0 : y1 - y0;
    int line = side / 100 + 2, dot = side / 60 + 2, scale = side / 40 + 2;
    fill_rect(im, x0, y0, x1, y0 + line, BOX_RGB);
    fill_rect(im, x0, y1 - line, x1, y1, BOX_RGB);
    fill_rect(im, x0, y0, x0 + line, y1, BOX_RGB);
    fill_rect(im, x1 - line, y0, x1, y1, BOX_RGB);
    for (int k = 0; k < KEY_POINTS; ++k) {
        int px = (int)f->kps5[2 * k], py = (int)f->kps5[2 * k + 1];
        fill_rect(im, px - dot, py - dot, px + dot + 1, py + dot + 1, POINT_RGB);
    }
    char digits[16];
    int n = snprintf(digits, sizeof digits, "%d", index);
    int lx = x0 + line, ly = y0 + line, pad = scale;
    fill_rect(im, lx, ly, lx + n * (GLYPH_W + 1) * scale + pad, ly + GLYPH_H * scale + 2 * pad, LABEL_BACK_RGB);
    for (int c = 0; c < n; ++c)
        for (int gy = 0; gy < GLYPH_H; ++gy)
            for (int gx = 0; gx < GLYPH_W; ++gx)
                if (DIGITS[digits[c] - '0'][gy] & (4 >> gx)) {
                    int x = lx + pad + (c * (GLYPH_W + 1) + gx) * scale, y = ly + pad + gy * scale;
                    fill_rect(im, x, y, x + scale, y + scale, LABEL_RGB);
                }
}

/* IMAGE with every face drawn, written to `path`. 0, or the exit status. */
static int draw_faces(const kx_image *image, const kx_face_list *list, int count, const char *path) {
    kx_image *canvas = kx_image_clone(image);
    if (!canvas) {
        say(MSG_NO_MEMORY);
        return EXIT_FAILED;
    }
    for (int i = 0; i < count; ++i) draw_face(canvas, &list->faces[i], i);
    int rc = kx_image_save(canvas, path);
    kx_image_free(canvas);
    if (rc != 0) {
        say(MSG_CANNOT_WRITE, path);
        return EXIT_FAILED;
    }
    fprintf(stderr, MSG_DRAWN, count, path);
    return EXIT_OK;
}

int cmd_detect(const options *o, char **args) {
    int embedding = given(o, OPT_EMBEDDING);
    if (embedding &&
        require_model(o, "detect", "--embedding", "face recognizer", kestrix_model_file("recognizer", NULL)) != 0)
        return EXIT_FAILED;
    /* Only what detect reports: the detector and landmarker, and the recognizer when asked. */
    if (start_engine_with(o, KESTRIX_LOAD_DETECTOR | (embedding ? KESTRIX_LOAD_RECOGNIZER : 0)) != 0)
        return engine_failed();
    kx_image *image = kx_image_load(args[0]);
    if (!image) {  /* the library's text names the file and the cause */
        say(MSG_ENGINE_ERROR, kestrix_get_error());
        return EXIT_FAILED;
    }
    kx_face_list *list = calloc(1, sizeof *list);   /* about 300 KB: not for the stack */
    if (!list) {
        kx_image_free(image);
        say(MSG_NO_MEMORY);
        return EXIT_FAILED;
    }
    int count = kx_detect_faces(image, DETECT_SIDE, list, kx_get_detector_score());
    if (count < 0) {
        say(MSG_DETECT_FAILED, args[0], kestrix_get_error());
        free(list);
        kx_image_free(image);
        return EXIT_FAILED;
    }
    int status = EXIT_OK;
    printf("{\"image\": ");
    print_json_string(args[0]);
    printf(", \"width\": %d, \"height\": %d, \"count\": %d,\n  \"faces\": [", image->width,
           image->height, count);
    for (int i = 0; i < count; ++i) {
        kx_face *face = &list->faces[i];
        float confidence = kx_detect_landmark68(image, face);
        if (embedding && kx_recognize_face(image, face) != 0) status = engine_failed();
        printf("%s\n", i ? "," : "");
        print_face(face, confidence, embedding);
    }
    printf("%s]}\n", count ? "\n  " : "");
    if (count == 0) no_face_hint(o);
    if (given(o, OPT_DRAW)) {
        int drawn = draw_faces(image, list, count, o->v[OPT_DRAW].text);
        if (status == EXIT_OK) status = drawn;
    }
    free(list);
    kx_image_free(image);
    return status;
}
