/* The options: their table, parsing from the command line, and the help texts built from it. */
#include "cli.h"

#include <errno.h>
#include <getopt.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>

/* One table, OPTION_SPECS, drives both the parsing and the help, so an option is described in one
   place. parse_options turns the table into getopt_long's form, and parse_value checks each
   argument by the row's kind and stores it under the option's id, after which the id's bit is set
   in the seen mask. Engine options are different: their rows hold little more than a name, the
   library judges their values during parsing, and their help, allowed values and defaults are read
   from the library's own rows. The help printers walk the table in id order, choosing rows by
   scope_all or by a command's option mask. */
enum { HELP_COLUMN = 26, HELP_WIDTH = 78 };   /* option help: text column, line width */

static const char MSG_BAD_NUMBER[] = "kestrix: --%s needs a number, got '%s'\n";
static const char MSG_OUT_OF_RANGE[] = "kestrix: --%s must be %s, got '%s'\n";
static const char MSG_BAD_CHOICE[] = "kestrix: --%s must be one of %s; got '%s'\n";
static const char MSG_ENGINE_OPTION[] = "kestrix: --%s\n";   /* the library's text after the dashes */
static const char MSG_BAD_MAP[] = "kestrix: --map needs REF=SOURCE (two image paths), got '%s'\n";
static const char MSG_TOO_MANY[] = "kestrix: --%s is given more than %d times\n";

/* The parsed value is the position in this list, not the number it spells: --scale 4 is stored as
   integer 1. The closing NULL ends the loops that walk the list. */
const char *const SCALE_NAMES[] = {"2", "4", NULL};
/* The frame-directory modes by name, in the library's numbering. */
static const char *const MODE_NAMES[] = {"enhance", "colorize", "upscale", NULL};

/* These macros fill option_spec by position: name, short letter, kind, scope_all, min, max, the
   two range ends, choices, argument name, help, default. A change to the order of the struct's
   fields has to be repeated in each of them. */
#define FLAG(n, all, help) {n, 0, KIND_FLAG, all, 0, 0, END_NONE, END_NONE, NULL, NULL, help, NULL}
#define SHORT_FLAG(n, s, all, help) {n, s, KIND_FLAG, all, 0, 0, END_NONE, END_NONE, NULL, NULL, help, NULL}
#define TEXT(n, all, arg, help, def) {n, 0, KIND_TEXT, all, 0, 0, END_NONE, END_NONE, NULL, arg, help, def}
#define CHOICE(n, all, list, arg, help, def) {n, 0, KIND_CHOICE, all, 0, 0, END_NONE, END_NONE, list, arg, help, def}
/* The arguments pair each bound with its end, while the struct takes both bounds first, hence the
   changed order below. A bound whose end is END_NONE is ignored, so the upper 0 of --face does not
   limit it. */
#define NUMBER(n, kind, all, lo, lo_end, hi, hi_end, arg, help, def) \
    {n, 0, kind, all, lo, hi, lo_end, hi_end, NULL, arg, help, def}
/* The name must be the library's own name for the option: it is the key for looking up the
   library's row and for setting the value. Help and default stay NULL because they come from that
   row. */
#define ENGINE(n, all, arg) {n, 0, KIND_ENGINE, all, 0, 0, END_NONE, END_NONE, NULL, arg, NULL, NULL}

/* Rows are placed by id, so their order here is free and the order of the ids decides the order in
   the help. Each id needs a row: a gap would leave a NULL name, which getopt_long takes as the end
   of its list, hiding the options behind it. */
const option_spec OPTION_SPECS[OPT_COUNT] = {
    [OPT_MODELS] = TEXT("models", 1, "DIR", "model directory", "$KESTRIX_MODELS, then ./models"),
    [OPT_DETECTOR] = ENGINE("detector", 1, "NAME"),
    [OPT_SWAPPER] = ENGINE("swapper", 1, "NAME"),
    [OPT_ENHANCER] = ENGINE("enhancer", 1, "NAME"),
    [OPT_SCORE] = ENGINE("score", 1, "S"),
    [OPT_ENHANCER_BLEND] = ENGINE("enhancer-blend", 1, "F"),
    [OPT_MASK_BLUR] = ENGINE("mask-blur", 1, "F"),
    [OPT_MASK_PADDING] = ENGINE("mask-padding", 1, "T,R,B,L"),
    [OPT_THREADS] = ENGINE("threads", 1, "N"),
    [OPT_QUALITY] = ENGINE("quality", 1, "Q"),
    [OPT_MAX_PIXELS] = ENGINE("max-pixels", 1, "N"),
    [OPT_LITE] = FLAG("lite", 1, "load without recognizer and swapper (what every command that does "
                                    "not swap does anyway); swap commands then fail"),
    [OPT_VERBOSE] = SHORT_FLAG("verbose", 'v', 1, "also show every line the library writes (what it loaded and did)"),
    [OPT_QUIET] = SHORT_FLAG("quiet", 'q', 1, "errors only: no warnings, notes or progress"),
    [OPT_VERSION] = FLAG("version", 1, "print the library's and ONNX Runtime's versions"),
    [OPT_HELP] = SHORT_FLAG("help", 'h', 1, "help; after a command, that command's help"),
    [OPT_BLEND] = NUMBER("blend", KIND_FLOAT, 0, 0, END_CLOSED, 100, END_CLOSED, "P",
                         "share of the processed frame in the result, in percent", "100"),
    [OPT_SCALE] = CHOICE("scale", 0, SCALE_NAMES, "N", "enlargement factor",
                         "the factor whose model alone is present, else 2"),
    [OPT_MODE] = CHOICE("mode", 0, MODE_NAMES, "M", "the frame job, required", NULL),
    [OPT_ENHANCE] = FLAG("enhance", 0, "also restore the swapped faces with the face enhancer"),
    [OPT_REFERENCE] = TEXT("reference", 0, "IMG", "swap only into faces like a face of IMG", NULL),
    [OPT_REFERENCE_POSITION] = NUMBER("reference-position", KIND_INT, 0, 0, END_CLOSED, 0, END_NONE, "N",
                                      "which face of IMG, 0 = most confident", "0"),
    [OPT_REFERENCE_DISTANCE] = ENGINE("reference-distance", 0, "D"),
    [OPT_EMBEDDING] = FLAG("embedding", 0, "add each face's 512-value identity embedding (needs "
                                              "the recognizer)"),
    [OPT_IN_PLACE] = FLAG("in-place", 0, "allow the output to be an input (the same file, or the "
                                            "frames directory itself)"),
    [OPT_OUT_DIR] = TEXT("out-dir", 0, "DIR", "several targets in one run: each result goes into DIR under "
                                              "its own name (images and videos mixed)", NULL),
    [OPT_CODEC] = ENGINE("codec", 0, "NAME"),
    [OPT_CRF] = ENGINE("crf", 0, "N"),
    [OPT_PRESET] = ENGINE("preset", 0, "NAME"),
    [OPT_START] = TEXT("start", 0, "T", "only from this time: seconds (12.5), or a frame number (300f)", NULL),
    [OPT_END] = TEXT("end", 0, "T", "only up to this time (not included), as --start", NULL),
    [OPT_SIZE] = TEXT("size", 0, "SIZE", "live: WIDTHxHEIGHT, the capture size asked of a device and the size "
                                        "frames are processed at", "the input's"),
    [OPT_FPS] = NUMBER("fps", KIND_FLOAT, 0, 0, END_OPEN, 1000, END_CLOSED, "N",
                       "live: capture rate asked of a device; other inputs are thinned to it", "the input's"),
    [OPT_TIMEOUT] = NUMBER("timeout", KIND_FLOAT, 0, 0, END_OPEN, 86400, END_CLOSED, "S",
                           "live: seconds without input before the job fails", "10"),
    [OPT_HOST] = TEXT("host", 0, "H", "address to listen on; any but loopback needs a token", "127.0.0.1"),
    [OPT_PORT] = NUMBER("port", KIND_INT, 0, 0, END_CLOSED, 65535, END_CLOSED, "P",
                        "port to listen on, 0 = any free port", "8080"),
    [OPT_TOKEN] = TEXT("token", 0, "T", "access token the page and the API need",
                       "none on loopback, else one generated and printed"),
    [OPT_JOBS] = NUMBER("jobs", KIND_INT, 0, 1, END_CLOSED, 64, END_CLOSED, "N", "jobs run side by side", "1"),
    [OPT_MAX_UPLOAD] = TEXT("max-upload", 0, "SIZE", "largest upload, bytes or with K, M or G", "1G"),
    [OPT_SMOOTHING] = ENGINE("smoothing", 0, "SWITCH"),
    [OPT_SMOOTHING_CUTOFF] = ENGINE("smoothing-cutoff", 0, "HZ"),
    [OPT_SMOOTHING_BETA] = ENGINE("smoothing-beta", 0, "B"),
    [OPT_COLOR_MATCH] = ENGINE("color-match", 0, "SWITCH"),
    [OPT_SOURCE] = TEXT("source", 0, "IMG", "another photo of the source person, repeatable: the mean of their "
                                            "identities is swapped in", NULL),
    [OPT_MAP] = TEXT("map", 0, "REF=SOURCE", "faces like REF's face get SOURCE's face, repeatable; faces like no "
                                             "REF stay as they are", NULL),
    [OPT_FACE] = NUMBER("face", KIND_INT, 0, 0, END_CLOSED, 0, END_NONE, "N",
                        "only face N of TARGET, as detect --draw numbers them", "every face"),
    [OPT_SOURCE_FACE] = NUMBER("source-face", KIND_INT, 0, 0, END_CLOSED, 0, END_NONE, "N",
                               "which face of each source photo, 0 = most confident", "0"),
    [OPT_DRAW] = TEXT("draw", 0, "OUT", "also write IMAGE with each face's box, points and index into OUT", NULL),
    [OPT_REFERENCE_HYSTERESIS] = ENGINE("reference-hysteresis", 0, "D"),
    [OPT_VIDEO_FRAMES] = ENGINE("video-frames", 0, "N"),
};

/* A choice or engine option's text, or `fallback` when it was not given. */
const char *choice_text(const options *o, enum option_id id, const char *fallback) {
    if (!given(o, id)) return fallback;
    /* Engine options keep their text, choice options an index into their names. Other kinds have
       no choices list, so their ids must not be passed here. */
    return OPTION_SPECS[id].kind == KIND_ENGINE ? o->v[id].text : OPTION_SPECS[id].choices[o->v[id].integer];
}

/* The library's row of an engine option. */
static const kestrix_option *engine_option(const char *name) {
    for (int i = 0; i < kestrix_option_count(); ++i)
        if (strcmp(kestrix_option_name(i), name) == 0) return kestrix_option_at(i);
    return NULL;
}

/* The names a choice option of the library allows, split from its "a, b, c" list into
 * `storage`; returns how many (at most `max`). */
int library_choices(const char *option, const char **out, int max, char *storage, size_t size) {
    const kestrix_option *row = engine_option(option);
    /* strtok_r writes into the string it splits, so it works on a copy and the library's text
       stays whole. The pointers in `out` point into `storage`, which must live as long as they are
       used. An unknown option gives an empty copy and a count of 0. */
    snprintf(storage, size, "%s", row ? row->allowed : "");
    int n = 0;
    /* The separators are a set of characters, so the comma and the space between two names count
       as one gap and yield no empty name. */
    for (char *save = NULL, *t = strtok_r(storage, ", ", &save); t && n < max; t = strtok_r(NULL, ", ", &save))
        out[n++] = t;
    return n;
}

/* ---- Help ---------------------------------------------------------------------------------- */

/* "[0, 1]", "(0, 1]", "0 or more": the range as the help and the errors write it. */
static void range_text(const option_spec *s, char *out, size_t size) {
    /* With no upper end s->max means nothing, so just the minimum is written. */
    if (s->max_end == END_NONE) {
        snprintf(out, size, "%g or more", s->min);
        return;
    }
    /* --fps, open at 0 and closed at 1000, reads "(0, 1000]". %g keeps six significant digits:
       86400 prints in full, but a limit of 1234567 would turn into 1.23457e+06. */
    snprintf(out, size, "%s%g, %g%s", s->min_end == END_OPEN ? "(" : "[", s->min, s->max,
             s->max_end == END_OPEN ? ")" : "]");
}

/* "a | b | c" of a choice option. */
static void choice_list(const option_spec *s, const char *sep, char *out, size_t size) {
    /* The loop appends at strlen(out), so the buffer has to start as an empty string. Names that
       no longer fit in `size` are cut off. */
    out[0] = '\0';
    for (int i = 0; s->choices[i]; ++i) {
        size_t len = strlen(out);
        snprintf(out + len, size - len, "%s%s", i ? sep : "", s->choices[i]);
    }
}

/* Writes `text` from column `col` on, wrapped at HELP_WIDTH and indented to HELP_COLUMN. */
static void print_wrapped(FILE *to, const char *text, int col) {
    while (*text) {
        const char *end = text + strlen(text), *cut = end;
        if (col + (int)(end - text) > HELP_WIDTH) {
            /* From column 26 this allows 52 characters. The search starts on the character after
               them, so a line of exactly 52 followed by a space still fits. `col` must not be
               beyond HELP_WIDTH, or the cut would land before the text. */
            cut = text + (HELP_WIDTH - col);
            while (cut > text && *cut != ' ') --cut;
            /* No space within the width: the word is left whole and runs over the margin, up to
               the next space or the end. */
            if (cut == text) cut = strchr(text, ' ') ? strchr(text, ' ') : end;
        }
        fprintf(to, "%.*s", (int)(cut - text), text);
        /* The cut is either a space, which is dropped, or the end of the text, so each round moves
           forward and the loop ends. */
        text = *cut == ' ' ? cut + 1 : cut;
        if (*text) fprintf(to, "\n%*s", HELP_COLUMN, "");
        col = HELP_COLUMN;
    }
    fputc('\n', to);
}

/* Joins the help sentence, the allowed values or range, and the default into one text, then wraps
   it beside the option's name. For engine options all three come from the library's row. */
static void print_option_help(FILE *to, enum option_id id) {
    const option_spec *s = &OPTION_SPECS[id];
    char head[64], flag[8] = "", text[1024], part[320];
    if (s->short_name) snprintf(flag, sizeof flag, "-%c, ", s->short_name);
    snprintf(head, sizeof head, "  %s--%s%s%s", flag, s->name, s->arg ? " " : "", s->arg ? s->arg : "");
    /* From here on a non-NULL row also serves as the test for an engine option. */
    const kestrix_option *row = s->kind == KIND_ENGINE ? engine_option(s->name) : NULL;
    snprintf(text, sizeof text, "%s", row ? row->help : s->help);
    part[0] = '\0';
    if (row && strcmp(row->type, "choice") == 0) {
        snprintf(part, sizeof part, ": ");
        /* Rewrites the library's "a, b" as "a | b", the form choice options of this table have. A
           round adds at most three characters and the terminator, so the loop stops while four
           bytes are still free. */
        for (const char *c = row->allowed; *c && strlen(part) + 4 < sizeof part; ++c) {
            size_t len = strlen(part);
            if (c[0] == ',' && c[1] == ' ') {
                snprintf(part + len, sizeof part - len, " | ");
                /* Steps over the space as well; the loop's own increment then passes the comma's
                   pair. */
                ++c;
            } else {
                part[len] = *c;
                /* The length is measured anew on each round, so the text must be terminated after
                   every character. */
                part[len + 1] = '\0';
            }
        }
    } else if (row) {
        snprintf(part, sizeof part, ", %s", row->allowed);
    } else if (s->kind == KIND_CHOICE) {
        char list[256];
        choice_list(s, " | ", list, sizeof list);
        snprintf(part, sizeof part, ": %s", list);
    } else if (s->kind == KIND_FLOAT || s->kind == KIND_INT) {
        char range[64];
        range_text(s, range, sizeof range);
        snprintf(part, sizeof part, ", %s", range);
    }
    size_t len = strlen(text);
    snprintf(text + len, sizeof text - len, "%s", part);
    /* The library marks a missing default with an empty string, this table with NULL; both end up
       as NULL, and no default is printed. */
    const char *fallback = row ? (row->default_value[0] ? row->default_value : NULL) : s->fallback;
    if (fallback) {
        len = strlen(text);
        snprintf(text + len, sizeof text - len, " (default %s)", fallback);
    }
    int col = fprintf(to, "%s", head);
    /* At least two spaces must separate the name from its help. "  --reference-position N" is 24
       characters and just fits; "  --reference-hysteresis D" is 26, so its help starts on the next
       line. */
    if (col >= HELP_COLUMN - 1) {
        fprintf(to, "\n%*s", HELP_COLUMN, "");
    } else {
        fprintf(to, "%*s", HELP_COLUMN - col, "");
    }
    print_wrapped(to, text, HELP_COLUMN);
}

/* Goes by scope_all, not by kind: --models and --help appear here too, while engine options of
   single commands, such as --crf, do not. */
static void print_engine_help(FILE *to) {
    fprintf(to, "Options of every command:\n");
    for (int id = 0; id < OPT_COUNT; ++id)
        if (OPTION_SPECS[id].scope_all) print_option_help(to, (enum option_id)id);
}

void print_program_help(FILE *to) {
    fprintf(to, "usage: kestrix COMMAND ARGS... [options]\n\n"
                "Face swap, face restoration, colorization and upscaling of image and video\n"
                "files with the kestrix library and the ONNX models of a model directory.\n\n"
                "Commands:\n");
    for (int i = 0; i < COMMAND_COUNT; ++i) {
        char head[64];
        snprintf(head, sizeof head, "%s%s%s", COMMANDS[i].name, COMMANDS[i].nargs ? " " : "",
                 COMMANDS[i].synopsis);
        /* The padding does not cut: a command head longer than 36 characters pushes its summary to
           the right. */
        fprintf(to, "  %-36s %s\n", head, COMMANDS[i].summary);
    }
    fprintf(to, "\nCommand options (see kestrix COMMAND --help):\n");
    /* Options with scope_all are left out because print_engine_help lists them below. */
    for (int id = 0; id < OPT_COUNT; ++id)
        if (!OPTION_SPECS[id].scope_all) print_option_help(to, (enum option_id)id);
    fprintf(to, "\n");
    print_engine_help(to);
    fprintf(to, "\nMessages: errors and warnings by default; -v adds every library line, -q\n"
                "leaves errors only. Exit status: 0 done, 1 the job failed (the reason is\n"
                "printed), 2 bad command line, 130 a directory or video job was cancelled with\n"
                "Ctrl-C.\n");
}

void print_command_help(const command *c, FILE *to) {
    fprintf(to, "usage: kestrix %s%s%s [options]\n\n%s", c->name, c->nargs ? " " : "", c->synopsis,
            c->details);
    if (c->options) {
        fprintf(to, "\nOptions of this command:\n");
        /* The command's options are a bit mask over the ids. A bit for a scope_all option would
           print that option twice, since print_engine_help follows. */
        for (int id = 0; id < OPT_COUNT; ++id)
            if (c->options & BIT(id)) print_option_help(to, (enum option_id)id);
    }
    fprintf(to, "\n");
    print_engine_help(to);
}

/* ---- Parsing ------------------------------------------------------------------------------- */

static int in_range(const option_spec *s, double v) {
    /* A closed end admits the bound itself, an open one does not, and END_NONE checks nothing:
       --fps refuses 0 but accepts 1000. NaN would pass these comparisons, so parse_number has to
       reject it first. */
    if (s->min_end == END_CLOSED ? v < s->min : s->min_end == END_OPEN ? v <= s->min : 0) return 0;
    if (s->max_end == END_CLOSED ? v > s->max : s->max_end == END_OPEN ? v >= s->max : 0) return 0;
    return 1;
}

/* Returns -1 in every case, so parse_value can print the message and fail in one statement. */
static int out_of_range(const option_spec *s, const char *text) {
    char range[64], phrase[80];
    range_text(s, range, sizeof range);
    /* Makes the message read "must be in [1, 64]" for a range with an upper end and "must be 0 or
       more" without one. */
    snprintf(phrase, sizeof phrase, "%s%s", s->max_end == END_NONE ? "" : "in ", range);
    say(MSG_OUT_OF_RANGE, s->name, phrase, text);
    return -1;
}

/* A whole decimal number; integers must also be whole. */
static int parse_number(const option_spec *s, const char *text, double *out) {
    char *end = NULL;
    /* The conversions set errno on overflow but do not clear it, so an old error would otherwise
       be taken for this number's. */
    errno = 0;
    double v = s->kind == KIND_INT ? (double)strtol(text, &end, 10) : strtod(text, &end);
    /* Refused in turn: text with no number, including an empty one; leftovers such as "12x", or
       the ".5" of "1.5" for an integer; overflow; the "inf" and "nan" that strtod reads; and
       integers beyond 32 bits, which the later cast to int could not hold. */
    if (end == text || *end != '\0' || errno != 0 || !isfinite(v) ||
        (s->kind == KIND_INT && (v < INT32_MIN || v > INT32_MAX))) {
        say(MSG_BAD_NUMBER, s->name, text);
        return -1;
    }
    *out = v;
    return 0;
}

static int parse_value(enum option_id id, const char *text, option_value *value) {
    const option_spec *s = &OPTION_SPECS[id];
    double v = 0;
    switch (s->kind) {
    /* A flag has no value and `text` is NULL for it; the bit parse_options sets in `seen` is its
       whole record. */
    case KIND_FLAG: return 0;
    /* The pointer is kept, not a copy, so the argument strings must outlive the options. */
    case KIND_TEXT: value->text = text; return 0;
    case KIND_CHOICE:
        for (int i = 0; s->choices[i]; ++i)
            if (strcmp(s->choices[i], text) == 0) {
                value->integer = i;
                return 0;
            }
        {
            char list[256];
            choice_list(s, ", ", list, sizeof list);
            say(MSG_BAD_CHOICE, s->name, list, text);
        }
        return -1;
    case KIND_FLOAT:
        if (parse_number(s, text, &v) != 0) return -1;
        if (!in_range(s, v)) return out_of_range(s, text);
        value->number = v;
        return 0;
    case KIND_INT:
        if (parse_number(s, text, &v) != 0) return -1;
        if (!in_range(s, v)) return out_of_range(s, text);
        value->integer = (int)v;
        return 0;
    case KIND_ENGINE:
        /* The default engine takes the value now (init keeps it); the library says what is allowed. */
        if (kestrix_engine_set_option(NULL, s->name, text) != 0) {
            say(MSG_ENGINE_OPTION, kestrix_get_error());
            return -1;
        }
        /* The library has its value by now; the text is kept for choice_text and for code that
           reads it again, as the swap session does with --reference-distance. */
        value->text = text;
        return 0;
    }
    return -1;
}

/* Reads every option wherever it stands; the non-options are left at argv[optind..]. */
int parse_options(int argc, char **argv, options *o) {
    enum { LONG_BASE = 256 };      /* getopt_long values above the character range */
    struct option long_options[OPT_COUNT + 1];
    /* Room for a letter and a colon per option, plus the terminator. */
    char short_options[2 * OPT_COUNT + 1];
    size_t n_short = 0;
    for (int id = 0; id < OPT_COUNT; ++id) {
        const option_spec *s = &OPTION_SPECS[id];
        /* With a NULL flag pointer getopt_long returns the last field, so a long option comes back
           as 256 plus its id and cannot be mistaken for a letter. */
        long_options[id] = (struct option){s->name, s->kind == KIND_FLAG ? no_argument : required_argument,
                                           NULL, LONG_BASE + id};
        if (s->short_name) {
            short_options[n_short++] = s->short_name;
            if (s->kind != KIND_FLAG) short_options[n_short++] = ':';
        }
    }
    long_options[OPT_COUNT] = (struct option){NULL, 0, NULL, 0};
    short_options[n_short] = '\0';

    int c;
    while ((c = getopt_long(argc, argv, short_options, long_options, NULL)) != -1) {
        /* A long option gives its id at once. A letter gives a negative number until the loop
           finds its row: 'v' is 118, so -138 first and then OPT_VERBOSE. The '?' of an error
           matches no row and stays negative. */
        int id = c - LONG_BASE;
        for (int k = 0; k < OPT_COUNT && c < LONG_BASE; ++k)
            if (OPTION_SPECS[k].short_name == c) id = k;
        if (id < 0 || id >= OPT_COUNT) return -1;   /* getopt_long has named the option */
        /* A repeated option overwrites its earlier value, so the last one counts; --source and
           --map are also collected in lists below. */
        if (parse_value((enum option_id)id, optarg, &o->v[id]) != 0) return -1;
        /* Tested before storing. --source fills its list from index 1 and leaves index 0 alone, so
           it has one place fewer than --map and the highest index written is LIST_MAX - 1. */
        if ((id == OPT_SOURCE && o->source_count >= LIST_MAX - 1) || (id == OPT_MAP && o->map_count >= LIST_MAX)) {
            say(MSG_TOO_MANY, OPTION_SPECS[id].name, id == OPT_SOURCE ? LIST_MAX - 1 : LIST_MAX);
            return -1;
        }
        if (id == OPT_SOURCE) o->sources[1 + o->source_count++] = optarg;
        if (id == OPT_MAP) {
            /* The pair is split in a copy, so the argument stays whole for the message. */
            char *text = o->map_text[o->map_count];
            snprintf(text, PATH_MAX_CLI, "%s", optarg);
            /* The first '=' divides the pair: "a=b=c" means REF "a" and SOURCE "b=c", so a REF
               path cannot contain '='. */
            char *eq = strchr(text, '=');
            /* Also refuses an empty half, as in "=b" or "a=", and an argument that the copy above
               had to cut short. */
            if (!eq || eq == text || !eq[1] || strlen(optarg) >= PATH_MAX_CLI) {
                say(MSG_BAD_MAP, optarg);
                return -1;
            }
            *eq = '\0';
            o->map_refs[o->map_count] = text;
            /* Both halves point into the same map_text entry and share one index; the count moves
               on once the pair is complete. */
            o->map_sources[o->map_count++] = eq + 1;
        }
        /* Set last, so an option counts as seen once its value has been accepted and stored. */
        o->seen |= BIT(id);
    }
    /* Without --models the directory already in o->models stays in force. */
    if (given(o, OPT_MODELS)) o->models = o->v[OPT_MODELS].text;
    return 0;
}
